/*
 * Turns overlay event records into channel requests and arriving requests back into records. One
 * table of parameter lists drives both directions, so the writer and the reader agree on order and
 * type. A sender fills a zeroed record and runs KYXOverlayMessageMgrSend, which checks readiness,
 * makes a context, encodes the record into it and hands it to the transport. On the way in,
 * OnTransportMsgRecv decodes a context and calls the owner's callback only if decoding succeeded.
 * Both directions use the manager's variant and context tables, which Init fills before it creates
 * the transport, and the writer obeys the ready flag that OnTransportStateChanged sets.
 */
#include "overlay/message_mgr.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "kyxInterfaceIds.h"
#include "kyxRpcVariant.h"
#include "service/query_interface.h"

namespace kyx {

namespace {

// How a parameter travels. kBuffer and kArray are both blobs on the wire; they differ in which
// part of the record holds the bytes and in how the size is kept.
enum class Kind { kUInt32, kInt32, kBuffer, kArray };
// Where a parameter lives in the record. kFirst and kSecond are the two words of args, and the
// code relies on clip.nRects sharing storage with args.first, because nRects is read and written
// as kFirst.
enum class Field { kWindowId, kFirst, kSecond, kMsg, kRects };

// One entry of a parameter list. The name appears only in failure texts; on the wire a parameter
// is known by its position.
struct Param {
  const char* name;
  Kind kind;
  Field field;
};

// The parameter list of one event id. The list's order is the wire order, so moving an entry
// changes what a peer must send.
struct Layout {
  uint32_t eventId;
  const Param* params;
  int count;
};

constexpr Param kWindow = {"windowId", Kind::kUInt32, Field::kWindowId};

// The flags stand last because the reader may stop before them; an optional parameter in the
// middle would shift the positions of those behind it.
constexpr Param kReady[] = {
    kWindow, {"response", Kind::kUInt32, Field::kFirst}, {"flags", Kind::kUInt32, Field::kSecond}};
constexpr Param kRejected[] = {kWindow, {"reason", Kind::kUInt32, Field::kFirst}};
constexpr Param kCreateError[] = {kWindow, {"error", Kind::kUInt32, Field::kFirst}};
// No separate length is sent: the blob's own size becomes msg.length on the receiving side.
constexpr Param kUserMsg[] = {kWindow, {"msg", Kind::kBuffer, Field::kMsg}};
constexpr Param kRegistered[] = {
    kWindow, {"userArgs", Kind::kUInt32, Field::kFirst}, {"flags", Kind::kUInt32, Field::kSecond}};
constexpr Param kUserArgs[] = {kWindow, {"userArgs", Kind::kUInt32, Field::kFirst}};
// Coordinates are signed on the wire, so a window at x = -1920 arrives as -1920 although the
// record keeps it in an unsigned word.
constexpr Param kPosition[] = {
    kWindow, {"x", Kind::kInt32, Field::kFirst}, {"y", Kind::kInt32, Field::kSecond}};
constexpr Param kSize[] = {
    kWindow, {"width", Kind::kInt32, Field::kFirst}, {"height", Kind::kInt32, Field::kSecond}};
constexpr Param kWindowOnly[] = {kWindow};
constexpr Param kLayoutMode[] = {kWindow, {"layoutMode", Kind::kInt32, Field::kFirst}};
// nRects and the blob that holds the rectangles arrive as two independent values, so the reader
// compares them once both have been read.
constexpr Param kClip[] = {
    kWindow, {"nRects", Kind::kInt32, Field::kFirst}, {"ltrb", Kind::kArray, Field::kRects}};
constexpr Param kColorKey[] = {kWindow, {"colorkey", Kind::kUInt32, Field::kFirst}};

// The count comes from sizeof, so `params` must be a real array; a pointer would give a wrong
// count.
#define KYX_LAYOUT(id, params) \
  { id, params, static_cast<int>(sizeof(params) / sizeof(params[0])) }
// Ids without a row can be neither sent nor received. KYX_OVERLAY_STATE_CHANGE has none because it
// is raised locally by OnTransportStateChanged.
constexpr Layout kLayouts[] = {
    KYX_LAYOUT(KYX_OVERLAY_READY, kReady),
    KYX_LAYOUT(KYX_OVERLAY_REJECTED, kRejected),
    KYX_LAYOUT(KYX_OVERLAY_CREATE_ERROR, kCreateError),
    KYX_LAYOUT(KYX_OVERLAY_GUEST_USER_MSG, kUserMsg),
    KYX_LAYOUT(KYX_OVERLAY_WINDOW_REGISTERED, kRegistered),
    KYX_LAYOUT(KYX_OVERLAY_WINDOW_UNREGISTERED, kUserArgs),
    KYX_LAYOUT(KYX_OVERLAY_ENABLED, kUserArgs),
    KYX_LAYOUT(KYX_OVERLAY_DISABLED, kUserArgs),
    KYX_LAYOUT(KYX_OVERLAY_WINDOW_POSITION_CHANGED, kPosition),
    KYX_LAYOUT(KYX_OVERLAY_WINDOW_SIZE_CHANGED, kSize),
    KYX_LAYOUT(KYX_OVERLAY_WINDOW_OBSCURED, kWindowOnly),
    KYX_LAYOUT(KYX_OVERLAY_WINDOW_VISIBLE, kWindowOnly),
    KYX_LAYOUT(KYX_OVERLAY_LAYOUT_MODE_CHANGED, kLayoutMode),
    KYX_LAYOUT(KYX_OVERLAY_CLIENT_USER_MSG, kUserMsg),
    KYX_LAYOUT(KYX_OVERLAY_CLIP_REGION_CHANGED, kClip),
    KYX_LAYOUT(KYX_OVERLAY_SET_COLOR_KEY, kColorKey),
};
#undef KYX_LAYOUT

// A linear search over the short table. Null means the id has no parameter list, which the writer
// and the reader both report as a failure.
const Layout* FindLayout(uint32_t eventId) {
  for (const Layout& layout : kLayouts) {
    if (layout.eventId == eventId) return &layout;
  }
  return nullptr;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kUInt32:
      return "UINT32";
    case Kind::kInt32:
      return "INT32";
    case Kind::kBuffer:
      return "BUFFER";
    case Kind::kArray:
      return "ARRAY";
  }
  // Reached only by a value outside the enumerators; it keeps the function returning a printable
  // text.
  return "?";
}

// Buffers and arrays map to the same variant type, so the reader's type check cannot tell them
// apart; the position in the list does.
uint16_t KindType(Kind kind) {
  switch (kind) {
    case Kind::kUInt32:
      return KYX_VT_UI4;
    case Kind::kInt32:
      return KYX_VT_I4;
    default:
      return KYX_VT_BLOB;
  }
}

// Finds the 32-bit word for an integer parameter. Signed values are stored by their bits and cast
// back by readers. Call it only for kUInt32 and kInt32 parameters: kMsg and kRects would fall into
// the default and give args.second.
uint32_t* Word(KYXOverlayEvent* event, Field field) {
  switch (field) {
    case Field::kWindowId:
      return &event->windowId;
    case Field::kFirst:
      return &event->args.first;
    default:
      return &event->args.second;
  }
}

// The flags of these two may be left out by an older peer.
bool FlagsOptional(uint32_t eventId) {
  return eventId == KYX_OVERLAY_READY || eventId == KYX_OVERLAY_WINDOW_REGISTERED;
}

// Appends one parameter; false when the variant cannot be set or appended.
bool AppendParam(KYXOverlayMessageMgr* m, KYXRPC_ChannelCtx* context, const Param& param,
                 const KYXOverlayEvent* event) {
  _KYX_RPC_VARIANT v;
  m->variant.Variant_Init(&v);
  // Word and RpcBlob need non-const pointers; this function itself writes nothing through them.
  KYXOverlayEvent* record = const_cast<KYXOverlayEvent*>(event);
  bool set = false;
  switch (param.kind) {
    case Kind::kUInt32:
      set = m->variant.Variant_SetUI4(&v, *Word(record, param.field));
      break;
    case Kind::kInt32:
      // The cast restores the sign: a stored 0xFFFFFFFF is sent as -1.
      set = m->variant.Variant_SetI4(&v, static_cast<int32_t>(*Word(record, param.field)));
      break;
    case Kind::kBuffer: {
      uint32_t length = event->msg.length;
      // Leaving the switch here keeps `set` false, so nothing is appended and the blob never
      // claims more bytes than the limit.
      if (length > kOverlayMaxMsgBytes) break;
      RpcBlob blob{length, record->msg.data};
      set = m->variant.Variant_SetBlob(&v, &blob);
      break;
    }
    case Kind::kArray: {
      int32_t n = event->clip.nRects;
      // The range is checked before the size is computed, so a negative count cannot become a huge
      // unsigned size, and the largest blob is 64 * 16 = 1024 bytes.
      if (n < 0 || n > kOverlayMaxRects) break;
      RpcBlob blob{static_cast<uint32_t>(n) * 16u, reinterpret_cast<uint8_t*>(record->clip.rects)};
      set = m->variant.Variant_SetBlob(&v, &blob);
      break;
    }
  }
  // The append is tried only on a variant that was set. The clear below runs on success and
  // failure alike, so each Variant_Init has its Variant_Clear.
  bool appended = set && m->context.Context_AppendParam(context, &v);
  m->variant.Variant_Clear(&v);
  return appended;
}

}  // namespace

