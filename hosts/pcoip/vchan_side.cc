/*
 * Keeps one side's end of several flow-controlled byte channels that share a link. API calls
 * change an endpoint under mu_ and then, with mu_ released and send_mu_ held, pass the message to
 * peer_; what the link brings in enters through the On... methods, which change the same endpoints
 * and queue events. One thread runs those events in order and without mu_, so that a callback may
 * call back into the side. Blocked Send and Recv calls sleep on data_cv_; cb_cv_ serves the
 * callback thread and those waiting for a callback to finish. A channel goes from Open through the
 * peer's answer to data and credit, and its handle stays known until the local Close, even after
 * the peer has closed.
 */
#include "hosts/pcoip/vchan_side.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "hosts/pcoip/link_wire.h"
#include "platform/hop_trace.h"
#include "platform/named_event.h"
#include "platform/spin_wait.h"

namespace kyx::pcoip {

namespace {

// The receiver returns window in batches, so that a stream of small reads
// does not become a stream of credit messages.
constexpr size_t kCreditBatch = PCOIP_VCHAN_RX_WINDOW / 4;
// Consumed receive buffers are kept for reuse up to a window's worth of
// storage: as many as a window of messages of their size needs.
constexpr size_t kMaxSpareBytes = PCOIP_VCHAN_RX_WINDOW + 4096;

// The length scan stops one byte past the limit, so a long or unterminated name is not read
// further. A name of exactly PCOIP_VCHAN_MAX_NAME_LEN bytes passes, one byte more fails, and so
// does the empty name.
bool ValidName(const char* name) {
  if (name == nullptr) return false;
  size_t len = strnlen(name, PCOIP_VCHAN_MAX_NAME_LEN + 1);
  return len >= 1 && len <= PCOIP_VCHAN_MAX_NAME_LEN;
}

// Tells the sides of one process apart in the names of their events.
std::atomic<uint32_t> gSideCounter{0};

}  // namespace

// A named receive event, held open by this side for as long as it lives.
struct VchanSide::RxEvent {
  std::string name;
  kyx::platform::Handle handle;
  // Runs when the last owner lets go: rx_events_ and the endpoints opened with CFG_RX_EVENT share
  // the object. The check covers an object whose event could not be created.
  ~RxEvent() {
    if (handle) kyx::platform::CloseHandle(handle);
  }
};

// One end of a channel, guarded by mu_. It is held by shared_ptr because queued events and blocked
// Send or Recv calls go on using it after Close has taken it out of endpoints_. The state runs
// from OPEN_SENT, possibly through WAIT_PEER, to OPEN and ends in NONE; CLOSE_PENDING comes
// between the last two when the peer closes while unread data is left.
struct VchanSide::Endpoint {
  uint32_t handle = 0;
  std::string name;
  uint32_t version = 0;
  uint32_t cfg = 0;
  pcoip_vchan_event_cback_t cb = nullptr;
  void* context = nullptr;
  uint32_t state = PCOIP_VCHAN_STATE_OPEN_SENT;
  uint32_t capability = 0;
  // Arrived data: each buffer holds its bytes from its own start offset on
  // (buffers are taken over from the link as they came, without a copy).
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t begin = 0;
  };
  std::deque<Chunk> rx;
  size_t rx_offset = 0;               // read position in rx.front().bytes
  size_t rx_bytes = 0;                // unread bytes
  // These bytes still count against the peer's window in OnData until Recv sends them back as
  // credit.
  size_t rx_unacked = 0;              // read, not yet returned to the sender as window
  // At most rx_bytes, which keeps the subtraction in OnData from wrapping.
  size_t rx_injected = 0;             // unread bytes a fault test put in, outside the window
  size_t tx_window = 0;               // bytes the peer still accepts
  uint64_t sent_total = 0;            // bytes this end sent on the channel
  uint64_t received_total = 0;        // bytes that arrived from the peer
  bool rdy_outstanding = false;       // a RECV_RDY was raised and not yet followed by a read
  std::shared_ptr<RxEvent> rx_event;  // set on every arrival (CFG_RX_EVENT)
  // Holds back events already queued for the channel, apart from the CLOSED event that Close
  // itself queues.
  bool local_closed = false;
  bool peer_gone = false;  // the other end knows nothing more of this channel
  // Kept for a close with unread data: Recv raises CLOSED with these two values once the last byte
  // is read.
  uint32_t close_type = 0;
  uint32_t close_reason = 0;
};

VchanSide::VchanSide(Peer* peer) : peer_(peer), side_id_(++gSideCounter) {
  // The environment is read here, on the creating thread, before this
  // side's threads poll: getenv on them could race with a setenv.
  wire::HostSpinMicroseconds();
  kyx::platform::hop_trace::AttachFromEnvironment();
  thread_ = std::thread([this] { CallbackLoop(); });
  // The id is copied under mu_ because other methods compare against it under that lock, also from
  // the callback thread. They can't ask thread_ itself, which has no id any more once Shutdown has
  // joined or detached it.
  std::lock_guard<std::mutex> lock(mu_);
  thread_id_ = thread_.get_id();
}

VchanSide::~VchanSide() {
  Shutdown();
}

