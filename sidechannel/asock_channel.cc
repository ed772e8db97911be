/*
 * Runs a socket as a message-free byte channel with one read thread. The thread moves bytes from
 * the socket into a queue and sets a named event; Recv empties the queue without touching the
 * socket, while Send writes to the socket directly. The channel's mutex guards the queue, state,
 * socket pointer and callback, and is let go before the callback runs. Threads and socket
 * callbacks carry a handle, not a pointer, so a channel must be in the map before its connection
 * is accepted. Closing stops the thread before the socket goes.
 */
#include "sidechannel/asock_channel.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/log.h"
#include "platform/socket.h"

namespace kyx {
namespace {

constexpr uint32_t kBufferSize = 4096;
// Also bounds how long a blocked read thread can take to notice that it should stop.
constexpr int kRecvWaitMs = 200;
// While the data queue is full the read loop looks again this often.
constexpr uint32_t kFullWaitMs = 5;
// A full buffer says more bytes are likely waiting in the socket: up to this
// many buffers are taken without waiting before the reader is woken, so a
// stream costs one wake-up per batch instead of one per 4 KiB.
constexpr uint32_t kBatchBuffers = 16;

// The channel map, built at library load and never destroyed.
struct ChannelMap {
  RCPtr<QXMutex> mutex{new QXMutex()};
  std::map<uint32_t, RCPtr<ASockChannel>> channels;
  // Starts at 1, so that 0 is not given out as a handle.
  uint32_t next = 1;
};

// The function-local static makes the first use build the map, even when that use comes from
// another file's start-up code.
ChannelMap& Map() {
  static ChannelMap* map = new ChannelMap();
  return *map;
}
// Forces that first use during this file's own static initialisation, before threads are likely to
// compete for it.
[[maybe_unused]] const ChannelMap& kMapBuiltEarly = Map();

}  // namespace

// --- DataQueue ---------------------------------------------------------------

void DataQueue::Append(RCPtr<ReceiveBuffer> buffer) {
  // Buffers with nothing unread are left out. Read relies on this: each buffer it meets gives at
  // least one byte, so its loop moves on.
  if (buffer == nullptr || buffer->size <= buffer->readOffset) return;
  bytesQueued_ += buffer->size - buffer->readOffset;
  buffers_.push_back(std::move(buffer));
}

// Copies across buffer borders until the request is met or the queue is empty; a short read is
// still true. With buffers of 100 and 50 bytes and a size of 120, the first is used up and
// dropped, the second is left at readOffset 20, and 30 bytes stay queued.
bool DataQueue::Read(uint8_t* buffer, uint32_t size, uint32_t* read) {
  if (buffer == nullptr || read == nullptr) {
    KYX_LOG(kLogError, "DataQueue::Read()",
            "Invalid parameters (buffer is %s or pDataRecv is %s).\n", buffer ? "OK" : "NULL",
            read ? "OK" : "NULL");
    return false;
  }
  *read = 0;
  while (*read < size && !buffers_.empty()) {
    ReceiveBuffer& front = *buffers_.front();
    uint32_t n = std::min(size - *read, front.size - front.readOffset);
    std::memcpy(buffer + *read, front.data() + front.readOffset, n);
    front.readOffset += n;
    *read += n;
    bytesQueued_ -= n;
    if (front.readOffset >= front.size) buffers_.pop_front();
  }
  return true;
}

uint64_t DataQueue::Clear() {
  uint64_t dropped = bytesQueued_;
  buffers_.clear();
  bytesQueued_ = 0;
  return dropped;
}

// The count is taken and the queue emptied under one lock, so the warning names exactly what was
// lost.
void ASockChannel::DropQueuedForStreamData(const char* fn) {
  uint64_t dropped;
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    dropped = dataQueue_.Clear();
  }
  if (dropped > 0) {
    KYX_LOG(kLogWarn, fn, "%llu bytes read before the switch to stream data are dropped.\n",
            static_cast<unsigned long long>(dropped));
  }
}

// --- The map -----------------------------------------------------------------