// Sets the command, then appends the listed parameters in order. After a failure the context may
// hold some of them, so the caller must discard it. The result is either a literal or the caller's
// `text`, and the latter is valid only as long as that buffer.
const char* KYXOverlayMessageMgrEncode(KYXOverlayMessageMgr* m, const KYXOverlayEvent* event,
                                       KYXRPC_ChannelCtx* context, char* text, size_t textSize) {
  m->context.Context_SetCommand(context, event->eventId);
  const Layout* layout = FindLayout(event->eventId);
  if (layout == nullptr) return "failed to send";
  for (int i = 0; i < layout->count; ++i) {
    const Param& param = layout->params[i];
    if (!AppendParam(m, context, param, event)) {
      // Failure texts end in "for" because the log puts the event name right after them, as in:
      // failed to set parameter "msg" for GUEST_USER_MSG.
      std::snprintf(text, textSize, "failed to set parameter \"%s\" for", param.name);
      return text;
    }
  }
  return nullptr;
}

const char* KYXOverlayMessageMgrDecode(KYXOverlayMessageMgr* m, KYXRPC_ChannelCtx* context,
                                       KYXOverlayEvent* event, char* text, size_t textSize) {
  // Clearing the whole record makes omitted flags read as 0 and lets the caller log a record whose
  // decoding stopped halfway.
  std::memset(event, 0, sizeof(*event));
  // Stored before the lookup, so that the log can name even an id that is refused.
  event->eventId = m->context.Context_GetCommand(context);
  const Layout* layout = FindLayout(event->eventId);
  if (layout == nullptr) return "failed to process";
  uint32_t count = m->context.Context_GetParamCount(context);
  // Byte size of the rectangle blob, kept for the check after the loop because the record itself
  // has no field for it here.
  uint32_t arrayBytes = 0;
  for (int i = 0; i < layout->count; ++i) {
    const Param& param = layout->params[i];
    // A READY request with two parameters stops here and keeps args.second at 0. Other events do
    // not get this allowance: a position without y goes on and fails in Context_GetParam.
    if (param.field == Field::kSecond && FlagsOptional(event->eventId) && count < 3) break;
    _KYX_RPC_VARIANT v;
    m->variant.Variant_Init(&v);
    // Failures are kept here and returned only after the variant has been cleared; returning from
    // inside the branches would skip that step.
    const char* failure = nullptr;
    if (!m->context.Context_GetParam(context, i, &v)) {
      std::snprintf(text, textSize, "failed to get parameter \"%s\" for", param.name);
      failure = text;
    } else if (v.type != KindType(param.kind)) {
      std::snprintf(text, textSize, "parameter \"%s\" is not a %s for", param.name,
                    KindName(param.kind));
      failure = text;
    } else if (param.kind == Kind::kUInt32 || param.kind == Kind::kInt32) {
      *Word(event, param.field) = v.value.ui4;
    } else if (v.value.blob.size > kOverlayMaxMsgBytes) {
      // This test must come before the copy. The limit of 1024 bytes fits both targets, since 64
      // rectangles of 16 bytes are also 1024 bytes.
      std::snprintf(text, textSize, "parameter \"%s\" is too big", param.name);
      failure = text;
    } else {
      uint8_t* target = param.kind == Kind::kBuffer ? event->msg.data
                                                    : reinterpret_cast<uint8_t*>(event->clip.rects);
      // An empty blob may come with a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (v.value.blob.size != 0 && v.value.blob.data != nullptr) {
        std::memcpy(target, v.value.blob.data, v.value.blob.size);
      }
      if (param.kind == Kind::kBuffer) {
        event->msg.length = v.value.blob.size;
      } else {
        arrayBytes = v.value.blob.size;
      }
    }
    m->variant.Variant_Clear(&v);
    if (failure != nullptr) return failure;
  }
  // A region must hold the desktop and the client area, and no more
  // rectangles than its blob carries: every reader relies on that.
  if (event->eventId == KYX_OVERLAY_CLIP_REGION_CHANGED) {
    // The value was stored through args.first by the loop above.
    int32_t n = event->clip.nRects;
    // The lower bound is tested first, so the cast sees only positive numbers. A blob of 96 bytes
    // holds 96 / 16 = 6 rectangles: nRects 6 passes and 7 is refused. The division rounds down, so
    // a partial rectangle does not count.
    if (n < 2 || n > kOverlayMaxRects || static_cast<uint32_t>(n) > arrayBytes / 16) {
      return "parameter \"nRects\" is out of range for";
    }
  }
  return nullptr;
}

