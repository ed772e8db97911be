/*
 * Ties threads, message queues and named objects to a channel and drives its main connection
 * through connect, close and teardown. A thread calls ThreadInitialize to get a queue;
 * CreateChannelObject then binds a named object to that queue and announces it to the peer.
 * Incoming frames enter at ProcessMessage, which runs a channel command or swaps the peer's object
 * handle for the local one and posts the call to the object's queue. Per-channel state sits behind
 * channelLock_, process-wide state behind the static lock; where both are held here, the channel
 * lock is taken first.
 */
#include "channel/channel.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "channel/capability.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/channel_texts.h"
#include "foundation/log.h"
#include "platform/thread.h"

namespace kyx {

namespace {

// The process-wide thread registry and tables, with the static channel lock.
struct ChannelStatics {
  // The same thread may take this twice: RequestLocalJob holds it while GetChannelByThreadId locks
  // it again, so the mutex has to stay recursive. Taking a channel's lock while holding this one
  // could deadlock against ThreadInitialize, which locks in the other order.
  QXMutex lock;
  // Plain pointers without ownership. A channel's destructor removes all of its entries, so later
  // look-ups cannot return it.
  std::map<uint32_t, Channel*> threadChannel;
  // Moves on (under the lock) with every change of threadChannel, so that a
  // thread may keep the answer for itself while nothing changed: the look-up
  // of the calling thread's channel runs in every table call and broadcast,
  // and the lock would otherwise serialise all of them.
  std::atomic<uint64_t> threadChannelGeneration{0};
  // This map and the next are the two directions of one mapping and change together under the
  // lock. If thread 4120 has dispatcher 3, this one holds 4120 to 3 and the other 3 to 4120.
  std::map<uint32_t, uint32_t> threadDispatcher;
  std::map<uint32_t, uint32_t> dispatcherThread;
  // The next id to hand out. It starts at 1 because ThreadInitialize and GetDispatcherFromThreadId
  // return 0 for "no dispatcher".
  uint32_t dispatcherCounter = 1;
  // Tells a table that was supplied from one that is merely default-constructed; until it is set,
  // Channel_GetIf returns null for this kind.
  bool vchanSet = false;
  PCoIPVChanAPI vchanTable;
  bool socketSet = false;
  PCoIPVChanAPI socketTable;
};
// Allocated once and not deleted, so threads that still run while the process exits find the lock
// and the maps intact. The function-local static makes a concurrent first call initialise it once.
ChannelStatics& Statics() {
  static ChannelStatics* statics = new ChannelStatics();
  return *statics;
}

// The sender behind a deferred answer (Context_SetOps op 3).
bool SendReplyOnThread(ChannelCtx* context, uint32_t arrivalHandle) {
  // The channel is taken from the calling thread, so an answer has to be sent from a registered
  // thread. The arrival handle goes to Send as the side channel handle, which makes the answer try
  // that side channel before the main connection.
  Channel* channel = Channel::GetCurrentThreadChannel();
  if (channel == nullptr) return false;
  channel->Send(context, arrivalHandle);
  return true;
}

// Guards a registration made per process, not per channel: later constructors skip it, and a
// concurrent one waits until the first has finished.
std::once_flag gReplySenderOnce;

// A missing parameter, one of another type and a null string all read as an empty string, so a
// command handler gets a usable name in every case.
std::string ReadString(ChannelCtx* context, int32_t index) {
  Variant* value = context->GetParam(index);
  if (value == nullptr || value->type != KYX_VT_STRING || value->value.str == nullptr) return {};
  return value->value.str;
}

// A missing parameter reads as 0, which PeerCreateChannelObjHandler refuses as an object handle.
uint32_t ReadU32(ChannelCtx* context, int32_t index) {
  Variant* value = context->GetParam(index);
  return value == nullptr ? 0 : value->value.ui4;
}

}  // namespace

Channel::Channel(const std::string& token) : token_(token) {
  std::call_once(gReplySenderOnce, [] {
    SetThreadReplySender(&SendReplyOnThread);
    RegisterAsyncQueueMessages();
  });
  KYX_LOG(kLogInfo, "Channel::Channel()", "Create channel with token %s\n", token_.c_str());
}

// Order matters here: calls into the channel end first, then the thread mappings go, then the
// objects, and the queues last. The objects were registered with a raw pointer to their queue, so
// the queues are moved out under the locks but destroyed after CleanupProxies.
Channel::~Channel() {
  FunctionTrace trace(kLogDebug, "Channel::~Channel()", nullptr, "");
  EndCallsIntoChannel();
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    WipeSecret(&sharedSecret_);
  }
  std::map<uint32_t, std::unique_ptr<AsyncQueue>> queues;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    ChannelStatics& s = Statics();
    std::lock_guard<QXMutex> holdStatic(s.lock);
    // Several threads can map to one channel, so the whole map is walked. The iterator returned by
    // erase keeps the walk valid across removals.
    for (auto it = s.threadChannel.begin(); it != s.threadChannel.end();) {
      it = it->second == this ? s.threadChannel.erase(it) : std::next(it);
    }
    // Outdates the answers cached in GetCurrentThreadChannel; without this a thread could go on
    // using its stored pointer to the deleted channel.
    s.threadChannelGeneration.fetch_add(1, std::memory_order_release);
    mainThreadId_ = kNoHandle;
    if (streamSocket_ != -1) {
      ForgetStreamSocket(streamSocket_);
      streamSocket_ = -1;
    }
    // Has to run before the swap below, because the keys of threadQueues_ tell which dispatcher
    // ids belong to this channel.
    for (auto& [thread, queue] : threadQueues_) RemoveDispatcherFromThreadId(thread);
    queues.swap(threadQueues_);
  }
  // The objects that remain are deleted here; their queues go after them.
  CleanupProxies();
  queues.clear();
}

// The steps run once: a second call returns at the flag, so the destructor may follow an earlier
// call. The flag is read without a lock, so two calls must not overlap.
void Channel::EndCallsIntoChannel() {
  if (callsEnded_) return;
  callsEnded_ = true;
  // The connect callbacks and the monitor call into this channel: end them
  // before anything else goes.
  {
    const PCoIPVChanAPI* jex;
    const PCoIPVChanAPI* pcoip;
    uint32_t jexHandle, pcoipHandle;
    {
      std::lock_guard<QXMutex> hold(channelLock_);
      jex = sessionJex_.get();
      pcoip = sessionPcoip_.get();
      jexHandle = jexConnectHandle_;
      pcoipHandle = pcoipConnectHandle_;
      // Cleared under the lock together with the copies taken above, so a handle is unregistered
      // by one caller. The calls themselves come after the lock is released, because they wait for
      // a running callback and that callback may want the channel lock.
      jexConnectHandle_ = pcoipConnectHandle_ = 0;
    }
    // Unregistering waits for a callback that runs now.
    if (jexHandle != 0 && jex != nullptr) CallVChanUnregisterConnectCback(jex, jexHandle);
    if (pcoipHandle != 0 && pcoip != nullptr) CallVChanUnregisterConnectCback(pcoip, pcoipHandle);
  }
  // Set before the event and the posted message, so that a monitor thread woken by either one
  // already finds the stop flag.
  monitorStop_.store(true);
  if (sessionDecided_ != nullptr) sessionDecided_->Set();
  if (connQueue_ != nullptr) {
    connQueue_->Post(RCPtr<ConnMessage>(new ConnMessage(0xFF, 0, 0)));
    connQueue_->Stop(false);
    if (!monitorThread_.Stop(0xFFFFFFFFu)) {
      KYX_LOG(kLogError, "Channel::~Channel()", "Connection monitor thread refused to quit.\n");
    } else {
      KYX_LOG(kLogInfo, "Channel::~Channel()", "Connection monitor thread quit successfully.\n");
    }
    connQueue_->Clear();
  }
  // The connection's threads call back into this channel: end them first,
  // without the channel lock.
  std::unique_ptr<ChannelConnection> connection;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    // Once moved out, later Send calls find a null connection. Those that already picked up the
    // pointer are waited for below, before the connection is stopped and destroyed.
    connection = std::move(mMainChannel);
  }
  if (connection != nullptr) {
    WaitForMainChannelSends();
    connection->Stop();
    connection->CloseChannel(1, 0);
    connection.reset();
  }
  ReleaseSideChannels();
}

QXMutex& Channel::StaticLock() {
  return Statics().lock;
}

// Takes no lock itself: the caller must hold StaticLock(). The generation moves in the same locked
// section as the map, which GetCurrentThreadChannel relies on.
void Channel::UnmapThread(uint32_t threadId) {
  ChannelStatics& s = Statics();
  s.threadChannel.erase(threadId);
  s.threadChannelGeneration.fetch_add(1, std::memory_order_release);
}