uint32_t AddASockChannelToMap(const RCPtr<ASockChannel>& channel) {
  ChannelMap& m = Map();
  std::lock_guard<QXMutex> hold(*m.mutex);
  uint32_t handle = m.next++;
  // Passes over 0 and 0xFFFFFFFF: after 0xFFFFFFFE has been given out, the next handle is 1.
  if (m.next == 0 || m.next == 0xFFFFFFFFu) m.next = 1;
  m.channels[handle] = channel;
  return handle;
}

// Gives a counted reference, so the channel outlives a removal by another thread for as long as
// the caller holds it.
RCPtr<ASockChannel> GetASockChannelFromMap(uint32_t handle) {
  ChannelMap& m = Map();
  std::lock_guard<QXMutex> hold(*m.mutex);
  auto it = m.channels.find(handle);
  if (it == m.channels.end()) {
    KYX_LOG(kLogError, "GetASockChannelFromMap()", "Unable to locate channel with handle (%d).\n",
            static_cast<int32_t>(handle));
    return nullptr;
  }
  return it->second;
}

bool RemoveASockChannelFromMap(uint32_t handle) {
  // Declared before the lock guard, so it is destroyed after it. The channel's destructor waits
  // for the read thread, and that thread may be waiting for this very mutex to look itself up.
  RCPtr<ASockChannel> dropped;  // released after the mutex
  ChannelMap& m = Map();
  std::lock_guard<QXMutex> hold(*m.mutex);
  auto it = m.channels.find(handle);
  if (it == m.channels.end()) return false;
  dropped = std::move(it->second);
  m.channels.erase(it);
  return true;
}

void SetNextASockChannelHandleForTest(uint32_t next) {
  ChannelMap& m = Map();
  std::lock_guard<QXMutex> hold(*m.mutex);
  m.next = next;
}

// --- ASockChannel ------------------------------------------------------------

ASockChannel::ASockChannel()
    : mutex_(new QXMutex()), readThread_(new QXThread("Async Read Thread")) {}

// Stops the read thread of a channel that was not closed first; after Close the thread has been
// stopped already. No event is sent from here.
ASockChannel::~ASockChannel() {
  FunctionTrace trace(kLogInfo, "ASockChannel::~ASockChannel()", nullptr, "");
  running_.store(false);
  if (readThread_->Stop(kQXInfinite)) {
    KYX_LOG(kLogDebug, "ASockChannel::~ASockChannel()",
            "AyncSocket read thread quit successfully.\n");
  } else {
    KYX_LOG(kLogError, "ASockChannel::~ASockChannel()", "AyncSocket read thread refuse to quit.\n");
  }
}

// Both values change under one lock, so Fire cannot pair a new function with old data.
void ASockChannel::SetNotify(VChanEventCallback fn, void* data) {
  std::lock_guard<QXMutex> hold(*mutex_);
  notifyFn_ = fn;
  notifyData_ = data;
}

uint32_t ASockChannel::state() {
  std::lock_guard<QXMutex> hold(*mutex_);
  return state_;
}

uint64_t ASockChannel::QueuedBytes() {
  std::lock_guard<QXMutex> hold(*mutex_);
  return dataQueue_.BytesQueued();
}

int ASockChannel::SocketFd() {
  std::lock_guard<QXMutex> hold(*mutex_);
  return socket_ != nullptr ? AsyncSocket_GetFd(socket_) : -1;
}

// Copies the callback under the mutex but calls it without, so the callback may use the channel
// again. No callback means the event is dropped.
void ASockChannel::Fire(int32_t event, uint32_t value) {
  VChanEventCallback fn;
  void* data;
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    fn = notifyFn_;
    data = notifyData_;
  }
  if (fn == nullptr) return;
  // The value fills the first four bytes in the machine's order and the rest is zero. The record
  // lives on this stack, so the callback must copy what it wants to keep.
  uint8_t record[16] = {};
  std::memcpy(record, &value, sizeof(value));
  fn(data, handle_, event, record);
}

void ASockChannel::NotifyOpened(bool ok) {
  Fire(ok ? vchan::kEventOpened : vchan::kEventOpenRejected, 0);
}

// The reason is 0 for a close through Close() and 2 for a socket error.
void ASockChannel::NotifyClosed(uint32_t reason) {
  Fire(vchan::kEventClosed, reason);
}

void ASockChannel::NotifyRecvReady() {
  Fire(vchan::kEventRecvRdy, 0);
}

