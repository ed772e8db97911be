/*
 * Computes where an image lands in a rectangle without drawing anything. PlaceImage derives the
 * two axis ratios, picks one scale from them according to the mode, and lets Centred turn it into
 * a box, except where the rectangle itself is the answer.
 */
#include "hosts/overlay/layout.h"

#include <algorithm>
#include <cmath>

#include "kyxOverlay.h"

namespace kyx::overlay_host {

namespace {

// The image scaled by `scale` (rounded to whole pixels), centred in `rect`.
Box Centred(double scale, int32_t w, int32_t h, const Box& rect) {
  const auto width = static_cast<int32_t>(std::lround(w * scale));
  const auto height = static_cast<int32_t>(std::lround(h * scale));
  return Box{rect.x + (rect.width - width) / 2, rect.y + (rect.height - height) / 2, width, height};
}

}  // namespace

Box PlaceImage(int32_t mode, int32_t w, int32_t h, const Box& rect) {
  // Returning early keeps the divisions below away from zero.
  if (w <= 0 || h <= 0 || rect.width <= 0 || rect.height <= 0) return Box{rect.x, rect.y, 0, 0};
  const double sx = static_cast<double>(rect.width) / w;
  const double sy = static_cast<double>(rect.height) / h;
  switch (mode) {
    case KYX_OVERLAY_LAYOUT_SCALE:
      return rect;
    case KYX_OVERLAY_LAYOUT_SCALE_SHRINK_ONLY:
      return w > rect.width || h > rect.height ? rect : Centred(1.0, w, h, rect);
    case KYX_OVERLAY_LAYOUT_CROP:
      // The larger ratio covers the rectangle: 200x100 in 100x100 gives max(0.5, 1) = 1, so the
      // box is 200 wide and starts 50 left of it.
      return Centred(std::max(sx, sy), w, h, rect);
    case KYX_OVERLAY_LAYOUT_CROP_SHRINK_ONLY:
      return Centred(std::min(1.0, std::max(sx, sy)), w, h, rect);
    case KYX_OVERLAY_LAYOUT_LETTERBOX:
      return Centred(std::min(sx, sy), w, h, rect);
    case KYX_OVERLAY_LAYOUT_LETTERBOX_SHRINK_ONLY:
      return Centred(std::min(1.0, std::min(sx, sy)), w, h, rect);
    case KYX_OVERLAY_LAYOUT_CENTER:
    default:
      return Centred(1.0, w, h, rect);
  }
}

}  // namespace kyx::overlay_host
