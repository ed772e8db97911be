// The remote desktop's picture as the renderer composes over it: the root
// window of an X display read with XCB (standing in for the display
// protocol), and frames written as PNG files.
#ifndef KYX_HOSTS_OVERLAY_DESKTOP_H_
#define KYX_HOSTS_OVERLAY_DESKTOP_H_

#include <string>

#include "hosts/overlay/renderer.h"

namespace kyx::overlay_host {

// The whole root window of `display` (":N") as BGRX. False with *why when
// the display cannot be reached or its pixels are not 32 bits each.
bool ReadDesktop(const std::string& display, Frame* out, std::string* why);

// Writes `frame` as an 8-bit RGB PNG file (libpng). False with *why.
bool WritePng(const Frame& frame, const std::string& path, std::string* why);

}  // namespace kyx::overlay_host

#endif  // KYX_HOSTS_OVERLAY_DESKTOP_H_
