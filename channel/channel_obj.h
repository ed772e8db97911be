// ChannelObj: one named RPC endpoint of an application inside a Channel,
// and Req, one request of it that waits for its reply.
//
// An object belongs to the dispatcher thread that created it
// (Channel::CreateChannelObject): its notify sinks, incoming requests and
// replies, state changes and its destruction run on that thread. Another
// thread may send a request only when the object was created with
// ANY_THREAD (the request then travels to the owner as queue event 5) or is
// bound to a side channel.
//
// Request life: SendContextAsRequest stores a Req under a request id
// (process id x 1000, then +1 per request) and sends the context; the reply
// (or, for a one-way request, the kept context once the main connection
// wrote its frame) comes back to DoInvoke on the owner thread, which calls
// the done or abort callback once and forgets the Req. When the connection
// drops, every pending request gets its abort callback once
// (kRpcErrorNotConnected). When the application destroys the object, its
// pending requests end without any callback.
#ifndef KYX_CHANNEL_CHANNEL_OBJ_H_
#define KYX_CHANNEL_CHANNEL_OBJ_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channel/rpc_callbacks.h"
#include "channel/safe_handle.h"
#include "foundation/qx_mutex.h"

namespace kyx {

class AsyncQueue;
class Channel;
class ChannelCtx;
class ChannelObj;

// Object states.
inline constexpr int32_t kObjStateUninitialized = -1;
inline constexpr int32_t kObjStateDisconnected = 0;
inline constexpr int32_t kObjStatePending = 1;
inline constexpr int32_t kObjStateConnected = 2;
inline constexpr int32_t kObjStateSideChannelPending = 3;
inline constexpr int32_t kObjStateSideChannelConnected = 4;

// The capability bits that survive the agreement of both sides.
inline constexpr uint32_t kAgreedCapabilityMask = 0xC0FC09;

// One pending request.
class Req {
 public:
  Req(ChannelObj* owner, uint32_t requestId) : owner_(owner), requestId_(requestId) {}
  Req(const Req&) = delete;
  Req& operator=(const Req&) = delete;

  // Copies `callback` when it is not null; always stores the user data.
  void SetCallback(const _KYXRPC_RequestCallback* callback, void* userData);
  // Stamps and sends `context` (see the header comment). False for a null
  // context or owner, and when the owner has no Channel (context kept).
  bool Send(ChannelCtx* context);
  void OnDone(ChannelCtx* reply) const;
  void OnAbort(bool flag, uint32_t error) const;

  uint32_t requestId() const { return requestId_; }
  uint32_t contextId() const { return contextId_; }

 private:
  ChannelObj* owner_;
  uint32_t requestId_;
  uint32_t contextId_ = 0;
  _KYXRPC_RequestCallback callback_{0, nullptr, nullptr};
  void* userData_ = nullptr;
};

class ChannelObj : public SafeHandle<kObjectHandleTag> {
 public:
  ChannelObj();
  // On the owner thread. Drops the pending requests without callbacks.
  ~ChannelObj() override;
  ChannelObj(const ChannelObj&) = delete;
  ChannelObj& operator=(const ChannelObj&) = delete;

  // Never faults, whatever `object` is.
  static bool IsValidChannelObjHandle(const void* object) {
    return IsValid(static_cast<const ChannelObj*>(object));
  }
  // Whether the object with this handle still lives. Handles are never
  // reused, unlike addresses: a callback that destroys its object and makes
  // a new one may get the same address back, never the same handle. This,
  // not the address, is what code asks after calling out of an object.
  static bool IsLiveObject(uint32_t objectHandle);

  // Called once by Channel::CreateChannelObject: name, options, owner queue
  // and thread; appends the sink when one is given.
  void RegisterNotifySink(const std::string& name, AsyncQueue* queue,
                          const _KYXRPC_ObjectNotifySink* sink, void* userData, uint32_t options,
                          uint32_t* sinkId);

