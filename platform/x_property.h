// Decoders of the window properties that any X client may set on any
// window (_NET_WM_WINDOW_OPACITY, WM_STATE, WM_CLASS, _NET_WM_STATE,
// _GTK_FRAME_EXTENTS, _NET_WM_DESKTOP, _NET_CURRENT_DESKTOP). Each takes the
// property as the server returned it: its type atom, its format (8, 16 or
// 32 bits per item) and its bytes. A wrong type, format or length reads as
// absent; nothing is read past `bytes`. No X headers: atoms are plain
// 32-bit numbers here.
#ifndef KYX_PLATFORM_X_PROPERTY_H_
#define KYX_PLATFORM_X_PROPERTY_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kyx::platform::xprop {

struct Property {
  uint32_t type = 0;  // 0 (None): the window has no such property
  uint8_t format = 0;
  std::span<const uint8_t> bytes;
};

// The predefined atoms these properties use.
inline constexpr uint32_t kAtomCardinal = 6;
inline constexpr uint32_t kAtomAtom = 4;
inline constexpr uint32_t kAtomString = 31;

// The first 32-bit item of a property of `type` and format 32.
std::optional<uint32_t> First32(const Property& p, uint32_t type);

// Four 32-bit items (left, right, top, bottom of _GTK_FRAME_EXTENTS).
std::optional<std::array<uint32_t, 4>> Four32(const Property& p, uint32_t type);

// Whether an ATOM list of format 32 holds `atom`.
bool HoldsAtom(const Property& p, uint32_t atom);

// The class part of WM_CLASS ("instance\0class\0", type STRING, format 8):
// at most 127 bytes, cut at the first NUL or the end of the data.
std::optional<std::string> ClassPart(const Property& p);

}  // namespace kyx::platform::xprop

#endif  // KYX_PLATFORM_X_PROPERTY_H_
