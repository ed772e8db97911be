/*
 * Carries overlay messages between a guest and its peer over one channel object for each
 * transport, and tells the owner when messages can flow. The service is handed a numeric id
 * instead of a pointer, and each callback looks that id up in a process-wide map, so one that
 * arrives after the transport is forgotten finds nothing and returns. A guest makes its channel
 * object when the channel connects; the other side waits until the peer's object of the same name
 * is announced. Sending raises a pending count that the done or abort callback lowers, and exit
 * waits a bounded time for that count to reach 0.
 */
#include "overlay/transport.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "foundation/log.h"
#include "foundation/no_destructor.h"
#include "kyxInterfaceIds.h"
#include "overlay/overlay_event.h"
#include "service/query_interface.h"

namespace kyx {

// When true, KYXOverlayTransport_Exit neither polls nor waits for pending messages; it goes
// straight to teardown.
std::atomic<bool> gOverlayHostPluginExiting{false};

namespace {

// Starts at 1, so the 0 in an idle InvokeWatch matches no transport until the counter wraps.
std::atomic<uint32_t> gNextTransportId{1};

// The lock guards the map itself, not the transports in it. The pointers are not owned:
// KYXOverlayTransport_Exit takes the entry out and then deletes the transport.
struct TransportMap {
  QXMutex lock;
  std::map<uint32_t, KYXOverlayTransport*> byId;
};

// Made on first use (at the latest by the first transport) and never
// destroyed: a callback during process exit may still look an id up.
TransportMap& Map() {
  static NoDestructor<TransportMap> map;
  return *map;
}

uint32_t IdOf(void* userData) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userData));
}

// The id itself travels in the pointer's bits: transport 7 is passed as the pointer value 7, which
// must never be dereferenced, and IdOf turns it back into 7.
void* AsUserData(uint32_t id) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

// The transport of a callback's id, or null after "Invalid transport id".
KYXOverlayTransport* Lookup(void* userData, const char* caller) {
  uint32_t id = IdOf(userData);
  KYXOverlayTransport* transport = FindTransport(id);
  if (transport == nullptr) KYX_LOG(kLogWarn, caller, "Invalid transport id(%d)", id);
  return transport;
}

// The description of a pending count in the log lines.
struct PendingText {
  // Returned by value, so a log line can use the text after the transport's lock is released.
  char text[48];
};

PendingText Describe(int32_t count, bool unexpected) {
  PendingText out;
  if (unexpected) {
    std::snprintf(out.text, sizeof(out.text), " (unexpected message)");
  } else {
    // A count of 1 gives " (1 message pending)", while 0 and 2 take the plural.
    std::snprintf(out.text, sizeof(out.text), " (%d message%s pending)", count,
                  count == 1 ? "" : "s");
  }
  return out;
}

// Moves the pending count by `delta` under the lock, keeps the event set
// exactly when it is 0, and describes the result.
PendingText MovePending(KYXOverlayTransport* t, int32_t delta) {
  // Count and event change under one lock, so two threads cannot leave the event set while a
  // message is still counted.
  std::lock_guard<QXMutex> hold(*t->lock);
  t->pendingCount += delta;
  bool unexpected = false;
  // A completion that matches no counted request would take 0 to -1. The count goes back to 0 and
  // the log line says "unexpected message", so the next send still counts from 0 to 1.
  if (t->pendingCount < 0) {
    t->pendingCount = 0;
    unexpected = true;
  }
  if (t->pendingCount == 0) {
    t->pendingEvent->Set();
  } else {
    t->pendingEvent->Reset();
  }
  return Describe(t->pendingCount, unexpected);
}

// What the sending thread is invoking right now: the channel core calls the
// abort callback of a request it refuses before Invoke returns, on the
// calling thread, so a refusal without that call is seen here.
struct InvokeWatch {
  uint32_t transportId = 0;
  uint32_t requestId = 0;
  bool active = false;
  bool aborted = false;
};
// One for each thread, so an abort that arrives on another thread during Invoke is not taken for
// the refusal of this thread's request.
thread_local InvokeWatch tInvoke;

