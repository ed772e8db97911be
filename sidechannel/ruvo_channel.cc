/*
 * Moves bytes between a connected AsyncSocket and the channel's users. Received bytes are copied
 * on the poll thread into the data queue, where Recv takes them; a full queue cancels the receive,
 * and a later Recv arms it again. Sends travel as counted heap copies that the completion callback
 * frees. Locks are taken in the order socketCalls_, the socket's own lock, mutex_, so the socket
 * must not be called with mutex_ held. The opened and closed events are raised with neither
 * channel lock held.
 */
#include "sidechannel/ruvo_channel.h"

#include <cstring>
#include <new>

#include "foundation/log.h"

namespace kyx {

RuvoChannel::RuvoChannel(const std::string& name, AsyncSocket* socket)
    : closeEvent_(new QXEvent(true, false)), ruvoSocket_(socket) {
  name_ = name;
}

// Pending sends complete during the socket's close and still reach AsockSendCb with this object,
// so the close has to happen here, while the members exist.
RuvoChannel::~RuvoChannel() {
  FunctionTrace trace(kLogInfo, "RuvoChannel::~RuvoChannel()", nullptr, "");
  // A channel that was never closed still owns its socket, whose callbacks
  // name this object: they end with the socket's close.
  std::lock_guard<std::mutex> calls(socketCalls_);
  if (ruvoSocket_ != nullptr) {
    AsyncSocket_SetErrorFn(ruvoSocket_, nullptr, nullptr);
    AsyncSocket_Close(ruvoSocket_);
    ruvoSocket_ = nullptr;
  }
}

bool RuvoChannel::ReceivePaused() {
  std::lock_guard<QXMutex> hold(*mutex_);
  return receivePaused_;
}

bool RuvoChannel::SetErrorFunction(AsyncSocket* socket) {
  return InstallErrorFunction(socket, ErrorHandler);
}

// The handle is a table number, not a pointer, so an error that arrives after the channel left the
// table finds nothing, and the counted reference keeps a found channel alive. Only the first error
// is kept: 5 followed by 7 leaves 5. The shared handler runs in either case.
void RuvoChannel::ErrorHandler(int error, AsyncSocket* socket, void* handle) {
  RCPtr<ASockChannel> found =
      GetASockChannelFromMap(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
  if (auto* channel = dynamic_cast<RuvoChannel*>(found.get())) {
    int none = 0;
    channel->socketError_.compare_exchange_strong(none, error);
    // Nothing more comes: a reader that has taken what is queued learns of
    // the end, and later sends fail instead of vanishing.
    RCPtr<QXEvent> event;
    {
      std::lock_guard<QXMutex> hold(*channel->mutex_);
      channel->dataQueue_.endOfStream = true;
      event = channel->receiveEvent_;
    }
    if (event != nullptr) event->Set();
  }
  ASockChannel::AsyncSocketErrorHandler(error, socket, handle);
}

void RuvoChannel::AcceptConnection() {
  FunctionTrace trace(kLogDebug, "ASockChannel::AcceptConnection()", nullptr, "");
  std::unique_lock<std::mutex> calls(socketCalls_);
  AsyncSocket* socket = ruvoSocket_;
  if (socket == nullptr || !SetErrorFunction(socket)) {
    KYX_LOG(kLogError, "ASockChannel::AcceptConnection()",
            "Failed to set error function for socket 0x%p.\n", static_cast<void*>(socket));
    return;
  }
  AsyncSocket_SetSendLowLatencyMode(socket, true);
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    running_.store(true);
    state_ = kOpen;
  }
  if (asyncRecvBuffer_ == nullptr) {
    asyncRecvBuffer_.reset(new uint8_t[kReceiveBufferSize]);
    // Called ahead of the first receive with its result unused: the callback signals receiveEvent_
    // and skips a null one.
    GetReceiveEvent();
    int error = AsyncSocket_RecvPartial(socket, asyncRecvBuffer_.get(), kReceiveBufferSize,
                                        AsockRecvCb, this);
    if (error != 0) {
      KYX_LOG(kLogError, "ASockChannel::AcceptConnection()", "AsyncSocket_RecvPartial err=%d.\n",
              error);
      asyncRecvBuffer_.reset();
    } else {
      KYX_LOG(kLogInfo, "ASockChannel::AcceptConnection()", "AsyncSocket_RecvPartial succeed.\n");
    }
  } else {
    KYX_LOG(kLogWarn, "ASockChannel::AcceptConnection()", "m_pRecvBuffer already allocated.\n");
  }
  // Released first because the opened callback may call Send or Close, which take this
  // non-recursive mutex and would deadlock.
  calls.unlock();
  NotifyOpened(true);
}

void RuvoChannel::AsockRecvCb(void* buffer, int count, AsyncSocket* socket, void* data) {
  auto* channel = static_cast<RuvoChannel*>(data);
  FunctionTrace trace(kLogTrace, "ASockChannel::AsockRecvCb()", nullptr, "%s - Recv at %p[%d].",
                      channel->name_.c_str(), buffer, count);
  if (count <= 0) return;
  // The socket reuses its buffer for the next bytes: they are copied now.
  RCPtr<ReceiveBuffer> copy(new ReceiveBuffer(static_cast<uint32_t>(count)));
  std::memcpy(copy->data(), buffer, static_cast<size_t>(count));
  copy->size = static_cast<uint32_t>(count);
  bool pause = false;
  QXEvent* event;
  {
    std::lock_guard<QXMutex> hold(*channel->mutex_);
    if (channel->streamMode_ != 0) {
      KYX_LOG(kLogDebug, "ASockChannel::PushToDataQueue()", "Discard %d bytes in steamData mode\n",
              count);
    } else {
      channel->dataQueue_.Append(std::move(copy));
    }
    // Tested after the append, so the chunk that crosses the bound is still handed to the queue
    // and not lost.
    if (!channel->receivePaused_ && channel->dataQueue_.BytesQueued() >= kReceiveBound) {
      // The poll thread must not wait for the reader: the transport holds
      // what comes next and its window pushes back on the peer.
      channel->receivePaused_ = true;
      pause = true;
    }
    event = channel->receiveEvent_.get();
  }
  if (pause) AsyncSocket_CancelRecv(socket, nullptr, nullptr, nullptr);
  if (event != nullptr) event->Set();
}

// The buffer starts just past the stored length: for a 100-byte send the block is 104 bytes and
// the buffer is block + 4. Only the atomic counter is touched, since a close may run this callback
// while its caller holds socketCalls_.
void RuvoChannel::AsockSendCb(void* buffer, int length, AsyncSocket* socket, void* data) {
  auto* channel = static_cast<RuvoChannel*>(data);
  FunctionTrace trace(kLogTrace, "ASockChannel::AsockSendCb()", nullptr, "%s - Send %p[%d] on %p.",
                      channel->name_.c_str(), buffer, length, static_cast<void*>(socket));
  // The whole copy was counted, whatever part of it the transport took.
  auto* copy = static_cast<uint8_t*>(buffer);
  uint32_t size;
  std::memcpy(&size, copy - sizeof(size), sizeof(size));
  channel->pendingSend_.fetch_sub(size);
  delete[](copy - sizeof(size));
}

int32_t RuvoChannel::Send(const void* data, uint32_t length, uint32_t* sent, uint32_t) {
  std::lock_guard<std::mutex> calls(socketCalls_);
  AsyncSocket* socket = ruvoSocket_;
  FunctionTrace trace(kLogTrace, "ASockChannel::Send()", nullptr,
                      "%s - Amount requested on %p: %d \n", name_.c_str(),
                      static_cast<void*>(socket), static_cast<int32_t>(length));
  if (sent != nullptr) *sent = 0;
  if (data == nullptr || length == 0) return vchan::kFailure;
  const uint64_t pending = pendingSend_.load();
  // A send with nothing pending passes whatever its size; otherwise one above the bound could
  // never go out. With 4,000,000 bytes pending, 200,000 more exceed 4,194,304 and give FULL, with
  // *sent left at 0.
  if (pending > 0 && pending + length > kSendBound) return vchan::kFull;
  // The length goes in front of the copy: the completion may report fewer
  // bytes than were counted (pending sends completed at close).
  uint8_t* block = new (std::nothrow) uint8_t[sizeof(uint32_t) + length];
  if (block == nullptr) {
    KYX_LOG(kLogError, "ASockChannel::Send()", "Async socket send failed.\n");
    return vchan::kFailure;
  }
  std::memcpy(block, &length, sizeof(length));
  uint8_t* copy = block + sizeof(length);
  std::memcpy(copy, data, length);
  int error = socketError_.load();
  if (socket == nullptr) error = ASOCKERR_CLOSED;
  if (error == 0) {
    // Counted before the call, because the completion may run on the poll thread before
    // AsyncSocket_Send returns and would take the unsigned counter below zero.
    pendingSend_.fetch_add(length);
    error = AsyncSocket_Send(socket, copy, static_cast<int>(length), AsockSendCb, this);
    if (error != 0) pendingSend_.fetch_sub(length);
  }
  if (error == ASOCKERR_SUCCESS || error == ASOCKERR_TIMEOUT) {
    KYX_LOG(kLogTrace, "ASockChannel::Send()", "Sent %d bytes\n", static_cast<int32_t>(length));
    if (sent != nullptr) *sent = length;
    return vchan::kSuccess;
  }
  delete[] block;
  KYX_LOG(kLogError, "ASockChannel::Send()", "Unable to send data on socket %p: %s\n",
          static_cast<void*>(socket), AsyncSocket_ErrorText(error));
  return vchan::kFailure;
}

int32_t RuvoChannel::Recv(void* buffer, uint32_t length, uint32_t* received) {
  int32_t result = ASockChannel::Recv(buffer, length, received);
  RearmReceive();
  return result;
}

// Pausing at the full bound but resuming only below half keeps the receive from being cancelled
// and armed again around every read. A queue at exactly half still waits.
void RuvoChannel::RearmReceive() {
  std::lock_guard<std::mutex> calls(socketCalls_);
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    if (!receivePaused_ || dataQueue_.BytesQueued() >= kReceiveBound / 2) return;
    if (!running_.load() || ruvoSocket_ == nullptr || asyncRecvBuffer_ == nullptr) return;
    // Cleared before the receive is armed: the callback may run at once and set the flag again,
    // and a later clear would lose that pause.
    receivePaused_ = false;
  }
  int error = AsyncSocket_RecvPartial(ruvoSocket_, asyncRecvBuffer_.get(), kReceiveBufferSize,
                                      AsockRecvCb, this);
  if (error != 0) {
    KYX_LOG(kLogError, "ASockChannel::Recv()", "AsyncSocket_RecvPartial err=%d.\n", error);
  }
}

