/*
 * Drives BufferInfo through a FrameDataCalls table whose functions work on an in-memory
 * FakeChannel, so no virtual channel is needed. The Channel pointer given to a frame is really the
 * address of a FakeChannel, and the fake calls cast it back. Receive tests put wire bytes into
 * `waiting` and call ReadChannel until the status changes; the send test collects what
 * WriteChannel hands over in `sent`. Expected frames come from FrameOf, which itself uses
 * InitBuffer, so HeaderEncodesAsSixWords checks that layout against literal bytes. A frame that
 * makes no channel call can have a null owner.
 */
#include "channel/buffer_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "channel/vchan_interface.h"

namespace kyx {
namespace {

using Bytes = std::vector<uint8_t>;

// A virtual channel that holds the bytes that have "arrived" and records
// what is sent.
struct FakeChannel {
  // Bytes leave from the front as they are received, so what remains shows whether a read stopped
  // at the end of its frame.
  std::deque<uint8_t> waiting;
  // Stays in force until a test changes it; FakeRecv does not reset it.
  int32_t recvResult = vchan::kSuccess;  // answer of the next recv
  uint32_t recvLimit = 0xFFFFFFFF;       // most bytes one recv hands out
  // Lets a test prove that a read left the channel alone, or how many receives it took.
  int recvCalls = 0;
  Bytes sent;
  // The limit and the result are independent, so a send can take some bytes and still report
  // failure.
  uint32_t sendLimit = 0xFFFFFFFF;
  int32_t sendResult = vchan::kSuccess;
  int sendCalls = 0;
  uint32_t lastSendArgument = 0;

