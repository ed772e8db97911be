// The session set-up of an agent-side Channel and the "Session Connection
// Monitor thread" that follows the remote session: connect callbacks on the
// session's tables, the connection message queue, and the switch of the
// main connection to the other protocol's table.
#include <cstdio>
#include <cstring>
#include <utility>

#include "channel/channel.h"
#include "channel/channel_texts.h"
#include "channel/vchan_interface.h"
#include "channel/vchan_texts.h"
#include "channel/win32_channel_connection.h"
#include "foundation/log.h"
#include "platform/process.h"

namespace kyx {

namespace {

// A failed data call is worth a line at TRACE only: the frame layer
// retries and reports what matters.
int32_t LogDataResult(const char* fn, int32_t result) {
  // Zero is success. Other results are logged and handed back unchanged, so callers can return
  // this function's value directly.
  if (result != 0) {
    KYX_LOG(kLogTrace, fn, "error is = %s \n", PCoIPUtils_ResultToString(result));
  }
  return result;
}

}  // namespace

// With a channel the function table comes from that channel's session, without one from
// Channel_GetIf. A missing table or handle fails before the back end is called, and *sent is then
// left as it was.
int32_t Channel::ChannelSend(Channel* channel, uint32_t handle, uint32_t connectionType,
                             const void* buffer, uint32_t size, uint32_t* sent, uint32_t last) {
  const PCoIPVChanAPI* table = channel != nullptr ? channel->SessionChannel_GetIf(connectionType)
                                                  : Channel_GetIf(connectionType);
  if (table == nullptr || handle == kNoHandle) return vchan::kFailure;
  return LogDataResult("Channel::ChannelSend()",
                       CallVChanSend(table, handle, buffer, size, sent, last));
}

// Picks the table and refuses missing handles the same way as ChannelSend. On such a refusal
// neither buffer nor *read is written.
int32_t Channel::ChannelRecv(Channel* channel, uint32_t handle, uint32_t connectionType,
                             void* buffer, uint32_t size, uint32_t* read, uint32_t last) {
  const PCoIPVChanAPI* table = channel != nullptr ? channel->SessionChannel_GetIf(connectionType)
                                                  : Channel_GetIf(connectionType);
  if (table == nullptr || handle == kNoHandle) return vchan::kFailure;
  return LogDataResult("Channel::ChannelRecv()",
                       CallVChanRecv(table, handle, buffer, size, read, last));
}

int32_t Channel::GetRxQueueByteCount(Channel* channel, uint32_t handle, uint32_t connectionType,
                                     uint32_t* count) {
  if (count == nullptr) return vchan::kInvalidArg;
  const PCoIPVChanAPI* table = channel != nullptr ? channel->SessionChannel_GetIf(connectionType)
                                                  : Channel_GetIf(connectionType);
  if (table == nullptr) return vchan::kFailure;
  // The count goes through a local, so the caller's variable changes only when the call succeeds.
  uint32_t value = 0;
  int32_t result = CallVChanGetNumRxBytes(table, handle, &value);
  if (result == 0) *count = value;
  return LogDataResult("Channel::GetRxQueueByteCount()", result);
}

void Channel::SetSessionType(int32_t sessionType) {
  // The connect callbacks and the monitor thread write the same field under this lock.
  std::lock_guard<QXMutex> hold(channelLock_);
  sessionType_ = sessionType;
}

// Stores the session's tables and, if a monitor is wanted, creates its event and queue and
// registers for connect events. The monitor thread itself is started separately by
// StartMonitorSession, which depends on the queue made here.
bool Channel::SessionChannel_Init(const PCoIPVChanAPI* pcoip, const PCoIPVChanAPI* sockets,
                                  const PCoIPVChanAPI* jex, uint32_t sessionId,
                                  const void* privSideChannel, bool startMonitor, bool jexShim) {
  const char* fn = "Channel::SessionChannel_Init()";
  FunctionTrace trace(kLogDebug, fn, nullptr, "%s session(%d)", name_.c_str(),
                      static_cast<int32_t>(sessionId));
  std::unique_lock<QXMutex> hold(channelLock_);
  // Tables are set once per channel. Raw pointers to them are used below after the lock is
  // released, and replacing a table would leave such a pointer dangling.
  if (sessionPcoip_ != nullptr || sessionJex_ != nullptr) {
    trace.SetExitMessage(kLogError, "Hot swapping Session API is not supported\n");
    return false;
  }
  // The sockets table alone is not enough: at least one of the two session protocols has to be
  // given.
  if (pcoip == nullptr && jex == nullptr) {
    trace.SetExitMessage(kLogError, "Invalid vchan API args\n");
    return false;
  }
  // The tables are copied, so the caller's structures need not outlive this call.
  if (pcoip != nullptr) sessionPcoip_ = std::make_unique<PCoIPVChanAPI>(*pcoip);
  if (jex != nullptr) {
    sessionJex_ = std::make_unique<PCoIPVChanAPI>(*jex);
    sessionJexShim_ = jexShim;
  }
  if (sockets != nullptr) sessionSockets_ = std::make_unique<PCoIPVChanAPI>(*sockets);
  privSideChannel_ = privSideChannel;
  sessionId_ = sessionId;
  // Without a monitor there is no event, no queue and no callback. PostConnMessage then drops its
  // message, and StartMonitorSession refuses to run.
  if (!startMonitor) {
    KYX_LOG(kLogDebug, fn, "Connection monitor is not required.");
    return true;
  }
  // The event and the queue have to exist before the callbacks are registered, since a callback
  // that runs at once uses both.
  sessionDecided_ = std::make_unique<QXEvent>(false, false);
  connQueue_ = std::make_unique<MessageQueue<ConnMessage>>(true);
  char callbackName[32];
  // Process 812 in session 3 gives "RPC#@0812_0003". Even two numbers of eleven characters need 29
  // bytes with the terminator, so the text fits.
  std::snprintf(callbackName, sizeof(callbackName), "RPC#@%04d_%04d",
                static_cast<int32_t>(platform::CurrentProcessId()),
                static_cast<int32_t>(sessionId));
  const PCoIPVChanAPI* jexTable = sessionJex_.get();
  const PCoIPVChanAPI* pcoipTable = sessionPcoip_.get();
  // The callbacks may run at once on the back end's threads and take the
  // channel lock: register without it.
  hold.unlock();
  if (jexTable != nullptr) {
    uint32_t handle = 0;
    CallVChanRegisterConnectCback(jexTable, callbackName, &JexConnectCallback, this, &handle);
    // The lock is taken again just to store the handle, after the registration call has returned.
    std::lock_guard<QXMutex> again(channelLock_);
    jexConnectHandle_ = handle;
  }
  if (pcoipTable == nullptr) return true;
  uint32_t handle = 0;
  int32_t result =
      CallVChanRegisterConnectCback(pcoipTable, callbackName, &PcoipConnectCallback, this, &handle);
  {
    std::lock_guard<QXMutex> again(channelLock_);
    pcoipConnectHandle_ = handle;
  }
  KYX_LOG(kLogDebug, fn, "register %s callback return %d \n", callbackName, result);
  // Covers a session that was already up when the callback was registered. Type 0 is the one that
  // PcoipConnectCallback reports.
  if (CallVChanGetConnectState(pcoipTable) == 1) {
    std::lock_guard<QXMutex> again(channelLock_);
    sessionType_ = 0;
    sessionDecided_->Set();
  }
  return true;
}

// The context is the channel passed at registration. The two callbacks differ only in the session
// type they add, 0 here and 1 for the other table.
void Channel::PcoipConnectCallback(void* context, uint32_t connectHandle, int32_t event,
                                   void* eventData) {
  BaseDummyCB(0, context, connectHandle, event, eventData);
}

void Channel::JexConnectCallback(void* context, uint32_t connectHandle, int32_t event,
                                 void* eventData) {
  BaseDummyCB(1, context, connectHandle, event, eventData);
}

// Turns a connect event into a message of kind 1 for the monitor. The back end's thread does not
// replace the connection itself, because that means stopping the old one and waiting for its
// threads.
void Channel::BaseDummyCB(int32_t sessionType, void* context, uint32_t connectHandle, int32_t event,
                          void* eventData) {
  const char* fn = "Channel::BaseDummyCB()";
  FunctionTrace trace(kLogInfo, fn, nullptr, "session: %d", sessionType);
  auto* channel = static_cast<Channel*>(context);
  // A connect event without its state word cannot be acted on either.
  if (channel == nullptr || event != vchan::kConnectEventConn || eventData == nullptr) {
    PCoIPUtils_LogConnectEvent(fn, context, connectHandle, event, eventData);
    return;
  }
  uint32_t state;
  // The event data is untyped, so the state word is copied out and no alignment is assumed.
  std::memcpy(&state, eventData, sizeof(state));
  RCPtr<ConnMessage> message(new ConnMessage(1, static_cast<uint32_t>(sessionType), state));
  // Until the monitor runs nobody acts on the queue, so the type is recorded here, and a connect
  // (state 1) also sets the event. The message is queued as well; if the monitor later finds the
  // same type still set, ChangeSessionType returns early.
  if (!channel->monitorStarted_.load()) {
    std::lock_guard<QXMutex> hold(channel->channelLock_);
    channel->sessionType_ = sessionType;
    if (state == 1 && channel->sessionDecided_ != nullptr) channel->sessionDecided_->Set();
  }
  channel->PostConnMessage(std::move(message));
}

// Does nothing when the channel was set up without a monitor.
void Channel::PostConnMessage(RCPtr<ConnMessage> message) {
  // The queue lives until the destructor has stopped the monitor and
  // unregistered the callbacks.
  if (connQueue_ != nullptr) connQueue_->Post(std::move(message));
}

int32_t Channel::GetPendingSessionType() {
  std::lock_guard<QXMutex> hold(channelLock_);
  return pendingSessionType_;
}

// Needs a SessionChannel_Init that asked for a monitor, because that call creates the queue.
bool Channel::StartMonitorSession() {
  FunctionTrace trace(kLogDebug, "Channel::StartMonitorSession()", nullptr, "");
  if (connQueue_ == nullptr) {
    trace.SetExitMessage(kLogError, "Please create connection message queue.\n");
    return false;
  }
  // Cleared before the thread starts: a stop request left from an earlier run would end the loop
  // at its first test.
  monitorStop_.store(false);
  if (!monitorThread_.Start(&MonitorProc, this, 0, false)) {
    trace.SetExitMessage(kLogError, "Start session Monitor process failed\n");
    return false;
  }
  // Set only after a successful start. From then on BaseDummyCB leaves the session type to the
  // monitor, and StopMonitor has something to stop.
  monitorStarted_.store(true);
  return true;
}

// Entry point of the monitor thread, with the channel as its argument. One call lasts for the
// whole run of the loop.
bool Channel::MonitorProc(void* argument, QXThread*) {
  FunctionTrace trace(kLogDebug, "Channel::SessionMonitorProc()", nullptr, "");
  auto* channel = static_cast<Channel*>(argument);
  if (channel == nullptr) {
    trace.SetExitMessage(kLogDebug, "Invalid channel\n");
    return false;
  }
  channel->SessionMonitorLoop();
  trace.SetExitMessage(kLogDebug, "Exit connection proc...\n");
  return false;
}

// Handles messages one at a time. Kind 1 reports a session going down (state 0) or coming up
// (state 1), and kind 0 asks for the main connection to be brought in line. Other kinds, such as
// the 0xFF from StopMonitor, merely wake the loop.
void Channel::SessionMonitorLoop() {
  const char* fn = "Channel::SessionMonitorProc()";
  connQueue_->Start();
  while (!monitorStop_.load()) {
    RCPtr<ConnMessage> message = connQueue_->Get();
    // Tested again because the stop may have been requested while Get was waiting. The message in
    // hand is then dropped.
    if (monitorStop_.load()) break;
    if (message == nullptr) {
      KYX_LOG(kLogWarn, fn, "Connection message is null.\n");
      // A wake-up for several posts, or the queue was stopped: look again.
      if (!connQueue_->IsRunning()) break;
      continue;
    }
    if (message->kind == 1) {
      int32_t type = static_cast<int32_t>(message->sessionType);
      if (message->state == 0) {
        KYX_LOG(kLogInfo, fn, "Session[%d] disconnected.\n", type);
        HandleSessionDisconnect(type);
      } else if (message->state == 1) {
        KYX_LOG(kLogInfo, fn, "Session[%d] connected.\n", type);
        ChangeSessionType(type);
      } else {
        KYX_LOG(kLogWarn, fn, "Unknow session %d.\n", static_cast<int32_t>(message->state));
      }
    } else if (message->kind == 0) {
      KYX_LOG(kLogDebug, fn, "Change session.\n");
      // Runs on a turn of its own, after ChangeSessionType has released the channel lock.
      // ChangeSession waits for threads that may need that lock.
      ChangeSession();
    }
  }
}

void Channel::HandleSessionDisconnect(int32_t sessionType) {
  const char* fn = "Channel::HandleSessionDisconnect()";
  std::lock_guard<QXMutex> hold(channelLock_);
  // Only the end of the current session clears the type; -1 means none. If type 1 is current, a
  // late disconnect of type 0 changes nothing.
  if (sessionType_ == sessionType) {
    sessionType_ = -1;
    KYX_LOG(kLogInfo, fn, "Set session change from %d to None.\n", sessionType);
  }
  if (pendingSessionType_ == sessionType) {
    KYX_LOG(kLogWarn, fn, "Pending session[%d] never get connected!\n", sessionType);
    pendingSessionType_ = -1;
  }
}

// Records the new type, then either asks for the switch or postpones it. With type 0 current and
// type 1 coming up, a channel that is not connected gets a message of kind 0, while a connected
// one keeps its connection and notes 1 as pending.
void Channel::ChangeSessionType(int32_t newType) {
  const char* fn = "Channel::ChangeSessionType()";
  std::lock_guard<QXMutex> hold(channelLock_);
  if (sessionType_ == newType) {
    KYX_LOG(kLogInfo, fn, "We already in Session[%d]\n", newType);
    return;
  }
  sessionType_ = newType;
  if (GetConnectionState() != kChannelStateConnected) {
    KYX_LOG(kLogInfo, fn, "Post message to change to %d\n", newType);
    PostConnMessage(RCPtr<ConnMessage>(new ConnMessage(0, 0, 1)));
  } else {
    pendingSessionType_ = newType;
    KYX_LOG(kLogInfo, fn, "Postpone session %d\n", newType);
  }
}

// The caller owns the result. The predicate captures this channel, so the connection and its
// receive thread must not outlive it.
std::unique_ptr<ChannelConnection> Channel::MakeMainConnection() {
  // The receive thread leaves once the channel has switched to raw stream
  // data.
  return std::unique_ptr<ChannelConnection>(CreateWin32ChannelConnection(
      this, name_.c_str(), kConnectionTypeVChan, [this] { return streamDataMode_.load() != 0; }));
}

// Makes the main connection match the session type. If type 1 is current and the connection was
// made for type 0, the old one is taken out, stopped and destroyed, and Init builds a new one. A
// connection of the right type is kept, and is initialised again unless it is already connected.
bool Channel::ChangeSession() {
  const char* fn = "Channel::ChangeSession()";
  FunctionTrace trace(kLogInfo, fn, nullptr, "");
  // Held for the whole change so that two changes cannot overlap. The channel lock is taken only
  // for short steps inside it.
  std::lock_guard<std::mutex> change(sessionChangeMu_);
  std::unique_ptr<ChannelConnection> old;
  int32_t type;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    type = sessionType_;
    // The session may have ended since the change was requested. Without a session the present
    // connection is left as it is.
    if (type == -1) return true;
    if (mMainChannel != nullptr && mMainChannel->GetSessionType() != type) {
      KYX_LOG(kLogInfo, fn, "Switch from %d to %d, recreate new channelConnection \n",
              mMainChannel->GetSessionType(), type);
      // Moved out under the lock, so that other threads no longer find the old connection in
      // mMainChannel while it is being taken down.
      old = std::move(mMainChannel);
    }
  }
  // Its threads may take the channel lock while they end.
  if (old != nullptr) {
    // Sends still under way use the old connection, so they have to finish before it is stopped
    // and freed.
    WaitForMainChannelSends();
    old->Stop();
    old.reset();
  }
  ChannelConnection* connection;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    connection = mMainChannel.get();
  }
  if (connection != nullptr && connection->GetConnectionState() == kChannelStateConnected) {
    // Its own connect event has brought it up for this session already (the
    // old session's events were all taken before that one): a new Init would
    // only clear what has been queued since, such as the events of an open
    // that the application made on seeing it connected.
    trace.SetExitMessage(kLogInfo, "Same session[%d], already connected.\n", type);
    return true;
  }
  if (connection != nullptr) {
    trace.SetExitMessage(kLogInfo, "Same session[%d], reuse.\n", type);
    connection->Init("");
  } else {
    Init("", type);
    std::lock_guard<QXMutex> hold(channelLock_);
    // Read again after Init, which may have left no connection. The test below allows for null.
    connection = mMainChannel.get();
  }
  // A connection that was up as soon as it was initialised is announced from here.
  if (connection != nullptr && connection->GetConnectedAtInit()) Emit(0, kChannelStateConnected);
  return true;
}

void Channel::StopMonitor() {
  // Caller may hold the channel lock: the monitor takes it for each change,
  // so it is only asked to stop here, and waited for without the lock by
  // the destructor.
  if (sessionDecided_ == nullptr || !monitorStarted_.load()) return;
  // The flag comes before the wake-ups, so that a monitor woken by the message sees it and leaves.
  monitorStop_.store(true);
  sessionDecided_->Set();
  // Kind 0xFF matches no action in the loop. It is there to end a wait in Get.
  if (connQueue_ != nullptr) connQueue_->Post(RCPtr<ConnMessage>(new ConnMessage(0xFF, 0, 0)));
}

}  // namespace kyx
