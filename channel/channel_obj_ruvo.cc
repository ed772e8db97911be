// The RUVO side-channel negotiation of a channel object (see the RUVO
// section of channel_obj.h).
//
// Locks, outermost first: the poll parameter's lock (the one the socket
// library holds around every socket call and callback), then the object's
// lock. Commands are sent and side channels added with neither held.
#include <cstring>
#include <mutex>
#include <new>

#include "backends/jex_api_table.h"
#include "backends/priv_sidechannel.h"
#include "channel/async_queue.h"
#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/channel_texts.h"
#include "channel/variant.h"
#include "foundation/log.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/ssl/ssl_thumbprint.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/fec_ssl_socket.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "sidechannel/ruvo_socket.h"

namespace kyx {

namespace {

constexpr uint32_t kNoSecurityBits = ~(kCapAes | kCapSalsa);

const RuvoConnectionInfo* AsRuvoInfo(AsyncSocket* socket) {
  return reinterpret_cast<const RuvoConnectionInfo*>(socket);
}

// The poll parameter's lock when there is one (none: no socket exists yet,
// so no callback can race).
MXUserRecLock* LockOf(const RCPtr<RCPollParam>& param) {
  return param == nullptr ? nullptr : param->Lock();
}

}  // namespace

int32_t ChannelObj::GetRuvoState() {
  std::lock_guard<QXMutex> hold(lock_);
  return ruvoState_;
}

bool ChannelObj::HoldsRuvoResources() {
  std::lock_guard<QXMutex> hold(lock_);
  return ruvoStarted_ || ruvoSocket_ != nullptr || ruvoListener_ != nullptr;
}

RCPtr<RCPollParam> ChannelObj::RuvoParam() {
  if (pollParam_ != nullptr) return pollParam_;
  RCPtr<RCPollParam> param = RCPollParam::Create();
  if (param == nullptr) {
    KYX_LOG(kLogWarn, "ChannelObj::ObtainRuvoPollParam()", "Cannot create Poll Parameter.\n");
    return nullptr;
  }
  {
    RuvoPollLock hold(param->Lock());
    param->Bind(this);
  }
  pollParam_ = param;
  // A closed socket may run a callback under the parameter's lock until the
  // poll thread ends: the thread keeps the parameter until then.
  RuvoPollAddParam(PollParamPtr(param));
  return param;
}

const AsyncSocketPollParams* ChannelObj::ObtainRuvoPollParam() {
  RCPtr<RCPollParam> param = RuvoParam();
  return param == nullptr ? nullptr : param->Block();
}

void ChannelObj::SendRuvoCommand(int32_t command, int32_t value) {
  Channel* channel = GetChannel();
  if (channel == nullptr) return;
  Variant name(objectName_.c_str());
  Variant number(value);
  ChannelCtx* context =
      ChannelCtx::CreateCommandCtxWithTwoParams(static_cast<uint32_t>(command), &name, &number);
  if (context == nullptr) return;
  context->options = capabilities_.load();
  channel->Send(context, kNoHandle);
}

int32_t ChannelObj::RequestRuvoSidechannel() {
  static const char fn[] = "ChannelObj::RequestRuvoSidechannel()";
  FunctionTrace trace(kLogDebug, fn, nullptr, "Obj[%s]", objectName_.c_str());
  Channel* channel = GetChannel();
  if (channel == nullptr) return -1;
  if ((peerScOptions_.load() & kScOptRuvo) == 0) {
    KYX_LOG(kLogWarn, fn, "Peer does not prefer RUVO, downgrade.");
    std::lock_guard<QXMutex> hold(lock_);
    ruvoState_ = 3;
    return 3;
  }
  // The peer downgrades at once when this end's options lack RUVO (an agent
  // takes it out of them for an old client): trying RUVO here would leave
  // the two ends on different side channels, or this one waiting for ever.
  if ((objectOptions_ & kScOptRuvo) == 0) {
    KYX_LOG(kLogWarn, fn, "Obj[%s] does not offer RUVO, downgrade.", objectName_.c_str());
    std::lock_guard<QXMutex> hold(lock_);
    ruvoState_ = 3;
    return 3;
  }
  if (channel->GetSessionType() != 1) {
    KYX_LOG(kLogError, fn, "Error: RUVO sidechannel only support in Flurn.\n");
    std::lock_guard<QXMutex> hold(lock_);
    ruvoState_ = -1;
    return -1;
  }
  if (channel->GetChannelKind() != 2) {
    RuvoPollLock pollHold(LockOf(pollParam_));
    std::lock_guard<QXMutex> hold(lock_);
    switch (ruvoState_) {
      case 0:
      case -1:
        // A socket already connecting for the agent's request adds the side
        // channel when it connects; the object waits for that (or for the
        // agent's request).
        ruvoState_ = 1;
        return 1;
      case 3:
        // The agent has already asked to downgrade: this request becomes a
        // PCoIP one, as the agent's side already did.
        KYX_LOG(kLogInfo, fn, "Agent already ask for downgrade.\n");
        return 3;
      default:
        KYX_LOG(kLogWarn, fn, "RUVO sidechannel in %d", ruvoState_);
        return -1;
    }
  }
  bool listening;
  {
    std::lock_guard<QXMutex> hold(lock_);
    listening = ruvoListener_ != nullptr;
    if (listening) KYX_LOG(kLogWarn, fn, "RUVO sidechannel in %d", ruvoState_);
  }
  if (listening) {
    SendRuvoCommand(kCmdRuvoRequest, 0);
    return -1;
  }
  int32_t port = 0;
  int32_t result = 3;
  do {
    bool started;
    {
      std::lock_guard<QXMutex> hold(lock_);
      started = ruvoStarted_;
    }
    if (!started) {
      if (RuvoSocketInit(channel->IsFIPSModeEnabled()) != 0) {
        KYX_LOG(kLogWarn, fn, "RuvoSocketInit() failed, downgrade");
        break;
      }
      std::lock_guard<QXMutex> hold(lock_);
      ruvoStarted_ = true;
    }
    const auto* iface =
        static_cast<const KyxSideChannelInterface*>(channel->GetPrivSideChannelInterface());
    if (iface == nullptr || iface->version < 2 || iface->getUdpSocket == nullptr) {
      KYX_LOG(kLogWarn, fn, "KYX_SIDECHANNEL_INTERFACE_V2 required, downgrade");
      break;
    }
    int32_t fd = -1;
    if (iface->getUdpSocket(objectHandle_, &fd) == 0 || fd < 0) {
      KYX_LOG(kLogWarn, fn, "Failed to open udp socket, downgrade");
      break;
    }
    RCPtr<RCPollParam> param = RuvoParam();
    int error = ASOCKERR_INVAL;
    AsyncSocket* listener = nullptr;
    {
      RuvoPollLock pollHold(LockOf(param));
      if (param != nullptr) {
        listener = AsyncSslSocket_Listen(fd, &ChannelObj::RuvoConnectCb, param.get(),
                                         param->Block(), false, nullptr, nullptr, &error);
      }
      if (listener != nullptr) {
        std::lock_guard<QXMutex> hold(lock_);
        ruvoListener_ = listener;
        port = AsyncSocket_GetPort(listener);
        ruvoState_ = 1;
        result = 1;
      }
    }
    if (listener == nullptr) {
      // The descriptor stays ours when the listen failed.
      platform::SocketClose(fd);
      KYX_LOG(kLogError, fn, "RUVO listen failed %d, downgrade to JEX.\n", error);
    }
  } while (false);
  if (result == 3) {
    std::lock_guard<QXMutex> hold(lock_);
    ruvoState_ = 3;
  }
  KYX_LOG(kLogInfo, fn, "Obj[%s] request RUVO @ %d\n", objectName_.c_str(), port);
  SendRuvoCommand(kCmdRuvoRequest, port);
  return result;
}

bool ChannelObj::PeerRuvoSidechannelRequest(uint32_t port) {
  static const char fn[] = "ChannelObj::PeerRuvoSidechannelRequest()";
  FunctionTrace trace(kLogDebug, fn, nullptr, "Obj[%s] port[%d]", objectName_.c_str(),
                      static_cast<int32_t>(port));
  Channel* channel = GetChannel();
  if (channel == nullptr) return true;
  int32_t state;
  {
    std::lock_guard<QXMutex> hold(lock_);
    state = ruvoState_;
  }
  if (state == 3) {
    // This end is on PCoIP already (its own request downgraded): a RUVO
    // connection now would give the object a second side channel. The
    // agent downgrades on the reply.
    KYX_LOG(kLogWarn, fn, "RUVO sidechannel in %d", state);
    if (port != 0) {
      KYX_LOG(kLogInfo, fn, "Obj[%s] RUVO req failed %d \n", objectName_.c_str(), -1);
      SendRuvoCommand(kCmdRuvoReply, -1);
    }
    return true;
  }
  bool connecting = false;
  do {
    if (port == 0) break;
    AuxFlowInfo info{};
    if (!channel->GetRuvoListener(&info)) {
      KYX_LOG(kLogWarn, fn, "Failed to get RUVO listener info, downgrade.\n");
      break;
    }
    bool started;
    {
      std::lock_guard<QXMutex> hold(lock_);
      started = ruvoStarted_;
    }
    if (!started) {
      if (RuvoSocketInit(channel->IsFIPSModeEnabled()) != 0) {
        KYX_LOG(kLogWarn, fn, "RuvoSocketInit() failed");
        break;
      }
      // The reference is the object's from here on: its destruction drops
      // it, whatever the negotiation's outcome.
      std::lock_guard<QXMutex> hold(lock_);
      ruvoStarted_ = true;
    }
    RCPtr<RCPollParam> param = RuvoParam();
    if (param == nullptr) break;
    RuvoPollLock pollHold(param->Lock());
    std::lock_guard<QXMutex> hold(lock_);
    if (ruvoSocket_ != nullptr) {
      KYX_LOG(kLogWarn, fn, "RUVO sidechannel in %d", ruvoState_);
      std::memset(info.key, 0, sizeof info.key);
      return true;
    }
    FECSocketOptions options;
    FECSocket_DefaultOptions(&options);
    info.algorithm[sizeof info.algorithm - 1] = '\0';
    SSLThumbprintType algorithm;
    if (!SSL_ThumbprintTypeFromString(info.algorithm, &algorithm)) {
      KYX_LOG(kLogWarn, fn, "RUVO HMAC algorithm off wire [%s] is invalid.\n", info.algorithm);
      std::memset(info.key, 0, sizeof info.key);
      break;
    }
    options.hmacAlgo = algorithm;
    uint32_t label = (info.label & 0xFFFF0000u) | (port & 0xFFFFu);
    info.destination[sizeof info.destination - 1] = '\0';
    uint32_t keySize = info.keySize > sizeof info.key ? sizeof info.key : info.keySize;
    int error = 0;
    AsyncSocket* socket = AsyncSslSocket_Connect(
        info.destination, info.port, &ChannelObj::RuvoConnectCb, param.get(), 0, param->Block(),
        false, nullptr, nullptr, label, info.key, keySize, &options, &error);
    std::memset(info.key, 0, sizeof info.key);
    if (socket == nullptr) {
      KYX_LOG(kLogWarn, fn, "RUVO sidechannel cannot be connected err=%d.\n", error);
      break;
    }
    AsyncSocket_SetErrorFn(socket, &ChannelObj::HandleRuvoErrorCb, param.get());
    ruvoSocket_ = socket;
    ruvoFailed_ = false;
    KYX_LOG(kLogDebug, fn, "RUVO connect return %p", static_cast<void*>(socket));
    connecting = true;
  } while (false);
  if (connecting) return true;
  // Every failure downgrades this side too: the agent downgrades on the
  // reply below, and an object left waiting for RUVO would wait for ever.
  DowngradeClientRuvo();
  if (port != 0) {
    KYX_LOG(kLogInfo, fn, "Obj[%s] RUVO req failed %d \n", objectName_.c_str(), -1);
    SendRuvoCommand(kCmdRuvoReply, -1);
  }
  return true;
}

void ChannelObj::DowngradeClientRuvo() {
  static const char fn[] = "ChannelObj::PeerRuvoSidechannelRequest()";
  int32_t old;
  {
    std::lock_guard<QXMutex> hold(lock_);
    old = ruvoState_;
    ruvoState_ = 3;
  }
  if (old != 0) {
    KYX_LOG(kLogInfo, fn, "Downgrade client Ruvo request to JEX.\n");
    ResumeRuvoSidechannel(kSideChannelPcoip);
  } else {
    // The application's own request then becomes a PCoIP one.
    KYX_LOG(kLogInfo, fn, "Client does not start ruvo request yet.\n");
  }
}

bool ChannelObj::PeerRuvoSidechannelReply(int32_t result) {
  static const char fn[] = "ChannelObj::PeerRuvoSidechannelReply()";
  Channel* channel = GetChannel();
  std::string channelName = channel != nullptr ? channel->GetName() : "";
  if (result != 0) {
    KYX_LOG(kLogInfo, fn, "Obj[%s] Client RUVO not connected on %s.", objectName_.c_str(),
            channelName.c_str());
    {
      // A connection the listener accepts from now on is not taken.
      RuvoPollLock pollHold(LockOf(pollParam_));
      std::lock_guard<QXMutex> hold(lock_);
      ruvoState_ = 3;
    }
    ResumeRuvoSidechannel(kSideChannelPcoip);
  } else {
    KYX_LOG(kLogInfo, fn, "Obj[%s] Client RUVO connected on %s.", objectName_.c_str(),
            channelName.c_str());
  }
  return true;
}

void ChannelObj::RuvoConnectCb(AsyncSocket* socket, void* clientData) {
  static const char fn[] = "ChannelObj::RuvoConnectCb()";
  auto* param = static_cast<RCPollParam*>(clientData);
  // The socket library holds the parameter's lock around this call.
  ChannelObj* object = param != nullptr ? param->Bound() : nullptr;
  if (object == nullptr) {
    KYX_LOG(kLogDebug, fn, "RUVO %p connected on obj %p.\n", static_cast<void*>(socket),
            static_cast<void*>(object));
    return;
  }
  KYX_LOG(kLogDebug, fn, "RUVO %p connected on obj[%s].\n", static_cast<void*>(socket),
          object->objectName_.c_str());
  {
    std::lock_guard<QXMutex> hold(object->lock_);
    if (object->ruvoListener_ != nullptr) {
      // Agent: only the first connection accepted while the request stands
      // becomes the side channel.
      if (object->ruvoAccepted_ || object->ruvoState_ != 1 || object->ruvoSocket_ != nullptr) {
        KYX_LOG(kLogWarn, fn, "Obj[%s] RUVO connection %p not wanted, closed.\n",
                object->objectName_.c_str(), static_cast<void*>(socket));
        AsyncSocket_Close(socket);
        return;
      }
      object->ruvoAccepted_ = true;
      object->ruvoSocket_ = socket;
    } else if (object->ruvoSocket_ != socket) {
      return;  // not the object's connecting socket (closed meanwhile)
    }
  }
  // The socket keeps an error handler until its side channel sets its own:
  // a socket without one closes (and frees) itself at its first error,
  // which would leave the object, or the side channel it was handed to,
  // holding a freed socket.
  AsyncSocket_SetErrorFn(socket, &ChannelObj::HandleRuvoErrorCb, param);
  object->PostRuvoEvent(RuvoEvent{RuvoEvent::kConnected, 0});
}

void ChannelObj::HandleRuvoErrorCb(int error, AsyncSocket* socket, void* clientData) {
  auto* param = static_cast<RCPollParam*>(clientData);
  ChannelObj* object = param != nullptr ? param->Bound() : nullptr;
  // The handler stays installed (see RuvoConnectCb): the socket is closed
  // by whoever holds it, the object or the side channel it went to.
  if (object == nullptr) return;
  {
    std::lock_guard<QXMutex> hold(object->lock_);
    if (object->ruvoSocket_ != socket || object->ruvoFailed_) return;
    object->ruvoFailed_ = true;
  }
  object->PostRuvoEvent(RuvoEvent{RuvoEvent::kError, error});
}

bool ChannelObj::QueuePeerRuvoCommand(int32_t command, int32_t value) {
  return PostRuvoEvent(RuvoEvent{
      command == kCmdRuvoRequest ? RuvoEvent::kPeerRequest : RuvoEvent::kPeerReply, value});
}

bool ChannelObj::PostRuvoEvent(RuvoEvent event) {
  {
    std::lock_guard<QXMutex> hold(lock_);
    ruvoEvents_.push_back(event);
  }
  if (ownerQueueSerial_ > 0xFFFFFFFFu) return false;
  uint64_t data = ownerQueueSerial_ << 32 | objectHandle_;
  if (!Channel::RequestJobOnThread(ownerThreadId_, &ChannelObj::RunRuvoEvents, data)) {
    KYX_LOG(kLogWarn, "ChannelObj::PostRuvoEvent()", "Obj[%s] owner thread is gone.\n",
            objectName_.c_str());
    return false;
  }
  return true;
}

void ChannelObj::RunRuvoEvents(uint64_t data) {
  // The owner thread runs this; its queue cannot go meanwhile.
  AsyncQueue* queue = AsyncQueue::FromSerial(data >> 32);
  if (queue == nullptr || queue->GetThreadId() != platform::CurrentThreadId()) return;
  ChannelObj* object = queue->FindObject(static_cast<uint32_t>(data));
  if (object != nullptr) object->ProcessRuvoEvents();
}

void ChannelObj::ProcessRuvoEvents() {
  const uint32_t self = objectHandle_;
  for (;;) {
    RuvoEvent event;
    {
      std::lock_guard<QXMutex> hold(lock_);
      if (ruvoEvents_.empty()) return;
      event = ruvoEvents_.front();
      ruvoEvents_.pop_front();
    }
    switch (event.kind) {
      case RuvoEvent::kPeerRequest:
        PeerRuvoSidechannelRequest(static_cast<uint32_t>(event.value));
        break;
      case RuvoEvent::kPeerReply:
        PeerRuvoSidechannelReply(event.value);
        break;
      case RuvoEvent::kConnected:
        OnRuvoConnected();
        break;
      case RuvoEvent::kError:
        OnRuvoError(event.value);
        break;
    }
    // A state callback may have destroyed the object.
    if (!IsLiveObject(self)) return;
  }
}

void ChannelObj::OnRuvoConnected() {
  static const char fn[] = "ChannelObj::RuvoConnectCb()";
  if (GetChannel() == nullptr) return;
  bool agent;
  AsyncSocket* socket;
  {
    std::lock_guard<QXMutex> hold(lock_);
    agent = ruvoListener_ != nullptr;
    socket = ruvoFailed_ ? nullptr : ruvoSocket_;
  }
  if (socket == nullptr) return;  // gone, or failed (its error event follows)
  if (agent) {
    KYX_LOG(kLogInfo, fn, "Obj[%s] RUVO socket connected, ruvo socket=%p.\n", objectName_.c_str(),
            static_cast<void*>(socket));
  } else {
    KYX_LOG(kLogInfo, fn, "Obj[%s] RUVO connected.\n", objectName_.c_str());
    SendRuvoCommand(kCmdRuvoReply, 0);
  }
  ResumeRuvoSidechannel(kSideChannelRuvo);
}

void ChannelObj::OnRuvoError(int32_t error) {
  AsyncSocket* socket = nullptr;
  bool agent;
  {
    RuvoPollLock pollHold(LockOf(pollParam_));
    std::lock_guard<QXMutex> hold(lock_);
    if (ruvoSocket_ == nullptr || !ruvoFailed_) return;
    agent = ruvoListener_ != nullptr;
    socket = ruvoSocket_;
    ruvoSocket_ = nullptr;
    ruvoFailed_ = false;
    ruvoState_ = 3;
    AsyncSocket_Close(socket);
  }
  if (agent) {
    // The accepted connection failed before its side channel took it; the
    // client sees its end fail and downgrades as well.
    KYX_LOG(kLogInfo, "ChannelObj::HandleRuvoErrorCb()", "Obj[%s] RUVO socket %d failed\n",
            objectName_.c_str(), error);
  } else {
    KYX_LOG(kLogInfo, "ChannelObj::HandleRuvoErrorCb()", "Obj[%s] RUVO connected %d failed\n",
            objectName_.c_str(), error);
    SendRuvoCommand(kCmdRuvoReply, -1);
  }
  ResumeRuvoSidechannel(kSideChannelPcoip);
}

bool ChannelObj::ResumeRuvoSidechannel(uint32_t type) {
  static const char fn[] = "ChannelObj::ResumeRuvoSidechannel()";
  FunctionTrace trace(kLogTrace, fn, nullptr, "Obj[%s] type[%s]", objectName_.c_str(),
                      SideChannelTypeToString(type));
  Channel* channel = GetChannel();
  if (channel == nullptr) return false;
  const uint32_t self = objectHandle_;
  SetObjectState(kObjStateSideChannelPending);
  if (!IsLiveObject(self)) return false;
  if (type == kSideChannelPcoip) {
    uint32_t before = capabilities_.fetch_and(kNoSecurityBits);
    if (LogLevelOn(kLogDebug)) {
      char oldText[256], newText[256];
      WriteLog(fn, kLogDebug, "Cap change: (%s) ==> (%s).",
               CapabilityToString(before, oldText, sizeof oldText),
               CapabilityToString(before & kNoSecurityBits, newText, sizeof newText));
    }
  }
  AsyncSocket* socket = nullptr;
  {
    std::lock_guard<QXMutex> hold(lock_);
    if (type == kSideChannelRuvo) socket = ruvoSocket_;
  }
  uint32_t handle = kNoHandle;
  if (!channel->AddSideChannelConnection(objectHandle_, type, channel->GetToken(),
                                         capabilities_.load(), &handle, AsRuvoInfo(socket),
                                         PollParamPtr(pollParam_))) {
    SetObjectState(kObjStateDisconnected);
    trace.SetExitMessage(kLogError, "Failed to add sidechannel\n");
    return false;
  }
  if (type == kSideChannelRuvo) {
    RuvoPollLock pollHold(LockOf(pollParam_));
    std::lock_guard<QXMutex> hold(lock_);
    if (ruvoSocket_ == socket) ruvoSocket_ = nullptr;  // the side channel's now
  }
  sideChannelHandle_.store(handle);
  tcpSideChannel_.store(false);
  channel->OnRuvoAsockConnected(handle);
  return true;
}

void ChannelObj::CloseRuvoSockets() {
  AsyncSocket* socket;
  AsyncSocket* listener;
  bool started;
  {
    // Unbound under the parameter's lock: a callback that runs after this
    // finds no object.
    RuvoPollLock pollHold(LockOf(pollParam_));
    if (pollParam_ != nullptr) pollParam_->Bind(nullptr);
    std::lock_guard<QXMutex> hold(lock_);
    socket = ruvoSocket_;
    listener = ruvoListener_;
    started = ruvoStarted_;
    ruvoSocket_ = ruvoListener_ = nullptr;
    ruvoStarted_ = false;
    ruvoFailed_ = false;
    ruvoEvents_.clear();
    if (socket != nullptr) AsyncSocket_Close(socket);
    if (listener != nullptr) AsyncSocket_Close(listener);
  }
  // The last reference stops the poll thread, which may need the
  // parameter's lock to end: dropped without it.
  if (started) RuvoSocketExit();
  pollParam_ = nullptr;
}

}  // namespace kyx