// Ends the side for good: queued callbacks are dropped, blocked calls return NOT_INITIALIZED, and
// a callback already running is waited for. A second call finds the thread no longer joinable and
// returns.
void VchanSide::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shut_down_ = true;
    // A callback thread in its polling phase doesn't sleep on cb_cv_ and would miss the
    // notification; this flag ends the poll.
    cb_wake_.store(true, std::memory_order_release);
    detached_ = true;
    queue_.clear();
    connect_cbs_.clear();
  }
  cb_cv_.notify_all();
  data_cv_.notify_all();
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    // Only process exit ends a side from its own callback; let the thread go.
    thread_.detach();
  } else {
    // mu_ has to be free here, since the running callback may need it to finish. For the same
    // reason the caller must not hold a lock that a callback waits for.
    thread_.join();
  }
}

// Stops callbacks while the side itself lives on. When it returns on another thread, no callback
// is running and none will start, so their contexts can go. Send may still use up window that is
// open and Recv may still read what has arrived, but neither waits any longer.
void VchanSide::DetachCallbacks() {
  std::unique_lock<std::mutex> lock(mu_);
  detached_ = true;
  connect_cbs_.clear();
  queue_.clear();
  // A callback blocked in send or recv must not hold up the detach.
  data_cv_.notify_all();
  // On the callback thread running_ is set by the very callback that is calling, so waiting for it
  // to clear would not end.
  if (std::this_thread::get_id() == thread_id_) return;
  cb_cv_.wait(lock, [this] { return !running_; });
}

bool VchanSide::OnCallbackThread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::this_thread::get_id() == thread_id_;
}

// Runs queued functions one at a time in the order they were queued, with mu_ released during each
// call. A callback that blocks holds up the events of every other channel of this side.
void VchanSide::CallbackLoop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!shut_down_ && queue_.empty()) {
        // Callbacks come in bursts while data flows: a short poll first
        // saves the sleep and the wake-up.
        kyx::platform::SpinningWait wait(wire::HostSpinMicroseconds());
        // The poll runs without the lock, because whoever queues an event needs mu_ to do so.
        lock.unlock();
        wait.Spin([this] { return cb_wake_.load(std::memory_order_acquire); });
        lock.lock();
        // This wait decides, not the outcome of the poll: its condition is checked under mu_, so
        // an event queued between the poll and the relock is found without sleeping.
        cb_cv_.wait(lock, [this] { return shut_down_ || !queue_.empty(); });
      }
      if (shut_down_) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
      // The flag is written under mu_ here and in QueueLocked, so no wake-up is lost. After the
      // last entry is taken it turns false, and the next idle poll really waits.
      cb_wake_.store(!queue_.empty(), std::memory_order_relaxed);
      // Set in the same locked section that takes the entry out. DetachCallbacks therefore finds
      // an event either still in the queue, where it clears it, or running, where it waits.
      running_ = true;
    }
    fn();
    fn = nullptr;  // captured endpoints go before running_ is cleared
    {
      std::lock_guard<std::mutex> lock(mu_);
      running_ = false;
    }
    cb_cv_.notify_all();
  }
}

// The caller holds mu_. After a shutdown or detach the function is dropped without a word. With
// notify false the caller has to notify cb_cv_ itself once it has released the lock. Waking one
// waiter would not do, as DetachCallbacks and UnregisterConnect sleep on the same condition.
void VchanSide::QueueLocked(std::function<void()> fn, bool notify) {
  if (shut_down_ || detached_) return;
  queue_.push_back(std::move(fn));
  cb_wake_.store(true, std::memory_order_release);
  if (notify) cb_cv_.notify_all();
}

// Runs fn on the callback thread behind the events already queued, and without mu_, so that fn may
// use the side's methods.
void VchanSide::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  QueueLocked([this, fn = std::move(fn)] {
    {
      std::lock_guard<std::mutex> inner(mu_);
      // Catches a detach that came after this entry left the queue but before fn began;
      // DetachCallbacks is then waiting for this function to return.
      if (detached_) return;
    }
    fn();
  });
}

// The caller holds mu_. The two words are fixed when the event is queued: RECV_RDY carries 0 and
// the unread count of that moment, which may have changed by delivery, and CLOSED carries the
// close type and the reason. final_event is true just for the CLOSED event of a local Close, which
// would otherwise be held back by local_closed.
void VchanSide::QueueChannelEventLocked(const std::shared_ptr<Endpoint>& ep, int32_t event,
                                        uint32_t w0, uint32_t w1, bool final_event, bool notify) {
  QueueLocked(
      [this, ep, event, w0, w1, final_event] {
        pcoip_vchan_event_cback_t cb;
        void* context;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // After a local close only the closing event itself is delivered.
          if (detached_ || (ep->local_closed && !final_event)) return;
          cb = ep->cb;
          context = ep->context;
        }
        // The words live on this stack frame, so a callback must copy what it wants to keep.
        uint32_t data[2] = {w0, w1};
        if (event == PCOIP_VCHAN_EVENT_RECV_RDY) {
          kyx::platform::hop_trace::Mark(kyx::platform::hop_trace::kCallback);
        }
        if (cb != nullptr) cb(context, ep->handle, event, data);
      },
      notify);
}

