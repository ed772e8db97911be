// The callback records that applications hand to the channel core: the
// channel notify sink, the object notify sink and the request callback.
//
// They are part of the C interface that plugins and applications compile
// against, so their layouts are fixed (sizes asserted below). Handles in
// them are opaque: a context handle is a ChannelCtx*, an object handle a
// ChannelObj*, both checked by the interface before use.
#ifndef KYX_CHANNEL_RPC_CALLBACKS_H_
#define KYX_CHANNEL_RPC_CALLBACKS_H_

#include <cstdint>

namespace kyx {

// Callbacks of one channel notify sink. Each runs on the dispatcher thread
// that registered the sink; a null entry is skipped.
struct _KYXService_ChannelNotifySink {
  // Never called (the record's version slot).
  void* reserved;
  // (user data, current state, reported state, 0) for a connection event.
  void (*onConnectionState)(void* userData, int32_t current, int32_t reported, void* unused);
  // The same for a channel-state event.
  void (*onChannelState)(void* userData, int32_t current, int32_t reported, void* unused);
  // (user data, object name, 0): the peer created an object of that name.
  void (*onPeerObjectCreated)(void* userData, const char* name, void* unused);
};
static_assert(sizeof(_KYXService_ChannelNotifySink) == 32);

// Callbacks of one object notify sink; they run on the object's owner
// thread. invoke: an incoming request on `object` (the context is valid for
// the call only, unless the callback defers its answer). state: the object's
// state changed (read it through the object).
struct _KYXRPC_ObjectNotifySink {
  uint32_t version;
  void (*invoke)(void* userData, void* context, void* object);
  void (*state)(void* userData, void* object);
};
static_assert(sizeof(_KYXRPC_ObjectNotifySink) == 24);

// Completion of one request. done: the reply (valid for the call only);
// abort: the request ended without a reply. `contextId` is the id of the
// request context. Either may be null. Exactly one of them runs per request
// that was accepted, on the object's owner thread, unless the application
// destroyed the object first (then neither runs).
struct _KYXRPC_RequestCallback {
  uint32_t version;
  void (*done)(void* userData, uint32_t contextId, void* reply);
  void (*abort)(void* userData, uint32_t contextId, bool flag, uint32_t error);
};
static_assert(sizeof(_KYXRPC_RequestCallback) == 24);

// Abort errors of a request.
inline constexpr uint32_t kRpcErrorNoQueue = 0xC0C70002;      // object not registered
inline constexpr uint32_t kRpcErrorWrongThread = 0xC0C70003;  // not the owner, no ANY_THREAD
inline constexpr uint32_t kRpcErrorNotConnected = 0xC0C70006;
inline constexpr uint32_t kRpcErrorInvalidContext = 0xC0C70007;

// A local job: runs on a dispatcher thread with its user data.
using LocalJobFunction = void (*)(uint64_t userData);

}  // namespace kyx

#endif  // KYX_CHANNEL_RPC_CALLBACKS_H_
