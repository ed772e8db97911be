/*
 * Carries events to the thread that owns a queue and runs them there. The posting calls pack
 * numbers or heap pointers into a kind and two 64-bit arguments, which pass through PostEvent and
 * come out in ProcessMessageQueueEvent as calls on objects, sinks, jobs or hooks. The base queue
 * stores events and runs them in Poll; the Win32 one parks them under a token, posts the token to
 * a hidden window, and runs the owner thread's own posts at once unless an OwnerPostDeferral is
 * active. Payloads belong to the event until a handler takes them and zeroes the argument, so an
 * event that is never run still frees them.
 */
#include "channel/async_queue.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/channel_texts.h"
#include "foundation/log.h"
#include "platform/hop_trace.h"
#include "platform/thread.h"
#include "platform/waitable.h"

namespace kyx {

namespace {

// The two registered ids and the lock of their registration.
std::mutex gMessageIdsMutex;
// Zero means not registered yet. The ids are atomic so that the getters can read them without the
// registration lock.
std::atomic<uint32_t> gAsyncCmdId{0};
std::atomic<uint32_t> gAsyncQueueQuitId{0};

// The message-channel hooks of events 16 and 18.
std::mutex gHooksMutex;
MsgChannelHooks gHooks;  // guarded by gHooksMutex

// The live queues by serial: held owner posts name their queue by serial, so
// a queue destroyed before they run is never touched.
struct LiveQueues {
  std::mutex mutex;
  // Serials only count up, so the serial of a destroyed queue cannot lead to a newer queue that
  // happens to sit at the same address.
  uint64_t next = 1;
  std::unordered_map<uint64_t, AsyncQueue*> queues;
};
LiveQueues& Live() {
  // Allocated once and never deleted, so that a queue destroyed during static teardown still finds
  // the mutex and the map.
  static LiveQueues* live = new LiveQueues();
  return *live;
}

// Owner posts held while this thread holds a channel lock.
struct HeldPost {
  uint64_t queueSerial;
  RCPtr<MessageQueueEvent> event;
};
// Counts nested OwnerPostDeferral objects on this thread. The list below stays null until a post
// is really held, and goes away again when the outermost deferral ends.
thread_local int tDeferralDepth = 0;
thread_local std::vector<HeldPost>* tHeldPosts = nullptr;

// An event that owns what its arguments point to until a handler takes it
// (the handler zeroes the argument it took).
class AsyncQueueEvent : public MessageQueueEvent {
 public:
  using MessageQueueEvent::MessageQueueEvent;

 protected:
  ~AsyncQueueEvent() override { FreeAsyncEventPayload(kind, first, second); }
};

// Pointers travel as 64-bit numbers in both directions; the step through uintptr_t keeps the
// conversion well defined where pointers are narrower.
template <class T>
T* AsPointer(uint64_t value) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(value));
}
uint64_t FromPointer(const void* pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

bool IsOwner(AsyncQueue* queue) {
  return queue->GetThreadId() == platform::CurrentThreadId();
}

}  // namespace

void SetMsgChannelHooks(const MsgChannelHooks& hooks) {
  std::lock_guard<std::mutex> hold(gHooksMutex);
  gHooks = hooks;
}

// Which argument holds a pointer depends on the kind, and the cases must match what the posting
// functions store. A zeroed argument becomes a null pointer and frees nothing. Kinds that carry
// plain numbers fall to the default.
void FreeAsyncEventPayload(uint32_t kind, uint64_t first, uint64_t second) {
  switch (kind) {
    case kAsyncPeerObjectCreated:
      delete AsPointer<std::string>(first);
      break;
    case kAsyncObjectInvoked:
      delete AsPointer<ChannelCtx>(second);
      break;
    case kAsyncSendRequest: {
      auto* record = AsPointer<AsyncSendRequest>(first);
      // The record does not own its context, so the context is deleted first. A post that was
      // refused has set it to null, which leaves the caller's context alone.
      if (record != nullptr) delete record->context;
      delete record;
      break;
    }
    case kAsyncLocalJob:
      delete AsPointer<AsyncLocalJob>(first);
      break;
    case kAsyncMsgChannelData: {
      auto* record = AsPointer<AsyncMsgChannelData>(second);
      // The data is released with free, so whoever fills the record must allocate it with malloc
      // or a relative.
      if (record != nullptr) std::free(record->data);
      delete record;
      break;
    }
    default:
      break;
  }
}