void LogState(const char* caller, uint32_t id, int32_t current, int32_t transient,
              const char* (*name)(int32_t)) {
  if (!LogLevelOn(kLogDebug)) return;
  if (current != transient) {
    // The transient (reported) state first, then the current one.
    char first[32];
    // Copied, cut to 31 characters, before name is called again, so the second call cannot change
    // the first text.
    std::snprintf(first, sizeof(first), "%s", name(transient));
    WriteLog(caller, kLogDebug, "Transport%d - %s/%s\n", id, first, name(current));
  } else {
    WriteLog(caller, kLogDebug, "Transport%d - %s\n", id, name(current));
  }
}

// On failure channelObject stays as it was and nothing is retried here; a later channel or peer
// callback has to bring another attempt. The object's sink may already run inside the create call,
// before the handle is stored.
void CreateChannelObject(KYXOverlayTransport* t, const char* caller) {
  KYXRPC_ChannelObj* object = nullptr;
  if (t->object.Channel_CreateChannelObject(t->objectName, &t->objectSink, AsUserData(t->id),
                                            KYX_OBJECT_OPTION_ANY_THREAD, &object)) {
    t->channelObject.store(object);
    KYX_LOG(kLogDebug, caller, "Transport%d - channel object created\n", t->id);
  } else {
    KYX_LOG(kLogDebug, caller, "Transport%d - failed to create channel object\n", t->id);
  }
}

// Destroys the transport's object when its state is DISCONNECTED.
void DropDisconnectedObject(KYXOverlayTransport* t, const char* caller) {
  KYXRPC_ChannelObj* object = t->channelObject.load();
  if (object == nullptr ||
      t->object.ChannelObj_GetObjectState(object) != KYX_OBJECT_STATE_DISCONNECTED) {
    return;
  }
  // Cleared before the destroy call, so a sender that loads the handle from now on reads null and
  // reports not ready.
  t->channelObject.store(nullptr);
  if (t->object.Channel_DestroyChannelObject(object)) {
    KYX_LOG(kLogDebug, caller, "Transport%d - destroyed channel\n", t->id);
  } else {
    KYX_LOG(kLogDebug, caller, "Transport%d - failed to destroy channel\n", t->id);
  }
}

// Repeats are not filtered: one lost channel can report 0 several times, through the connection,
// channel and object callbacks, so the owner's callback must accept that.
void NotReady(KYXOverlayTransport* t) {
  if (t->stateCallback != nullptr) t->stateCallback(t->userData, 0);
}

bool QueryTable(const GUID& id, void* table) {
  return KYXService_QueryInterface(&id, table) != KYX_FALSE;
}

}  // namespace

void TrackTransport(KYXOverlayTransport* transport) {
  TransportMap& map = Map();
  std::lock_guard<QXMutex> hold(map.lock);
  map.byId[transport->id] = transport;
  KYX_LOG(kLogDebug, "TrackTransport()", "Transport%d added to map\n", transport->id);
}

// An id that is not in the map is logged and otherwise ignored.
void ForgetTransport(uint32_t id) {
  TransportMap& map = Map();
  std::lock_guard<QXMutex> hold(map.lock);
  if (map.byId.erase(id) != 0) {
    KYX_LOG(kLogDebug, "ForgetTransport()", "Transport%d removed from map\n", id);
  } else {
    KYX_LOG(kLogDebug, "ForgetTransport()", "Transport%d not in map\n", id);
  }
}

KYXOverlayTransport* FindTransport(uint32_t id) {
  TransportMap& map = Map();
  std::lock_guard<QXMutex> hold(map.lock);
  auto it = map.byId.find(id);
  return it != map.byId.end() ? it->second : nullptr;
}

