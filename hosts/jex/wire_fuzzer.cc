// Feeds arbitrary bytes to the link's message reader, as a peer could send
// them: every frame it accepts must decode within its limits, and nothing
// it reads may run past the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hosts/jex/jex_wire.h"

namespace {

class MemorySource : public kyx::jex::wire::Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  bool Read(void* out, size_t size) override {
    if (size > left_) return false;
    std::memcpy(out, p_, size);
    p_ += size;
    left_ -= size;
    return true;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyx::jex::wire;
  MemorySource source(data, size);
  Frame frame;
  while (ReadFrame(source, &frame)) {
    if (frame.msg.type == kData || frame.msg.type == kMsg) {
      if (frame.data_size > kMaxChunk || frame.data == nullptr) __builtin_trap();
      // Touch every byte the reader claims to hold.
      volatile uint8_t sum = 0;
      for (uint32_t i = 0; i < frame.data_size; ++i) sum = sum + frame.data.get()[i];
    } else if (frame.msg.text.size() > kMaxText || frame.msg.text2.size() > kMaxText) {
      __builtin_trap();
    }
  }
  return 0;
}
