// Covers: keeping a window's client area painted in one colour (the overlay's
// colour key) whatever its application draws.
//
// A cover is a child window of ours over the window's whole client area,
// with that colour as its background and an empty input shape: the server
// repaints it at every exposure, so the application's drawing never shows,
// and clicks, keys and the pointer still reach the window below. It is kept
// sized to the window and never appears in the lists of platform/window.h.
// Only windows of this process are covered.
#ifndef KYX_PLATFORM_WINDOW_COVER_H_
#define KYX_PLATFORM_WINDOW_COVER_H_

#include <cstdint>

#include "platform/error.h"
#include "platform/region.h"
#include "platform/window.h"

namespace kyx::platform {

// Covers the client area in `rgb` (0xRRGGBB), or recolours the cover that
// is there. kErrorInvalidWindowHandle for an unknown window or without a
// display, kErrorAccessDenied for a window of another process.
ErrorCode CoverClientArea(WindowHandle window, uint32_t rgb);

// A second cover over the first, shaped to `region` (client coordinates of
// the window), in `rgb`; replaces an earlier one. An empty region removes
// it. The same errors.
ErrorCode CoverRegion(WindowHandle window, const Region& region, uint32_t rgb);

// Removes both covers (nothing when there are none).
ErrorCode Uncover(WindowHandle window);

// Asks the window's application to paint its whole window again (an
// exposure of every pixel).
ErrorCode Invalidate(WindowHandle window);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_WINDOW_COVER_H_
