// The client-side overlay renderer: the host table (version 2) that the
// service's overlay client calls, keeping every overlay's rectangle, layer,
// shown flag, colour key, layout mode, clip region and a copy of its last
// image, and the composition of a remote desktop's picture with the shown
// overlays.
//
// Composition (pixman): overlays in layer order (lower first; equal layers
// by id), each image placed by its layout mode (hosts/overlay/layout.h,
// bilinear scaling, edges padded), cut to the overlay's rectangle and its
// clip region (desktop coordinates) and, with a colour key, drawn only where
// the desktop's own pixel is the key (its red, green and blue).
//
// One renderer is active in a process at a time, the one made last (the
// table's entries are plain functions); its calls may come from any thread.
#ifndef KYX_HOSTS_OVERLAY_RENDERER_H_
#define KYX_HOSTS_OVERLAY_RENDERER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kyxOverlay.h"

namespace kyx::overlay_host {

// A picture: 32-bit pixels 0xAARRGGBB in memory order B, G, R, A (BGRX or
// BGRA), rows packed.
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;
};

struct Overlay {
  uint32_t id = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t layer = 0;
  int32_t layoutMode = 0;
  bool shown = false;
  uint32_t colorkey = KYX_OVERLAY_NO_COLORKEY;
  bool clipped = false;  // a clip region was set (an empty one hides all)
  std::vector<KYXOverlayRect> clip;
  Frame image;  // the last image, BGRX or BGRA (YV12 converted)
  bool alpha = false;
  uint32_t images = 0;  // images received
};

class Renderer {
 public:
  // The host operations' names, for Refuse.
  static constexpr const char* kOperations[] = {
      "Create",      "Delete", "SetImage", "SetPosition", "SetSize",       "SetLayoutMode",
      "SetColorkey", "Show",   "Hide",     "GetInfo",     "SetClipRegion", "SetLayer"};

  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  const KYXOverlayHostInterface* table() const { return &table_; }

  // The operation `op` answers failure (changing nothing) until told
  // otherwise; "none" or "" refuses nothing. False for an unknown name.
  bool Refuse(const std::string& op);
  std::vector<Overlay> Overlays() const;
  // The desktop with every shown overlay that has an image drawn over it.
  Frame Compose(const Frame& desktop) const;

  // The table's entries (the active renderer's).
  static KYX_BOOL Create(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t* id);
  static KYX_BOOL Delete(uint32_t id);
  static KYX_BOOL SetImage(uint32_t id, const KYXOverlayHostImage* image);
  static KYX_BOOL SetPosition(uint32_t id, int32_t x, int32_t y);
  static KYX_BOOL SetSize(uint32_t id, int32_t width, int32_t height);
  static KYX_BOOL SetLayoutMode(uint32_t id, int32_t mode);
  static KYX_BOOL SetColorkey(uint32_t id, uint32_t colorkey);
  static KYX_BOOL Show(uint32_t id);
  static KYX_BOOL Hide(uint32_t id);
  static KYX_BOOL GetInfo(uint32_t id, KYXOverlayHostInfo* info);
  static KYX_BOOL SetClipRegion(uint32_t id, const KYXOverlayRect* rects, uint32_t count);
  static KYX_BOOL SetLayer(uint32_t id, int32_t layer);

 private:
  // The active renderer's overlay `id`, under its lock, unless `op` is
  // refused; `change` runs on it and says whether it succeeded.
  template <typename Change>
  static KYX_BOOL With(const char* op, uint32_t id, Change change);

  KYXOverlayHostInterface table_{};
  mutable std::mutex mutex_;
  std::map<uint32_t, Overlay> overlays_;
  uint32_t nextId_ = 1;
  std::string refused_;
  Renderer* previous_ = nullptr;
};

// The image as the renderer keeps it: BGRX and BGRA rows copied, YV12
// (a Y plane of `pitch`, then V and U planes of pitch / 2, each of
// (height + 1) / 2 rows) converted to BGRX (BT.601, studio range). False,
// `out` unchanged, for null pixels, an empty size, a pitch below a row of
// the format or an unknown format.
bool ConvertImage(const KYXOverlayHostImage& image, Frame* out, bool* alpha);

}  // namespace kyx::overlay_host

#endif  // KYX_HOSTS_OVERLAY_RENDERER_H_
