/*
 * Joins two virtual-channel ends inside one process and records what the channels above them
 * report. A table call finds its pair and end from the session id, then works on that end's
 * endpoints under the pair's mutex. Send appends straight to the peer endpoint's receive queue,
 * and Recv drains the caller's own. State changes and arrivals are queued as events, which one
 * thread per pair hands to the callbacks with the mutex released. RecordingChannel keeps what it
 * is told under its own lock and wakes waiters.
 */
#include "sidechannel/testing/loopback_vchan.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/named_event.h"
#include "platform/waitable.h"

namespace kyx::testing {

namespace {

constexpr uint32_t kSessionBase = 0x4C500000;  // "LP"

// Allocated once and never destroyed, like the registry below, so both still work for a pair that
// is torn down while static objects are being destroyed at exit.
std::mutex& RegistryLock() {
  static auto* lock = new std::mutex();
  return *lock;
}
std::map<uint32_t, LoopbackVchan*>& Registry() {
  static auto* registry = new std::map<uint32_t, LoopbackVchan*>();
  return *registry;
}
// Advances by 2 per pair: the first takes 0x4C500000 and 0x4C500001, the second starts at
// 0x4C500002. Guarded by RegistryLock().
uint32_t gNextBase = kSessionBase;

// kPending waits for the other end to open the same name. A kClosed endpoint stays in the map
// until its owner calls Close, so bytes that had already arrived can still be read.
enum State { kPending, kOpen, kClosed };

}  // namespace

struct LoopbackVchan::Endpoint {
  int end = 0;
  uint32_t handle = 0;
  std::string name;
  uint32_t config = 0;
  VChanEventCallback callback = nullptr;
  void* context = nullptr;
  State state = kPending;
  std::deque<uint8_t> rx;
  // Borrowed from rxEvents_, whose handles are closed by the pair's destructor, not when an
  // endpoint goes.
  uint64_t rxEvent = 0;  // platform handle value, 0: none
};

LoopbackVchan::LoopbackVchan(Options options) : options_(options) {
  {
    std::lock_guard<std::mutex> hold(RegistryLock());
    base_ = gNextBase;
    gNextBase += 2;
    Registry()[base_] = this;
    Registry()[base_ + 1] = this;
  }
  // Started last, when the members that Deliver uses are constructed and both session ids are
  // registered.
  thread_ = std::thread([this] { Deliver(); });
}

// Unregisters first, so later table calls get kNotInitialized, then stops the thread. Events still
// queued at that point are dropped. The named events are closed only after the join.
LoopbackVchan::~LoopbackVchan() {
  {
    std::lock_guard<std::mutex> hold(RegistryLock());
    Registry().erase(base_);
    Registry().erase(base_ + 1);
  }
  {
    // Set under mu_, so Deliver cannot test its condition, miss the change and then sleep through
    // the notification.
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (auto& events : rxEvents_) {
    for (auto& [name, handle] : events) platform::CloseHandle(platform::Handle{handle});
  }
}

PCoIPVChanAPI LoopbackVchan::Record(int end) const {
  PCoIPVChanAPI record;
  PCoIPVChanAPI::Reset(&record);
  record.sessionId = base_ + static_cast<uint32_t>(end);
  record.sessionAware = true;
  record.vchanEx.open = Open;
  record.vchanEx.close = Close;
  record.vchanEx.send = Send;
  record.vchanEx.recv = Recv;
  record.vchanEx.get_num_rx_bytes = RxBytes;
  record.vchanEx.get_rx_event_name = RxEventName;
  return record;
}

// Maps a session id to its pair and end: with base 0x4C500002, session 0x4C500003 gives end 1. The
// registry lock is released on return, before callers take mu_, so the two locks are not nested.
LoopbackVchan* LoopbackVchan::Find(uint32_t session, int* end) {
  std::lock_guard<std::mutex> hold(RegistryLock());
  auto it = Registry().find(session);
  if (it == Registry().end()) return nullptr;
  *end = static_cast<int>(session - it->second->base_);
  return it->second;
}

std::shared_ptr<LoopbackVchan::Endpoint> LoopbackVchan::PeerOf(int end, const Endpoint& ep) {
  for (auto& [handle, other] : endpoints_[1 - end]) {
    // Closed endpoints are skipped because a name can be reopened while its old handle is still in
    // the map. Open refuses a second live endpoint per end and name, so at most one matches.
    if (other->name == ep.name && other->state != kClosed) return other;
  }
  return nullptr;
}

void LoopbackVchan::Queue(const Endpoint& ep, int32_t event) {
  if (ep.callback == nullptr) return;
  // The event copies what delivery needs, so the endpoint may be erased before its callback runs.
  events_.push_back(Event{ep.callback, ep.context, ep.handle, event});
  cv_.notify_all();
}

void LoopbackVchan::Arrived(Endpoint& ep) {
  if (ep.rxEvent != 0) platform::SetEvent(platform::Handle{ep.rxEvent});
  // One event is queued per arrival, without merging, even if earlier bytes are still unread.
  if ((ep.config & vchan::kCfgGenRecvRdy) != 0) Queue(ep, vchan::kEventRecvRdy);
}

void LoopbackVchan::Deliver() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // stop_ wins over held_, so a pair destroyed while events are held still ends its thread.
    cv_.wait(lock, [this] { return stop_ || (!events_.empty() && !held_); });
    if (stop_) return;
    Event event = events_.front();
    events_.pop_front();
    // The event has left the queue but its callback has not finished; this flag keeps Flush
    // waiting until it has.
    delivering_ = true;
    // Callbacks may call Send, Recv or Close, which lock mu_; it is not recursive, so holding it
    // here would deadlock.
    lock.unlock();
    event.callback(event.context, event.handle, event.event, nullptr);
    lock.lock();
    delivering_ = false;
    cv_.notify_all();
  }
}

