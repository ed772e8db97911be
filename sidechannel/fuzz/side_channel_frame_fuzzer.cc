// Bytes from a peer through the side-channel receive path in any chunking,
// in all four layouts with keys, compressor and ciphers set up, and the
// stream-data size and info queries on the same bytes: nothing crashes,
// reads outside the input or allocates for a claimed length beyond the
// frame bound.
//
// Input: byte 0 picks the layout (bits 0-1) and the chunk size (bits 2-7),
// the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/channel_ctx.h"
#include "sidechannel/side_channel_frames.h"

namespace {

class Reader : public kyx::SideChannelFrameReader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Allow(size_t n) { allowed_ = n < size_ ? n : size_; }
  bool Done() const { return at_ >= size_; }
  kyx::RCPtr<kyx::UIntBuffer> ReadData(uint64_t size, bool* more) override {
    if (!partial_) {
      if (size > (1u << 20)) {  // more than this input could ever fill
        *more = false;
        return kyx::RCPtr<kyx::UIntBuffer>();
      }
      partial_ = kyx::RCPtr<kyx::UIntBuffer>(new kyx::UIntBuffer(size));
      index_ = 0;
    }
    if (partial_->size() != size) abort();
    uint64_t take = size - index_;
    if (take > allowed_ - at_) take = allowed_ - at_;
    memcpy(partial_->data() + index_, data_ + at_, take);
    at_ += take;
    index_ += take;
    *more = at_ < allowed_;
    if (index_ < size) return kyx::RCPtr<kyx::UIntBuffer>();
    kyx::RCPtr<kyx::UIntBuffer> done = partial_;
    partial_ = kyx::RCPtr<kyx::UIntBuffer>();
    return done;
  }
  bool MoreWaiting() override { return at_ < allowed_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  size_t allowed_ = 0;
  kyx::RCPtr<kyx::UIntBuffer> partial_;
  uint64_t index_ = 0;
};

class Sink : public kyx::SideChannelFrameSink {
 public:
  void ProcessMessage(kyx::ChannelCtx* context) override { delete context; }
  void CloseConnection() override {}
};

kyx::SharedSecret Secret() {
  kyx::SharedSecret s;
  s.hmacKey = 0x0123456789ABCDEFull;
  for (int i = 0; i < 32; ++i) s.key[i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 16; ++i) s.iv[i] = static_cast<uint8_t>(0x30 + i);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool miniRpc = (data[0] & 1) != 0;
  const bool integrity = (data[0] & 2) != 0;
  const size_t chunk = (data[0] >> 2) + 1u;
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;
  const uint32_t options = (miniRpc ? 0x8u : 0u) | 0x800u | 0x400000u;
  kyx::SideChannelFrames frames("fuzz", options, integrity, false);
  frames.KeyCiphers(Secret());
  Reader reader(stream, n);
  Sink sink;
  for (size_t allowed = 0; frames.IsConnected();) {
    allowed += chunk;
    reader.Allow(allowed);
    for (int i = 0; i < 4 && frames.IsConnected(); ++i) frames.ReadChannel(&reader, &sink);
    if (allowed >= n) break;
  }

  // The stream-data queries read only the frame the size query names.
  if (n >= frames.GetMinimalSize()) {
    const uint32_t frameSize = frames.GetDataSize(stream);
    if (frameSize >= frames.GetMinimalSize() && frameSize <= n) {
      // A copy of exactly that size, so that any read past it is seen.
      uint8_t* copy = static_cast<uint8_t*>(malloc(frameSize));
      memcpy(copy, stream, frameSize);
      uint32_t seq, type, cmd;
      bool fresh = false;
      RpcBlob payload{};
      if (frames.GetDataInfo(copy, &seq, &type, &cmd, &fresh, &payload) && fresh) {
        free(payload.data);
      }
      free(copy);
    }
  }
  return 0;
}
