/*
 * Implements the overlay client API and the two entry points through which a host supplies its
 * function table. KYXOverlayHostPlugin_Init stores the table and raises the initialized flag;
 * KYXOverlayClient_Init can then make contexts, and overlays live inside a context. Operations on
 * an overlay go through an ApiCall, whose Begin finds and locks the context and whose destructor
 * unlocks it, so overlay pointers are good only while that object lives. Setters such as
 * SetPosition pack their arguments into an event and run its handler, while clip regions, images
 * and queries go straight to the host table.
 */
#include "overlay/client_api.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/log.h"
#include "overlay/client_context.h"
#include "platform/clock.h"

namespace kyx {

namespace {

// One API call: its trace, and the context it found and locked (released
// when the call returns, on every path).
class ApiCall {
 public:
  template <typename... Args>
  ApiCall(int level, const char* name, const char* format, Args... args)
      : trace_(level, name, nullptr, format, args...) {}
  // The body runs before the members are destroyed, so the lock is released while context_ still
  // keeps the context, and with it the lock object, alive. A call that found no context leaves
  // locked_ false and unlocks nothing.
  ~ApiCall() {
    if (locked_) context_->lock->Unlock();
  }
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

  // A refusal: the exit line at level 1 and the code.
  uint32_t Fail(uint32_t code, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    SetExit(kLogError, format, args);
    va_end(args);
    return code;
  }
  void Exit(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    SetExit(level, format, args);
    va_end(args);
  }

  // Common steps 1-5; 0 when the call may go on (context locked, *overlay
  // set when asked for).
  uint32_t Begin(uint32_t contextId, uint32_t overlayId, bool needOverlay, bool needLocal,
                 KYXOverlayClientOverlay** overlay) {
    // The order of the checks decides which code a caller sees: with the API not initialized and
    // an overlay id of 0, the answer is NOT_INITIALIZED.
    if (!ClientState().initialized.load()) {
      return Fail(KYX_OVERLAY_RESULT_NOT_INITIALIZED, "OverlayHost API wasn't initialized");
    }
    if (needOverlay && overlayId == 0) {
      return Fail(KYX_OVERLAY_RESULT_INVALID, "invalid overlay(0x%x)", overlayId);
    }
    // The second argument asks for the context already locked; a null result means that nothing
    // was locked.
    context_ = KYXOverlayClientFindContext(contextId, true);
    if (!context_) return Fail(KYX_OVERLAY_RESULT_INVALID, "invalid context(%d)", contextId);
    // Recorded before the overlay checks, since their refusals return with the lock held and rely
    // on the destructor to release it.
    locked_ = true;
    if (!needOverlay) return KYX_OVERLAY_RESULT_OK;
    *overlay = KYXOverlayClientFindOverlay(context_.get(), overlayId);
    if (*overlay == nullptr) {
      return Fail(KYX_OVERLAY_RESULT_INVALID, "overlay(0x%x) not registered in context(%d)",
                  overlayId, contextId);
    }
    // CreateOverlay sets local on the overlays it makes; operations that pass needLocal refuse
    // overlays without it.
    if (needLocal && !(*overlay)->local) {
      return Fail(KYX_OVERLAY_RESULT_NOT_LOCAL, "overlay(0x%x) is not local", overlayId);
    }
    return KYX_OVERLAY_RESULT_OK;
  }

  KYXOverlayClientContext* context() const { return context_.get(); }

 private:
  void SetExit(int level, const char* format, va_list args) {
    if (!LogLevelOn(level)) return;
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    // The finished text goes through "%s" because it may itself hold percent signs, which must not
    // be read as a format.
    trace_.SetExitMessage(level, "%s", text);
  }