// The caller holds mu_. A session event goes to every listener, an open event to those whose
// prefix begins the name: "echo" matches "echo1" but not "ech", and an empty prefix matches every
// name.
void VchanSide::QueueConnectEventLocked(int32_t event, uint32_t state, const std::string& name) {
  // The listeners are those registered when the event happened; one that
  // unregisters before delivery is skipped.
  std::vector<uint32_t> targets;
  for (const auto& [handle, cc] : connect_cbs_) {
    if (event == PCOIP_VCHAN_CONNECT_EVENT_CONN ||
        name.compare(0, cc.prefix.size(), cc.prefix) == 0) {
      targets.push_back(handle);
    }
  }
  if (targets.empty()) return;
  QueueLocked([this, event, state, name, targets] {
    for (uint32_t handle : targets) {
      ConnectCb cc;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = connect_cbs_.find(handle);
        if (detached_ || it == connect_cbs_.end()) continue;
        // The entry is copied so that the callback can run without mu_ even if its registration is
        // removed meanwhile.
        cc = it->second;
        // Tells UnregisterConnect on another thread that this listener is in use. It is set under
        // the same lock as the lookup, so an unregister comes either before it, and the listener
        // is skipped, or after it, and waits.
        running_connect_cb_ = handle;
      }
      if (event == PCOIP_VCHAN_CONNECT_EVENT_CONN) {
        uint32_t data = state;
        cc.cb(cc.context, handle, event, &data);
      } else {
        pcoip_vchan_open_event_t data;
        std::memset(&data, 0, sizeof(data));
        // The last byte stays zero from the memset, so the name ends in a NUL even when it is cut.
        std::memcpy(data.name, name.data(), std::min(name.size(), sizeof(data.name) - 1));
        data.capability = state;
        cc.cb(cc.context, handle, event, &data);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        running_connect_cb_ = 0;
      }
      cb_cv_.notify_all();
    }
  });
}

std::shared_ptr<VchanSide::Endpoint> VchanSide::FindLocked(uint32_t handle) const {
  auto it = endpoints_.find(handle);
  return it == endpoints_.end() ? nullptr : it->second;
}

// name is a prefix; null and the empty string both listen for every name. Past events are not
// repeated: a listener registered after the session came up hears of it through GetConnectState,
// not through a callback.
int32_t VchanSide::RegisterConnect(const char* name, pcoip_vchan_connect_cback_t cb, void* context,
                                   uint32_t* handle) {
  if (handle == nullptr || cb == nullptr) return PCOIP_VCHAN_ERR_NULL_PTR;
  if (name != nullptr && strnlen(name, PCOIP_VCHAN_MAX_NAME_LEN + 1) > PCOIP_VCHAN_MAX_NAME_LEN) {
    return PCOIP_VCHAN_ERR_INVALID_ARG;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
  uint32_t h = next_connect_handle_++;
  // 0 is left out on wrap-around because running_connect_cb_ uses it for "no listener running".
  if (next_connect_handle_ == 0) next_connect_handle_ = 1;
  connect_cbs_[h] = ConnectCb{name != nullptr ? name : "", cb, context};
  *handle = h;
  return PCOIP_VCHAN_SUCCESS;
}

// Once this returns on another thread, the listener is neither running nor able to start, so its
// context can be freed. Called from the callback thread it returns at once, as the listener to
// wait for may be the caller.
int32_t VchanSide::UnregisterConnect(uint32_t handle) {
  std::unique_lock<std::mutex> lock(mu_);
  if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
  if (connect_cbs_.erase(handle) == 0) return PCOIP_VCHAN_ERR_INVALID_ARG;
  if (std::this_thread::get_id() != thread_id_) {
    cb_cv_.wait(lock, [&] { return running_connect_cb_ != handle; });
  }
  return PCOIP_VCHAN_SUCCESS;
}

// Success means that the request went out, not that the channel is open: Send returns
// INVALID_STATE until OnOpened. The endpoint is entered before the request is sent, so that a
// quick answer finds it.
int32_t VchanSide::Open(const char* name, uint32_t version, uint32_t cfg,
                        pcoip_vchan_event_cback_t cb, void* context, uint32_t* handle) {
  if (handle == nullptr) return PCOIP_VCHAN_ERR_NULL_PTR;
  if (!ValidName(name)) return PCOIP_VCHAN_ERR_INVALID_ARG;
  auto ep = std::make_shared<Endpoint>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
    if (!connected_) return PCOIP_VCHAN_ERR_INVALID_STATE;
    for (const auto& [h, other] : endpoints_) {
      // A channel that the peer closed or rejected stays in the table with state NONE until its
      // local Close, but no longer blocks its name.
      if (other->name == name && other->state != PCOIP_VCHAN_STATE_NONE) {
        return PCOIP_VCHAN_ERR_BUSY;
      }
    }
    ep->handle = next_handle_++;
    // After 0xFFFFFFFE comes 1, so neither 0xFFFFFFFF nor 0, which a failed Open writes to the
    // caller, is handed out after a wrap.
    if (next_handle_ == 0xFFFFFFFFu) next_handle_ = 1;
    ep->name = name;
    ep->version = version;
    ep->cfg = cfg;
    if ((cfg & PCOIP_VCHAN_CFG_RX_EVENT) != 0) {
      // The event must exist already: a name not yet asked for with GetRxEventName gets no event,
      // and Open does not report that.
      auto it = rx_events_.find(ep->name);
      if (it != rx_events_.end()) ep->rx_event = it->second;
    }
    ep->cb = cb;
    ep->context = context;
    endpoints_[ep->handle] = ep;
    // Opening answers the peer's open of that name, so a later OpenReject for it returns
    // NOT_FOUND.
    peer_opens_.erase(ep->name);
    // The caller's handle is written before the peer can answer: an answer
    // may reach the callback thread before this call returns.
    *handle = ep->handle;
  }
  int32_t rc;
  {
    // Sending has its own lock: messages go to peer_ one at a time, while arriving data and other
    // calls can still take mu_.
    std::lock_guard<std::mutex> send_lock(send_mu_);
    rc = peer_->SendOpen(ep->handle, ep->name, cfg, version);
  }
  if (rc != PCOIP_VCHAN_SUCCESS) {
    std::lock_guard<std::mutex> lock(mu_);
    // An event for this endpoint may be queued already; the flag keeps it from reaching a caller
    // who was told that the open failed.
    ep->local_closed = true;
    endpoints_.erase(ep->handle);
    *handle = 0;
  }
  return rc;
}

