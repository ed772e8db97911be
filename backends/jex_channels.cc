/*
 * Turns the library's callbacks into connect and channel events and moves channel data both ways.
 * A creator channel opens on the connection that the connect callback recorded; a peer channel is
 * announced by a connect event, and the core then resumes or rejects it. Received buffers stay in
 * a per-channel queue until they are read to the end, then go back to the library. A blocking send
 * sleeps on a wait object that it shares with its send record. Callbacks may call back into the
 * object, so the open paths store what the core will need before they raise an event.
 */
#include "backends/jex_channels.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "backends/jex_vchan_manager.h"
#include "foundation/log.h"

namespace kyx {

namespace {

// The event data of every channel event the adapter raises: zeros.
uint32_t gZeroEventData[4] = {0, 0, 0, 0};

// The listener whose connect event this thread is raising, if any.
thread_local const JexListenerChannel* tRaising = nullptr;

}  // namespace

bool IsValidJexChannelHandle(const JexListenerChannel* object) {
  return SafeHandle<kJexObjectHandleTag>::IsValid(object);
}

// --- Listener ---

JexListenerChannel::JexListenerChannel(uint32_t sessionId, const std::string& channelName,
                                       VChanConnectCallback callback, void* data)
    : session(sessionId),
      resolvedSession(0xFFFFFFFFu),
      name(channelName),
      connectCb(callback),
      userData(data),
      handle(JexVchanManager::NextHandle()) {
  KYX_LOG(kLogInfo, "JexListenerChannel::JexListenerChannel()",
          "this=%p Create JEX listener [%s]\n", static_cast<void*>(this), name.c_str());
  // Only agent mode resolves the session: 3 stays 3, and 0xFFFFFFFF becomes the current session.
  // In other modes resolvedSession keeps 0xFFFFFFFF. The session field itself is left as given
  // because the maps use it as their key.
  if (JexVchanManager::AgentMode()) {
    resolvedSession = session == 0xFFFFFFFFu ? JexVchanManager::GetCurrentSesssionId() : session;
  }
}

JexListenerChannel::~JexListenerChannel() {
  KYX_LOG(kLogInfo, "JexListenerChannel::~JexListenerChannel()",
          "Destory JEX listener [%s][%p %p]\n", name.c_str(), static_cast<void*>(connection.load()),
          static_cast<void*>(initialListener));
  // Only the listener created at registration is closed here; the connection delivered by the
  // connect callback is left alone.
  if (initialListener != nullptr) {
    KYX_LOG(kLogDebug, "JexListenerChannel::~JexListenerChannel()",
            "Close initial handle %p leave callback listener %p alone\n",
            static_cast<void*>(initialListener), static_cast<void*>(connection.load()));
    JexVchanManager::JexCloseListener(initialListener);
  }
}

void JexListenerChannel::RaiseConnectEvent(int32_t event, void* data) {
  // The library's threads hold this object, not the registrant: a callback
  // that started just before the registration was withdrawn would otherwise
  // reach a registrant that its owner is destroying.
  {
    // The check and the count share one lock, so an event is either counted before a withdrawal or
    // sees the flag and stops. The lock is dropped before the callback, which may itself call
    // EndConnectEvents.
    std::lock_guard<std::mutex> lock(raiseMu_);
    if (withdrawn_) return;
    ++raising_;
  }
  // The previous mark is restored afterwards, so an event raised for another object inside this
  // callback does not erase the outer one.
  const JexListenerChannel* outer = tRaising;
  tRaising = this;
  VChanConnectCallback cb = connectCb.load();
  if (cb != nullptr) cb(userData.load(), handle, event, data);
  tRaising = outer;
  std::lock_guard<std::mutex> lock(raiseMu_);
  if (--raising_ == 0) raiseDone_.notify_all();
}

void JexListenerChannel::EndConnectEvents(bool withdraw) {
  const int32_t mine = tRaising == this ? 1 : 0;
  std::unique_lock<std::mutex> lock(raiseMu_);
  if (withdraw) withdrawn_ = true;
  raiseDone_.wait(lock, [&] { return raising_ <= mine; });
}

void JexListenerChannel::OnConnectCb(const char* reported, JexConnectionHandle* conn, uint64_t hub,
                                     int32_t, uint32_t reportedSession) {
  KYX_LOG(kLogInfo, "JexListenerChannel::OnConnectCb()",
          "JEX [%s] Connection callback %p state=%d kyxUserData=%p\n", reported ? reported : "",
          static_cast<void*>(conn), 1, userData.load());
  // With hub 0 the plain session number is kept, otherwise the hub session.
  // JexCreatorChannel::OpenChannel later chooses between these two fields.
  if (hub == 0) {
    KYX_LOG(kLogDebug, "JexListenerChannel::OnConnectCb()", "JEX sessionId : %d ==> %d\n",
            callbackSession, static_cast<int32_t>(reportedSession));
    callbackSession = static_cast<int32_t>(reportedSession);
  } else {
    hubSession = hub;
  }
  // Stored before the event because the core may open a channel from inside its connect callback,
  // and that open uses this connection.
  connection = conn;
  connected = 1;
  // The event data points at this local, so the registrant can use it only until its callback
  // returns.
  uint32_t state = vchan::kConnStateConnected;
  RaiseConnectEvent(vchan::kConnectEventConn, &state);
  KYX_LOG(kLogInfo, "JexListenerChannel::OnConnectCb()",
          "JEX [%s] connected Callback done ==> %d\n", name.c_str(), 1);
}

void JexListenerChannel::OnDisconnectCb(int32_t, uint32_t reportedSession) {
  KYX_LOG(kLogInfo, "JexListenerChannel::OnDisconnectCb()",
          "JEX session %d/%d disconnection callback\n", static_cast<int32_t>(reportedSession),
          callbackSession);
  // The connected flag is cleared after the event, so a callback that reads it during the
  // disconnect still finds 1.
  uint32_t state = vchan::kConnStateDisconnected;
  RaiseConnectEvent(vchan::kConnectEventConn, &state);
  connected = 0;
}

// --- Regular channel ---

JexRegularChannel::JexRegularChannel(uint32_t sessionId, const std::string& channelName,
                                     VChanConnectCallback callback, void* data)
    : JexListenerChannel(sessionId, channelName, callback, data) {
  KYX_LOG(kLogInfo, "JexRegularChannel::JexRegularChannel()", "Regular channel [%s] created\n",
          name.c_str());
}

JexRegularChannel::~JexRegularChannel() {
  // Queued buffers go back to the library unless the channel ended as kJexStateFreed or
  // kJexStatePeerClosed; in those two states the queue is dropped without any call.
  uint32_t s = state.load();
  if (s != kJexStateFreed && s != kJexStatePeerClosed) CleanupJexRecvBuffer();
  FailBlockingSends();
}

void JexRegularChannel::RaiseChannelEvent(int32_t event) {
  // The callback comes from the subclass through virtual getters, and a null one means no event.
  // The event data is one array shared by all channels, so a callback that wrote to it would
  // change what later events carry.
  VChanEventCallback cb = GetCallback();
  if (cb != nullptr) cb(GetUserData(), handle, event, gZeroEventData);
}

bool JexRegularChannel::SendData(const void* data, uint32_t length, RCPtr<RCObject> completion,
                                 uint32_t* sent) {
  bool blocking = !completion;
  KYX_LOG(kLogTrace, "JexRegularChannel::SendData()", " in %sblock mode\n", blocking ? "" : "non-");
  auto* record = new (std::nothrow) JexSendRecord;
  if (record == nullptr) return false;
  record->blocking = blocking;
  record->completion = completion;
  record->channel = handle;
  std::shared_ptr<JexSendRecord::Wait> wait;
  // The wait is registered before the send, so a close that arrives at once can already find it
  // and end it. It is shared rather than part of the record because the send-complete callback
  // frees the record, possibly before this thread wakes.
  if (blocking) {
    wait = std::make_shared<JexSendRecord::Wait>();
    record->wait = wait;
    std::lock_guard<std::mutex> lock(waitsMutex_);
    waits_.insert(wait);
  }
  // On success the record belongs to the send-complete callback and must not be touched here
  // again. On failure it is still ours, so the wait is removed and the record deleted.
  if (!JexVchanManager::JexSend(jexChannel.load(), data, length, record)) {
    KYX_LOG(kLogError, "JexRegularChannel::SendData()", "JexSendData sendData failed.\n");
    if (wait) {
      std::lock_guard<std::mutex> lock(waitsMutex_);
      waits_.erase(wait);
    }
    delete record;
    return false;
  }
  bool ok = true;
  if (wait) {
    // Each blocking send waits for its own completion; a close or a lost
    // link ends it with failure.
    std::unique_lock<std::mutex> lock(wait->mu);
    // The completion may come before this thread gets here; the done flag then lets the wait
    // return at once, so no wake-up is lost.
    wait->cv.wait(lock, [&] { return wait->done; });
    ok = wait->ok;
    lock.unlock();
    std::lock_guard<std::mutex> waits_lock(waitsMutex_);
    waits_.erase(wait);
  }
  if (!ok) return false;
  // For a non-blocking send this says only that the library accepted the data: the full length is
  // reported and counted before completion.
  if (sent != nullptr) *sent = length;
  bytesSent += length;
  return true;
}

void JexRegularChannel::FailBlockingSends() {
  std::set<std::shared_ptr<JexSendRecord::Wait>> waits;
  {
    // The set is copied so that waitsMutex_ is not held while each wait is locked. Entries are not
    // erased here; each woken sender removes its own.
    std::lock_guard<std::mutex> lock(waitsMutex_);
    waits = waits_;
  }
  for (const auto& wait : waits) {
    std::lock_guard<std::mutex> lock(wait->mu);
    // A result already reported for this send is kept; only a send still waiting is turned into a
    // failure.
    if (!wait->done) {
      wait->done = true;
      wait->ok = false;
      wait->cv.notify_all();
    }
  }
}

void JexRegularChannel::RaiseRecvReady() {
  // One event at a time and never from inside another: an event owed while
  // one runs is raised again by the running one, after it returns.
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (raising_) {
      owed_ = true;
      return;
    }
    raising_ = true;
  }
  for (;;) {
    RaiseChannelEvent(vchan::kEventRecvRdy);
    // Testing owed_ and clearing raising_ under one lock leaves no gap: a request made meanwhile
    // is either seen here or finds raising_ false and raises the event itself. Several requests
    // during one event merge into a single further one.
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!owed_) {
      raising_ = false;
      return;
    }
    owed_ = false;
  }
}