OwnerPostDeferral::OwnerPostDeferral() {
  ++tDeferralDepth;
}

OwnerPostDeferral::~OwnerPostDeferral() {
  // With two nested deferrals the inner one lowers the depth from 2 to 1 and returns; the outer
  // one reaches 0 and runs the list.
  if (--tDeferralDepth > 0 || tHeldPosts == nullptr) return;
  // Run what was held, in order; an event may post (and be held) again, so
  // take the list each round.
  while (tHeldPosts != nullptr && !tHeldPosts->empty()) {
    // The list is swapped into a local because a handler may open a deferral of its own, whose
    // destructor drains and deletes the shared list while this loop is still running. That is also
    // why the pointer is tested for null on each round.
    std::vector<HeldPost> held;
    held.swap(*tHeldPosts);
    for (HeldPost& post : held) {
      AsyncQueue* queue = AsyncQueue::FromSerial(post.queueSerial);
      // A queue of this thread can only be destroyed by this thread, so it
      // cannot go away between the look-up and the run.
      if (queue != nullptr && IsOwner(queue)) {
        queue->ProcessMessageQueueEvent(std::move(post.event));
      }
      // Otherwise the event dies here and frees what it carries.
    }
  }
  delete tHeldPosts;
  tHeldPosts = nullptr;
}

// ---------------------------------------------------------------------------

AsyncQueue::AsyncQueue(bool acceptWhileStopped) : MessageQueue(acceptWhileStopped) {
  LiveQueues& live = Live();
  std::lock_guard<std::mutex> hold(live.mutex);
  serial_ = live.next++;
  live.queues[serial_] = this;
}

// The queue leaves the map first, so that FromSerial can no longer return it while it is being
// cleared. The inner block gives up the lock before Clear.
AsyncQueue::~AsyncQueue() {
  {
    LiveQueues& live = Live();
    std::lock_guard<std::mutex> hold(live.mutex);
    live.queues.erase(serial_);
  }
  Clear();
}

void AsyncQueue::Destroy(std::unique_ptr<AsyncQueue> queue) {
  if (queue == nullptr) return;
  // A handler may destroy the queue whose Poll is still on the stack. Deleting it now would leave
  // that Poll with a dangling pointer, so the queue is only marked and given up by the unique_ptr.
  if (queue->polling_ > 0 && platform::CurrentThreadId() == queue->GetThreadId()) {
    queue->retired_ = true;
    queue.release();  // the outermost PollScope deletes it
    return;
  }
  queue.reset();
}

AsyncQueue::PollScope::~PollScope() {
  // Polls can nest: with two active, the inner one lowers the count to 1 and the outer one
  // deletes. Each Poll declares its scope first, so this runs after its other locals are gone.
  if (--queue_->polling_ == 0 && queue_->retired_) delete queue_;
}

// The lock ends with the return, so the pointer stays good only where the queue cannot be
// destroyed meanwhile, as on its owner thread.
AsyncQueue* AsyncQueue::FromSerial(uint64_t serial) {
  LiveQueues& live = Live();
  std::lock_guard<std::mutex> hold(live.mutex);
  auto it = live.queues.find(serial);
  return it == live.queues.end() ? nullptr : it->second;
}

