// ChannelConnection: the main virtual channel of one channel endpoint.
//
// A connection opens one virtual channel through a table record
// (channel/pcoip_vchan_api.h), turns outgoing RPC contexts into frames
// (channel/buffer_info.h) and writes them, reads incoming frames and hands
// the decoded contexts to its owner, and follows the connection and channel
// events the back end reports. It runs two threads:
//   "ChannelConnection Thread"          takes connection events from its
//                                       event queue: decoding, state handling,
//                                       delivery to the owner;
//   "ChannelConnection sending Thread"  writes queued frames, in order, while
//                                       the session is connected and the
//                                       channel open; waits quietly otherwise.
// The back end's callbacks (on the back end's threads) only post events.
//
// Order of use: construct -> Init (event queue, connect callback, connection
// thread) -> Connect (sending thread, open) -> Send / frames flow ->
// CloseChannel -> Stop or Shutdown -> destroy. Init may be called again to
// re-initialise (leftover threads are stopped, the queue cleared).
//
// Ownership: Send takes the context it is given, whatever it returns.
// Received contexts go to the owner's ProcessMessage, which takes them.
//
// Locking: one process-wide connection lock (ChannelConnectionLock) guards
// the liveness of every connection, the event-queue pointer and the channel
// handle against the back end's callbacks. It is never held while calling
// the owner or while waiting for a thread.
#ifndef KYX_CHANNEL_CHANNEL_CONNECTION_H_
#define KYX_CHANNEL_CHANNEL_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/buffer_info.h"
#include "channel/channel_connection_owner.h"
#include "channel/message_queue.h"
#include "channel/pcoip_vchan_api.h"
#include "channel/safe_handle.h"
#include "foundation/qx_event.h"
#include "foundation/qx_mutex.h"
#include "foundation/qx_thread.h"

namespace kyx {

class ChannelCtx;

// The kinds of a connection's event queue.
enum ChannelConnectionCmd : uint32_t {
  kConnCmdSend = 0,                   // first: ChannelCtx* (owned by the event)
  kConnCmdDataReceived = 1,           // first: BufferInfo* (one reference, owned by the event)
  kConnCmdNotifyConnectionEvent = 2,  // first: new connection state (0 or 2)
  kConnCmdNotifyChannelEvent = 3,     // first: new channel state (0, 1 or 2)
  kConnCmdDataReady = 4,              // first: the back end's event data (unused)
  kConnCmdRuvoAsockConnected = 5,     // first: side-channel handle
  kConnCmdDummy = 6,                  // wakes the connection thread
};

// Connection types.
inline constexpr uint32_t kConnectionTypeVChan = 0;
inline constexpr uint32_t kConnectionTypeAsock = 1;

// Connection and channel states.
inline constexpr int32_t kChannelStateUninitialized = -1;
inline constexpr int32_t kChannelStateDisconnected = 0;
inline constexpr int32_t kChannelStatePending = 1;
inline constexpr int32_t kChannelStateConnected = 2;

// The capability word a connection announces: version 3.0 with POST.
inline constexpr uint32_t kDefaultCapability = 0x3000001;

// The most a connection queues for sending before Send refuses (bytes of
// frames not yet taken by the sending thread).
inline constexpr uint64_t kMaxQueuedSendBytes = 64ull << 20;
// The last argument of the back end's send: no limit of ours; the back end
// decides how long one call waits for the peer's window before the sending
// thread looks at its stop request again.
inline constexpr uint32_t kSendWaitArgument = 0xFFFFFFFFu;
// The most bytes of received frames that wait for the connection thread;
// beyond it the reader stops reading, so that the back end's window holds
// the peer back, and goes on once half of it was taken.
inline constexpr uint64_t kMaxQueuedReceiveBytes = 8ull << 20;
// How long Stop waits for each thread.
inline constexpr uint32_t kStopWaitMs = 10000;

// The process-wide connection lock.
QXMutex& ChannelConnectionLock();

class ChannelConnection : public SafeHandle<kChannelHandleTag> {
 public:
  // A connection of `owner` (not owned; may be null) named `name`, choosing
  // its table with SetChannelInterface(connectionType).
  ChannelConnection(ChannelConnectionOwner* owner, const char* name, uint32_t connectionType);
  // A connection without an owner (the plugin manager's), running on a copy
  // of `record` (may be null: then it has no table).
  explicit ChannelConnection(const PCoIPVChanAPI* record);
  // Stops both threads (waiting for them), unregisters the connect callback,
  // and marks the connection dead under the connection lock so that late
  // callbacks are dropped.
  virtual ~ChannelConnection();
  ChannelConnection(const ChannelConnection&) = delete;
  ChannelConnection& operator=(const ChannelConnection&) = delete;

  // Copies the owner's record for `connectionType` (mIf null when none).
  void SetChannelInterface(uint32_t connectionType);

