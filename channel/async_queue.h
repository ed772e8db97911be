// AsyncQueue: the per-thread asynchronous queue of a dispatcher thread, and
// Win32AsyncQueue, which carries its events to the owner thread as messages
// to a hidden window that the owner created (platform/messages.h), so that
// the thread's ordinary message loop runs them.
//
// Everything that must happen on a dispatcher thread goes through its
// queue: channel and connection events for the channel notify sinks, peer
// object announcements, state changes and incoming requests or replies of
// the thread's objects, requests sent for them from other threads, local
// jobs, and message-channel callbacks.
//
// Ownership: an event owns what its arguments point to (a name, a context,
// a send-request or job record) from the moment it is posted. A handler that
// runs takes it; an event that never runs (the post failed, the queue or its
// window was torn down first) frees it, and never calls back into an object.
// PostObjectInvoked and PostAsyncSendRequest are the exception on failure:
// when they return false the context is still the caller's.
//
// Threads: any thread may post; handlers run only on the owner thread (the
// thread that constructed a Win32AsyncQueue). The sink list and the object
// table are used on the owner thread only.
//
// Owner posts: a post from the owner thread runs its event at once, before
// the post returns, except while that thread holds a channel lock (marked by
// an OwnerPostDeferral in scope): then the event runs when the outermost
// deferral ends, after the lock was released, so that no application
// callback runs under a channel lock.
#ifndef KYX_CHANNEL_ASYNC_QUEUE_H_
#define KYX_CHANNEL_ASYNC_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel/message_queue.h"
#include "channel/rpc_callbacks.h"
#include "platform/messages.h"

namespace kyx {

class ChannelCtx;
class ChannelObj;

// The kinds of a dispatcher queue's events.
enum AsyncQueueEventCmd : uint32_t {
  kAsyncChannelEvent = 1,        // first: state; second: 0 connection, 1 channel
  kAsyncPeerObjectCreated = 2,   // first: std::string* name
  kAsyncObjectStateChanged = 3,  // first: object handle; second: new state (i32)
  kAsyncObjectInvoked = 4,       // first: object handle; second: ChannelCtx*
  kAsyncSendRequest = 5,         // first: AsyncSendRequest*
  kAsyncLocalJob = 6,            // first: AsyncLocalJob*
  kAsyncMsgChannelOpened = 16,   // first: message-channel handle
  kAsyncMsgChannelData = 18,     // first: handle; second: AsyncMsgChannelData*
};

// A request handed to the owner thread (event 5).
struct AsyncSendRequest {
  uint32_t objectHandle = 0;
  ChannelCtx* context = nullptr;  // owned by the record until handed on
  _KYXRPC_RequestCallback callback{1, nullptr, nullptr};
  uint64_t userData = 0;
};

// A local job (event 6).
struct AsyncLocalJob {
  LocalJobFunction job = nullptr;
  uint64_t userData = 0;
};

// Received message-channel data (event 18); `data` is malloc'ed.
struct AsyncMsgChannelData {
  uint64_t source = 0;
  uint64_t destination = 0;
  void* data = nullptr;
  uint64_t size = 0;
};

// The message-channel callbacks of events 16 and 18, looked up by handle.
// The multi-session server installs them; until then both events only free
// what they carry.
struct MsgChannelHooks {
  void (*opened)(uint64_t handle) = nullptr;
  void (*data)(uint64_t handle, uint64_t source, uint64_t destination, void* data,
               uint64_t size) = nullptr;
};
void SetMsgChannelHooks(const MsgChannelHooks& hooks);

// Frees what an event's arguments own (for an event that will not run).
void FreeAsyncEventPayload(uint32_t kind, uint64_t first, uint64_t second);

// While one is in scope on a thread, that thread's posts to its own queues
// are held and run when the outermost one ends. Declare it before taking a
// channel lock, so that it ends after the lock was released.
class OwnerPostDeferral {
 public:
  OwnerPostDeferral();
  ~OwnerPostDeferral();
  OwnerPostDeferral(const OwnerPostDeferral&) = delete;
  OwnerPostDeferral& operator=(const OwnerPostDeferral&) = delete;
};

class AsyncQueue : public MessageQueue<MessageQueueEvent> {
 public:
  explicit AsyncQueue(bool acceptWhileStopped);
  // Frees the events still queued. Does not shut the objects down.
  ~AsyncQueue() override;