// Answers an open of the peer that is still waiting in peer_opens_. The entry is used up by that,
// so it can't be answered twice, and a lost session clears it.
int32_t VchanSide::OpenReject(const char* name, uint32_t reason) {
  if (!ValidName(name)) return PCOIP_VCHAN_ERR_INVALID_ARG;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
    if (!connected_) return PCOIP_VCHAN_ERR_INVALID_STATE;
    if (peer_opens_.erase(name) == 0) return PCOIP_VCHAN_ERR_NOT_FOUND;
  }
  std::lock_guard<std::mutex> send_lock(send_mu_);
  peer_->SendReject(name, reason);
  return PCOIP_VCHAN_SUCCESS;
}

// Gives up the handle at once and drops unread data; a second Close returns INVALID_ARG. It is
// also needed after the peer closed or rejected the channel, since that leaves the endpoint in the
// table.
int32_t VchanSide::Close(uint32_t handle, uint32_t /*local*/, uint32_t reason) {
  bool tell_peer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
    std::shared_ptr<Endpoint> ep = FindLocked(handle);
    if (ep == nullptr) return PCOIP_VCHAN_ERR_INVALID_ARG;
    // Nothing is sent when the peer has ended the channel itself or the session is down.
    tell_peer = !ep->peer_gone && connected_;
    // In state NONE the closing or rejecting event was queued earlier, so no second one follows.
    if (ep->state != PCOIP_VCHAN_STATE_NONE) {
      QueueChannelEventLocked(ep, PCOIP_VCHAN_EVENT_CLOSED, PCOIP_VCHAN_CLOSE_REASON_LOCAL_CLOSE,
                              reason, true);
    }
    ep->local_closed = true;
    ep->state = PCOIP_VCHAN_STATE_NONE;
    endpoints_.erase(handle);
  }
  // Send and Recv calls blocked on this channel wake, see local_closed and return INVALID_STATE.
  data_cv_.notify_all();
  if (tell_peer) {
    std::lock_guard<std::mutex> send_lock(send_mu_);
    peer_->SendClose(handle, reason);
  }
  return PCOIP_VCHAN_SUCCESS;
}

namespace {

// Waits on cv until done() or wait_ms passed; false on time-out.
template <typename Done>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t wait_ms,
             Done done) {
  // Tested before any waiting, so a wait of 0 is a plain poll. done runs with the lock held. Send
  // and Recv ignore the result and look at the endpoint again, since their condition also ends on
  // closing, detach and shutdown.
  if (done()) return true;
  if (wait_ms == 0) return false;
  if (wait_ms == PCOIP_VCHAN_WAIT_FOREVER) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(wait_ms), done);
}

}  // namespace

// Sends as much as the window allows, which may be less than size: with 1000 bytes of window and
// 3000 to send, *sent is 1000 and the result SUCCESS, and the caller comes back with the rest.
// *sent counts bytes handed to the link, not bytes that arrived.
int32_t VchanSide::Send(uint32_t handle, const void* data, uint32_t size, uint32_t* sent,
                        uint32_t wait_ms) {
  if (sent == nullptr) return PCOIP_VCHAN_ERR_NULL_PTR;
  *sent = 0;
  if (data == nullptr && size != 0) return PCOIP_VCHAN_ERR_NULL_PTR;
  // Longer waits, "no limit" among them, are this host's own: a sender that finds the window
  // closed gets TIMEOUT after kMaxSendWaitMs and comes back, so that a
  // sending thread notices its stop requests.
  if (wait_ms > kMaxSendWaitMs) wait_ms = kMaxSendWaitMs;
  uint32_t n;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
    std::shared_ptr<Endpoint> ep = FindLocked(handle);
    if (ep == nullptr) return PCOIP_VCHAN_ERR_INVALID_ARG;
    if (ep->state != PCOIP_VCHAN_STATE_OPEN) return PCOIP_VCHAN_ERR_INVALID_STATE;
    if (size == 0) return PCOIP_VCHAN_SUCCESS;
    WaitFor(data_cv_, lock, wait_ms, [&] {
      return shut_down_ || detached_ || ep->local_closed || ep->state != PCOIP_VCHAN_STATE_OPEN ||
             ep->tx_window > 0;
    });
    // A detached side may still spend window it has; it just can't wait for more.
    if (shut_down_ || (detached_ && ep->tx_window == 0)) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
    if (ep->local_closed || ep->state != PCOIP_VCHAN_STATE_OPEN) {
      return PCOIP_VCHAN_ERR_INVALID_STATE;
    }
    if (ep->tx_window == 0) {
      return wait_ms == 0 ? PCOIP_VCHAN_ERR_FULL : PCOIP_VCHAN_ERR_TIMEOUT;
    }
    n = static_cast<uint32_t>(std::min<size_t>(size, ep->tx_window));
    // The window is taken before mu_ is released, so two threads can't spend the same bytes. Which
    // thread's data goes first is settled afterwards by send_mu_, so callers who care about order
    // must not send on one channel from two threads.
    ep->tx_window -= n;
    ep->sent_total += n;
  }
  {
    std::lock_guard<std::mutex> send_lock(send_mu_);
    peer_->SendData(handle, static_cast<const uint8_t*>(data), n);
  }
  *sent = n;
  return PCOIP_VCHAN_SUCCESS;
}