// Writes one line for a record that was sent, received, ignored or refused; `verb` is the outcome
// or the failure text. It also gets records that failed to decode, so it must not trust their
// counts.
void KYXOverlayMessageMgrLog(const char* caller, const char* verb, uint64_t userData,
                             const KYXOverlayEvent* e) {
  // Leaves before any formatting when not even the lower of the two possible levels is on.
  if (!LogLevelOn(kLogDebug)) return;
  uint32_t id = e->eventId;
  bool chatty = id == KYX_OVERLAY_WINDOW_POSITION_CHANGED ||
                id == KYX_OVERLAY_WINDOW_SIZE_CHANGED || id == KYX_OVERLAY_CLIP_REGION_CHANGED;
  // Moves, resizes and clip changes are logged one step finer, which keeps them out of an ordinary
  // debug log.
  int level = chatty ? kLogTrace : kLogDebug;
  if (!LogLevelOn(level)) return;
  // Stays empty for an id without a case, so such a line carries only the verb and the name.
  char details[128] = "";
  switch (id) {
    case KYX_OVERLAY_READY:
      std::snprintf(details, sizeof(details), "overlay(0x%x) response(%d)", e->windowId,
                    static_cast<int32_t>(e->args.first));
      break;
    case KYX_OVERLAY_REJECTED:
      std::snprintf(details, sizeof(details), "overlay(0x%x) reason(%d)", e->windowId,
                    static_cast<int32_t>(e->args.first));
      break;
    case KYX_OVERLAY_CREATE_ERROR:
      std::snprintf(details, sizeof(details), "overlay(0x%x) error(%d)", e->windowId,
                    static_cast<int32_t>(e->args.first));
      break;
    case KYX_OVERLAY_GUEST_USER_MSG:
    case KYX_OVERLAY_CLIENT_USER_MSG:
      std::snprintf(details, sizeof(details), "len(%d)", static_cast<int32_t>(e->msg.length));
      break;
    case KYX_OVERLAY_WINDOW_REGISTERED:
    case KYX_OVERLAY_WINDOW_UNREGISTERED:
    case KYX_OVERLAY_ENABLED:
    case KYX_OVERLAY_DISABLED:
      std::snprintf(details, sizeof(details), "overlay(0x%x) userArgs(%d)", e->windowId,
                    static_cast<int32_t>(e->args.first));
      break;
    case KYX_OVERLAY_WINDOW_POSITION_CHANGED:
      std::snprintf(details, sizeof(details), "overlay(0x%x) pos(%d,%d)", e->windowId,
                    static_cast<int32_t>(e->args.first), static_cast<int32_t>(e->args.second));
      break;
    case KYX_OVERLAY_WINDOW_SIZE_CHANGED:
      std::snprintf(details, sizeof(details), "overlay(0x%x) size(%dx%d)", e->windowId,
                    static_cast<int32_t>(e->args.first), static_cast<int32_t>(e->args.second));
      break;
    case KYX_OVERLAY_WINDOW_OBSCURED:
    case KYX_OVERLAY_WINDOW_VISIBLE:
      std::snprintf(details, sizeof(details), "overlay(0x%x)", e->windowId);
      break;
    case KYX_OVERLAY_LAYOUT_MODE_CHANGED:
      std::snprintf(details, sizeof(details), "overlay(0x%x) mode(%s)", e->windowId,
                    KYXOverlayLayoutModeToString(static_cast<int32_t>(e->args.first)));
      break;
    case KYX_OVERLAY_CLIP_REGION_CHANGED:
      std::snprintf(details, sizeof(details), "overlay(0x%x) nRects(%d)", e->windowId,
                    e->clip.nRects);
      break;
    case KYX_OVERLAY_STATE_CHANGE:
      // Only the low byte of the word counts as the ready state.
      std::snprintf(details, sizeof(details), "isReady(%s)",
                    (e->args.first & 0xFF) != 0 ? "true" : "false");
      break;
    case KYX_OVERLAY_SET_COLOR_KEY:
      std::snprintf(details, sizeof(details), "overlay(0x%x) colorkey(0x%08x)", e->windowId,
                    e->args.first);
      break;
    default:
      break;
  }
  // User data from 0 to 99 is printed as a context number; larger values are left out. A manager
  // with 7 gets " in context 7", one with 100 gets no suffix.
  if (userData <= 99) {
    // snprintf ended the text within the buffer, so `used` is below its size and the remaining
    // space is at least one byte.
    size_t used = std::strlen(details);
    std::snprintf(details + used, sizeof(details) - used, " in context %d",
                  static_cast<int32_t>(userData));
  }
  const char* name = KYXOverlayEventToString(id);
  WriteLog(caller, level, "%s %s %s\n", verb, name, details);
  if (id == KYX_OVERLAY_CLIP_REGION_CHANGED && LogLevelOn(kLogVerbose)) {
    int32_t n = e->clip.nRects;
    // A refused region reaches this point with the peer's raw count, for example 65, while the
    // record holds 64 rectangles. A negative count needs no clamp because the loop then does not
    // run.
    if (n > kOverlayMaxRects) n = kOverlayMaxRects;
    for (int32_t i = 0; i < n; ++i) {
      const KYXOverlayRect& r = e->clip.rects[i];
      WriteLog(caller, kLogVerbose, "%s %s Rect[%d] = (%4d ,%4d) - (%4d ,%4d)  %4d x%4d\n", verb,
               name, i, r.left, r.top, r.right, r.bottom, r.right - r.left, r.bottom - r.top);
    }
  }
}