bool AsyncQueue::RegisterNotifySink(const _KYXService_ChannelNotifySink* sink, uint64_t userData,
                                    uint32_t* sinkId) {
  if (sink == nullptr) {
    KYX_LOG(kLogDebug, "AsyncQueue::RegisterNotifySink()", "invalid sink object\n");
    return false;
  }
  uint32_t id = nextSinkId_++;
  // The sink structure is copied, so the caller's need not stay alive, but what userData refers to
  // must last until the sink is unregistered.
  sinks_.push_back(SinkEntry{*sink, userData, id});
  if (sinkId != nullptr) *sinkId = id;
  if (id == 0xFFFFFFFFu) {
    KYX_LOG(kLogError, "AsyncQueue::RegisterNotifySink()", "Failed to register sink object\n");
    return false;
  }
  return true;
}

bool AsyncQueue::UnregisterNotifySink(uint32_t sinkId) {
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->id == sinkId) {
      sinks_.erase(it);
      return true;
    }
  }
  return false;
}

bool AsyncQueue::PostChannelEvent(int32_t state, uint32_t which) {
  // The cast to 32 unsigned bits stops sign extension: -1 travels as 0x00000000FFFFFFFF and is
  // cast back to -1 by the handler.
  return PostAsyncCmd(kAsyncChannelEvent, static_cast<uint32_t>(state), which);
}

bool AsyncQueue::PostPeerObjectCreated(const char* name) {
  // A null name travels as an empty string. If the post is refused, the event dies in PostAsyncCmd
  // and frees the string.
  return PostAsyncCmd(kAsyncPeerObjectCreated,
                      FromPointer(new std::string(name != nullptr ? name : "")), 0);
}

bool AsyncQueue::PostObjectStateChanged(uint32_t objectHandle, int32_t state) {
  return PostAsyncCmd(kAsyncObjectStateChanged, objectHandle, static_cast<uint32_t>(state));
}

bool AsyncQueue::PostObjectInvoked(uint32_t objectHandle, ChannelCtx* context) {
  if (context == nullptr) return false;
  // Built here rather than through PostAsyncCmd, because after a refusal the event must still be
  // at hand to take the context out before its destructor deletes it.
  RCPtr<MessageQueueEvent> event(
      new AsyncQueueEvent(kAsyncObjectInvoked, objectHandle, FromPointer(context)));
  if (PostEvent(event)) return true;
  event->second = 0;  // not posted: the context stays the caller's
  return false;
}

bool AsyncQueue::PostAsyncSendRequest(uint32_t objectHandle, ChannelCtx* context,
                                      const _KYXRPC_RequestCallback* callback, uint64_t userData) {
  auto* record = new AsyncSendRequest();
  record->objectHandle = objectHandle;
  record->context = context;
  // The callback is copied by value, so the caller's structure may go away before the request is
  // sent; without one the record keeps its default.
  if (callback != nullptr) record->callback = *callback;
  record->userData = userData;
  RCPtr<MessageQueueEvent> event(new AsyncQueueEvent(kAsyncSendRequest, FromPointer(record), 0));
  if (PostEvent(event)) return true;
  record->context = nullptr;  // not posted: the context stays the caller's
  return false;
}

bool AsyncQueue::AsyncRequestLocalJob(LocalJobFunction job, uint64_t userData) {
  if (job == nullptr) {
    KYX_LOG(kLogError, "AsyncQueue::AsyncRequestLocalJob()", "Empty job.");
    return false;
  }
  auto* record = new AsyncLocalJob{job, userData};
  // Logged before the post, since the owner may run and delete the record before the post returns.
  KYX_LOG(kLogTrace, "AsyncQueue::AsyncRequestLocalJob()", "Schedule local job[%p].\n",
          static_cast<void*>(record));
  return PostAsyncCmd(kAsyncLocalJob, FromPointer(record), 0);
}

// On true the event has moved into the list and the caller's pointer is empty; on false it is
// untouched and the caller has to deliver it.
bool AsyncQueue::DeferIfHeld(RCPtr<MessageQueueEvent>& event) {
  if (tDeferralDepth == 0) return false;
  if (tHeldPosts == nullptr) tHeldPosts = new std::vector<HeldPost>();
  tHeldPosts->push_back(HeldPost{serial_, std::move(event)});
  return true;
}