void JexRegularChannel::ProcessRcvData(void* buffer, uint32_t length) {
  // One receive-ready at a time is outstanding; the core's next look at the
  // queue (count or read) ends it, so data arriving after that look raises
  // the next one. A reader that waits for more than the queue holds (a
  // frame header split across buffers) hears of every later arrival.
  bool raise;
  {
    // The bytes are not copied: the queue keeps the library's buffer until ReadData finishes it or
    // CleanupJexRecvBuffer returns it. If buffers A and B arrive with no look between them, only A
    // raises an event; after a count or read, the next arrival raises again.
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back({buffer, length, 0});
    raise = !rdyOutstanding_;
    rdyOutstanding_ = true;
  }
  bytesReceived += length;
  if (raise) RaiseRecvReady();
}

bool JexRegularChannel::ReadData(void* buffer, int32_t size, uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (buffer == nullptr || size <= 0) return false;
  // A read spans queued buffers: a frame header split across two of them
  // must be readable once all its bytes are here.
  std::vector<void*> finished;
  bool more = false;
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Cleared even when the queue turns out empty, so a reader that found nothing is told of the
    // next arrival.
    rdyOutstanding_ = false;
    if (queue_.empty()) {
      KYX_LOG(kLogTrace, "JexRegularChannel::ReadData()", "No data has received from jex \n");
      return false;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t want = static_cast<uint32_t>(size);
    while (n < want && !queue_.empty()) {
      RecvRecord& rec = queue_.front();
      // With buffers of 3 and 10 bytes queued and a size of 8, the first pass takes 3 and finishes
      // the first buffer, the second takes 5, and the second buffer stays at the front with 5
      // bytes consumed.
      uint32_t take = std::min<uint32_t>(want - n, rec.length - rec.consumed);
      std::memcpy(out + n, static_cast<uint8_t*>(rec.buffer) + rec.consumed, take);
      rec.consumed += take;
      n += take;
      if (rec.consumed == rec.length) {
        finished.push_back(rec.buffer);
        queue_.pop_front();
      }
    }
    // Another event is raised only if this read finished a buffer and data remains. Reading 8
    // bytes of a single 20-byte buffer raises none, so the reader must come back for the rest by
    // itself. Marking the event outstanding under the lock stops a simultaneous arrival from
    // raising a second one.
    more = !finished.empty() && !queue_.empty();
    if (more) rdyOutstanding_ = true;
  }
  if (read != nullptr) *read = n;
  // The finished buffers have already left the queue, so a cleanup running at the same time cannot
  // return them twice, and the library is called without queueMutex_ held.
  JexChannelHandle* channel = jexChannel.load();
  for (void* done : finished) JexVchanManager::JexRecvComplete(channel, done);
  if (more) RaiseRecvReady();
  return true;
}