// On success *out owns a transport that must be ended with KYXOverlayTransport_Exit; on failure it
// is null and everything made so far is released. The owner's callbacks can run before this
// returns.
bool KYXOverlayTransport_Init(KYXOverlayTransportStateCallback stateCallback,
                              KYXOverlayTransportMsgCallback msgCallback, void* userData,
                              uint8_t guest, KYXOverlayTransport** out) {
  const char* kName = "KYXOverlayTransport_Init()";
  if (out == nullptr) return false;
  *out = nullptr;
  uint32_t id = gNextTransportId.fetch_add(1);
  auto* t = new (std::nothrow) KYXOverlayTransport;
  if (t == nullptr) {
    KYX_LOG(kLogWarn, kName, "failed to allocate KYXOverlayTransport object\n");
    return false;
  }
  t->id = id;
  t->stateCallback = stateCallback;
  t->msgCallback = msgCallback;
  t->userData = userData;
  t->guest = guest;
  // Until TrackTransport runs, neither the map nor the service knows the transport, so a plain
  // delete undoes these failures. Later ones go through KYXOverlayTransport_Exit.
  try {
    t->lock = std::make_unique<QXMutex>();
  } catch (const std::bad_alloc& e) {
    KYX_LOG(kLogWarn, kName, "failed to create KYXOverlayTransport mutex reason: %s\n", e.what());
    delete t;
    return false;
  }
  try {
    t->pendingEvent = std::make_unique<QXEvent>(true, false);
  } catch (const std::bad_alloc& e) {
    KYX_LOG(kLogWarn, kName, "failed to create KYXOverlayTransport QxCond reason: %s\n", e.what());
    delete t;
    return false;
  }
  // Nothing is pending yet, and the event must be set exactly when the count is 0. Left unset, an
  // exit without any traffic would go through all its waiting rounds.
  t->pendingEvent->Set();
  t->pendingCount = 0;
  t->channelSink = {nullptr, OnConnectionStateChanged, OnChannelStateChanged,
                    OnPeerChannelObjectCreated};
  t->objectSink = {1, OnMsgInvoke, OnChannelObjectStateChanged};
  t->requestCallback = {1, OnMsgDone, OnMsgAbort};
  // This value means that no sink is registered, and exit then skips the unregister call.
  t->sinkId = 0xFFFFFFFFu;
  // Must come before the sink is registered, because a callback that arrives at once can find the
  // transport only through the map.
  TrackTransport(t);

  const struct {
    GUID id;
    void* table;
    const char* text;
  } tables[] = {
      {IID_KYXService_ChannelInterface_V1, &t->channel,
       "Transport%d - failed to get KYXService_ChannelInterface\n"},
      {IID_KYXRPC_ChannelObjectInterface_V4, &t->object,
       "Transport%d - failed to get KYXRPC_ChannelObjectInterface\n"},
      {IID_KYXRPC_ChannelContextInterface_V1, &t->context,
       "Transport%d - failed to get KYXRPC_ChannelContextInterface\n"},
      {IID_KYXRPC_VariantInterface_V1, &t->variant,
       "Transport%d - failed to get KYXRPC_VariantInterface\n"},
  };
  for (const auto& table : tables) {
    if (!QueryTable(table.id, table.table)) {
      KYX_LOG(kLogWarn, kName, table.text, id);
      // Exit copes with a half-made transport: it tests Channel_Poll, the channel object and
      // sinkId before using each, and the event is already set, so its first wait ends at once.
      KYXOverlayTransport_Exit(t);
      return false;
    }
  }
  if (!t->channel.Channel_RegisterChannelNotifySink(&t->channelSink, id, &t->sinkId)) {
    KYX_LOG(kLogWarn, kName, "Transport%d - failed to register channel sink\n", id);
    // Put back in case the failed call wrote to it, so exit does not unregister a sink that was
    // never accepted.
    t->sinkId = 0xFFFFFFFFu;
    KYXOverlayTransport_Exit(t);
    return false;
  }
  // The caller's pointer is set before the simulated callbacks below, since creating the object
  // there can reach the owner's state callback while this function is still running.
  KYX_LOG(kLogDebug, kName, "Transport%d is ready\n", id);
  *out = t;

  // A channel that is already up announced itself before the sink existed.
  if (t->channel.Channel_GetChannelState() == KYX_STATE_CONNECTED) {
    KYX_LOG(kLogDebug, kName, "Transport%d - simulating OnChannelStateChanged() callback\n", id);
    // This has an effect on a guest, which creates its object here. For the other side, CONNECTED
    // for both states changes nothing, and the peer check below does the work instead.
    OnChannelStateChanged(AsUserData(id), KYX_STATE_CONNECTED, KYX_STATE_CONNECTED, nullptr);
    if (t->object.ChannelObj_GetObjectStateByName(kOverlayObjectName) ==
        KYX_OBJECT_STATE_PEER_ONLY) {
      KYX_LOG(kLogDebug, kName, "Transport%d - simulating OnPeerChannelObjectCreated() callback\n",
              id);
      OnPeerChannelObjectCreated(AsUserData(id), kOverlayObjectName, nullptr);
    }
  }
  return true;
}

