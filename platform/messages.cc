/*
 * Keeps, behind the one lock WaitCore::mu, a queue for each thread that needs one and a table of
 * windows that point to their owner's queue. Posts append to that queue and wake its waiters; Peek
 * and Get take messages out, and Dispatch runs the window's procedure. A synchronous send instead
 * puts a shared SendItem in the target's queue and waits until it is marked done. Procedures and
 * clean-up hooks run with the lock released, because they may call back into these functions and
 * the lock is not recursive.
 */
#include "platform/messages.h"

#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "platform/thread.h"
#include "platform/wait_core.h"

namespace kyx::platform {
namespace internal {
namespace {

// A message sent synchronously, waiting for the target thread.
struct SendItem : WaitObject {
  SendItem() : WaitObject(ObjectKind::kSend) {}
  bool Ready(uint32_t, const Waiter*) const override { return done; }
  Message message;
  int64_t result = 0;
  // Set under the lock together with `result` and `failed`; the sender reads those two only after
  // it sees this.
  bool done = false;
  bool failed = false;
};

struct QueueObject : WaitObject {
  explicit QueueObject(uint32_t owner) : WaitObject(ObjectKind::kQueue), tid(owner) {}
  // "Input available": anything Peek or Get could deliver.
  bool Ready(uint32_t, const Waiter*) const override {
    return !posted.empty() || !sent.empty() || quit_pending;
  }
  uint32_t tid;
  bool alive = true;
  std::deque<Message> posted;
  std::deque<std::shared_ptr<SendItem>> sent;
  // A flag and not an entry in `posted`, so a quit request takes no room under kMaxPostedMessages.
  bool quit_pending = false;
  int32_t quit_code = 0;
};

// `procedure` and `cleanup` do not change once the window is in the table, which is why they can
// be called without the lock; `user_data` can change and is then touched only under it.
struct WindowObject {
  WindowId id;
  uint32_t tid = 0;
  std::shared_ptr<QueueObject> queue;
  WindowProcedure procedure;
  PendingMessageCleanup cleanup;
  uint64_t user_data = 0;
};

// All guarded by WaitCore::mu.
struct MessageState {
  std::unordered_map<uint32_t, std::shared_ptr<QueueObject>> queues;
  std::unordered_map<uint64_t, std::shared_ptr<WindowObject>> windows;
  uint64_t next_window = 0x10000;
};

// Never freed, so threads that still run while the process exits find it intact.
MessageState& State() {
  static MessageState* state = new MessageState;
  return *state;
}

// Call with mu held. The result is null when there is no queue and `create` is false, and also
// when `ts.cleaned` is set before a queue exists, so callers have to check it even after asking
// for one.
std::shared_ptr<QueueObject> QueueLocked(bool create) {
  ThreadState& ts = CurrentThreadState();
  if (!ts.queue && create && !ts.cleaned) {
    auto queue = std::make_shared<QueueObject>(ts.tid);
    State().queues[ts.tid] = queue;
    ts.queue = queue;
  }
  return std::static_pointer_cast<QueueObject>(ts.queue);
}

std::shared_ptr<WindowObject> WindowLocked(WindowId id) {
  auto& windows = State().windows;
  auto it = windows.find(id.value);
  return it == windows.end() ? nullptr : it->second;
}

void FailSend(const std::shared_ptr<SendItem>& item, WakeList* wake) {
  item->done = true;
  item->failed = true;
  item->WakeWaiters(wake);
}

// Takes `window` out of the tables; returns the posted messages it still
// had. With mu held.
std::vector<Message> UnlinkWindowLocked(const std::shared_ptr<WindowObject>& window,
                                        WakeList* wake) {
  State().windows.erase(window->id.value);
  std::vector<Message> pending;
  auto& queue = *window->queue;
  for (auto it = queue.posted.begin(); it != queue.posted.end();) {
    if (it->window == window->id) {
      pending.push_back(*it);
      it = queue.posted.erase(it);
    } else {
      ++it;
    }
  }
  // Only sends still queued fail here; one whose procedure is running has already left `sent` and
  // gets its normal result.
  for (auto it = queue.sent.begin(); it != queue.sent.end();) {
    if ((*it)->message.window == window->id) {
      FailSend(*it, wake);
      it = queue.sent.erase(it);
    } else {
      ++it;
    }
  }
  return pending;
}

// Call without mu: a hook that posts or looks up a window would otherwise lock a mutex its own
// thread holds.
void RunCleanup(const std::shared_ptr<WindowObject>& window, const std::vector<Message>& pending) {
  if (!window->cleanup) return;
  for (const Message& m : pending) window->cleanup(m);
}

// Runs every message that other threads are sending to this thread.
void DeliverSentMessages() {
  auto& core = WaitCore::Get();
  for (;;) {
    std::shared_ptr<SendItem> item;
    std::shared_ptr<WindowObject> window;
    {
      std::lock_guard<std::mutex> lock(core.mu);
      auto queue = QueueLocked(false);
      if (!queue || queue->sent.empty()) return;
      item = queue->sent.front();
      // Taken off before it runs, so a nested delivery, from a procedure that itself sends or
      // peeks, goes on with the next item instead of running this one again.
      queue->sent.pop_front();
      window = WindowLocked(item->message.window);
    }
    int64_t result = 0;
    const bool ok = window && window->tid == CurrentThreadState().tid;
    if (ok) {
      const Message& m = item->message;
      result = window->procedure(m.window, m.id, m.wparam, m.lparam);
    }
    // Declared before the lock, so it is destroyed only after mu is released. The functions below
    // that make a WakeList keep this order.
    WakeList wake;
    std::lock_guard<std::mutex> lock(core.mu);
    item->result = result;
    item->done = true;
    item->failed = !ok;
    item->WakeWaiters(&wake);
  }
}

bool Matches(const Message& m, const MessageFilter& f) {
  if (f.window && m.window != f.window) return false;
  if (f.first == 0 && f.last == 0) return true;
  return m.id >= f.first && m.id <= f.last;
}

// With mu held: finds (and removes) a message for Peek.
bool TakeLocked(QueueObject& queue, Message* out, const MessageFilter& filter, bool remove) {
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    if (Matches(*it, filter)) {
      *out = *it;
      if (remove) queue.posted.erase(it);
      return true;
    }
  }
  // The quit request obeys the range too: a Peek for 0x400 to 0x4FF leaves it pending, and so does
  // a call with a window filter.
  const bool quit_in_range = (filter.first == 0 && filter.last == 0) ||
                             (kQuitMessage >= filter.first && kQuitMessage <= filter.last);
  // A negative exit code is sign-extended: -1 arrives in wparam as 0xFFFFFFFFFFFFFFFF.
  if (queue.quit_pending && !filter.window && quit_in_range) {
    *out = Message{WindowId{}, kQuitMessage, static_cast<uint64_t>(queue.quit_code), 0};
    if (remove) queue.quit_pending = false;
    return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<WaitObject> CurrentQueue(bool create) {
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  return QueueLocked(create);
}

// Must run on the ending thread, since it works on the caller's ThreadState. The order matters:
// each window takes its own posted messages out for its hook, so clearing the queue first would
// lose their payloads.
void DestroyCurrentThreadQueue() {
  auto& core = WaitCore::Get();
  const uint32_t tid = CurrentThreadState().tid;
  // Windows first, each with its clean-up hook, outside the lock.
  for (;;) {
    std::shared_ptr<WindowObject> window;
    std::vector<Message> pending;
    {
      WakeList wake;
      std::lock_guard<std::mutex> lock(core.mu);
      // One window per round: the lock is dropped for the hook, which may create or destroy
      // windows, so an iterator kept across it could be invalid.
      for (auto& [id, w] : State().windows) {
        if (w->tid == tid) {
          window = w;
          break;
        }
      }
      if (!window) break;
      pending = UnlinkWindowLocked(window, &wake);
    }
    RunCleanup(window, pending);
  }
  WakeList wake;
  std::lock_guard<std::mutex> lock(core.mu);
  ThreadState& ts = CurrentThreadState();
  if (!ts.queue) return;
  auto queue = std::static_pointer_cast<QueueObject>(ts.queue);
  queue->alive = false;
  for (auto& item : queue->sent) FailSend(item, &wake);
  queue->sent.clear();
  // Thread messages carry no window and so no clean-up hook: they are
  // dropped with the queue.
  queue->posted.clear();
  State().queues.erase(tid);
  ts.queue.reset();
}

}  // namespace internal

using internal::QueueObject;
using internal::SendItem;
using internal::WaitCore;
using internal::WakeList;
using internal::WindowObject;

// The table only grows, so its size gives the next free number: the first name gets 0xC000, the
// second 0xC001, and 16384 names fit. Once it is full, names already known are still found.
uint32_t RegisterMessage(std::string_view name) {
  static std::mutex* mu = new std::mutex;
  static auto* ids = new std::map<std::string, uint32_t, std::less<>>;
  if (name.empty()) return 0;
  std::lock_guard<std::mutex> lock(*mu);
  auto it = ids->find(name);
  if (it != ids->end()) return it->second;
  const uint32_t id = kFirstRegisteredMessage + static_cast<uint32_t>(ids->size());
  if (id > 0xFFFF) return 0;
  ids->emplace(std::string(name), id);
  return id;
}

void EnsureMessageQueue() {
  internal::CurrentQueue(true);
}

ErrorCode CreateHiddenWindow(WindowProcedure procedure, PendingMessageCleanup cleanup,
                             uint64_t user_data, WindowId* out) {
  if (!procedure || out == nullptr) return kErrorInvalidParameter;
  auto window = std::make_shared<WindowObject>();
  window->procedure = std::move(procedure);
  window->cleanup = std::move(cleanup);
  window->user_data = user_data;
  window->tid = CurrentThreadId();
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  window->queue = internal::QueueLocked(true);
  if (!window->queue) return kErrorInvalidThreadId;  // the thread is ending
  auto& state = internal::State();
  window->id = WindowId{state.next_window++};
  state.windows.emplace(window->id.value, window);
  *out = window->id;
  return kErrorSuccess;
}

// A procedure may call this for its own window: whoever runs the procedure holds a pointer to the
// window, so the function object survives until it returns.
ErrorCode DestroyHiddenWindow(WindowId id) {
  std::shared_ptr<WindowObject> window;
  std::vector<Message> pending;
  {
    WakeList wake;
    std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
    window = internal::WindowLocked(id);
    if (!window) return kErrorInvalidWindowHandle;
    if (window->tid != internal::CurrentThreadState().tid) return kErrorAccessDenied;
    pending = internal::UnlinkWindowLocked(window, &wake);
  }
  internal::RunCleanup(window, pending);
  return kErrorSuccess;
}

bool GetWindowUserData(WindowId id, uint64_t* out) {
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  auto window = internal::WindowLocked(id);
  if (!window) return false;
  if (out) *out = window->user_data;
  return true;
}

ErrorCode SetWindowUserData(WindowId id, uint64_t user_data) {
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  auto window = internal::WindowLocked(id);
  if (!window) return kErrorInvalidWindowHandle;
  window->user_data = user_data;
  return kErrorSuccess;
}

uint32_t WindowThreadId(WindowId id) {
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  auto window = internal::WindowLocked(id);
  return window ? window->tid : 0;
}

// The check, the append and the wake happen under one lock, so the window cannot be destroyed
// between them and leave a message without an owner.
ErrorCode PostToWindow(WindowId id, uint32_t message, uint64_t wparam, int64_t lparam) {
  WakeList wake;
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  auto window = internal::WindowLocked(id);
  if (!window || !window->queue->alive) return kErrorInvalidWindowHandle;
  if (window->queue->posted.size() >= kMaxPostedMessages) return kErrorNotEnoughQuota;
  window->queue->posted.push_back(Message{id, message, wparam, lparam});
  window->queue->WakeWaiters(&wake);
  return kErrorSuccess;
}

uint32_t PostedMessageCount(WindowId id) {
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  auto window = internal::WindowLocked(id);
  if (!window) return 0;
  return static_cast<uint32_t>(window->queue->posted.size());
}

// Makes no queue for the target, so that thread must have called EnsureMessageQueue or another
// queue function first.
ErrorCode PostToThread(uint32_t thread_id, uint32_t message, uint64_t wparam, int64_t lparam) {
  WakeList wake;
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  auto& queues = internal::State().queues;
  auto it = queues.find(thread_id);
  if (it == queues.end() || !it->second->alive) return kErrorInvalidThreadId;
  if (it->second->posted.size() >= kMaxPostedMessages) return kErrorNotEnoughQuota;
  it->second->posted.push_back(Message{WindowId{}, message, wparam, lparam});
  it->second->WakeWaiters(&wake);
  return kErrorSuccess;
}

// Works in rounds when the window is on another thread: deliver our own incoming sends, check for
// the reply, then sleep until one of the two can have changed. On failure `*result` stays as it
// was.
ErrorCode SendToWindow(WindowId id, uint32_t message, uint64_t wparam, int64_t lparam,
                       int64_t* result) {
  auto& core = WaitCore::Get();
  const uint32_t tid = internal::CurrentThreadState().tid;
  auto item = std::make_shared<SendItem>();
  item->message = Message{id, message, wparam, lparam};
  std::shared_ptr<QueueObject> own;
  std::shared_ptr<WindowObject> local;
  {
    WakeList wake;
    std::lock_guard<std::mutex> lock(core.mu);
    auto window = internal::WindowLocked(id);
    if (!window || !window->queue->alive) return kErrorInvalidWindowHandle;
    if (window->tid == tid) {
      local = window;
    } else {
      own = internal::QueueLocked(true);
      window->queue->sent.push_back(item);
      window->queue->WakeWaiters(&wake);
    }
  }
  if (local) {
    // On the window's own thread: a direct call.
    const int64_t r = local->procedure(id, message, wparam, lparam);
    if (result) *result = r;
    return kErrorSuccess;
  }
  // Wait for the reply, delivering what others send to us meanwhile.
  for (;;) {
    internal::DeliverSentMessages();
    std::unique_lock<std::mutex> lock(core.mu);
    if (item->done) break;
    // A send may have come in since the delivery above, before our waiter was there to be woken,
    // so sleeping now would miss it.
    if (own && !own->sent.empty()) continue;
    auto waiter = std::make_shared<internal::Waiter>();
    item->AddWaiter(waiter);
    if (own) own->AddWaiter(waiter);
    // Posts to our queue can wake this waiter too but are not delivered here, so both conditions
    // are tested again after each wake.
    while (!item->done && !(own && !own->sent.empty())) {
      // Read while mu is held, so that a wake between the unlock and the wait shows as a changed
      // number and is not slept through.
      const uint32_t seen = waiter->seq.load(std::memory_order_acquire);
      lock.unlock();
      internal::SpinThenWait(&waiter->seq, seen, kInfinite);
      lock.lock();
    }
    item->RemoveWaiter(waiter.get());
    if (own) own->RemoveWaiter(waiter.get());
    if (item->done) break;
  }
  std::lock_guard<std::mutex> lock(core.mu);
  if (item->failed) return kErrorInvalidWindowHandle;
  if (result) *result = item->result;
  return kErrorSuccess;
}

bool Peek(Message* out, const MessageFilter& filter, bool remove) {
  internal::DeliverSentMessages();
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  auto queue = internal::QueueLocked(true);
  if (!queue) return false;
  Message m;
  if (!internal::TakeLocked(*queue, &m, filter, remove)) return false;
  if (out) *out = m;
  return true;
}

int Get(Message* out, const MessageFilter& filter, ErrorCode* error) {
  auto& core = WaitCore::Get();
  for (;;) {
    internal::DeliverSentMessages();
    std::unique_lock<std::mutex> lock(core.mu);
    // Checked again in each round, because a sent message just delivered may have destroyed the
    // window, and waiting for its messages would then never end.
    if (filter.window) {
      auto window = internal::WindowLocked(filter.window);
      if (!window || window->tid != internal::CurrentThreadState().tid) {
        if (error) *error = kErrorInvalidWindowHandle;
        return -1;
      }
    }
    auto queue = internal::QueueLocked(true);
    if (!queue) {
      if (error) *error = kErrorInvalidThreadId;
      return -1;
    }
    Message m;
    if (internal::TakeLocked(*queue, &m, filter, true)) {
      if (out) *out = m;
      // A message numbered kQuitMessage but addressed to a window is an ordinary one and gives 1.
      // One posted with PostToThread gives 0, like the request from PostQuit.
      return m.id == kQuitMessage && !m.window ? 0 : 1;
    }
    if (!queue->sent.empty()) continue;
    // Sleep until the queue changes; every post and send wakes us.
    auto waiter = std::make_shared<internal::Waiter>();
    queue->AddWaiter(waiter);
    const uint32_t seen = waiter->seq.load(std::memory_order_acquire);
    lock.unlock();
    internal::SpinThenWait(&waiter->seq, seen, kInfinite);
    lock.lock();
    queue->RemoveWaiter(waiter.get());
  }
}

int64_t Dispatch(const Message& message) {
  if (!message.window) return 0;
  std::shared_ptr<WindowObject> window;
  {
    std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
    window = internal::WindowLocked(message.window);
    // Only the owner thread destroys a window, so after this check it cannot vanish before the
    // call below.
    if (!window || window->tid != internal::CurrentThreadState().tid) return 0;
  }
  return window->procedure(message.window, message.id, message.wparam, message.lparam);
}

// A second call before the first was reported replaces the exit code, and only one quit is then
// reported.
void PostQuit(int32_t exit_code) {
  WakeList wake;
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  auto queue = internal::QueueLocked(true);
  if (!queue) return;
  queue->quit_pending = true;
  queue->quit_code = exit_code;
  queue->WakeWaiters(&wake);
}

}  // namespace kyx::platform