uint32_t JexRegularChannel::GetPendingByteCount() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  // Counting is a look at the queue just as reading is, so the next arrival raises an event even
  // if nothing is read after the count.
  rdyOutstanding_ = false;
  // Summed in 64 bits and capped at 0xFFFFFFFF. A 10-byte buffer with 4 consumed plus an untouched
  // 6-byte one gives 12.
  uint64_t total = 0;
  for (const RecvRecord& rec : queue_) total += rec.length - rec.consumed;
  return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

void JexRegularChannel::CleanupJexRecvBuffer() {
  std::deque<RecvRecord> records;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Swapping empties the queue in one step, so each buffer is returned by one caller only.
    // Without a library channel there is nothing to return them to, and the records are just
    // dropped.
    records.swap(queue_);
  }
  JexChannelHandle* channel = jexChannel.load();
  if (channel == nullptr) return;
  for (const RecvRecord& rec : records) JexVchanManager::JexRecvComplete(channel, rec.buffer);
}

// --- Creator ---

bool JexCreatorChannel::OpenChannel(const char* openName, uint32_t option1, uint32_t option2,
                                    uint32_t option3, VChanEventCallback callback, void* data,
                                    uint32_t* out) {
  KYX_LOG(kLogTrace, "JexCreatorChannel::OpenChannel()", " with name %s \n",
          openName ? openName : "");
  options[0] = option1;
  options[1] = option2;
  options[2] = option3;
  // The callback, state and handle are in place before the library call because OnChannelOpenCb
  // runs on a library thread and may come before that call returns. A true result means only that
  // the open has started; the outcome arrives as an event.
  channelCb = callback;
  channelUserData = data;
  state = kJexStateOpening;
  if (out != nullptr) *out = handle;
  uint64_t hub = hubSession.load();
  JexChannelHandle* channel = nullptr;
  // A nonzero hub session selects the hub with flags 0. With hub 0 and callbackSession 3, the open
  // goes to session 3 with kJexOpenFlags.
  bool ok = JexVchanManager::JexOpenChannel(
      connection.load(), openName, hub != 0 ? hub : static_cast<uint64_t>(callbackSession),
      kJexOpenConstant, hub != 0 ? 0 : kJexOpenFlags, this, &channel);
  if (ok) jexChannel = channel;
  return ok;
}