  // Copies `sink`; the id (0, 1, ...) goes to *sinkId when given. False for
  // a null sink ("invalid sink object") and for the id 0xFFFFFFFF.
  bool RegisterNotifySink(const _KYXService_ChannelNotifySink* sink, uint64_t userData,
                          uint32_t* sinkId);
  // Removes the sink with that id; false when there is none.
  bool UnregisterNotifySink(uint32_t sinkId);

  bool PostChannelEvent(int32_t state, uint32_t which);
  bool PostPeerObjectCreated(const char* name);
  bool PostObjectStateChanged(uint32_t objectHandle, int32_t state);
  // False: not posted, the context is still the caller's.
  bool PostObjectInvoked(uint32_t objectHandle, ChannelCtx* context);
  // False: not posted, the context is still the caller's. A null callback
  // becomes version 1 without callbacks.
  bool PostAsyncSendRequest(uint32_t objectHandle, ChannelCtx* context,
                            const _KYXRPC_RequestCallback* callback, uint64_t userData);
  // False for a null job ("Empty job.").
  bool AsyncRequestLocalJob(LocalJobFunction job, uint64_t userData);

  // Posts one event. True when it was queued (or, from the owner, run or
  // held); false when it could not be delivered: what it carries is freed
  // then (see the ownership note above).
  virtual bool PostAsyncCmd(uint32_t kind, uint64_t first, uint64_t second);
  // Runs queued events on the owner, waiting up to timeoutMs (0: no wait)
  // when none is queued. False when it took the quit event.
  virtual bool Poll(uint32_t timeoutMs);
  // Whether the owner thread has so much waiting that a post may soon be
  // refused: a producer that must not lose its events waits while this
  // holds. Any thread; a snapshot.
  virtual bool IsBacklogged() const { return false; }

  // Runs one event on the calling (owner) thread; false for an unknown
  // kind. Takes what the event carries.
  bool ProcessMessageQueueEvent(RCPtr<MessageQueueEvent> event);
  void OnChannelEvent(uint32_t kind, int32_t reported, uint32_t which);
  void OnPeerObjectCreated(uint32_t kind, std::string* name, uint64_t second);

  // The object table (owner thread): the objects this thread created.
  void AddObject(uint32_t objectHandle, ChannelObj* object);
  ChannelObj* FindObject(uint32_t objectHandle) const;
  // Removes the object and shuts it down; false ("Invalid handle") when it
  // is not in the table.
  bool DestroyObject(uint32_t objectHandle);
  // Shuts every object of the table down (they stay in the table).
  void ShutdownObjects();

  // Deletes `queue`; but while its owner thread is inside one of its Poll
  // calls (a handler there may let its own queue go: a switch to stream
  // data), only once the outermost Poll returns, which then runs nothing
  // more. Events still waiting are freed, not run, either way.
  static void Destroy(std::unique_ptr<AsyncQueue> queue);

  // The process-unique number of this queue (never reused).
  uint64_t serial() const { return serial_; }
  // The live queue with that number, or null. Thread-safe.
  static AsyncQueue* FromSerial(uint64_t serial);

 protected:
  // Marks the owner thread's Poll under way; a queue given to Destroy
  // meanwhile is deleted when the outermost scope ends.
  class PollScope {
   public:
    explicit PollScope(AsyncQueue* queue) : queue_(queue) { ++queue_->polling_; }
    ~PollScope();
    PollScope(const PollScope&) = delete;
    PollScope& operator=(const PollScope&) = delete;

   private:
    AsyncQueue* queue_;
  };
  // Given to Destroy while polling: run nothing more.
  bool retired() const { return retired_; }

