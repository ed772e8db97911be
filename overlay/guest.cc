/*
 * Keeps track of the application's registered windows in the guest and reports their visibility,
 * place, size and clipping through the message manager, while covering them with a color key.
 * Three sources drive it: events from the client side (ProcessEvent), hooked window messages
 * (OverlayWndProc) and a watcher thread that looks at the windows periodically. They share the
 * guest instance and its `windows` map, guarded by one mutex. A record is hooked at registration,
 * becomes active with KYX_OVERLAY_READY, which sends its full state, and from then on mainly
 * changes are sent. Application callbacks run after the mutex has been released.
 */
#include "overlay/guest.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "platform/region_data.h"
#include "platform/window_cover.h"
#include "platform/window_hook.h"

namespace kyx {

namespace {

using platform::WindowHandle;

// The longest the watcher sleeps between two looks at the windows when no event wakes it.
constexpr uint32_t kWatchIntervalMs = 100;
// The two keys have their top byte set, which SetWindowColorKey masks off for the brush:
// 0xFFFFFF00 paints as 0xFFFF00. kOrange goes straight into a brush and so has no top byte.
constexpr uint32_t kBlackKey = 0xFF000000u;
constexpr uint32_t kYellowKey = 0xFFFFFF00u;
constexpr uint32_t kOrange = 0xFF8000u;

QXMutex* gGuard = nullptr;
// Null while no guest is published. ProcessEvent, the hook procedure and the watcher read it with
// the mutex held.
KYXOverlayGuest* gGuest = nullptr;

// Made when the library loads, before any guest function can run; never
// destroyed (a hook call may still come while the process ends).
__attribute__((constructor)) void MakeGuard() {
  gGuard = new QXMutex();
}

// The root's child on the way up from `window`; 0 when it is gone.
WindowHandle RootAncestor(WindowHandle window) {
  const WindowHandle root = platform::GetDesktopWindow();
  WindowHandle current = window;
  while (current != 0) {
    const WindowHandle parent = platform::GetParent(current);
    if (parent == 0) return 0;
    // This child of the root may be a window manager's frame rather than a window of the
    // application.
    if (parent == root) return current;
    current = parent;
  }
  return 0;
}

KYXOverlayRect ToOverlayRect(const platform::Rect& r) {
  return KYXOverlayRect{r.left, r.top, r.right, r.bottom};
}

// Also serves as a filter: OverlayWndProc ignores a message for which this gives null, so a newly
// handled message needs a name here.
const char* MessageName(uint32_t message) {
  switch (message) {
    case platform::kHookDestroy:
      return "WM_DESTROY";
    case platform::kHookActivate:
      return "WM_ACTIVATE";
    case platform::kHookSetFocus:
      return "WM_SETFOCUS";
    case platform::kHookKillFocus:
      return "WM_KILLFOCUS";
    case platform::kHookPaint:
      return "WM_PAINT";
    case platform::kHookShowWindow:
      return "WM_SHOWWINDOW";
    case platform::kHookWindowPosChanged:
      return "WM_WINDOWPOSCHANGED";
    case platform::kHookDisplayChange:
      return "WM_DISPLAYCHANGE";
    default:
      return nullptr;
  }
}

// An application callback, with its lines; an exception it throws ends
// here.
template <typename Call>
void CallSink(const char* name, uint32_t windowId, Call call) {
  KYX_LOG(kLogDebug, "KYXOverlayGuest::ProcessEvent()", "%s - window(0x%x) before\n", name,
          windowId);
  try {
    call();
  } catch (...) {
    KYX_LOG(kLogError, "KYXOverlayGuest::ProcessEvent()", "%s - window(0x%x) threw an exception\n",
            name, windowId);
    // Skips the after line, so the log shows that the callback did not finish.
    return;
  }
  KYX_LOG(kLogDebug, "KYXOverlayGuest::ProcessEvent()", "%s - window(0x%x) after\n", name,
          windowId);
}

}  // namespace

QXMutex& KYXOverlayGuestMutex() {
  return *gGuard;
}

// Returns a reference to the pointer itself, so a caller can publish or withdraw the guest through
// it. That must happen with KYXOverlayGuestMutex() held, as the readers here rely on it.
KYXOverlayGuest*& KYXOverlayGuestInstance() {
  return gGuest;
}

// Neither a missing desktop switch event nor a failed thread start stops construction; both are
// just logged. Without the event the watcher still wakes by its interval, and without the thread
// the hooks still report changes.
KYXOverlayGuest::KYXOverlayGuest(const KYXOverlayGuestSink& s, void* u) : sink(s), userData(u) {
  watcher = new QXThread("KYXOverlayWindowWatcher");
  desktopSwitchSource_ = platform::OpenDesktopSwitchEvent();
  platform::Handle second;
  // The QXEvent gets a duplicated handle, while the source object keeps its own and stays open as
  // a member until the destructor. If either step fails, the source is dropped and desktopSwitch
  // is not set.
  if (desktopSwitchSource_ != nullptr &&
      platform::DuplicateHandle(desktopSwitchSource_->handle(), &second) ==
          platform::kErrorSuccess) {
    desktopSwitch = new QXEvent(second);
  } else {
    desktopSwitchSource_.reset();
    KYX_LOG_LAST_ERROR(kLogWarn, "KYXOverlayGuest::KYXOverlayGuest()", "Failed to open event %s",
                       "WinSta0_DesktopSwitch");
  }
  // Started last because the thread reads desktopSwitch once, when it begins, to build its wait
  // list.
  if (!watcher->Start(WindowWatcherThreadProc, this, 0, false)) {
    KYX_LOG(kLogWarn, "KYXOverlayGuest::KYXOverlayGuest()", "Failed to start WindowWatcherThread");
  }
}

// The watcher is stopped before the mutex is taken: its loop needs the same mutex, so waiting for
// it while holding the lock could block forever. The records are then cleared under the mutex
// because hook calls may still be reading them.
KYXOverlayGuest::~KYXOverlayGuest() {
  watcher->Stop(kQXInfinite);
  std::lock_guard<QXMutex> hold(KYXOverlayGuestMutex());
  windows.clear();
  desktopSwitch = nullptr;
  desktopSwitchSource_.reset();
}

// The pointer belongs to the map. It is good while the caller holds the guest mutex and until the
// record is erased.
OverlayWindow* KYXOverlayGuest::Find(uint32_t windowId) {
  auto it = windows.find(windowId);
  return it == windows.end() ? nullptr : it->second.get();
}

// Reads and changes `windows`, so the caller must hold the guest mutex. A duplicate id, a failed
// allocation and a failed hook all give false; in the last case the new record is removed again.
bool KYXOverlayGuest::RegisterWindow(uint32_t windowId, uint32_t userArgs) {
  if (Find(windowId) != nullptr) {
    KYX_LOG(kLogError, "KYXOverlayGuest::RegisterWindow()", "window(0x%x) already exists\n",
            windowId);
    return false;
  }
  std::unique_ptr<OverlayWindow> record(new (std::nothrow)
                                            OverlayWindow(windowId, platform::GetCurrentDesktop()));
  if (!record) return false;
  // Still valid after the move below: the map takes over ownership, but the object stays where it
  // is.
  OverlayWindow* r = record.get();
  windows.emplace(windowId, std::move(record));
  r->userArgs = userArgs;
  if (!InterceptWndProcs(r)) {
    UnregisterWindow(windowId);
    return false;
  }
  return true;
}

// One window can be an ancestor of several registered ones. If two video windows sit in the same
// frame, the second gets the frame's existing holder instead of a second hook, and OverlayWndProc
// then serves both records for a message to that frame.
RCPtr<WndProcHolder> KYXOverlayGuest::RegisterWndProc(WindowHandle window) {
  for (const auto& [id, record] : windows) {
    RCPtr<WndProcHolder> shared = record->HolderOf(window);
    if (shared) {
      KYX_LOG(kLogDebug, "KYXOverlayGuest::RegisterWndProc()",
              "window(0x%x) has already been registered.\n", window);
      return shared;
    }
  }
  return WndProcHolder::Create(window, OverlayWndProc);
}

// Hooks the window and its ancestors up to the root's child, because moving, hiding or resizing an
// ancestor affects the overlay too. On failure the holders gathered so far stay in the record;
// RegisterWindow then removes it, while the watcher keeps it.
bool KYXOverlayGuest::InterceptWndProcs(OverlayWindow* r) {
  const char* kName = "KYXOverlayGuest::InterceptWndProcs()";
  // The watcher calls this again after a reparenting, when the old chain may contain windows that
  // are no longer ancestors.
  r->ReleaseHolders();
  const WindowHandle root = platform::GetDesktopWindow();
  WindowHandle current = r->window;
  WindowHandle top = 0;
  while (current != 0 && current != root) {
    RCPtr<WndProcHolder> holder = RegisterWndProc(current);
    if (!holder) {
      if (current == r->window) {
        KYX_LOG(kLogError, kName, "window(0x%x): failed to intercept wndproc\n", r->windowId);
      } else {
        KYX_LOG(kLogError, kName,
                "window(0x%x): failed to intercept wndproc for ancestor window(0x%x)\n",
                r->windowId, current);
      }
      return false;
    }
    if (current == r->window) {
      KYX_LOG(kLogDebug, kName, "window(0x%x): registered new WndProc\n", r->windowId);
    } else {
      if (!platform::ClipsChildren(current)) {
        KYX_LOG(kLogDebug, kName,
                "window(0x%x): ancestor window(0x%x) doesn't have WS_CLIPCHILDREN set.  This might "
                "interefere with properly clipping the overlay window.\n",
                r->windowId, current);
      }
      KYX_LOG(kLogDebug, kName, "window(0x%x): registered new WndProc for ancestor window(0x%x)\n",
              r->windowId, current);
    }
    // OverlayWndProc finds the records concerned by a message through this map's keys.
    r->holders[current] = holder;
    top = current;
    current = platform::GetParent(current);
  }
  r->topLevel = top;
  // The window tree can change during the climb, so the top is determined a second time and
  // compared. A window that is 0 or the root itself never enters the loop, leaves `top` at 0 and
  // fails here.
  const WindowHandle expected = RootAncestor(r->window);
  if (top == 0 || top != expected) {
    KYX_LOG(kLogError, kName,
            "window(0x%x): incorrect top level window, found window(0x%x), expected "
            "window(0x%x)\n",
            r->windowId, top, expected);
    return false;
  }
  return true;
}

// A window that still exists loses its hooks and gets its own painting back; one already destroyed
// just has its record erased. False means the id was not registered.
bool KYXOverlayGuest::UnregisterWindow(uint32_t windowId) {
  const char* kName = "KYXOverlayGuest::UnregisterWindow()";
  auto it = windows.find(windowId);
  if (it == windows.end()) {
    KYX_LOG(kLogDebug, kName, "invalid window(0x%x)\n", windowId);
    return false;
  }
  OverlayWindow* r = it->second.get();
  if (platform::IsWindow(r->window)) {
    r->ReleaseHolders();
    if (r->HasKey()) {
      // The key is cleared before FillWindow so that it takes the branch that uncovers the window
      // and lets the application paint it.
      r->colorkey = kOverlayNoColorKey;
      r->keyChosenByGuest = false;
      KYX_LOG(kLogDebug, kName, "color key removed from window(0x%x)\n", windowId);
      FillWindow(r);
    }
  } else {
    KYX_LOG(kLogDebug, kName, "window(0x%x) has already been destroyed\n", windowId);
  }
  // Found again: filling may not remove it, but the map is the truth.
  windows.erase(windowId);
  return true;
}

// `full` sends the state whether or not it changed; `changed` makes the region be computed at once
// instead of in the fast mode. When the client clips, a single clip region message carries place,
// size and visible parts. Otherwise visibility, position and size go as separate messages,
// compared with the last values sent.
bool KYXOverlayGuest::SyncWindow(OverlayWindow* r, bool changed, bool full) {
  const char* kName = "KYXOverlayGuest::SyncWindow()";
  if (full) {
    std::optional<platform::Rect> screen = platform::GetVirtualScreen();
    // Refreshed on a full sync; if the screen cannot be read, the last known rectangle stays in
    // use.
    if (screen) desktop = *screen;
    KYX_LOG(kLogDebug, kName, "Desktop position and size: %d,%d %dx%d\n", desktop.left, desktop.top,
            static_cast<int>(desktop.Width()), static_cast<int>(desktop.Height()));
  }
  if (r->ClientClips()) {
    bool result = UpdateClipRegion(
        r, changed ? VisibleRegionHelper::kModeImmediate : VisibleRegionHelper::kModeFast, full);
    if (full) KYXOverlayMessageMgr_LayoutModeChanged(manager, r->windowId, r->layoutMode);
    return result;
  }
  std::optional<platform::Rect> client = platform::GetClientRect(r->window);
  if (!client) {
    KYX_LOG(kLogDebug, kName, "invalid window(0x%x)\n", r->windowId);
    return false;
  }
  // Under a reparenting window manager the minimised state is on the
  // window that carries WM_STATE, below the root's child.
  const WindowHandle top = platform::GetTopLevel(r->window);
  const bool visible =
      platform::IsWindowVisible(r->window) && !platform::IsMinimised(top != 0 ? top : r->topLevel);
  // Outside a full sync, just a change of visibility is sent, not its repetition.
  if (full || r->lastVisible != (visible ? 1 : 0)) {
    r->lastVisible = visible ? 1 : 0;
    if (visible) {
      KYXOverlayMessageMgr_WindowVisible(manager, r->windowId);
    } else {
      KYXOverlayMessageMgr_WindowObscured(manager, r->windowId);
    }
    if (full) KYXOverlayMessageMgr_LayoutModeChanged(manager, r->windowId, r->layoutMode);
  }
  // While the window is hidden the stored values are left alone, so a move or resize made in that
  // time is noticed and sent when it shows again.
  if (visible) {
    // Positions are relative to the corner of the virtual screen: with desktop.left = -1920 and
    // client->left = -1820, x is 100.
    const int32_t x = client->left - desktop.left;
    const int32_t y = client->top - desktop.top;
    if (full || x != r->x || y != r->y) {
      r->x = x;
      r->y = y;
      KYXOverlayMessageMgr_WindowPositionChanged(manager, r->windowId, x, y);
    }
    const auto width = static_cast<int32_t>(client->Width());
    const auto height = static_cast<int32_t>(client->Height());
    if (full || width != r->width || height != r->height) {
      r->width = width;
      r->height = height;
      KYXOverlayMessageMgr_WindowSizeChanged(manager, r->windowId, width, height);
    }
  }
  return true;
}

// Sends the last region the helper computed, in screen coordinates, with the desktop rectangle
// beside it so that the receiver can do the subtraction. Without region data the client area is
// read from the window and no visible rectangle is sent, which the client side treats as an
// obscured window.
bool KYXOverlayGuest::SendClipRegion(OverlayWindow* r) {
  const KYXOverlayRect desktopRect = ToOverlayRect(desktop);
  KYXOverlayRect clientArea{0, 0, 0, 0};
  std::vector<KYXOverlayRect> visible;
  const uint8_t* data = r->helper->CurrentData();
  if (data != nullptr) {
    platform::RegionDataHeader header;
    // Copied out, not cast, because the data is a plain byte buffer with no promise of alignment.
    std::memcpy(&header, data, sizeof(header));
    clientArea = KYXOverlayRect{header.bounds.left, header.bounds.top, header.bounds.right,
                                header.bounds.bottom};
    visible.resize(header.count);
    if (header.count != 0) {
      // A raw copy, so KYXOverlayRect must keep the same size and field order as the rectangles in
      // the region data.
      std::memcpy(visible.data(), data + platform::kRegionDataHeaderSize,
                  header.count * sizeof(KYXOverlayRect));
    }
  } else if (std::optional<platform::Rect> client = platform::GetClientRect(r->window)) {
    clientArea = ToOverlayRect(*client);
  }
  // Gives the call a valid pointer when there are no visible rectangles; the count passed is still
  // 0.
  KYXOverlayRect none{0, 0, 0, 0};
  return KYXOverlayMessageMgr_ClipRegionChanged(manager, r->windowId, &desktopRect, &clientArea,
                                                visible.empty() ? &none : visible.data(),
                                                static_cast<int32_t>(visible.size()));
}

// An unforced call with an unchanged region sends nothing and returns false, so false does not by
// itself mean an error.
bool KYXOverlayGuest::UpdateClipRegion(OverlayWindow* r, int mode, bool forced) {
  const bool changed =
      r->helper->GenerateVisibleRegion(forced ? VisibleRegionHelper::kModeImmediate : mode);
  if (!changed && !forced) return false;
  const bool sent = SendClipRegion(r);
  // At verbose level the region is drawn in its own brush, so the window is asked to repaint for
  // the new region to show.
  if (LogLevelOn(kLogVerbose)) platform::Invalidate(r->window);
  return sent;
}

// Covers the window with the key when it is ready, enabled and has a key; otherwise it gives the
// window back to the application and returns false. Callers therefore update those fields first
// and then call this to bring the screen in line.
bool KYXOverlayGuest::FillWindow(OverlayWindow* r) {
  const char* kName = "KYXOverlayGuest::FillWindow()";
  std::optional<platform::Rect> client = platform::GetClientRect(r->window);
  if (!client) {
    KYX_LOG(kLogError, kName, "invalid window(0x%x)\n", r->windowId);
    return false;
  }
  if (!r->ready || !r->enabled || !r->HasKey()) {
    if (!r->ready) {
      KYX_LOG(kLogDebug, kName, "window(0x%x) isn't ready\n", r->windowId);
    } else if (!r->enabled) {
      KYX_LOG(kLogDebug, kName, "window(0x%x) isn't enabled\n", r->windowId);
    } else {
      KYX_LOG(kLogDebug, kName, "no color key set for window(0x%x)\n", r->windowId);
    }
    // The application paints the window itself again.
    platform::Uncover(r->window);
    platform::Invalidate(r->window);
    return false;
  }
  if (r->keyBrush &&
      platform::CoverClientArea(r->window, *r->keyBrush) != platform::kErrorSuccess) {
    KYX_LOG(kLogWarn, kName, "failed to get a DC for window(0x%x)\n", r->windowId);
    return false;
  }
  if (r->regionBrush && r->helper->CurrentData() != nullptr) {
    std::optional<platform::Region> region = platform::Region::FromData(
        std::span<const uint8_t>(r->helper->CurrentData(), r->helper->CurrentSize()));
    if (region) {
      // The region is in screen coordinates and the cover in those of the window: with a client
      // area starting at x = 300, a rectangle at 320 moves to 20.
      region->Offset(-client->left, -client->top);
      platform::CoverRegion(r->window, *region, *r->regionBrush);
    }
  }
  KYX_LOG(kLogDebug, kName, "window(0x%x) filled with color key 0x%08x\n", r->windowId,
          r->colorkey);
  return true;
}

// Setting the key the window already has returns early without painting, which is why
// SetWindowReady calls FillWindow itself in that case.
bool KYXOverlayGuest::SetWindowColorKey(OverlayWindow* r, uint32_t colorkey) {
  const char* kName = "KYXOverlayGuest::SetWindowColorKey()";
  if (r->colorkey == colorkey) return true;
  r->colorkey = colorkey;
  r->keyChosenByGuest = false;
  if (colorkey != kOverlayNoColorKey) {
    KYX_LOG(kLogDebug, kName, "window(0x%x) set to color key 0x%08x\n", r->windowId, colorkey);
    r->keyBrush = colorkey & 0xFFFFFFu;
    if (LogLevelOn(kLogVerbose) && r->ClientClips()) r->regionBrush = kOrange;
  } else {
    KYX_LOG(kLogDebug, kName, "color key removed from window(0x%x)\n", r->windowId);
  }
  FillWindow(r);
  return true;
}

// False means the window was already in the wanted state. ProcessEvent treats that like an unknown
// window, so a repeated ready event does not reach the application's callback.
bool KYXOverlayGuest::SetWindowReady(OverlayWindow* r, uint32_t flags, bool ready) {
  if ((r->ready != 0) == ready) return false;
  KYX_LOG(kLogDebug, "KYXOverlayGuest::SetWindowReady()",
          "Window(0x%x) is%s ready (ClientSupportFlags = 0x%x)", r->windowId,
          ready ? "" : " no longer", flags);
  // Stored before the calls below, because FillWindow does not cover a window whose `ready` is 0.
  r->ready = ready ? 1 : 0;
  r->clientSupportFlags = flags;
  // A full sync, as the client may have no state for this window yet.
  if (ready) SyncWindow(r, true, true);
  if (ready && r->ClientClips()) {
    // The client draws over the visible region itself: any key will do.
    // Readiness regained with the key it had: painted again all the same
    // (it was given back to the application when readiness was lost).
    const uint32_t key = LogLevelOn(kLogVerbose) ? kYellowKey : kBlackKey;
    if (r->colorkey == key) {
      FillWindow(r);
    } else {
      SetWindowColorKey(r, key);
    }
    // Set after SetWindowColorKey, which clears this flag.
    r->keyChosenByGuest = true;
  } else {
    FillWindow(r);
  }
  return true;
}

// The window is painted before the message goes out, so when enabling, the key is in place before
// the client hears of it. `forced` repeats the painting and the message for a window already in
// that state.
bool KYXOverlayGuest::SetWindowEnabled(OverlayWindow* r, uint32_t userArgs, bool enabled,
                                       bool forced) {
  if ((r->enabled != 0) == enabled && !forced) return false;
  r->enabled = enabled ? 1 : 0;
  FillWindow(r);
  if (enabled) {
    KYXOverlayMessageMgr_OverlayEnabled(manager, r->windowId, userArgs);
    r->enableUserArgs = userArgs;
  } else {
    KYXOverlayMessageMgr_OverlayDisabled(manager, r->windowId, userArgs);
  }
  return true;
}

// When the manager becomes ready, the known windows are announced; they become ready one by one as
// the client answers. When it is lost, ready windows are given back to the application, but their
// records and keys stay, so the next ready state announces them again.
void KYXOverlayGuest::MessageManagerStateChanged(bool ready) {
  const char* kName = "KYXOverlayGuest::MessageManagerStateChanged()";
  FunctionTrace trace(kLogDebug, kName, nullptr, "isReady(%s)\n", ready ? "true" : "false");
  for (const auto& [id, record] : windows) {
    OverlayWindow* r = record.get();
    if (ready) {
      if (KYXOverlayMessageMgr_WindowRegistered(manager, r->windowId, r->userArgs)) {
        KYX_LOG(kLogDebug, kName, "sent delayed REGISTERED message for window(0x%x)\n",
                r->windowId);
      } else {
        KYX_LOG(kLogError, kName, "failed to send REGISTERED message for window(0x%x)\n",
                r->windowId);
      }
    } else if (r->ready) {
      r->ready = 0;
      r->clientSupportFlags = 0;
      KYX_LOG(kLogDebug, kName, "Window(0x%x) is no longer ready (ClientSupportFlags = 0x0)",
              r->windowId);
      FillWindow(r);
    }
  }
}

// Works on the published guest, not on the context id it is given, and does nothing once no guest
// is published.
void KYXOverlayGuest::ProcessEvent(uint64_t, const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayGuest::ProcessEvent()";
  const char* name = KYXOverlayEventToString(e->eventId);
  FunctionTrace trace(kLogDebug, kName, nullptr, "event(%s)  window(0x%x)\n", name, e->windowId);
  std::unique_lock<QXMutex> hold(KYXOverlayGuestMutex());
  KYXOverlayGuest* guest = KYXOverlayGuestInstance();
  if (guest == nullptr) {
    trace.SetExitMessage(kLogDebug, "not initialized\n");
    return;
  }
  // What a callback needs, copied while the guest is certainly alive.
  const KYXOverlayGuestSink sink = guest->sink;
  void* const userData = guest->userData;
  const uint32_t windowId = e->windowId;
  const uint32_t first = e->args.first;
  auto invalid = [&] {
    trace.SetExitMessage(kLogWarn, "event(%s) - invalid window(0x%x)", name, windowId);
  };
  switch (e->eventId) {
    case KYX_OVERLAY_READY: {
      OverlayWindow* r = guest->Find(windowId);
      if (r == nullptr) KYX_LOG(kLogDebug, kName, "invalid window(0x%x)\n", windowId);
      if (r == nullptr || !guest->SetWindowReady(r, e->args.second, true)) return invalid();
      // From here on just the copies are used: without the mutex the guest may be destroyed, even
      // by the callback itself.
      hold.unlock();
      if (sink.OnOverlayReady != nullptr) {
        CallSink("OnOverlayReady", windowId,
                 [&] { sink.OnOverlayReady(userData, windowId, first); });
      }
      return;
    }
    case KYX_OVERLAY_REJECTED:
    case KYX_OVERLAY_CREATE_ERROR: {
      // The record is removed before the application is told, so its callback no longer finds the
      // window registered.
      if (!guest->UnregisterWindow(windowId)) return invalid();
      hold.unlock();
      const bool rejected = e->eventId == KYX_OVERLAY_REJECTED;
      auto* callback = rejected ? sink.OnOverlayRejected : sink.OnOverlayCreateError;
      if (callback != nullptr) {
        CallSink(rejected ? "OnOverlayRejected" : "OnOverlayCreateError", windowId,
                 [&] { callback(userData, windowId, first); });
      }
      return;
    }
    // The window id is passed on without a lookup, so the message arrives even for a window that
    // is not registered.
    case KYX_OVERLAY_GUEST_USER_MSG: {
      hold.unlock();
      if (sink.OnUserMsg != nullptr) {
        CallSink("OnUserMsg", windowId,
                 [&] { sink.OnUserMsg(userData, windowId, e->msg.data, e->msg.length); });
      }
      return;
    }
    case KYX_OVERLAY_STATE_CHANGE:
      // Just the low byte carries the state: a first argument of 0x100 counts as not ready.
      guest->MessageManagerStateChanged((first & 0xFFu) != 0);
      return;
    case KYX_OVERLAY_SET_COLOR_KEY: {
      OverlayWindow* r = guest->Find(windowId);
      if (r == nullptr) {
        KYX_LOG(kLogDebug, kName, "invalid window(0x%x)\n", windowId);
        return invalid();
      }
      guest->SetWindowColorKey(r, first);
      return;
    }
    default:
      trace.SetExitMessage(kLogError, "unknown event %d\n", static_cast<int32_t>(e->eventId));
      return;
  }
}

// Serves the hooks of registered windows and of their ancestors, so one message may concern
// several records.
void KYXOverlayGuest::OverlayWndProc(WindowHandle window, uint32_t message, uintptr_t word) {
  const char* kName = "KYXOverlayGuest::OverlayWndProc()";
  std::lock_guard<QXMutex> hold(KYXOverlayGuestMutex());
  KYXOverlayGuest* guest = KYXOverlayGuestInstance();
  if (guest == nullptr) {
    KYX_LOG(kLogDebug, kName, "shutting down\n");
    return;
  }
  // The ids are gathered first and looked up again one by one, so the handling below does not run
  // inside an iteration over the map.
  std::vector<uint32_t> ids;
  for (const auto& [id, record] : guest->windows) {
    if (record->holders.count(window) != 0) ids.push_back(id);
  }
  if (ids.empty()) {
    KYX_LOG(kLogDebug, kName, "msg(%d) - unknown window(0x%x)\n", static_cast<int32_t>(message),
            window);
    return;
  }
  for (uint32_t id : ids) {
    OverlayWindow* r = guest->Find(id);
    if (r == nullptr) continue;
    // Skipped changes are not lost, since becoming ready sends the full state.
    if (!r->ready) {
      KYX_LOG(kLogVerbose, kName, "msg(%d) - window(0x%x) isn't ready\n",
              static_cast<int32_t>(message), id);
      continue;
    }
    if (message < 2 || message > 126) continue;
    const char* name = MessageName(message);
    if (name == nullptr) continue;
    // Painting matters for the registered window itself, not for a hooked ancestor, and just while
    // there is a key to show.
    if (message == platform::kHookPaint && !(r->enabled && r->window == window && r->HasKey())) {
      continue;
    }
    // Activation and focus can change which windows cover this one. That matters where visible
    // regions are sent; the other route reports visibility, position and size.
    if ((message == platform::kHookActivate || message == platform::kHookSetFocus ||
         message == platform::kHookKillFocus) &&
        !r->ClientClips()) {
      continue;
    }
    KYX_LOG(kLogDebug, kName, "window(0x%x) hwnd(0x%x) %s wParam(0x%lx)\n", id, window, name,
            static_cast<unsigned long>(word));
    switch (message) {
      case platform::kHookDestroy:
        // Drops the record's hooks, also when it was an ancestor that went away. The record itself
        // stays in the map.
        r->ReleaseHolders();
        break;
      case platform::kHookPaint:
        // The cover keeps the key on the screen; it is placed again in case
        // the window changed meanwhile.
        guest->FillWindow(r);
        break;
      // A full sync, because the desktop rectangle that positions are relative to may have changed
      // itself.
      case platform::kHookDisplayChange:
        guest->SyncWindow(r, true, true);
        break;
      default:
        guest->SyncWindow(r, true, false);
        break;
    }
  }
}

bool KYXOverlayGuest::WindowWatcherThreadProc(void* guest, QXThread*) {
  static_cast<KYXOverlayGuest*>(guest)->WindowWatcherThread();
  return false;
}

// Catches what the hooks do not report, such as another application's window covering part of this
// one or a new parent. The mutex is taken after the wait, so sleeping does not block the hooks or
// ProcessEvent.
void KYXOverlayGuest::WindowWatcherThread() {
  const char* kName = "KYXOverlayGuest::WindowWatcherThread()";
  // The order matters for the wait's result: 0 is the stop event, 1 the wake event and 2, if it
  // could be opened, the desktop switch.
  std::vector<QXEvent*> waits = {&watcher->GetStopEvent(), &watcher->GetWakeEvent()};
  if (desktopSwitch) waits.push_back(desktopSwitch.get());
  for (;;) {
    const int woke = QXEvent::WaitForMultiple(waits, false, kWatchIntervalMs, false);
    if (woke == 0 || woke == -2) return;
    std::lock_guard<QXMutex> hold(KYXOverlayGuestMutex());
    // Before it is published and after it is not, the guest has no windows
    // to watch that anyone hears of.
    if (KYXOverlayGuestInstance() != this) continue;
    for (const auto& [id, record] : windows) {
      OverlayWindow* r = record.get();
      const WindowHandle root = RootAncestor(r->window);
      // A different top level means the window or an ancestor was reparented, so the chain is
      // hooked anew. A root of 0 means the window is gone or detached, and the record is left as
      // it is.
      if (root != 0 && root != r->topLevel) {
        KYX_LOG(kLogDebug, kName, "New top level window detected for window(0x%x)", id);
        // After a failure the new top is recorded anyway, or the same attempt would be repeated at
        // the next interval.
        if (!InterceptWndProcs(r)) r->topLevel = root;
      }
      if (!r->ready || !r->ClientClips()) continue;
      // A wake or desktop switch asks for the region at once, while a plain timeout uses the
      // adaptive mode. Nothing is sent when the region is unchanged.
      if (r->helper->GenerateVisibleRegion(woke > 0 ? VisibleRegionHelper::kModeImmediate
                                                    : VisibleRegionHelper::kModeAdaptive)) {
        SendClipRegion(r);
        if (LogLevelOn(kLogVerbose)) platform::Invalidate(r->window);
      }
    }
  }
}

}  // namespace kyx