void JexCreatorChannel::OnChannelOpenCb(JexChannelHandle* channel, int32_t status, uint64_t,
                                        uint64_t) {
  jexChannel = channel;
  // With no callback registered the result is not recorded either: only the channel pointer
  // changes and the state stays as it was.
  if (GetCallback() == nullptr) return;
  if (status != 0) {
    KYX_LOG(kLogInfo, "JexCreatorChannel::OnChannelOpenCb()",
            "JEX Channel OnOpenCb return Status %d\n", status);
    // The state changes before the event, so a callback that looks at the channel sees the outcome
    // it is being told about.
    state = kJexStateFreed;
    RaiseChannelEvent(vchan::kEventOpenRejected);
  } else {
    state = kJexStateOpen;
    RaiseChannelEvent(vchan::kEventOpened);
  }
}

void JexCreatorChannel::OnChannelCloseCb() {
  KYX_LOG(kLogInfo, "JexCreatorChannel::OnChannelCloseCb()", "JEX [%s] channel close callback \n",
          name.c_str());
  // Only the event is raised; the channel's state is not changed here.
  RaiseChannelEvent(vchan::kEventClosed);
}

// --- Creator side channel ---

void JexCreatorSideChannel::OnConnectCb(const char* reported, JexConnectionHandle* conn,
                                        uint64_t hub, int32_t, uint32_t) {
  KYX_LOG(kLogInfo, "JexCreatorSideChannel::OnConnectCb()", "JEX [%s] Connection callback \n",
          reported ? reported : "");
  // Unlike the base class, this raises no connect event: the connection itself triggers the open,
  // under the reported name. If the open fails, connection and state stay untouched.
  JexChannelHandle* channel = nullptr;
  if (JexVchanManager::JexOpenChannel(conn, reported, hub, kJexSideOpenConstant, 0, this,
                                      &channel)) {
    jexChannel = channel;
    connection = conn;
    connected = 1;
    state = kJexStateOpening;
  } else {
    KYX_LOG(kLogError, "JexCreatorSideChannel::OnConnectCb()",
            "JEX [%s] open with cookie failed \n", reported ? reported : "");
  }
}