  // The pointer is only carried through the frame and must not be used as a Channel. Casting it
  // back to FakeChannel gives the original address.
  Channel* owner() { return reinterpret_cast<Channel*>(this); }
  void Arrive(const Bytes& bytes) { waiting.insert(waiting.end(), bytes.begin(), bytes.end()); }
};

// Valid only for a pointer made by FakeChannel::owner(). The fakes use the result at once, so a
// frame with a null owner must not reach them.
FakeChannel* Fake(Channel* owner) {
  return reinterpret_cast<FakeChannel*>(owner);
}

// Reports all waiting bytes whatever recvLimit is, so a frame may see 100 bytes waiting and still
// get 7 from one receive.
int32_t FakeCount(Channel* owner, uint32_t, uint32_t, uint32_t* count) {
  *count = static_cast<uint32_t>(Fake(owner)->waiting.size());
  return vchan::kSuccess;
}

// Never blocks: it hands out the least of the room offered, the limit and what is waiting, which
// may be 0 bytes together with a success result.
int32_t FakeRecv(Channel* owner, uint32_t, uint32_t, void* buffer, uint32_t size,
                 uint32_t* bytesRead, uint32_t) {
  FakeChannel* f = Fake(owner);
  ++f->recvCalls;
  int32_t r = f->recvResult;
  uint32_t n = std::min<uint32_t>({size, f->recvLimit, static_cast<uint32_t>(f->waiting.size())});
  // Empty and timeout still deliver bytes along with their code, which is the case a reader could
  // easily lose. Any other error delivers none and leaves them in the channel.
  if (r != vchan::kSuccess && r != vchan::kEmpty && r != vchan::kTimeout) n = 0;
  for (uint32_t i = 0; i < n; ++i) {
    static_cast<uint8_t*>(buffer)[i] = f->waiting.front();
    f->waiting.pop_front();
  }
  *bytesRead = n;
  return r;
}

// Records the accepted bytes before returning the result, so a failed call can still have moved
// the frame forward.
int32_t FakeSend(Channel* owner, uint32_t, uint32_t, const void* data, uint32_t size,
                 uint32_t* bytesSent, uint32_t last) {
  FakeChannel* f = Fake(owner);
  ++f->sendCalls;
  f->lastSendArgument = last;
  uint32_t n = std::min(size, f->sendLimit);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  f->sent.insert(f->sent.end(), p, p + n);
  *bytesSent = n;
  return f->sendResult;
}

// The initializers follow the member order of FrameDataCalls. Being a namespace-level constant,
// the table outlives the frames that point to it.
const FrameDataCalls kFakeCalls = {FakeCount, FakeRecv, FakeSend};

// The fakes ignore the handle; it only has to differ from vchan::kInvalidHandle.
constexpr uint32_t kHandle = 5;

// Gives the wire bytes of one frame, as a copy taken before the frame is released. The payload
// must not be empty: data() of an empty vector may be null, and a null payload leaves the frame
// without data.
Bytes FrameOf(const Bytes& payload, uint32_t capability = 0x3000001, uint32_t scOptions = 0) {
  RCPtr<BufferInfo> frame(new BufferInfo(nullptr, &kFakeCalls));
  frame->InitBuffer(nullptr, payload.data(), static_cast<uint32_t>(payload.size()), capability,
                    scOptions);
  return frame->data();
}

// A bare header with the length in big-endian order and the other five words zero: 100 becomes 00
// 00 00 64. It can state lengths that InitBuffer would refuse to build.
Bytes HeaderSaying(uint32_t total) {
  Bytes h(24, 0);
  h[0] = static_cast<uint8_t>(total >> 24);
  h[1] = static_cast<uint8_t>(total >> 16);
  h[2] = static_cast<uint8_t>(total >> 8);
  h[3] = static_cast<uint8_t>(total);
  return h;
}

TEST(BufferInfoTest, HeaderEncodesAsSixWords) {
  Bytes payload(996, 0x5A);
  Bytes frame = FrameOf(payload);
  ASSERT_EQ(frame.size(), 1020u);
  // 996 payload bytes plus 24 of header make 1020, or 0x3FC, hence 00 00 03 FC. The default
  // capability 0x3000001 follows as 03 00 00 01, and the remaining four words are zero.
  Bytes want = {0, 0, 3, 0xFC, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 24), want);
  EXPECT_EQ(Bytes(frame.begin() + 24, frame.end()), payload);
}

TEST(BufferInfoTest, HeaderCoderRoundTripsAndRefusesNull) {
  BufferInfoHeader h{100, 0x3000009, 0, 0x9, 0, 0};
  XdrCodec enc;
  // Encoding starts without a supplied buffer; the result is fetched through GetBuffer, and `enc`
  // is kept alive while `data` is in use.
  enc.InitEncode(nullptr, 0);
  ASSERT_NE(XdrBufferInfoHeader(&enc, &h), 0);
  uint32_t length = 0;
  const uint8_t* data = enc.GetBuffer(&length);
  ASSERT_EQ(length, 24u);
  XdrCodec dec;
  dec.InitDecode(data, length, true);
  BufferInfoHeader back{};
  ASSERT_NE(XdrBufferInfoHeader(&dec, &back), 0);
  // A byte comparison is valid because the struct is exactly six 32-bit words, with no padding
  // between them.
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
  EXPECT_EQ(XdrBufferInfoHeader(&dec, nullptr), 0);
  EXPECT_EQ(XdrBufferInfoHeader(nullptr, &back), 0);
  XdrCodec shortDec;
  // 20 bytes hold five of the six words, so the coder fails on the last one and must report 0
  // although the earlier words decoded.
  shortDec.InitDecode(data, 20, false);
  EXPECT_EQ(XdrBufferInfoHeader(&shortDec, &back), 0);
}

TEST(BufferInfoTest, NullPayloadLeavesTheFrameUnset) {
  RCPtr<BufferInfo> frame(new BufferInfo(nullptr, &kFakeCalls));
  // The length is nonzero, so the null pointer alone decides the outcome.
  frame->InitBuffer(nullptr, nullptr, 10, 0, 0);
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusUnset);
  EXPECT_TRUE(frame->data().empty());
  EXPECT_FALSE(frame->WriteChannel(kHandle, 0, 0));
}

