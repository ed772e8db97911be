/*
 * Carries a side channel over a TCP socket: the client end connects out, the server end waits for
 * a connected descriptor to be handed over. Both ends enter the channel in a handle map before
 * they ask for a connection, because the callbacks carry a handle and look the channel up by it. A
 * usable socket then passes through HandleConnection to AcceptConnection. The server end also runs
 * a poll loop on its own thread, which is ended by setting pollExit_ and posting a message to wake
 * it.
 */
#include "sidechannel/tcp_channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "lib/pollDefault/poll.h"
#include "platform/messages.h"
#include "platform/process.h"

namespace kyx {

// Splits a name into host and port, trying the bracketed form first. For "[host]:902" the "]:" is
// at index 5, so the host is the 4 characters from index 1 and the port text starts at index 7.
// Digits are read with atoi, so a port without digits comes out as 0.
bool ParseTcpChannelName(const std::string& name, std::string* host, int* port) {
  size_t bracket = name.find("]:");
  if (name.size() >= 2 && bracket != std::string::npos) {
    // The text between the first character and the "]" (none when the "]"
    // is the first character).
    *host = bracket == 0 ? std::string() : name.substr(1, bracket - 1);
    *port = std::atoi(name.c_str() + bracket + 2);
    return true;
  }
  // The last colon divides the plain form: "box:902" gives "box" and 902. Without a colon both
  // outputs keep their old values.
  size_t colon = name.rfind(':');
  if (colon == std::string::npos) return false;
  *host = name.substr(0, colon);
  *port = std::atoi(name.c_str() + colon + 1);
  return true;
}

// The recursive lock made here is handed to the socket library with the other poll parameters.
// ConnectToServer holds it to keep the connect callback back, and the destructor frees it after
// the socket is closed.
TcpBaseChannel::TcpBaseChannel() {
  pollParams_.flags = 0;
  pollParams_.lock = MXUser_CreateRecLock("KyxserviceTcpSideChannel", 0);
  pollParams_.classSet = POLL_CS_MAIN;
  pollParams_.iPoll = nullptr;
}

TcpBaseChannel::~TcpBaseChannel() {
  // The read thread must be gone before the socket's lock goes.
  running_.store(false);
  readThread_->Stop(kQXInfinite);
  if (socket_ != nullptr) {
    // The error handler is cleared before the close, so that the library has no handler to call
    // into a channel that is being destroyed.
    AsyncSocket_SetErrorFn(socket_, nullptr, nullptr);
    AsyncSocket_Close(socket_);
    socket_ = nullptr;
  }
  MXUser_DestroyRecLock(pollParams_.lock);
}

// The lock covers both the test and the library start, so two channels opened together start it
// once. After a failure started stays false and the next call tries again.
bool TcpBaseChannel::InitializeAsyncSocket() {
  static std::mutex lock;
  static bool started = false;
  std::lock_guard<std::mutex> hold(lock);
  FunctionTrace trace(kLogTrace, "TcpBaseChannel::InitializeAsyncSocket()", nullptr,
                      "library is %s initilaized.\n", started ? "already" : "not");
  if (started) return true;
  if (AsyncSocket_Init() != 0) {
    KYX_LOG(kLogError, "TcpBaseChannel::InitializeAsyncSocket()", "Unable to init winsock: %s\n",
            AsyncSocket_ErrorText(1));
    return false;
  }
  started = true;
  return true;
}

// The members are filled in after the name has parsed, so a bad name leaves them as they were.
// ConnectToServer takes its target from serverName_ and port_.
bool TcpBaseChannel::Initialize(const std::string& name) {
  std::string host;
  int port = 0;
  if (!ParseTcpChannelName(name, &host, &port)) {
    KYX_LOG(kLogError, "TcpBaseChannel::Initialize()", "Channel name (%s) is invalid.\n",
            name.c_str());
    return false;
  }
  serverName_ = host;
  port_ = port;
  name_ = name;
  KYX_LOG(kLogDebug, "TcpBaseChannel::Initialize()", "TCP [%s] sidechannel ip %s port %d\n",
          name.c_str(), host.c_str(), port);
  return true;
}

// The state is closed before the opener is told, and the notification runs after mutex_ is
// released so that the callback is not entered with the lock held.
void TcpBaseChannel::RejectConnection() {
  {
    mutex_->Lock();
    state_ = kClosed;
    mutex_->Unlock();
  }
  NotifyOpened(false);
}

// Moves streamMode_ through two steps: 1 while the read thread is winding down, 2 once it has
// ended and the queue has been dropped. mutex_ is released around Stop, which waits without limit
// and would hang if the read thread needed the mutex to finish.
bool TcpBaseChannel::SwitchToStreamDataMode() {
  FunctionTrace trace(kLogDebug, "TcpBaseChannel::SwitchToStreamDataMode()", nullptr, "");
  mutex_->Lock();
  streamMode_ = 1;
  running_.store(false);
  mutex_->Unlock();
  readThread_->Stop(kQXInfinite);
  // Dropping comes after the read thread has stopped, so that thread can add nothing behind the
  // cleared queue.
  DropQueuedForStreamData("TcpBaseChannel::SwitchToStreamDataMode()");
  mutex_->Lock();
  streamMode_ = 2;
  mutex_->Unlock();
  trace.SetExitMessage(kLogDebug, "Threads quit successfully\n");
  return true;
}

// Runs when a connect attempt ends. The pointer argument is really the 32-bit map handle, so a
// channel already removed from the map is found missing instead of being reached through a stale
// pointer. The RCPtr keeps a found channel alive during the call.
void TcpBaseChannel::ConnectCallback(AsyncSocket* socket, void* handle) {
  uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  FunctionTrace trace(kLogTrace, "TcpBaseChannel::ConnectCallback()", nullptr, "");
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(h);
  if (channel == nullptr) {
    KYX_LOG(kLogError, "TcpBaseChannel::ConnectCallback()", "NULL channel for handle (%d).\n",
            static_cast<int32_t>(h));
    return;
  }
  // A failed attempt is not passed on to the channel here; ConnectToServer learns of it from its
  // own wait.
  if (AsyncSocket_GetState(socket) != ASYNCSOCKET_STATE_CONNECTED) {
    trace.SetExitMessage(kLogError, "Socket (0x%p) is not connected.\n",
                         static_cast<void*>(socket));
    return;
  }
  channel->HandleConnection(socket);
}

// The argument can be ignored because ConnectToServer has already stored the same socket in
// socket_.
void TcpClientChannel::HandleConnection(AsyncSocket*) {
  AcceptConnection();
}

// Starts the connection and blocks until it is up or the wait fails. Needs Initialize for the
// target and SetHandle for the callback argument to have been called before.
bool TcpClientChannel::ConnectToServer(uint32_t waitMs) {
  int error = 0;
  // The connect callback looks the socket up through the channel: it is
  // stored before the callback can run (it runs under the socket's lock,
  // which is held here).
  MXUser_AcquireRecLock(pollParams_.lock);
  AsyncSocket* socket = AsyncSocket_Connect(
      serverName_.c_str(), static_cast<unsigned>(port_), ConnectCallback,
      reinterpret_cast<void*>(static_cast<uintptr_t>(handle_)), 0, &pollParams_, &error);
  if (socket != nullptr) {
    mutex_->Lock();
    socket_ = socket;
    mutex_->Unlock();
  }
  MXUser_ReleaseRecLock(pollParams_.lock);
  if (socket == nullptr) {
    KYX_LOG(kLogError, "TcpClientChannel::ConnectToServer()",
            "Unable to connect to remote server: %s.\n", AsyncSocket_ErrorText(error));
    return false;
  }
  // The cast makes a waitMs of 0xFFFFFFFF arrive as -1.
  error = AsyncSocket_WaitForConnection(socket, static_cast<int>(waitMs));
  if (error != ASOCKERR_SUCCESS) {
    KYX_LOG(kLogDebug, "TcpClientChannel::ConnectToServer()",
            "Failed to wait for connection success : %s (%d).\n", AsyncSocket_ErrorText(error),
            error);
    // socket_ is cleared before the close, so the channel's destructor will not close the same
    // socket a second time.
    mutex_->Lock();
    socket_ = nullptr;
    mutex_->Unlock();
    AsyncSocket_SetErrorFn(socket, nullptr, nullptr);
    AsyncSocket_Close(socket);
    return false;
  }
  running_.store(true);
  return true;
}

// Opens the client end and returns once it is connected or has failed. The handle is written on
// success alone; on failure the caller's variable is untouched.
int32_t OpenTcpClientChannel(const std::string& name, VChanEventCallback fn, void* data,
                             uint32_t* handle, uint32_t waitMs) {
  TcpBaseChannel::InitializeAsyncSocket();
  RCPtr<TcpClientChannel> channel(new TcpClientChannel());
  if (!channel->Initialize(name)) {
    KYX_LOG(kLogError, "OpenTcpClientChannel()", "Failed to initialize client channel.\n");
    return vchan::kFailure;
  }
  channel->SetNotify(fn, data);
  // The map gets its own reference built from the raw pointer, so the count has to live in the
  // object itself. SetHandle must follow before connecting, since handle_ is what the callback
  // receives.
  uint32_t h = AddASockChannelToMap(RCPtr<ASockChannel>(channel.get()));
  channel->SetHandle(h);
  if (!channel->ConnectToServer(waitMs)) {
    KYX_LOG(kLogError, "OpenTcpClientChannel()", "Failed to connect to server.\n");
    // Detaching the callback first means the failure is reported through the return value and not
    // through a late event too.
    channel->SetNotify(nullptr, nullptr);
    RemoveASockChannelFromMap(h);
    return vchan::kFailure;
  }
  if (handle != nullptr) *handle = h;
  return vchan::kSuccess;
}

// --- The agent end ------------------------------------------------------------

namespace {

constexpr uint32_t kWakeMessage = 0x400;  // WM_USER
// The keep-alive times the Windows calls set: first probe after 180 s, then
// every 10 s.
constexpr int kKeepAliveIdleSeconds = 180;
constexpr int kKeepAliveIntervalSeconds = 10;

// A descriptor the library handed over that is a connected TCP socket.
bool IsConnectedTcpSocket(int fd) {
  int type = 0;
  socklen_t size = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof(peer);
  // getpeername fails for a socket without a peer, such as a listening one. The family test after
  // it turns away connected stream sockets of other kinds, such as Unix-domain ones.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) return false;
  return peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
}

// The library's callback has no result.
void OnHandover(uint32_t pid, uint32_t handle, const platform::SocketHandover* handover) {
  TcpSideChannelConnectionCB(pid, handle, handover);
}

}  // namespace

// The poll thread is created here but not started. The interface is kept as a pointer, so its
// table must outlive the channel.
TcpServerChannel::TcpServerChannel(const KyxSideChannelInterface* iface)
    : pollThread_(new QXThread("TCP Poll Thread")), iface_(iface) {}

// The flag is set before the wake message, so the loop finds it set when it wakes. The wait has no
// limit because the loop reads pollExit_, a member of this object.
TcpServerChannel::~TcpServerChannel() {
  pollExit_.store(true);
  uint32_t tid = pollThread_->GetThreadId();
  if (tid != 0) platform::PostToThread(tid, kWakeMessage, 0, 0);
  if (pollThread_->Stop(kQXInfinite)) {
    KYX_LOG(kLogInfo, "TcpServerChannel::~TcpServerChannel()", "Tcp Server channel Poll exit.\n");
  } else {
    KYX_LOG(kLogError, "TcpServerChannel::~TcpServerChannel()", "Exit Tcp Poll thread failed\n");
  }
}

bool TcpServerChannel::TcpPollThreadProc(void* channel, QXThread*) {
  auto* self = static_cast<TcpServerChannel*>(channel);
  Poll_RunLoop(false, &self->pollExit_, POLL_CLASS_MAIN);
  return true;
}

bool TcpServerChannel::StartPollThread() {
  return pollThread_->Start(TcpPollThreadProc, this, 100, false);
}

// Registers this channel for a handover under handle_, which must be set by then because
// OnHandover finds the channel by it. A result other than 1 counts as refusal.
bool TcpServerChannel::RequestTcpSideChannel(const uint8_t secret[16], uint32_t ttlMs) {
  if (iface_ == nullptr || iface_->requestTcp == nullptr) return false;
  uint8_t block[16];
  std::memcpy(block, secret, sizeof(block));
  uint8_t result = iface_->requestTcp(platform::CurrentProcessId(), handle_, block, sizeof(block),
                                      ttlMs, OnHandover);
  // explicit_bzero is used because a plain memset of a buffer that is not read again may be
  // optimized away.
  explicit_bzero(block, sizeof(block));
  return result == 1;
}

// Takes the first socket offered and decides under mutex_, but closes, notifies and accepts after
// unlocking. A null socket while still waiting gives neverCame and NotifyOpened(false); a second
// socket while one is stored is closed without a notification.
void TcpServerChannel::HandleConnection(AsyncSocket* socket) {
  bool accept = false;
  bool neverCame = false;
  {
    mutex_->Lock();
    KYX_LOG(kLogTrace, "TcpServerChannel::HandleConnection()", "%s - aync socket = %p fd=%d\n",
            name_.c_str(), static_cast<void*>(socket),
            socket != nullptr ? AsyncSocket_GetFd(socket) : -1);
    if (state_ == kOpen || state_ == kClosed || socket == nullptr || socket_ != nullptr) {
      KYX_LOG(kLogError, "TcpServerChannel::HandleConnection()",
              "Rejecting additional TCP connection request.\n");
      // The awaited connection will not come (the registration expired, the
      // library lost its listener, or what it handed over was unusable):
      // the side channel must hear it, or it waits for ever.
      neverCame = socket == nullptr && state_ != kOpen && state_ != kClosed && socket_ == nullptr;
    } else {
      socket_ = socket;
      accept = true;
    }
    mutex_->Unlock();
  }
  if (!accept) {
    if (socket != nullptr) AsyncSocket_Close(socket);
    if (neverCame) NotifyOpened(false);
    return;
  }
  AcceptConnection();
}

// Asks the poll thread to end without waiting for it; the destructor does the full wait. The
// registration is cancelled before socket_ is tested, so a pending request is withdrawn even if no
// connection came, though that case returns false.
bool TcpServerChannel::CloseSocket() {
  if (iface_ == nullptr || iface_->cancelTcp == nullptr) return false;
  pollExit_.store(true);
  pollThread_->Stop(0);
  uint32_t tid = pollThread_->GetThreadId();
  if (tid != 0) platform::PostToThread(tid, kWakeMessage, 0, 0);
  bool cancelled = iface_->cancelTcp(platform::CurrentProcessId(), handle_) == 1;
  if (socket_ == nullptr) {
    KYX_LOG(kLogError, "TcpServerChannel::CloseSocket()", "NULL Asock.\n");
    return false;
  }
  return ASockChannel::CloseSocket() && cancelled;
}

// Ends both threads of the server end: the read thread first, so that the queue can be dropped,
// then the poll thread. mutex_ is released before either wait because HandleConnection also takes
// it.
bool TcpServerChannel::SwitchToStreamDataMode() {
  mutex_->Lock();
  pollExit_.store(true);
  running_.store(false);
  streamMode_ = 2;
  mutex_->Unlock();
  readThread_->Stop(kQXInfinite);
  DropQueuedForStreamData("TcpServerChannel::SwitchToStreamDataMode()");
  uint32_t tid = pollThread_->GetThreadId();
  if (tid != 0) platform::PostToThread(tid, kWakeMessage, 0, 0);
  if (pollThread_->Stop(kQXInfinite)) {
    KYX_LOG(kLogInfo, "TcpServerChannel::SwitchToStreamDataMode()", "Tcp poll thread exit.\n");
  } else {
    KYX_LOG(kLogError, "TcpServerChannel::SwitchToStreamDataMode()",
            "Exit Tcp Poll thread failed\n");
  }
  return true;
}

// Owns the descriptor it receives: it is closed when unsuitable or when attaching fails, and
// belongs to the AsyncSocket otherwise. The result is 0 when the handle is unknown and 1 once the
// channel has been told, even if it was told with a null socket.
uint32_t TcpSideChannelConnectionCB(uint32_t, uint32_t handle,
                                    const platform::SocketHandover* handover) {
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(handle);
  if (channel == nullptr) {
    // Nobody takes it: never leak the descriptor.
    platform::CloseSocketHandover(handover);
    return 0;
  }
  AsyncSocket* socket = nullptr;
  if (handover != nullptr && handover->fd >= 0) {
    int fd = handover->fd;
    if (!IsConnectedTcpSocket(fd)) {
      KYX_LOG(kLogError, "TcpSideChannelConnectionCB()",
              "Handed-over descriptor %d is not a connected TCP socket.\n", fd);
      close(fd);
    } else {
      int idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, on = 1;
      // The times are set before keep-alive is switched on, so probing starts with them. How many
      // unanswered probes end the connection stays at the system's setting. A failure here is
      // logged and the socket is still used.
      if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
          setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
        KYX_LOG(kLogWarn, "TcpSideChannelConnectionCB()",
                "Failed to set keepalive parameters errcode=%d.\n", errno);
      }
      if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        KYX_LOG(kLogWarn, "TcpSideChannelConnectionCB()", "Failed to enable keep-alive option.\n");
      }
      int error = 0;
      socket = AsyncSocket_AttachToFd(fd, channel->GetPollParams(), &error);
      if (socket == nullptr) {
        KYX_LOG(kLogError, "TcpSideChannelConnectionCB()",
                "Attach to asyncSocket failed with errcode=%d\n", error);
        close(fd);
      }
    }
  }
  // A null socket is passed on deliberately: it lets a waiting channel report that its connection
  // will not come.
  channel->HandleConnection(socket);
  return 1;
}

