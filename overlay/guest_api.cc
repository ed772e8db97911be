/*
 * Turns the application's calls into operations on the published guest and its window records, and
 * tells the client through the message manager. Apart from ReturnThreeStub, the entry points open
 * a GuestCall first, which holds the guard mutex while they look up the guest, then the window's
 * record, and check its state. Refusals leave through Fail, so the returned code and the exit line
 * are set together. Init must come first, since it creates and publishes the guest the others look
 * for; Exit withdraws that pointer before it destroys the guest.
 */
#include "overlay/guest_api.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/log.h"
#include "overlay/guest.h"
#include "platform/window.h"

namespace kyx {

namespace {

// One call: its trace and the guard mutex, held until the call returns.
class GuestCall {
 public:
  // The arguments fill the entry line's format, so they must match it as printf arguments do. The
  // mutex is taken in the initializer list, so the body of an entry point starts with it held.
  template <typename... Args>
  GuestCall(int level, const char* name, const char* format, Args... args)
      : trace_(level, name, nullptr, format, args...), hold_(KYXOverlayGuestMutex()) {}
  GuestCall(const GuestCall&) = delete;
  GuestCall& operator=(const GuestCall&) = delete;

  // A refusal: the exit line at level 1 and the code.
  uint32_t Fail(uint32_t code, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    SetExit(kLogError, format, args);
    va_end(args);
    return code;
  }
  uint32_t Done(int level, uint32_t code, const char* format, ...)
      __attribute__((format(printf, 4, 5))) {
    va_list args;
    va_start(args, format);
    SetExit(level, format, args);
    va_end(args);
    return code;
  }
  // Gives up this call's one level of the recursive mutex; a level held by an outer call on the
  // same thread stays. The destructor then has nothing left to release. A second Unlock would make
  // std::unique_lock throw.
  void Unlock() { hold_.unlock(); }

 private:
  // Skips the formatting when the level is off. Text beyond 511 characters is cut to fit the
  // buffer and its terminator.
  void SetExit(int level, const char* format, va_list args) {
    if (!LogLevelOn(level)) return;
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    // Passed through "%s" because the text is already formatted: a percent sign in it must not be
    // read as a conversion.
    trace_.SetExitMessage(level, "%s", text);
  }

  // The order of these two members matters: the trace is built before the mutex is waited for and
  // destroyed after it is released.
  FunctionTrace trace_;
  std::unique_lock<QXMutex> hold_;
};

// Call it only with a GuestCall open, and don't use the pointer after Unlock unless, as in Exit,
// the caller has withdrawn it from publication.
KYXOverlayGuest* Guest() {
  return KYXOverlayGuestInstance();
}

// Enable and disable alike.
uint32_t SetEnabled(const char* name, uint32_t windowId, uint32_t userArgs, bool enable) {
  GuestCall call(kLogInfo, name, "window(0x%x)  userArgs(0x%x)", windowId, userArgs);
  KYXOverlayGuest* guest = Guest();
  if (guest == nullptr) return call.Fail(KYX_OVERLAY_GUEST_NOT_INITIALIZED, "not initialized\n");
  OverlayWindow* r = guest->Find(windowId);
  if (r == nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_NOT_REGISTERED, "window(0x%x) is not registered\n",
                     windowId);
  }
  if (!r->ready) {
    return call.Fail(KYX_OVERLAY_GUEST_NOT_READY, "window(0x%x) is not ready\n", windowId);
  }
  // Asking for the state the window is already in succeeds without reaching SetWindowEnabled, so
  // the userArgs of a repeated enable or disable go no further than the trace.
  if ((r->enabled != 0) == enable) {
    return call.Done(kLogInfo, KYX_OVERLAY_GUEST_OK, "window(0x%x) already %s\n", windowId,
                     enable ? "enabled" : "disabled");
  }
  guest->SetWindowEnabled(r, userArgs, enable, false);
  return KYX_OVERLAY_GUEST_OK;
}

}  // namespace