// Waits for the first bytes, not for a full buffer. With 100 bytes waiting, a size of 4096 and no
// wait, *read is 100 and the result ERR_EMPTY, so callers have to use *read before they judge the
// result.
int32_t VchanSide::Recv(uint32_t handle, void* buf, uint32_t size, uint32_t* read,
                        uint32_t wait_ms) {
  if (read == nullptr) return PCOIP_VCHAN_ERR_NULL_PTR;
  *read = 0;
  if (buf == nullptr && size != 0) return PCOIP_VCHAN_ERR_NULL_PTR;
  size_t n = 0;
  uint32_t credit = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
    std::shared_ptr<Endpoint> ep = FindLocked(handle);
    if (ep == nullptr) return PCOIP_VCHAN_ERR_INVALID_ARG;
    // From here the next arrival raises a new RECV_RDY, even if this call reads nothing. Bytes
    // left behind raise none by themselves, so a reader driven by events should read until the
    // result is no longer SUCCESS.
    ep->rdy_outstanding = false;
    if (size == 0) return PCOIP_VCHAN_SUCCESS;
    WaitFor(data_cv_, lock, wait_ms, [&] {
      return shut_down_ || detached_ || ep->local_closed || ep->state != PCOIP_VCHAN_STATE_OPEN ||
             ep->rx_bytes > 0;
    });
    if (shut_down_ || (detached_ && ep->rx_bytes == 0)) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
    if (ep->local_closed) return PCOIP_VCHAN_ERR_INVALID_STATE;
    // A CLOSE_PENDING channel passes this check while it has unread bytes.
    if (ep->rx_bytes == 0 && ep->state != PCOIP_VCHAN_STATE_OPEN) {
      return PCOIP_VCHAN_ERR_INVALID_STATE;
    }
    // The fault applies just when there is data to read, so empty polls don't use up its count.
    if (ep->rx_bytes > 0 && !recv_faults_.empty()) {
      auto fault = recv_faults_.find(ep->name);
      if (fault != recv_faults_.end() && fault->second.count > 0) {
        int32_t result = fault->second.result;
        if (--fault->second.count == 0) recv_faults_.erase(fault);
        // The waiting bytes stay: a later arrival raises RECV_RDY again.
        return result;
      }
    }
    uint8_t* out = static_cast<uint8_t*>(buf);
    while (n < size && !ep->rx.empty()) {
      std::vector<uint8_t>& chunk = ep->rx.front().bytes;
      // A 10-byte buffer that starts at 2 gives a 5-byte read bytes 2 to 6 and leaves the offset
      // at 7; the next such read takes the last 3 from it and goes on in the following buffer.
      size_t take = std::min(size - n, chunk.size() - ep->rx_offset);
      std::memcpy(out + n, chunk.data() + ep->rx_offset, take);
      n += take;
      ep->rx_offset += take;
      if (ep->rx_offset == chunk.size()) {
        // Counted by capacity, the storage really held. A buffer that would pass the limit is
        // freed by the pop below.
        if (spare_bytes_ + chunk.capacity() <= kMaxSpareBytes) {
          // Kept with its size: the reader reads the next message over its
          // bytes instead of zeroing them first.
          spare_bytes_ += chunk.capacity();
          spare_buffers_.push_back(std::move(chunk));
        }
        ep->rx.pop_front();
        // The next buffer has its own start offset, which skips what the link left in front of the
        // data.
        ep->rx_offset = ep->rx.empty() ? 0 : ep->rx.front().begin;
      }
    }
    ep->rx_bytes -= n;
    // Injected bytes are taken as read first, wherever they lie in the queue: with 30 injected, a
    // read of 100 returns 70 to the peer's window. The sum is right once everything is read.
    size_t injected = std::min(n, ep->rx_injected);
    ep->rx_injected -= injected;
    if (ep->state == PCOIP_VCHAN_STATE_OPEN) {
      ep->rx_unacked += n - injected;
      if (ep->rx_unacked >= kCreditBatch) {
        // Taken and reset under mu_, so that two readers can't return the same bytes twice.
        credit = static_cast<uint32_t>(ep->rx_unacked);
        ep->rx_unacked = 0;
      }
    } else if (ep->state == PCOIP_VCHAN_STATE_CLOSE_PENDING && ep->rx_bytes == 0) {
      // The last byte of a channel closed by the peer has been read, so the CLOSED event that
      // CloseLocked put off is due now. Further reads return INVALID_STATE.
      ep->state = PCOIP_VCHAN_STATE_NONE;
      QueueChannelEventLocked(ep, PCOIP_VCHAN_EVENT_CLOSED, ep->close_type, ep->close_reason,
                              false);
    }
  }
  if (credit != 0) {
    std::lock_guard<std::mutex> send_lock(send_mu_);
    peer_->SendCredit(handle, credit);
  }
  *read = static_cast<uint32_t>(n);
  if (n == size) return PCOIP_VCHAN_SUCCESS;
  return wait_ms == 0 ? PCOIP_VCHAN_ERR_EMPTY : PCOIP_VCHAN_ERR_TIMEOUT;
}