TEST(BufferInfoTest, OversizedPayloadIsNotFramed) {
  uint8_t byte = 0;
  RCPtr<BufferInfo> frame(new BufferInfo(nullptr, &kFakeCalls));
  // The data pointer is never read: the size is refused first.
  frame->InitBuffer(nullptr, &byte, kMaxFrameSize - kFrameHeaderSize + 1, 0, 0);
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusUnset);
  // Adding the 24-byte header in 32 bits would give 8, which looks like a small frame. The size
  // check therefore has to hold without relying on that sum.
  frame->InitBuffer(nullptr, &byte, 0xFFFFFFF0u, 0, 0);  // would wrap with the header
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusUnset);
}

TEST(BufferInfoTest, FrameBuiltInPlaceIsTheSameFrameWithoutACopy) {
  Bytes payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  Bytes inPlace(24, 0xEE);  // the header's room holds stale bytes
  inPlace.insert(inPlace.end(), payload.begin(), payload.end());
  // Taken before the move. A moved vector keeps its memory, so finding the same address in the
  // frame later proves that the payload was not copied.
  const uint8_t* memory = inPlace.data();
  RCPtr<BufferInfo> frame(new BufferInfo(nullptr, &kFakeCalls));
  frame->InitFrame(nullptr, std::move(inPlace), 0x3000009, 0x9);
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusPending);
  EXPECT_EQ(frame->data(), FrameOf(payload, 0x3000009, 0x9));
  EXPECT_EQ(frame->data().data(), memory);

  // Shorter than a header, or over the largest frame: nothing to send.
  const size_t refused[] = {0, 23, size_t{kMaxFrameSize} + 1};
  // 23 is one byte short of a header and the last size is one byte over the limit; both ends must
  // leave the frame without data, so that a write has nothing to send.
  for (size_t size : refused) {
    SCOPED_TRACE(size);
    RCPtr<BufferInfo> bad(new BufferInfo(nullptr, &kFakeCalls));
    bad->InitFrame(nullptr, Bytes(size), 0, 0);
    EXPECT_EQ(bad->GetStatus(), BufferInfo::kStatusUnset);
    EXPECT_TRUE(bad->data().empty());
    EXPECT_FALSE(bad->WriteChannel(kHandle, 0, 0));
  }
  // The largest frame is still one.
  RCPtr<BufferInfo> largest(new BufferInfo(nullptr, &kFakeCalls));
  // The limit is inclusive and counts the header, so the largest payload is kMaxFrameSize - 24
  // bytes.
  largest->InitFrame(nullptr, Bytes(kMaxFrameSize), 0, 0);
  EXPECT_EQ(largest->GetStatus(), BufferInfo::kStatusPending);
}

TEST(BufferInfoTest, BadHandleIsRefused) {
  FakeChannel ch;
  RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
  // With a usable handle the same read on an empty channel returns true, so false here comes from
  // the handle.
  EXPECT_FALSE(frame->ReadChannel(vchan::kInvalidHandle, 0));
  EXPECT_FALSE(frame->WriteChannel(vchan::kInvalidHandle, 0, 0));
}

TEST(BufferInfoTest, HeaderIsReadOnlyOnceItIsAllThere) {
  FakeChannel ch;
  RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
  EXPECT_TRUE(frame->ReadChannel(kHandle, 0));  // nothing waiting
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusUnset);
  // The frame is 32 bytes long: 10 arrive first, then the other 22.
  Bytes whole = FrameOf(Bytes(8, 1));
  ch.Arrive(Bytes(whole.begin(), whole.begin() + 10));
  // Waiting for the rest of the header is normal, not an error.
  EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
  // Leaving a partial header in the channel means the frame has no half-read header to remember,
  // and its status stays unset.
  EXPECT_EQ(ch.recvCalls, 0);  // the 10 bytes stay in the channel
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusUnset);
  ch.Arrive(Bytes(whole.begin() + 10, whole.end()));
  EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusComplete);
  EXPECT_EQ(frame->data(), whole);
}