void RuvoChannel::Close() {
  FunctionTrace trace(kLogDebug, "ASockChannel::Close()", nullptr, "");
  // Cleared before waiting for the lock, so a RearmReceive that follows does not arm the receive
  // again; one already under way is cancelled below.
  running_.store(false);
  bool notify = false;
  {
    std::lock_guard<std::mutex> calls(socketCalls_);
    // From here on no receive callback runs: it takes the channel mutex
    // under the socket's lock, so the socket is never called under that
    // mutex.
    if (ruvoSocket_ != nullptr) AsyncSocket_CancelRecv(ruvoSocket_, nullptr, nullptr, nullptr);
    closeEvent_->Set();
    AsyncSocket* socket = nullptr;
    {
      std::lock_guard<QXMutex> hold(*mutex_);
      // Close may be called repeatedly; only the call that changes the state takes the socket and
      // raises the closed event. Later sends find a null socket and fail as closed.
      if (state_ != kClosed) {
        state_ = kClosed;
        notify = true;
        socket = ruvoSocket_;
        ruvoSocket_ = nullptr;
      }
    }
    if (socket != nullptr) {
      ClearErrorFunction(socket);
      int error = AsyncSocket_Close(socket);
      if (error != 0) {
        KYX_LOG(kLogError, "ASockChannel::CloseSocket()",
                "Could not close socket (0x%p): err(%s).\n", static_cast<void*>(socket),
                AsyncSocket_ErrorText(error));
      }
    }
  }
  // Raised outside the locks so that the callback may call back into the channel. The function is
  // dropped only afterwards, or the closed event would have nobody to go to.
  if (notify) {
    NotifyClosed(0);
    std::lock_guard<QXMutex> hold(*mutex_);
    notifyFn_ = nullptr;
  }
}

