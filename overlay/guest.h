// The overlay guest: inside an application in the remote desktop, it
// reports the application's registered windows to the client (where each
// is, whether it can be seen and, for a client that clips, which parts are
// visible), keeps their client areas in the colour key while the overlay is
// on, and relays the client's answers and user messages to the
// application's sink.
//
// Every window on the way from a registered window up to its top-level
// window is hooked (one shared hold per window), so moves, resizes, shows,
// exposures, focus and display changes are heard on the display's event
// thread; a watcher thread re-checks the visible regions every 100 ms, at
// desktop switches and when a window moves to another top-level window.
//
// One guest per process (or none), published under one recursive guard
// mutex that every function, hook call, watcher pass and event handler
// takes. It is released before an application callback runs.
#ifndef KYX_OVERLAY_GUEST_H_
#define KYX_OVERLAY_GUEST_H_

#include <cstdint>
#include <map>
#include <memory>

#include "foundation/qx_event.h"
#include "foundation/qx_mutex.h"
#include "foundation/qx_thread.h"
#include "kyxOverlay.h"
#include "overlay/message_mgr.h"
#include "overlay/overlay_window.h"
#include "platform/region.h"
#include "platform/waitable.h"

namespace kyx {

class KYXOverlayGuest {
 public:
  // Copies the sink, opens the desktop-switch event and starts the watcher.
  KYXOverlayGuest(const KYXOverlayGuestSink& sink, void* userData);
  // Stops the watcher (waiting for it) and deletes every record.
  virtual ~KYXOverlayGuest();
  KYXOverlayGuest(const KYXOverlayGuest&) = delete;
  KYXOverlayGuest& operator=(const KYXOverlayGuest&) = delete;

  // The record of `windowId`, or null.
  OverlayWindow* Find(uint32_t windowId);

  bool RegisterWindow(uint32_t windowId, uint32_t userArgs);
  bool UnregisterWindow(uint32_t windowId);
  bool InterceptWndProcs(OverlayWindow* record);
  RCPtr<WndProcHolder> RegisterWndProc(platform::WindowHandle window);

  // changed: report at once (else throttled); full: also the desktop, the
  // layout mode and every value as if it were new.
  bool SyncWindow(OverlayWindow* record, bool changed, bool full);
  bool UpdateClipRegion(OverlayWindow* record, int mode, bool forced);
  bool FillWindow(OverlayWindow* record);
  bool SetWindowColorKey(OverlayWindow* record, uint32_t colorkey);
  bool SetWindowReady(OverlayWindow* record, uint32_t clientSupportFlags, bool ready);
  bool SetWindowEnabled(OverlayWindow* record, uint32_t userArgs, bool enabled, bool forced);
  void MessageManagerStateChanged(bool ready);

  // The message manager's callback (user data unused: the published guest
  // is the one).
  static void ProcessEvent(uint64_t userData, const KYXOverlayEvent* event);
  // The shared window procedure (the hook of every held window).
  static void OverlayWndProc(platform::WindowHandle window, uint32_t message, uintptr_t word);
  static bool WindowWatcherThreadProc(void* guest, QXThread* thread);
  void WindowWatcherThread();

  // Sends the helper's current region as CLIP_REGION_CHANGED.
  bool SendClipRegion(OverlayWindow* record);

  // In the guest's order.
  KYXOverlayGuestSink sink{};
  void* userData = nullptr;
  platform::Rect desktop;
  RCPtr<QXThread> watcher;
  RCPtr<QXEvent> desktopSwitch;
  std::map<uint32_t, std::unique_ptr<OverlayWindow>> windows;
  KYXOverlayMessageMgr* manager = nullptr;

 private:
  // Keeps the display's event alive; desktopSwitch waits on a second
  // handle of it.
  std::shared_ptr<platform::Event> desktopSwitchSource_;
};

// The guard mutex (made when the library loads) and the published guest
// (read and written under it).
QXMutex& KYXOverlayGuestMutex();
KYXOverlayGuest*& KYXOverlayGuestInstance();

}  // namespace kyx

#endif  // KYX_OVERLAY_GUEST_H_