void LoopbackVchan::HoldEvents(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = hold;
  }
  cv_.notify_all();
}

// While events are held and some are queued, this blocks until they are released. Called from a
// callback it would wait for itself, since delivering_ stays true until that callback returns.
void LoopbackVchan::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stop_ || (events_.empty() && !delivering_); });
}

bool LoopbackVchan::IsOpen(int end, const std::string& name) {
  std::lock_guard<std::mutex> hold(mu_);
  for (auto& [handle, ep] : endpoints_[end]) {
    if (ep->name == name && ep->state == kOpen) return true;
  }
  return false;
}

void LoopbackVchan::FailNextRecvs(int end, int count, int32_t result) {
  std::lock_guard<std::mutex> hold(mu_);
  // Replaces any count left from an earlier call rather than adding to it.
  failCount_[end] = count;
  failResult_[end] = result;
}

void LoopbackVchan::Inject(int end, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  for (auto& [handle, ep] : endpoints_[end]) {
    // Bytes for a name that is not open on this end are discarded. Injected bytes do not appear in
    // the tap.
    if (ep->name != name || ep->state != kOpen) continue;
    ep->rx.insert(ep->rx.end(), bytes.begin(), bytes.end());
    Arrived(*ep);
  }
}

void LoopbackVchan::Drop(const std::string& name) {
  std::lock_guard<std::mutex> hold(mu_);
  for (auto& endpoints : endpoints_) {
    for (auto& [handle, ep] : endpoints) {
      if (ep->name != name || ep->state == kClosed) continue;
      const bool wasOpen = ep->state == kOpen;
      ep->state = kClosed;
      // An end still pending was never told it opened, so it is closed without an event.
      if (wasOpen) Queue(*ep, vchan::kEventClosed);
    }
  }
}

std::vector<uint8_t> LoopbackVchan::Tap(int end) {
  std::lock_guard<std::mutex> hold(mu_);
  return tap_[end];
}

int32_t LoopbackVchan::Open(uint32_t session, const char* name, uint32_t, uint32_t config, uint32_t,
                            VChanEventCallback callback, void* context, uint32_t* handle) {
  int end = 0;
  LoopbackVchan* self = Find(session, &end);
  if (self == nullptr) return vchan::kNotInitialized;
  if (name == nullptr || name[0] == '\0' || handle == nullptr) return vchan::kInvalidArg;
  std::lock_guard<std::mutex> hold(self->mu_);
  for (auto& [h, ep] : self->endpoints_[end]) {
    if (ep->name == name && ep->state != kClosed) return vchan::kBusy;
  }
  auto ep = std::make_shared<Endpoint>();
  ep->end = end;
  ep->handle = self->nextHandle_++;
  ep->name = name;
  ep->config = config;
  ep->callback = callback;
  ep->context = context;
  // The event is attached only if RxEventName was called for this name on this end before the
  // open; otherwise rxEvent stays 0 and arrivals set nothing.
  if ((config & vchan::kCfgRecvEvent) != 0) {
    auto it = self->rxEvents_[end].find(name);
    if (it != self->rxEvents_[end].end()) ep->rxEvent = it->second;
  }
  self->endpoints_[end][ep->handle] = ep;
  *handle = ep->handle;
  std::shared_ptr<Endpoint> peer = self->PeerOf(end, *ep);
  // The first end to open finds no peer and stays pending; the second finds it and opens both.
  // Delivery needs mu_, so *handle is written before the opened callback can run, though that
  // callback may run before Open returns.
  if (peer != nullptr && peer->state == kPending) {
    ep->state = kOpen;
    peer->state = kOpen;
    self->Queue(*peer, vchan::kEventOpened);
    self->Queue(*ep, vchan::kEventOpened);
  }
  return vchan::kSuccess;
}