// --- Tables -----------------------------------------------------------------

void Channel::Channel_Init(const PCoIPVChanAPI* vchanTable, const PCoIPVChanAPI* socketTable) {
  ChannelStatics& s = Statics();
  std::lock_guard<QXMutex> hold(s.lock);
  // A null argument leaves that table as it was, so the two kinds can be supplied in separate
  // calls. The structs are copied and need not outlive the call.
  if (vchanTable != nullptr) {
    s.vchanTable = *vchanTable;
    s.vchanSet = true;
  }
  if (socketTable != nullptr) {
    s.socketTable = *socketTable;
    s.socketSet = true;
  }
}

// The result points into the static storage, not at a copy. It stays valid for the life of the
// process, but a later Channel_Init changes what it points to.
const PCoIPVChanAPI* Channel::Channel_GetIf(uint32_t connectionType) {
  ChannelStatics& s = Statics();
  std::lock_guard<QXMutex> hold(s.lock);
  if (connectionType == kConnectionTypeVChan) return s.vchanSet ? &s.vchanTable : nullptr;
  if (!s.socketSet) {
    KYX_LOG(kLogWarn, "Channel::Channel_GetIf()", "AyncSocket interface is not set yet\n");
    return nullptr;
  }
  return &s.socketTable;
}

// Prefers a table that belongs to this session and falls back to the process-wide one.
// Channel_GetIf takes the static lock while the channel lock is held, which is the permitted
// order.
const PCoIPVChanAPI* Channel::SessionChannel_GetIf(uint32_t connectionType) {
  FunctionTrace trace(kLogTrace, "Channel::SessionChannel_GetIf()", nullptr, "%s type(%s)",
                      name_.c_str(), ConnectionTypeToString(connectionType));
  std::lock_guard<QXMutex> hold(channelLock_);
  if (connectionType == kConnectionTypeAsock) {
    if (sessionSockets_ != nullptr) return sessionSockets_.get();
    const PCoIPVChanAPI* table = Channel_GetIf(kConnectionTypeAsock);
    if (table == nullptr)
      KYX_LOG(kLogWarn, "Channel::SessionChannel_GetIf()", "TCP interface is not set yet\n");
    return table;
  }
  // The socket branch above works without a session type. For the virtual channel -1 means
  // undecided, and the caller gets null instead of a table that might belong to the wrong kind of
  // session.
  if (sessionType_ == -1) {
    KYX_LOG(kLogError, "Channel::SessionChannel_GetIf()",
            "Session is not decided in kyxservice yet\n");
    return nullptr;
  }
  // Type 0 selects sessionPcoip_ and any other decided value sessionJex_. With type 1 and no
  // sessionJex_ table, for instance, the process-wide virtual channel table is returned.
  const PCoIPVChanAPI* table = sessionType_ == 0 ? sessionPcoip_.get() : sessionJex_.get();
  return table != nullptr ? table : Channel_GetIf(kConnectionTypeVChan);
}

bool Channel::SessionJexShim() {
  std::lock_guard<QXMutex> hold(channelLock_);
  return sessionJex_ != nullptr && sessionJexShim_;
}

const void* Channel::GetPrivSideChannelInterface() {
  std::lock_guard<QXMutex> hold(channelLock_);
  return privSideChannel_;
}

int32_t Channel::GetSessionType() {
  std::lock_guard<QXMutex> hold(channelLock_);
  return sessionType_;
}

// --- Lifecycle --------------------------------------------------------------

bool Channel::Init(const std::string& name, int32_t sessionType) {
  KYX_LOG(kLogInfo, "Channel::Init()", "Name[%s] ChannelName[%s]\n", name.c_str(), name_.c_str());
  std::unique_ptr<ChannelConnection> old;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    // The first non-empty name stays: Init with "b" after Init with "a" keeps "a", but the session
    // type is replaced on every call.
    if (name_.empty()) name_ = name;
    sessionType_ = sessionType;
    KYX_LOG(kLogDebug, "Channel::Init()", "Initializing channel \"%s\"[session=%d]\n",
            name_.c_str(), sessionType_);
    old = std::move(mMainChannel);
  }
  // A re-initialisation ends the old connection first (its threads may take
  // the channel lock while they end).
  if (old != nullptr) {
    // mMainChannel is already null, so no new sender can pick up the old connection; this waits
    // for those that did before it is destroyed.
    WaitForMainChannelSends();
    old.reset();
  }
  // On failure the old connection is gone already, so the channel is left without one and Create
  // returns false until an Init succeeds.
  std::unique_ptr<ChannelConnection> connection = MakeMainConnection();
  if (connection == nullptr) return false;
  // Initialised before it goes into mMainChannel, because other threads may use the connection as
  // soon as it can be found there.
  connection->Init("");
  std::lock_guard<QXMutex> hold(channelLock_);
  mMainChannel = std::move(connection);
  // The main thread is whichever first reached this point or ThreadInitialize. A later Init from
  // another thread does not move it, and the mapping below is made for that remembered thread
  // rather than for the caller.
  if (mainThreadId_ == kNoHandle) mainThreadId_ = platform::CurrentThreadId();
  ChannelStatics& s = Statics();
  std::lock_guard<QXMutex> holdStatic(s.lock);
  s.threadChannel[mainThreadId_] = this;
  s.threadChannelGeneration.fetch_add(1, std::memory_order_release);
  return true;
}

bool Channel::Create() {
  std::lock_guard<std::mutex> change(sessionChangeMu_);
  ChannelConnection* connection;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    connection = mMainChannel.get();
    if (connection == nullptr) {
      KYX_LOG(kLogError, "Channel::Create()",
              "Error, PCoIP VCHAN channel connection not intialized.\n");
      return false;
    }
    KYX_LOG(kLogInfo, "Channel::Create()", "Connecting channel %s\n", name_.c_str());
  }
  // Kept for the failure path, which puts this state back. The pending store returns a sequence
  // number that later shows whether any other thread has stored a state since.
  int32_t previous = GetChannelState();
  const uint64_t pendingSet = StoreChannelState(kChannelStatePending, 0);
  // Connect waits for the connection's threads, which call back into this
  // channel: it runs without the channel lock. The session monitor replaces
  // mMainChannel only under sessionChangeMu_, so the pointer stays valid.
  if (!connection->Connect(name_, GetVchanCfg(), 1)) {
    KYX_LOG(kLogDebug, "Channel::Create()", "Error, can't connect to PCoIP vchannel.\n");
    // Left pending, the channel would refuse every later connect.
    SetChannelState(previous);
    return false;
  }
  // The connection's event thread may already have reported the open (or
  // more) while this sample was taken: the sample is older than such an
  // event and must not overwrite it, or a channel that opened would stay
  // pending for good.
  int32_t state = connection->GetChannelConnectionState();
  // Suppose the pending store got number 7 and the event thread then stored CONNECTED as number 8.
  // This call asks for 7, finds 8 and leaves CONNECTED alone. If nothing else was stored, the
  // number is still 7 and the sample is taken.
  if (state != kChannelStateUninitialized) StoreChannelState(state, pendingSet);
  KYX_LOG(kLogInfo, "Channel::Create()", "Connected channel(%s) state(%s)\n", name_.c_str(),
          ChannelStateToString(GetChannelState()));
  return true;
}

bool Channel::Close() {
  KYX_LOG(kLogInfo, "Channel::Close()", "Channel closing ... \n");
  bool result = true;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    // A channel that is still uninitialised counts as closed: success is returned without touching
    // the main connection or the side channels.
    if (channelState_ == kChannelStateUninitialized) return true;
    if (mMainChannel == nullptr || mMainChannel->CloseChannel(1, 0) != 0) {
      KYX_LOG(kLogDebug, "Channel::Close()", "channel(%s) error closing main channel[%p].\n",
              name_.c_str(), static_cast<void*>(mMainChannel.get()));
      result = false;
    }
  }
  // Runs after the lock is released, and also when closing the main connection failed, so the side
  // channels do not outlast the attempt.
  ReleaseSideChannels();
  return result;
}

bool Channel::Stop() {
  KYX_LOG(kLogInfo, "Channel::Stop()", "Stop channel\n");
  ChannelConnection* connection;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    connection = mMainChannel.get();
  }
  // Called without the channel lock, since the connection's threads may need that lock while they
  // come to an end.
  if (connection != nullptr) connection->Stop();
  ReleaseSideChannels();
  return true;
}

