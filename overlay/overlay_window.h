// The guest's record of one registered window: what was last reported to
// the client, its readiness and key, the holds on the window and its
// ancestors, and the window's visible-region helper. The guest's mutex
// guards every field.
#ifndef KYX_OVERLAY_OVERLAY_WINDOW_H_
#define KYX_OVERLAY_OVERLAY_WINDOW_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "foundation/rc_object.h"
#include "overlay/overlay_event.h"
#include "overlay/visible_region.h"
#include "overlay/wndproc_holder.h"
#include "platform/window.h"

namespace kyx {

// Client support flag: the client clips its overlay to the visible region.
inline constexpr uint32_t kClientClipsOverlay = 0x1;

class OverlayWindow : public VisibleRegionOwner {
 public:
  // A window registered on `desktop` (the current desktop at registration).
  OverlayWindow(uint32_t windowId, std::optional<uint32_t> desktop);
  // Destroys the helper and releases every hold.
  ~OverlayWindow() override;
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  platform::WindowHandle GetWindow() const override { return window; }
  platform::WindowHandle GetTopLevelWindow() const override { return topLevel; }
  std::optional<uint32_t> GetDesktop() const override { return desktop; }

  bool ClientClips() const { return (clientSupportFlags & kClientClipsOverlay) != 0; }
  bool HasKey() const { return colorkey != kOverlayNoColorKey; }
  // The hold on `handle` when this record has one.
  RCPtr<WndProcHolder> HolderOf(platform::WindowHandle handle) const;
  // Lets go of every hold (a hold that no other record shares ends).
  void ReleaseHolders();

  // In the record's order.
  uint32_t windowId;
  platform::WindowHandle window;
  platform::WindowHandle topLevel = 0;
  std::optional<uint32_t> desktop;
  std::map<platform::WindowHandle, RCPtr<WndProcHolder>> holders;
  uint32_t clientSupportFlags = 0;
  uint32_t userArgs = 0;
  uint32_t enableUserArgs = 0;
  int32_t layoutMode = 0;
  uint8_t ready = 0;
  uint8_t enabled = 0;
  uint8_t lastVisible = 1;
  int32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t colorkey = kOverlayNoColorKey;
  // The key was the guest's own choice (a clipping client sets none), so the
  // application is told there is none.
  bool keyChosenByGuest = false;
  // The colours the window is painted with: the key's red, green and blue
  // (0xRRGGBB), and orange over the visible region when that is shown.
  std::optional<uint32_t> keyBrush;
  std::optional<uint32_t> regionBrush;
  std::unique_ptr<VisibleRegionHelper> helper;
};

}  // namespace kyx

#endif  // KYX_OVERLAY_OVERLAY_WINDOW_H_