bool AsyncQueue::PostAsyncCmd(uint32_t kind, uint64_t first, uint64_t second) {
  RCPtr<MessageQueueEvent> event(new AsyncQueueEvent(kind, first, second));
  return PostEvent(event);
}

bool AsyncQueue::PostEvent(RCPtr<MessageQueueEvent>& event) {
  // On success the caller's reference is dropped, so that it no longer keeps alive an event that
  // the owner thread may already be handling.
  if (!Post(event)) return false;  // our reference keeps it for the caller
  event = nullptr;
  return true;
}

bool AsyncQueue::Poll(uint32_t timeoutMs) {
  PollScope scope(this);
  // A timeout of zero never waits. The loop below also runs events that handlers post meanwhile,
  // and only a quit event makes the result false.
  if (timeoutMs != 0 && IsEmpty()) Wait(timeoutMs);
  if (IsEmpty()) return true;
  uint32_t quitId = GetAsyncQueueQuitMessageId();
  for (;;) {
    RCPtr<MessageQueueEvent> event = Get();
    if (event == nullptr) return true;
    // While the quit id is unregistered it is zero, and the first test keeps an event of kind zero
    // from passing for a quit.
    if (quitId != 0 && event->kind == quitId) return false;
    ProcessMessageQueueEvent(std::move(event));
    // The handler may have destroyed this queue; the scope keeps the memory alive until the
    // return, but no further event may run.
    if (retired() || IsEmpty()) return true;
  }
}