void Channel::Disconnect() {
  KYX_LOG(kLogInfo, "Channel::Disconnect()", "Channel disconnecting ... \n");
  ReleaseSideChannels();
  // Changed before the connection is closed, so the peer's handles are dropped and the queues told
  // first. A channel that is already disconnected gets no second event from this.
  SetChannelState(kChannelStateDisconnected);
  std::lock_guard<QXMutex> hold(channelLock_);
  if (mMainChannel != nullptr && mMainChannel->CloseChannel(1, 0) != 0) {
    KYX_LOG(kLogError, "Channel::Disconnect()", "Close mMainchannel failed \n");
  }
  // The connection's own threads report here: they are stopped by Stop or
  // the destructor, never from themselves.
}

void Channel::SetChannelState(int32_t state) {
  StoreChannelState(state, 0);
}

// Returns the sequence number of the store, or 0 if it was refused. With onlyAfterSet 0 the state
// is stored unconditionally; any other value lets the store through only if it is still the latest
// number, meaning that nobody stored a state in between.
uint64_t Channel::StoreChannelState(int32_t state, uint64_t onlyAfterSet) {
  FunctionTrace trace(kLogTrace, "Channel::SetChannelState()", nullptr, "%s %s\n", name_.c_str(),
                      ChannelStateToString(state));
  bool changed;
  uint64_t set;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    if (onlyAfterSet != 0 && channelStateSets_ != onlyAfterSet) return 0;
    changed = channelState_ != state;
    channelState_ = state;
    set = ++channelStateSets_;
  }
  // An equal state still used up a sequence number, so it counts as newer than an older sample,
  // but it runs no follow-up work and sends no event. The follow-up runs outside the locked block
  // above.
  if (!changed) return set;
  // The peer's objects belong to the session that just ended.
  if (state == kChannelStateDisconnected) ForgetPeerObjects();
  // Objects kept through the gap are unknown to the new peer.
  if (state == kChannelStateConnected) AnnounceOwedObjects();
  // Comes last, so that the peer handles are already forgotten, or the kept objects announced
  // again, when the queues are told.
  Emit(1, state);
  return set;
}

// StoreChannelState reports the channel's own state as kind 1. A disconnect of kind 0 arrives here
// by another path and drops the peer's objects too; doing this twice for one session changes
// nothing further, as the same fields are just cleared again.
void Channel::Emit(uint32_t eventKind, int32_t state) {
  FunctionTrace trace(kLogTrace, "Channel::Emit()", nullptr, "%d %s",
                      static_cast<int32_t>(eventKind), ChannelStateToString(state));
  if (eventKind == 0 && state == kChannelStateDisconnected) ForgetPeerObjects();
  // Declared before the lock guard and so destroyed after it: events for the calling thread's own
  // queue run once the channel lock is free.
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channelLock_);
  for (auto& [thread, queue] : threadQueues_) {
    // In mode 2 the queue's handler is called directly from here, still under the channel lock; in
    // the other modes the event is posted to the queue.
    if (streamDataMode_ == 2) {
      queue->OnChannelEvent(kAsyncChannelEvent, state, eventKind);
    } else {
      queue->PostChannelEvent(state, eventKind);
    }
  }
  // A session change held while the main connection was connected happens
  // once it has disconnected.
  if (pendingSessionType_ != -1 && eventKind == 0 && state == kChannelStateDisconnected) {
    KYX_LOG(kLogInfo, "Channel::Emit()", "Make pending session change %d %d\n", sessionType_,
            pendingSessionType_);
    pendingSessionType_ = -1;
    KYX_LOG(kLogInfo, "Channel::Emit()", "Post message to change to %d.\n", sessionType_);
    PostConnMessage(RCPtr<ConnMessage>(new ConnMessage(0, 0, 1)));
  }
}

// --- Thread registry ----------------------------------------------------------

uint32_t Channel::ThreadInitialize() {
  KYX_LOG(kLogInfo, "Channel::ThreadInitialize()", "Register messageQueue for current thread\n");
  std::lock_guard<QXMutex> hold(channelLock_);
  uint32_t thread = platform::CurrentThreadId();
  if (mainThreadId_ == kNoHandle) mainThreadId_ = thread;
  // A thread has at most one queue per channel. A second call leaves the existing queue in use and
  // returns 0, the same value as when no queue could be created, so callers must keep the id from
  // the first call.
  if (threadQueues_.count(thread) != 0) {
    KYX_LOG(kLogWarn, "Channel::ThreadInitialize()",
            "channel(%s) messageQueue already registered for this thread\n", name_.c_str());
    return 0;
  }
  std::unique_ptr<AsyncQueue> queue(CreateWin32AsyncQueue());
  if (queue == nullptr) return 0;
  queue->Start();
  threadQueues_[thread] = std::move(queue);
  ChannelStatics& s = Statics();
  std::lock_guard<QXMutex> holdStatic(s.lock);
  // A thread maps to one channel at a time: registering it with another channel replaces the
  // earlier mapping, and the new generation makes the thread drop its cached answer.
  s.threadChannel[thread] = this;
  s.threadChannelGeneration.fetch_add(1, std::memory_order_release);
  uint32_t id = s.dispatcherCounter;
  KYX_LOG(kLogDebug, "Channel::AddDispatcher()", "Add dispatcher[%d] for [%lld]",
          static_cast<int32_t>(id), static_cast<long long>(thread));
  s.dispatcherThread[id] = thread;
  s.threadDispatcher[thread] = id;
  // At 4294967295 the increment gives 0, the value for "no dispatcher", so numbering goes on at 1.
  // The id returned below was read before the increment and is not affected.
  if (++s.dispatcherCounter == 0) {
    KYX_LOG(kLogWarn, "Channel::AddDispatcher()", "Local job dispatcher wrap around.\n");
    s.dispatcherCounter = 1;
  }
  return id;
}

bool Channel::ThreadUninitialize() {
  std::unique_ptr<AsyncQueue> queue;
  bool result = false;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    uint32_t thread = platform::CurrentThreadId();
    if (streamDataMode_ != 0) {
      KYX_LOG(kLogInfo, "Channel::ThreadUninitialize()",
              "ThreadUninitialize is not supported in streamData mode\n");
      return false;
    }
    KYX_LOG(kLogInfo, "Channel::ThreadUninitialize()",
            "Unregister message queue for current thread\n");
    auto it = threadQueues_.find(thread);
    if (it != threadQueues_.end()) {
      // Moved out instead of being destroyed by the erase: the raw pointer is still needed to find
      // the routes below, and destruction has to wait until both locks are released.
      queue = std::move(it->second);
      threadQueues_.erase(it);
      // The objects of this thread lose their queue: forget the routes to it.
      for (auto o = objectQueues_.begin(); o != objectQueues_.end();) {
        o = o->second == queue.get() ? objectQueues_.erase(o) : std::next(o);
      }
      result = true;
    }
    ChannelStatics& s = Statics();
    std::lock_guard<QXMutex> holdStatic(s.lock);
    // The main thread keeps its mapping after its queue is gone, so GetCurrentThreadChannel still
    // finds this channel there. The generation moves only if a mapping was really removed.
    if (thread != mainThreadId_ && s.threadChannel.erase(thread) != 0) {
      s.threadChannelGeneration.fetch_add(1, std::memory_order_release);
    }
    RemoveDispatcherFromThreadId(thread);
  }
  // Destroyed on its own thread, without the locks: events still waiting in
  // it are freed, not run.
  queue.reset();
  return result;
}

// Takes no lock; the callers here already hold the static lock. Both maps are cleaned in one go,
// so that an id cannot resolve to a thread that no longer has an entry of its own. A thread
// without a dispatcher gets a warning and false.
bool Channel::RemoveDispatcherFromThreadId(uint32_t threadId) {
  ChannelStatics& s = Statics();
  auto it = s.threadDispatcher.find(threadId);
  if (it == s.threadDispatcher.end()) {
    KYX_LOG(kLogWarn, "Channel::RemoveDispatcherFromThreadId()", "No dispatcher for [%lld].\n",
            static_cast<long long>(threadId));
    return false;
  }
  uint32_t id = it->second;
  KYX_LOG(kLogDebug, "Channel::RemoveDispatcherFromThreadId()", "Remove dispatcher[%d] for [%lld]",
          static_cast<int32_t>(id), static_cast<long long>(threadId));
  for (auto d = s.dispatcherThread.begin(); d != s.dispatcherThread.end();) {
    d = d->first == id ? s.dispatcherThread.erase(d) : std::next(d);
  }
  s.threadDispatcher.erase(it);
  return true;
}