// Runs the steps in order until one fails, then logs the outcome in one line. Each step sets
// `failure`, so the log text and the returned bool always agree.
bool KYXOverlayMessageMgrSend(KYXOverlayMessageMgr* m, const KYXOverlayEvent* event) {
  const char* kCaller = "KYXOverlayMessageMgrSend()";
  // Must live until the log call below, since `failure` may point into it.
  char text[96];
  const char* failure = nullptr;
  KYXRPC_ChannelCtx* context = nullptr;
  // Also catches a null manager, so the later branches can use m->transport without a test of
  // their own.
  if (!KYXOverlayMessageMgr_IsReady(m)) {
    failure = "not ready to send";
  } else if (!KYXOverlayTransport_CreateMsg(m->transport, &context)) {
    failure = "failed to create context for";
  } else {
    failure = KYXOverlayMessageMgrEncode(m, event, context, text, sizeof(text));
    // Sending is tried only after complete encoding; both kinds of failure then share the one
    // cleanup below.
    if (failure == nullptr && !KYXOverlayTransport_SendMsg(m->transport, context)) {
      failure = "failed to send";
    }
    // A context that was sent belongs to the channel; one that was not is
    // never sent in part.
    if (failure != nullptr) KYXOverlayTransport_DestroyMsg(m->transport, context);
  }
  KYXOverlayMessageMgrLog(kCaller, failure != nullptr ? failure : "sent",
                          m != nullptr ? m->userData : 0, event);
  return failure == nullptr;
}