bool AsyncQueue::ProcessMessageQueueEvent(RCPtr<MessageQueueEvent> event) {
  if (event == nullptr) return false;
  MessageQueueEvent* e = event.get();
  switch (e->kind) {
    case kAsyncChannelEvent:
      OnChannelEvent(e->kind, static_cast<int32_t>(e->first), static_cast<uint32_t>(e->second));
      return true;
    case kAsyncPeerObjectCreated: {
      auto* name = AsPointer<std::string>(e->first);
      // Zeroed before the call, because OnPeerObjectCreated deletes the string and the event's
      // destructor would otherwise delete it again.
      e->first = 0;
      OnPeerObjectCreated(e->kind, name, e->second);
      return true;
    }
    case kAsyncObjectStateChanged: {
      uint32_t handle = static_cast<uint32_t>(e->first);
      ChannelObj* object = FindObject(handle);
      if (object == nullptr) {
        KYX_LOG(kLogError, "AsyncQueue::OnObjectStateChanged()",
                "receive command for invalid object id[%d]\n", static_cast<int32_t>(handle));
      } else {
        object->SetObjectState(static_cast<int32_t>(e->second));
      }
      return true;
    }
    case kAsyncObjectInvoked: {
      uint32_t handle = static_cast<uint32_t>(e->first);
      // The context is owned here until it is released to DoInvoke, so the branches for an unknown
      // or unconnected object free it on the way out.
      std::unique_ptr<ChannelCtx> context(AsPointer<ChannelCtx>(e->second));
      e->second = 0;
      ChannelObj* object = FindObject(handle);
      if (object == nullptr) {
        KYX_LOG(kLogError, "AsyncQueue::OnObjectInvoked()",
                "Receive command for invalid object id[%d]\n", static_cast<int32_t>(handle));
      } else if (int32_t state = object->GetObjectState();
                 state == kObjStateConnected || state == kObjStateSideChannelConnected) {
        platform::hop_trace::Mark(platform::hop_trace::kOwnerThread);
        object->DoInvoke(context.release());
      } else {
        KYX_LOG(kLogWarn, "AsyncQueue::OnObjectInvoked()",
                "Object is not connected, discard request\n");
      }
      return true;
    }
    case kAsyncSendRequest: {
      std::unique_ptr<AsyncSendRequest> record(AsPointer<AsyncSendRequest>(e->first));
      e->first = 0;
      if (record == nullptr) return true;
      // Record and context are split so that the context can be released alone when the object
      // accepts it, while the record dies in either case.
      std::unique_ptr<ChannelCtx> context(record->context);
      record->context = nullptr;
      ChannelObj* object = FindObject(record->objectHandle);
      if (object == nullptr) {
        KYX_LOG(kLogError, "AsyncQueue::OnObjectAsyncSendRequest()",
                "Couldn't find the matching object handle[%d].\n",
                static_cast<int32_t>(record->objectHandle));
        // The object was destroyed while the request travelled: like its
        // pending requests, this one ends without a callback (the
        // application may have freed what the callback would touch).
        return true;
      }
      if (object->SendContextAsRequest(context.get(), &record->callback,
                                       AsPointer<void>(record->userData))) {
        context.release();
      }
      // Refused: the abort callback ran; the context was handed over with
      // the event, so it dies here.
      return true;
    }
    case kAsyncLocalJob: {
      std::unique_ptr<AsyncLocalJob> record(AsPointer<AsyncLocalJob>(e->first));
      e->first = 0;
      if (record != nullptr) {
        KYX_LOG(kLogTrace, "AsyncQueue::OnLocalJobRequest()", "Start local job[%p].\n",
                static_cast<void*>(record.get()));
        if (record->job != nullptr) record->job(record->userData);
      }
      return true;
    }
    case kAsyncMsgChannelOpened: {
      // The hooks are copied under the lock and called without it, so a hook may itself call
      // SetMsgChannelHooks without a deadlock.
      MsgChannelHooks hooks;
      {
        std::lock_guard<std::mutex> hold(gHooksMutex);
        hooks = gHooks;
      }
      if (hooks.opened != nullptr) hooks.opened(e->first);
      return true;
    }
    case kAsyncMsgChannelData: {
      std::unique_ptr<AsyncMsgChannelData> record(AsPointer<AsyncMsgChannelData>(e->second));
      e->second = 0;
      MsgChannelHooks hooks;
      {
        std::lock_guard<std::mutex> hold(gHooksMutex);
        hooks = gHooks;
      }
      if (record != nullptr && record->data != nullptr && hooks.data != nullptr) {
        // The hook only borrows the data, which is freed as soon as it returns. With no hook set
        // the data is freed unseen.
        hooks.data(e->first, record->source, record->destination, record->data, record->size);
      }
      if (record != nullptr) std::free(record->data);
      return true;
    }
    default:
      KYX_LOG(kLogWarn, "AsyncQueue::ProcessMessageQueueEvent()",
              "Unknown messge queue event cmd %d", static_cast<int32_t>(e->kind));
      return false;
  }
}

void AsyncQueue::OnChannelEvent(uint32_t, int32_t reported, uint32_t which) {
  // The event may be old by the time it runs, so the present state is read again and sinks get
  // both. If a connect was posted but the link has dropped since, they see current as disconnected
  // and reported as connected. A thread without a channel counts as disconnected.
  Channel* channel = Channel::GetCurrentThreadChannel();
  int32_t current;
  if (which == 0) {
    current = channel != nullptr ? channel->GetConnectionState() : kObjStateDisconnected;
    KYX_LOG(kLogInfo, "AsyncQueue::OnChannelEvent()",
            "Connection state event: transient(%s) current(%s)\n", ChannelStateToString(reported),
            ChannelStateToString(current));
  } else if (which == 1) {
    current = channel != nullptr ? channel->GetChannelState() : kObjStateDisconnected;
    KYX_LOG(kLogInfo, "AsyncQueue::OnChannelEvent()",
            "Channel state event: transient(%s) current(%s)\n", ChannelStateToString(reported),
            ChannelStateToString(current));
  } else {
    return;
  }
  // The peer is gone: its objects' requests will never be answered.
  if (current == kObjStateDisconnected) ShutdownObjects();
  // Copy: a sink may register or unregister sinks.
  std::vector<SinkEntry> sinks = sinks_;
  // A disconnect shuts the objects down before this loop, so pending requests have ended when a
  // sink hears of it. A sink added by a callback waits for the next event.
  for (const SinkEntry& entry : sinks) {
    auto callback = which == 0 ? entry.sink.onConnectionState : entry.sink.onChannelState;
    if (callback != nullptr) {
      callback(AsPointer<void>(entry.userData), current, reported, nullptr);
    }
  }
}