int32_t OpenRuvoChannel(bool server, const std::string& name, AsyncSocket* socket,
                        VChanEventCallback fn, void* data, uint32_t* handle) {
  static const char kFn[] = "OpenRuvoChannel()";
  if (socket == nullptr) {
    KYX_LOG(kLogError, kFn, "No RUVO socket for channel (%s).\n", name.c_str());
    return vchan::kFailure;
  }
  RCPtr<RuvoChannel> channel(server ? static_cast<RuvoChannel*>(new RuvoServerChannel(name, socket))
                                    : new RuvoClientChannel(name, socket));
  // The order matters: AcceptConnection raises the opened event, so the callback must be set by
  // then, and ErrorHandler finds the channel only through the table. The opened callback runs
  // before *handle is written. On failure the callback is removed before the close, so the caller
  // gets no closed event for a channel it never received.
  channel->SetNotify(fn, data);
  uint32_t h = AddASockChannelToMap(RCPtr<ASockChannel>(channel.get()));
  channel->SetHandle(h);
  channel->AcceptConnection();
  if (channel->state() != ASockChannel::kOpen) {
    // Its socket is closed with it: nothing is left of the open.
    channel->SetNotify(nullptr, nullptr);
    channel->Close();
    RemoveASockChannelFromMap(h);
    return vchan::kFailure;
  }
  if (handle != nullptr) *handle = h;
  return vchan::kSuccess;
}

}  // namespace kyx