uint32_t KYXOverlayGuest_Init(const KYXOverlayGuestSink* sink, void* userData) {
  GuestCall call(kLogInfo, "KYXOverlayGuest_Init()", "");
  if (Guest() != nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_ALREADY_INITIALIZED, "already initialized\n");
  }
  if (sink == nullptr) return call.Fail(KYX_OVERLAY_GUEST_INVALID, "sink is NULL\n");
  // A zero-filled sink is refused here, so the application has to set the version before calling.
  if (sink->version == 0) {
    return call.Fail(KYX_OVERLAY_GUEST_INVALID,
                     "sink must be at least version KYX_OVERLAY_GUEST_SINK_V1\n");
  }
  auto* guest = new (std::nothrow) KYXOverlayGuest(*sink, userData);
  if (guest == nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_FAILED, "failed to initialize message manager\n");
  }
  // Published before the message manager starts, because ProcessEvent ignores its user data and
  // works on the published guest. Other threads still can't use it: the mutex is held until the
  // manager is stored below.
  KYXOverlayGuestInstance() = guest;
  KYXOverlayMessageMgr* manager = nullptr;
  if (!KYXOverlayMessageMgr_Init(KYXOverlayGuest::ProcessEvent, 0, 1, &manager)) {
    // Not while holding the mutex: the watcher may be waiting for it.
    call.Unlock();
    // Exit takes the mutex again and later releases only its own level. If this call still held
    // one, the guest's destructor would wait for a watcher that could not get the mutex to finish.
    KYXOverlayGuest_Exit();
    return call.Fail(KYX_OVERLAY_GUEST_FAILED, "failed to initialize message manager\n");
  }
  guest->manager = manager;
  return KYX_OVERLAY_GUEST_OK;
}

uint32_t KYXOverlayGuest_Exit() {
  GuestCall call(kLogInfo, "KYXOverlayGuest_Exit()", "");
  KYXOverlayGuest* guest = Guest();
  if (guest == nullptr) return call.Fail(KYX_OVERLAY_GUEST_NOT_INITIALIZED, "not initialized\n");
  std::vector<uint32_t> ids;
  // The ids are copied first because unregistering removes records from the map being walked.
  for (const auto& [id, record] : guest->windows) ids.push_back(id);
  // Goes through the public function so that the client is told about each window too. It takes
  // the mutex a second time on this thread, which the recursive mutex allows, and needs the guest
  // still published.
  for (uint32_t id : ids) KYXOverlayGuest_UnregisterWindow(id, 0);
  // Cleared while the mutex is held, so a call waiting for it finds no guest and returns
  // NOT_INITIALIZED instead of using one that is being deleted.
  KYXOverlayGuestInstance() = nullptr;
  call.Unlock();
  // The manager is null when Init failed to start it and called Exit to clean up. It is shut down
  // before the guest is deleted, and with the mutex released, since its event handler takes that
  // mutex.
  if (guest->manager != nullptr) KYXOverlayMessageMgr_Exit(guest->manager);
  guest->manager = nullptr;
  delete guest;
  return KYX_OVERLAY_GUEST_OK;
}

uint32_t KYXOverlayGuest_RegisterWindow(uint32_t windowId, uint32_t userArgs) {
  GuestCall call(kLogInfo, "KYXOverlayGuest_RegisterWindow()", "window(0x%x)  userArgs(0x%x)",
                 windowId, userArgs);
  KYXOverlayGuest* guest = Guest();
  if (guest == nullptr) return call.Fail(KYX_OVERLAY_GUEST_NOT_INITIALIZED, "not initialized\n");
  if (windowId == 0 || !platform::IsWindow(windowId)) {
    return call.Fail(KYX_OVERLAY_GUEST_INVALID, "invalid window(0x%x)\n", windowId);
  }
  if (guest->Find(windowId) != nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_ALREADY_REGISTERED, "window(0x%x) is already registered\n",
                     windowId);
  }
  // The record exists before the client hears of the window.
  if (!guest->RegisterWindow(windowId, userArgs)) {
    return call.Fail(KYX_OVERLAY_GUEST_FAILED, "RegisterWindow() failed\n");
  }
  // A failed send doesn't undo the registration: the call still returns OK and only the exit line
  // differs.
  const bool sent = KYXOverlayMessageMgr_WindowRegistered(guest->manager, windowId, userArgs);
  return call.Done(kLogInfo, KYX_OVERLAY_GUEST_OK, "window(0x%x) registered%s\n", windowId,
                   sent ? "" : " (client plugin not initialized, will retry when it is ready)");
}