// Works for any thread and reads the map every time, unlike GetCurrentThreadChannel. The lock
// covers the look-up but not the use of the result, so the caller must know that the channel stays
// alive.
Channel* Channel::GetChannelByThreadId(uint32_t threadId) {
  ChannelStatics& s = Statics();
  std::lock_guard<QXMutex> hold(s.lock);
  auto it = s.threadChannel.find(threadId);
  if (it == s.threadChannel.end()) {
    KYX_LOG(kLogWarn, "Channel::GetChannelByThreadId()",
            "Current thread not initialized for kyxservice.\n");
    return nullptr;
  }
  return it->second;
}

Channel* Channel::GetCurrentThreadChannel() {
  struct Answer {
    // All ones differs from a counter that starts at 0, so the first call on each thread goes to
    // the map.
    uint64_t generation = ~uint64_t{0};
    Channel* channel = nullptr;
  };
  thread_local Answer tAnswer;
  ChannelStatics& s = Statics();
  if (tAnswer.generation != s.threadChannelGeneration.load(std::memory_order_acquire)) {
    std::lock_guard<QXMutex> hold(s.lock);
    auto it = s.threadChannel.find(platform::CurrentThreadId());
    // A miss is cached as well. It does not stick, because registering this thread later moves the
    // generation and forces a new look-up.
    tAnswer.channel = it != s.threadChannel.end() ? it->second : nullptr;
    // Read while the lock is held, and the map changes under that lock, so number and pointer
    // belong together. If 12 is stored here and another thread then registers, the counter becomes
    // 13 and the next call looks again. A relaxed load is enough because the mutex gives the
    // ordering.
    tAnswer.generation = s.threadChannelGeneration.load(std::memory_order_relaxed);
  }
  if (tAnswer.channel == nullptr) {
    KYX_LOG(kLogWarn, "Channel::GetChannelByThreadId()",
            "Current thread not initialized for kyxservice.\n");
  }
  return tAnswer.channel;
}

// kNoHandle stands for the calling thread. The queue must also report the same thread id as its
// key in the map, otherwise null is returned. The pointer is handed out without the lock, so it
// must not be used after ThreadUninitialize has run for that thread.
AsyncQueue* Channel::GetAsyncQueueByThreadId(uint32_t threadId) {
  std::lock_guard<QXMutex> hold(channelLock_);
  if (threadId == kNoHandle) threadId = platform::CurrentThreadId();
  auto it = threadQueues_.find(threadId);
  if (it == threadQueues_.end() || it->second->GetThreadId() != threadId) return nullptr;
  return it->second.get();
}

// Returns the queue of the calling thread, not that of the main thread. The main thread id only
// serves as a test that some thread has been set up; before that the answer is null.
AsyncQueue* Channel::GetChannelAsyncQueue() {
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    if (mainThreadId_ == kNoHandle) return nullptr;
  }
  return GetAsyncQueueByThreadId(kNoHandle);
}

// Returns the dispatcher of the main thread, whichever thread calls. The channel lock is released
// before the static one is taken, as the id is all that is needed from it. The result is 0 if the
// main thread has no queue registered.
uint32_t Channel::GetDispatcherFromThreadId() {
  uint32_t main;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    main = mainThreadId_;
  }
  ChannelStatics& s = Statics();
  std::lock_guard<QXMutex> hold(s.lock);
  auto it = s.threadDispatcher.find(main);
  if (it == s.threadDispatcher.end()) {
    KYX_LOG(kLogWarn, "Channel::GetDispatcherFromThreadId()", "No dispatcher for [%lld]",
            static_cast<long long>(main));
    return 0;
  }
  KYX_LOG(kLogDebug, "Channel::GetDispatcherFromThreadId()", "Found dispatcher[%d] for [%lld]",
          static_cast<int32_t>(it->second), static_cast<long long>(main));
  return it->second;
}

// Turns the id into a thread and channel under the static lock, lets that go and only then takes
// the channel lock, which keeps the lock order. The registration can end in between, so the queue
// is looked up afresh and false is returned if it is gone.
bool Channel::RequestLocalJob(uint32_t dispatcherId, LocalJobFunction job, uint64_t argument) {
  uint32_t thread = kNoHandle;
  Channel* channel = nullptr;
  {
    ChannelStatics& s = Statics();
    std::lock_guard<QXMutex> hold(s.lock);
    auto it = s.dispatcherThread.find(dispatcherId);
    if (it != s.dispatcherThread.end()) {
      thread = it->second;
      channel = GetChannelByThreadId(thread);
      KYX_LOG(kLogTrace, "Channel::RequestLocalJob()", "Found [%lld:%p] for dispatcher[%d].\n",
              static_cast<long long>(thread), static_cast<void*>(channel),
              static_cast<int32_t>(dispatcherId));
    } else {
      KYX_LOG(kLogWarn, "Channel::RequestLocalJob()", "Cannot find channel for dispatch[%d].\n",
              static_cast<int32_t>(dispatcherId));
    }
  }
  if (channel == nullptr) {
    KYX_LOG(kLogWarn, "Channel::RequestLocalJob()", "No channel related to thread[%lld]\n",
            static_cast<long long>(thread));
    return false;
  }
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channel->channelLock_);
  auto it = channel->threadQueues_.find(thread);
  if (it == channel->threadQueues_.end() || it->second->GetThreadId() != thread) {
    KYX_LOG(kLogWarn, "Channel::RequestLocalJob()",
            "ThreadInitialize is not called on thread[%lld]", static_cast<long long>(thread));
    return false;
  }
  return it->second->AsyncRequestLocalJob(job, argument);
}

// Does what RequestLocalJob does once the thread is known. If no channel or queue is found, the
// argument is not touched, so whatever it may point to stays with the caller.
bool Channel::RequestJobOnThread(uint32_t threadId, LocalJobFunction job, uint64_t argument) {
  Channel* channel = GetChannelByThreadId(threadId);
  if (channel == nullptr) return false;
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channel->channelLock_);
  auto it = channel->threadQueues_.find(threadId);
  if (it == channel->threadQueues_.end() || it->second->GetThreadId() != threadId) return false;
  return it->second->AsyncRequestLocalJob(job, argument);
}

bool Channel::GetRuvoListener(AuxFlowInfo*) {
  return false;
}

// Takes over the payload in first and second: if the thread has no queue it is freed here, so the
// caller must not free it after a false result.
bool Channel::AsyncCmdOnThread(uint32_t threadId, uint32_t kind, uint64_t first, uint64_t second) {
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channelLock_);
  auto it = threadQueues_.find(threadId);
  if (it == threadQueues_.end()) {
    KYX_LOG(kLogError, "Channel::AsyncCmdOnThread()",
            "channel(%s) does not has asyncMessageQueue running on thread[%d]\n", name_.c_str(),
            static_cast<int32_t>(threadId));
    FreeAsyncEventPayload(kind, first, second);
    return false;
  }
  return it->second->PostAsyncCmd(kind, first, second);
}

// Differs from AsyncCmdOnThread on failure: when the thread has no queue, the context is not freed
// and still belongs to the caller.
bool Channel::AyncSendRequestOnThread(uint32_t threadId, uint32_t objectHandle, ChannelCtx* context,
                                      const _KYXRPC_RequestCallback* callback, uint64_t userData) {
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channelLock_);
  auto it = threadQueues_.find(threadId);
  if (it == threadQueues_.end()) {
    KYX_LOG(kLogError, "Channel::AyncSendRequestOnThread()",
            "channel(%s) does not has asyncMessageQueue running on thread[%d]\n", name_.c_str(),
            static_cast<int32_t>(threadId));
    return false;
  }
  return it->second->PostAsyncSendRequest(objectHandle, context, callback, userData);
}

// Follows the ownership rule of AsyncCmdOnThread: the payload is freed if the current thread has
// no queue. The deferral lets an event for this very thread run after the channel lock is
// released.
bool Channel::PostMessageOnCurrentThread(uint32_t kind, uint64_t first, uint64_t second) {
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channelLock_);
  auto it = threadQueues_.find(platform::CurrentThreadId());
  if (it == threadQueues_.end()) {
    KYX_LOG(kLogError, "Channel::PostMessageOnCurrentThread()",
            "channel(%s) does not has asyncMessageQueue running on current thread\n",
            name_.c_str());
    FreeAsyncEventPayload(kind, first, second);
    return false;
  }
  return it->second->PostAsyncCmd(kind, first, second);
}

