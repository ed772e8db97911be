// Fuzzes what a peer controls on the main channel: the byte stream that the
// frame reader cuts into frames, and the context decoder behind it.
//
// Input: byte 0 picks the sizes in which the stream "arrives", byte 1 the
// most one receive call hands out; the rest is the stream. Every complete
// frame's payload is decoded as a context, and so is the whole stream. A
// context that decodes must encode again, and its encoding must decode to
// the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "channel/buffer_info.h"
#include "channel/channel_ctx.h"

namespace {

using kyx::BufferInfo;
using kyx::Channel;

struct Stream {
  std::deque<uint8_t> waiting;
  uint32_t recvLimit;
};

Stream* Of(Channel* owner) {
  return reinterpret_cast<Stream*>(owner);
}

int32_t Count(Channel* owner, uint32_t, uint32_t, uint32_t* count) {
  *count = static_cast<uint32_t>(Of(owner)->waiting.size());
  return 0;
}

int32_t Recv(Channel* owner, uint32_t, uint32_t, void* buffer, uint32_t size, uint32_t* read,
             uint32_t) {
  Stream* s = Of(owner);
  uint32_t n = size;
  if (n > s->recvLimit) n = s->recvLimit;
  if (n > s->waiting.size()) n = static_cast<uint32_t>(s->waiting.size());
  for (uint32_t i = 0; i < n; ++i) {
    static_cast<uint8_t*>(buffer)[i] = s->waiting.front();
    s->waiting.pop_front();
  }
  *read = n;
  return n == 0 ? -506 : 0;
}

int32_t Send(Channel*, uint32_t, uint32_t, const void*, uint32_t, uint32_t*, uint32_t) {
  return -500;
}

const kyx::FrameDataCalls kCalls = {Count, Recv, Send};

std::vector<uint8_t> Encode(kyx::ChannelCtx* ctx) {
  kyx::XdrCodec codec;
  codec.InitEncode(nullptr, 0);
  if (!kyx::XdrChannelCtx(&codec, ctx)) abort();  // whatever decoded must encode
  uint32_t length = 0;
  const uint8_t* data = codec.GetBuffer(&length);
  return std::vector<uint8_t>(data, data + length);
}

void CheckContext(const uint8_t* data, size_t size) {
  kyx::ChannelCtx ctx;
  kyx::XdrCodec codec;
  codec.InitDecode(data, static_cast<uint32_t>(size), false);
  if (!kyx::XdrChannelCtx(&codec, &ctx)) return;
  std::vector<uint8_t> once = Encode(&ctx);
  kyx::ChannelCtx again;
  kyx::XdrCodec decoder;
  decoder.InitDecode(once.data(), static_cast<uint32_t>(once.size()), false);
  if (!kyx::XdrChannelCtx(&decoder, &again)) abort();
  if (Encode(&again) != once) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0] % 64;
  Stream stream;
  stream.recvLimit = data[1] == 0 ? 0xFFFFFFFFu : data[1];
  data += 2;
  size -= 2;

  CheckContext(data, size);

  kyx::RCPtr<BufferInfo> frame(new BufferInfo(reinterpret_cast<Channel*>(&stream), &kCalls));
  size_t offset = 0;
  for (int round = 0; round < 100000; ++round) {
    if (offset < size) {
      size_t n = size - offset < piece ? size - offset : piece;
      stream.waiting.insert(stream.waiting.end(), data + offset, data + offset + n);
      offset += n;
    }
    size_t before = stream.waiting.size();
    frame->ReadChannel(5, 0);
    if (frame->IsStreamBroken()) break;
    if (frame->GetStatus() == BufferInfo::kStatusComplete) {
      const std::vector<uint8_t>& bytes = frame->data();
      if (bytes.size() != frame->header().totalLength) abort();
      CheckContext(bytes.data() + kyx::kFrameHeaderSize, bytes.size() - kyx::kFrameHeaderSize);
      frame = new BufferInfo(reinterpret_cast<Channel*>(&stream), &kCalls);
      continue;
    }
    // Nothing more will come and nothing was taken: the reader waits.
    if (offset >= size && stream.waiting.size() == before) break;
  }
  return 0;
}