// Asking for the count also clears the way for the next RECV_RDY, just as a read does.
int32_t VchanSide::GetNumRxBytes(uint32_t handle, uint32_t* count) {
  if (count == nullptr) return PCOIP_VCHAN_ERR_NULL_PTR;
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
  std::shared_ptr<Endpoint> ep = FindLocked(handle);
  if (ep == nullptr) return PCOIP_VCHAN_ERR_INVALID_ARG;
  ep->rdy_outstanding = false;
  *count = static_cast<uint32_t>(ep->rx_bytes);
  return PCOIP_VCHAN_SUCCESS;
}

// Null outputs are skipped; name needs room for PCOIP_VCHAN_MAX_NAME_LEN + 1 bytes. close_reason
// receives the close type, the first word of the CLOSED event. Unlike GetNumRxBytes, this leaves
// the RECV_RDY state alone.
int32_t VchanSide::GetInfo(uint32_t handle, char* name, uint32_t* version, uint32_t* state,
                           uint32_t* cfg, uint32_t* capability, uint32_t* rx_bytes,
                           uint32_t* close_reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
  std::shared_ptr<Endpoint> ep = FindLocked(handle);
  if (ep == nullptr) return PCOIP_VCHAN_ERR_INVALID_ARG;
  if (name != nullptr) {
    std::memset(name, 0, PCOIP_VCHAN_MAX_NAME_LEN + 1);
    std::memcpy(name, ep->name.data(), ep->name.size());
  }
  if (version != nullptr) *version = ep->version;
  if (state != nullptr) *state = ep->state;
  if (cfg != nullptr) *cfg = ep->cfg;
  if (capability != nullptr) *capability = ep->capability;
  if (rx_bytes != nullptr) *rx_bytes = static_cast<uint32_t>(ep->rx_bytes);
  if (close_reason != nullptr) *close_reason = ep->close_type;
  return PCOIP_VCHAN_SUCCESS;
}

int32_t VchanSide::GetConnectState() {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_ && !shut_down_ ? 1 : 0;
}

// The first call for a name creates the event, later ones return the same name. Call it before
// Open, which attaches an existing event. For process 4100, side 2 and channel "echo" the result
// is "kyx-pcoip-rx-4100-2-echo". buf must hold PCOIP_VCHAN_RX_EVENT_NAME_SIZE bytes.
int32_t VchanSide::GetRxEventName(const char* name, char* buf) {
  if (buf == nullptr) return PCOIP_VCHAN_ERR_NULL_PTR;
  if (!ValidName(name)) return PCOIP_VCHAN_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
  std::shared_ptr<RxEvent>& event = rx_events_[name];
  if (event == nullptr) {
    auto made = std::make_shared<RxEvent>();
    made->name =
        "kyx-pcoip-rx-" + std::to_string(getpid()) + "-" + std::to_string(side_id_) + "-" + name;
    if (kyx::platform::CreateNamedEvent(made->name, kyx::platform::Event::Reset::kAuto, false,
                                        &made->handle) != kyx::platform::kErrorSuccess) {
      // The lookup above has already added an empty entry; removing it lets a later call try again
      // and keeps Open from finding it.
      rx_events_.erase(name);
      return PCOIP_VCHAN_ERR_FAILURE;
    }
    event = std::move(made);
  }
  std::memset(buf, 0, PCOIP_VCHAN_RX_EVENT_NAME_SIZE);
  std::memcpy(buf, event->name.data(),
              std::min<size_t>(event->name.size(), PCOIP_VCHAN_RX_EVENT_NAME_SIZE - 1));
  return PCOIP_VCHAN_SUCCESS;
}

// An unknown name gives NONE and still SUCCESS. Closed endpoints of the same name are passed over,
// and Open lets at most one other exist, so the order of the table doesn't matter.
int32_t VchanSide::GetStateByName(const char* name, uint32_t* state) {
  if (state == nullptr) return PCOIP_VCHAN_ERR_NULL_PTR;
  if (!ValidName(name)) return PCOIP_VCHAN_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
  *state = PCOIP_VCHAN_STATE_NONE;
  for (const auto& [h, ep] : endpoints_) {
    if (ep->name == name && ep->state != PCOIP_VCHAN_STATE_NONE) *state = ep->state;
  }
  return PCOIP_VCHAN_SUCCESS;
}

