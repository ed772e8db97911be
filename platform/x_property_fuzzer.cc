// The property decoders take what any X client may set: (type, format,
// bytes) from the input; a wrong type, format or length must read as
// absent and nothing may be read past the bytes (ASan checks the copy).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/x_property.h"

using kyx::platform::xprop::Property;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t type;
  std::memcpy(&type, data, 4);
  // Mostly the types the decoders expect, so that the value paths run.
  const uint32_t types[] = {6, 4, 31, type};
  Property p;
  p.type = types[type % 4];
  p.format = data[4];
  // An exact-size heap copy: a read past its end is caught.
  std::vector<uint8_t> bytes(data + 5, data + size);
  p.bytes = {bytes.data(), bytes.size()};
  if (auto v = kyx::platform::xprop::First32(p, 6)) {
    if (p.format != 32 || bytes.size() < 4) abort();
  }
  if (auto v = kyx::platform::xprop::Four32(p, 6)) {
    if (p.format != 32 || bytes.size() < 16) abort();
  }
  kyx::platform::xprop::HoldsAtom(p, 0x1234);
  if (auto c = kyx::platform::xprop::ClassPart(p)) {
    if (c->size() > 127 || p.format != 8) abort();
  }
  return 0;
}
