// Socket channels: one TCP connection behind the virtual-channel calling
// convention (open, read, write, close and the channel events of a PCoIP
// channel), so that a side channel drives it through the same table. A
// channel carries bytes only. Received bytes wait in the channel's data
// queue and a named event tells the reader they are there.
#ifndef KYX_SIDECHANNEL_ASOCK_CHANNEL_H_
#define KYX_SIDECHANNEL_ASOCK_CHANNEL_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "channel/vchan_interface.h"
#include "foundation/qx_event.h"
#include "foundation/qx_mutex.h"
#include "foundation/qx_thread.h"
#include "foundation/rc_object.h"
#include "lib/asyncsocket/asyncsocket.h"

namespace kyx {

// Received bytes of one socket read.
class ReceiveBuffer : public RCObject {
 public:
  explicit ReceiveBuffer(uint32_t capacity) : data_(new uint8_t[capacity]), capacity_(capacity) {}
  uint8_t* data() { return data_.get(); }
  uint32_t capacity() const { return capacity_; }
  uint32_t size = 0;        // valid bytes
  uint32_t readOffset = 0;  // bytes already read

 private:
  std::unique_ptr<uint8_t[]> data_;
  const uint32_t capacity_;
};

// Received bytes not yet read, oldest first. Not locked: its channel's
// mutex guards it.
class DataQueue : public RCObject {
 public:
  // The most a queue holds: the read loop waits while it is full, so TCP
  // pushes back on a peer that sends faster than the reader reads.
  static constexpr uint64_t kCapacity = 8u << 20;

  void Append(RCPtr<ReceiveBuffer> buffer);
  // Copies up to size bytes to buffer; *read the count. False (and a log
  // line) for a null buffer or count pointer.
  bool Read(uint8_t* buffer, uint32_t size, uint32_t* read);
  // Drops every queued byte; how many there were.
  uint64_t Clear();
  uint64_t BytesQueued() const { return bytesQueued_; }
  bool Full() const { return bytesQueued_ >= kCapacity; }
  size_t BufferCount() const { return buffers_.size(); }
  bool endOfStream = false;

 private:
  uint64_t bytesQueued_ = 0;
  std::list<RCPtr<ReceiveBuffer>> buffers_;
};

// The base of the socket channels.
class ASockChannel : public RCObject {
 public:
  enum State : uint32_t { kCreated = 0, kOpen = 3, kClosed = 4 };

  ASockChannel();
  ~ASockChannel() override;

  virtual void Close();
  virtual bool CloseSocket();
  virtual bool SetErrorFunction(AsyncSocket* socket);
  virtual bool ClearErrorFunction(AsyncSocket* socket);
  // The named receive event, made on first use (null when it cannot be).
  virtual QXEvent* GetReceiveEvent();
  // Starts the channel on its connected socket: read thread, opened event.
  virtual void AcceptConnection();
  virtual void NotifyOpened(bool ok);
  virtual void NotifyClosed(uint32_t reason);
  virtual void NotifyRecvReady();
  virtual void HandleConnection(AsyncSocket* socket) = 0;
  virtual const AsyncSocketPollParams* GetPollParams() { return nullptr; }
  virtual bool SwitchToStreamDataMode() { return false; }

  // The vchan results: 0, -505 (not all written), -500.
  virtual int32_t Send(const void* data, uint32_t length, uint32_t* sent, uint32_t timeoutMs);
  // 0 with bytes; -506 none yet; -514 none and the stream has ended; -500
  // for no buffer.
  virtual int32_t Recv(void* buffer, uint32_t length, uint32_t* received);

  // Bytes waiting in the data queue.
  uint64_t QueuedBytes();
  // The OS socket, or -1 without one.
  virtual int SocketFd();

  uint32_t handle() const { return handle_; }
  void SetHandle(uint32_t handle) { handle_ = handle; }
  const std::string& name() const { return name_; }
  void SetNotify(VChanEventCallback fn, void* data);
  uint32_t state();
  // The event's name: the channel name and "_ASOCK_RX_EVENT_NAME"; empty
  // when the result would not fit `limit` bytes with its terminator.
  static std::string ReceiveEventName(const std::string& channelName, size_t limit);
  // The name a reader opens: what the table's get_rx_event_name gives.
  static constexpr size_t kEventNameLimit = 100;

  static void AsyncSocketErrorHandler(int error, AsyncSocket* socket, void* handle);
  static bool ReceiveThreadProc(void* handle, QXThread* thread);

 protected:
  // Installs `handler` as the socket's error function with this channel's
  // handle; false (and a log line) when the socket refuses it.
  bool InstallErrorFunction(AsyncSocket* socket, ::AsyncSocketErrorHandler handler);
  void ReceiveLoop();
  void Fire(int32_t event, uint32_t value);
  // At the switch to stream data, once the read loop has ended: what it
  // queued and nobody read can no longer reach the application, which
  // reads the socket itself; dropped, with their count at WARN.
  void DropQueuedForStreamData(const char* fn);

  uint32_t handle_ = 0xFFFFFFFFu;
  RCPtr<QXMutex> mutex_;
  std::string name_;
  uint32_t state_ = kCreated;  // guarded by mutex_
  VChanEventCallback notifyFn_ = nullptr;
  void* notifyData_ = nullptr;
  std::atomic<bool> running_{false};
  AsyncSocket* socket_ = nullptr;  // guarded by mutex_ during close
  DataQueue dataQueue_;            // guarded by mutex_
  RCPtr<QXThread> readThread_;
  RCPtr<QXEvent> receiveEvent_;
  std::string serverName_;
  uint32_t streamMode_ = 0;  // 0 normal, 1 switching, 2 stream data; guarded by mutex_
};

// The process-wide channel map: handles from 1, never reused (0 and all
// ones are skipped when the counter wraps).
uint32_t AddASockChannelToMap(const RCPtr<ASockChannel>& channel);
RCPtr<ASockChannel> GetASockChannelFromMap(uint32_t handle);
bool RemoveASockChannelFromMap(uint32_t handle);
// For tests: the next handle the map gives.
void SetNextASockChannelHandleForTest(uint32_t next);

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_ASOCK_CHANNEL_H_