bool ASockChannel::SetErrorFunction(AsyncSocket* socket) {
  return InstallErrorFunction(socket, AsyncSocketErrorHandler);
}

// The callback data is the handle and not the channel's address: an error that arrives after the
// removal then finds no channel in the map instead of a freed one.
bool ASockChannel::InstallErrorFunction(AsyncSocket* socket, ::AsyncSocketErrorHandler handler) {
  int error = AsyncSocket_SetErrorFn(socket, handler,
                                     reinterpret_cast<void*>(static_cast<uintptr_t>(handle_)));
  if (error != 0) {
    KYX_LOG(kLogError, "ASockChannel::SetErrorFunction()",
            "Warning could not set error fn %s(0x%x)!\n", AsyncSocket_ErrorText(error), error);
    return false;
  }
  return true;
}

bool ASockChannel::ClearErrorFunction(AsyncSocket* socket) {
  int error = AsyncSocket_SetErrorFn(socket, nullptr, nullptr);
  if (error != 0) {
    KYX_LOG(kLogError, "ASockChannel::ClearErrorFunction()",
            "Warning could not clear error fn %s(0x%x)!\n", AsyncSocket_ErrorText(error), error);
    return false;
  }
  return true;
}

// The limit counts the terminator: "abc" becomes 23 characters and needs a limit of at least 24.
// An empty result means that the name does not fit.
std::string ASockChannel::ReceiveEventName(const std::string& channelName, size_t limit) {
  std::string name = channelName + "_ASOCK_RX_EVENT_NAME";
  // A cut name could be another channel's: none rather than a wrong one.
  if (name.size() + 1 > limit) return std::string();
  return name;
}

// Makes the event on the first call and gives the same one afterwards. The channel keeps
// ownership, so the pointer is good only while the channel lives.
QXEvent* ASockChannel::GetReceiveEvent() {
  std::lock_guard<QXMutex> hold(*mutex_);
  if (receiveEvent_ != nullptr) return receiveEvent_.get();
  std::string name = ReceiveEventName(name_, kEventNameLimit);
  if (name.empty()) {
    KYX_LOG(kLogError, "ASockChannel::GetReceiveEvent()", "Channel name (%s) is too long.\n",
            name_.c_str());
    return nullptr;
  }
  KYX_LOG(kLogDebug, "ASockChannel::GetReceiveEvent()", "Connecting to event by name: %s\n",
          name.c_str());
  RCPtr<QXEvent> event(new QXEvent(false, false, name));
  if (!event->IsValid()) {
    KYX_LOG(kLogError, "ASockChannel::GetReceiveEvent()", "could not new event(reason: %s)\n",
            "the named event could not be made");
    return nullptr;
  }
  // Stored only once it has proved valid, so a failed attempt is tried again on the next call.
  receiveEvent_ = event;
  return receiveEvent_.get();
}

// Brings a connected socket into use. If the error function cannot be set, it returns with the
// state unchanged, no thread started and no opened event sent.
void ASockChannel::AcceptConnection() {
  FunctionTrace trace(kLogDebug, "ASockChannel::AcceptConnection()", nullptr, "");
  AsyncSocket* socket;
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    socket = socket_;
  }
  if (!SetErrorFunction(socket)) {
    KYX_LOG(kLogError, "ASockChannel::AcceptConnection()",
            "Failed to set error function for socket 0x%p.\n", static_cast<void*>(socket));
    return;
  }
  int one = 1;
  // The result is not looked at: the connection is used whether or not the option took effect.
  AsyncSocket_SetOption(socket, 6, 1, &one, sizeof(one));
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    // Must be set before the thread starts, or the receive loop could see false at its first test
    // and end at once.
    running_.store(true);
    state_ = kOpen;
  }
  readThread_->Start(ReceiveThreadProc, reinterpret_cast<void*>(static_cast<uintptr_t>(handle_)), 0,
                     false);
  // The thread is running by now, so data may already be queued when the owner hears of the
  // opening.
  NotifyOpened(true);
}