TEST(BufferInfoTest, EmptyPayloadCompletesWithTheHeader) {
  FakeChannel ch;
  // A total of 24 means the header is the whole frame. It must complete in this call, since no
  // body bytes will ever come to trigger another step.
  ch.Arrive(HeaderSaying(24));
  RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
  EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusComplete);
  EXPECT_EQ(frame->header().totalLength, 24u);
  EXPECT_EQ(frame->transferred(), 24u);
}

// The pieces are 24, 500 and 476 bytes. `transferred` counts the header too, so it goes 24, 524,
// 1000, and each read continues at that offset.
TEST(BufferInfoTest, ThousandByteFrameInThreeArrivals) {
  Bytes whole = FrameOf(Bytes(976, 7), 0x3000009, 0x9);
  ASSERT_EQ(whole.size(), 1000u);
  FakeChannel ch;
  RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
  ch.Arrive(Bytes(whole.begin(), whole.begin() + 24));
  EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusPending);
  EXPECT_EQ(frame->transferred(), 24u);
  // The header fields are readable as soon as the first 24 bytes are in, while the body is still
  // missing.
  EXPECT_EQ(frame->header().capability, 0x3000009u);
  EXPECT_EQ(frame->header().scOptions, 0x9u);
  ch.Arrive(Bytes(whole.begin() + 24, whole.begin() + 524));
  EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusPending);
  EXPECT_EQ(frame->transferred(), 524u);
  ch.Arrive(Bytes(whole.begin() + 524, whole.end()));
  EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusComplete);
  EXPECT_EQ(frame->data(), whole);
}

// The stream is 36 + 64 = 100 bytes. Piece sizes 1 to 100 with three receive limits put the breaks
// inside headers, inside bodies and across the boundary between the two frames.
TEST(BufferInfoTest, FramesSplitAtEveryByteBoundaryReadTheSame) {
  // Two frames back to back, delivered in pieces of every size, and by a
  // back end that hands out at most `limit` bytes per receive call.
  Bytes a = FrameOf(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  Bytes b = FrameOf(Bytes(40, 0xEE), 0x1000001, 0x1);
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  for (uint32_t piece = 1; piece <= stream.size(); ++piece) {
    for (uint32_t limit : {1u, 7u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << " limit " << limit);
      FakeChannel ch;
      ch.recvLimit = limit;
      std::vector<Bytes> frames;
      RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
      size_t offset = 0;
      int rounds = 0;
      // The round limit turns a reader that makes no progress into a failed test instead of an
      // endless loop. Rounds go on after the last arrival, because a small receive limit can leave
      // bytes waiting.
      while (frames.size() < 2 && rounds++ < 10000) {
        if (offset < stream.size()) {
          size_t n = std::min<size_t>(piece, stream.size() - offset);
          ch.Arrive(Bytes(stream.begin() + offset, stream.begin() + offset + n));
          offset += n;
        }
        // Every round must return true, including those that only wait for more bytes.
        ASSERT_TRUE(frame->ReadChannel(kHandle, 0));
        ASSERT_NE(frame->GetStatus(), BufferInfo::kStatusInvalid);
        if (frame->GetStatus() == BufferInfo::kStatusComplete) {
          frames.push_back(frame->data());
          // Each frame is read by its own BufferInfo. Bytes of the second frame that arrived with
          // the first are still in the channel for the new object to pick up.
          frame = new BufferInfo(ch.owner(), &kFakeCalls);
        }
      }
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0], a);
      EXPECT_EQ(frames[1], b);
      EXPECT_TRUE(ch.waiting.empty());
    }
  }
}