// `manager` is the pointer that Init gave to the transport. The record lives on this stack frame,
// so a callback that wants to keep it must copy it.
void OnTransportMsgRecv(void* manager, KYXRPC_ChannelCtx* context) {
  auto* m = static_cast<KYXOverlayMessageMgr*>(manager);
  KYXOverlayEvent event;
  char text[96];
  const char* failure = KYXOverlayMessageMgrDecode(m, context, &event, text, sizeof(text));
  KYXOverlayMessageMgrLog("OnTransportMsgRecv()", failure != nullptr ? failure : "received",
                          m->userData, &event);
  // A record that failed to decode is logged and dropped; the owner gets no notice of it.
  if (failure == nullptr && m->callback != nullptr) m->callback(m->userData, &event);
}

// Turns a transport state into a STATE_CHANGE record, but only when it differs from the stored
// one. The separate load and store rely on calls coming from one thread.
void OnTransportStateChanged(void* manager, uint8_t ready) {
  auto* m = static_cast<KYXOverlayMessageMgr*>(manager);
  KYXOverlayEvent event;
  std::memset(&event, 0, sizeof(event));
  event.eventId = KYX_OVERLAY_STATE_CHANGE;
  // Nonzero values become 1, so two different nonzero states do not look like a change.
  event.args.first = ready != 0 ? 1 : 0;
  uint8_t flag = ready != 0 ? 1 : 0;
  if (m->ready.load() == flag) {
    KYXOverlayMessageMgrLog("OnTransportStateChanged()", "ignoring", m->userData, &event);
    return;
  }
  // Stored before the callback runs, so an owner that sends from inside its callback already finds
  // the manager ready.
  m->ready.store(flag);
  KYXOverlayMessageMgrLog("OnTransportStateChanged()", "received", m->userData, &event);
  if (m->callback != nullptr) m->callback(m->userData, &event);
}

