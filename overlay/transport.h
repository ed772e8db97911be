// The overlay transport: one channel object "KYXOverlay" on the channel of
// the thread that made the transport, its channel and object notifications,
// requests sent with a count of those still awaiting their response, and
// every request that arrives handed to the message callback.
//
// The transport reaches the service only through the tables of
// KYXService_QueryInterface. It belongs to the thread that made it, which
// must be a dispatcher of the service: every callback runs there when that
// thread polls, and Init and Exit must run there. Sending may happen on any
// thread (the object is made with ANY_THREAD).
//
// Every channel callback carries only the transport's id and finds the
// transport in a process-wide map; an id no longer mapped is logged
// ("Invalid transport id(%d)") and ignored, so a callback that comes after
// the transport ended is harmless.
//
// Who makes the object: the guest as soon as its channel is connected; the
// client once the peer has announced its own "KYXOverlay". The object
// connected to the peer's means ready; its disconnection or the channel's
// loss means not ready (and the object is destroyed, to be made again).
#ifndef KYX_OVERLAY_TRANSPORT_H_
#define KYX_OVERLAY_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/qx_event.h"
#include "foundation/qx_mutex.h"
#include "kyxChannelInterface.h"
#include "kyxRpcInterface.h"

namespace kyx {

inline constexpr char kOverlayObjectName[] = "KYXOverlay";

// Set by the overlay host plugin while it exits: ending a transport then
// does not wait for pending responses.
extern std::atomic<bool> gOverlayHostPluginExiting;

// (user data, ready) and (user data, request context); on the owner thread.
using KYXOverlayTransportStateCallback = void (*)(void* userData, uint8_t ready);
using KYXOverlayTransportMsgCallback = void (*)(void* userData, KYXRPC_ChannelCtx* context);

struct KYXOverlayTransport {
  uint32_t id = 0;
  KYXOverlayTransportStateCallback stateCallback = nullptr;
  KYXOverlayTransportMsgCallback msgCallback = nullptr;
  void* userData = nullptr;
  uint8_t guest = 0;
  KYXService_ChannelInterface_V1 channel{};
  KYXRPC_ChannelObjectInterface_V4 object{};
  KYXRPC_ChannelContextInterface_V1 context{};
  KYXRPC_VariantInterface_V1 variant{};
  uint32_t sinkId = 0xFFFFFFFFu;
  _KYXService_ChannelNotifySink channelSink{};
  const char* objectName = kOverlayObjectName;
  // Written on the owner thread, read by senders on any thread.
  std::atomic<KYXRPC_ChannelObj*> channelObject{nullptr};
  _KYXRPC_ObjectNotifySink objectSink{};
  _KYXRPC_RequestCallback requestCallback{};
  // Requests sent whose response or abort has not come; the event is set
  // exactly when the count is 0. Both under `lock`.
  int32_t pendingCount = 0;
  std::unique_ptr<QXEvent> pendingEvent;
  std::unique_ptr<QXMutex> lock;
};

// Makes a transport on the calling thread's channel and hands it out. False
// (nothing left behind) when the tables, the lock, the event or the sink
// registration fail. Catches up with a channel that is already connected
// and a peer object already announced.
bool KYXOverlayTransport_Init(KYXOverlayTransportStateCallback stateCallback,
                              KYXOverlayTransportMsgCallback msgCallback, void* userData,
                              uint8_t guest, KYXOverlayTransport** out);

// Waits (polling the calling thread's channel, at most about 10 s) for
// pending responses unless the host plugin is exiting, then unmaps the
// transport, destroys its object, unregisters its sink and frees it. On
// the owner thread. Always true.
bool KYXOverlayTransport_Exit(KYXOverlayTransport* transport);

// A new request context on the transport's object; false ("not ready")
// while there is none.
bool KYXOverlayTransport_CreateMsg(KYXOverlayTransport* transport, KYXRPC_ChannelCtx** context);
// Destroys a context that was not sent.
void KYXOverlayTransport_DestroyMsg(KYXOverlayTransport* transport, KYXRPC_ChannelCtx* context);
// Sends the context as a request and counts it pending. True: the context
// belongs to the channel. False: it is still the caller's.
bool KYXOverlayTransport_SendMsg(KYXOverlayTransport* transport, KYXRPC_ChannelCtx* context);

// The pending count (under the transport's lock).
int32_t KYXOverlayTransport_PendingCount(KYXOverlayTransport* transport);

// The process-wide map of live transports.
void TrackTransport(KYXOverlayTransport* transport);
void ForgetTransport(uint32_t id);
KYXOverlayTransport* FindTransport(uint32_t id);

// The callbacks the service calls, each with the transport id as user data.
void OnConnectionStateChanged(void* id, int32_t current, int32_t transient, void* unused);
void OnChannelStateChanged(void* id, int32_t current, int32_t transient, void* unused);
void OnPeerChannelObjectCreated(void* id, const char* name, void* unused);
void OnChannelObjectStateChanged(void* id, KYXRPC_ChannelObj* object);
void OnMsgInvoke(void* id, KYXRPC_ChannelCtx* context, KYXRPC_ChannelObj* object);
void OnMsgDone(void* id, uint32_t requestId, KYXRPC_ChannelCtx* response);
void OnMsgAbort(void* id, uint32_t requestId, KYX_BOOL flag, uint32_t error);

}  // namespace kyx

#endif  // KYX_OVERLAY_TRANSPORT_H_