TEST(BufferInfoTest, EmptyAndTimeoutAnswersKeepThePartialFrame) {
  Bytes whole = FrameOf(Bytes(200, 3));
  for (int32_t answer : {vchan::kEmpty, vchan::kTimeout}) {
    SCOPED_TRACE(answer);
    FakeChannel ch;
    // The frame is 224 bytes long; these 124 are the header and half of the body.
    ch.Arrive(Bytes(whole.begin(), whole.begin() + 124));
    RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
    ch.recvResult = vchan::kSuccess;
    ch.recvLimit = 24;
    ASSERT_TRUE(frame->ReadChannel(kHandle, 0));  // header only
    ch.recvLimit = 0xFFFFFFFF;
    // Bytes that come with such an answer belong to the frame: they bring it to 24 + 100 = 124.
    // Ignoring them would shift everything received later.
    ch.recvResult = answer;  // hands out 100 bytes and says "empty"/"timeout"
    EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
    EXPECT_EQ(frame->transferred(), 124u);
    EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusPending);
    ch.recvResult = vchan::kSuccess;
    // The last 100 bytes complete the 224, and comparing the whole frame shows that the offset was
    // kept across the answer.
    ch.Arrive(Bytes(whole.begin() + 124, whole.end()));
    EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
    EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusComplete);
    EXPECT_EQ(frame->data(), whole);
  }
}

TEST(BufferInfoTest, OtherReceiveErrorsDropThePartialFrame) {
  Bytes whole = FrameOf(Bytes(200, 3));
  FakeChannel ch;
  ch.Arrive(Bytes(whole.begin(), whole.begin() + 24));
  RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
  ASSERT_TRUE(frame->ReadChannel(kHandle, 0));
  ch.Arrive(Bytes(whole.begin() + 24, whole.begin() + 124));
  // With this result FakeRecv hands out nothing, so the frame has to be dropped because of the
  // code itself. The header already read goes with it, which is why `transferred` returns to 0.
  ch.recvResult = vchan::kFailure;
  EXPECT_FALSE(frame->ReadChannel(kHandle, 0));
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusInvalid);
  EXPECT_TRUE(frame->data().empty());
  EXPECT_EQ(frame->transferred(), 0u);
  // A failed receive and an impossible length are told apart: both leave the status invalid, but
  // this one does not set the broken flag.
  EXPECT_FALSE(frame->IsStreamBroken());
}

TEST(BufferInfoTest, LengthOutsideTheBoundsBreaksTheStream) {
  // Values on both sides of the accepted range. 23 is just under the smallest frame, which is a
  // bare header of 24, and the last value is the largest the word can hold.
  for (uint32_t total : {0u, 1u, 23u, kMaxFrameSize + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(total);
    FakeChannel ch;
    ch.Arrive(HeaderSaying(total));
    // Bytes a reader could wrongly take as a body or as the next header.
    ch.Arrive(Bytes(64, 0));
    RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
    EXPECT_FALSE(frame->ReadChannel(kHandle, 0));
    EXPECT_TRUE(frame->IsStreamBroken());
    EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusInvalid);
    EXPECT_TRUE(frame->data().empty());
    // It never reads on into what follows.
    EXPECT_FALSE(frame->ReadChannel(kHandle, 0));
    // The 24 header bytes were consumed, but neither call touched the 64 behind them. Without a
    // usable length there is no telling where the next frame starts.
    EXPECT_EQ(ch.waiting.size(), 64u);
  }
}

TEST(BufferInfoTest, LargestAllowedFrameIsAccepted) {
  FakeChannel ch;
  ch.Arrive(HeaderSaying(kMaxFrameSize));
  RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
  EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
  EXPECT_FALSE(frame->IsStreamBroken());
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusPending);
  // The length word alone allocates nothing like 64 MiB.
  EXPECT_EQ(frame->data().size(), 24u);
  ch.Arrive(Bytes(1000, 1));
  EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
  // The buffer follows the arrivals: 24 + 1000 = 1024 bytes, still far from the announced size.
  EXPECT_EQ(frame->data().size(), 1024u);
  EXPECT_EQ(frame->transferred(), 1024u);
}

TEST(BufferInfoTest, FrameThatHasArrivedIsReadInOneStep) {
  // Larger than the first growth step: the body is still read at once into
  // a buffer of the frame's size, as all of it is waiting.
  Bytes payload(100000);
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, so a block
  // written at a wrong offset shows up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  Bytes whole = FrameOf(payload);
  FakeChannel ch;
  ch.Arrive(whole);
  // 30 bytes are more than a header, so a reader that did not stop at its own frame's end would
  // have enough to go on with.
  ch.Arrive(Bytes(30, 9));  // the start of the next frame stays in the channel
  RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
  EXPECT_TRUE(frame->ReadChannel(kHandle, 0));
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusComplete);
  EXPECT_EQ(ch.recvCalls, 2);  // header, body
  EXPECT_EQ(frame->data(), whole);
  EXPECT_EQ(ch.waiting.size(), 30u);
}

