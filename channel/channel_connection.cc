#include "channel/channel_connection.h"

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "channel/capability.h"
#include "channel/channel_ctx.h"
#include "channel/channel_texts.h"
#include "channel/vchan_texts.h"
#include "channel/xdr_codec.h"
#include "foundation/log.h"
#include "foundation/no_destructor.h"
#include "platform/hop_trace.h"
#include "platform/thread.h"

namespace kyx {

namespace {

constexpr int32_t kMarkerContextFormat = -100;
constexpr uint32_t kCommandCreateObject = 0xFFFFFF9C;  // CREATEOBJECT (-100)
// Delivered frames' storage kept for the next frames read, in all. The
// reader reads every frame that has arrived before the first is delivered,
// so a burst of frames needs more than one.
constexpr size_t kMaxSpareFrameStorage = 1u << 20;
// Written frames' storage kept for the next frames sent, in all. A burst of
// large frames that outgrows the list lives in fresh memory: page faults on
// every page, and freeing it makes the allocator hand the pages back to the
// system, so the next burst faults again.
constexpr size_t kMaxSpareSendStorage = 8u << 20;
// What is kept once nothing was sent for kSpareIdleMs.
constexpr size_t kIdleSpareSendStorage = 1u << 20;
constexpr uint32_t kSpareIdleMs = 1000;
// Frames' storage below this size is not kept.
constexpr size_t kMinSpareStorage = 4 * 1024;
// The most bytes of small frames the sending thread writes in one send.
constexpr size_t kTxBatchBytes = 64 * 1024;

// An event of the connection's queue that owns what its first argument
// carries (a context for SEND, a frame reference for DATA_RECEIVED) until
// the connection thread takes it: an event that is refused, cleared or
// dropped frees its payload, so nothing leaks on any path.
class ConnectionEvent : public MessageQueueEvent {
 public:
  ConnectionEvent(uint32_t kind, uint64_t first, uint64_t second)
      : MessageQueueEvent(kind, first, second) {}
  // A received frame of `bytes` counted in `counter` while the event lives
  // (the queue that holds it goes before the counter does).
  ConnectionEvent(BufferInfo* frame, std::atomic<uint64_t>* counter, uint64_t bytes)
      : MessageQueueEvent(kConnCmdDataReceived, reinterpret_cast<uintptr_t>(frame), 0),
        counter_(counter),
        bytes_(bytes) {
    counter_->fetch_add(bytes_);
  }

  // The payload; the caller owns it from now on.
  uint64_t Take() {
    taken_ = true;
    return first;
  }

 protected:
  ~ConnectionEvent() override {
    if (counter_ != nullptr) counter_->fetch_sub(bytes_);
    if (taken_ || first == 0) return;
    if (kind == kConnCmdSend) {
      delete reinterpret_cast<ChannelCtx*>(static_cast<uintptr_t>(first));
    } else if (kind == kConnCmdDataReceived) {
      reinterpret_cast<BufferInfo*>(static_cast<uintptr_t>(first))->Release();
    }
  }