void AsyncQueue::OnPeerObjectCreated(uint32_t, std::string* name, uint64_t) {
  // The text is copied and the string deleted before any sink runs. Sinks get a pointer into the
  // local copy, which is good only during the call.
  std::string text = name != nullptr ? *name : std::string();
  delete name;
  std::vector<SinkEntry> sinks = sinks_;
  for (const SinkEntry& entry : sinks) {
    if (entry.sink.onPeerObjectCreated != nullptr) {
      entry.sink.onPeerObjectCreated(AsPointer<void>(entry.userData), text.c_str(), nullptr);
    }
  }
}

void AsyncQueue::AddObject(uint32_t objectHandle, ChannelObj* object) {
  // The map keeps a bare pointer, and adding a handle again replaces the earlier entry.
  objects_[objectHandle] = object;
}

ChannelObj* AsyncQueue::FindObject(uint32_t objectHandle) const {
  auto it = objects_.find(objectHandle);
  return it == objects_.end() ? nullptr : it->second;
}

bool AsyncQueue::DestroyObject(uint32_t objectHandle) {
  FunctionTrace trace(kLogDebug, "AsyncQueue::DestroyObject()", nullptr, "obj [%d]",
                      static_cast<int32_t>(objectHandle));
  auto it = objects_.find(objectHandle);
  if (it == objects_.end() || it->second == nullptr) {
    trace.SetExitMessage(kLogDebug, "Invalid handle\n");
    return false;
  }
  ChannelObj* object = it->second;
  // Erased before Shutdown, so that a callback run by it that names the same handle finds nothing
  // and cannot shut the object down twice.
  objects_.erase(it);
  object->Shutdown();
  return true;
}

void AsyncQueue::ShutdownObjects() {
  // Handles, not pointers: an abort callback may destroy objects.
  std::vector<uint32_t> handles;
  for (const auto& [handle, object] : objects_) handles.push_back(handle);
  for (uint32_t handle : handles) {
    // Looked up afresh each time: if the callback of object 3 destroys object 5, the look-up for 5
    // gives null and it is skipped. Unlike DestroyObject, this leaves the entries in the map.
    ChannelObj* object = FindObject(handle);
    if (object != nullptr) object->Shutdown(true);
  }
}

// ---------------------------------------------------------------------------

Win32AsyncQueue::Win32AsyncQueue() : AsyncQueue(false), shared_(std::make_shared<WindowShared>()) {
  // The ids must exist before the window does, because its callbacks compare against them.
  RegisterAsyncQueueMessages();
  shared_->queue = this;
  // The callbacks hold the shared block rather than this, so a message that arrives after the
  // queue is gone still finds valid memory and a null queue pointer.
  std::shared_ptr<WindowShared> shared = shared_;
  platform::WindowId window;
  platform::ErrorCode result = platform::CreateHiddenWindow(
      [shared](platform::WindowId w, uint32_t id, uint64_t wparam, int64_t lparam) -> int64_t {
        AsyncQueue* queue;
        {
          // The lock covers only the read of the pointer; ProcessWindowMessage takes the same
          // mutex in TakeToken and would deadlock if it were still held.
          std::lock_guard<std::mutex> hold(shared->mutex);
          queue = shared->queue;
        }
        int64_t out = 0;
        if (queue != nullptr) {
          static_cast<Win32AsyncQueue*>(queue)->ProcessWindowMessage(w, id, wparam, lparam, &out,
                                                                     0);
        } else if (id == GetAsyncCmdMessageId()) {
          TakeToken(*shared, wparam);  // the queue is gone: free, never run
        }
        return out;
      },
      [shared](const platform::Message& message) {
        // Undelivered when the window went: free, never run.
        if (message.id == GetAsyncCmdMessageId()) TakeToken(*shared, message.wparam);
      },
      0, &window);
  // A failure leaves window_ empty and the queue not started; the object still exists, so its
  // creator has to check IsValid.
  if (result != platform::kErrorSuccess) {
    KYX_LOG(kLogError, "Win32AsyncQueue::Win32AsyncQueue()", "cannot create the queue window\n");
    return;
  }
  window_ = window;
  Start();
}