  // Creates (or clears) the event queue, registers the connect callback
  // under `name` (the connection's name when empty) unless one is
  // registered, reads the session's connect state and starts the connection
  // thread, returning once it runs.
  virtual void Init(const std::string& name);
  // Starts the sending thread and opens the channel `name` with the given
  // open-configuration flags and version. False (no open) when there is no
  // table or the session is not connected, or when the open fails.
  virtual bool Connect(const std::string& name, uint32_t configFlags, uint32_t version);
  // Stops both threads: asks them, wakes them, stops both queues, and waits
  // up to kStopWaitMs for each (never for the calling thread itself).
  virtual void Stop();
  // Shutdown state 1, Stop, shutdown state 2. True.
  virtual bool Shutdown();
  // A connect event of the back end (only CONNECT_EVENT_CONN is acted on).
  virtual void OnPCoIPConnection(int32_t event, void* eventData);

  // Encodes `context` and queues its frame for the sending thread. Takes the
  // context in every case. False ("invalid context object" for null) when
  // the context is null, does not encode, or the sending queue is full or
  // stopped: nothing of it will be sent and no reply will come.
  bool Send(ChannelCtx* context);

  // Posts one event to the event queue (any thread). An event that cannot be
  // posted frees what it carries.
  void PushToChannelQueue(uint32_t kind, uint64_t first, uint64_t second);

  // Reads what is waiting on the channel; posts DATA_RECEIVED for every
  // complete frame. Connection thread (DATA_READY) or the receive thread.
  void OnDataRecvReady();

  // Connection thread only: encode and queue / decode and deliver.
  bool DoSend(ChannelCtx* context);
  bool DoDataReceived(BufferInfo* frame);

  int32_t GetConnectionState() const { return connectionState_.load(); }
  // -1 uninitialised, 1 pending, 2 connected, 0 otherwise.
  int32_t GetChannelConnectionState();
  // The handle state from get_info; 0 when not live or the call fails.
  int32_t GetHandleState();
  // The table's get_connect_state; 0 without a record or entry.
  int32_t GetPCoIPConnectionState();
  uint32_t GetPeerVersionAndCapability();
  // The capability word this connection puts into its frame headers
  // (kDefaultCapability unless set). Set it before Connect.
  void SetCapability(uint32_t word) { capability_ = word; }
  bool GetConnectedAtInit() const { return connectedAtInit_; }
  int32_t GetSessionType() const { return sessionType_; }
  uint32_t GetVChanHandle();
  const std::string& GetName() const { return name_; }
  uint32_t GetConnectionType() const { return connectionType_; }
  const PCoIPVChanAPI* GetInterface() const { return mIf; }
  // Bytes of written frames' storage kept for the next frames sent.
  size_t KeptSendStorageBytes();

  // Closes the main channel (CallVChanClose); -503 when not live.
  int32_t CloseChannel(uint32_t local, uint32_t reason);
  // Rejects the peer's open of `name`; -500 without a table or handle.
  int32_t RejectOpenChannel(const std::string& name, uint32_t reason);
  void SetConnectionState(int32_t state);

  // The back end's callbacks (context: the connection).
  static void ChannelConnectionEventCallback(void* context, uint32_t connectHandle, int32_t event,
                                             void* eventData);
  static void ChannelEventCallback(void* context, uint32_t channelHandle, int32_t event,
                                   void* eventData);
  void ProcessHandleEvent(int32_t event, void* eventData);

  // Whether `connection` is a live connection (tag and liveness).
  static bool IsLive(const ChannelConnection* connection);

  // Bytes of received frames waiting for the connection thread.
  uint64_t QueuedReceiveBytes() const { return rxQueuedBytes_.load(); }

 protected:
  // Has the reader read again after it stopped for a full event queue:
  // here a DATA_READY for the connection thread; a connection whose reader
  // is another thread wakes that thread instead.
  virtual void ResumeReading();

  // Unregisters the connect callback; the back end waits for a callback that
  // is running, so afterwards none is inside this object. A derived class
  // whose callbacks use its own members calls this first in its destructor,
  // before those members go. Idempotent.
  void UnregisterConnectCallback();

  ChannelConnectionOwner* owner() const { return owner_; }
  // The connection thread's id (0 when none).
  uint32_t QueueThreadId() const { return queueThread_.GetThreadId(); }

 private:
  // The frames of this connection read and write through its own record:
  // their owner pointer stands for the connection (the frame layer passes it
  // back to kFrameCalls untouched).
  Channel* FrameOwner() { return reinterpret_cast<Channel*>(this); }
  static const FrameDataCalls kFrameCalls;