// Ends a channel from the far side; the caller holds mu_ and notifies data_cv_ afterwards. The
// endpoint stays in the table, so the handle remains valid for the reads left and for Close. In
// CLOSE_PENDING a second close, such as a lost session, changes neither the stored reason nor the
// unread data.
void VchanSide::CloseLocked(const std::shared_ptr<Endpoint>& ep, uint32_t close_type,
                            uint32_t reason) {
  ep->peer_gone = true;
  switch (ep->state) {
    case PCOIP_VCHAN_STATE_OPEN:
      ep->close_type = close_type;
      ep->close_reason = reason;
      if (ep->rx_bytes > 0) {
        // Delivered data stays readable; EVENT_CLOSED follows the last read.
        ep->state = PCOIP_VCHAN_STATE_CLOSE_PENDING;
        QueueChannelEventLocked(ep, PCOIP_VCHAN_EVENT_CLOSE_PENDING, close_type, reason, false);
        break;
      }
      // An open channel with nothing left to read closes at once, like one that was not answered
      // yet.
      [[fallthrough]];
    case PCOIP_VCHAN_STATE_OPEN_SENT:
    case PCOIP_VCHAN_STATE_WAIT_PEER:
      ep->close_type = close_type;
      ep->close_reason = reason;
      ep->state = PCOIP_VCHAN_STATE_NONE;
      QueueChannelEventLocked(ep, PCOIP_VCHAN_EVENT_CLOSED, close_type, reason, false);
      break;
    default:  // already closing or closed
      break;
  }
}

// A repeated report of the same state is ignored. When the session is lost, the channels are
// closed before the connect event is queued, so their events reach the callbacks ahead of
// DISCONNECTED.
void VchanSide::OnSession(bool connected) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_ || connected_ == connected) return;
    connected_ = connected;
    if (!connected) {
      for (const auto& [h, ep] : endpoints_) {
        CloseLocked(ep, PCOIP_VCHAN_CLOSE_REASON_CONN_LOST, 0);
      }
      // Opens of the lost session can't be answered any more; OpenReject then returns NOT_FOUND.
      peer_opens_.clear();
    }
    QueueConnectEventLocked(
        PCOIP_VCHAN_CONNECT_EVENT_CONN,
        connected ? PCOIP_VCHAN_CONN_STATE_CONNECTED : PCOIP_VCHAN_CONN_STATE_DISCONNECTED, "");
  }
  data_cv_.notify_all();
}

void VchanSide::OnPeerOpen(const std::string& name, uint32_t capability) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!connected_) return;
  // Noted even if no listener's prefix matches, because OpenReject accepts just names recorded
  // here.
  peer_opens_.insert(name);
  QueueConnectEventLocked(PCOIP_VCHAN_CONNECT_EVENT_OPEN, capability, name);
}

void VchanSide::OnOpenWait(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Endpoint> ep = FindLocked(handle);
  // Checked so that a late wait notice can't set back a channel that is already open or closed.
  if (ep != nullptr && ep->state == PCOIP_VCHAN_STATE_OPEN_SENT) {
    ep->state = PCOIP_VCHAN_STATE_WAIT_PEER;
  }
}

// An answer for a handle closed in the meantime is ignored. No one needs waking on data_cv_:
// before the channel is open, Send and Recv return instead of waiting.
void VchanSide::OnOpened(uint32_t handle, uint32_t capability) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Endpoint> ep = FindLocked(handle);
  if (ep == nullptr ||
      (ep->state != PCOIP_VCHAN_STATE_OPEN_SENT && ep->state != PCOIP_VCHAN_STATE_WAIT_PEER)) {
    return;
  }
  ep->state = PCOIP_VCHAN_STATE_OPEN;
  ep->capability = capability;
  // Both ends start from the full window; OnData holds the peer to the same limit.
  ep->tx_window = PCOIP_VCHAN_RX_WINDOW;
  QueueChannelEventLocked(ep, PCOIP_VCHAN_EVENT_OPENED, capability, 0, false);
}

void VchanSide::OnRejected(uint32_t handle, uint32_t type, uint32_t reason) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Endpoint> ep = FindLocked(handle);
  if (ep == nullptr ||
      (ep->state != PCOIP_VCHAN_STATE_OPEN_SENT && ep->state != PCOIP_VCHAN_STATE_WAIT_PEER)) {
    return;
  }
  ep->state = PCOIP_VCHAN_STATE_NONE;
  // The later Close just removes the handle: it queues no CLOSED event and sends the peer nothing.
  ep->peer_gone = true;
  QueueChannelEventLocked(ep, PCOIP_VCHAN_EVENT_OPEN_REJECTED, type, reason, false);
}

void VchanSide::OnClosed(uint32_t handle, uint32_t close_type, uint32_t reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Endpoint> ep = FindLocked(handle);
    if (ep == nullptr) return;
    CloseLocked(ep, close_type, reason);
  }
  data_cv_.notify_all();
}

// For callers that don't own a vector: copies the bytes and goes on as below.
bool VchanSide::OnData(uint32_t handle, const uint8_t* data, size_t size) {
  return OnData(handle, std::vector<uint8_t>(data, data + size), 0);
}

