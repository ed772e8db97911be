#include "sidechannel/tcp_channel.h"

#include <cstdlib>
#include <mutex>

#include "foundation/log.h"
#include "lib/pollDefault/poll.h"

namespace kyx {

bool ParseTcpChannelName(const std::string& name, std::string* host, int* port) {
  size_t bracket = name.find("]:");
  if (name.size() >= 2 && bracket != std::string::npos) {
    // The text between the first character and the "]" (none when the "]"
    // is the first character).
    *host = bracket == 0 ? std::string() : name.substr(1, bracket - 1);
    *port = std::atoi(name.c_str() + bracket + 2);
    return true;
  }
  size_t colon = name.rfind(':');
  if (colon == std::string::npos) return false;
  *host = name.substr(0, colon);
  *port = std::atoi(name.c_str() + colon + 1);
  return true;
}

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
    AsyncSocket_SetErrorFn(socket_, nullptr, nullptr);
    AsyncSocket_Close(socket_);
    socket_ = nullptr;
  }
  MXUser_DestroyRecLock(pollParams_.lock);
}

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

void TcpBaseChannel::RejectConnection() {
  {
    mutex_->Lock();
    state_ = kClosed;
    mutex_->Unlock();
  }
  NotifyOpened(false);
}

bool TcpBaseChannel::SwitchToStreamDataMode() {
  FunctionTrace trace(kLogDebug, "TcpBaseChannel::SwitchToStreamDataMode()", nullptr, "");
  mutex_->Lock();
  streamMode_ = 1;
  running_.store(false);
  mutex_->Unlock();
  readThread_->Stop(kQXInfinite);
  mutex_->Lock();
  streamMode_ = 2;
  mutex_->Unlock();
  trace.SetExitMessage(kLogDebug, "Threads quit successfully\n");
  return true;
}

void TcpBaseChannel::ConnectCallback(AsyncSocket* socket, void* handle) {
  uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  FunctionTrace trace(kLogTrace, "TcpBaseChannel::ConnectCallback()", nullptr, "");
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(h);
  if (channel == nullptr) {
    KYX_LOG(kLogError, "TcpBaseChannel::ConnectCallback()", "NULL channel for handle (%d).\n",
            static_cast<int32_t>(h));
    return;
  }
  if (AsyncSocket_GetState(socket) != ASYNCSOCKET_STATE_CONNECTED) {
    trace.SetExitMessage(kLogError, "Socket (0x%p) is not connected.\n",
                         static_cast<void*>(socket));
    return;
  }
  channel->HandleConnection(socket);
}

void TcpClientChannel::HandleConnection(AsyncSocket*) {
  AcceptConnection();
}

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
  error = AsyncSocket_WaitForConnection(socket, static_cast<int>(waitMs));
  if (error != ASOCKERR_SUCCESS) {
    KYX_LOG(kLogDebug, "TcpClientChannel::ConnectToServer()",
            "Failed to wait for connection success : %s (%d).\n", AsyncSocket_ErrorText(error),
            error);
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

int32_t OpenTcpClientChannel(const std::string& name, VChanEventCallback fn, void* data,
                             uint32_t* handle, uint32_t waitMs) {
  TcpBaseChannel::InitializeAsyncSocket();
  RCPtr<TcpClientChannel> channel(new TcpClientChannel());
  if (!channel->Initialize(name)) {
    KYX_LOG(kLogError, "OpenTcpClientChannel()", "Failed to initialize client channel.\n");
    return vchan::kFailure;
  }
  channel->SetNotify(fn, data);
  uint32_t h = AddASockChannelToMap(RCPtr<ASockChannel>(channel.get()));
  channel->SetHandle(h);
  if (!channel->ConnectToServer(waitMs)) {
    KYX_LOG(kLogError, "OpenTcpClientChannel()", "Failed to connect to server.\n");
    channel->SetNotify(nullptr, nullptr);
    RemoveASockChannelFromMap(h);
    return vchan::kFailure;
  }
  if (handle != nullptr) *handle = h;
  return vchan::kSuccess;
}

}  // namespace kyx