uint32_t KYXOverlayGuest_UnregisterWindow(uint32_t windowId, uint32_t userArgs) {
  GuestCall call(kLogInfo, "KYXOverlayGuest_UnregisterWindow()", "window(0x%x)  userArgs(0x%x)",
                 windowId, userArgs);
  KYXOverlayGuest* guest = Guest();
  if (guest == nullptr) return call.Fail(KYX_OVERLAY_GUEST_NOT_INITIALIZED, "not initialized\n");
  if (guest->Find(windowId) == nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_NOT_REGISTERED, "window(0x%x) is not registered\n",
                     windowId);
  }
  // The record is gone after this, so the notice to the client is built from the id alone. As with
  // registering, a failed notice still returns OK.
  guest->UnregisterWindow(windowId);
  const bool sent = KYXOverlayMessageMgr_WindowUnregistered(guest->manager, windowId, userArgs);
  return call.Done(kLogInfo, KYX_OVERLAY_GUEST_OK, "window(0x%x) unregistered%s\n", windowId,
                   sent ? "" : " (failed to notify client plugin)");
}

KYX_BOOL KYXOverlayGuest_IsWindowRegistered(uint32_t windowId) {
  GuestCall call(kLogDebug, "KYXOverlayGuest_IsWindowRegistered()", "window(0x%x)", windowId);
  KYXOverlayGuest* guest = Guest();
  // With no guest the answer is KYX_FALSE, the same as for an unknown window.
  return guest != nullptr && guest->Find(windowId) != nullptr ? KYX_TRUE : KYX_FALSE;
}

uint32_t KYXOverlayGuest_EnableOverlay(uint32_t windowId, uint32_t userArgs) {
  return SetEnabled("KYXOverlayGuest_EnableOverlay()", windowId, userArgs, true);
}

uint32_t KYXOverlayGuest_DisableOverlay(uint32_t windowId, uint32_t userArgs) {
  return SetEnabled("KYXOverlayGuest_DisableOverlay()", windowId, userArgs, false);
}

KYX_BOOL KYXOverlayGuest_IsOverlayEnabled(uint32_t windowId) {
  GuestCall call(kLogDebug, "KYXOverlayGuest_IsOverlayEnabled()", "window(0x%x)", windowId);
  KYXOverlayGuest* guest = Guest();
  OverlayWindow* r = guest != nullptr ? guest->Find(windowId) : nullptr;
  return r != nullptr && r->enabled ? KYX_TRUE : KYX_FALSE;
}

uint32_t KYXOverlayGuest_SetLayoutMode(uint32_t windowId, int32_t mode) {
  GuestCall call(kLogInfo, "KYXOverlayGuest_SetLayoutMode()", "window(0x%x)  mode(%d)", windowId,
                 mode);
  KYXOverlayGuest* guest = Guest();
  if (guest == nullptr) return call.Fail(KYX_OVERLAY_GUEST_NOT_INITIALIZED, "not initialized\n");
  // Negative modes are refused too: the client would refuse them.
  if (mode < 0 || mode >= KYX_OVERLAY_LAYOUT_MAX) {
    return call.Fail(KYX_OVERLAY_GUEST_INVALID, "invalid layout mode(%d)\n", mode);
  }
  OverlayWindow* r = guest->Find(windowId);
  if (r == nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_NOT_REGISTERED, "window(0x%x) is not registered\n",
                     windowId);
  }
  if (!r->ready) {
    return call.Fail(KYX_OVERLAY_GUEST_NOT_READY, "window(0x%x) is not ready\n", windowId);
  }
  if (r->layoutMode == mode) {
    return call.Done(kLogInfo, KYX_OVERLAY_GUEST_OK,
                     "window(0x%x) already set to layout mode(%s)\n", windowId,
                     KYXOverlayLayoutModeToString(mode));
  }
  // Stored as well as sent: GetLayoutMode and the check for an unchanged mode above both read the
  // record.
  r->layoutMode = mode;
  KYXOverlayMessageMgr_LayoutModeChanged(guest->manager, windowId, mode);
  return KYX_OVERLAY_GUEST_OK;
}