int32_t LoopbackVchan::Close(uint32_t session, uint32_t handle, uint32_t, uint32_t) {
  int end = 0;
  LoopbackVchan* self = Find(session, &end);
  if (self == nullptr) return vchan::kNotInitialized;
  std::lock_guard<std::mutex> hold(self->mu_);
  auto it = self->endpoints_[end].find(handle);
  if (it == self->endpoints_[end].end()) return vchan::kInvalidArg;
  // Keeps the endpoint alive past the erase, as its name and state are still needed to find and
  // close the peer.
  std::shared_ptr<Endpoint> ep = it->second;
  self->endpoints_[end].erase(it);
  if (ep->state == kOpen) {
    std::shared_ptr<Endpoint> peer = self->PeerOf(end, *ep);
    if (peer != nullptr && peer->state == kOpen) {
      peer->state = kClosed;
      // Only the peer is told; the closing end gets no event for its own call.
      self->Queue(*peer, vchan::kEventClosed);
    }
  }
  ep->state = kClosed;
  return vchan::kSuccess;
}

int32_t LoopbackVchan::Send(uint32_t session, uint32_t handle, const void* data, uint32_t length,
                            uint32_t* sent, uint32_t) {
  int end = 0;
  LoopbackVchan* self = Find(session, &end);
  if (self == nullptr) return vchan::kNotInitialized;
  if (sent == nullptr || (data == nullptr && length != 0)) return vchan::kNullPtr;
  *sent = 0;
  std::lock_guard<std::mutex> hold(self->mu_);
  auto it = self->endpoints_[end].find(handle);
  if (it == self->endpoints_[end].end()) return vchan::kInvalidArg;
  Endpoint& ep = *it->second;
  if (ep.state != kOpen) return vchan::kInvalidState;
  std::shared_ptr<Endpoint> peer = self->PeerOf(end, ep);
  if (peer == nullptr || peer->state != kOpen) return vchan::kInvalidState;
  // An empty send succeeds even when the window is full, and signals no arrival.
  if (length == 0) return vchan::kSuccess;
  // Inject can push the queue past the window, so the subtraction is guarded against wrapping.
  // With a window of 10 and 7 bytes unread, a send of 5 stores 3, sets *sent to 3 and succeeds;
  // the next one answers kFull.
  const size_t room =
      peer->rx.size() >= self->options_.window ? 0 : self->options_.window - peer->rx.size();
  if (room == 0) {
    ++self->full_[end];
    return vchan::kFull;
  }
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, room));
  const auto* bytes = static_cast<const uint8_t*>(data);
  peer->rx.insert(peer->rx.end(), bytes, bytes + n);
  self->tap_[end].insert(self->tap_[end].end(), bytes, bytes + n);
  *sent = n;
  self->Arrived(*peer);
  return vchan::kSuccess;
}

int32_t LoopbackVchan::Recv(uint32_t session, uint32_t handle, void* buffer, uint32_t size,
                            uint32_t* read, uint32_t) {
  int end = 0;
  LoopbackVchan* self = Find(session, &end);
  if (self == nullptr) return vchan::kNotInitialized;
  if (read == nullptr || (buffer == nullptr && size != 0)) return vchan::kNullPtr;
  *read = 0;
  std::lock_guard<std::mutex> hold(self->mu_);
  // Checked before the handle is looked up, so the failure hits whichever channel of this end
  // receives next.
  if (self->failCount_[end] > 0) {
    --self->failCount_[end];
    return self->failResult_[end];
  }
  auto it = self->endpoints_[end].find(handle);
  if (it == self->endpoints_[end].end()) return vchan::kInvalidArg;
  Endpoint& ep = *it->second;
  if (ep.state == kPending) return vchan::kInvalidState;
  size_t n = std::min<size_t>(size, ep.rx.size());
  if (self->options_.maxRecvChunk != 0) n = std::min<size_t>(n, self->options_.maxRecvChunk);
  std::copy_n(ep.rx.begin(), n, static_cast<uint8_t*>(buffer));
  ep.rx.erase(ep.rx.begin(), ep.rx.begin() + static_cast<std::ptrdiff_t>(n));
  *read = static_cast<uint32_t>(n);
  // kEmpty means the buffer was not filled, not that nothing is left: with 5 bytes queued, a chunk
  // limit of 2 and size 4, it comes with 2 bytes read and 3 remaining. A closed endpoint answers
  // kInvalidState once a non-empty read finds no bytes.
  if (n == size) return vchan::kSuccess;
  return ep.state == kClosed && n == 0 ? vchan::kInvalidState : vchan::kEmpty;
}