bool JexCreatorSideChannel::OpenChannel(const char* openName, uint32_t option1, uint32_t option2,
                                        uint32_t option3, VChanEventCallback callback, void* data,
                                        uint32_t* out) {
  std::string full = std::string("RPC##") + (openName ? openName : "");
  // The side channel opens when its listener connects; before that only the
  // callback is kept.
  options[0] = option1;
  options[1] = option2;
  options[2] = option3;
  channelCb = callback;
  channelUserData = data;
  if (out != nullptr) *out = handle;
  // True here means the callback was kept, not that a channel is open. Once OnConnectCb has
  // started the open, the state is no longer kJexStateCreated, so no second open is issued.
  if (connection.load() == nullptr || state.load() != kJexStateCreated) return true;
  return JexCreatorChannel::OpenChannel(full.c_str(), option1, option2, option3, callback, data,
                                        out);
}

// --- Peer ---

void JexPeerChannel::OnChannelOpenCb(JexChannelHandle* channel, int32_t status, uint64_t,
                                     uint64_t) {
  // Stored before the core is told, because OpenChannel and RejectChannel both refuse to act
  // without a channel pointer.
  jexChannel = channel;
  if (status == 0) {
    HandleOnOpenCallback();
  } else {
    KYX_LOG(kLogError, "JexPeerChannel::OnChannelOpenCb()", "JEX channel OnOpenCb status = %d\n",
            status);
  }
}

void JexPeerChannel::OnChannelCloseCb() {
  KYX_LOG(kLogInfo, "JexPeerChannel::OnChannelCloseCb()", "JEX Channel OnChannelCloseCb \n");
  RaiseChannelEvent(vchan::kEventClosed);
}

void JexPeerChannel::HandleOnOpenCallback() {
  // Without both a callback and its user data nobody can answer the peer. The state is then left
  // alone, so a later OpenChannel or RejectChannel fails.
  if (connectCb.load() == nullptr || userData.load() == nullptr) {
    KYX_LOG(kLogError, "JexPeerChannel::HandleOnOpenCallback()",
            "Peer listener[%p %p] is not setup\n", reinterpret_cast<void*>(connectCb.load()),
            userData.load());
    return;
  }
  // Set before the event because the core may answer from inside its callback, and both answers
  // require this state.
  state = kJexStatePeerOpenPending;
  // Zero-filled first, so a 5-character name is followed by 27 zeros, while a 40-character name
  // keeps its first 32 characters.
  VChanConnectOpenEventData data{};
  // The name in 32 bytes, cut (no terminating zero when it fills them).
  std::memcpy(data.name, name.data(), std::min(name.size(), sizeof(data.name)));
  data.capability = 0;
  RaiseConnectEvent(vchan::kConnectEventOpen, &data);
}

