/*
 * Applies a guest's overlay records to the host's overlays and tells the context's sink about
 * them. KYXOverlayClient_ProcessEvent finds the context, chooses a handler by event id and
 * releases the context's lock at the end, so the handlers run with that lock held. A change
 * handler calls the host first, then stores the new state in the overlay record, then runs the
 * sink callback; a refusal by the host thus leaves the record as it was and the sink untold. The
 * lock is free while a callback runs, so a handler that goes on afterwards must look up the record
 * again.
 */
#include <cstring>

#include "foundation/log.h"
#include "overlay/client_context.h"

namespace kyx {

namespace {

// The function table comes from the shared client state, not from a context. Its entries may be
// null, so handlers test a pointer before calling through it and treat null like a refusal.
const KYXOverlayHostInterface& Host() {
  return ClientState().host;
}

// Signed to suit the %d in the log lines: a record without a host overlay, hostId 0xFFFFFFFF,
// prints as -1.
int32_t HostIdOf(const KYXOverlayClientOverlay* o) {
  return static_cast<int32_t>(o->hostId);
}

// Runs one sink callback by the rule: with the context's lock released,
// its before and after lines at `level`, an escaping exception caught.
// `call` gets the sink's user data and the context id, copied under the
// lock (the context may end while the callback runs). True when the
// context is still live afterwards (its lock held again either way).
template <typename Call>
bool CallSink(KYXOverlayClientContext* c, const char* caller, const char* name, int level,
              uint32_t overlayId, Call call) {
  void* userData = c->userData;
  uint32_t contextId = c->id;
  // The table is copied too, since the call below must not read the context without its lock.
  KYXOverlayClientSink sink = c->sink;
  // With the lock free, a slow callback does not hold up other threads that need this context.
  c->lock->Unlock();
  KYX_LOG(level, caller, "%s - overlay(0x%x) before\n", name, overlayId);
  try {
    // An exception that got past this point would skip the Lock() below, and the handlers' callers
    // count on the lock being held on return.
    call(sink, userData, contextId);
  } catch (...) {
    KYX_LOG(kLogError, caller, "%s - overlay(0x%x) threw an exception\n", name, overlayId);
  }
  KYX_LOG(level, caller, "%s - overlay(0x%x) after\n", name, overlayId);
  c->lock->Lock();
  // False means the context has ended and the handler should stop. True says nothing about the
  // overlay record, which the callback may have removed, so callers that continue find it again by
  // window id.
  return !c->ended;
}

// A record with `local` set goes through the change and unregister handlers without the sink
// hearing of it; the host is still called as usual.
bool SinkWanted(const KYXOverlayClientOverlay* o) {
  return !o->local;
}

// Builds the events that the clip region handler passes to its fellow handlers. The structure is
// zeroed first so that no field is left with stack contents. Signed coordinates travel as unsigned
// words and are cast back by the receiver: -5 goes in as 0xFFFFFFFB and comes out as -5.
KYXOverlayEvent Event(uint32_t id, uint32_t window, uint32_t first = 0, uint32_t second = 0) {
  KYXOverlayEvent e;
  std::memset(&e, 0, sizeof(e));
  e.eventId = id;
  e.windowId = window;
  e.args.first = first;
  e.args.second = second;
  return e;
}

}  // namespace

// Reduces two independent flags to the host's one choice: Show when both are set, Hide otherwise.
// Enabling an overlay whose window is obscured (enabled true, visible false) therefore calls Hide,
// and a later visible event, with enabled now 1, calls Show. The flags are stored after the host
// has agreed; on refusal the record keeps its old pair.
bool KYXOverlayClientUpdateVisibility(const char* name, KYXOverlayClientOverlay* o, bool enabled,
                                      bool visible) {
  KYX_LOG(kLogDebug, name, "overlay(0x%x)  enabled(%d)  visible(%d)", o->overlayId, enabled ? 1 : 0,
          visible ? 1 : 0);
  const KYXOverlayHostInterface& host = Host();
  bool show = enabled && visible;
  auto op = show ? host.Show : host.Hide;
  if (op == nullptr || !op(o->hostId)) {
    KYX_LOG(kLogError, name,
            show ? "Show() failed for overlay(0x%x) hostId(%d)"
                 : "Hide() failed for overlay(0x%x) hostId(%d)",
            o->overlayId, HostIdOf(o));
    return false;
  }
  o->enabled = enabled ? 1 : 0;
  o->visible = visible ? 1 : 0;
  return true;
}

// Needs the context's lock held and returns with it held, though it is released twice on the way.
// `*out` is set just for KYX_OVERLAY_RESULT_OK. `*response` carries the sink's answer on
// acceptance and rejection and stays 0 for the other results. A host or sink failure after the
// record was added takes the record out again.
uint32_t KYXOverlayClientOnWindowRegistered(KYXOverlayClientContext* c, const KYXOverlayEvent* e,
                                            KYXOverlayClientOverlay** out, uint32_t* response) {
  const char* kName = "KYXOverlayClientOnWindowRegistered()";
  FunctionTrace trace(kLogInfo, kName, nullptr, "context(%d)  overlay(0x%x)  flags(0x%x)", c->id,
                      e->windowId, e->args.second);
  uint32_t window = e->windowId;
  *out = nullptr;
  *response = 0;
  // No thread holds two context locks: search the others without ours.
  c->lock->Unlock();
  uint32_t holder = KYXOverlayClientFindOverlayAnyContext(window);
  c->lock->Lock();
  // While the lock was free the context may have ended, or another thread may have registered the
  // same window here, so both are checked again under the lock before a record is added.
  if (c->ended) return KYX_OVERLAY_RESULT_INVALID;
  if (holder == 0 && KYXOverlayClientFindOverlay(c, window) != nullptr) holder = c->id;
  if (holder != 0) {
    KYX_LOG(kLogDebug, kName, "overlay(0x%x) already registered in context(%d)\n", window, holder);
    return KYX_OVERLAY_RESULT_ALREADY_REGISTERED;
  }
  // The record is made before the host overlay because its initial position and size are the
  // arguments of Create().
  KYXOverlayClientOverlay* o = KYXOverlayClientOverlayAdd(c, window);
  if (o == nullptr) {
    trace.SetExitMessage(
        kLogError, "error creating client overlay in context(%d) for overlay(0x%x)", c->id, window);
    return KYX_OVERLAY_RESULT_NO_MEMORY;
  }
  const KYXOverlayHostInterface& host = Host();
  // Stands for "no host overlay"; the unregister handler skips the host's Delete() when it finds
  // this value in a record.
  uint32_t hostId = 0xFFFFFFFFu;
  if (host.Create == nullptr || !host.Create(o->x, o->y, o->width, o->height, &hostId)) {
    // Without this the record would stay behind, and the next attempt to register the window would
    // be answered as a duplicate.
    KYXOverlayClientOverlayDelete(c, o);
    trace.SetExitMessage(kLogError, "error creating host overlay in context(%d) for overlay(0x%x)",
                         c->id, window);
    return KYX_OVERLAY_RESULT_CREATE_FAILED;
  }
  // Stored before the steps that can still fail, so that a record given up below carries the id of
  // the host overlay just made.
  o->hostId = hostId;
  o->flags = e->args.second;
  // With bit 0 clear the overlay gets a newly allocated key, and a host that refuses it ends the
  // registration. With the bit set, for example flags 0x1, the host is not asked and the record
  // keeps the key it was created with. ProcessEvent reports o->colorkey in either case.
  if ((o->flags & 1u) == 0) {
    uint32_t key = KYXOverlayAllocColorkey();
    FunctionTrace keyTrace(kLogDebug, "KYXOverlayClientOnColorkeyChanged()", nullptr,
                           "overlay(0x%x)  colorkey(0x%08x)", window, key);
    if (host.SetColorkey == nullptr || !host.SetColorkey(hostId, key)) {
      keyTrace.SetExitMessage(kLogError, "SetColorkey(0x%08x) failed for overlay(0x%x) hostId(%d)",
                              key, window, static_cast<int32_t>(hostId));
      KYXOverlayClientOverlayDelete(c, o);
      return KYX_OVERLAY_RESULT_HOST_REFUSED;
    }
    o->colorkey = key;
  }
  // Layers need interface version 2. Unlike a refused color key, a refused layer is just logged
  // and the registration goes on.
  if (host.version >= 2 && host.SetLayer != nullptr &&
      !host.SetLayer(hostId, KYX_OVERLAY_DEFAULT_LAYER)) {
    KYX_LOG(kLogWarn, kName, "SetLayer(%d) failed for overlay(0x%x) hostId(%d)",
            KYX_OVERLAY_DEFAULT_LAYER, window, static_cast<int32_t>(hostId));
  }
  // These defaults hold when the sink has no OnWindowRegistered: the overlay is accepted with
  // response 0.
  KYX_BOOL reject = KYX_FALSE;
  uint32_t answer = 0;
  if (c->sink.OnWindowRegistered != nullptr) {
    uint32_t userArgs = e->args.first;
    bool live = CallSink(c, kName, "OnWindowRegistered", kLogInfo, window,
                         [&](const KYXOverlayClientSink& s, void* u, uint32_t id) {
                           s.OnWindowRegistered(u, id, window, userArgs, &reject, &answer);
                         });
    // The sink may have ended the context or the record meanwhile.
    if (!live) return KYX_OVERLAY_RESULT_INVALID;
    o = KYXOverlayClientFindOverlay(c, window);
    if (o == nullptr) return KYX_OVERLAY_RESULT_INVALID;
  }
  *response = answer;
  // `*response` is filled before this test because a rejection carries the sink's answer as well;
  // ProcessEvent hands it to OverlayRejected.
  if (reject) {
    trace.SetExitMessage(kLogError, "plugin rejected overlay in context(%d) for overlay(0x%x)",
                         c->id, window);
    KYXOverlayClientOverlayDelete(c, o);
    return KYX_OVERLAY_RESULT_REJECTED;
  }
  trace.SetExitMessage(kLogInfo, "overlay(%d) hostId(%d)", window, static_cast<int32_t>(hostId));
  *out = o;
  return KYX_OVERLAY_RESULT_OK;
}

// The reverse order of the change handlers: the sink is told first, while the host overlay still
// exists, and the host deletes it afterwards. If the callback ended the context or removed the
// record, nothing is left to do and the result is true. If the host refuses Delete(), the record
// stays with its host id and the result is false.
bool KYXOverlayClientOnWindowUnregistered(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                          const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClientOnWindowUnregistered()";
  FunctionTrace trace(kLogInfo, kName, nullptr, "overlay(0x%x)", e->windowId);
  uint32_t window = e->windowId;
  if (SinkWanted(o) && c->sink.OnWindowUnregistered != nullptr) {
    uint32_t userArgs = e->args.first;
    if (!CallSink(c, kName, "OnWindowUnregistered", kLogInfo, window,
                  [&](const KYXOverlayClientSink& s, void* u, uint32_t id) {
                    s.OnWindowUnregistered(u, id, window, userArgs);
                  })) {
      return true;
    }
    o = KYXOverlayClientFindOverlay(c, window);
    if (o == nullptr) return true;
  }
  const KYXOverlayHostInterface& host = Host();
  if (o->hostId != 0xFFFFFFFFu && (host.Delete == nullptr || !host.Delete(o->hostId))) {
    trace.SetExitMessage(kLogError, "Delete() failed for overlay(0x%x) hostId(%d)", window,
                         HostIdOf(o));
    return false;
  }
  // Cleared so that the record no longer names a deleted host overlay when it is handed on for
  // removal.
  o->hostId = 0xFFFFFFFFu;
  KYXOverlayClientOverlayDelete(c, o);
  return true;
}

// The handlers whose host call is one operation and whose sink comes last.
#define KYX_HOST_REFUSED(trace, text, ...)              \
  do {                                                  \
    trace.SetExitMessage(kLogError, text, __VA_ARGS__); \
    return false;                                       \
  } while (0)

// Sets the enabled flag and passes the visible flag through unchanged, so an overlay whose window
// is obscured stays hidden until a visible event arrives.
bool KYXOverlayClientOnOverlayEnabled(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                      const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClientOnOverlayEnabled()";
  FunctionTrace trace(kLogDebug, kName, nullptr, "overlay(0x%x)", e->windowId);
  if (!KYXOverlayClientUpdateVisibility("KYXOverlayClientOnOverlayEnabled", o, true, o->visible)) {
    return false;
  }
  if (SinkWanted(o) && c->sink.OnOverlayEnabled != nullptr) {
    uint32_t window = e->windowId, userArgs = e->args.first;
    // The result can be ignored because neither the context nor the record is used after the
    // callback. The other handlers that end with their callback do the same.
    CallSink(c, kName, "OnOverlayEnabled", kLogDebug, window,
             [&](const KYXOverlayClientSink& s, void* u, uint32_t id) {
               s.OnOverlayEnabled(u, id, window, userArgs);
             });
  }
  return true;
}

// Hides the overlay whatever its visible flag says and leaves that flag alone. That lets a later
// enable restore the right state: with visible still 1 the host gets Show, with 0 it gets Hide.
bool KYXOverlayClientOnOverlayDisabled(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                       const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClientOnOverlayDisabled()";
  FunctionTrace trace(kLogDebug, kName, nullptr, "overlay(0x%x)", e->windowId);
  KYX_LOG(kLogDebug, "KYXOverlayClientOnOverlayDisabled", "overlay(0x%x)  enabled(%d)  visible(%d)",
          o->overlayId, 0, o->visible);
  const KYXOverlayHostInterface& host = Host();
  if (host.Hide == nullptr || !host.Hide(o->hostId)) {
    // The macro returns false from the handler, so the flag below is not changed and the sink is
    // not called.
    KYX_HOST_REFUSED(trace, "Hide() failed for overlay(0x%x) hostId(%d)", o->overlayId,
                     HostIdOf(o));
  }
  o->enabled = 0;
  if (SinkWanted(o) && c->sink.OnOverlayDisabled != nullptr) {
    uint32_t window = e->windowId, userArgs = e->args.first;
    CallSink(c, kName, "OnOverlayDisabled", kLogDebug, window,
             [&](const KYXOverlayClientSink& s, void* u, uint32_t id) {
               s.OnOverlayDisabled(u, id, window, userArgs);
             });
  }
  return true;
}

// The two argument words are read back as signed, so 0xFFFFFFF6 is x = -10. The record takes the
// new position after the host accepted it. The clip region handler depends on this: it compares
// with o->x and o->y, so a move the host refused is tried again with the next clip region.
bool KYXOverlayClientOnWindowPositionChanged(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                             const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClientOnWindowPositionChanged()";
  int32_t x = static_cast<int32_t>(e->args.first), y = static_cast<int32_t>(e->args.second);
  FunctionTrace trace(kLogTrace, kName, nullptr, "overlay(0x%x)  pos(%d,%d)", e->windowId, x, y);
  const KYXOverlayHostInterface& host = Host();
  if (host.SetPosition == nullptr || !host.SetPosition(o->hostId, x, y)) {
    KYX_HOST_REFUSED(trace, "SetPosition(%d,%d) failed for overlay(0x%x) hostId(%d)", x, y,
                     o->overlayId, HostIdOf(o));
  }
  o->x = x;
  o->y = y;
  if (SinkWanted(o) && c->sink.OnWindowPositionChanged != nullptr) {
    uint32_t window = e->windowId;
    CallSink(c, kName, "OnWindowPositionChanged", kLogTrace, window,
             [&](const KYXOverlayClientSink& s, void* u, uint32_t id) {
               s.OnWindowPositionChanged(u, id, window, x, y);
             });
  }
  return true;
}

// Works like the position handler. The stored width and height are what the clip region handler
// compares the next client rectangle with, so an unchanged size causes no host call there.
bool KYXOverlayClientOnWindowSizeChanged(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                         const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClientOnWindowSizeChanged()";
  int32_t w = static_cast<int32_t>(e->args.first), h = static_cast<int32_t>(e->args.second);
  FunctionTrace trace(kLogTrace, kName, nullptr, "overlay(0x%x)  size(%dx%d)", e->windowId, w, h);
  const KYXOverlayHostInterface& host = Host();
  if (host.SetSize == nullptr || !host.SetSize(o->hostId, w, h)) {
    KYX_HOST_REFUSED(trace, "SetSize(%d,%d) failed for overlay(0x%x) hostId(%d)", w, h,
                     o->overlayId, HostIdOf(o));
  }
  o->width = w;
  o->height = h;
  if (SinkWanted(o) && c->sink.OnWindowSizeChanged != nullptr) {
    uint32_t window = e->windowId;
    CallSink(c, kName, "OnWindowSizeChanged", kLogTrace, window,
             [&](const KYXOverlayClientSink& s, void* u, uint32_t id) {
               s.OnWindowSizeChanged(u, id, window, w, h);
             });
  }
  return true;
}

// The counterpart of the disabled handler: clears `visible` and keeps `enabled`. The clip region
// handler also calls it with a built event, of which just the window id is read.
bool KYXOverlayClientOnWindowObscured(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                      const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClientOnWindowObscured()";
  FunctionTrace trace(kLogDebug, kName, nullptr, "overlay(0x%x)", e->windowId);
  KYX_LOG(kLogDebug, "KYXOverlayClientOnWindowObscured", "overlay(0x%x)  enabled(%d)  visible(%d)",
          o->overlayId, o->enabled, 0);
  const KYXOverlayHostInterface& host = Host();
  if (host.Hide == nullptr || !host.Hide(o->hostId)) {
    KYX_HOST_REFUSED(trace, "Hide() failed for overlay(0x%x) hostId(%d)", o->overlayId,
                     HostIdOf(o));
  }
  o->visible = 0;
  if (SinkWanted(o) && c->sink.OnWindowObscured != nullptr) {
    uint32_t window = e->windowId;
    CallSink(c, kName, "OnWindowObscured", kLogDebug, window,
             [&](const KYXOverlayClientSink& s, void* u, uint32_t id) {
               s.OnWindowObscured(u, id, window);
             });
  }
  return true;
}

// Hands the stored enabled flag along, so for a disabled overlay the host gets Hide rather than
// Show. `visible` becomes 1 all the same and the sink is told; the overlay appears once it is
// enabled.
bool KYXOverlayClientOnWindowVisible(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                     const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClientOnWindowVisible()";
  FunctionTrace trace(kLogDebug, kName, nullptr, "overlay(0x%x)", e->windowId);
  if (!KYXOverlayClientUpdateVisibility("KYXOverlayClientOnWindowVisible", o, o->enabled, true)) {
    return false;
  }
  if (SinkWanted(o) && c->sink.OnWindowVisible != nullptr) {
    uint32_t window = e->windowId;
    CallSink(c, kName, "OnWindowVisible", kLogDebug, window,
             [&](const KYXOverlayClientSink& s, void* u, uint32_t id) {
               s.OnWindowVisible(u, id, window);
             });
  }
  return true;
}

// The mode goes to the host and the sink but is not kept in the record. The host gets it converted
// by KYXOverlayLayoutModeToHost, the sink gets the guest's number. A word of 0xFFFFFFFF reads as
// -1 and is refused, as is KYX_OVERLAY_LAYOUT_MAX itself.
bool KYXOverlayClientOnLayoutModeChanged(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                         const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClientOnLayoutModeChanged()";
  int32_t mode = static_cast<int32_t>(e->args.first);
  FunctionTrace trace(kLogDebug, kName, nullptr, "overlay(0x%x)  mode(%s)", e->windowId,
                      KYXOverlayLayoutModeToString(mode));
  // A guest's mode gets the same check as the API's.
  if (mode < 0 || mode >= KYX_OVERLAY_LAYOUT_MAX) {
    KYX_HOST_REFUSED(trace, "invalid layout mode(%d)", mode);
  }
  const KYXOverlayHostInterface& host = Host();
  if (host.SetLayoutMode == nullptr ||
      !host.SetLayoutMode(o->hostId, KYXOverlayLayoutModeToHost(mode))) {
    KYX_HOST_REFUSED(trace, "SetLayoutMode(%s) failed for overlay(0x%x) hostId(%d)",
                     KYXOverlayLayoutModeToString(mode), o->overlayId, HostIdOf(o));
  }
  if (SinkWanted(o) && c->sink.OnLayoutModeChanged != nullptr) {
    uint32_t window = e->windowId;
    CallSink(c, kName, "OnLayoutModeChanged", kLogDebug, window,
             [&](const KYXOverlayClientSink& s, void* u, uint32_t id) {
               s.OnLayoutModeChanged(u, id, window, mode);
             });
  }
  return true;
}

// rects[0] is the guest's desktop, rects[1] the window's client area and the rest its visible
// parts. With a desktop starting at (-1920,0) and a client area of (-1820,100,-1420,400), the
// client area becomes (100,100,500,400): position 100,100 and size 400x300. Move, resize, hide and
// show go through the ordinary handlers, so the record and the sink follow as if the guest had
// sent those events.
bool KYXOverlayClientOnClipRegionChanged(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                         const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClientOnClipRegionChanged()";
  int32_t n = e->clip.nRects;
  FunctionTrace trace(kLogTrace, kName, nullptr, "overlay(0x%x)  nRects(%d)", e->windowId, n);
  const KYXOverlayHostInterface& host = Host();
  uint32_t window = e->windowId;
  if (host.version < 2 || host.SetClipRegion == nullptr) {
    KYX_HOST_REFUSED(trace, "SetClipRegion() failed for overlay(0x%x) hostId(%d) (V2 required)",
                     window, HostIdOf(o));
  }
  // Fewer than 2 would leave no client rectangle to read, and more than kOverlayMaxRects would
  // overrun the local array.
  if (n < 2 || n > kOverlayMaxRects) return false;
  KYXOverlayRect rects[kOverlayMaxRects];
  std::memcpy(rects, e->clip.rects, sizeof(KYXOverlayRect) * static_cast<size_t>(n));
  // Starts at 1 because rects[0] is the origin being subtracted; shifting it too would turn the
  // offset into 0 for the rest.
  for (int32_t i = 1; i < n; ++i) {
    rects[i].left -= rects[0].left;
    rects[i].right -= rects[0].left;
    rects[i].top -= rects[0].top;
    rects[i].bottom -= rects[0].top;
  }
  // Nothing is visible when no rectangle follows the first two, or when a single one follows and
  // is empty. Shifting both edges by the same amount does not change whether a rectangle is empty.
  bool nothing =
      n == 2 || (n == 3 && (rects[2].right <= rects[2].left || rects[2].bottom <= rects[2].top));
  // An empty region is reported as an obscured window and not passed to SetClipRegion. Position
  // and size stay as they are, and an overlay already hidden causes no further call.
  if (nothing) {
    if (o->visible) {
      KYXOverlayEvent obscured = Event(KYX_OVERLAY_WINDOW_OBSCURED, window);
      KYXOverlayClientOnWindowObscured(c, o, &obscured);
    }
    return true;
  }
  // The region is set before the overlay is moved, resized or shown, so an overlay that appears
  // below already has its new clipping. The count leaves out desktop and client: n = 5 passes 3
  // rectangles.
  if (!host.SetClipRegion(o->hostId, &rects[2], static_cast<uint32_t>(n - 2))) {
    KYX_HOST_REFUSED(trace, "SetClipRegion() failed for overlay(0x%x) hostId(%d)", window,
                     HostIdOf(o));
  }
  const KYXOverlayRect client = rects[1];
  if (client.left != o->x || client.top != o->y) {
    KYXOverlayEvent moved =
        Event(KYX_OVERLAY_WINDOW_POSITION_CHANGED, window, static_cast<uint32_t>(client.left),
              static_cast<uint32_t>(client.top));
    KYXOverlayClientOnWindowPositionChanged(c, o, &moved);
    // A sink call ran without the lock: the record may be gone.
    if (c->ended || (o = KYXOverlayClientFindOverlay(c, window)) == nullptr) return true;
  }
  int32_t width = client.right - client.left, height = client.bottom - client.top;
  if (width != o->width || height != o->height) {
    KYXOverlayEvent sized = Event(KYX_OVERLAY_WINDOW_SIZE_CHANGED, window,
                                  static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    KYXOverlayClientOnWindowSizeChanged(c, o, &sized);
    if (c->ended || (o = KYXOverlayClientFindOverlay(c, window)) == nullptr) return true;
  }
  // Shown last, at its new place and size. This also brings back an overlay that an earlier empty
  // region had hidden.
  if (!o->visible) {
    KYXOverlayEvent shown = Event(KYX_OVERLAY_WINDOW_VISIBLE, window);
    KYXOverlayClientOnWindowVisible(c, o, &shown);
  }
  return true;
}

// No sink callback is made, so the lock stays held throughout and `o` is still valid for the store
// after the host call.
bool KYXOverlayClientOnColorkeyChanged(KYXOverlayClientContext*, KYXOverlayClientOverlay* o,
                                       const KYXOverlayEvent* e) {
  FunctionTrace trace(kLogDebug, "KYXOverlayClientOnColorkeyChanged()", nullptr,
                      "overlay(0x%x)  colorkey(0x%08x)", e->windowId, e->args.first);
  const KYXOverlayHostInterface& host = Host();
  if (host.SetColorkey == nullptr || !host.SetColorkey(o->hostId, e->args.first)) {
    KYX_HOST_REFUSED(trace, "SetColorkey(0x%08x) failed for overlay(0x%x) hostId(%d)",
                     e->args.first, o->overlayId, HostIdOf(o));
  }
  o->colorkey = e->args.first;
  return true;
}

// A host without layers and a host that refuses this layer give different log lines, and both
// leave o->layer unchanged.
bool KYXOverlayClientOnLayerChanged(KYXOverlayClientContext*, KYXOverlayClientOverlay* o,
                                    const KYXOverlayEvent* e) {
  int32_t layer = static_cast<int32_t>(e->args.first);
  FunctionTrace trace(kLogDebug, "KYXOverlayClientOnLayerChanged()", nullptr,
                      "overlay(0x%x)  layer(%d)", e->windowId, layer);
  const KYXOverlayHostInterface& host = Host();
  if (host.version < 2 || host.SetLayer == nullptr) {
    KYX_HOST_REFUSED(trace, "SetLayer(%d) failed for overlay(0x%x) hostId(%d) (V2 required)", layer,
                     o->overlayId, HostIdOf(o));
  }
  if (!host.SetLayer(o->hostId, layer)) {
    KYX_HOST_REFUSED(trace, "SetLayer(%d) failed for overlay(0x%x) hostId(%d)", layer, o->overlayId,
                     HostIdOf(o));
  }
  o->layer = layer;
  return true;
}

// Belongs to the context, not to an overlay: the window id is passed on without a lookup, so a
// message for an unregistered window reaches the sink too. The data comes straight from the
// caller's event, without a copy.
bool KYXOverlayClientOnUserMsg(KYXOverlayClientContext* c, const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClientOnUserMsg()";
  FunctionTrace trace(kLogDebug, kName, nullptr, "overlay(0x%x)  len(%d)", e->windowId,
                      static_cast<int32_t>(e->msg.length));
  if (c->sink.OnUserMsg != nullptr) {
    uint32_t window = e->windowId;
    CallSink(c, kName, "OnUserMsg", kLogDebug, window,
             [&](const KYXOverlayClientSink& s, void* u, uint32_t id) {
               s.OnUserMsg(u, id, window, e->msg.data, e->msg.length);
             });
  }
  return true;
}

// Entry point for a guest's record. The handlers' results are dropped here, since they have logged
// their own failures; just the result of a registration is sent back.
void KYXOverlayClient_ProcessEvent(uint64_t contextId, const KYXOverlayEvent* e) {
  const char* kName = "KYXOverlayClient_ProcessEvent()";
  uint32_t id = static_cast<uint32_t>(contextId);
  // Dropped before the lookup, so these events take no lock and are ignored for an unknown context
  // as well.
  if (e->eventId == KYX_OVERLAY_STATE_CHANGE || e->eventId == KYX_OVERLAY_SET_COLOR_KEY ||
      e->eventId == KYX_OVERLAY_LAYER_CHANGED) {
    KYX_LOG(kLogDebug, kName, "ignoring event %s in context(%d)\n",
            KYXOverlayEventToString(e->eventId), id);
    return;
  }
  // A context found this way comes back with its lock held, which the handlers rely on and the
  // Unlock() at the end pairs with. The counted reference keeps the object, and so its lock, in
  // existence if a callback ends the context.
  RCPtr<KYXOverlayClientContext> context = KYXOverlayClientFindContext(id, true);
  if (!context) {
    KYX_LOG(kLogDebug, kName, "invalid context(%d)\n", id);
    return;
  }
  KYXOverlayClientContext* c = context.get();
  // User messages and registrations are taken before the overlay lookup because neither needs an
  // existing record.
  if (e->eventId == KYX_OVERLAY_CLIENT_USER_MSG) {
    KYXOverlayClientOnUserMsg(c, e);
  } else if (e->eventId == KYX_OVERLAY_WINDOW_REGISTERED) {
    KYXOverlayClientOverlay* o = nullptr;
    uint32_t response = 0;
    uint32_t result = KYXOverlayClientOnWindowRegistered(c, e, &o, &response);
    // The sink may have ended the context during registration; its manager is then left alone and
    // no answer is sent.
    KYXOverlayMessageMgr* m = c->ended ? nullptr : c->manager;
    if (m != nullptr) {
      if (result == KYX_OVERLAY_RESULT_OK) {
        // The key goes before the ready message so that the guest already has it when readiness
        // makes it paint the window.
        KYXOverlayMessageMgr_SetColorKey(m, e->windowId, o->colorkey);
        KYXOverlayMessageMgr_OverlayReady(m, e->windowId, response);
      } else if (result == KYX_OVERLAY_RESULT_REJECTED) {
        KYXOverlayMessageMgr_OverlayRejected(m, e->windowId, response);
      } else {
        // For the remaining failures the result code itself is sent, a duplicate registration
        // included.
        KYXOverlayMessageMgr_OverlayCreateError(m, e->windowId, result);
      }
    }
  } else {
    KYXOverlayClientOverlay* o = KYXOverlayClientFindOverlay(c, e->windowId);
    if (o == nullptr) {
      KYX_LOG(kLogDebug, kName, "overlay(0x%x) not registered in context(%d)\n", e->windowId, id);
    } else {
      switch (e->eventId) {
        case KYX_OVERLAY_WINDOW_UNREGISTERED:
          KYXOverlayClientOnWindowUnregistered(c, o, e);
          break;
        case KYX_OVERLAY_ENABLED:
          KYXOverlayClientOnOverlayEnabled(c, o, e);
          break;
        case KYX_OVERLAY_DISABLED:
          KYXOverlayClientOnOverlayDisabled(c, o, e);
          break;
        case KYX_OVERLAY_WINDOW_POSITION_CHANGED:
          KYXOverlayClientOnWindowPositionChanged(c, o, e);
          break;
        case KYX_OVERLAY_WINDOW_SIZE_CHANGED:
          KYXOverlayClientOnWindowSizeChanged(c, o, e);
          break;
        case KYX_OVERLAY_WINDOW_OBSCURED:
          KYXOverlayClientOnWindowObscured(c, o, e);
          break;
        case KYX_OVERLAY_WINDOW_VISIBLE:
          KYXOverlayClientOnWindowVisible(c, o, e);
          break;
        case KYX_OVERLAY_LAYOUT_MODE_CHANGED:
          KYXOverlayClientOnLayoutModeChanged(c, o, e);
          break;
        case KYX_OVERLAY_CLIP_REGION_CHANGED:
          KYXOverlayClientOnClipRegionChanged(c, o, e);
          break;
        default:
          KYX_LOG(kLogDebug, kName, "unknown event %d\n", static_cast<int32_t>(e->eventId));
          break;
      }
    }
  }
  // Reached on every path after a successful lookup, also when the context has ended, because
  // CallSink takes the lock again either way.
  c->lock->Unlock();
}

}  // namespace kyx