Win32AsyncQueue::~Win32AsyncQueue() {
  // Late messages find no queue once the pointer is cleared, and tokens still in the window's
  // queue find no event once the table is swapped out. The events are destroyed after the lock is
  // released, when this local goes at the end.
  std::unordered_map<uint64_t, RCPtr<MessageQueueEvent>> left;
  {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    shared_->queue = nullptr;
    left.swap(shared_->outstanding);
  }
  if (window_) {
    platform::ErrorCode result = platform::DestroyHiddenWindow(window_);
    if (result != platform::kErrorSuccess) {
      KYX_LOG(kLogWarn, "Win32AsyncQueue::~Win32AsyncQueue()",
              "queue window not destroyed on its thread (%d); it goes with its thread\n",
              static_cast<int32_t>(result));
    }
    window_ = {};
  }
  // `left` frees what was outstanding, without running it.
}

// A token can be redeemed once: the entry is removed as it is read, and an unknown or repeated
// token gives null. The number is only looked up, never turned into a pointer.
RCPtr<MessageQueueEvent> Win32AsyncQueue::TakeToken(WindowShared& shared, uint64_t token) {
  std::lock_guard<std::mutex> hold(shared.mutex);
  auto it = shared.outstanding.find(token);
  if (it == shared.outstanding.end()) return nullptr;
  RCPtr<MessageQueueEvent> event = std::move(it->second);
  shared.outstanding.erase(it);
  return event;
}

bool Win32AsyncQueue::PostAsyncCmd(uint32_t kind, uint64_t first, uint64_t second) {
  uint32_t quitId = GetAsyncQueueQuitMessageId();
  // A quit travels as a window message of its own, with no event or token, so it can only be sent
  // while there is a window.
  if (quitId != 0 && kind == quitId) {
    if (!window_) return false;
    return platform::PostToWindow(window_, quitId, 0, 0) == platform::kErrorSuccess;
  }
  return AsyncQueue::PostAsyncCmd(kind, first, second);
}

bool Win32AsyncQueue::PostEvent(RCPtr<MessageQueueEvent>& event) {
  // A post from the owner thread runs before this returns, and thus ahead of tokens still waiting
  // in the window's queue. Under a deferral it is held instead, and the caller gets true in both
  // cases.
  if (platform::CurrentThreadId() == GetThreadId()) {
    if (!DeferIfHeld(event)) ProcessMessageQueueEvent(std::move(event));
    event = nullptr;
    return true;
  }
  if (!window_) {
    KYX_LOG(kLogError, "Win32AsyncQueue::PostAsyncCmd()", "queue has no window, event %d dropped\n",
            static_cast<int32_t>(event->kind));
    return false;
  }
  uint64_t token;
  {
    // The event must be in the table before the token is posted, because the owner may dispatch
    // the message before PostToWindow returns.
    std::lock_guard<std::mutex> hold(shared_->mutex);
    token = shared_->nextToken++;
    shared_->outstanding.emplace(token, event);
  }
  // The kind is saved for the log, as the reference is dropped before the post and the owner may
  // consume the event at once.
  uint32_t kind = event->kind;
  event = nullptr;
  platform::ErrorCode result = platform::PostToWindow(window_, GetAsyncCmdMessageId(), token, 0);
  if (result != platform::kErrorSuccess) {
    // Logged once per burst: a full queue refuses every post until its
    // thread pumps again.
    if (!refusing_.exchange(true)) {
      KYX_LOG(kLogError, "Win32AsyncQueue::PostAsyncCmd()",
              "cannot post event %d to the queue window (%d)\n", static_cast<int32_t>(kind),
              static_cast<int32_t>(result));
    }
    event = TakeToken(*shared_, token);  // back to the caller, who frees it
    return false;
  }
  // Read before writing, so that the usual successful post does not write to a flag shared by all
  // posting threads.
  if (refusing_.load(std::memory_order_relaxed)) refusing_.store(false);
  return true;
}