bool JexPeerChannel::OpenChannel(const char*, uint32_t option1, uint32_t option2, uint32_t option3,
                                 VChanEventCallback callback, void* data, uint32_t* out) {
  options[0] = option1;
  options[1] = option2;
  options[2] = option3;
  channelCb = callback;
  channelUserData = data;
  bool ok = false;
  // The peer has already started this channel, so the name argument is ignored and opening means
  // resuming it. If the resume fails, the state stays pending and the core can still try again or
  // reject.
  JexChannelHandle* channel = jexChannel.load();
  if (channel != nullptr && state.load() == kJexStatePeerOpenPending) {
    if (JexVchanManager::JexResumeChannel(channel)) {
      // The handle and state are written before the opened event, whose callback may use the
      // channel at once.
      if (out != nullptr) *out = handle;
      state = kJexStateOpen;
      if (callback != nullptr && data != nullptr) RaiseChannelEvent(vchan::kEventOpened);
      ok = true;
    } else {
      KYX_LOG(kLogError, "JexPeerChannel::OpenChannel()", "Peer cannot resume paused channel \n");
    }
  } else {
    KYX_LOG(kLogError, "JexPeerChannel::OpenChannel()",
            "Peer cannot open channel if it was not initiated %p\n", static_cast<void*>(channel));
  }
  KYX_LOG(kLogTrace, "JexPeerChannel::OpenChannel()", "%d\n", ok ? 1 : 0);
  return ok;
}

bool JexPeerChannel::RejectChannel() {
  JexChannelHandle* channel = jexChannel.load();
  if (channel == nullptr || state.load() != kJexStatePeerOpenPending) {
    KYX_LOG(kLogError, "JexPeerChannel::RejectChannel()",
            "Peer cannot reject channel if it was not initiated\n");
    return false;
  }
  bool ok = JexVchanManager::JexRejectChannel(channel);
  // Freed whatever the library answered, so a second reject, or an open after it, is refused.
  state = kJexStateFreed;
  return ok;
}

// --- Peer side channel ---

JexPeerSideChannel::~JexPeerSideChannel() {
  KYX_LOG(kLogTrace, "JexPeerSideChannel::~JexPeerSideChannel()", "Enter\n");
  std::lock_guard<std::mutex> lock(threadMutex_);
  // A std::thread destroyed while still joinable ends the process, so it must be joined or
  // detached here.
  if (openThread_.joinable()) {
    // The open thread holds the object while it runs: when it drops the
    // last hold, this destructor runs on it and cannot join itself.
    if (openThread_.get_id() == std::this_thread::get_id()) {
      openThread_.detach();
    } else {
      openThread_.join();
    }
  }
}

void JexPeerSideChannel::OnChannelOpenCb(JexChannelHandle* channel, int32_t status, uint64_t,
                                         uint64_t) {
  jexChannel = channel;
  if (status != 0) return;
  std::lock_guard<std::mutex> lock(threadMutex_);
  // The thread stays joinable even after it has finished, so a repeated open callback never starts
  // a second one.
  if (openThread_.joinable()) return;
  uint32_t id = handle;
  // The open reaches the core on its own thread, not on the library's.
  openThread_ = std::thread([id] {
    // The thread carries the handle, not the address. If the object is already gone the lookup
    // gives nothing; otherwise the shared_ptr keeps it alive until the event returns.
    std::shared_ptr<JexListenerChannel> self = JexVchanManager::FindChannelByHandle(id);
    if (self && IsValidJexChannelHandle(self.get())) {
      static_cast<JexPeerSideChannel*>(self.get())->HandleOnOpenCallback();
    }
  });
}

}  // namespace kyx