bool ASockChannel::ReceiveThreadProc(void* handle, QXThread*) {
  // This reference keeps the channel alive for the whole loop, even if its handle leaves the map
  // meanwhile.
  RCPtr<ASockChannel> channel =
      GetASockChannelFromMap(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
  if (channel == nullptr) {
    KYX_LOG(kLogError, "ASockChannel::ReceiveThreadProc()", "Invalid parameter (channel NULL).\n");
    return false;
  }
  channel->ReceiveLoop();
  return false;
}

// Fills the queue until a stop, a socket error or the switch to stream data. Each pass first deals
// with a full queue, then with a socket believed empty, and only then receives. Bytes are queued
// before the event is set, so a woken reader finds them.
void ASockChannel::ReceiveLoop() {
  AsyncSocket* socket;
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    // One copy serves the whole loop, because Close stops this thread before it closes the socket
    // and clears the pointer.
    socket = socket_;
  }
  FunctionTrace trace(kLogDebug, "ASockChannel::ReceiveLoop()", nullptr,
                      "%s - Entered TCP receive loop for socket: 0x%p\n", name_.c_str(),
                      static_cast<void*>(socket));
  QXEvent* event = GetReceiveEvent();
  if (event == nullptr) {
    KYX_LOG(kLogError, "ASockChannel::ReceiveLoop()", "Failed to get event for channel.\n");
    return;
  }
  RCPtr<ReceiveBuffer> buffer;
  // Buffers queued since the event was last set, and the next receive's wait
  // (0 while a batch is taken).
  uint32_t unsignalled = 0;
  int wait = kRecvWaitMs;
  // The queue was full after this thread's last append (only this thread
  // fills it), and the last receive left the socket empty.
  bool full = false;
  bool drained = false;
  const int fd = AsyncSocket_GetFd(socket);
  // Every road that stops this thread clears running first, so running is
  // what the hot path looks at; the thread's own stop request, which costs a
  // wait on its events, is asked before each blocking receive.
  while (running_.load()) {
    if (wait != 0 && readThread_->WaitForStop(0)) break;
    if (full) {
      std::lock_guard<QXMutex> hold(*mutex_);
      // Asked again under the lock, since a reader may have made room after the last append.
      full = dataQueue_.Full();
      if (full) {
        // The reader must know of what fills the queue before this waits.
        if (unsignalled > 0) {
          event->Set();
          unsignalled = 0;
          wait = kRecvWaitMs;
        }
        // Not read from the socket: TCP's window pushes back on the peer.
        mutex_->Unlock();
        // Waits with the mutex released; holding it would keep Recv from making the room this
        // waits for.
        readThread_->WaitForStop(kFullWaitMs);
        // Taken again because the guard unlocks it when the scope is left.
        mutex_->Lock();
        continue;
      }
    }
    if (drained && fd >= 0) {
      // After a part buffer the socket is most likely empty: the next bytes
      // are awaited here, outside the socket's lock, so that a send on
      // another thread does not queue behind a receive that finds nothing.
      platform::SocketSet readable;
      readable.Add(fd);
      // A time-out goes back to the top with drained still set, so the stop tests are repeated
      // without entering the receive.
      if (platform::SocketWait(&readable, nullptr, nullptr, kRecvWaitMs) == 0) continue;
      drained = false;
    }
    // A buffer that received nothing, as after a time-out, is still here and is used again.
    if (buffer == nullptr) {
      buffer = new ReceiveBuffer(kBufferSize);
      KYX_LOG(kLogTrace, "ASockChannel::ReceiveLoop()", "Alloc new buffer at %p",
              static_cast<void*>(buffer.get()));
    }
    int received = 0;
    int error =
        AsyncSocket_RecvPartialBlocking(socket, buffer->data(), kBufferSize, &received, wait);
    // Bytes that arrive together with a stop are dropped, not queued.
    if (!running_.load()) break;
    if (received > 0) {
      bool discarded = false;
      {
        std::lock_guard<QXMutex> hold(*mutex_);
        KYX_LOG(kLogTrace, "ASockChannel::ReceiveLoop()", "Received %d bytes - queueing...\n",
                received);
        if (streamMode_ != 0) {
          // The application owns the socket now and never sees these.
          KYX_LOG(kLogWarn, "ASockChannel::ReceiveLoop()",
                  "Discard %d bytes data due to steamData mode\n", received);
          discarded = true;
        } else {
          // The size is set before the append, which would drop a buffer that looks empty.
          buffer->size = static_cast<uint32_t>(received);
          dataQueue_.Append(std::move(buffer));
          full = dataQueue_.Full();
        }
      }
      buffer = nullptr;
      if (discarded) break;
      // Fifteen full buffers in a row each continue with a wait of 0; the sixteenth falls through
      // and wakes the reader. Fifteen full ones followed by 100 bytes make one wake-up for 61540
      // bytes. A short buffer fails the first test and does not add to unsignalled.
      if (received == static_cast<int>(kBufferSize) && ++unsignalled < kBatchBuffers) {
        wait = 0;
        continue;
      }
      // False after a full sixteenth buffer: more is probably waiting, so the next pass goes
      // straight to the receive.
      drained = received < static_cast<int>(kBufferSize);
      event->Set();
      unsignalled = 0;
      wait = kRecvWaitMs;
      continue;
    }
    // Tested before the error is judged, so that a receive ended by a requested stop is not
    // reported as a broken connection.
    if (readThread_->WaitForStop(0)) break;
    if (error == ASOCKERR_TIMEOUT) {
      // Nothing more waiting: the batch taken so far goes to the reader.
      if (unsignalled > 0) event->Set();
      unsignalled = 0;
      wait = kRecvWaitMs;
      continue;
    }
    if (error != ASOCKERR_SUCCESS) {
      KYX_LOG(kLogError, "ASockChannel::ReceiveLoop()", "Unable to recv data on socket: %s\n",
              AsyncSocket_ErrorText(error));
      // The break leads to the code after the loop, which sets the event, so buffers not yet
      // signalled reach the reader too.
      NotifyClosed(2);
      break;
    }
    KYX_LOG(kLogError, "ASockChannel::ReceiveLoop()",
            "Receive from socket resulted in 0 bytes but no error.\n");
    if (unsignalled > 0) event->Set();
    unsignalled = 0;
    wait = kRecvWaitMs;
  }
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    // Queued bytes stay readable: Recv hands them out first and reports the end only when it finds
    // none.
    dataQueue_.endOfStream = true;
  }
  // A reader waiting for more learns of the end at once.
  event->Set();
  trace.SetExitMessage(kLogInfo, "Exiting TCP receive loop for socket: 0x%p\n",
                       static_cast<void*>(socket));
}

