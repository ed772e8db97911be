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
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channel/rpc_callbacks.h"
#include "channel/ruvo_poll_param.h"
#include "channel/safe_handle.h"
#include "foundation/qx_mutex.h"

struct AsyncSocket;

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
  // The options an object would have been created with (an agent's channel
  // takes RUVO out of them while it does not know its client's version).
  void SetOptionsForTesting(uint32_t options) { objectOptions_ = options; }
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

  // --- RUVO side channels (channel_obj_ruvo.cc) ---
  //
  // In a Flurn session the two objects of a name negotiate a RUVO side
  // channel themselves: the agent's object listens on a UDP socket of the
  // private library and sends RUVO_REQUEST with its port; the client's
  // object connects through the session's RUVO gateway and answers
  // RUVO_REPLY (0 connected, -1 failed); each side hands its connected
  // socket to a type-3 side channel. Every failure ends with both objects
  // on a PCoIP side channel without AES and SALSA.
  //
  // Threads: every step runs on the owner thread. The peer's commands
  // (QueuePeerRuvoCommand, from the thread that delivers channel commands)
  // and the sockets' connect and error callbacks (the socket poll thread)
  // only record what happened and queue a job to the owner thread, which
  // finds the object by handle: nothing reaches an object that is gone.
  //
  // ruvoState: 0 not started; 1 requested (agent: listening; client:
  // waiting for the agent); 2 (client) a connected socket is ready; 3
  // downgraded to PCoIP; -1 RUVO is not possible.
  int32_t RequestRuvoSidechannel();
  bool PeerRuvoSidechannelRequest(uint32_t port);
  bool PeerRuvoSidechannelReply(int32_t result);
  bool ResumeRuvoSidechannel(uint32_t type);
  // The poll parameters of the object's RUVO sockets, made (and handed to
  // the socket poll thread) on first use; null when they cannot be made.
  const AsyncSocketPollParams* ObtainRuvoPollParam();
  // The sockets' callbacks; `param` is the object's RCPollParam.
  static void RuvoConnectCb(AsyncSocket* socket, void* param);
  static void HandleRuvoErrorCb(int error, AsyncSocket* socket, void* param);
  // A RUVO_REQUEST (port) or RUVO_REPLY (result) of the peer for this
  // object, from any thread while the object lives: handled on the owner
  // thread. False when it could not be queued there.
  bool QueuePeerRuvoCommand(int32_t command, int32_t value);
  int32_t GetRuvoState();
  // Whether the object holds RUVO sockets or a socket-library reference.
  bool HoldsRuvoResources();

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
  // its abort callback, once, and the sinks stay for the next session; an
  // object that was on a side channel (state 3 or 4) then also has its
  // sinks hear state 0, after the aborts.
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

  // What the peer or a socket reported, waiting for the owner thread.
  struct RuvoEvent {
    enum Kind { kPeerRequest, kPeerReply, kConnected, kError } kind;
    int32_t value;
  };
  // Any thread: records the event and queues the owner-thread job.
  bool PostRuvoEvent(RuvoEvent event);
  // The job on the owner thread; `data` is queue serial << 32 | handle.
  static void RunRuvoEvents(uint64_t data);
  void ProcessRuvoEvents();
  void OnRuvoConnected();
  void OnRuvoError(int32_t error);
  // Downgrade of the client (step 4 of the peer's request).
  void DowngradeClientRuvo();
  // RUVO_REQUEST / RUVO_REPLY with the object's name and `value`, on the
  // main connection.
  void SendRuvoCommand(int32_t command, int32_t value);
  // The poll parameter, made on first use (owner thread); empty on failure.
  RCPtr<RCPollParam> RuvoParam();
  void CloseRuvoSockets();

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
  uint64_t ownerQueueSerial_ = 0;
  // The RUVO fields: changed under lock_ (and, once the poll parameter
  // exists, under its lock taken first, so the sockets' callbacks see them
  // whole).
  bool ruvoStarted_ = false;
  AsyncSocket* ruvoSocket_ = nullptr;
  AsyncSocket* ruvoListener_ = nullptr;
  RCPtr<RCPollParam> pollParam_;  // owner thread
  int32_t ruvoState_ = 0;
  // Agent: the listener has accepted its one connection.
  bool ruvoAccepted_ = false;
  // ruvoSocket_ reported an error; the owner thread closes it.
  bool ruvoFailed_ = false;
  std::deque<RuvoEvent> ruvoEvents_;  // guarded by lock_
};

}  // namespace kyx

#endif  // KYX_CHANNEL_CHANNEL_OBJ_H_