// Returns true in every case, null included, and the pointer is dead afterwards. The order
// matters: wait for replies, leave the map, destroy the object, unregister the sink, then free the
// memory.
bool KYXOverlayTransport_Exit(KYXOverlayTransport* t) {
  const char* kName = "KYXOverlayTransport_Exit()";
  if (t == nullptr) return true;
  bool exiting = gOverlayHostPluginExiting.load();
  if (!exiting && t->channel.Channel_Poll != nullptr) {
    // At most 100 rounds, each polling the channel and then waiting on the event; a wait result
    // other than -1 ends the loop. With nothing pending, the first round is enough.
    for (int i = 0; i < 100; ++i) {
      t->channel.Channel_Poll();
      if (t->pendingEvent->Wait(100) != -1) break;
    }
  }
  int32_t pending = KYXOverlayTransport_PendingCount(t);
  if (pending != 0) {
    KYX_LOG(kLogDebug, kName, "Transport%d - %d messages still pending%s\n", t->id, pending,
            exiting ? " because I'm exiting" : "");
  }
  // From here a late done, abort or state callback finds no transport, so it neither moves the
  // count nor reaches the owner. Destroying the object below therefore sends the owner no final
  // "not ready".
  ForgetTransport(t->id);
  // The exchange hands the handle to one caller, so a state callback doing the same at that moment
  // gets null and does not destroy it a second time.
  if (KYXRPC_ChannelObj* object = t->channelObject.exchange(nullptr)) {
    if (t->object.Channel_DestroyChannelObject(object)) {
      KYX_LOG(kLogDebug, kName, "Transport%d - destroyed channel\n", t->id);
    } else {
      KYX_LOG(kLogWarn, kName, "Transport%d - failed to destroy channel\n", t->id);
    }
  }
  if (t->sinkId != 0xFFFFFFFFu) {
    if (t->channel.Channel_UnregisterChannelNotifySink(t->sinkId)) {
      KYX_LOG(kLogDebug, kName, "Transport%d - unregistered channel sink\n", t->id);
    } else {
      KYX_LOG(kLogWarn, kName, "Transport%d - failed to unregister channel sink\n", t->id);
    }
    t->sinkId = 0xFFFFFFFFu;
  }
  delete t;
  return true;
}

int32_t KYXOverlayTransport_PendingCount(KYXOverlayTransport* t) {
  std::lock_guard<QXMutex> hold(*t->lock);
  return t->pendingCount;
}

// Returns false and leaves *context untouched while there is no channel object. Having an object
// does not mean the peer is connected; the state callback reports that.
bool KYXOverlayTransport_CreateMsg(KYXOverlayTransport* t, KYXRPC_ChannelCtx** context) {
  KYXRPC_ChannelObj* object = t->channelObject.load();
  if (object == nullptr) {
    KYX_LOG(kLogDebug, "KYXOverlayTransport_CreateMsg()", "Transport%d - not ready\n", t->id);
    return false;
  }
  return t->object.ChannelObj_CreateContext(object, context) != KYX_FALSE;
}

void KYXOverlayTransport_DestroyMsg(KYXOverlayTransport* t, KYXRPC_ChannelCtx* context) {
  t->object.ChannelObj_DestroyContext(context);
}

