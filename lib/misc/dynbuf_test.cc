/*
 * Checks the buffer's growth steps, its refusal of sizes that wrap around, and the hand-over of
 * storage in both directions. The fixture gives each test an empty buffer and frees whatever it
 * holds at the end, so tests only release storage they detached or buffers they declared
 * themselves. Exact capacities are asserted, so a change to the growth constants has to be matched
 * here.
 */
#include "lib/misc/dynbuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class DynBufTest : public ::testing::Test {
 protected:
  void SetUp() override { DynBuf_Init(&b_); }
  void TearDown() override { DynBuf_Destroy(&b_); }
  DynBuf b_;
};

TEST_F(DynBufTest, InitIsEmpty) {
  EXPECT_EQ(b_.data, nullptr);
  EXPECT_EQ(b_.size, 0u);
  EXPECT_EQ(b_.allocated, 0u);
}

TEST_F(DynBufTest, GrowthSteps) {
  struct Case {
    size_t before;   // capacity before
    size_t minimum;  // DynBuf_Enlarge argument
    size_t after;    // capacity after
  } cases[] = {
      {0, 1, 128},         {0, 200, 200},       {128, 10, 256},
      {262144, 1, 524288}, {524288, 1, 786432}, {1000, 5000, 5000},
  };
  for (const Case& c : cases) {
    DynBuf b;
    DynBuf_Init(&b);
    if (c.before != 0) {
      // On an empty buffer the step is 128, so a minimum of 128 or more is taken exactly and sets
      // up the wanted starting capacity.
      ASSERT_TRUE(DynBuf_Enlarge(&b, c.before));
      ASSERT_EQ(b.allocated, c.before);
    }
    ASSERT_TRUE(DynBuf_Enlarge(&b, c.minimum));
    EXPECT_EQ(b.allocated, c.after) << "from " << c.before << " for " << c.minimum;
    DynBuf_Destroy(&b);
  }
}

TEST_F(DynBufTest, AppendGrowsAndKeepsBytes) {
  ASSERT_TRUE(DynBuf_Append(&b_, "x", 1));
  EXPECT_EQ(b_.allocated, 128u);
  std::string expected = "x";
  // The numbers 0 to 999 give 10 + 180 + 2700 digits, 2891 bytes with the "x", so the storage
  // doubles from 128 up to 4096 and the contents must survive each move.
  for (int i = 0; i < 1000; ++i) {
    std::string piece = std::to_string(i);
    ASSERT_TRUE(DynBuf_Append(&b_, piece.data(), piece.size()));
    expected += piece;
  }
  ASSERT_EQ(b_.size, expected.size());
  EXPECT_EQ(std::string(b_.data, b_.size), expected);
  EXPECT_TRUE(DynBuf_Append(&b_, nullptr, 0));
  EXPECT_EQ(b_.size, expected.size());
}

TEST_F(DynBufTest, AppendFailsOnWrapAround) {
  ASSERT_TRUE(DynBuf_Append(&b_, "abc", 3));
  // 3 + (SIZE_MAX - 1) wraps to 1, which is below 3; the call fails before it reads the three-byte
  // source.
  EXPECT_FALSE(DynBuf_Append(&b_, "abc", SIZE_MAX - 1));
  EXPECT_EQ(b_.size, 3u);
  EXPECT_EQ(std::string(b_.data, 3), "abc");
}

TEST_F(DynBufTest, EnlargeFailsOnWrapAroundAndImpossibleSize) {
  ASSERT_TRUE(DynBuf_Append(&b_, "abc", 3));
  char* data = b_.data;
#if !defined(KYX_SANITIZER_address) && !defined(KYX_SANITIZER_thread)
  // A capacity beyond what the address space can hold fails in realloc
  // (the sanitizers' allocators stop the process instead).
  EXPECT_FALSE(DynBuf_Enlarge(&b_, SIZE_MAX / 2));
  EXPECT_EQ(b_.data, data);
  EXPECT_EQ(b_.allocated, 128u);
#endif
  (void)data;
  // A huge buffer would wrap when stepping; simulate its fields only.
  DynBuf fake = {nullptr, 0, SIZE_MAX - 100};
  EXPECT_FALSE(DynBuf_Enlarge(&fake, 0));
  EXPECT_EQ(fake.allocated, SIZE_MAX - 100);
}

TEST_F(DynBufTest, DetachThenStartFresh) {
  ASSERT_TRUE(DynBuf_Append(&b_, "hello", 5));
  void* storage = DynBuf_Detach(&b_);
  EXPECT_EQ(b_.data, nullptr);
  EXPECT_EQ(b_.size, 5u);
  EXPECT_EQ(b_.allocated, 0u);
  EXPECT_EQ(memcmp(storage, "hello", 5), 0);
  free(storage);
  // Without this reset the next append would copy to offset 5 of the new storage.
  b_.size = 0;
  ASSERT_TRUE(DynBuf_Append(&b_, "ab", 2));
  EXPECT_EQ(b_.allocated, 128u);
}

TEST_F(DynBufTest, TrimToSize) {
  ASSERT_TRUE(DynBuf_Append(&b_, "hello", 5));
  ASSERT_TRUE(DynBuf_Trim(&b_));
  EXPECT_EQ(b_.allocated, 5u);
  EXPECT_EQ(std::string(b_.data, 5), "hello");
  // A used size of 0 sends the second trim down the branch that frees the storage.
  b_.size = 0;
  ASSERT_TRUE(DynBuf_Trim(&b_));
  EXPECT_EQ(b_.allocated, 0u);
  EXPECT_EQ(b_.data, nullptr);
}

TEST_F(DynBufTest, AttachAndInitWithMemory) {
  char* mine = static_cast<char*>(malloc(16));
  memcpy(mine, "0123456789abcdef", 16);
  DynBuf_Attach(&b_, 16, mine);
  EXPECT_EQ(b_.size, 16u);
  EXPECT_EQ(b_.allocated, 16u);
  ASSERT_TRUE(DynBuf_Append(&b_, "!", 1));
  // 17 bytes do not fit in 16, so the capacity doubles.
  EXPECT_EQ(b_.allocated, 32u);
  EXPECT_EQ(std::string(b_.data, b_.size), "0123456789abcdef!");

  DynBuf other;
  DynBuf_InitWithMemory(&other, 8, malloc(8));
  EXPECT_EQ(other.size, 0u);
  EXPECT_EQ(other.allocated, 8u);
  ASSERT_TRUE(DynBuf_Append(&other, "12345678", 8));
  // Exactly 8 bytes fit in 8, so no growth takes place.
  EXPECT_EQ(other.allocated, 8u);
  DynBuf_Destroy(&other);
  EXPECT_EQ(other.data, nullptr);
  EXPECT_EQ(other.allocated, 0u);
}

}  // namespace