bool Win32AsyncQueue::IsBacklogged() const {
  return window_ && platform::PostedMessageCount(window_) >= kBacklogMessages;
}

bool Win32AsyncQueue::ProcessWindowMessage(platform::WindowId, uint32_t message, uint64_t wparam,
                                           int64_t, int64_t* result, uint32_t mapId) {
  // An unregistered command id is zero, so a zero message has to be turned away before the
  // comparison. False means the message was not for this queue, and result stays untouched.
  if (mapId != 0 || message == 0 || message != GetAsyncCmdMessageId()) return false;
  RCPtr<MessageQueueEvent> event = TakeToken(*shared_, wparam);
  if (event == nullptr) {
    KYX_LOG(kLogWarn, "Win32AsyncQueue::ProcessWindowMessage()",
            "AsyncCmd with a parameter this queue did not issue (0x%llx), dropped\n",
            static_cast<unsigned long long>(wparam));
  } else {
    // No member may be used after this call: outside a Poll, a handler that destroys the queue
    // deletes it at once.
    ProcessMessageQueueEvent(std::move(event));
  }
  if (result != nullptr) *result = 0;
  return true;
}

void Win32AsyncQueue::RunPendingWindowMessages() {
  uint32_t cmdId = GetAsyncCmdMessageId();
  if (!window_ || cmdId == 0) return;
  platform::MessageFilter filter{window_, cmdId, cmdId};
  // Tested on every round, since a dispatched handler may have retired the queue. The filter spans
  // a single id on this window, so other messages stay for the thread's own loop.
  while (!retired()) {
    // Look first: a Peek that finds no match would report (and with remove
    // consume) the thread's quit request, which belongs to its loop.
    platform::Message message;
    if (!platform::Peek(&message, filter, false)) return;
    if (message.id != cmdId || message.window != window_) return;
    if (!platform::Peek(&message, filter, true)) return;
    platform::Dispatch(message);
  }
}

// Unlike the base version this always returns true. It drains, waits at most once and drains
// again, so it may return before the timeout with nothing run.
bool Win32AsyncQueue::Poll(uint32_t timeoutMs) {
  PollScope scope(this);
  RunPendingWindowMessages();
  if (timeoutMs == 0 || retired()) return true;
  platform::WaitResult result = platform::WaitForMultipleOrMessage({}, false, timeoutMs);
  (void)result;
  RunPendingWindowMessages();
  return true;
}

AsyncQueue* CreateWin32AsyncQueue() {
  // Both a failed allocation of the object and a queue that is not valid come out as null;
  // otherwise the caller owns the result.
  auto* queue = new (std::nothrow) Win32AsyncQueue();
  if (queue != nullptr && !queue->IsValid()) {
    delete queue;
    return nullptr;
  }
  return queue;
}

void RegisterAsyncQueueMessages() {
  // The lock makes test and store one step, so threads creating their first queues together do not
  // register twice. An id that is still zero is tried again on the next call.
  std::lock_guard<std::mutex> hold(gMessageIdsMutex);
  if (gAsyncQueueQuitId.load() == 0)
    gAsyncQueueQuitId.store(platform::RegisterMessage("AsyncQueueQuit"));
  if (gAsyncCmdId.load() == 0) gAsyncCmdId.store(platform::RegisterMessage("AsyncCmd"));
}

uint32_t GetAsyncCmdMessageId() {
  return gAsyncCmdId.load();
}
uint32_t GetAsyncQueueQuitMessageId() {
  return gAsyncQueueQuitId.load();
}

}  // namespace kyx