// Never waits. Queued bytes give kSuccess, even if fewer than asked; an empty queue gives kEmpty
// while more may come and kAbort once the read thread has ended the stream.
int32_t ASockChannel::Recv(void* buffer, uint32_t length, uint32_t* received) {
  FunctionTrace trace(kLogTrace, "ASockChannel::Recv()", nullptr,
                      "%s - asock=0x%p, data=0x%p, dataLen=%d, timeout=%d\n", name_.c_str(),
                      static_cast<void*>(socket_), buffer, static_cast<int32_t>(length), 200);
  if (received != nullptr) *received = 0;
  if (buffer == nullptr || length == 0 || received == nullptr) {
    trace.SetExitMessage(kLogError, "Called with no resources to copy data into: 0x%p, %d\n",
                         buffer, static_cast<int32_t>(length));
    return vchan::kFailure;
  }
  bool ended;
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    dataQueue_.Read(static_cast<uint8_t*>(buffer), length, received);
    // Read under the same lock as the queue, so an end seen together with an empty queue means
    // that the loop will add nothing more.
    ended = dataQueue_.endOfStream;
  }
  trace.SetExitMessage(kLogTrace, "Returning %d total bytes to caller.\n",
                       static_cast<int32_t>(*received));
  if (*received > 0) return vchan::kSuccess;
  return ended ? vchan::kAbort : vchan::kEmpty;
}