namespace {

// A destruction handed to the object's thread, packed into the job's word
// (queue serial << 32 | object handle): nothing to free if it never runs.
// That thread's queue runs it, so the queue is alive when it does.
void DestroyQueuedObject(uint64_t data) {
  // The queue is found by its serial, not through a pointer, so a serial that no longer resolves
  // makes the job do nothing. The thread check keeps the object table from being touched on a
  // foreign thread.
  AsyncQueue* queue = AsyncQueue::FromSerial(data >> 32);
  if (queue != nullptr && queue->GetThreadId() == platform::CurrentThreadId()) {
    queue->DestroyObject(static_cast<uint32_t>(data));
  }
}

}  // namespace

bool Channel::DestroyObjectOnThread(uint32_t threadId, uint32_t objectHandle) {
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channelLock_);
  auto it = threadQueues_.find(threadId);
  if (it == threadQueues_.end()) {
    KYX_LOG(kLogError, "Channel::DestroyObjectOnThread()",
            "channel(%s) does not has asyncMessageQueue running on thread[%d]\n", name_.c_str(),
            static_cast<int32_t>(threadId));
    return false;
  }
  AsyncQueue* queue = it->second.get();
  // On the owning thread the destruction happens at once and its result is returned. From
  // elsewhere true means that it was queued, not that it is done.
  if (threadId == platform::CurrentThreadId()) return queue->DestroyObject(objectHandle);
  // The object table belongs to its thread: from another thread the
  // destruction is queued there instead of touching the table here.
  if (queue->serial() > 0xFFFFFFFFu) return false;
  // With serial 5 and handle 0x12 the word is 0x0000000500000012; the shift by 32 gives back 5 and
  // the cast to 32 bits 0x12. A serial above 32 bits would lose its upper part, hence the refusal
  // before.
  return queue->AsyncRequestLocalJob(&DestroyQueuedObject, queue->serial() << 32 | objectHandle);
}

// Apart from a null context, which gives false, the context is used up: a side channel takes it,
// the connection takes it, or it is deleted when there is no connection. Callers must not touch it
// afterwards.
bool Channel::Send(ChannelCtx* context, uint32_t sideChannelHandle) {
  if (context == nullptr) {
    KYX_LOG(kLogError, "Channel::Send()", "Channel(%s) invalid context object.\n", name_.c_str());
    return false;
  }
  // Tried first, before any lock is taken here. A true result means that the side channel has
  // dealt with the context, so it must not go out over the main connection as well.
  if (SendViaSideChannel(context, sideChannelHandle)) return true;
  // The channel lock is held for the hand-off only: encoding a large
  // context must not hold up the connection thread, the other senders and
  // the state queries of this channel. The shared hold keeps the connection
  // alive meanwhile.
  std::shared_lock<std::shared_mutex> use(mainChannelUse_);
  ChannelConnection* connection;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    connection = mMainChannel.get();
    if (connection == nullptr) {
      KYX_LOG(kLogDebug, "Channel::Send()", "mMainChannel already disconnected\n");
      delete context;
      return true;
    }
    KYX_LOG(kLogTrace, "Channel::Send()", "Send context via mainchannel[%d]\n",
            static_cast<int32_t>(connection->GetVChanHandle()));
  }
  // Runs without the channel lock but with the shared hold, so several threads may be in here at
  // once while whoever replaces the connection waits in WaitForMainChannelSends.
  return connection->Send(context);
}

// Taking the exclusive side and dropping it at once is enough, because it is granted only when all
// shared holds from Send have ended. The caller must first have moved mMainChannel out under the
// channel lock, or a new sender could pick up the old connection right after the wait. The channel
// lock must not be held here, since a sender needs it while it has the shared hold.
void Channel::WaitForMainChannelSends() {
  std::unique_lock<std::shared_mutex> wait(mainChannelUse_);
}

// Expects the local handle in the context, which is why ProcessMessage rewrites it first. When
// false is returned, the context still belongs to the caller, and ProcessMessage then frees it.
bool Channel::SendToAsyncQueue(ChannelCtx* context) {
  FunctionTrace trace(kLogTrace, "Channel::SendToAsyncQueue()", nullptr, "");
  if (context == nullptr) return false;
  std::lock_guard<QXMutex> hold(channelLock_);
  uint32_t handle = 0;
  uint32_t requestId = 0;
  if (!context->GetObjectAndRequestId(&handle, &requestId)) {
    trace.SetExitMessage(kLogError, "Cannot retrieve handle and request id from context\n");
    return false;
  }
  KYX_LOG(kLogTrace, "Channel::SendToAsyncQueue()", "Ctx obj handle is %d.\n",
          static_cast<int32_t>(handle));
  auto it = objectQueues_.find(handle);
  if (it == objectQueues_.end()) {
    trace.SetExitMessage(kLogWarn, "Cannot locate object's(destroyed?) message queue.\n");
    return false;
  }
  KYX_LOG(kLogTrace, "Channel::SendToAsyncQueue()", "Obj message queue: %p.\n",
          static_cast<void*>(it->second));
  // Not from an owner thread (the connection's threads call this), so the
  // event runs later, on the owner.
  return it->second->PostObjectInvoked(handle, context);
}

// Tells whether the queue that would receive this context is behind. A context without an object
// handle, and an object that is not known here, count as not backlogged, so a sender is not held
// up for something that will not be delivered.
bool Channel::IsDeliveryBacklogged(const ChannelCtx* context, bool peerHandle) {
  if (context == nullptr) return false;
  uint32_t handle = 0;
  if (!context->GetObjectAndRequestId(&handle, nullptr) || handle == 0) return false;
  std::lock_guard<QXMutex> hold(channelLock_);
  // Frames that have not been through ProcessMessage carry the peer's handle. It is translated as
  // there, because objectQueues_ is keyed by local handles.
  if (peerHandle) {
    auto proxy = proxies_.find(handle);
    if (proxy == proxies_.end()) return false;
    handle = proxy->second->localHandle;
  }
  auto it = objectQueues_.find(handle);
  return it != objectQueues_.end() && it->second->IsBacklogged();
}

// --- State queries ------------------------------------------------------------

int32_t Channel::GetChannelState() {
  std::lock_guard<QXMutex> hold(channelLock_);
  return channelState_;
}

int32_t Channel::GetConnectionState() {
  std::lock_guard<QXMutex> hold(channelLock_);
  // Without a connection the stored state decides: after a disconnect 0 is a normal answer, while
  // in any other state the missing connection is an error and gives -1.
  if (mMainChannel != nullptr) return mMainChannel->GetConnectionState();
  if (channelState_ != kChannelStateDisconnected) {
    KYX_LOG(kLogError, "Channel::GetConnectionState()",
            "channel(%s) main connection uninitialized.\n", name_.c_str());
    return -1;
  }
  KYX_LOG(kLogDebug, "Channel::GetConnectionState()",
          "Channel connection already delete due to disconnection\n");
  return 0;
}

int32_t Channel::GetPeerCapability() {
  std::lock_guard<QXMutex> hold(channelLock_);
  if (mMainChannel == nullptr) {
    KYX_LOG(kLogError, "Channel::GetPeerCapability()",
            "channel(%s) main connection uninitialized.\n", name_.c_str());
    return -1;
  }
  // The low byte holds the capability bits and the bits from 24 upwards the version. A value of
  // 0x0300001F gives capability 0x1F here and version 3 in GetPeerVersion.
  int32_t caps = static_cast<int32_t>(mMainChannel->GetPeerVersionAndCapability() & 0xFF);
  if (LogLevelOn(kLogTrace)) {
    char text[128];
    WriteLog("Channel::GetPeerCapability()", kLogTrace, "Peer capability(%s)\n",
             CapabilityToString(static_cast<uint32_t>(caps), text, sizeof(text)));
  }
  return caps;
}

// Returns 0 without a connection, unlike the -1 of GetPeerCapability, so a comparison such as
// "below 3" treats an unknown peer as an old one.
int32_t Channel::GetPeerVersion() {
  std::lock_guard<QXMutex> hold(channelLock_);
  if (mMainChannel == nullptr) {
    KYX_LOG(kLogError, "Channel::GetPeerVersion()", "channel(%s) main connection uninitialized.\n",
            name_.c_str());
    return 0;
  }
  int32_t version = static_cast<int32_t>(mMainChannel->GetPeerVersionAndCapability() >> 24);
  KYX_LOG(kLogTrace, "Channel::GetPeerVersion()", "Peer version = %d\n", version);
  return version;
}

void Channel::ReadData() {
  ChannelConnection* connection;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    // Only the pointer is fetched under the lock. The receive handler runs without it, since the
    // messages it delivers may take the channel lock again.
    connection = mMainChannel.get();
  }
  if (connection == nullptr) {
    KYX_LOG(kLogError, "Channel::ReadData()", "channel(%s) main connection uninitialized.\n",
            name_.c_str());
    return;
  }
  connection->OnDataRecvReady();
}

