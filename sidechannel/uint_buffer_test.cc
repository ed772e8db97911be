#include "sidechannel/uint_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sidechannel/side_channel_format.h"

namespace kyx {
namespace {

TEST(UIntBufferTest, OwnedBorrowedAndHandedOver) {
  {
    RCPtr<UIntBuffer> own(new UIntBuffer(100));
    EXPECT_TRUE(own->allocated());
    EXPECT_TRUE(own->ownsData());
    for (uint64_t i = 0; i < own->size(); ++i) ASSERT_EQ(own->data()[i], 0);
  }  // freed here (ASan reports a leak otherwise)
  {
    auto* bytes = static_cast<uint8_t*>(malloc(10));
    RCPtr<UIntBuffer> handed(new UIntBuffer(bytes, 10, true));
    EXPECT_FALSE(handed->allocated());
    EXPECT_TRUE(handed->ownsData());
  }
  uint8_t frame[32] = {1, 2, 3};
  {
    // Borrowed bytes are never freed (a stack buffer here), and the size is
    // 64 bits wide.
    RCPtr<UIntBuffer> borrowed(new UIntBuffer(frame, 5ull << 30, false));
    EXPECT_EQ(borrowed->size(), 5ull << 30);
    EXPECT_EQ(borrowed->TakeData(), nullptr);
    EXPECT_EQ(borrowed->data(), frame);
  }
  RCPtr<UIntBuffer> own(new UIntBuffer(8));
  uint8_t* taken = own->TakeData();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(own->data(), nullptr);
  EXPECT_EQ(own->size(), 0u);
  free(taken);
}

TEST(SideChannelFormatTest, HeaderSizesOfTheLayouts) {
  using namespace sideframe;
  EXPECT_EQ(kMiniRpcHeaderWithHash, 56u);
  EXPECT_EQ(kEmulatedHeaderSize, 80u);
  EXPECT_EQ(kEmulatedHeaderWithPreamble, 208u);
  EXPECT_EQ(kMinimalWithPreamble, 152u);
  // The filler count and the AES bit as a sender sets them for 15 filler
  // bytes: (filler | 64) << 16.
  EXPECT_EQ((15u | 64u) << kFillerShift, kFlagAes | (15u << kFillerShift));
  EXPECT_EQ(kTransformBits & kFlagSnappy, kFlagSnappy);
  EXPECT_EQ(kTransformBits & kFlagAes, kFlagAes);
  EXPECT_EQ(kTransformBits & (kFlagHmac | kFlagMiniRpc), 0u);
}

}  // namespace
}  // namespace kyx
