/*
 * Turns raw property bytes into numbers, an atom test or a class name. Each decoder checks type
 * and format before touching the bytes and measures the length itself, so Item32 can read without
 * a check.
 */
#include "platform/x_property.h"

#include <cstring>

namespace kyx::platform::xprop {

namespace {

// The caller must have checked that index * 4 + 4 bytes exist. memcpy is used because the span
// need not be aligned for a 32-bit read.
uint32_t Item32(std::span<const uint8_t> bytes, size_t index) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + index * 4, sizeof(v));
  return v;
}

}  // namespace

std::optional<uint32_t> First32(const Property& p, uint32_t type) {
  if (p.type != type || p.format != 32 || p.bytes.size() < 4) return std::nullopt;
  return Item32(p.bytes, 0);
}

std::optional<std::array<uint32_t, 4>> Four32(const Property& p, uint32_t type) {
  if (p.type != type || p.format != 32 || p.bytes.size() < 16) return std::nullopt;
  return std::array<uint32_t, 4>{Item32(p.bytes, 0), Item32(p.bytes, 1), Item32(p.bytes, 2),
                                 Item32(p.bytes, 3)};
}

bool HoldsAtom(const Property& p, uint32_t atom) {
  if (p.type != kAtomAtom || p.format != 32) return false;
  // Counts whole items only: 10 bytes hold two, and the last 2 bytes are ignored.
  for (size_t i = 0; i + 1 <= p.bytes.size() / 4; ++i) {
    if (Item32(p.bytes, i) == atom) return true;
  }
  return false;
}

std::optional<std::string> ClassPart(const Property& p) {
  if (p.type != kAtomString || p.format != 8) return std::nullopt;
  if (p.bytes.empty()) return std::nullopt;
  const auto* begin = reinterpret_cast<const char*>(p.bytes.data());
  const size_t size = p.bytes.size();
  const void* nul = std::memchr(begin, '\0', size);
  if (nul == nullptr) return std::nullopt;  // no class part after the instance
  const size_t start = static_cast<size_t>(static_cast<const char*>(nul) - begin) + 1;
  // For "a\0Bc\0" start is 2 and length grows to 2, giving "Bc". With nothing after the first NUL
  // the result is an empty string, not an absent one.
  size_t length = 0;
  while (start + length < size && begin[start + length] != '\0' && length < 127) ++length;
  return std::string(begin + start, length);
}

}  // namespace kyx::platform::xprop