int32_t LoopbackVchan::RxBytes(uint32_t session, uint32_t handle, uint32_t* count) {
  int end = 0;
  LoopbackVchan* self = Find(session, &end);
  if (self == nullptr) return vchan::kNotInitialized;
  if (count == nullptr) return vchan::kNullPtr;
  std::lock_guard<std::mutex> hold(self->mu_);
  auto it = self->endpoints_[end].find(handle);
  if (it == self->endpoints_[end].end()) return vchan::kInvalidArg;
  *count = static_cast<uint32_t>(it->second->rx.size());
  return vchan::kSuccess;
}

int32_t LoopbackVchan::RxEventName(uint32_t session, const char* name, char* eventName) {
  int end = 0;
  LoopbackVchan* self = Find(session, &end);
  if (self == nullptr) return vchan::kNotInitialized;
  if (name == nullptr || eventName == nullptr) return vchan::kNullPtr;
  if (!self->options_.offerRxEvent) return vchan::kNotSupported;
  std::lock_guard<std::mutex> hold(self->mu_);
  std::string text = "Session\\kyx-loop-" + std::to_string(getpid()) + "-" +
                     std::to_string(self->base_) + "-" + std::to_string(end) + "-" + name;
  // Leaves room for the terminating zero; eventName must hold kRxEventNameSize bytes, as all of
  // them are cleared below.
  text.resize(std::min<size_t>(text.size(), vchan::kRxEventNameSize - 1));
  auto& events = self->rxEvents_[end];
  // Created once per end and name, so repeated calls and later opens share one event. A failed
  // creation stores nothing, and the next call tries again.
  if (events.find(name) == events.end()) {
    platform::Handle handle;
    if (platform::CreateNamedEvent(text, platform::Event::Reset::kAuto, false, &handle) !=
        platform::kErrorSuccess) {
      return vchan::kFailure;
    }
    events[name] = handle.value;
  }
  std::memset(eventName, 0, vchan::kRxEventNameSize);
  std::memcpy(eventName, text.data(), text.size());
  return vchan::kSuccess;
}

// --- RecordingChannel ------------------------------------------------------------

void RecordingChannel::OnSideChannelConnected(uint32_t handle) {
  std::lock_guard<std::mutex> hold(lock_);
  connected.push_back(handle);
  changed_.notify_all();
}

void RecordingChannel::OnSideChannelFailed(uint32_t handle) {
  // Runs before the handle is recorded, so a WaitFor that sees the failure knows this callback has
  // returned.
  if (onFailed) onFailed(handle);
  std::lock_guard<std::mutex> hold(lock_);
  failed.push_back(handle);
  changed_.notify_all();
}

// Takes ownership of the context: it is deleted here or kept in received. When it is not kept,
// waiters are not woken.
bool RecordingChannel::ProcessMessage(ChannelCtx* context) {
  if (onReceive) onReceive(context);
  if (!keepReceived) {
    delete context;
    return true;
  }
  std::lock_guard<std::mutex> hold(lock_);
  received.emplace_back(context);
  changed_.notify_all();
  return true;
}

bool RecordingChannel::SendToAsyncQueue(ChannelCtx* context) {
  std::lock_guard<std::mutex> hold(lock_);
  completed.emplace_back(context);
  changed_.notify_all();
  return true;
}

bool RecordingChannel::WaitFor(const std::function<bool(RecordingChannel&)>& predicate,
                               uint32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate runs with lock_ held, so it must not call back into methods that lock it. It is
  // tested before waiting, and the result is false if it still fails at the timeout.
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return predicate(*this); });
}

}  // namespace kyx::testing