// Opens the server end without waiting for a peer. Success means that the request was registered;
// the connection itself is reported later through fn.
int32_t OpenTcpServerChannel(const std::string& name, const KyxSideChannelInterface* iface,
                             const uint8_t secret[16], uint32_t ttlMs, VChanEventCallback fn,
                             void* data, uint32_t* handle) {
  TcpBaseChannel::InitializeAsyncSocket();
  RCPtr<TcpServerChannel> channel(new TcpServerChannel(iface));
  // The poll loop runs before the request is made, so it is ready when a socket is attached. On an
  // early return the channel's destructor stops the thread.
  channel->StartPollThread();
  if (!channel->Initialize(name)) {
    KYX_LOG(kLogError, "OpenTcpServerChannel()", "Failed to initialize server channel.\n");
    return vchan::kFailure;
  }
  channel->SetNotify(fn, data);
  uint32_t h = AddASockChannelToMap(RCPtr<ASockChannel>(channel.get()));
  channel->SetHandle(h);
  // A null secret is refused here because RequestTcpSideChannel copies 16 bytes from it. Callback,
  // map entry and handle are already in place, as the handover may arrive before the request
  // returns.
  if (secret == nullptr || !channel->RequestTcpSideChannel(secret, ttlMs)) {
    KYX_LOG(kLogError, "OpenTcpServerChannel()", "Failed to set server channel to listen.\n");
    channel->SetNotify(nullptr, nullptr);
    RemoveASockChannelFromMap(h);
    return vchan::kFailure;
  }
  if (handle != nullptr) *handle = h;
  return vchan::kSuccess;
}

}  // namespace kyx
