/*
 * Keeps the overlays that a service creates through a table of plain functions, and draws them
 * over a desktop picture. A table call finds its renderer through the global gActive, then changes
 * one entry of that renderer's map under its mutex. Images are converted to packed 32-bit pixels
 * on arrival, so Compose handles a single layout. Table calls take gActiveLock first and the
 * renderer's mutex second; Compose, Overlays and Refuse take just the mutex. New code has to keep
 * that order to avoid a deadlock.
 */
#include "hosts/overlay/renderer.h"

#include <pixman.h>

#include <algorithm>
#include <cstring>

#include "hosts/overlay/layout.h"

namespace kyx::overlay_host {

namespace {

// Guards gActive and is held for the whole of a table call's work on the renderer. The destructor
// takes it too, so a renderer cannot disappear in the middle of such a call.
std::mutex gActiveLock;
Renderer* gActive = nullptr;

uint8_t Clamp(int v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

bool ConvertImage(const KYXOverlayHostImage& image, Frame* out, bool* alpha) {
  // The height is signed: a negative one is refused here, before the cast below would turn it into
  // a huge unsigned number.
  if (image.pixels == nullptr || image.width == 0 || image.height <= 0) return false;
  const uint32_t w = image.width;
  const auto h = static_cast<uint32_t>(image.height);
  // Sizes beyond these are no picture (and would overflow the arithmetic).
  if (w > 16384 || h > 16384) return false;
  // Filled apart from the result, so a refusal further down leaves the caller's frame as it was.
  Frame frame;
  frame.width = static_cast<int32_t>(w);
  frame.height = static_cast<int32_t>(h);
  frame.pixels.resize(size_t{w} * h);
  const auto* bytes = static_cast<const uint8_t*>(image.pixels);
  switch (image.format) {
    case KYX_OVERLAY_FORMAT_BGRX:
    case KYX_OVERLAY_FORMAT_BGRA:
      // The pitch may be larger than a row. With a width of 3 and a pitch of 16, 12 bytes are
      // copied per row and 4 bytes of padding are skipped.
      if (image.pitch < w * 4) return false;
      for (uint32_t row = 0; row < h; ++row) {
        std::memcpy(frame.pixels.data() + size_t{row} * w, bytes + size_t{row} * image.pitch,
                    size_t{w} * 4);
      }
      *alpha = image.format == KYX_OVERLAY_FORMAT_BGRA;
      break;
    case KYX_OVERLAY_FORMAT_YV12: {
      // An odd width needs its chroma rounded up. A width of 5 needs 3 chroma bytes per row, so a
      // pitch of 6 passes (6 / 2 = 3) while a pitch of 5 is refused (5 / 2 = 2).
      const uint32_t chromaPitch = image.pitch / 2;
      const uint32_t chromaWidth = (w + 1) / 2, chromaHeight = (h + 1) / 2;
      if (image.pitch < w || chromaPitch < chromaWidth) return false;
      const uint8_t* yPlane = bytes;
      // V comes before U. With a pitch of 8 and 4 rows, Y takes bytes 0 to 31, V starts at 32 and
      // U at 40.
      const uint8_t* vPlane = yPlane + size_t{image.pitch} * h;
      const uint8_t* uPlane = vPlane + size_t{chromaPitch} * chromaHeight;
      for (uint32_t row = 0; row < h; ++row) {
        for (uint32_t col = 0; col < w; ++col) {
          // Fixed-point arithmetic with 8 fraction bits; the 128 added below rounds. With neutral
          // chroma, luma 16 gives 0 and luma 235 gives (298 * 219 + 128) >> 8 = 255. Values
          // outside that range overshoot, hence Clamp. Each 2x2 block of pixels shares one chroma
          // sample.
          const int c = yPlane[size_t{row} * image.pitch + col] - 16;
          const size_t at = size_t{row / 2} * chromaPitch + col / 2;
          const int d = uPlane[at] - 128;
          const int e = vPlane[at] - 128;
          const uint8_t r = Clamp((298 * c + 409 * e + 128) >> 8);
          const uint8_t g = Clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
          const uint8_t b = Clamp((298 * c + 516 * d + 128) >> 8);
          frame.pixels[size_t{row} * w + col] =
              0xFF000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
        }
      }
      *alpha = false;
      break;
    }
    default:
      return false;
  }
  *out = std::move(frame);
  return true;
}

Renderer::Renderer() {
  table_.version = 2;
  table_.Create = Create;
  table_.Delete = Delete;
  table_.SetImage = SetImage;
  table_.SetPosition = SetPosition;
  table_.SetSize = SetSize;
  table_.SetLayoutMode = SetLayoutMode;
  table_.SetColorkey = SetColorkey;
  table_.Show = Show;
  table_.Hide = Hide;
  table_.GetInfo = GetInfo;
  table_.SetClipRegion = SetClipRegion;
  table_.SetLayer = SetLayer;
  table_.reserved = nullptr;  // kept null: never called
  // Published last, once the table is filled. The renderer that was active is remembered, so the
  // destructor can make it active again.
  std::lock_guard<std::mutex> hold(gActiveLock);
  previous_ = gActive;
  gActive = this;
}

Renderer::~Renderer() {
  std::lock_guard<std::mutex> hold(gActiveLock);
  if (gActive == this) gActive = previous_;
}

bool Renderer::Refuse(const std::string& op) {
  if (op.empty() || op == "none") {
    std::lock_guard<std::mutex> hold(mutex_);
    refused_.clear();
    return true;
  }
  for (const char* known : kOperations) {
    if (op == known) {
      std::lock_guard<std::mutex> hold(mutex_);
      // One operation is refused at a time: a new name replaces the earlier one.
      refused_ = op;
      return true;
    }
  }
  return false;
}

std::vector<Overlay> Renderer::Overlays() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Overlay> all;
  for (const auto& [id, o] : overlays_) all.push_back(o);
  return all;
}

template <typename Change>
KYX_BOOL Renderer::With(const char* op, uint32_t id, Change change) {
  // Both locks stay held while change runs, so change must not call a table entry or Refuse: the
  // mutexes are not recursive and the thread would block itself.
  std::lock_guard<std::mutex> active(gActiveLock);
  Renderer* r = gActive;
  if (r == nullptr) return KYX_FALSE;
  std::lock_guard<std::mutex> hold(r->mutex_);
  if (r->refused_ == op) return KYX_FALSE;
  auto it = r->overlays_.find(id);
  if (it == r->overlays_.end()) return KYX_FALSE;
  return change(it->second) ? KYX_TRUE : KYX_FALSE;
}

KYX_BOOL Renderer::Create(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t* id) {
  std::lock_guard<std::mutex> active(gActiveLock);
  Renderer* r = gActive;
  if (r == nullptr || id == nullptr) return KYX_FALSE;
  std::lock_guard<std::mutex> hold(r->mutex_);
  if (r->refused_ == "Create") return KYX_FALSE;
  Overlay o;
  // Ids start at 1 and are not handed out again after Delete. The new overlay is hidden and has no
  // image, so it is not drawn until both SetImage and Show have succeeded.
  o.id = r->nextId_++;
  o.x = x;
  o.y = y;
  o.width = width;
  o.height = height;
  r->overlays_[o.id] = std::move(o);
  *id = r->nextId_ - 1;
  return KYX_TRUE;
}

KYX_BOOL Renderer::Delete(uint32_t id) {
  std::lock_guard<std::mutex> active(gActiveLock);
  Renderer* r = gActive;
  if (r == nullptr) return KYX_FALSE;
  std::lock_guard<std::mutex> hold(r->mutex_);
  if (r->refused_ == "Delete") return KYX_FALSE;
  return r->overlays_.erase(id) != 0 ? KYX_TRUE : KYX_FALSE;
}

KYX_BOOL Renderer::SetImage(uint32_t id, const KYXOverlayHostImage* image) {
  if (image == nullptr) return KYX_FALSE;
  // Converted before the lock: the caller's buffer is never kept.
  Frame frame;
  bool alpha = false;
  if (!ConvertImage(*image, &frame, &alpha)) return KYX_FALSE;
  // If the id is unknown or the operation refused, the converted frame is dropped and the overlay
  // keeps its previous image.
  return With("SetImage", id, [&](Overlay& o) {
    o.image = std::move(frame);
    o.alpha = alpha;
    ++o.images;
    return true;
  });
}

KYX_BOOL Renderer::SetPosition(uint32_t id, int32_t x, int32_t y) {
  return With("SetPosition", id, [&](Overlay& o) {
    o.x = x;
    o.y = y;
    return true;
  });
}

KYX_BOOL Renderer::SetSize(uint32_t id, int32_t width, int32_t height) {
  if (width < 0 || height < 0) return KYX_FALSE;
  return With("SetSize", id, [&](Overlay& o) {
    o.width = width;
    o.height = height;
    return true;
  });
}

KYX_BOOL Renderer::SetLayoutMode(uint32_t id, int32_t mode) {
  if (mode < 0 || mode >= KYX_OVERLAY_LAYOUT_MAX) return KYX_FALSE;
  return With("SetLayoutMode", id, [&](Overlay& o) {
    o.layoutMode = mode;
    return true;
  });
}

KYX_BOOL Renderer::SetColorkey(uint32_t id, uint32_t colorkey) {
  return With("SetColorkey", id, [&](Overlay& o) {
    // KYX_OVERLAY_NO_COLORKEY turns keying off. Compose ignores the top byte of other keys, so
    // 0xFFFF0000 and 0x00FF0000 both mean red.
    o.colorkey = colorkey;
    return true;
  });
}

KYX_BOOL Renderer::Show(uint32_t id) {
  return With("Show", id, [](Overlay& o) {
    o.shown = true;
    return true;
  });
}

KYX_BOOL Renderer::Hide(uint32_t id) {
  return With("Hide", id, [](Overlay& o) {
    o.shown = false;
    return true;
  });
}

KYX_BOOL Renderer::GetInfo(uint32_t id, KYXOverlayHostInfo* info) {
  if (info == nullptr) return KYX_FALSE;
  return With("GetInfo", id, [&](Overlay& o) {
    std::memset(info, 0, sizeof(*info));
    info->words[1] = static_cast<uint32_t>(o.x);
    info->words[2] = static_cast<uint32_t>(o.y);
    info->words[3] = static_cast<uint32_t>(o.width);
    info->words[4] = static_cast<uint32_t>(o.height);
    info->words[7] = static_cast<uint32_t>(o.layoutMode);
    info->words[12] = o.images;
    info->words[13] = o.shown ? 1u : 0u;
    return true;
  });
}

KYX_BOOL Renderer::SetClipRegion(uint32_t id, const KYXOverlayRect* rects, uint32_t count) {
  if (rects == nullptr && count != 0) return KYX_FALSE;
  // Copied before the locks are taken. A null pointer with a count of 0 gives an empty list, which
  // still sets clipped and so hides the overlay, unlike having no region at all.
  std::vector<KYXOverlayRect> copy(rects, rects + count);
  return With("SetClipRegion", id, [&](Overlay& o) {
    o.clip = std::move(copy);
    o.clipped = true;
    return true;
  });
}

KYX_BOOL Renderer::SetLayer(uint32_t id, int32_t layer) {
  return With("SetLayer", id, [&](Overlay& o) {
    o.layer = layer;
    return true;
  });
}

Frame Renderer::Compose(const Frame& desktop) const {
  Frame out = desktop;
  if (out.width <= 0 || out.height <= 0 ||
      out.pixels.size() < size_t(out.width) * size_t(out.height)) {
    return out;
  }
  // Drawn under the lock, without copying the images: the host's calls
  // wait for the frame.
  std::lock_guard<std::mutex> hold(mutex_);
  // Pointers into the map, valid because the mutex is held until the frame is done.
  std::vector<const Overlay*> drawn;
  for (const auto& [id, o] : overlays_) {
    if (o.shown && o.images != 0 && o.image.width > 0) drawn.push_back(&o);
  }
  // The map yields ids in ascending order and a stable sort keeps it among equals: layers 2, 0, 2
  // for ids 1, 2, 3 are drawn as 2, 1, 3.
  std::stable_sort(drawn.begin(), drawn.end(),
                   [](const Overlay* a, const Overlay* b) { return a->layer < b->layer; });
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, out.width, out.height,
                                                 out.pixels.data(), out.width * 4);
  for (const Overlay* drawnOverlay : drawn) {
    const Overlay& o = *drawnOverlay;
    const Box rect{o.x, o.y, o.width, o.height};
    const Box place = PlaceImage(o.layoutMode, o.image.width, o.image.height, rect);
    if (place.width <= 0 || place.height <= 0) continue;
    pixman_region32_t clip;
    pixman_region32_init_rect(&clip, rect.x, rect.y, static_cast<unsigned>(rect.width),
                              static_cast<unsigned>(rect.height));
    if (o.clipped) {
      pixman_region32_t region;
      std::vector<pixman_box32_t> boxes;
      for (const KYXOverlayRect& r : o.clip) {
        // Empty or inverted rectangles are left out. If none remains, the region is empty and the
        // overlay is not drawn.
        if (r.right > r.left && r.bottom > r.top)
          boxes.push_back({r.left, r.top, r.right, r.bottom});
      }
      pixman_region32_init_rects(&region, boxes.data(), static_cast<int>(boxes.size()));
      pixman_region32_intersect(&clip, &clip, &region);
      pixman_region32_fini(&region);
    }
    pixman_region32_t screen;
    pixman_region32_init_rect(&screen, 0, 0, static_cast<unsigned>(out.width),
                              static_cast<unsigned>(out.height));
    // Keeps the bounds inside the frame, which the row copies below rely on for their indexes. An
    // overlay at x -10 with a width of 50 ends up with bx 0 and bw 40.
    pixman_region32_intersect(&clip, &clip, &screen);
    pixman_region32_fini(&screen);
    const pixman_box32_t* bounds = pixman_region32_extents(&clip);
    const int bx = bounds->x1, by = bounds->y1;
    const int bw = bounds->x2 - bounds->x1, bh = bounds->y2 - bounds->y1;
    if (pixman_region32_not_empty(&clip) && bw > 0 && bh > 0) {
      pixman_image_t* src = pixman_image_create_bits(
          o.alpha ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8, o.image.width, o.image.height,
          const_cast<uint32_t*>(o.image.pixels.data()), o.image.width * 4);
      pixman_transform_t scale;
      // pixman maps destination to source, so the factor is image over place: 8 pixels placed 40
      // wide give 0.2.
      pixman_transform_init_scale(
          &scale, pixman_double_to_fixed(static_cast<double>(o.image.width) / place.width),
          pixman_double_to_fixed(static_cast<double>(o.image.height) / place.height));
      pixman_image_set_transform(src, &scale);
      pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
      // Repeats the border pixels, as bilinear sampling at the edges would otherwise blend in
      // transparent black from outside the image.
      pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
      pixman_image_set_clip_region32(dst, &clip);
      if (o.colorkey == KYX_OVERLAY_NO_COLORKEY) {
        // The source offset counts placed pixels, before the scaling: an image placed at x -10 and
        // cut at bx 0 starts 10 pixels in.
        pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, bx - place.x, by - place.y, 0,
                                 0, bx, by, bw, bh);
      } else {
        // Only where the remote desktop shows the key: the overlay is drawn
        // into a copy of the box (pixman's unmasked path), whose pixels
        // then replace the frame's where the desktop is the key.
        std::vector<uint32_t> box(size_t(bw) * bh);
        for (int row = 0; row < bh; ++row) {
          std::memcpy(box.data() + size_t(row) * bw,
                      out.pixels.data() + size_t(by + row) * out.width + bx, size_t(bw) * 4);
        }
        pixman_image_t* tmp = pixman_image_create_bits(PIXMAN_x8r8g8b8, bw, bh, box.data(), bw * 4);
        // The box's origin is (bx, by) of the frame, so the clip is shifted to match it and
        // shifted back afterwards.
        pixman_region32_translate(&clip, -bx, -by);
        pixman_image_set_clip_region32(tmp, &clip);
        pixman_region32_translate(&clip, bx, by);
        pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, tmp, bx - place.x, by - place.y, 0,
                                 0, 0, 0, bw, bh);
        pixman_image_unref(tmp);
        const uint32_t key = o.colorkey & 0xFFFFFFu;
        for (int row = 0; row < bh; ++row) {
          // The key is compared with the original desktop, not with the frame being drawn, so a
          // lower overlay covering the key colour does not stop this one. Pixels in the box but
          // outside the clip still hold the frame's own values, and copying them back changes
          // nothing.
          const uint32_t* from = desktop.pixels.data() + size_t(by + row) * desktop.width + bx;
          const uint32_t* drawnRow = box.data() + size_t(row) * bw;
          uint32_t* to = out.pixels.data() + size_t(by + row) * out.width + bx;
          for (int col = 0; col < bw; ++col) {
            if ((from[col] & 0xFFFFFFu) == key) to[col] = drawnRow[col];
          }
        }
      }
      pixman_image_set_clip_region32(dst, nullptr);
      pixman_image_unref(src);
    }
    pixman_region32_fini(&clip);
  }
  pixman_image_unref(dst);
  return out;
}

}  // namespace kyx::overlay_host