 private:
  bool taken_ = false;
  std::atomic<uint64_t>* counter_ = nullptr;
  uint64_t bytes_ = 0;
};

uint32_t Low32(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// The frame's owner pointer is the connection itself (see FrameOwner).
ChannelConnection* FromFrameOwner(Channel* owner) {
  return reinterpret_cast<ChannelConnection*>(owner);
}

}  // namespace

const FrameDataCalls ChannelConnection::kFrameCalls = {
    [](Channel* owner, uint32_t handle, uint32_t, uint32_t* count) -> int32_t {
      if (count == nullptr) return vchan::kInvalidArg;
      if (handle == vchan::kInvalidHandle) return vchan::kFailure;
      return CallVChanGetNumRxBytes(FromFrameOwner(owner)->mIf, handle, count);
    },
    [](Channel* owner, uint32_t handle, uint32_t, void* buffer, uint32_t size, uint32_t* read,
       uint32_t last) -> int32_t {
      if (handle == vchan::kInvalidHandle) return vchan::kFailure;
      return CallVChanRecv(FromFrameOwner(owner)->mIf, handle, buffer, size, read, last);
    },
    [](Channel* owner, uint32_t handle, uint32_t, const void* data, uint32_t size, uint32_t* sent,
       uint32_t last) -> int32_t {
      if (handle == vchan::kInvalidHandle) return vchan::kFailure;
      return CallVChanSend(FromFrameOwner(owner)->mIf, handle, data, size, sent, last);
    },
};

QXMutex& ChannelConnectionLock() {
  static NoDestructor<QXMutex> lock;
  return *lock;
}

namespace {

// The connections that exist, guarded by the connection lock. A back-end
// callback carries a bare pointer that may outlive its connection: only a
// member of this set is ever read through, and a connection leaves it
// before its memory goes (the handle registry of SafeHandle is left later,
// in the base destructor, so it cannot be the test here).
std::set<const ChannelConnection*>& LiveConnections() {
  static auto* live = new std::set<const ChannelConnection*>();
  return *live;
}

void EnterLive(const ChannelConnection* connection) {
  std::lock_guard<QXMutex> lock(ChannelConnectionLock());
  LiveConnections().insert(connection);
}

}  // namespace

ChannelConnection::ChannelConnection(ChannelConnectionOwner* owner, const char* name,
                                     uint32_t connectionType)
    : owner_(owner), name_(name != nullptr ? name : ""), connectionType_(connectionType) {
  PCoIPVChanAPI::Reset(&record_);
  FunctionTrace trace(kLogTrace, "ChannelConnection::ChannelConnection()", nullptr,
                      "this=%p, %s  type(%s)", static_cast<void*>(this), name_.c_str(),
                      ConnectionTypeToString(connectionType));
  SetChannelInterface(connectionType);
  EnterLive(this);
}

ChannelConnection::ChannelConnection(const PCoIPVChanAPI* record) {
  PCoIPVChanAPI::Reset(&record_);
  FunctionTrace trace(kLogTrace, "ChannelConnection::ChannelConnection()", nullptr, "type(%s)",
                      ConnectionTypeToString(connectionType_));
  if (record != nullptr) {
    record_ = *record;
    mIf = &record_;
  }
  EnterLive(this);
}

ChannelConnection::~ChannelConnection() {
  FunctionTrace trace(kLogDebug, "ChannelConnection::~ChannelConnection()", nullptr, "this=%p %s",
                      static_cast<void*>(this), name_.c_str());
  Stop();
  // Nothing may run on this object once it is gone: a thread that did not
  // end within the bound is waited for (nothing is ever killed).
  if (!queueThread_.IsCurrentThread() && !queueThread_.IsStopped()) {
    KYX_LOG(kLogError, "ChannelConnection::~ChannelConnection()", "Waiting for %s of %s to end\n",
            queueThread_.GetName().c_str(), name_.c_str());
    queueThread_.Stop(kQXInfinite);
  }
  if (!txThread_.IsCurrentThread() && !txThread_.IsStopped()) {
    KYX_LOG(kLogError, "ChannelConnection::~ChannelConnection()", "Waiting for %s of %s to end\n",
            txThread_.GetName().c_str(), name_.c_str());
    txThread_.Stop(kQXInfinite);
  }
  rxFrame_ = nullptr;
  UnregisterConnectCallback();
  std::unique_ptr<MessageQueue<MessageQueueEvent>> queue;
  {
    std::lock_guard<QXMutex> lock(ChannelConnectionLock());
    queue = std::move(mQueue);
    live_ = false;
    LiveConnections().erase(this);
    KYX_LOG(kLogInfo, "ChannelConnection::~ChannelConnection()", "Invalidate Channelconnection.\n");
  }
  queue.reset();
  PCoIPVChanAPI::Reset(&record_);
  mIf = nullptr;
}

void ChannelConnection::UnregisterConnectCallback() {
  // The back end waits for a running connect callback when it unregisters,
  // so after this no connect callback is inside this object.
  if (connectCallbackHandle_ != 0) {
    CallVChanUnregisterConnectCback(mIf, connectCallbackHandle_);
    connectCallbackHandle_ = 0;
  }
}

bool ChannelConnection::IsLive(const ChannelConnection* connection) {
  std::lock_guard<QXMutex> lock(ChannelConnectionLock());
  return LiveConnections().count(connection) != 0 && connection->live_;
}

void ChannelConnection::SetChannelInterface(uint32_t connectionType) {
  const PCoIPVChanAPI* source = nullptr;
  if (owner_ != nullptr) {
    source = owner_->SessionChannel_GetIf(connectionType);
    sessionType_ = owner_->GetSessionType();
    jexShim_ = owner_->SessionJexShim();
  }
  if (source != nullptr) {
    record_ = *source;
    mIf = &record_;
  } else {
    PCoIPVChanAPI::Reset(&record_);
    mIf = nullptr;
  }
}

void ChannelConnection::Init(const std::string& name) {
  FunctionTrace trace(kLogTrace, "ChannelConnection::Init()", nullptr, "%s", name.c_str());
  connectedAtInit_ = false;
  // The queue is cleared below, and a new channel's data raises its own
  // DATA_READY: a pause for the old queue ends here.
  rxPaused_.store(false);
  bool hasQueue;
  {
    std::lock_guard<QXMutex> lock(ChannelConnectionLock());
    hasQueue = mQueue != nullptr;
  }
  if (hasQueue) {
    if (!queueThread_.IsStopped() || !txThread_.IsStopped()) {
      KYX_LOG(kLogWarn, "ChannelConnection::Init()", "Stop leftover threads for new connection.\n");
      Stop();
    }
    std::lock_guard<QXMutex> lock(ChannelConnectionLock());
    mQueue->Clear();
    mQueue->Stop(true);
  } else {
    std::lock_guard<QXMutex> lock(ChannelConnectionLock());
    mQueue = std::make_unique<MessageQueue<MessageQueueEvent>>(true);
  }

  if (mIf != nullptr) {
    if (connectCallbackHandle_ == 0) {
      const std::string& cbName = name.empty() ? name_ : name;
      uint32_t handle = 0;
      int32_t result = CallVChanRegisterConnectCback(
          mIf, cbName.c_str(), &ChannelConnectionEventCallback, this, &handle);
      if (result == vchan::kSuccess) connectCallbackHandle_ = handle;
      KYX_LOG(kLogDebug, "ChannelConnection::Init()", "this=%p register %s callback return %d\n",
              static_cast<void*>(this), cbName.c_str(), result);
    } else {
      KYX_LOG(kLogInfo, "ChannelConnection::Init()", "Reuse old callback \n");
    }
  } else {
    KYX_LOG(kLogWarn, "ChannelConnection::Init()", "mQueue is %s mIf is 0x%x\n", "OK", Low32(mIf));
  }

  if (GetPCoIPConnectionState() == 1) {
    connectionState_.store(kChannelStateConnected);
    connectedAtInit_ = true;
    KYX_LOG(kLogDebug, "ChannelConnection::Init()", "Channel already connected\n");
  } else {
    connectionState_.store(kChannelStateDisconnected);
  }

  if (queueThread_.IsStopped()) queueStopAsked_.store(false);
  if (queueThread_.Start(&QueueProc, this, 0, false)) queueReady_.Wait(kQXInfinite);
  // The application may have opened the channel while the leftover threads
  // were being stopped: the open channel keeps its sending thread.
  if (channelOpened_.load()) StartSender();
  KYX_LOG(kLogInfo, "ChannelConnection::Init()", "Initialized channel connection %s type %s\n",
          name.c_str(), ConnectionTypeToString(connectionType_));
}

bool ChannelConnection::Connect(const std::string& name, uint32_t configFlags, uint32_t version) {
  FunctionTrace trace(kLogTrace, "ChannelConnection::Connect()", nullptr, "%s", name.c_str());
  int32_t state = GetPCoIPConnectionState();
  KYX_LOG(kLogInfo, "ChannelConnection::Connect()",
          "Channel(%s) connect with cfg(0x%x:%s) api_version(%d)\n", name.c_str(), configFlags,
          PCoIPUtils_ConfigFlagsToString(configFlags), static_cast<int32_t>(version));
  if (mIf == nullptr || state != 1) {
    KYX_LOG(kLogError, "ChannelConnection::Connect()", "Connection state is %d mIf=0x%x\n", state,
            Low32(mIf));
    return false;
  }
  StartSender();

  // The lock makes the handle visible to a channel event that the back end
  // raises on another thread before open has returned here. A back end that
  // raises it on this thread, inside open (the JEX adapter's accept of a
  // peer's channel), has written the handle already: the callback takes it
  // from there.
  int32_t result;
  {
    std::lock_guard<QXMutex> lock(ChannelConnectionLock());
    uint32_t handle = vchanHandle_;
    openingHandle_ = &handle;
    result = CallVChanOpen(mIf, name.c_str(), version, configFlags, 0, &ChannelEventCallback, this,
                           &handle);
    openingHandle_ = nullptr;
    if (result == vchan::kSuccess) vchanHandle_ = handle;
  }
  if (result == vchan::kSuccess) {
    channelOpened_.store(true);
    // A re-initialisation running on another thread (the session monitor's)
    // may have stopped the sending thread since it was started above.
    StartSender();
    KYX_LOG(kLogDebug, "ChannelConnection::Connect()",
            "Connecting channel %s for KYX service of type %s\n", name.c_str(),
            ConnectionTypeToString(connectionType_));
    return true;
  }
  KYX_LOG(kLogError, "ChannelConnection::Connect()", "Error, can't create channel type %s\n",
          ConnectionTypeToString(connectionType_));
  return false;
}

bool ChannelConnection::Send(ChannelCtx* context) {
  if (context == nullptr) {
    KYX_LOG(kLogWarn, "ChannelConnection::Send()", "invalid context object\n");
    return false;
  }
  platform::hop_trace::Mark(platform::hop_trace::kCaller);
  // Encoded here, on the caller's thread, so that a context that cannot be
  // encoded or queued is reported to the caller instead of vanishing later.
  return DoSend(context);
}

void ChannelConnection::PushToChannelQueue(uint32_t kind, uint64_t first, uint64_t second) {
  RCPtr<MessageQueueEvent> event(new ConnectionEvent(kind, first, second));
  std::lock_guard<QXMutex> lock(ChannelConnectionLock());
  if (IsValid(this) && live_ && mQueue != nullptr) {
    KYX_LOG(kLogTrace, "ChannelConnection::PushToChannelQueue()", "%s - cmd(%s).\n", name_.c_str(),
            ChannelConnectionCmdToString(kind));
    mQueue->Post(event);  // a refused event frees its payload with itself
  } else {
    KYX_LOG(kLogWarn, "ChannelConnection::PushToChannelQueue()",
            "%s - mQueue is NULL, discard cmd(%s).\n", name_.c_str(),
            ChannelConnectionCmdToString(kind));
  }
}

bool ChannelConnection::QueueProc(void* argument, QXThread* thread) {
  auto* self = static_cast<ChannelConnection*>(argument);
  FunctionTrace trace(kLogTrace, "ChannelConnection::QueueProc()", nullptr, "%s",
                      self->name_.c_str());
  self->ProcessVChanEvents(thread);
  return false;
}

void ChannelConnection::ProcessVChanEvents(QXThread* thread) {
  FunctionTrace trace(kLogTrace, "ChannelConnection::ProcessVChanEvents()", nullptr, "%s  type(%s)",
                      name_.c_str(), ConnectionTypeToString(connectionType_));
  MessageQueue<MessageQueueEvent>* queue;
  {
    std::lock_guard<QXMutex> lock(ChannelConnectionLock());
    queue = mQueue.get();  // lives until the destructor, which waits for this thread
  }
  queue->Start();
  queueReady_.Set();
  while (queue->IsRunning()) {
    if (queueStopAsked_.load() && thread->WaitForStop(0)) break;
    RCPtr<MessageQueueEvent> item = queue->Get();
    if (item == nullptr || shutdownState_.load() != 0) continue;  // dropping frees the payload
    auto* event = static_cast<ConnectionEvent*>(item.get());
    KYX_LOG(kLogDebug, "ChannelConnection::ProcessVChanEvents()", "%s - Recv %s\n", name_.c_str(),
            ChannelConnectionCmdToString(event->kind));
    switch (event->kind) {
      case kConnCmdSend:
        DoSend(reinterpret_cast<ChannelCtx*>(static_cast<uintptr_t>(event->Take())));
        break;
      case kConnCmdDataReceived: {
        RCPtr<BufferInfo> frame(
            reinterpret_cast<BufferInfo*>(static_cast<uintptr_t>(event->Take())), AdoptRef());
        DoDataReceived(frame.get());
        std::vector<uint8_t> storage = frame->TakeStorage();
        // Small buffers cost little to allocate; kept, they would crowd out
        // the large ones the list is for.
        if (storage.capacity() >= kMinSpareStorage) {
          std::lock_guard<std::mutex> lock(rxSpareMu_);
          if (rxSpareBytes_ + storage.capacity() <= kMaxSpareFrameStorage) {
            rxSpareBytes_ += storage.capacity();
            rxSpare_.push_back(std::move(storage));
          }
        }
        item = nullptr;  // the event's bytes leave the count
        if (rxPaused_.load() && rxQueuedBytes_.load() <= kMaxQueuedReceiveBytes / 2 &&
            rxPaused_.exchange(false)) {
          KYX_LOG(kLogInfo, "ChannelConnection::ProcessVChanEvents()", "%s - reading resumed\n",
                  name_.c_str());
          ResumeReading();
        }
        break;
      }
      case kConnCmdNotifyConnectionEvent:
        SetConnectionState(static_cast<int32_t>(event->first));
        break;
      case kConnCmdNotifyChannelEvent:
        // What was read of a frame on a channel that has closed can never be
        // completed; a new open starts a new byte stream.
        if (static_cast<int32_t>(event->first) == kChannelStateDisconnected) {
          rxDiscard_.store(true, std::memory_order_release);
        }
        if (owner_ != nullptr) owner_->SetChannelState(static_cast<int32_t>(event->first));
        txThread_.Wakeup();
        break;
      case kConnCmdDataReady:
        OnDataRecvReady();
        break;
      case kConnCmdRuvoAsockConnected: {
        uint32_t handle = static_cast<uint32_t>(event->first);
        KYX_LOG(kLogInfo, "ChannelConnection::ProcessVChanEvents()",
                "Sidechannel %d ruvo connected.\n", static_cast<int32_t>(handle));
        if (owner_ == nullptr) break;
        if (owner_->GetChannelKind() == 2) {
          owner_->ConnectSideChannel(handle);
        } else if (owner_->HasPeerSharedSecret()) {
          KYX_LOG(kLogDebug, "ChannelConnection::ProcessVChanEvents()",
                  "sharedsecret ready, Connect sidechannel.\n");
          owner_->ConnectSideChannel(handle);
        }
        break;
      }
      case kConnCmdDummy:
        KYX_LOG(kLogInfo, "ChannelConnection::ProcessVChanEvents()",
                "Receive queue exit message \n");
        break;
      default:
        KYX_LOG(kLogWarn, "ChannelConnection::ProcessVChanEvents()",
                "Unhandled Message queue event %d", static_cast<int32_t>(event->kind));
        break;
    }
  }
  trace.SetExitMessage(kLogInfo, "Queue thread quit\n");
}

bool ChannelConnection::DoSend(ChannelCtx* context) {
  FunctionTrace trace(kLogTrace, "ChannelConnection::DoSend()", nullptr, "%s", name_.c_str());
  if (context == nullptr) return false;
  std::unique_ptr<ChannelCtx> owned(context);

  // The context is encoded straight into the frame's storage (behind room
  // for the header), the storage of a frame written earlier when there is
  // one: its bytes are overwritten, not zeroed first.
  std::vector<uint8_t> storage;
  {
    std::lock_guard<std::mutex> lock(txSpareMu_);
    if (!txSpare_.empty()) {
      storage = std::move(txSpare_.back());
      txSpare_.pop_back();
      txSpareBytes_ -= storage.capacity();
    }
  }
  uint32_t length = 0;
  {
    XdrCodec codec;
    codec.InitEncodeInto(&storage, kFrameHeaderSize);
    if (XdrChannelCtx(&codec, context) == 0) {
      KYX_LOG(kLogError, "ChannelConnection::DoSend()",
              "%s - cannot encode the context, not sent\n", name_.c_str());
      return false;
    }
    length = codec.GetPos();
  }
  storage.resize(size_t{kFrameHeaderSize} + length);

  // A reply's options hold the capability word of the request it answers
  // (the peer's); the header of what we send carries our own word only.
  uint32_t caps = capability_ | (context->GetType() == kCtxTypeReply ? 0 : context->options);
  RCPtr<BufferInfo> frame(new BufferInfo(FrameOwner(), &kFrameCalls));
  frame->InitFrame(FrameOwner(), std::move(storage), caps, context->frameScOptions);
  if (frame->GetStatus() == 0) {
    KYX_LOG(kLogError, "ChannelConnection::DoSend()", "%s - cannot build the frame, not sent\n",
            name_.c_str());
    return false;
  }
  if (LogLevelOn(kLogTrace)) {
    char capsText[128];
    char optsText[128];
    WriteLog("ChannelConnection::DoSend()", kLogTrace,
             "package added to the queue, info[0x%x]  size[%d]  type[%s]  cmd[%s]  caps[%s]  "
             "scOpts[%s]\n",
             Low32(frame.get()), static_cast<int32_t>(frame->data().size()),
             ConnectionTypeToString(connectionType_),
             ChannelCommandToString(static_cast<int32_t>(context->GetCommand())),
             CapabilityToString(caps, capsText, sizeof(capsText)),
             SideChannelOptionsToString(context->frameScOptions, optsText, sizeof(optsText)));
  }

  uint64_t size = frame->data().size();
  if (txQueuedBytes_.load() + size > kMaxQueuedSendBytes) {
    KYX_LOG(kLogWarn, "ChannelConnection::DoSend()",
            "%s - sending queue full (%" PRIu64 " bytes waiting), context refused\n", name_.c_str(),
            txQueuedBytes_.load());
    return false;
  }
  if (context->GetType() == kCtxTypeOneWay) {
    context->ClearParams();
    context->ClearReturnVals();
    frame->SetOneWayContext(std::move(owned));
  }
  txQueuedBytes_.fetch_add(size);
  platform::hop_trace::Mark(platform::hop_trace::kQueued);
  if (!txQueue_.Post(frame)) {
    txQueuedBytes_.fetch_sub(size);
    KYX_LOG(kLogWarn, "ChannelConnection::DoSend()",
            "%s - not sending (stopped), context refused\n", name_.c_str());
    // The frame (and a one-way context it holds) dies with the last reference.
    return false;
  }
  return true;
}

bool ChannelConnection::TxProc(void* argument, QXThread* thread) {
  auto* self = static_cast<ChannelConnection*>(argument);
  FunctionTrace trace(kLogTrace, "ChannelConnection::TxProc()", nullptr, "%s", self->name_.c_str());
  self->ProcessTx(thread);
  return false;
}

void ChannelConnection::ProcessTx(QXThread* thread) {
  FunctionTrace trace(kLogTrace, "ChannelConnection::ProcessTx()", nullptr, "%s", name_.c_str());
  if (owner_ == nullptr) {
    txReady_.Set();
    return;
  }
  txQueue_.Start();
  txReady_.Set();
  KYX_LOG(kLogDebug, "ChannelConnection::ProcessTx()", "KYXService: Tx thread ready to go\n");

  // In a Flurn session the JEX table sends without blocking: the library
  // holds the frame until it has read it. Not through the shim, whose
  // process cannot.
  VChanNonBlockingSendFn nonBlocking = nullptr;
  if (sessionType_ == 1 && mIf != nullptr && connectionType_ == kConnectionTypeVChan) {
    if (jexShim_) {
      KYX_LOG(kLogDebug, "ChannelConnection::ProcessTx()",
              "Nonblocking IO is not support in low privilege process.\n");
    } else {
      nonBlocking = GetVChanNonBlockingSend();
    }
  }

  RCPtr<BufferInfo> current;
  uint32_t currentHandle = 0;  // the channel the current frame is being written to
  // The wait for the connected state is logged once per state seen, not at
  // every retry.
  int64_t loggedWaitState = INT64_MIN;
  for (;;) {
    if (current == nullptr && !txQueue_.IsRunning()) break;
    if (txStopAsked_.load() && thread->WaitForStop(0)) break;
    if (current == nullptr) {
      current = NextTxFrame(thread, true);
      if (current == nullptr) continue;
      platform::hop_trace::Mark(platform::hop_trace::kSendThread);
      if (nonBlocking == nullptr) current = BatchTxFrames(thread, std::move(current));
    }
    if (shutdownState_.load() != 0) break;

    int32_t connState = connectionState_.load();
    int32_t handleState = connState == kChannelStateConnected ? GetHandleState() : 0;
    if (connState != kChannelStateConnected ||
        handleState != static_cast<int32_t>(vchan::kHandleStateOpen)) {
      int64_t seen = (static_cast<int64_t>(connState) << 32) | static_cast<uint32_t>(handleState);
      if (seen != loggedWaitState) {
        loggedWaitState = seen;
        KYX_LOG(kLogInfo, "ChannelConnection::ProcessTx()",
                "Retry WriteChannel later since channel is not connected[%d] yet\n", connState);
      }
      // State changes wake this wait early.
      if (thread->WaitForStop(100)) break;
      continue;
    }
    loggedWaitState = INT64_MIN;

    uint32_t handle = GetVChanHandle();
    if (current->transferred() == 0) {
      currentHandle = handle;
    } else if (currentHandle != handle) {
      // The channel it was being written to has gone: the rest would land in
      // the middle of a new channel's stream. Of a batch only the frame it
      // stopped in is lost: those behind it had not begun and go out on the
      // new channel.
      uint64_t written = current->transferred();
      CompleteBatched(written);
      bool lost = txBatched_.empty() || txBatched_.front().begin < written;
      if (!txBatched_.empty() && txBatched_.front().begin < written) txBatched_.pop_front();
      while (!txBatched_.empty()) {
        txPending_.push_front(std::move(txBatched_.back().frame));
        txBatched_.pop_back();
      }
      if (lost) {
        KYX_LOG(kLogWarn, "ChannelConnection::ProcessTx()",
                "%s - channel reopened, dropping a partly written frame\n", name_.c_str());
      }
      current = nullptr;
      continue;
    }
    if (nonBlocking != nullptr) {
      uint32_t sent = 0;
      const std::vector<uint8_t>& bytes = current->data();
      int32_t rc = nonBlocking(mIf, handle, bytes.data(), static_cast<uint32_t>(bytes.size()),
                               RCPtr<RCObject>(current.get()), &sent, 0);
      if (rc == vchan::kSuccess) {
        KYX_LOG(kLogTrace, "ChannelConnection::ProcessTx()", "package sent, size = %" PRIu64 ". \n",
                static_cast<uint64_t>(bytes.size()));
        CompleteOneWay(current.get());
      } else {
        KYX_LOG(kLogTrace, "ChannelConnection::ProcessTx()", "caught unset buffer state error\n");
      }
      // The library's send record keeps the frame (and its storage) alive
      // until send complete: nothing of it is reused here.
      current = nullptr;
      continue;
    }
    if (!current->WriteChannel(handle, kSendWaitArgument, connectionType_)) {
      if (thread->WaitForStop(100)) break;
      continue;
    }
    uint32_t status = current->GetStatus();
    KYX_LOG(kLogTrace, "ChannelConnection::ProcessTx()",
            "info write channel, info = 0x%x, state = %d\n", Low32(current.get()),
            static_cast<int32_t>(status));
    if (status == 1) {
      KYX_LOG(kLogTrace, "ChannelConnection::ProcessTx()",
              "info write channel pending, info = 0x%x, info remaining = %d\n",
              Low32(current.get()),
              static_cast<int32_t>(current->data().size() - current->transferred()));
      CompleteBatched(current->transferred());
      continue;
    }
    if (status == 2) {
      KYX_LOG(kLogTrace, "ChannelConnection::ProcessTx()", "package sent, size = %" PRIu64 ". \n",
              static_cast<uint64_t>(current->data().size()));
      CompleteBatched(current->transferred());
      CompleteOneWay(current.get());
      KeepTxStorage(current.get());
    } else {
      KYX_LOG(kLogTrace, "ChannelConnection::ProcessTx()", "caught unset buffer state error\n");
      txBatched_.clear();
    }
    current = nullptr;
  }
  // What was not written dies here, as a frame still in the queue would.
  txBatched_.clear();
  txPending_.clear();
  trace.SetExitMessage(kLogInfo, "Tx thread quit\n");
}

RCPtr<BufferInfo> ChannelConnection::NextTxFrame(QXThread* thread, bool wait) {
  RCPtr<BufferInfo> frame;
  if (!txPending_.empty()) {
    frame = std::move(txPending_.front());
    txPending_.pop_front();
    return frame;
  }
  if (!wait && txQueue_.IsEmpty()) return nullptr;
  if (txQueue_.IsEmpty() && txQueue_.IsRunning()) {
    bool holdsMore;
    {
      std::lock_guard<std::mutex> lock(txSpareMu_);
      holdsMore = txSpareBytes_ > kIdleSpareSendStorage;
    }
    // An idle connection gives back what only a burst needed. The wait may
    // end early on a wake-up left from frames taken without waiting, so the
    // time is counted here.
    if (holdsMore) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSpareIdleMs);
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (!txQueue_.IsEmpty() || !txQueue_.IsRunning() || now >= until) break;
        txQueue_.Wait(static_cast<uint32_t>(
            std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
      }
      if (txQueue_.IsEmpty() && txQueue_.IsRunning()) {
        std::lock_guard<std::mutex> lock(txSpareMu_);
        while (txSpareBytes_ > kIdleSpareSendStorage) {
          txSpareBytes_ -= txSpare_.back().capacity();
          txSpare_.pop_back();
        }
      }
    }
  }
  frame = txQueue_.Get();
  if (frame == nullptr) return nullptr;
  txQueuedBytes_.fetch_sub(frame->data().size());
  if (frame->GetStatus() == 0) {
    if (thread->WaitForStop(0)) {
      KYX_LOG(kLogInfo, "ChannelConnection::ProcessTx()", "Receive empty buffer due to close\n");
    } else {
      KYX_LOG(kLogError, "ChannelConnection::ProcessTx()",
              "Receive empty buffer, cannot send, discard it\n");
    }
    return nullptr;
  }
  return frame;
}

RCPtr<BufferInfo> ChannelConnection::BatchTxFrames(QXThread* thread, RCPtr<BufferInfo> first) {
  // A send per frame costs a write on the link and a wake-up of the peer's
  // reader for each; small frames that queued up meanwhile go out together.
  // Larger ones go alone: copying them together would cost more than the
  // send it saves.
  if (first->transferred() != 0 || first->data().size() >= kTxBatchBytes) return first;
  RCPtr<BufferInfo> next = NextTxFrame(thread, false);
  if (next == nullptr) return first;
  if (first->data().size() + next->data().size() > kTxBatchBytes) {
    txPending_.push_front(std::move(next));
    return first;
  }
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(txSpareMu_);
    if (!txSpare_.empty()) {
      bytes = std::move(txSpare_.back());
      txSpare_.pop_back();
      txSpareBytes_ -= bytes.capacity();
    }
  }
  bytes.clear();
  txBatched_.clear();
  for (RCPtr<BufferInfo>* part : {&first, &next}) {
    const std::vector<uint8_t>& data = (*part)->data();
    bytes.insert(bytes.end(), data.begin(), data.end());
    txBatched_.push_back({bytes.size() - data.size(), bytes.size(), std::move(*part)});
  }
  while ((next = NextTxFrame(thread, false)) != nullptr) {
    const std::vector<uint8_t>& data = next->data();
    if (bytes.size() + data.size() > kTxBatchBytes) {
      txPending_.push_front(std::move(next));
      break;
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    txBatched_.push_back({bytes.size() - data.size(), bytes.size(), std::move(next)});
  }
  KYX_LOG(kLogTrace, "ChannelConnection::ProcessTx()",
          "%s - %zu frames written together, %zu bytes\n", name_.c_str(), txBatched_.size(),
          bytes.size());
  RCPtr<BufferInfo> batch(new BufferInfo(FrameOwner(), &kFrameCalls));
  batch->InitFrames(FrameOwner(), std::move(bytes));
  return batch;
}

void ChannelConnection::CompleteBatched(uint64_t written) {
  while (!txBatched_.empty() && txBatched_.front().end <= written) {
    RCPtr<BufferInfo> frame = std::move(txBatched_.front().frame);
    txBatched_.pop_front();
    CompleteOneWay(frame.get());
    KeepTxStorage(frame.get());
  }
}

void ChannelConnection::KeepTxStorage(BufferInfo* frame) {
  std::vector<uint8_t> storage = frame->TakeStorage();
  // Small buffers cost little to allocate; kept, they would crowd out the
  // large ones the list is for.
  if (storage.capacity() < kMinSpareStorage) return;
  std::lock_guard<std::mutex> lock(txSpareMu_);
  if (txSpareBytes_ + storage.capacity() <= kMaxSpareSendStorage) {
    txSpareBytes_ += storage.capacity();
    txSpare_.push_back(std::move(storage));
  }
}

size_t ChannelConnection::KeptSendStorageBytes() {
  std::lock_guard<std::mutex> lock(txSpareMu_);
  return txSpareBytes_;
}

void ChannelConnection::WaitForDelivery(const ChannelCtx* context, bool peerHandle,
                                        const std::atomic<bool>& stopAsked) {
  bool logged = false;
  while (owner_->IsDeliveryBacklogged(context, peerHandle)) {
    if (stopAsked.load() || shutdownState_.load() != 0) return;
    if (!logged) {
      logged = true;
      KYX_LOG(kLogWarn, "ChannelConnection::WaitForDelivery()",
              "%s - the receiving thread does not take its messages, delivery waits\n",
              name_.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChannelConnection::ResumeReading() {
  PushToChannelQueue(kConnCmdDataReady, 0, 0);
}

void ChannelConnection::CompleteOneWay(BufferInfo* frame) {
  std::unique_ptr<ChannelCtx> context = frame->TakeOneWayContext();
  if (context == nullptr) return;
  if (context->GetType() == kCtxTypeOneWay && owner_ != nullptr) {
    context->SetType(kCtxTypeReply);
    WaitForDelivery(context.get(), false, txStopAsked_);
    if (owner_->SendToAsyncQueue(context.get())) context.release();
  }
}

void ChannelConnection::OnDataRecvReady() {
  FunctionTrace trace(kLogTrace, "ChannelConnection::OnDataRecvReady()", nullptr, "%s",
                      name_.c_str());
  if (rxDiscard_.exchange(false, std::memory_order_acq_rel)) rxFrame_ = nullptr;
  // A failed read is tried once more at once: what waits behind it would
  // otherwise wait for the next arrival, which may never come.
  bool retried = false;
  for (;;) {
    if (rxFrame_ == nullptr) {
      // Between frames: with too much waiting for the connection thread the
      // rest stays in the channel, where the window holds the peer back.
      if (rxQueuedBytes_.load() > kMaxQueuedReceiveBytes) {
        if (!rxPaused_.exchange(true)) {
          KYX_LOG(kLogInfo, "ChannelConnection::OnDataRecvReady()",
                  "%s - %" PRIu64 " bytes wait for delivery, reading paused\n", name_.c_str(),
                  rxQueuedBytes_.load());
        }
        // A frame taken meanwhile may have missed the flag: look again.
        if (rxQueuedBytes_.load() > kMaxQueuedReceiveBytes / 2) return;
        rxPaused_.store(false);
      }
      rxFrame_ = new BufferInfo(FrameOwner(), &kFrameCalls);
      std::vector<uint8_t> spare;
      {
        std::lock_guard<std::mutex> lock(rxSpareMu_);
        if (!rxSpare_.empty()) {
          spare = std::move(rxSpare_.back());
          rxSpare_.pop_back();
          rxSpareBytes_ -= spare.capacity();
        }
      }
      if (spare.capacity() != 0) rxFrame_->AdoptStorage(std::move(spare));
    }
    uint32_t handle = GetVChanHandle();
    if (!rxFrame_->ReadChannel(handle, connectionType_)) {
      KYX_LOG(kLogError, "ChannelConnection::OnDataRecvReady()",
              "Error: receiving data on channel[%d]\n", static_cast<int32_t>(handle));
    }
    switch (rxFrame_->GetStatus()) {
      case 0:
        KYX_LOG(kLogTrace, "ChannelConnection::OnDataRecvReady()",
                "package received, status is unset\n");
        return;
      case 1:
        KYX_LOG(kLogTrace, "ChannelConnection::OnDataRecvReady()",
                "package received, status is pending\n");
        return;
      case 2: {
        KYX_LOG(kLogTrace, "ChannelConnection::OnDataRecvReady()",
                "package received, size = %" PRIu64 "\n",
                static_cast<uint64_t>(rxFrame_->data().size()));
        uint64_t size = rxFrame_->data().size();
        platform::hop_trace::Mark(platform::hop_trace::kFrameRead);
        BufferInfo* complete = rxFrame_.Detach();  // the event takes this reference
        RCPtr<MessageQueueEvent> event(new ConnectionEvent(complete, &rxQueuedBytes_, size));
        {
          std::lock_guard<QXMutex> lock(ChannelConnectionLock());
          if (live_ && mQueue != nullptr) mQueue->Post(event);  // refused: freed with the event
        }
        break;
      }
      default: {
        KYX_LOG(kLogError, "ChannelConnection::OnDataRecvReady()",
                "package received, status is invalid\n");
        // A failed read drops only the partial frame and the channel reads
        // on. A length word or header that cannot be a
        // frame leaves a stream that can no longer be split into frames:
        // then the channel is closed rather than read on from an arbitrary
        // offset.
        bool broken = rxFrame_->IsStreamBroken();
        rxFrame_ = nullptr;
        if (broken) {
          CloseChannel(1, 0);
          return;
        }
        if (retried) return;
        retried = true;
        break;
      }
    }
  }
}

bool ChannelConnection::DoDataReceived(BufferInfo* frame) {
  FunctionTrace trace(kLogTrace, "ChannelConnection::DoDataReceived()", nullptr, "%s",
                      name_.c_str());
  if (frame == nullptr) return false;
  XdrCodec codec;
  codec.InitDecode(frame->data().data(), static_cast<uint32_t>(frame->data().size()), false);
  BufferInfoHeader header{};
  if (XdrBufferInfoHeader(&codec, &header) == 0) {
    KYX_LOG(kLogError, "ChannelConnection::DoDataReceived()",
            "error occurred when decoding the header\n");
    return false;
  }
  if (header.capability != peerCapability_.load()) {
    peerCapability_.store(header.capability);
    if (LogLevelOn(kLogDebug)) {
      char text[128];
      WriteLog("ChannelConnection::DoDataReceived()", kLogDebug, "Peer capacity(%s)\n",
               CapabilityToString(header.capability, text, sizeof(text)));
    }
  }
  uint32_t position = codec.GetPos();
  uint32_t marker = 0;
  if (codec.CodeUInt32(&marker) == 0) marker = 0;
  codec.SetPos(position);
  if (static_cast<int32_t>(marker) != kMarkerContextFormat) {
    KYX_LOG(kLogWarn, "ChannelConnection::DoDataReceived()", "Unknown context format [%d]\n",
            static_cast<int32_t>(marker));
    return false;
  }
  auto context = std::make_unique<ChannelCtx>();
  if (XdrChannelCtx(&codec, context.get()) == 0) {
    KYX_LOG(kLogError, "ChannelConnection::DoDataReceived()", "cannot decode the incoming call\n");
    return false;
  }
  context->arrivalHandle = connectionType_;
  context->options = header.capability;
  if (context->GetCommand() == kCommandCreateObject) {
    context->frameScOptions = header.scOptions;
    if (LogLevelOn(kLogInfo)) {
      char text[128];
      WriteLog("ChannelConnection::DoDataReceived()", kLogInfo, "Remote sidechannel options(%s)\n",
               SideChannelOptionsToString(header.scOptions, text, sizeof(text)));
    }
  }
  if (owner_ == nullptr) return false;  // the context dies here
  WaitForDelivery(context.get(), true, queueStopAsked_);
  platform::hop_trace::Mark(platform::hop_trace::kDelivered);
  return owner_->ProcessMessage(context.release());
}

int32_t ChannelConnection::GetChannelConnectionState() {
  int32_t handleState = GetHandleState();
  int32_t state;
  const char* name;
  switch (handleState) {
    case 0:
      state = kChannelStateUninitialized;
      name = "KYX_SERVICE_CHAN_UNINITIALIZED";
      break;
    case 1:
    case 2:
    case 4:
      state = kChannelStatePending;
      name = "KYX_SERVICE_CHAN_PENDING";
      break;
    case 3:
      state = kChannelStateConnected;
      name = "KYX_SERVICE_CHAN_CONNECTED";
      break;
    default:
      KYX_LOG(kLogError, "ChannelConnection::GetChannelConnectionState()",
              "Invalid handleState = %d", handleState);
      state = kChannelStateDisconnected;
      name = "";
      break;
  }
  KYX_LOG(kLogDebug, "ChannelConnection::GetChannelConnectionState()",
          "Current PCoIP Vchan handle state is %s = %d\n", name, state);
  return state;
}

int32_t ChannelConnection::GetHandleState() {
  // Asked before every write: the connection's own flag suffices here (the
  // lock-taking check is for pointers that come from the outside).
  if (!live_.load()) return 0;
  uint32_t handleState = 0;
  int32_t result = CallVChanGetInfo(mIf, GetVChanHandle(), &handleState);
  if (result == vchan::kSuccess) return static_cast<int32_t>(handleState);
  KYX_LOG(kLogTrace, "ChannelConnection::GetHandleState()", "error is = %s \n",
          PCoIPUtils_ResultToString(result));
  KYX_LOG(kLogError, "ChannelConnection::GetHandleState()",
          "Error getting channel handle info: %d\n", result);
  return 0;
}

int32_t ChannelConnection::GetPCoIPConnectionState() {
  return CallVChanGetConnectState(mIf);
}

uint32_t ChannelConnection::GetPeerVersionAndCapability() {
  uint32_t caps = peerCapability_.load();
  if (LogLevelOn(kLogTrace)) {
    char text[128];
    FunctionTrace trace(kLogTrace, "ChannelConnection::GetPeerVersionAndCapability()", nullptr,
                        "%s caps(%s)", name_.c_str(), CapabilityToString(caps, text, sizeof(text)));
  }
  return caps;
}

uint32_t ChannelConnection::GetVChanHandle() {
  return vchanHandle_.load();
}

void ChannelConnection::StartSender() {
  if (txThread_.IsStopped()) txStopAsked_.store(false);
  if (txThread_.Start(&TxProc, this, 0, false)) txReady_.Wait(kQXInfinite);
}

int32_t ChannelConnection::CloseChannel(uint32_t local, uint32_t reason) {
  FunctionTrace trace(kLogTrace, "ChannelConnection::CloseChannel()", nullptr, "%s", name_.c_str());
  channelOpened_.store(false);
  uint32_t handle = GetVChanHandle();
  KYX_LOG(kLogInfo, "ChannelConnection::CloseChannel()", "Close Channel connection %d\n",
          static_cast<int32_t>(handle));
  int32_t result;
  if (IsLive(this)) {
    try {
      result = CallVChanClose(mIf, handle, local, reason);
    } catch (...) {
      KYX_LOG(kLogWarn, "ChannelConnection::CloseChannel()",
              "PCoIP vchan close throw an exception\n");
      result = vchan::kFailure;
    }
  } else {
    KYX_LOG(kLogWarn, "ChannelConnection::CloseChannel()", "Channel connection is invalid\n");
    result = vchan::kInvalidState;
  }
  if (result != vchan::kSuccess) {
    KYX_LOG(kLogTrace, "ChannelConnection::CloseChannel()", "error is = %s \n",
            PCoIPUtils_ResultToString(result));
  }
  return result;
}

int32_t ChannelConnection::RejectOpenChannel(const std::string& name, uint32_t reason) {
  FunctionTrace trace(kLogTrace, "ChannelConnection::RejectOpenChannel()", nullptr, "%s",
                      name.c_str());
  int32_t result = vchan::kFailure;
  if (mIf != nullptr && GetVChanHandle() != vchan::kInvalidHandle) {
    result = CallVChanOpenReject(mIf, name.c_str(), reason);
  }
  if (result != vchan::kSuccess) {
    KYX_LOG(kLogTrace, "ChannelConnection::RejectOpenChannel()", "error is = %s \n",
            PCoIPUtils_ResultToString(result));
  }
  return result;
}

void ChannelConnection::SetConnectionState(int32_t state) {
  int32_t old = connectionState_.load();
  if (old == state) {
    KYX_LOG(kLogTrace, "ChannelConnection::SetConnectionState()", "%s - %s (unchanged)",
            name_.c_str(), ChannelStateToString(state));
    return;
  }
  FunctionTrace trace(kLogTrace, "ChannelConnection::SetConnectionState()", nullptr,
                      "%s - %s -> %s", name_.c_str(), ChannelStateToString(old),
                      ChannelStateToString(state));
  connectionState_.store(state);
  txThread_.Wakeup();
  if (owner_ != nullptr) {
    if (state == kChannelStateDisconnected) owner_->Disconnect();
    owner_->Emit(0, state);
  }
}

void ChannelConnection::Stop() {
  FunctionTrace trace(kLogTrace, "ChannelConnection::Stop()", nullptr, "%s", name_.c_str());
  KYX_LOG(kLogInfo, "ChannelConnection::Stop()", "Chanel connection stop ... \n");
  bool hasQueue;
  {
    std::lock_guard<QXMutex> lock(ChannelConnectionLock());
    hasQueue = mQueue != nullptr;
  }
  // Set before the threads are asked: they consult their stop request only
  // once this says there may be one.
  queueStopAsked_.store(true);
  txStopAsked_.store(true);
  if (hasQueue) {
    queueThread_.Stop(0);
    PushToChannelQueue(kConnCmdDummy, 0, 0);
    std::lock_guard<QXMutex> lock(ChannelConnectionLock());
    if (mQueue != nullptr) mQueue->Stop(false);
  }
  txThread_.Stop(0);
  txQueue_.Post(RCPtr<BufferInfo>(new BufferInfo(FrameOwner(), &kFrameCalls)));
  txQueue_.Stop(false);

  KYX_LOG(kLogDebug, "ChannelConnection::Stop()",
          "%s threads current = %lld Queue = %lld TxProc = %lld\n", name_.c_str(),
          static_cast<long long>(platform::CurrentThreadId()),
          static_cast<long long>(queueThread_.GetThreadId()),
          static_cast<long long>(txThread_.GetThreadId()));
  if (!queueThread_.IsCurrentThread()) {
    if (queueThread_.Stop(kStopWaitMs)) {
      KYX_LOG(kLogInfo, "ChannelConnection::Stop()", "Channel connection %s quit successfully\n",
              name_.c_str());
    } else {
      KYX_LOG(kLogError, "ChannelConnection::Stop()", "Channel connection %s refused to quit\n",
              name_.c_str());
    }
  } else {
    KYX_LOG(kLogDebug, "ChannelConnection::Stop()", "Quit on same thread \n");
  }
  if (!txThread_.IsCurrentThread()) {
    if (txThread_.Stop(kStopWaitMs)) {
      KYX_LOG(kLogInfo, "ChannelConnection::Stop()", "TxProc %s quit successfully\n",
              name_.c_str());
    } else {
      KYX_LOG(kLogError, "ChannelConnection::Stop()", "TxProc %s refused to quit\n", name_.c_str());
    }
  }
}

bool ChannelConnection::Shutdown() {
  shutdownState_.store(1);
  Stop();
  shutdownState_.store(2);
  return true;
}

void ChannelConnection::OnPCoIPConnection(int32_t event, void* eventData) {
  if (event != vchan::kConnectEventConn || eventData == nullptr) return;
  FunctionTrace trace(kLogTrace, "ChannelConnection::OnPCoIPConnection()", nullptr, "%s",
                      name_.c_str());
  uint32_t state;
  std::memcpy(&state, eventData, sizeof(state));
  if (shutdownState_.load() == 2) {
    if (state == vchan::kConnStateDisconnected) SetConnectionState(kChannelStateDisconnected);
    return;
  }
  if (state == vchan::kConnStateDisconnected) {
    PushToChannelQueue(kConnCmdNotifyConnectionEvent, kChannelStateDisconnected, 0);
  } else if (state == vchan::kConnStateConnected) {
    PushToChannelQueue(kConnCmdNotifyConnectionEvent, kChannelStateConnected, 0);
  }
}

void ChannelConnection::ChannelConnectionEventCallback(void* context, uint32_t connectHandle,
                                                       int32_t event, void* eventData) {
  auto* self = static_cast<ChannelConnection*>(context);
  if (!IsLive(self)) {
    PCoIPUtils_LogConnectEvent("ChannelConnection::ChannelConnectionEventCallback", context,
                               connectHandle, event, eventData);
    KYX_LOG(kLogError, "ChannelConnection::ChannelConnectionEventCallback",
            "Invalid userData [%p], event dropped.\n", context);
    return;
  }
  FunctionTrace trace(kLogTrace, "ChannelConnection::ChannelConnectionEventCallback()", nullptr,
                      "%s", self->name_.c_str());
  bool log = true;
  if (event == vchan::kConnectEventOpen && eventData != nullptr) {
    log = std::strncmp(static_cast<const char*>(eventData), "RPC#", 4) == 0;
  }
  if (log) {
    PCoIPUtils_LogConnectEvent("ChannelConnection::ChannelConnectionEventCallback()", context,
                               connectHandle, event, eventData);
  }
  self->OnPCoIPConnection(event, eventData);
}

void ChannelConnection::ChannelEventCallback(void* context, uint32_t channelHandle, int32_t event,
                                             void* eventData) {
  PCoIPUtils_LogChannelEvent("ChannelConnection::ChannelEventCallback", context,
                             static_cast<int32_t>(channelHandle), event, eventData);
  auto* self = static_cast<ChannelConnection*>(context);
  std::lock_guard<QXMutex> lock(ChannelConnectionLock());
  if (LiveConnections().count(self) == 0 || !self->live_) return;
  if (self->openingHandle_ != nullptr && *self->openingHandle_ == channelHandle &&
      channelHandle != 0) {
    self->vchanHandle_ = channelHandle;
  }
  if (self->vchanHandle_ == channelHandle) {
    FunctionTrace trace(kLogTrace, "ChannelConnection::ChannelEventCallback()", nullptr, "%s",
                        self->name_.c_str());
    self->ProcessHandleEvent(event, eventData);
  }
}

void ChannelConnection::ProcessHandleEvent(int32_t event, void* eventData) {
  FunctionTrace trace(kLogDebug, "ChannelConnection::ProcessHandleEvent()", nullptr, "%s event(%s)",
                      name_.c_str(), PCoIPUtils_EventToString(event));
  bool hasQueue;
  {
    std::lock_guard<QXMutex> lock(ChannelConnectionLock());
    hasQueue = mQueue != nullptr;
  }
  if (!hasQueue) {
    trace.SetExitMessage(kLogDebug, "Ignoring event due to NULL queue.\n");
    return;
  }
  switch (event) {
    case vchan::kEventOpened: {
      FunctionTrace t(kLogTrace, "ChannelConnection::OnChannelOpened()", nullptr, "");
      PushToChannelQueue(kConnCmdNotifyChannelEvent, kChannelStateConnected, 0);
      break;
    }
    case vchan::kEventOpenRejected: {
      FunctionTrace t(kLogTrace, "ChannelConnection::OnChannelOpenRejected()", nullptr, "");
      PushToChannelQueue(kConnCmdNotifyChannelEvent, kChannelStateDisconnected, 0);
      break;
    }
    case vchan::kEventClosePending: {
      FunctionTrace t(kLogTrace, "ChannelConnection::OnChannelClosePending()", nullptr, "");
      PushToChannelQueue(kConnCmdNotifyChannelEvent, kChannelStatePending, 0);
      break;
    }
    case vchan::kEventClosed: {
      FunctionTrace t(kLogTrace, "ChannelConnection::OnChannelClosed()", nullptr, "");
      PushToChannelQueue(kConnCmdNotifyChannelEvent, kChannelStateDisconnected, 0);
      break;
    }
    case vchan::kEventRecvRdy: {
      FunctionTrace t(kLogTrace, "ChannelConnection::OnDataRecvReadyToRead()", nullptr, "");
      PushToChannelQueue(kConnCmdDataReady, reinterpret_cast<uintptr_t>(eventData), 0);
      break;
    }
    default:
      trace.SetExitMessage(kLogWarn, "Ignoring unknown event (%s).\n",
                           PCoIPUtils_EventToString(event));
      break;
  }
}

}  // namespace kyx
