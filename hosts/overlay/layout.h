// Where an overlay's image goes inside the overlay's rectangle, for each of
// the seven layout modes. The result may reach beyond the rectangle (the
// cropping modes); what is drawn is cut to the rectangle.
//
//   CENTER                 natural size, centred
//   SCALE                  stretched to the rectangle
//   SCALE_SHRINK_ONLY      stretched when larger than the rectangle in
//                          either direction, else natural size, centred
//   CROP                   aspect kept, covering the rectangle, centred
//   CROP_SHRINK_ONLY       as CROP, never enlarged (natural size, centred,
//                          when the image is smaller than the cover scale)
//   LETTERBOX              aspect kept, inside the rectangle, centred
//   LETTERBOX_SHRINK_ONLY  as LETTERBOX, never enlarged
#ifndef KYX_HOSTS_OVERLAY_LAYOUT_H_
#define KYX_HOSTS_OVERLAY_LAYOUT_H_

#include <cstdint>

namespace kyx::overlay_host {

struct Box {
  int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// The destination of an image of imageWidth x imageHeight in `rect`; an
// unknown mode places it as CENTER. Empty when any size is not positive.
Box PlaceImage(int32_t mode, int32_t imageWidth, int32_t imageHeight, const Box& rect);

}  // namespace kyx::overlay_host

#endif  // KYX_HOSTS_OVERLAY_LAYOUT_H_