// Builds the manager step by step and publishes it in *out only at the end; after a failure *out
// is null, provided `out` itself was not.
bool KYXOverlayMessageMgr_Init(KYXOverlayEventCallback callback, uint64_t userData, uint8_t guest,
                               KYXOverlayMessageMgr** out) {
  const char* kName = "KYXOverlayMessageMgr_Init()";
  if (out == nullptr) return false;
  *out = nullptr;
  auto* m = new (std::nothrow) KYXOverlayMessageMgr;
  if (m == nullptr) {
    KYX_LOG(kLogDebug, kName, "failed to allocate KYXOverlayMessageMgr object\n");
    return false;
  }
  // These fields and both tables are set before the transport exists, because its callbacks use
  // them through the manager pointer.
  m->callback = callback;
  m->userData = userData;
  m->guest = guest;
  GUID variantId = IID_KYXRPC_VariantInterface_V1;
  GUID contextId = IID_KYXRPC_ChannelContextInterface_V1;
  if (!KYXService_QueryInterface(&variantId, &m->variant)) {
    KYX_LOG(kLogDebug, kName, "failed to get KYXRPC_VariantInterface\n");
    // No transport has been made yet, so deleting the object is enough.
    delete m;
    return false;
  }
  if (!KYXService_QueryInterface(&contextId, &m->context)) {
    KYX_LOG(kLogDebug, kName, "failed to get KYXRPC_ChannelContextInterface\n");
    delete m;
    return false;
  }
  if (!KYXOverlayTransport_Init(OnTransportStateChanged, OnTransportMsgRecv, m, guest,
                                &m->transport)) {
    KYX_LOG(kLogDebug, kName, "failed to initialize transport\n");
    // Uses the full exit because m->transport may or may not be set after a failed call; Exit
    // handles both.
    KYXOverlayMessageMgr_Exit(m);
    return false;
  }
  *out = m;
  return true;
}