// The same memory passes through three frames of 5024, 3024 and 2024 bytes. Each one fits what the
// previous left, so the address can be expected to stay the same throughout.
TEST(BufferInfoTest, StorageOfAConsumedFrameIsReadIntoAgain) {
  Bytes first = FrameOf(Bytes(5000, 1));
  Bytes second = FrameOf(Bytes(3000, 2));
  FakeChannel ch;
  ch.Arrive(first);
  RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
  ASSERT_TRUE(frame->ReadChannel(kHandle, 0));
  ASSERT_EQ(frame->GetStatus(), BufferInfo::kStatusComplete);
  // The storage comes out with its old contents, header included, and the frame that gave it up is
  // empty.
  std::vector<uint8_t> storage = frame->TakeStorage();
  EXPECT_EQ(storage, first);
  EXPECT_TRUE(frame->data().empty());
  const uint8_t* memory = storage.data();

  ch.Arrive(second);
  RCPtr<BufferInfo> next(new BufferInfo(ch.owner(), &kFakeCalls));
  next->AdoptStorage(std::move(storage));
  EXPECT_TRUE(next->data().empty());  // the old bytes are not part of it
  ASSERT_TRUE(next->ReadChannel(kHandle, 0));
  EXPECT_EQ(next->GetStatus(), BufferInfo::kStatusComplete);
  EXPECT_EQ(next->data(), second);
  EXPECT_EQ(next->data().data(), memory);

  // A frame built for sending into adopted storage is the same frame.
  std::vector<uint8_t> used = next->TakeStorage();
  RCPtr<BufferInfo> built(new BufferInfo(nullptr, &kFakeCalls));
  built->AdoptStorage(std::move(used));
  Bytes payload(2000, 5);
  built->InitBuffer(nullptr, payload.data(), static_cast<uint32_t>(payload.size()), 0x3000001, 0);
  EXPECT_EQ(built->data(), FrameOf(payload));
  EXPECT_EQ(built->data().data(), memory);

  // A frame that has begun reading keeps its own bytes.
  ch.Arrive(HeaderSaying(100));
  RCPtr<BufferInfo> partial(new BufferInfo(ch.owner(), &kFakeCalls));
  ASSERT_TRUE(partial->ReadChannel(kHandle, 0));
  // 24 of the 100 bytes are already read. Replacing the storage now would lose them, so the frame
  // ignores the offer.
  partial->AdoptStorage(Bytes(50, 3));
  EXPECT_EQ(partial->data(), HeaderSaying(100));
}