// True means that Invoke accepted the request, not that the peer answered; the outcome arrives
// later in OnMsgDone or OnMsgAbort.
bool KYXOverlayTransport_SendMsg(KYXOverlayTransport* t, KYXRPC_ChannelCtx* context) {
  const char* kName = "KYXOverlayTransport_SendMsg()";
  // Read before Invoke, so the context is not touched again once it has been handed over.
  uint32_t requestId = t->context.Context_GetId(context);
  KYXRPC_ChannelObj* object = t->channelObject.load();
  if (object == nullptr) {
    KYX_LOG(kLogDebug, kName, "Transport%d - failed to send Request%d (transport not ready)\n",
            t->id, requestId);
    return false;
  }
  // Counted before Invoke, because the reply may arrive before Invoke returns. Counting afterwards
  // would let the reply take 0 to -1, corrected to 0, and then leave the count at 1 with nothing
  // outstanding.
  PendingText pending = MovePending(t, +1);
  // Saved and restored so that a send made by a callback inside this Invoke does not wipe out the
  // outer send's record.
  InvokeWatch outer = tInvoke;
  tInvoke = {t->id, requestId, true, false};
  bool sent = t->object.ChannelObj_Invoke(object, context, &t->requestCallback,
                                          AsUserData(t->id)) != KYX_FALSE;
  bool aborted = tInvoke.aborted;
  tInvoke = outer;
  if (sent) {
    KYX_LOG(kLogDebug, kName, "Transport%d - sent Request%d%s\n", t->id, requestId, pending.text);
    return true;
  }
  KYX_LOG(kLogDebug, kName, "Transport%d - failed to send Request%d (Invoke failed)\n", t->id,
          requestId);
  // A refusal that called no abort would leave the count raised for good
  // (and every exit waiting its full time): take it back here.
  if (!aborted) MovePending(t, -1);
  return false;
}

// Reports the loss of the connection but never readiness, which comes from the channel object's
// own CONNECTED state.
void OnConnectionStateChanged(void* userData, int32_t current, int32_t transient, void*) {
  const char* kName = "OnConnectionStateChanged()";
  KYXOverlayTransport* t = Lookup(userData, kName);
  if (t == nullptr) return;
  LogState(kName, t->id, current, transient, KYXOverlayConnectionStateToString);
  if (current != KYX_STATE_CONNECTED) NotReady(t);
}

void OnChannelStateChanged(void* userData, int32_t current, int32_t transient, void*) {
  const char* kName = "OnChannelStateChanged()";
  KYXOverlayTransport* t = Lookup(userData, kName);
  if (t == nullptr) return;
  LogState(kName, t->id, current, transient, KYXOverlayChannelStateToString);
  // For a guest, transient CONNECTED with current CONNECTED creates the object if there is none.
  // Transient CONNECTED with another current state reports not ready but keeps the object. Another
  // transient state destroys the object, and the check after this block still reports not ready if
  // current is not CONNECTED.
  if (t->guest) {
    if (transient == KYX_STATE_CONNECTED) {
      if (current == KYX_STATE_CONNECTED) {
        // The simulated call in Init and a real notification can both get here; the test keeps the
        // second from replacing the first object.
        if (t->channelObject.load() == nullptr) CreateChannelObject(t, kName);
      } else {
        NotReady(t);
      }
      return;
    }
    if (KYXRPC_ChannelObj* object = t->channelObject.exchange(nullptr)) {
      if (t->object.Channel_DestroyChannelObject(object)) {
        KYX_LOG(kLogDebug, kName, "Transport%d - channel object destroyed\n", t->id);
      } else {
        KYX_LOG(kLogDebug, kName, "Transport%d - failed to destroy channel object\n", t->id);
      }
    }
  }
  if (current != KYX_STATE_CONNECTED) {
    // The channel core shuts a lost channel's objects down without telling
    // their sinks: an object left DISCONNECTED here would never pair
    // again, so it goes as if its own state change had said so.
    DropDisconnectedObject(t, kName);
    NotReady(t);
  }
}