bool KYXOverlayMessageMgr_Exit(KYXOverlayMessageMgr* m) {
  if (m == nullptr) return true;
  // The transport goes first because it holds the manager as its callback argument and must not
  // outlive it.
  if (m->transport != nullptr) KYXOverlayTransport_Exit(m->transport);
  delete m;
  return true;
}

bool KYXOverlayMessageMgr_IsReady(KYXOverlayMessageMgr* m) {
  return m != nullptr && m->ready.load() != 0;
}

namespace {

// Starts each sender's record from zero, so fields that a sender leaves alone do not carry stack
// contents.
KYXOverlayEvent Record(uint32_t eventId, uint32_t windowId) {
  KYXOverlayEvent event;
  std::memset(&event, 0, sizeof(event));
  event.eventId = eventId;
  event.windowId = windowId;
  return event;
}

// Shared path of the senders that need at most two words. Words missing from the event's parameter
// list are not sent, so callers pass 0 for them.
bool SendArgs(KYXOverlayMessageMgr* m, uint32_t eventId, uint32_t windowId, uint32_t first,
              uint32_t second) {
  KYXOverlayEvent event = Record(eventId, windowId);
  event.args.first = first;
  event.args.second = second;
  return KYXOverlayMessageMgrSend(m, &event);
}

}  // namespace

// Sends 1 as the flags. The result is dropped here, so a failure shows only in the log.
void KYXOverlayMessageMgr_OverlayReady(KYXOverlayMessageMgr* m, uint32_t windowId,
                                       uint32_t response) {
  SendArgs(m, KYX_OVERLAY_READY, windowId, response, 1);
}

void KYXOverlayMessageMgr_OverlayRejected(KYXOverlayMessageMgr* m, uint32_t windowId,
                                          uint32_t reason) {
  SendArgs(m, KYX_OVERLAY_REJECTED, windowId, reason, 0);
}

void KYXOverlayMessageMgr_OverlayCreateError(KYXOverlayMessageMgr* m, uint32_t windowId,
                                             uint32_t error) {
  SendArgs(m, KYX_OVERLAY_CREATE_ERROR, windowId, error, 0);
}

// Also sends flags of 1, but reports to the caller whether the request was handed on.
bool KYXOverlayMessageMgr_WindowRegistered(KYXOverlayMessageMgr* m, uint32_t windowId,
                                           uint32_t userArgs) {
  return SendArgs(m, KYX_OVERLAY_WINDOW_REGISTERED, windowId, userArgs, 1);
}

bool KYXOverlayMessageMgr_WindowUnregistered(KYXOverlayMessageMgr* m, uint32_t windowId,
                                             uint32_t userArgs) {
  return SendArgs(m, KYX_OVERLAY_WINDOW_UNREGISTERED, windowId, userArgs, 0);
}

void KYXOverlayMessageMgr_OverlayEnabled(KYXOverlayMessageMgr* m, uint32_t windowId,
                                         uint32_t userArgs) {
  SendArgs(m, KYX_OVERLAY_ENABLED, windowId, userArgs, 0);
}

void KYXOverlayMessageMgr_OverlayDisabled(KYXOverlayMessageMgr* m, uint32_t windowId,
                                          uint32_t userArgs) {
  SendArgs(m, KYX_OVERLAY_DISABLED, windowId, userArgs, 0);
}

// The casts keep the bits, and AppendParam turns them back into signed values before they are
// sent.
void KYXOverlayMessageMgr_WindowPositionChanged(KYXOverlayMessageMgr* m, uint32_t windowId,
                                                int32_t x, int32_t y) {
  SendArgs(m, KYX_OVERLAY_WINDOW_POSITION_CHANGED, windowId, static_cast<uint32_t>(x),
           static_cast<uint32_t>(y));
}

void KYXOverlayMessageMgr_WindowSizeChanged(KYXOverlayMessageMgr* m, uint32_t windowId,
                                            int32_t width, int32_t height) {
  SendArgs(m, KYX_OVERLAY_WINDOW_SIZE_CHANGED, windowId, static_cast<uint32_t>(width),
           static_cast<uint32_t>(height));
}