  static bool QueueProc(void* argument, QXThread* thread);
  static bool TxProc(void* argument, QXThread* thread);
  // Starts the sending thread unless it runs (Connect, and Init when the
  // channel is open).
  void StartSender();
  void ProcessVChanEvents(QXThread* thread);
  void ProcessTx(QXThread* thread);
  // Delivers a written frame's one-way context back as a reply.
  void CompleteOneWay(BufferInfo* frame);
  // The sending thread's next frame: one it took out of the queue earlier
  // (txPending_) first, then the queue's front, waiting for it only with
  // `wait`. Null when there is none, or the frame was empty (discarded).
  RCPtr<BufferInfo> NextTxFrame(QXThread* thread, bool wait);
  // With more small frames queued behind `first`: one frame holding their
  // bytes back to back (each in txBatched_, with where its bytes end), so
  // that they go out in one send; a frame that does not fit waits in
  // txPending_. Otherwise `first` itself.
  RCPtr<BufferInfo> BatchTxFrames(QXThread* thread, RCPtr<BufferInfo> first);
  // Completes the batched frames whose bytes are all within `written`
  // (one-way replies, storage kept for reuse).
  void CompleteBatched(uint64_t written);
  // A written frame's storage, for the frames Send builds next.
  void KeepTxStorage(BufferInfo* frame);
  // Waits while the thread that is to receive `context` cannot take it
  // (ChannelConnectionOwner::IsDeliveryBacklogged), until `stopAsked`.
  void WaitForDelivery(const ChannelCtx* context, bool peerHandle,
                       const std::atomic<bool>& stopAsked);
  void InitCommon();

  // The table record in use: &record_, or null when none was found.
  const PCoIPVChanAPI* mIf = nullptr;
  PCoIPVChanAPI record_;
  ChannelConnectionOwner* owner_ = nullptr;
  std::string name_;
  uint32_t connectionType_ = kConnectionTypeVChan;
  uint32_t capability_ = kDefaultCapability;
  // Written under the connection lock (a channel event compares it there);
  // read without it on every frame.
  std::atomic<uint32_t> vchanHandle_{0};
  // While Connect's open runs (connection lock held): where the back end
  // writes the new channel's handle.
  uint32_t* openingHandle_ = nullptr;
  std::atomic<uint32_t> shutdownState_{0};
  // Set by Stop before it asks the threads to stop, cleared when a stopped
  // thread is started again: the loops ask their thread's stop request (a
  // call through the platform's wait objects) only while these are set.
  std::atomic<bool> queueStopAsked_{false};
  std::atomic<bool> txStopAsked_{false};
  int32_t sessionType_ = -1;
  // The record came from a JEX table of the shim route (blocking sends).
  bool jexShim_ = false;
  bool connectedAtInit_ = false;
  std::atomic<int32_t> connectionState_{kChannelStateUninitialized};
  std::atomic<bool> live_{true};                            // written under the connection lock
  std::unique_ptr<MessageQueue<MessageQueueEvent>> mQueue;  // guarded by the connection lock
  QXEvent queueReady_{false, false};
  uint32_t connectCallbackHandle_ = 0;
  // Accepts frames before the sending thread first starts, so that what is
  // sent before Connect (an object's announcement) goes out once connected;
  // after Stop it refuses.
  MessageQueue<BufferInfo> txQueue_{true};
  // The storage of frames the sending thread has written, for the frames
  // Send builds next (up to 1 MiB in all), so that a burst of large frames
  // is not built in fresh pages each time. Any thread.
  std::mutex txSpareMu_;
  std::vector<std::vector<uint8_t>> txSpare_;
  size_t txSpareBytes_ = 0;
  std::atomic<uint64_t> txQueuedBytes_{0};
  // Only the sending thread touches these: frames taken from the queue that
  // go out before its next element, and the frames of the batch it writes.
  std::deque<RCPtr<BufferInfo>> txPending_;
  struct BatchedFrame {
    uint64_t begin;  // where its bytes begin and end in the batch
    uint64_t end;
    RCPtr<BufferInfo> frame;
  };
  std::deque<BatchedFrame> txBatched_;
  QXEvent txReady_{false, false};
  // Whether the application opened the channel (Connect) and has not
  // closed it since: a re-initialisation then restarts the sending thread.
  std::atomic<bool> channelOpened_{false};
  RCPtr<BufferInfo> rxFrame_;  // only the reader touches it
  // Bytes of DATA_RECEIVED frames in the event queue (counted by the events
  // themselves), and whether the reader stopped for them.
  std::atomic<uint64_t> rxQueuedBytes_{0};
  std::atomic<bool> rxPaused_{false};
  // Set by the connection thread when the channel closes: the reader drops
  // its partial frame before its next read. The reader may be the receive
  // thread, so the connection thread never resets rxFrame_ itself.
  std::atomic<bool> rxDiscard_{false};
  // The storage of frames delivered, for the next frames to read into
  // (reader and connection thread may differ, hence the lock).
  std::mutex rxSpareMu_;
  std::vector<std::vector<uint8_t>> rxSpare_;
  size_t rxSpareBytes_ = 0;
  std::atomic<uint32_t> peerCapability_{0};
  // Threads last: destroyed (joined) before what they use.
  QXThread queueThread_{"ChannelConnection Thread"};
  QXThread txThread_{"ChannelConnection sending Thread"};
};

}  // namespace kyx

#endif  // KYX_CHANNEL_CHANNEL_CONNECTION_H_