void OnPeerChannelObjectCreated(void* userData, const char* name, void*) {
  const char* kName = "OnPeerChannelObjectCreated()";
  KYXOverlayTransport* t = Lookup(userData, kName);
  if (t == nullptr) return;
  KYX_LOG(kLogDebug, kName, "Transport%d - peer channel object \"%s\" created\n", t->id,
          name != nullptr ? name : "(null)");
  // A guest ignores this, since it creates its object when the channel connects. Objects with
  // other names on the same channel belong to someone else.
  if (t->guest || name == nullptr || std::strcmp(name, t->objectName) != 0) return;
  if (t->channelObject.load() != nullptr) {
    KYX_LOG(kLogDebug, kName, "Transport%d - channel object already created\n", t->id);
    return;
  }
  CreateChannelObject(t, kName);
}

void OnChannelObjectStateChanged(void* userData, KYXRPC_ChannelObj* changed) {
  const char* kName = "OnChannelObjectStateChanged()";
  KYXOverlayTransport* t = Lookup(userData, kName);
  if (t == nullptr) return;
  // The first change comes while the object is being made, before its
  // handle is stored: ask the object the service names.
  KYXRPC_ChannelObj* object = changed != nullptr ? changed : t->channelObject.load();
  int32_t state = object != nullptr ? t->object.ChannelObj_GetObjectState(object)
                                    : KYX_OBJECT_STATE_UNINITIALIZED;
  KYX_LOG(kLogDebug, kName, "Transport%d - %s\n", t->id, KYXOverlayObjectStateToString(state));
  // This is the one place that reports 1 to the owner: the channel being up is not enough, both
  // ends' objects must have paired.
  if (state == KYX_OBJECT_STATE_CONNECTED) {
    if (t->stateCallback != nullptr) t->stateCallback(t->userData, 1);
  } else if (state == KYX_OBJECT_STATE_DISCONNECTED) {
    if (KYXRPC_ChannelObj* gone = t->channelObject.exchange(nullptr)) {
      if (t->object.Channel_DestroyChannelObject(gone)) {
        KYX_LOG(kLogDebug, kName, "Transport%d - destroyed channel\n", t->id);
      } else {
        KYX_LOG(kLogDebug, kName, "Transport%d - failed to destroy channel\n", t->id);
      }
    }
    // Reported even when no handle was stored, for instance because another callback had already
    // taken it.
    NotReady(t);
  }
}

void OnMsgInvoke(void* userData, KYXRPC_ChannelCtx* context, KYXRPC_ChannelObj*) {
  KYXOverlayTransport* t = Lookup(userData, "OnMsgInvoke()");
  if (t == nullptr) return;
  if (t->msgCallback != nullptr) t->msgCallback(t->userData, context);
}

void OnMsgDone(void* userData, uint32_t requestId, KYXRPC_ChannelCtx* response) {
  const char* kName = "OnMsgDone()";
  KYXOverlayTransport* t = Lookup(userData, kName);
  if (t == nullptr) return;
  // Lowered for every response, whatever its command says; the command is logged as the returned
  // value.
  PendingText pending = MovePending(t, -1);
  KYX_LOG(kLogDebug, kName, "Transport%d - Request%d returned %d%s\n", t->id, requestId,
          static_cast<int32_t>(t->context.Context_GetCommand(response)), pending.text);
}

void OnMsgAbort(void* userData, uint32_t requestId, KYX_BOOL, uint32_t error) {
  const char* kName = "OnMsgAbort()";
  KYXOverlayTransport* t = Lookup(userData, kName);
  if (t == nullptr) return;
  // Tells SendMsg that this abort already lowers the count. With one older request pending, a
  // refused send goes 1, 2 and back to 1 here; a second decrement in SendMsg would give 0 and set
  // the event while the older request is still open. A request id of 0 also counts as the one
  // being invoked.
  if (tInvoke.active && tInvoke.transportId == t->id &&
      (requestId == tInvoke.requestId || requestId == 0)) {
    tInvoke.aborted = true;
  }
  PendingText pending = MovePending(t, -1);
  KYX_LOG(kLogDebug, kName, "Transport%d - Request%d failed; err=0x%x%s\n", t->id, requestId, error,
          pending.text);
}

}  // namespace kyx