// The parameter list holds the window id alone; both zeros stay local.
void KYXOverlayMessageMgr_WindowObscured(KYXOverlayMessageMgr* m, uint32_t windowId) {
  SendArgs(m, KYX_OVERLAY_WINDOW_OBSCURED, windowId, 0, 0);
}

void KYXOverlayMessageMgr_WindowVisible(KYXOverlayMessageMgr* m, uint32_t windowId) {
  SendArgs(m, KYX_OVERLAY_WINDOW_VISIBLE, windowId, 0, 0);
}

void KYXOverlayMessageMgr_LayoutModeChanged(KYXOverlayMessageMgr* m, uint32_t windowId,
                                            int32_t layoutMode) {
  SendArgs(m, KYX_OVERLAY_LAYOUT_MODE_CHANGED, windowId, static_cast<uint32_t>(layoutMode), 0);
}

// The key is sent unsigned, so 0xFF000001 travels as 4278190081 and not as a negative number.
void KYXOverlayMessageMgr_SetColorKey(KYXOverlayMessageMgr* m, uint32_t windowId,
                                      uint32_t colorkey) {
  SendArgs(m, KYX_OVERLAY_SET_COLOR_KEY, windowId, colorkey, 0);
}

bool KYXOverlayMessageMgr_SendUserMsg(KYXOverlayMessageMgr* m, uint32_t windowId,
                                      const uint8_t* msg, uint32_t length) {
  const char* kName = "KYXOverlayMessageMgr_SendUserMsg()";
  // A null message is refused even when the length is 0; an empty message needs a valid pointer.
  if (msg == nullptr) {
    KYX_LOG(kLogDebug, kName, "msg == NULL\n");
    return false;
  }
  // Must precede the copy below, which writes `length` bytes into the record. Here too long means
  // refused, not cut.
  if (length > kOverlayMaxMsgBytes) {
    KYX_LOG(kLogDebug, kName, "message length is %u, max is %u\n", length, kOverlayMaxMsgBytes);
    return false;
  }
  // The manager's role picks the id. The role is read before the writer's null check, so this
  // sender needs a non-null manager.
  KYXOverlayEvent event =
      Record(m->guest ? KYX_OVERLAY_CLIENT_USER_MSG : KYX_OVERLAY_GUEST_USER_MSG, windowId);
  if (length != 0) std::memcpy(event.msg.data, msg, length);
  event.msg.length = length;
  return KYXOverlayMessageMgrSend(m, &event);
}

bool KYXOverlayMessageMgr_ClipRegionChanged(KYXOverlayMessageMgr* m, uint32_t windowId,
                                            const KYXOverlayRect* desktop,
                                            const KYXOverlayRect* clientArea,
                                            const KYXOverlayRect* visible, int32_t count) {
  const char* kName = "KYXOverlayMessageMgr_ClipRegionChanged()";
  if (visible == nullptr) {
    KYX_LOG(kLogDebug, kName, "pClipRects == NULL\n");
    return false;
  }
  // Too many rectangles are cut and the rest is sent: 70 become 62, which leaves two slots for the
  // desktop and the client area.
  if (count > kOverlayMaxVisibleRects) {
    KYX_LOG(kLogDebug, kName, "number of rectangles is %d, max is %d\n", count,
            kOverlayMaxVisibleRects);
    count = kOverlayMaxVisibleRects;
  }
  // A negative count is treated as no visible rectangles, which still gives a valid region of two.
  if (count < 0) count = 0;
  KYXOverlayEvent event = Record(KYX_OVERLAY_CLIP_REGION_CHANGED, windowId);
  // The fixed two are included in the count: 62 visible ones give 64, the most a reader accepts.
  event.clip.nRects = count + 2;
  // A null desktop or client area leaves its slot as a zero rectangle, so the visible ones still
  // start at index 2.
  if (desktop != nullptr) event.clip.rects[0] = *desktop;
  if (clientArea != nullptr) event.clip.rects[1] = *clientArea;
  if (count > 0) std::memcpy(&event.clip.rects[2], visible, sizeof(KYXOverlayRect) * count);
  return KYXOverlayMessageMgrSend(m, &event);
}

}  // namespace kyx