  FunctionTrace trace_;
  RCPtr<KYXOverlayClientContext> context_;
  bool locked_ = false;
};

std::atomic<uint32_t> gNextContextId{1};

KYXOverlayEvent Event(uint32_t id, uint32_t overlayId, uint32_t first, uint32_t second = 0) {
  KYXOverlayEvent e;
  // Clears the whole record, so padding and unused argument words do not carry stack bytes to the
  // handler.
  std::memset(&e, 0, sizeof(e));
  e.eventId = id;
  e.windowId = overlayId;
  e.args.first = first;
  e.args.second = second;
  return e;
}

const KYXOverlayHostInterface& Host() {
  return ClientState().host;
}

}  // namespace

// Fills in the context completely before listing it, because from then on other threads can find
// it by id and lock it. The id is handed to the caller only on success.
uint32_t KYXOverlayClient_Init(bool local, const KYXOverlayClientSink* sink, void* userData,
                               uint32_t* contextId) {
  ApiCall call(kLogInfo, "KYXOverlayClient_Init()", "localOnly(%d)", local ? 1 : 0);
  if (!ClientState().initialized.load()) {
    return call.Fail(KYX_OVERLAY_RESULT_NOT_INITIALIZED, "OverlayHost API wasn't initialized");
  }
  if (sink == nullptr) return call.Fail(KYX_OVERLAY_RESULT_INVALID, "sink is NULL");
  if (sink->version == 0) {
    return call.Fail(KYX_OVERLAY_RESULT_INVALID,
                     "sink must be at least version KYX_OVERLAY_CLIENT_SINK_V1");
  }
  if (contextId == nullptr) return call.Fail(KYX_OVERLAY_RESULT_INVALID, "pContextId is NULL");
  RCPtr<KYXOverlayClientContext> context(new (std::nothrow) KYXOverlayClientContext);
  if (!context)
    return call.Fail(KYX_OVERLAY_RESULT_NO_MEMORY, "failed to create lock reason: %s",
                     "out of memory");
  context->id = gNextContextId.fetch_add(1);
  // The sink record is copied, so the caller's own may go away; userData is kept as a bare
  // pointer.
  context->sink = *sink;
  context->userData = userData;
  try {
    context->lock = std::make_unique<QXMutex>();
  } catch (const std::bad_alloc& e) {
    return call.Fail(KYX_OVERLAY_RESULT_NO_MEMORY, "failed to create lock reason: %s", e.what());
  }
  context->overlays = HashMap_Alloc(5, sizeof(uint32_t), sizeof(KYXOverlayClientOverlay*));
  if (context->overlays == nullptr) {
    return call.Fail(KYX_OVERLAY_RESULT_NO_MEMORY, "failed to allocate client overlay map");
  }
  // The manager gets the context's id, not its address, so a callback has to look the context up
  // again. A local context gets no manager, and KYXOverlayClient_SendMsg refuses a context without
  // one.
  if (!local && !KYXOverlayMessageMgr_Init(KYXOverlayClient_ProcessEvent, context->id, 0,
                                           &context->manager)) {
    return call.Fail(KYX_OVERLAY_RESULT_NO_MEMORY, "failed to initialize message manager");
  }
  if (!KYXOverlayClientListAdd(context)) {
    // The context was never listed, so no Exit call could reach it; its resources are released
    // here.
    KYXOverlayClientContextCleanup(context.get());
    return call.Fail(KYX_OVERLAY_RESULT_NO_MEMORY, "failed to add context(%d)", context->id);
  }
  call.Exit(kLogInfo, "context(%d)", context->id);
  *contextId = context->id;
  return KYX_OVERLAY_RESULT_OK;
}

uint32_t KYXOverlayClient_Init_V1(const KYXOverlayClientSink* sink, void* userData,
                                  uint32_t* contextId) {
  return KYXOverlayClient_Init(false, sink, userData, contextId);
}

// V2 here means a local context: it has no message manager, so KYXOverlayClient_SendMsg returns
// NOT_INITIALIZED for it.
uint32_t KYXOverlayClient_Init_V2(const KYXOverlayClientSink* sink, void* userData,
                                  uint32_t* contextId) {
  return KYXOverlayClient_Init(true, sink, userData, contextId);
}

// Does the first steps of Begin by hand, since the lock has to be dropped halfway, whereas an
// ApiCall that owns it keeps it until return. The stages are: unlist under the lock, stop the
// manager without it, clean up under it again.
uint32_t KYXOverlayClient_Exit(uint32_t contextId) {
  ApiCall call(kLogInfo, "KYXOverlayClient_Exit()", "context(%d)", contextId);
  if (!ClientState().initialized.load()) {
    return call.Fail(KYX_OVERLAY_RESULT_NOT_INITIALIZED, "OverlayHost API wasn't initialized");
  }
  // This reference keeps the context alive after the list lets go of it.
  RCPtr<KYXOverlayClientContext> context = KYXOverlayClientFindContext(contextId, true);
  if (!context) return call.Fail(KYX_OVERLAY_RESULT_INVALID, "invalid context(%d)", contextId);
  // Ended under its lock: every later or waiting user sees it gone.
  context->ended = true;
  KYXOverlayClientListRemove(context.get());
  // Released before the manager stops, so that an event callback wanting this lock is not left
  // waiting for the thread that is shutting the manager down.
  context->lock->Unlock();
  // The manager may poll this thread's channel; a late event finds the
  // context no longer listed.
  if (context->manager != nullptr) {
    KYXOverlayMessageMgr_Exit(context->manager);
    context->manager = nullptr;
  }
  // Taken again because a caller that found the context before it was unlisted may still hold or
  // await the lock. hold is destroyed before context, so the unlocking happens while the lock
  // still exists.
  std::lock_guard<QXMutex> hold(*context->lock);
  KYXOverlayClientContextCleanup(context.get());
  return KYX_OVERLAY_RESULT_OK;
}

uint32_t KYXOverlayClient_CreateOverlay(uint32_t contextId, uint32_t* overlayId) {
  ApiCall call(kLogInfo, "KYXOverlayClient_CreateOverlay()", "context(%d)", contextId);
  if (!ClientState().initialized.load()) {
    return call.Fail(KYX_OVERLAY_RESULT_NOT_INITIALIZED, "OverlayHost API wasn't initialized");
  }
  // Only tests that the context exists, taking no lock. Begin looks it up again later, since the
  // context may end during the id search.
  if (!KYXOverlayClientFindContext(contextId, false)) {
    return call.Fail(KYX_OVERLAY_RESULT_INVALID, "invalid context(%d)", contextId);
  }
  if (overlayId == nullptr) return call.Fail(KYX_OVERLAY_RESULT_INVALID, "pOverlayId is NULL");
  // Odd ids never clash with a guest's window ids' use here: unique across
  // every context, searched without holding our own lock.
  uint32_t candidate = 0;
  // Starts from the millisecond clock, cut to 32 bits, with the low bit set: at 1000 ms the first
  // try is 1001. If that is taken and the clock now reads 1004, the next is (1001 + 1004) | 1 =
  // 2005. An odd id is never 0, which Begin refuses as an overlay id.
  do {
    candidate = (candidate + static_cast<uint32_t>(platform::MonotonicMs())) | 1u;
  } while (KYXOverlayClientFindOverlayAnyContext(candidate) != 0);
  KYXOverlayClientOverlay* overlay = nullptr;
  uint32_t begun = call.Begin(contextId, 0, false, false, &overlay);
  if (begun != KYX_OVERLAY_RESULT_OK) return begun;
  KYXOverlayClientContext* context = call.context();
  // The client record is made first, as the host is given its position and size; if the host
  // refuses, only this record has to be taken back.
  overlay = KYXOverlayClientOverlayAdd(context, candidate);
  if (overlay == nullptr) {
    return call.Fail(KYX_OVERLAY_RESULT_NO_MEMORY, "error creating client overlay in context(%d)",
                     contextId);
  }
  const KYXOverlayHostInterface& host = Host();
  uint32_t hostId = 0xFFFFFFFFu;
  if (host.Create == nullptr ||
      !host.Create(overlay->x, overlay->y, overlay->width, overlay->height, &hostId)) {
    KYXOverlayClientOverlayDelete(context, overlay);
    return call.Fail(KYX_OVERLAY_RESULT_CREATE_FAILED, "error creating host overlay in context(%d)",
                     contextId);
  }
  overlay->hostId = hostId;
  // The layer call is used only with tables of version 2 or later. A failure here is logged, and
  // the overlay is still created.
  if (host.version >= 2 && host.SetLayer != nullptr &&
      !host.SetLayer(hostId, KYX_OVERLAY_DEFAULT_LAYER)) {
    KYX_LOG(kLogWarn, "KYXOverlayClient_CreateOverlay()",
            "SetLayer(%d) failed for overlay(0x%x) hostId(%d)", KYX_OVERLAY_DEFAULT_LAYER,
            candidate, static_cast<int32_t>(hostId));
  }
  // Lets this overlay pass the needLocal test in Begin, so that the position, size, colorkey,
  // layer, clip and destroy calls accept it.
  overlay->local = 1;
  overlay->visible = 1;
  call.Exit(kLogInfo, "overlay(0x%x) hostId(%d)", candidate, static_cast<int32_t>(hostId));
  *overlayId = candidate;
  return KYX_OVERLAY_RESULT_OK;
}

uint32_t KYXOverlayClient_DestroyOverlay(uint32_t contextId, uint32_t overlayId) {
  ApiCall call(kLogInfo, "KYXOverlayClient_DestroyOverlay()", "overlay(0x%x)", overlayId);
  KYXOverlayClientOverlay* overlay = nullptr;
  uint32_t begun = call.Begin(contextId, overlayId, true, true, &overlay);
  if (begun != KYX_OVERLAY_RESULT_OK) return begun;
  // Read before the delete, after which the overlay record must not be touched.
  int32_t hostId = static_cast<int32_t>(overlay->hostId);
  bool ok = KYXOverlayClientOverlayDelete(call.context(), overlay);
  // A failed delete changes only the exit text; the caller still gets OK.
  call.Exit(kLogInfo, ok ? "overlay(0x%x) hostId(%d)" : "overlay(0x%x) hostId(%d) failed",
            overlayId, hostId);
  return KYX_OVERLAY_RESULT_OK;
}

namespace {

// The API operations that run an event handler.
template <typename Handler, typename... Args>
uint32_t ThroughHandler(ApiCall& call, uint32_t contextId, uint32_t overlayId, bool needLocal,
                        const KYXOverlayEvent& event, Handler handler, const char* failure,
                        Args... args) {
  // Runs Begin, then the handler with the context still locked; the lock stays held until the
  // caller's ApiCall is destroyed. A handler that returns false becomes HOST_REFUSED.
  KYXOverlayClientOverlay* overlay = nullptr;
  uint32_t begun = call.Begin(contextId, overlayId, true, needLocal, &overlay);
  if (begun != KYX_OVERLAY_RESULT_OK) return begun;
  int32_t hostId = static_cast<int32_t>(overlay->hostId);
  if (!handler(call.context(), overlay, &event)) {
    // args come first, then overlayId and hostId, so a failure text has to end with conversions
    // for those two. For SetPosition to (3,4) the order is 3, 4, overlay id, host id.
    return call.Fail(KYX_OVERLAY_RESULT_HOST_REFUSED, failure, args..., overlayId, hostId);
  }
  return KYX_OVERLAY_RESULT_OK;
}

}  // namespace

uint32_t KYXOverlayClient_SetPosition(uint32_t contextId, uint32_t overlayId, int32_t x,
                                      int32_t y) {
  ApiCall call(kLogTrace, "KYXOverlayClient_SetPosition()", "overlay(0x%x)  pos(%d,%d)", overlayId,
               x, y);
  // Coordinates travel in unsigned words with their bits unchanged: x = -5 is sent as 0xFFFFFFFB,
  // so it has to be read as signed to get -5 back.
  return ThroughHandler(call, contextId, overlayId, true,
                        Event(KYX_OVERLAY_WINDOW_POSITION_CHANGED, overlayId,
                              static_cast<uint32_t>(x), static_cast<uint32_t>(y)),
                        KYXOverlayClientOnWindowPositionChanged,
                        "OnWindowPositionChanged(%d,%d) failed for overlay(0x%x) hostId(%d)", x, y);
}

uint32_t KYXOverlayClient_SetSize(uint32_t contextId, uint32_t overlayId, int32_t width,
                                  int32_t height) {
  ApiCall call(kLogTrace, "KYXOverlayClient_SetSize()", "overlay(0x%x)  size(%dx%d)", overlayId,
               width, height);
  return ThroughHandler(call, contextId, overlayId, true,
                        Event(KYX_OVERLAY_WINDOW_SIZE_CHANGED, overlayId,
                              static_cast<uint32_t>(width), static_cast<uint32_t>(height)),
                        KYXOverlayClientOnWindowSizeChanged,
                        "OnWindowSizeChanged(%d,%d) failed for overlay(0x%x) hostId(%d)", width,
                        height);
}

uint32_t KYXOverlayClient_SetColorkey(uint32_t contextId, uint32_t overlayId, uint32_t colorkey) {
  ApiCall call(kLogDebug, "KYXOverlayClient_SetColorkey()", "overlay(0x%x)  colorkey(0x%08x)",
               overlayId, colorkey);
  return ThroughHandler(call, contextId, overlayId, true,
                        Event(KYX_OVERLAY_SET_COLOR_KEY, overlayId, colorkey),
                        KYXOverlayClientOnColorkeyChanged,
                        "OnColorkeyChanged(0x%08x) failed for overlay(0x%x) hostId(%d)", colorkey);
}

uint32_t KYXOverlayClient_SetLayer(uint32_t contextId, uint32_t overlayId, int32_t layer) {
  ApiCall call(kLogDebug, "KYXOverlayClient_SetLayer()", "overlay(0x%x)  layer(%d)", overlayId,
               layer);
  return ThroughHandler(call, contextId, overlayId, true,
                        Event(KYX_OVERLAY_LAYER_CHANGED, overlayId, static_cast<uint32_t>(layer)),
                        KYXOverlayClientOnLayerChanged,
                        "OnLayerChanged(%d) failed for overlay(0x%x) hostId(%d)", layer);
}

uint32_t KYXOverlayClient_EnableOverlay(uint32_t contextId, uint32_t overlayId) {
  ApiCall call(kLogDebug, "KYXOverlayClient_EnableOverlay()", "overlay(0x%x)", overlayId);
  // needLocal is false here and in DisableOverlay, so overlays not marked local can be enabled and
  // disabled as well.
  return ThroughHandler(call, contextId, overlayId, false, Event(KYX_OVERLAY_ENABLED, overlayId, 0),
                        KYXOverlayClientOnOverlayEnabled,
                        "OnOverlayEnabled() failed for overlay(0x%x) hostId(%d)");
}

uint32_t KYXOverlayClient_DisableOverlay(uint32_t contextId, uint32_t overlayId) {
  ApiCall call(kLogDebug, "KYXOverlayClient_DisableOverlay()", "overlay(0x%x)", overlayId);
  return ThroughHandler(
      call, contextId, overlayId, false, Event(KYX_OVERLAY_DISABLED, overlayId, 0),
      KYXOverlayClientOnOverlayDisabled, "OnOverlayDisabled() failed for overlay(0x%x) hostId(%d)");
}

uint32_t KYXOverlayClient_SetLayoutMode(uint32_t contextId, uint32_t overlayId, int32_t mode) {
  ApiCall call(kLogDebug, "KYXOverlayClient_SetLayoutMode()", "overlay(0x%x)  mode(%s)", overlayId,
               KYXOverlayLayoutModeToString(mode));
  // Checked before Begin, so a bad mode is INVALID even with an unknown context. Accepted modes
  // run from 0 to KYX_OVERLAY_LAYOUT_MAX - 1.
  if (mode < 0 || mode >= KYX_OVERLAY_LAYOUT_MAX) {
    return call.Fail(KYX_OVERLAY_RESULT_INVALID, "invalid layout mode(%d)", mode);
  }
  return ThroughHandler(
      call, contextId, overlayId, false,
      Event(KYX_OVERLAY_LAYOUT_MODE_CHANGED, overlayId, static_cast<uint32_t>(mode)),
      KYXOverlayClientOnLayoutModeChanged,
      "OnLayoutModeChanged(%s) failed for overlay(0x%x) hostId(%d)",
      KYXOverlayLayoutModeToString(mode));
}

uint32_t KYXOverlayClient_SetClipRegion(uint32_t contextId, uint32_t overlayId,
                                        const KYXOverlayRect* rects, int32_t count) {
  const char* kName = "KYXOverlayClient_SetClipRegion()";
  // The host must never read a count it was not given rectangles for.
  bool valid = count >= 0 && (rects != nullptr || count == 0);
  // This loop reads the rectangles before Begin has run, which is why valid is worked out first. A
  // count of 0 with null rects is valid.
  if (valid && LogLevelOn(kLogVerbose)) {
    for (int32_t i = 0; i < count; ++i) {
      const KYXOverlayRect& r = rects[i];
      WriteLog(kName, kLogVerbose, "Rect[%d] = (%4d ,%4d) - (%4d ,%4d)  %4d x%4d\n", i, r.left,
               r.top, r.right, r.bottom, r.right - r.left, r.bottom - r.top);
    }
  }
  ApiCall call(kLogTrace, kName, "overlay(0x%x)  nRects(%d)", overlayId, count);
  KYXOverlayClientOverlay* overlay = nullptr;
  uint32_t begun = call.Begin(contextId, overlayId, true, true, &overlay);
  if (begun != KYX_OVERLAY_RESULT_OK) return begun;
  // Reported only now, so that an unknown context or overlay is named first.
  if (!valid) return call.Fail(KYX_OVERLAY_RESULT_INVALID, "invalid clip region");
  const KYXOverlayHostInterface& host = Host();
  int32_t hostId = static_cast<int32_t>(overlay->hostId);
  if (host.version < 2 || host.SetClipRegion == nullptr) {
    return call.Fail(KYX_OVERLAY_RESULT_HOST_REFUSED,
                     "SetClipRegion(%d) failed for overlay(0x%x) hostId(%d) (V2 required)", count,
                     overlayId, hostId);
  }
  // valid has excluded negative counts, so the cast keeps the value; -1 would have become
  // 4294967295. A count of zero is passed on to the host.
  if (!host.SetClipRegion(overlay->hostId, rects, static_cast<uint32_t>(count))) {
    return call.Fail(KYX_OVERLAY_RESULT_HOST_REFUSED,
                     "SetClipRegion(%d) failed for overlay(0x%x) hostId(%d)", count, overlayId,
                     hostId);
  }
  return KYX_OVERLAY_RESULT_OK;
}

uint32_t KYXOverlayClient_Update_V2(uint32_t contextId, uint32_t overlayId, const void* pixels,
                                    uint32_t width, int32_t height, uint32_t pitch, uint32_t format,
                                    uint32_t flags) {
  ApiCall call(kLogVerbose, "KYXOverlayClient_Update_V2()",
               "overlay(0x%x)  ptr(0x%p)  format(%s)  size(%dx%d)  pitch(%d)  flags(0x%x)",
               overlayId, pixels, KYXOverlayFormatToString(static_cast<int32_t>(format)),
               static_cast<int32_t>(width), height, static_cast<int32_t>(pitch), flags);
  KYXOverlayClientOverlay* overlay = nullptr;
  uint32_t begun = call.Begin(contextId, overlayId, true, false, &overlay);
  if (begun != KYX_OVERLAY_RESULT_OK) return begun;
  // The record lives for this call only and points at the caller's pixels without copying them.
  // Just the two lowest flag bits pass: 7 becomes 3, and 4 becomes 0.
  KYXOverlayHostImage image{pixels, nullptr, width, height, pitch, format, flags & 3u};
  const KYXOverlayHostInterface& host = Host();
  if (host.SetImage == nullptr || !host.SetImage(overlay->hostId, &image)) {
    return call.Fail(
        KYX_OVERLAY_RESULT_INVALID, "SetImage(%s,%dx%d) failed for overlay(0x%x) hostId(%d)",
        KYXOverlayFormatToString(static_cast<int32_t>(format)), static_cast<int32_t>(width), height,
        overlayId, static_cast<int32_t>(overlay->hostId));
  }
  return KYX_OVERLAY_RESULT_OK;
}

uint32_t KYXOverlayClient_Update(uint32_t contextId, uint32_t overlayId, const void* pixels,
                                 uint32_t width, int32_t height, uint32_t pitch, KYX_BOOL flag) {
  return KYXOverlayClient_Update_V2(contextId, overlayId, pixels, width, height, pitch,
                                    KYX_OVERLAY_FORMAT_BGRX, flag ? 1u : 0u);
}

uint32_t KYXOverlayClient_GetInfo(uint32_t contextId, uint32_t overlayId, uint32_t version,
                                  KYXOverlayInfo_V2* info) {
  ApiCall call(kLogDebug, "KYXOverlayClient_GetInfo()", "overlay(0x%x)  version(%d)", overlayId,
               version);
  KYXOverlayClientOverlay* overlay = nullptr;
  uint32_t begun = call.Begin(contextId, overlayId, true, false, &overlay);
  if (begun != KYX_OVERLAY_RESULT_OK) return begun;
  if (info == nullptr) return call.Fail(KYX_OVERLAY_RESULT_INVALID, "pOverlayInfo is NULL");
  if (version == 1 && info->size != sizeof(KYXOverlayInfo)) {
    return call.Fail(KYX_OVERLAY_RESULT_INVALID, "pOverlayInfo is invalid");
  }
  KYXOverlayHostInfo hostInfo;
  std::memset(&hostInfo, 0, sizeof(hostInfo));
  const KYXOverlayHostInterface& host = Host();
  if (host.GetInfo == nullptr || !host.GetInfo(overlay->hostId, &hostInfo)) {
    return call.Fail(KYX_OVERLAY_RESULT_INVALID, "GetInfo() failed for overlay(0x%x) hostId(%d)",
                     overlayId, static_cast<int32_t>(overlay->hostId));
  }
  // Field by field: a version-1 caller's record ends after layoutMode.
  info->overlayId = overlay->overlayId;
  // Place, size and layout mode come from the host's answer; enabled, visible, colorkey and layer
  // come from the client's own record of the overlay.
  info->x = hostInfo.words[1];
  info->y = hostInfo.words[2];
  info->width = hostInfo.words[3];
  info->height = hostInfo.words[4];
  info->enabled = overlay->enabled;
  info->visible = overlay->visible;
  info->layoutMode =
      static_cast<uint32_t>(KYXOverlayLayoutModeToHost(static_cast<int32_t>(hostInfo.words[7])));
  if (version >= 2) {
    info->hostWord12 = hostInfo.words[12];
    info->colorkey = overlay->colorkey;
    info->layer = overlay->layer;
    info->hostByte13 = static_cast<uint8_t>(hostInfo.words[13] & 0xFF);
    info->size = 2;
  }
  return KYX_OVERLAY_RESULT_OK;
}

uint32_t KYXOverlayClient_GetInfo_V1(uint32_t contextId, uint32_t overlayId, KYXOverlayInfo* info) {
  // The cast works only as long as KYXOverlayInfo has the same leading fields as
  // KYXOverlayInfo_V2; passing version 1 keeps the writes within them.
  return KYXOverlayClient_GetInfo(contextId, overlayId, 1,
                                  reinterpret_cast<KYXOverlayInfo_V2*>(info));
}

uint32_t KYXOverlayClient_GetInfo_V2(uint32_t contextId, uint32_t overlayId,
                                     KYXOverlayInfo_V2* info) {
  return KYXOverlayClient_GetInfo(contextId, overlayId, 2, info);
}

uint32_t KYXOverlayClient_SendMsg(uint32_t contextId, uint32_t overlayId, const uint8_t* msg,
                                  int32_t length) {
  ApiCall call(kLogDebug, "KYXOverlayClient_SendMsg()", "overlay(0x%x)  msgLen(%d)", overlayId,
               length);
  KYXOverlayClientOverlay* overlay = nullptr;
  // needOverlay is false because overlay id 0 is allowed here and stands for no particular
  // overlay; a nonzero id is looked up below, under the same lock.
  uint32_t begun = call.Begin(contextId, overlayId, false, false, &overlay);
  if (begun != KYX_OVERLAY_RESULT_OK) return begun;
  KYXOverlayClientContext* context = call.context();
  uint32_t hostId = 0xFFFFFFFFu;
  if (overlayId != 0) {
    overlay = KYXOverlayClientFindOverlay(context, overlayId);
    if (overlay == nullptr) {
      return call.Fail(KYX_OVERLAY_RESULT_INVALID, "overlay(0x%x) not registered in context(%d)",
                       overlayId, contextId);
    }
    hostId = overlay->hostId;
  }
  if (context->manager == nullptr) {
    return call.Fail(KYX_OVERLAY_RESULT_NOT_INITIALIZED,
                     "OverlayHost API initialized in local mode");
  }
  // The sign test has to come first: the || stops there, so a negative length is never cast to a
  // huge unsigned size.
  if (length < 0 || !KYXOverlayMessageMgr_SendUserMsg(context->manager, overlayId, msg,
                                                      static_cast<uint32_t>(length))) {
    return call.Fail(KYX_OVERLAY_RESULT_INVALID,
                     "SendUserMsg(%d) failed for overlay(0x%x) hostId(%d)", length, overlayId,
                     static_cast<int32_t>(hostId));
  }
  return KYX_OVERLAY_RESULT_OK;
}

}  // namespace kyx