// Needs a registered window but not a ready one, unlike SetLayoutMode. On a refusal *mode is left
// untouched.
uint32_t KYXOverlayGuest_GetLayoutMode(uint32_t windowId, int32_t* mode) {
  GuestCall call(kLogDebug, "KYXOverlayGuest_GetLayoutMode()", "window(0x%x)", windowId);
  KYXOverlayGuest* guest = Guest();
  if (guest == nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_NOT_INITIALIZED, "overlay not initialized\n");
  }
  if (mode == nullptr) return call.Fail(KYX_OVERLAY_GUEST_INVALID, "pLayoutMode == NULL\n");
  OverlayWindow* r = guest->Find(windowId);
  if (r == nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_NOT_REGISTERED, "window(0x%x) is not registered\n",
                     windowId);
  }
  *mode = r->layoutMode;
  return KYX_OVERLAY_GUEST_OK;
}

uint32_t KYXOverlayGuest_SendMsg(uint32_t windowId, const uint8_t* msg, uint32_t length) {
  GuestCall call(kLogDebug, "KYXOverlayGuest_SendMsg()", "window(0x%x)  length(%u)", windowId,
                 length);
  KYXOverlayGuest* guest = Guest();
  if (guest == nullptr) return call.Fail(KYX_OVERLAY_GUEST_NOT_INITIALIZED, "not initialized\n");
  // Returns the same code as a missing guest; only the exit line tells the two apart.
  if (!KYXOverlayMessageMgr_IsReady(guest->manager)) {
    return call.Fail(KYX_OVERLAY_GUEST_NOT_INITIALIZED, "message manager isn't ready\n");
  }
  // Window 0 stands for no particular window, so the record and ready checks are skipped and the
  // message needs only a ready manager.
  if (windowId != 0) {
    OverlayWindow* r = guest->Find(windowId);
    if (r == nullptr) {
      return call.Fail(KYX_OVERLAY_GUEST_NOT_REGISTERED, "window(0x%x) is not registered\n",
                       windowId);
    }
    if (!r->ready) {
      return call.Fail(KYX_OVERLAY_GUEST_NOT_READY, "window(0x%x) is not ready\n", windowId);
    }
  }
  // The buffer and length aren't checked here; whatever makes the manager refuse the message comes
  // back as INVALID.
  if (!KYXOverlayMessageMgr_SendUserMsg(guest->manager, windowId, msg, length)) {
    return call.Fail(KYX_OVERLAY_GUEST_INVALID, "SendMsg(%u) failed\n", length);
  }
  return call.Done(kLogDebug, KYX_OVERLAY_GUEST_OK, "sent %u bytes\n", length);
}

uint32_t KYXOverlayGuest_GetColorkey(uint32_t windowId, uint32_t* colorkey) {
  GuestCall call(kLogDebug, "KYXOverlayGuest_GetColorkey()", "window(0x%x)", windowId);
  // Checked before the guest, so a null colorkey returns INVALID even without one, whereas
  // GetLayoutMode reports NOT_INITIALIZED first. When the guest chose the key itself, the caller
  // gets KYX_OVERLAY_NO_COLORKEY instead of the key in use.
  if (windowId == 0 || colorkey == nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_INVALID, "invalid windowId or colorkey parameter\n");
  }
  KYXOverlayGuest* guest = Guest();
  if (guest == nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_NOT_INITIALIZED, "overlay not initialized\n");
  }
  OverlayWindow* r = guest->Find(windowId);
  if (r == nullptr) {
    return call.Fail(KYX_OVERLAY_GUEST_NOT_REGISTERED, "window(0x%x) is not registered\n",
                     windowId);
  }
  *colorkey = r->keyChosenByGuest ? KYX_OVERLAY_NO_COLORKEY : r->colorkey;
  return KYX_OVERLAY_GUEST_OK;
}

// Takes neither the mutex nor the guest, so the answer is the same before Init and after Exit.
uint32_t ReturnThreeStub() {
  return KYX_OVERLAY_GUEST_INVALID;
}

}  // namespace kyx
