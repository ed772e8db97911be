#include "channel/channel_obj.h"

#include <mutex>
#include <unordered_set>
#include <utility>

#include "channel/async_queue.h"
#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_texts.h"
#include "foundation/log.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace kyx {

namespace {

std::atomic<uint32_t> gNextObjectHandle{1};

// The handles of the objects that live.
struct LiveObjects {
  std::mutex lock;
  std::unordered_set<uint32_t> handles;
};
LiveObjects& Live() {
  // Never destroyed: objects may die during static destruction.
  static LiveObjects* live = new LiveObjects();
  return *live;
}

uint64_t FromUserData(void* value) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
}

void Refuse(const _KYXRPC_RequestCallback* callback, void* userData, uint32_t contextId,
            uint32_t error) {
  if (callback != nullptr && callback->abort != nullptr) {
    callback->abort(userData, contextId, false, error);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Req

void Req::SetCallback(const _KYXRPC_RequestCallback* callback, void* userData) {
  if (callback != nullptr) callback_ = *callback;
  userData_ = userData;
}

bool Req::Send(ChannelCtx* context) {
  if (context == nullptr) {
    KYX_LOG(kLogError, "Req::Send()", "Invalid context\n");
    return false;
  }
  if (owner_ == nullptr) {
    KYX_LOG(kLogError, "Req::Send()", "invalid object\n");
    return false;
  }
  context->SetType(kCtxTypeRequest);
  Channel* channel = owner_->GetChannel();
  int32_t peerCapability = channel != nullptr ? channel->GetPeerCapability() : 0;
  if (peerCapability == -1 || (static_cast<uint32_t>(peerCapability) & kCapPost) == 0) {
    context->noReply = false;
  } else if (context->noReply) {
    context->SetType(kCtxTypeOneWay);
  }
  context->SetObjectAndRequestId(owner_->GetObjectHandle(), requestId_);
  contextId_ = context->GetContextId();
  return owner_->Send(context);
}

void Req::OnDone(ChannelCtx* reply) const {
  if (callback_.done != nullptr) callback_.done(userData_, contextId_, reply);
}

void Req::OnAbort(bool flag, uint32_t error) const {
  if (callback_.abort != nullptr) callback_.abort(userData_, contextId_, flag, error);
}

// ---------------------------------------------------------------------------
// ChannelObj

ChannelObj::ChannelObj()
    : objectHandle_(gNextObjectHandle.fetch_add(1)),
      nextRequestId_(platform::CurrentProcessId() * 1000u) {
  LiveObjects& live = Live();
  std::lock_guard<std::mutex> hold(live.lock);
  live.handles.insert(objectHandle_);
}

bool ChannelObj::IsLiveObject(uint32_t objectHandle) {
  LiveObjects& live = Live();
  std::lock_guard<std::mutex> hold(live.lock);
  return live.handles.count(objectHandle) != 0;
}

uint32_t ChannelObj::PeekNextObjectHandle() {
  return gNextObjectHandle.load();
}

ChannelObj::~ChannelObj() {
  FunctionTrace trace(kLogDebug, "ChannelObj::~ChannelObj()", nullptr, "WHS: delete %s %p\n",
                      objectName_.c_str(), static_cast<void*>(this));
  {
    LiveObjects& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    live.handles.erase(objectHandle_);
  }
  Shutdown();
  Channel* channel =
      ownerQueue_ == nullptr ? nullptr : Channel::GetChannelByThreadId(ownerThreadId_);
  if (channel == nullptr) {
    if (ownerQueue_ != nullptr) {
      KYX_LOG(kLogError, "ChannelObj::~ChannelObj()",
              "Destruction of channelObj not guard by ThreadInitiliazed.");
    }
  } else {
    // The object's side channel goes with it (none: 0xFFFFFFFF, ignored).
    channel->DisconnectSideChannel(sideChannelHandle_.load());
  }
  CloseRuvoSockets();
}

void ChannelObj::RegisterNotifySink(const std::string& name, AsyncQueue* queue,
                                    const _KYXRPC_ObjectNotifySink* sink, void* userData,
                                    uint32_t options, uint32_t* sinkId) {
  objectName_ = name;
  objectOptions_ = options;
  ownerQueue_ = queue;
  ownerThreadId_ = queue != nullptr ? queue->GetThreadId() : 0xFFFFFFFFu;
  ownerQueueSerial_ = queue != nullptr ? queue->serial() : 0;
  if (sink == nullptr) {
    KYX_LOG(kLogDebug, "ChannelObj::RegisterNotifySink()", "invalid sink\n");
    return;
  }
  uint32_t id = nextSinkId_++;
  sinks_.push_back(SinkEntry{*sink, userData, id});
  if (sinkId != nullptr) *sinkId = id;
  if (id == 0xFFFFFFFFu) {
    KYX_LOG(kLogError, "ChannelObj::RegisterNotifySink()", "Failed to register sink object\n");
  }
}

Channel* ChannelObj::GetChannel() const {
  if (ownerQueue_ == nullptr) return nullptr;
  return Channel::GetChannelByThreadId(ownerThreadId_);
}

ChannelCtx* ChannelObj::CreateContext() {
  return new (std::nothrow) ChannelCtx();
}

bool ChannelObj::Send(ChannelCtx* context) {
  Channel* channel = GetChannel();
  if (channel == nullptr) return false;
  return channel->Send(context, sideChannelHandle_.load());
}

bool ChannelObj::DoCmd(uint32_t command, ChannelCtx* context, int32_t state) {
  try {
    if (command == 0) return DoInvoke(context);
    if (command == 1) {
      SetObjectState(state);
      return true;
    }
    return false;
  } catch (...) {
    KYX_LOG(kLogDebug, "ChannelObj::DoCmd()", "exception caught in the callback\n");
    return false;
  }
}

bool ChannelObj::DoInvoke(ChannelCtx* context) {
  if (context == nullptr) return false;
  std::unique_ptr<ChannelCtx> owned(context);
  KYX_LOG(kLogTrace, "ChannelObj::DoInvoke()", "cmd = %d\n",
          static_cast<int32_t>(context->GetCommand()));
  uint32_t handle = 0;
  uint32_t requestId = 0;
  if (!context->GetObjectAndRequestId(&handle, &requestId) || handle != objectHandle_) {
    return false;
  }
  switch (context->GetType()) {
    case kCtxTypeReply:
      HandleReply(owned.release());
      return true;
    case kCtxTypeRequest:
    case kCtxTypeOneWay: {
      if (sinks_.empty()) {
        KYX_LOG(kLogWarn, "ChannelObj::DoInvoke()",
                "Object NotifySink is empty, request discard!\n");
        return true;
      }
      SinkEntry first = sinks_.front();
      uint32_t type = context->GetType();
      const uint32_t self = objectHandle_;
      bool handedOver = false;
      {
        CallbackContextWatch watch(context);
        if (first.sink.invoke != nullptr) first.sink.invoke(first.userData, context, this);
        handedOver = watch.HandedOver();
      }
      // The callback may have destroyed this object: touch nothing of it.
      bool alive = IsLiveObject(self);
      // A context answered inside the callback is freed, and a new context
      // may already live at its address: the watch, not the address, tells.
      if (handedOver || !ChannelCtx::IsValidHandle(context)) {
        owned.release();  // answered inside the callback (deferred, then op 3)
        return true;
      }
      if (type == kCtxTypeRequest && context->IsReplyDeferred()) {
        owned.release();  // the application answers later (op 3)
        return true;
      }
      if (type != kCtxTypeRequest) return true;  // one-way: no reply
      context->SetType(kCtxTypeReply);
      context->ClearParams();
      Channel* channel = alive ? GetChannel() : Channel::GetCurrentThreadChannel();
      uint32_t sideChannel = alive ? sideChannelHandle_.load() : kNoHandle;
      if (channel != nullptr) channel->Send(owned.release(), sideChannel);
      return true;
    }
    default:
      return true;
  }
}

void ChannelObj::HandleReply(ChannelCtx* context) {
  std::unique_ptr<ChannelCtx> owned(context);
  uint32_t handle = 0;
  uint32_t requestId = 0;
  if (!context->GetObjectAndRequestId(&handle, &requestId)) return;
  Req* request = nullptr;
  {
    std::lock_guard<QXMutex> hold(lock_);
    auto it = pendingRequests_.find(requestId);
    if (it != pendingRequests_.end()) request = it->second.get();
  }
  if (request == nullptr) {
    KYX_LOG(kLogError, "ChannelObj::DoInvoke()", "Got unexpected request response [%d]\n",
            static_cast<int32_t>(requestId));
    return;
  }
  // Only the owner thread removes requests (here, Shutdown, destruction), so
  // the Req lives through its callback.
  const uint32_t self = objectHandle_;
  if (context->IsAborted()) {
    bool flag = false;
    uint32_t error = 0;
    context->GetExtraFields(&flag, &error);
    request->OnAbort(flag, error);
  } else {
    request->OnDone(context);
  }
  // The callback may have destroyed this object, and a new one (with the
  // same first request id) may live at its address: only the handle tells.
  if (IsLiveObject(self)) RemoveRequest(requestId);
}

bool ChannelObj::RequestSideChannel(uint32_t type, const char* name) {
  static const char fn[] = "ChannelObj::RequestSideChannel()";
  char caps[256];
  KYX_LOG(kLogInfo, fn, "Requesting side channel[%s] caps[%s] ...\n", SideChannelTypeToString(type),
          CapabilityToString(capabilities_.load(), caps, sizeof caps));
  Channel* channel = GetChannel();
  if (channel == nullptr || objectState_.load() != kObjStateConnected) return false;
  if (type == kSideChannelRuvo) {
    int32_t state = RequestRuvoSidechannel();
    {
      std::lock_guard<QXMutex> hold(lock_);
      ruvoState_ = state;
    }
    KYX_LOG(kLogInfo, fn, "Request RUVO sidechannel return %d\n", state);
    if (state == -1) return false;
    if (state == 1) {
      // The negotiation adds the side channel once its outcome is known.
      SetObjectState(kObjStateSideChannelPending);
      return true;
    }
    if (state == 3) {
      // A PCoIP side channel carries no encryption.
      capabilities_.fetch_and(~(kCapAes | kCapSalsa));
      type = kSideChannelPcoip;
    }
  }
  SetObjectState(kObjStateSideChannelPending);
  uint32_t handle = 0xFFFFFFFFu;
  // A connected RUVO socket (state 2) goes to the side channel.
  AsyncSocket* socket = nullptr;
  RCPtr<RCPollParam> param;
  if (type == kSideChannelRuvo) {
    std::lock_guard<QXMutex> hold(lock_);
    socket = ruvoSocket_;
    param = pollParam_;
  }
  if (!channel->AddSideChannelConnection(
          objectHandle_, type, name != nullptr ? name : "", capabilities_.load(), &handle,
          reinterpret_cast<const RuvoConnectionInfo*>(socket), PollParamPtr(param))) {
    SetObjectState(kObjStateDisconnected);
    return false;
  }
  if (type == kSideChannelRuvo) {
    std::lock_guard<QXMutex> hold(lock_);
    if (ruvoSocket_ == socket) ruvoSocket_ = nullptr;  // the side channel's now
  }
  sideChannelHandle_.store(handle);
  tcpSideChannel_.store(type == kSideChannelTcp);
  if (!channel->ConnectSideChannel(handle)) {
    SetObjectState(kObjStateDisconnected);
    tcpSideChannel_.store(false);
    return false;
  }
  return true;
}

void ChannelObj::SetObjectState(int32_t state) {
  int32_t before = objectState_.load();
  if (before == state) return;
  objectState_.store(state);
  KYX_LOG(kLogDebug, "ChannelObj::SetObjectState()", "Obj[%s] Fire state changed event(%s)\n",
          objectName_.c_str(), ObjectStateToString(state));
  const uint32_t self = objectHandle_;
  // A side channel that went away takes the replies of the requests sent
  // over it along: without the abort they would wait for as long as the
  // object lives. So does one that failed before it connected: the object
  // is disconnected and no reply reaches it any more. The sinks hear the
  // new state after the last abort.
  if ((before == kObjStateSideChannelConnected || before == kObjStateSideChannelPending) &&
      state == kObjStateDisconnected) {
    std::map<uint32_t, std::unique_ptr<Req>> pending;
    {
      std::lock_guard<QXMutex> hold(lock_);
      pending.swap(pendingRequests_);
    }
    for (auto& [id, request] : pending) {
      request->OnAbort(false, kRpcErrorNotConnected);
      if (!IsLiveObject(self)) return;
    }
  }
  std::vector<SinkEntry> sinks = sinks_;
  for (const SinkEntry& entry : sinks) {
    if (entry.sink.state == nullptr) continue;
    entry.sink.state(entry.userData, this);
    if (!IsLiveObject(self)) return;
  }
}

bool ChannelObj::SendContextAsRequest(ChannelCtx* context, const _KYXRPC_RequestCallback* callback,
                                      void* userData) {
  if (context == nullptr) {
    Refuse(callback, userData, 0, kRpcErrorInvalidContext);
    return false;
  }
  uint32_t contextId = context->GetContextId();
  if (ownerQueue_ == nullptr) {
    Refuse(callback, userData, contextId, kRpcErrorNoQueue);
    return false;
  }
  int32_t state = objectState_.load();
  if (state != kObjStateConnected && state != kObjStateSideChannelConnected) {
    Refuse(callback, userData, contextId, kRpcErrorNotConnected);
    return false;
  }
  bool onOwner = platform::CurrentThreadId() == ownerThreadId_;
  bool hasSideChannel = sideChannelHandle_.load() != kNoHandle;
  if (!hasSideChannel && !onOwner) {
    if ((objectOptions_ & kScOptAnyThread) == 0) {
      Refuse(callback, userData, contextId, kRpcErrorWrongThread);
      return false;
    }
    Channel* channel = GetChannel();
    if (channel == nullptr) {
      KYX_LOG(kLogError, "ChannelObj::SendContextAsRequest()",
              "Error: cannot find channel for current object\n");
      return false;
    }
    return channel->AyncSendRequestOnThread(ownerThreadId_, objectHandle_, context, callback,
                                            FromUserData(userData));
  }
  // A request that cannot leave would wait for ever: refuse it before it
  // is stored.
  Channel* channel = GetChannel();
  if (channel == nullptr) {
    Refuse(callback, userData, contextId, kRpcErrorNoQueue);
    return false;
  }
  uint32_t requestId;
  {
    std::lock_guard<QXMutex> hold(lock_);
    requestId = nextRequestId_++;
    auto request = std::make_unique<Req>(this, requestId);
    request->SetCallback(callback, userData);
    pendingRequests_[requestId] = std::move(request);
  }
  Req* request;
  {
    std::lock_guard<QXMutex> hold(lock_);
    request = pendingRequests_[requestId].get();
  }
  // Copy what the failure path needs: once sent, a reply may complete (and
  // delete) the Req on the owner thread.
  _KYXRPC_RequestCallback copy{1, nullptr, nullptr};
  if (callback != nullptr) copy = *callback;
  if (request->Send(context)) return true;
  // The connection refused the context (taken by it): the request was
  // accepted and ends now, through its abort callback, once.
  std::unique_ptr<Req> dropped;
  {
    std::lock_guard<QXMutex> hold(lock_);
    auto it = pendingRequests_.find(requestId);
    if (it != pendingRequests_.end()) {
      dropped = std::move(it->second);
      pendingRequests_.erase(it);
    }
  }
  if (dropped != nullptr) Refuse(&copy, userData, contextId, kRpcErrorNotConnected);
  return true;
}

bool ChannelObj::RemoveRequest(uint32_t requestId) {
  std::lock_guard<QXMutex> hold(lock_);
  return pendingRequests_.erase(requestId) != 0;
}

size_t ChannelObj::PendingRequestCount() {
  std::lock_guard<QXMutex> hold(lock_);
  return pendingRequests_.size();
}

void ChannelObj::DetermineCapacity(uint32_t localCapability, uint32_t peerCapability,
                                   bool thisSideIsClient) {
  uint32_t agreed = localCapability & peerCapability & kAgreedCapabilityMask;
  capabilities_.store(agreed);
  if (LogLevelOn(kLogInfo)) {
    char word[128], client[128], agent[128];
    WriteLog("ChannelObj::DetermineCapacity()", kLogInfo, "Obj[%s] cap[%s] client[%s] agent[%s]\n",
             objectName_.c_str(), CapabilityToString(agreed, word, sizeof(word)),
             CapabilityToString(thisSideIsClient ? localCapability : peerCapability, client,
                                sizeof(client)),
             CapabilityToString(thisSideIsClient ? peerCapability : localCapability, agent,
                                sizeof(agent)));
  }
}

void ChannelObj::Shutdown(bool abortPending) {
  const int32_t before = objectState_.load();
  if (before != kObjStateUninitialized) objectState_.store(kObjStateDisconnected);
  // An object that outlives its connection keeps its sinks: it is announced
  // again when the session returns and must then answer like before.
  if (!abortPending) sinks_.clear();
  std::map<uint32_t, std::unique_ptr<Req>> pending;
  {
    std::lock_guard<QXMutex> hold(lock_);
    pending.swap(pendingRequests_);
  }
  if (!abortPending) return;
  const uint32_t self = objectHandle_;
  for (auto& [id, request] : pending) {
    request->OnAbort(false, kRpcErrorNotConnected);
    // An abort callback that destroyed this object ends the walk: nothing
    // runs for an object after its destruction.
    if (!IsLiveObject(self)) return;
  }
  // An object whose traffic had moved to a side channel learns from its own
  // state alone that the side channel went with the session (its own
  // failure report is lost with it when the session's end comes first).
  if (before != kObjStateSideChannelPending && before != kObjStateSideChannelConnected) return;
  KYX_LOG(kLogDebug, "ChannelObj::Shutdown()", "Obj[%s] Fire state changed event(%s)\n",
          objectName_.c_str(), ObjectStateToString(kObjStateDisconnected));
  std::vector<SinkEntry> sinks = sinks_;
  for (const SinkEntry& entry : sinks) {
    if (entry.sink.state == nullptr) continue;
    entry.sink.state(entry.userData, this);
    if (!IsLiveObject(self)) return;
  }
}

}  // namespace kyx