  // Delivers `event`: true when it was queued, run or held (the reference
  // is taken); false when it could not be delivered (`event` still holds it,
  // and what it carries is freed when the last reference goes).
  virtual bool PostEvent(RCPtr<MessageQueueEvent>& event);
  // Holds `event` when the calling thread defers owner posts; true then.
  bool DeferIfHeld(RCPtr<MessageQueueEvent>& event);

 private:
  struct SinkEntry {
    _KYXService_ChannelNotifySink sink;
    uint64_t userData;
    uint32_t id;
  };
  std::vector<SinkEntry> sinks_;
  uint32_t nextSinkId_ = 0;
  std::map<uint32_t, ChannelObj*> objects_;
  uint64_t serial_;
  uint32_t polling_ = 0;  // owner thread only
  bool retired_ = false;  // owner thread only
};

// An AsyncQueue over a hidden window of the constructing thread.
//
// A post from another thread queues the registered "AsyncCmd" message to
// the window with a token that names the event; the window procedure runs
// only events whose token this queue issued and has not yet run, so a
// message with any other parameter is logged and dropped, never
// dereferenced. Posting the "AsyncQueueQuit" id queues that message to the
// window for the thread's message loop, which ends on it.
class Win32AsyncQueue : public AsyncQueue {
 public:
  // On the thread that is to own it: creates the window and starts the
  // queue. Check IsValid afterwards.
  Win32AsyncQueue();
  // Destroys the window (the owner thread should do this); events still
  // waiting are freed, not run.
  ~Win32AsyncQueue() override;

  bool IsValid() const { return static_cast<bool>(window_); }
  platform::WindowId window() const { return window_; }

  bool PostAsyncCmd(uint32_t kind, uint64_t first, uint64_t second) override;
  bool PostEvent(RCPtr<MessageQueueEvent>& event) override;
  // The thread's message queue holds more than kBacklogMessages.
  bool IsBacklogged() const override;
  // Where IsBacklogged starts: room below the queue's limit is left for the
  // thread's other producers.
  static constexpr uint32_t kBacklogMessages = platform::kMaxPostedMessages - 1000;
  // Runs the "AsyncCmd" messages waiting for the window, and with a time-out
  // waits up to that long for input and runs them again. Other messages
  // (the quit message among them) stay queued for the thread's loop. True.
  bool Poll(uint32_t timeoutMs) override;

  // The window procedure: true when the message was handled.
  bool ProcessWindowMessage(platform::WindowId window, uint32_t message, uint64_t wparam,
                            int64_t lparam, int64_t* result, uint32_t mapId);

 private:
  // What the window's procedure and clean-up hook share with the queue.
  // They may outlive the queue (a window that another thread could not
  // destroy goes with its thread): then `queue` is null and every message
  // is dropped, its event freed.
  struct WindowShared {
    std::mutex mutex;
    AsyncQueue* queue = nullptr;                                         // guarded
    uint64_t nextToken = 1;                                              // guarded
    std::unordered_map<uint64_t, RCPtr<MessageQueueEvent>> outstanding;  // guarded
  };
  static RCPtr<MessageQueueEvent> TakeToken(WindowShared& shared, uint64_t token);
  void RunPendingWindowMessages();

  platform::WindowId window_;
  std::shared_ptr<WindowShared> shared_;
  // Set by a refused post, cleared by the next accepted one: a burst of
  // refusals is logged once.
  std::atomic<bool> refusing_{false};
};

// A new Win32AsyncQueue for the calling thread, or null when it cannot be
// made.
AsyncQueue* CreateWin32AsyncQueue();

// Registers "AsyncQueueQuit" and "AsyncCmd" (once; thread-safe).
void RegisterAsyncQueueMessages();
// Their ids; 0 before RegisterAsyncQueueMessages.
uint32_t GetAsyncCmdMessageId();
uint32_t GetAsyncQueueQuitMessageId();

}  // namespace kyx

#endif  // KYX_CHANNEL_ASYNC_QUEUE_H_