// --- Objects and channel commands ---------------------------------------------

bool Channel::ProcessMessage(ChannelCtx* context) {
  if (context == nullptr) return false;
  // Owns the context from here on, so each early return frees it. It is released in a single
  // place, after the object's queue has accepted the call.
  std::unique_ptr<ChannelCtx> owned(context);
  uint32_t handle = 0;
  uint32_t requestId = 0;
  if (!context->GetObjectAndRequestId(&handle, &requestId)) handle = 0;
  if (handle != 0) {
    {
      std::lock_guard<QXMutex> hold(channelLock_);
      auto it = proxies_.find(handle);
      KYX_LOG(kLogTrace, "Channel::ProcessMessage()", "Process RPC for remote object[%d]\n",
              static_cast<int32_t>(handle));
      // A call for an object that has gone or is not paired is dropped and reported as handled,
      // because such a call can cross with a destroy and is no error of the connection.
      if (it == proxies_.end() || it->second->localHandle == kNoHandle) {
        KYX_LOG(kLogTrace, "Channel::ProcessMessage()",
                "call received when no proxy object found\n");
        return true;
      }
      // The peer addresses objects by its own handles. If its handle 7 is paired with local handle
      // 21, the context now says 21 and keeps the request id, so the answer can still be matched
      // to the request.
      context->SetObjectAndRequestId(it->second->localHandle, requestId);
    }
    // The locked block has ended, so the object may disappear before this looks up its queue. That
    // look-up then fails, and the context is freed on return.
    if (!SendToAsyncQueue(context)) return false;
    owned.release();
    return true;
  }
  int32_t command = static_cast<int32_t>(context->GetCommand());
  KYX_LOG(kLogTrace, "Channel::ProcessMessage()", "Command [%s] received.\n",
          ChannelCommandToString(command));
  // Handle 0 marks a channel command. The handlers get the context on loan, as it is freed when
  // this method returns.
  switch (command) {
    case kCmdCreateObject:
      PeerCreateChannelObjHandler(ReadString(context, 0), ReadU32(context, 1), context->options,
                                  context->frameScOptions);
      break;
    case kCmdDestroyObject:
      PeerDestroyChannelObjHandler(ReadString(context, 0), ReadU32(context, 1));
      break;
    case kCmdExchangeSecret:
    case kCmdSendPcoipSideChanName:
    case kCmdRuvoRequest:
    case kCmdRuvoReply:
      OnSideChannelCommand(context, command);
      break;
    default:
      KYX_LOG(kLogWarn, "Channel::ProcessMessage()", "Unknown channel command received (%d)\n",
              command);
      break;
  }
  return true;
}

// Translates option bits into the capability bits that are sent to the peer. With no matching
// option the result is kObjectBaseCapability alone.
uint32_t Channel::GetLocalCapacity(uint32_t options) {
  uint32_t capability = kObjectBaseCapability;
  if (options & kScOptEnc) capability |= kCapAes;
  if (options & kScOptComp) capability |= kCapSnappy;
  if (options & kScOptRuvo) capability |= kCapRuvo;
  return capability;
}

bool Channel::CreateChannelObject(const std::string& name, const _KYXRPC_ObjectNotifySink* sink,
                                  void* userData, uint32_t options, ChannelObj** out) {
  char optionText[128];
  FunctionTrace trace(kLogDebug, "Channel::CreateChannelObject()", nullptr,
                      "with name %s config(%s)\n", name.c_str(),
                      SideChannelOptionsToString(options, optionText, sizeof(optionText)));
  if (name.size() > kMaxObjectNameBytes) {
    trace.SetExitMessage(kLogError, "object name of %zu bytes refused (longest %zu)\n", name.size(),
                         kMaxObjectNameBytes);
    return false;
  }
  // An object whose announcement the connection refuses is deleted after
  // the lock was released (its destructor reaches the registry again).
  std::unique_ptr<ChannelObj> refused;
  // Declared before the lock: the state change posted to the caller's own
  // queue runs after the lock was released.
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channelLock_);
  // An entry with a local handle means the name is taken on this side. One without it was left by
  // a peer that announced the name first, and this call completes the pair.
  auto entryIt = objectEntries_.find(name);
  if (entryIt != objectEntries_.end() && entryIt->second->localHandle != kNoHandle) {
    trace.SetExitMessage(kLogDebug, "object already exists\n");
    return false;
  }
  uint32_t thread = platform::CurrentThreadId();
  auto queueIt = threadQueues_.find(thread);
  // The object is bound to the calling thread's queue for its lifetime, so the thread must have
  // called ThreadInitialize on this channel before.
  if (queueIt == threadQueues_.end() || queueIt->second->GetThreadId() != thread) {
    KYX_LOG(kLogError, "Channel::CreateChannelObject()",
            "AsyncQueue is not initialized properly\n");
    return false;
  }
  AsyncQueue* queue = queueIt->second.get();
  // Comes before the object is registered and the capability worked out, so both use the reduced
  // options; 0x58 becomes 0x10, for example. GetPeerVersion locks channelLock_ again, which
  // requires a recursive mutex.
  if ((options & kScOptRuvo) && GetChannelKind() == 2 && sessionType_ == 1 &&
      GetPeerVersion() < 3) {
    KYX_LOG(kLogInfo, "Channel::CreateChannelObject()", "Client is v%d, disabling RUVO\n",
            GetPeerVersion());
    options &= ~0x48u;
  }
  auto* object = new ChannelObj();
  object->RegisterNotifySink(name, queue, sink, userData, options, nullptr);
  uint32_t handle = object->GetObjectHandle();
  queue->AddObject(handle, object);
  if (out != nullptr) *out = object;
  objectQueues_[handle] = queue;
  name2ChannelObj_[name] = object;
  KYX_LOG(kLogDebug, "Channel::CreateChannelObject()", "Add obj[%d][%s][%p][%p]",
          static_cast<int32_t>(handle), name.c_str(), static_cast<void*>(object),
          static_cast<void*>(queue));
  ChannelObjEntry* entry;
  int32_t state;
  // With an entry from the peer the pair is complete at once: the route from the peer's handle is
  // set up, the entry stops counting as peer-only and the object starts as connected. Otherwise it
  // stays pending until PeerCreateChannelObjHandler finds the new entry.
  if (entryIt != objectEntries_.end()) {
    entry = entryIt->second.get();
    entry->localHandle = handle;
    if (peerOnlyEntries_ > 0) --peerOnlyEntries_;
    proxies_[entry->peerHandle] = entry;
    object->SetPeerScOptions(entry->peerScOptions);
    state = kObjStateConnected;
  } else {
    auto fresh = std::make_unique<ChannelObjEntry>();
    fresh->name = name;
    fresh->localHandle = handle;
    entry = fresh.get();
    objectEntries_[name] = std::move(fresh);
    state = kObjStatePending;
  }
  uint32_t capability = GetLocalCapacity(options);
  if (LogLevelOn(kLogInfo)) {
    char text[128];
    KYX_LOG(kLogInfo, "Channel::GetLocalCapacity()", "cap(%s)\n",
            CapabilityToString(capability, text, sizeof(text)));
  }
  // Kept in the entry, along with the options below, so that AnnounceLocked can repeat the same
  // announcement after a reconnect without asking the object.
  entry->localCapability = capability;
  entry->localScOptions = options & 0x70;
  entry->announceOwed = false;
  Variant nameValue(name.c_str());
  Variant handleValue(handle);
  ChannelCtx* announce = ChannelCtx::CreateCommandCtxWithTwoParams(
      static_cast<uint32_t>(kCmdCreateObject), &nameValue, &handleValue);
  announce->options = capability;
  announce->frameScOptions = options & 0x70;
  // Whichever side comes second settles the common capability. A pending object gets this call
  // later, from PeerCreateChannelObjHandler.
  if (state == kObjStateConnected) {
    object->DetermineCapacity(capability, entry->peerCapability, GetChannelKind() == 3);
  }
  if (mMainChannel == nullptr) {
    KYX_LOG(kLogError, "Channel::CreateChannelObject()", "PCoIP VCHAN uninitialized.\n");
    delete announce;
    return false;
  }
  if (!mMainChannel->Send(announce)) {
    // The peer would never hear of the object, which would wait as PENDING
    // for good: undo it, so that the caller sees the failure and may try
    // the name again. A peer announcement it had taken waits again.
    KYX_LOG(kLogError, "Channel::CreateChannelObject()",
            "channel(%s) could not announce object [%s], not created\n", name_.c_str(),
            name.c_str());
    queue->DestroyObject(handle);
    objectQueues_.erase(handle);
    name2ChannelObj_.erase(name);
    // How the entry is undone depends on who made it. One from the peer loses the local handle and
    // the route set above and counts as peer-only again, so a second attempt can pair with it; one
    // made by this call is removed.
    if (state == kObjStateConnected) {
      auto proxy = proxies_.find(entry->peerHandle);
      if (proxy != proxies_.end() && proxy->second == entry) proxies_.erase(proxy);
      entry->localHandle = kNoHandle;
      entry->localCapability = kEntryInitialCapability;
      ++peerOnlyEntries_;
    } else {
      objectEntries_.erase(name);
    }
    if (out != nullptr) *out = nullptr;
    refused.reset(object);
    return false;
  }
  // Posted after the announcement went out, so the notify sink does not hear of an object that is
  // then undone.
  queue->PostObjectStateChanged(handle, state);
  if (LogLevelOn(kLogInfo)) {
    char text[128];
    WriteLog("Channel::CreateChannelObject()", kLogInfo,
             "Successfully created object %s id(%d) cap(%s) state(%s)\n", name.c_str(),
             static_cast<int32_t>(handle), CapabilityToString(capability, text, sizeof(text)),
             ObjectStateToString(state));
  }
  return true;
}