// Adopted storage is read over as it is (not zeroed first): whatever its
// old bytes and size, the frame holds exactly what arrived, in the adopted
// memory when the frame fits it.
TEST(BufferInfoTest, AdoptedStorageIsReadOverAndNoneOfItsOldBytesShow) {
  struct Case {
    const char* what;
    size_t storage;    // size of the adopted storage (old bytes 0xEE)
    size_t payload;    // payload bytes of the frame that arrives
    // SIZE_MAX stands for the whole frame; the loop cuts it down to the frame's real size.
    size_t firstPart;  // bytes that arrive before the first read (0: none)
  };
  // Frames are the payload plus 24: 3024 bytes fit into 9000, while 7024 do not fit into 2000, nor
  // 124 into 10. The last three cases stop the first read at different stages, with adopted
  // storage waiting in between.
  const Case cases[] = {
      {"frame shorter than the storage", 9000, 3000, SIZE_MAX},
      {"frame longer than the storage", 2000, 7000, SIZE_MAX},
      {"storage shorter than a header", 10, 100, SIZE_MAX},
      {"header and part of the body first", 9000, 3000, 24 + 100},
      {"part of the header first", 9000, 3000, 10},
      {"nothing waiting at the first read", 9000, 3000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes payload(c.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes whole = FrameOf(payload);
    Bytes storage(c.storage, 0xEE);
    const uint8_t* memory = storage.data();
    FakeChannel ch;
    size_t first = std::min(c.firstPart, whole.size());
    ch.Arrive(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(first)));
    RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
    frame->AdoptStorage(std::move(storage));
    EXPECT_TRUE(frame->data().empty());
    ASSERT_TRUE(frame->ReadChannel(kHandle, 0));
    if (first < whole.size()) {
      // Unset when 0 or 10 bytes had come, pending when 124 had; only completion is ruled out
      // here.
      EXPECT_NE(frame->GetStatus(), BufferInfo::kStatusComplete);
      ch.Arrive(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(first), whole.end()));
      ASSERT_TRUE(frame->ReadChannel(kHandle, 0));
    }
    EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusComplete);
    EXPECT_EQ(frame->data(), whole);
    // A frame larger than its storage needs other memory, so the address is compared only when the
    // frame fits.
    if (c.storage >= whole.size()) {
      EXPECT_EQ(frame->data().data(), memory);
    }
  }
}

TEST(BufferInfoTest, WriteSendsTheRestAcrossCalls) {
  Bytes whole = FrameOf(Bytes(100, 9));
  FakeChannel ch;
  RCPtr<BufferInfo> frame(new BufferInfo(ch.owner(), &kFakeCalls));
  // Passes the payload part of `whole` with the same capability, so the frame built here must
  // equal `whole` byte for byte.
  frame->InitBuffer(ch.owner(), whole.data() + 24, 100, 0x3000001, 0);
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusPending);
  ch.sendLimit = 50;
  // The second argument goes to the send call unchanged; the limit lets through 50 of the 124
  // bytes.
  EXPECT_TRUE(frame->WriteChannel(kHandle, 0xFFFFFFFF, 0));
  EXPECT_EQ(ch.lastSendArgument, 0xFFFFFFFFu);
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusPending);
  EXPECT_EQ(frame->transferred(), 50u);
  // The 10 bytes taken by the failing call bring the count from 50 to 60. If they were not
  // counted, the next write would send them a second time.
  ch.sendResult = vchan::kFull;  // counts what it wrote, reports failure
  ch.sendLimit = 10;
  EXPECT_FALSE(frame->WriteChannel(kHandle, 0xFFFFFFFF, 0));
  EXPECT_EQ(frame->transferred(), 60u);
  ch.sendResult = vchan::kSuccess;
  ch.sendLimit = 0xFFFFFFFF;
  EXPECT_TRUE(frame->WriteChannel(kHandle, 0xFFFFFFFF, 0));
  EXPECT_EQ(frame->GetStatus(), BufferInfo::kStatusComplete);
  // The pieces of 50, 10 and 64 bytes joined together equal the frame, so none was skipped or
  // repeated.
  EXPECT_EQ(ch.sent, whole);
  int calls = ch.sendCalls;
  EXPECT_TRUE(frame->WriteChannel(kHandle, 0xFFFFFFFF, 0));  // already all written
  EXPECT_EQ(ch.sendCalls, calls);
}

TEST(BufferInfoTest, KeepsTheOneWayContext) {
  RCPtr<BufferInfo> frame(new BufferInfo(nullptr, &kFakeCalls));
  auto ctx = std::make_unique<ChannelCtx>();
  // Kept only for comparing addresses; ownership moves to the frame and later back out through
  // TakeOneWayContext, which leaves the frame with null.
  ChannelCtx* raw = ctx.get();
  frame->SetOneWayContext(std::move(ctx));
  EXPECT_EQ(frame->oneWayContext(), raw);
  std::unique_ptr<ChannelCtx> back = frame->TakeOneWayContext();
  EXPECT_EQ(back.get(), raw);
  EXPECT_EQ(frame->oneWayContext(), nullptr);
}

}  // namespace
}  // namespace kyx