// Copies the table, so the caller's own need not outlive the call. While the API is initialized, a
// further call swaps the table and skips KYXOverlayApiInit.
KYX_EXPORT KYX_BOOL KYXOverlayHostPlugin_Init(const KYXOverlayHostInterface* table) {
  using namespace kyx;
  FunctionTrace trace(kLogInfo, "KYXOverlayHostPlugin_Init()", nullptr, "");
  if (table == nullptr) {
    trace.SetExitMessage(kLogError, "table is NULL");
    return KYX_FALSE;
  }
  KYXOverlayClientState& state = ClientState();
  if (state.initialized.load()) {
    // Live contexts keep their list: only the table changes.
    KYX_LOG(kLogWarn, "KYXOverlayHostPlugin_Init()", "already initialized, taking the new table\n");
    state.host = *table;
    return KYX_TRUE;
  }
  state.host = *table;
  if (!KYXOverlayApiInit()) return KYX_FALSE;
  // Raised last, since calls that see the flag go on to use the table and whatever
  // KYXOverlayApiInit set up. If that step fails, the flag stays down and KYXOverlayClient_Init
  // answers NOT_INITIALIZED.
  state.initialized.store(true);
  return KYX_TRUE;
}

KYX_EXPORT void KYXOverlayHostPlugin_Exit(void) {
  using namespace kyx;
  FunctionTrace trace(kLogInfo, "KYXOverlayHostPlugin_Exit()", nullptr, "");
  KYXOverlayClientState& state = ClientState();
  // Makes an exit without an init, or a second exit in a row, do nothing.
  if (!state.initialized.load()) return;
  KYXOverlayApiExit();
  state.initialized.store(false);
  // The function pointers become null, the value that CreateOverlay, Update_V2 and GetInfo test
  // for before they call the host.
  std::memset(&state.host, 0, sizeof(state.host));
}