// Takes the buffer over whole; the data starts at offset, so 24 bytes with an offset of 8 bring
// 16. False means that the offset lies outside the buffer or that the peer sent more than its
// window.
bool VchanSide::OnData(uint32_t handle, std::vector<uint8_t> bytes, size_t offset) {
  if (offset > bytes.size()) return false;
  size_t size = bytes.size() - offset;
  // The callback thread is woken after the lock is released, so that it does
  // not wake only to wait for the lock (this is on every message's path).
  bool wake_callbacks = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Endpoint> ep = FindLocked(handle);
    // Data that crossed a local close is dropped: the closer wants no more.
    if (ep == nullptr || ep->state != PCOIP_VCHAN_STATE_OPEN) return true;
    // Unread bytes and those read but not yet returned both fill the window. If it were 1000, with
    // 600 unread and 200 not returned, 200 more would fit and 201 would be refused. Injected bytes
    // are left out, as the peer knows nothing of them.
    if (ep->rx_bytes - ep->rx_injected + ep->rx_unacked + size > PCOIP_VCHAN_RX_WINDOW) {
      return false;
    }
    if (size == 0) return true;
    // Recv moves the read position when it goes from one buffer to the next, so the first buffer
    // in an empty queue has to set it here.
    if (ep->rx.empty()) ep->rx_offset = offset;
    ep->rx.push_back(Endpoint::Chunk{std::move(bytes), offset});
    ep->rx_bytes += size;
    ep->received_total += size;
    if (ep->rx_event != nullptr) kyx::platform::SetEvent(ep->rx_event->handle);
    // One event stands for all arrivals until the next read, so a fast sender doesn't fill the
    // callback queue.
    if ((ep->cfg & PCOIP_VCHAN_CFG_GEN_RECV_RDY) != 0 && !ep->rdy_outstanding) {
      ep->rdy_outstanding = true;
      QueueChannelEventLocked(ep, PCOIP_VCHAN_EVENT_RECV_RDY, 0,
                              static_cast<uint32_t>(ep->rx_bytes), false, false);
      wake_callbacks = true;
    }
  }
  if (wake_callbacks) cb_cv_.notify_all();
  data_cv_.notify_all();
  return true;
}

// Makes the next count reads that find data on channels of this name return result. The fault is
// kept by name, so it can be set before the channel opens; a new call replaces the old count, and
// 0 removes it.
void VchanSide::FailRecvs(const std::string& name, int32_t result, uint32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  if (count == 0) {
    recv_faults_.erase(name);
  } else {
    recv_faults_[name] = RecvFault{result, count};
  }
}

// Puts bytes behind the data already waiting, as if they had arrived, but without counting them in
// received_total. False if no channel of this name is open.
bool VchanSide::InjectRecvBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Endpoint> ep;
    for (const auto& [h, e] : endpoints_) {
      if (e->name == name && e->state == PCOIP_VCHAN_STATE_OPEN) ep = e;
    }
    if (ep == nullptr) return false;
    if (bytes.empty()) return true;
    if (ep->rx.empty()) ep->rx_offset = 0;
    ep->rx.push_back(Endpoint::Chunk{bytes, 0});
    ep->rx_bytes += bytes.size();
    // Outside the peer's window: never returned to it as credit.
    ep->rx_injected += bytes.size();
    if (ep->rx_event != nullptr) kyx::platform::SetEvent(ep->rx_event->handle);
    if ((ep->cfg & PCOIP_VCHAN_CFG_GEN_RECV_RDY) != 0 && !ep->rdy_outstanding) {
      ep->rdy_outstanding = true;
      QueueChannelEventLocked(ep, PCOIP_VCHAN_EVENT_RECV_RDY, 0,
                              static_cast<uint32_t>(ep->rx_bytes), false, false);
    }
  }
  cb_cv_.notify_all();
  data_cv_.notify_all();
  return true;
}

// Gives back window that the peer's reader has freed. Credit that crossed a close is ignored and
// counts as success; false means that the peer returned more than was sent.
bool VchanSide::OnCredit(uint32_t handle, uint32_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Endpoint> ep = FindLocked(handle);
    if (ep == nullptr || ep->state != PCOIP_VCHAN_STATE_OPEN) return true;
    // The window can't grow past its starting size: if that were 1000 and 900 were open, a credit
    // of 100 would pass and 101 be refused.
    if (ep->tx_window + bytes > PCOIP_VCHAN_RX_WINDOW) return false;
    ep->tx_window += bytes;
  }
  data_cv_.notify_all();
  return true;
}

// Hands back storage that Recv has emptied, or an empty vector if there is none. The buffer keeps
// its old size and bytes, so the caller must set the size and overwrite the contents.
std::vector<uint8_t> VchanSide::SpareBuffer() {
  std::lock_guard<std::mutex> lock(mu_);
  if (spare_buffers_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  spare_bytes_ -= buffer.capacity();
  return buffer;
}

// The totals belong to the endpoint, so a channel opened again under the same name starts from 0.
// Channels in CLOSE_PENDING are left out, though they may still hold unread data.
std::vector<VchanSide::ChannelBytes> VchanSide::OpenChannelBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ChannelBytes> channels;
  for (const auto& [h, ep] : endpoints_) {
    if (ep->state == PCOIP_VCHAN_STATE_OPEN) {
      channels.push_back(ChannelBytes{ep->name, ep->sent_total, ep->received_total});
    }
  }
  return channels;
}

std::vector<std::string> VchanSide::OpenNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  for (const auto& [h, ep] : endpoints_) {
    if (ep->state == PCOIP_VCHAN_STATE_OPEN) names.push_back(ep->name);
  }
  return names;
}

}  // namespace kyx::pcoip