// Either pairs the peer's object with a local one of the same name or keeps the announcement until
// the local one is created. False means that the announcement was refused or that the local half
// could not be found.
bool Channel::PeerCreateChannelObjHandler(const std::string& name, uint32_t peerHandle,
                                          uint32_t peerCapability, uint32_t peerOptions) {
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channelLock_);
  // Before anything logs the name: a whole frame could be one.
  if (name.size() > kMaxObjectNameBytes) {
    KYX_LOG(kLogError, "Channel::PeerCreateChannelObjHandler()",
            "channel(%s) refused peer object name of %zu bytes (longest %zu)\n", name_.c_str(),
            name.size(), kMaxObjectNameBytes);
    return false;
  }
  if (LogLevelOn(kLogInfo)) {
    char caps[128], opts[128];
    WriteLog("Channel::PeerCreateChannelObjHandler()", kLogInfo,
             "Peer object [%s] cap[%s] scOpts[%s] was created.\n", name.c_str(),
             CapabilityToString(peerCapability, caps, sizeof(caps)),
             SideChannelOptionsToString(peerOptions, opts, sizeof(opts)));
  }
  // Handle 0 names channel commands and all ones "none": neither can be a
  // peer object's handle.
  if (peerHandle == 0 || peerHandle == kNoHandle) {
    KYX_LOG(kLogError, "Channel::PeerCreateChannelObjHandler()",
            "refused peer object [%s] with handle %u\n", name.c_str(), peerHandle);
    return false;
  }
  auto it = objectEntries_.find(name);
  if (it != objectEntries_.end()) {
    ChannelObjEntry* entry = it->second.get();
    // A handle the peer used before for another name no longer routes there.
    auto old = proxies_.find(entry->peerHandle);
    // If the peer moves this name from handle 5 to 9, route 5 is removed here. The comparison with
    // this entry leaves route 5 alone when it has been given to another name in the meantime.
    if (old != proxies_.end() && old->second == entry) proxies_.erase(old);
    auto clash = proxies_.find(peerHandle);
    // If 9 still routes to another name, that entry loses its peer handle and its route, so one
    // peer handle leads to at most one object.
    if (clash != proxies_.end() && clash->second != entry) {
      clash->second->peerHandle = kNoHandle;
      proxies_.erase(clash);
    }
    entry->peerHandle = peerHandle;
    entry->peerCapability = peerCapability;
    entry->peerScOptions = peerOptions;
    proxies_[peerHandle] = entry;
    auto queueIt = objectQueues_.find(entry->localHandle);
    if (queueIt == objectQueues_.end()) {
      KYX_LOG(kLogError, "Channel::PeerCreateChannelObjHandler()",
              "Cannot find AsyncQueue for handle %d\n", static_cast<int32_t>(entry->localHandle));
      return false;
    }
    ChannelObj* object = queueIt->second->FindObject(entry->localHandle);
    if (object == nullptr) {
      KYX_LOG(kLogError, "Channel::PeerCreateChannelObjHandler()",
              "Cannot find object for handle %d\n", static_cast<int32_t>(entry->localHandle));
      return false;
    }
    // The arguments keep the order used in CreateChannelObject, local capability first, so both
    // ways of pairing settle on the same terms.
    object->DetermineCapacity(entry->localCapability, peerCapability, GetChannelKind() == 3);
    object->SetPeerScOptions(peerOptions);
    // A peer that had forgotten our object pairs only once it hears of it.
    if (entry->announceOwed) AnnounceLocked(entry);
    queueIt->second->PostObjectStateChanged(entry->localHandle, kObjStateConnected);
    return true;
  }
  // Bounds the memory that announcements without a local counterpart can take up. Names that
  // already have an entry were handled above and do not count against it.
  if (peerOnlyEntries_ >= kMaxPeerOnlyObjects) {
    KYX_LOG(kLogError, "Channel::PeerCreateChannelObjHandler()",
            "channel(%s) peer announced more than %zu objects without local ones, [%s] refused\n",
            name_.c_str(), kMaxPeerOnlyObjects, name.c_str());
    return false;
  }
  auto entry = std::make_unique<ChannelObjEntry>();
  entry->name = name;
  entry->peerHandle = peerHandle;
  entry->peerCapability = peerCapability;
  entry->peerScOptions = peerOptions;
  // The peer's handle gets no route in proxies_ yet, so calls to it are dropped by ProcessMessage
  // until CreateChannelObject adds one.
  objectEntries_[name] = std::move(entry);
  ++peerOnlyEntries_;
  KYX_LOG(kLogDebug, "Channel::PeerCreateChannelObjHandler()",
          "Notifying peers that the object <%s> is created\n", name.c_str());
  // Every queue is told, because any of the channel's threads may be the one that creates the
  // local counterpart.
  for (auto& [thread, queue] : threadQueues_) queue->PostPeerObjectCreated(name.c_str());
  return true;
}

// Breaks the pairing but leaves a local object alive: it is told that it is disconnected and can
// pair again when the peer announces the name anew.
bool Channel::PeerDestroyChannelObjHandler(const std::string& name, uint32_t peerHandle) {
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channelLock_);
  KYX_LOG(kLogInfo, "Channel::PeerDestroyChannelObjHandler()", "Peer destroy channel object[%s]\n",
          name.c_str());
  auto it = objectEntries_.find(name);
  if (it == objectEntries_.end()) {
    KYX_LOG(kLogError, "Channel::PeerDestroyChannelObjHandler()",
            "no object with the given name found\n");
    return false;
  }
  ChannelObjEntry* entry = it->second.get();
  // Only the route of this entry: a stale handle must not cut another's.
  auto proxy = proxies_.find(peerHandle);
  if (proxy != proxies_.end() && proxy->second == entry) proxies_.erase(proxy);
  // Compared first, so a late destroy for an old handle does not wipe a newer one: with 9 stored,
  // a message that names 5 leaves it in place.
  if (entry->peerHandle == peerHandle) entry->peerHandle = kNoHandle;
  // The peer forgets our object with its own; a new one of the name must
  // hear of ours again.
  if (entry->localHandle != kNoHandle) entry->announceOwed = true;
  if (entry->localHandle == kNoHandle) {
    // Nothing of ours waits for it: forget the name.
    if (entry->peerHandle == kNoHandle) {
      // The count goes down together with the entry, as this was a peer-only one. The test against
      // zero keeps the unsigned style of counting from wrapping round.
      objectEntries_.erase(it);
      if (peerOnlyEntries_ > 0) --peerOnlyEntries_;
    }
    return true;
  }
  auto queueIt = objectQueues_.find(entry->localHandle);
  if (queueIt != objectQueues_.end()) {
    queueIt->second->PostObjectStateChanged(entry->localHandle, kObjStateDisconnected);
  }
  return true;
}