  uint32_t GetObjectHandle() const { return objectHandle_; }
  int32_t GetObjectState() const { return objectState_.load(); }
  const std::string& GetName() const { return objectName_; }
  uint32_t GetOptions() const { return objectOptions_; }
  uint32_t GetCapabilities() const { return capabilities_.load(); }
  uint32_t GetOwnerThreadId() const { return ownerThreadId_; }
  uint32_t GetSideChannelHandle() const { return sideChannelHandle_.load(); }
  void SetSideChannelHandle(uint32_t handle) { sideChannelHandle_.store(handle); }
  void SetPeerScOptions(uint32_t options) { peerScOptions_.store(options); }
  uint32_t GetPeerScOptions() const { return peerScOptions_.load(); }
  // Moves the object's traffic to a side channel of `type` (1 PCoIP, 2 TCP,
  // 3 RUVO; `name` the side-channel name, may be empty) on the owner thread:
  // state 3 while it connects, then 4 or 0 as the side channel reports.
  // False (state 0 when it had changed) when no side channel can be made or
  // connected; RUVO outside a Flurn session is refused, and a peer without
  // RUVO gets a PCoIP side channel instead.
  bool RequestSideChannel(uint32_t type, const char* name);
  // Whether the object's side channel is a TCP one.
  bool HasTcpSideChannel() const { return tcpSideChannel_.load(); }

  // The Channel of the owner thread; null when unregistered.
  Channel* GetChannel() const;
  ChannelCtx* CreateContext();
  // Channel::Send(context, side-channel handle); false with the context
  // untouched when there is no Channel.
  bool Send(ChannelCtx* context);

  // 0: DoInvoke(context); 1: SetObjectState(state), true; else false.
  virtual bool DoCmd(uint32_t command, ChannelCtx* context, int32_t state);
  // An incoming request, one-way request or reply for this object, on the
  // owner thread. Takes the context.
  bool DoInvoke(ChannelCtx* context);
  // Fires the state callback of every sink when the state changes.
  void SetObjectState(int32_t state);
  // Behind ChannelObj_Invoke and queue event 5. False (after the abort
  // callback with the refusal's code, on the calling thread) when refused;
  // the context is then still the caller's. True: the context was taken and
  // exactly one of the callbacks runs later on the owner thread, unless the
  // object is destroyed first: the reply's done (or the peer's abort), or
  // abort with kRpcErrorNotConnected when the connection refuses the context
  // or drops. A request handed over from another thread (ANY_THREAD) that
  // the owner then refuses gets its abort callback on the owner thread.
  bool SendContextAsRequest(ChannelCtx* context, const _KYXRPC_RequestCallback* callback,
                            void* userData);
  bool RemoveRequest(uint32_t requestId);
  size_t PendingRequestCount();
  void DetermineCapacity(uint32_t localCapability, uint32_t peerCapability, bool thisSideIsClient);

  // Owner thread: state 0 (unless -1, no callback), pending requests
  // dropped. Without abortPending (destruction) the sinks are removed too.
  // With abortPending (the connection dropped) each pending request gets
  // its abort callback, once, and the sinks stay for the next session.
  void Shutdown(bool abortPending = false);

  // The next object handle of the process (first 1); for tests.
  static uint32_t PeekNextObjectHandle();

 private:
  struct SinkEntry {
    _KYXRPC_ObjectNotifySink sink;
    void* userData;
    uint32_t id;
  };
  void HandleReply(ChannelCtx* context);

  std::vector<SinkEntry> sinks_;  // owner thread
  uint32_t nextSinkId_ = 0;
  std::string objectName_;
  std::atomic<int32_t> objectState_{kObjStateUninitialized};
  uint32_t objectHandle_;
  std::atomic<uint32_t> sideChannelHandle_{0xFFFFFFFFu};
  std::map<uint32_t, std::unique_ptr<Req>> pendingRequests_;  // guarded by lock_
  uint32_t nextRequestId_;                                    // guarded by lock_
  uint32_t objectOptions_ = 0;
  QXMutex lock_;
  uint32_t ownerThreadId_ = 0xFFFFFFFFu;
  AsyncQueue* ownerQueue_ = nullptr;
  std::atomic<uint32_t> capabilities_{1};
  std::atomic<uint32_t> peerScOptions_{0};
  std::atomic<bool> tcpSideChannel_{false};
  int32_t ruvoState_ = 0;  // owner thread
};

}  // namespace kyx

#endif  // KYX_CHANNEL_CHANNEL_OBJ_H_