// A time-out counts as a part send: if 600 of 1000 bytes go out in time, the result is kFull with
// *sent at 600, and the caller goes on from there.
int32_t ASockChannel::Send(const void* data, uint32_t length, uint32_t* sent, uint32_t timeoutMs) {
  FunctionTrace trace(kLogTrace, "ASockChannel::Send()", nullptr,
                      "%s - Amount requested on %p: %d \n", name_.c_str(),
                      static_cast<void*>(socket_), static_cast<int32_t>(length));
  if (sent != nullptr) *sent = 0;
  AsyncSocket* socket;
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    // Only the pointer is read under the mutex. The send itself may block up to the time-out, and
    // holding the lock for so long would stall Recv and the read thread.
    socket = socket_;
  }
  if (socket == nullptr || data == nullptr) return vchan::kFailure;
  int written = 0;
  int error = AsyncSocket_SendBlocking(socket, const_cast<void*>(data), static_cast<int>(length),
                                       &written, static_cast<int>(timeoutMs));
  if (error == ASOCKERR_SUCCESS || error == ASOCKERR_TIMEOUT) {
    KYX_LOG(kLogTrace, "ASockChannel::Send()", "Sent %d bytes\n", written);
    if (sent != nullptr) *sent = static_cast<uint32_t>(written);
    return static_cast<uint32_t>(written) == length ? vchan::kSuccess : vchan::kFull;
  }
  KYX_LOG(kLogError, "ASockChannel::Send()", "Unable to send data on socket %p: %s\n",
          static_cast<void*>(socket), AsyncSocket_ErrorText(error));
  return vchan::kFailure;
}

// Reports the error to the owner as a close with reason 2, but leaves the socket and the state
// alone; the owner still has to call Close.
void ASockChannel::AsyncSocketErrorHandler(int error, AsyncSocket*, void* handle) {
  uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(h);
  if (channel == nullptr) {
    KYX_LOG(kLogError, "ASockChannel::AsyncSocketErrorHandler()", "NULL channel for handle (%d).\n",
            static_cast<int32_t>(h));
    return;
  }
  KYX_LOG(kLogError, "ASockChannel::AsyncSocketErrorHandler()",
          "AsyncSocket error %d against server %s: %s(0x%x)\n", error, channel->serverName_.c_str(),
          AsyncSocket_ErrorText(error), error);
  channel->NotifyClosed(2);
}

// Does not lock by itself: Close calls it with the mutex held. The pointer is cleared only after a
// successful close here, so Close clears it for the other outcomes.
bool ASockChannel::CloseSocket() {
  AsyncSocket* socket = socket_;
  if (socket == nullptr) {
    KYX_LOG(kLogError, "ASockChannel::CloseSocket()", "NULL Asock.\n");
    return false;
  }
  if (AsyncSocket_GetState(socket) == ASYNCSOCKET_STATE_CLOSED) return true;
  int error = AsyncSocket_Close(socket);
  if (error != 0) {
    KYX_LOG(kLogError, "ASockChannel::CloseSocket()", "Could not close socket (0x%p): err(%s).\n",
            static_cast<void*>(socket), AsyncSocket_ErrorText(error));
    return false;
  }
  socket_ = nullptr;
  return true;
}

// Ends the channel and sends the closed event once: a second call finds the state kClosed and
// sends nothing.
void ASockChannel::Close() {
  FunctionTrace trace(kLogDebug, "ASockChannel::Close()", nullptr, "");
  running_.store(false);
  // Waits without the mutex, because the read thread needs it to mark the end of the stream before
  // it can finish.
  if (readThread_->Stop(kQXInfinite)) {
    KYX_LOG(kLogDebug, "ASockChannel::Close()", "AsyncSocket read thread quit successfully.\n");
  } else {
    KYX_LOG(kLogError, "ASockChannel::Close()", "AsyncSocket read thread refuse to quit.\n");
  }
  bool notify = false;
  {
    std::lock_guard<QXMutex> hold(*mutex_);
    if (state_ != kClosed) {
      // Taken off first, so that closing the socket cannot come back through the error handler as
      // a failure with reason 2.
      if (socket_ != nullptr) ClearErrorFunction(socket_);
      // Also without a socket: a waiting agent end withdraws its request.
      CloseSocket();
      socket_ = nullptr;
      state_ = kClosed;
      notify = true;
    }
  }
  if (notify) {
    // Sent after the mutex is released, since Fire takes it to read the callback.
    NotifyClosed(0);
    std::lock_guard<QXMutex> hold(*mutex_);
    // Cleared only after the closed event, which makes that event the last one the owner gets from
    // this channel.
    notifyFn_ = nullptr;
  }
}

}  // namespace kyx