// Removes the local object with its names and routes under the lock and deletes it after the lock
// is released. With destroyInQueue false the queue's own table is not touched here. True is
// returned even if nothing by that name was found.
bool Channel::DestroyChannelObject(const std::string& name, bool destroyInQueue) {
  KYX_LOG(kLogInfo, "Channel::DestroyChannelObject()", "Destroy channel object[%s]\n",
          name.c_str());
  ChannelObj* object = nullptr;
  {
    OwnerPostDeferral defer;
    std::lock_guard<QXMutex> hold(channelLock_);
    auto named = name2ChannelObj_.find(name);
    if (named != name2ChannelObj_.end()) {
      object = named->second;
      KYX_LOG(kLogDebug, "Channel::DestroyChannelObject()", "Delete obj[%s][%p].", name.c_str(),
              static_cast<void*>(object));
      name2ChannelObj_.erase(named);
    } else {
      KYX_LOG(kLogWarn, "Channel::DestroyChannelObject()", "No [%s] in Name2channelObjMap",
              name.c_str());
    }
    auto it = objectEntries_.find(name);
    if (it == objectEntries_.end()) {
      KYX_LOG(kLogError, "Channel::DestroyChannelObject()",
              "channel(%s) no object with the name [%s] found.\n", name_.c_str(), name.c_str());
    } else {
      // Moved out before the erase, because the handles in it are needed for the routes and for
      // the message to the peer further down.
      std::unique_ptr<ChannelObjEntry> entry = std::move(it->second);
      objectEntries_.erase(it);
      if (entry->localHandle == kNoHandle && peerOnlyEntries_ > 0) --peerOnlyEntries_;
      KYX_LOG(kLogTrace, "Channel::DestroyChannelObject()", "Remove proxy [%s].\n", name.c_str());
      auto proxy = proxies_.find(entry->peerHandle);
      // The route is removed only if it still leads to this entry, as the peer may have given the
      // handle to another name.
      if (proxy != proxies_.end() && proxy->second == entry.get()) {
        KYX_LOG(kLogTrace, "Channel::DestroyChannelObject()", "Remove peer [%d].\n",
                static_cast<int32_t>(entry->peerHandle));
        proxies_.erase(proxy);
      }
      auto queueIt = objectQueues_.find(entry->localHandle);
      if (queueIt == objectQueues_.end()) {
        KYX_LOG(kLogError, "Channel::DestroyChannelObject()",
                "channel(%s) object [%s] created by peer, but no handle found\n", name_.c_str(),
                name.c_str());
      } else {
        if (destroyInQueue) {
          queueIt->second->DestroyObject(entry->localHandle);
          KYX_LOG(kLogTrace, "Channel::DestroyChannelObject()", "Delete async queue %d %p",
                  static_cast<int32_t>(entry->localHandle), static_cast<void*>(queueIt->second));
        }
        objectQueues_.erase(queueIt);
        // The object's side channel goes with the object (its destructor
        // closes it); the route to it goes here.
        objectSideChannels_.erase(entry->localHandle);
        // The destroy command is sent only while the object is paired. The peer gets the local
        // handle, which is what it knows the object by.
        if (entry->peerHandle != kNoHandle && mMainChannel != nullptr) {
          Variant nameValue(name.c_str());
          Variant handleValue(entry->localHandle);
          mMainChannel->Send(ChannelCtx::CreateCommandCtxWithTwoParams(
              static_cast<uint32_t>(kCmdDestroyObject), &nameValue, &handleValue));
        }
      }
    }
  }
  // Outside the lock because the object's destructor may reach back into this channel. Deleting
  // null is harmless, which covers the case of an unknown name.
  delete object;
  return true;
}

int32_t Channel::GetObjectStateByName(const char* name) {
  FunctionTrace trace(kLogDebug, "Channel::GetObjectStateByName()", nullptr, "name: %s\n",
                      name != nullptr ? name : "");
  if (name == nullptr) return -1;
  std::lock_guard<QXMutex> hold(channelLock_);
  auto it = objectEntries_.find(name);
  if (it == objectEntries_.end()) {
    trace.SetExitMessage(kLogDebug, "%s is not tracked yet.\n", name);
    return -1;
  }
  ChannelObjEntry* entry = it->second.get();
  // The peer has announced the name but no local object exists yet. There is no object to ask for
  // its state, so the fixed value 5 is returned; -1 stands for unknown names and failed look-ups.
  if (entry->localHandle == kNoHandle && entry->peerHandle != kNoHandle) {
    trace.SetExitMessage(kLogDebug, "Peer create obj and wait for local.\n");
    return 5;
  }
  auto queueIt = objectQueues_.find(entry->localHandle);
  if (queueIt == objectQueues_.end()) {
    trace.SetExitMessage(kLogError, "Cannot find AsyncQueue for handle %d\n",
                         static_cast<int32_t>(entry->localHandle));
    return -1;
  }
  // Entry, queue and object are looked up one after another, because each can be missing by itself
  // while an object is being torn down.
  ChannelObj* object = queueIt->second->FindObject(entry->localHandle);
  if (object == nullptr) {
    trace.SetExitMessage(kLogWarn, "Cannot find object for handle %d\n",
                         static_cast<int32_t>(entry->localHandle));
    return -1;
  }
  int32_t state = object->GetObjectState();
  trace.SetExitMessage(kLogDebug, "State = %d\n", state);
  return state;
}

// Peer handles hold for one session only, so all routes go. Entries that the peer alone had made
// are erased, while those with a local object stay and are marked to be announced to the next
// peer.
void Channel::ForgetPeerObjects() {
  std::lock_guard<QXMutex> hold(channelLock_);
  proxies_.clear();
  for (auto it = objectEntries_.begin(); it != objectEntries_.end();) {
    ChannelObjEntry* entry = it->second.get();
    entry->peerHandle = kNoHandle;
    entry->peerCapability = 0;
    entry->peerScOptions = 0;
    if (entry->localHandle != kNoHandle) entry->announceOwed = true;
    it = entry->localHandle == kNoHandle ? objectEntries_.erase(it) : std::next(it);
  }
  peerOnlyEntries_ = 0;
}

// The caller must hold channelLock_, since the entry and mMainChannel are used without taking it
// here. False means that there was nothing to send through, no local object, or a refused send.
bool Channel::AnnounceLocked(ChannelObjEntry* entry) {
  if (mMainChannel == nullptr || entry->localHandle == kNoHandle) return false;
  Variant nameValue(entry->name.c_str());
  Variant handleValue(entry->localHandle);
  ChannelCtx* announce = ChannelCtx::CreateCommandCtxWithTwoParams(
      static_cast<uint32_t>(kCmdCreateObject), &nameValue, &handleValue);
  announce->options = entry->localCapability;
  announce->frameScOptions = entry->localScOptions;
  if (!mMainChannel->Send(announce)) {
    KYX_LOG(kLogError, "Channel::AnnounceLocked()", "channel(%s) could not announce object [%s]\n",
            name_.c_str(), entry->name.c_str());
    return false;
  }
  KYX_LOG(kLogInfo, "Channel::AnnounceLocked()", "channel(%s) announced kept object [%s] id(%d)\n",
          name_.c_str(), entry->name.c_str(), static_cast<int32_t>(entry->localHandle));
  // Cleared only after the send was accepted. A failed attempt leaves the flag set, so the next
  // connect or the peer's next announcement of the name tries again.
  entry->announceOwed = false;
  return true;
}

// Covers the objects that outlived a disconnect or whose peer object was destroyed. AnnounceLocked
// changes entries but not the map, so the loop stays valid.
void Channel::AnnounceOwedObjects() {
  std::lock_guard<QXMutex> hold(channelLock_);
  for (auto& [name, entry] : objectEntries_) {
    if (entry->announceOwed) AnnounceLocked(entry.get());
  }
}

// Empties the registry under the lock and collects the objects in a list, then deletes them
// without the lock, because their destructors come back to the registry. By then the names and
// routes are gone.
void Channel::CleanupProxies() {
  std::vector<ChannelObj*> doomed;
  {
    std::lock_guard<QXMutex> hold(channelLock_);
    proxies_.clear();
    for (auto& [name, entry] : objectEntries_) {
      auto named = name2ChannelObj_.find(name);
      if (named == name2ChannelObj_.end()) continue;
      KYX_LOG(kLogWarn, "Channel::CleanupProxies()", "Force to destroy Obj[%s][%p] in detor.",
              name.c_str(), static_cast<void*>(named->second));
      doomed.push_back(named->second);
      name2ChannelObj_.erase(named);
    }
    objectEntries_.clear();
    objectQueues_.clear();
    peerOnlyEntries_ = 0;
  }
  for (ChannelObj* object : doomed) delete object;
}

// Lets a test reach the wrap: with 4294967295 set, the next ThreadInitialize hands out that id and
// the one after it gets 1. Ids already handed out stay as they are.
void Channel::SetDispatcherCounterForTesting(uint32_t next) {
  ChannelStatics& s = Statics();
  std::lock_guard<QXMutex> hold(s.lock);
  s.dispatcherCounter = next;
}

}  // namespace kyx
