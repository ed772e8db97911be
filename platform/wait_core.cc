/*
 * Implements the waitable objects behind handles and the single wait loop that all waits share.
 * Operations find an object in the table, change its state under WaitCore::mu and collect the
 * affected waiters in a WakeList, which is declared before the lock and so wakes them after it is
 * released. WaitObjects tests objects under the same lock, registers one Waiter with them and
 * sleeps until that waiter's counter moves. A wake-up grants nothing by itself: the woken thread
 * takes the lock and tests again. The owner classes at the end hold just a handle and go through
 * the same table.
 */
#include "platform/wait_core.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/spin_wait.h"
#include "platform/thread.h"

namespace kyx::platform::internal {

void WakeList::Add(const std::shared_ptr<Waiter>& waiter) {
  // Bumping the counter here, under the lock, covers a waiter that has read seq but is not asleep
  // yet: its futex call sees a different value and returns at once.
  waiter->seq.fetch_add(1, std::memory_order_release);
  // The shared reference keeps the futex word alive until WakeAll, even if the wait has returned
  // by then.
  list_.push_back(waiter);
}

void WakeList::WakeAll() {
  for (auto& w : list_) FutexWake(&w->seq, false, 1);
  list_.clear();
}

void WaitObject::RemoveWaiter(const Waiter* waiter) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [waiter](const auto& w) { return w.get() == waiter; });
  // Erases one registration only. A wait any that names an object twice registers twice and also
  // calls this twice.
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitObject::WakeWaiters(WakeList* wake) {
  for (auto& w : waiters_) wake->Add(w);
}

WaitCore& WaitCore::Get() {
  static WaitCore* core = new WaitCore;
  return *core;
}

Handle WaitCore::Insert(std::shared_ptr<WaitObject> object) {
  std::lock_guard<std::mutex> lock(mu);
  // Values only count up, so a closed handle does not come to name a later object.
  const uint64_t id = next_++;
  table_.emplace(id, std::move(object));
  return Handle{id};
}

std::shared_ptr<WaitObject> WaitCore::FindLocked(Handle handle) const {
  auto it = table_.find(handle.value);
  return it == table_.end() ? nullptr : it->second;
}

std::shared_ptr<WaitObject> WaitCore::Remove(Handle handle) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = table_.find(handle.value);
  if (it == table_.end()) return nullptr;
  // Handed to the caller so that, if this is the last reference, the object is destroyed after mu
  // is released.
  auto object = std::move(it->second);
  table_.erase(it);
  return object;
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t seen, uint32_t timeout_ms, bool shared) {
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeout_ms != kInfinite) {
    // 2500 ms becomes 2 s and 500000000 ns.
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    tsp = &ts;
  }
  // The result is ignored on purpose: a changed word, a signal, a time-out and a real wake-up all
  // look alike here, and the caller finds out which by testing its condition again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE,
          seen, tsp, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word, bool shared, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE,
          count, nullptr, nullptr, 0);
}

void SpinThenWait(std::atomic<uint32_t>* word, uint32_t seen, uint32_t timeout_ms) {
  SpinningWait wait;
  // Widened before multiplying: 5000 ms times 1000000 is 5000000000, which does not fit in 32
  // bits.
  const uint64_t most =
      timeout_ms == kInfinite ? UINT64_MAX : static_cast<uint64_t>(timeout_ms) * 1000000;
  if (wait.Spin([&] { return word->load(std::memory_order_acquire) != seen; }, most)) return;
  // The kernel compares the word with `seen` again, so a change between the last poll and the
  // sleep is not missed.
  FutexWait(word, seen, timeout_ms, false);
}

ThreadState::ThreadState() : tid(static_cast<uint32_t>(::gettid())) {}

ThreadState::~ThreadState() {
  Cleanup();
}

void ThreadState::Cleanup() {
  if (cleaned) return;
  // Set before the work, so the destructor does nothing after an explicit call.
  cleaned = true;
  DestroyCurrentThreadQueue();
  AbandonCurrentThreadMutexes();
}

ThreadState& CurrentThreadState() {
  thread_local ThreadState state;
  return state;
}

namespace {

// An event whose state is set_ plus a list of waiters that a pulse has let through. A grant
// outlives the pulse, so the chosen thread still passes although set_ is already false when it
// gets the lock. The pointers in grants_ serve only as identities and are never dereferenced.
class EventObject : public WaitObject {
 public:
  EventObject(bool manual, bool set) : WaitObject(ObjectKind::kEvent), manual_(manual), set_(set) {}

  bool Ready(uint32_t, const Waiter* waiter) const override {
    return set_ || std::find(grants_.begin(), grants_.end(), waiter) != grants_.end();
  }
  bool Acquire(uint32_t, const Waiter* waiter) override {
    auto it = std::find(grants_.begin(), grants_.end(), waiter);
    // A grant is spent before set_ is looked at, so a pulsed waiter does not also use up a later
    // Set.
    if (it != grants_.end()) {
      grants_.erase(it);
    } else if (!manual_) {
      set_ = false;
    }
    return false;
  }
  void OnWaiterLeft(const Waiter* waiter) override {
    // The wait may have ended through another object or a time-out with its grant unspent. Left
    // behind, the pointer could match a later Waiter allocated at the same address.
    auto it = std::find(grants_.begin(), grants_.end(), waiter);
    if (it != grants_.end()) grants_.erase(it);
  }
  ErrorCode DoEventOperation(EventOperation op, WakeList* wake) override {
    switch (op) {
      case EventOperation::kSet:
        set_ = true;
        // Wakes all waiters even for auto reset: the first to take the lock clears set_, and the
        // others find nothing and sleep again.
        WakeWaiters(wake);
        break;
      case EventOperation::kReset:
        set_ = false;
        break;
      case EventOperation::kPulse:
        // A pulse grants the event to the waiters present now (one of them
        // for auto reset) and leaves it cleared.
        for (const auto& w : waiters()) {
          // Waiters that already hold a grant are passed over, so two quick pulses of an
          // auto-reset event with waiters A and B release A and then B, even if A has not run yet.
          if (std::find(grants_.begin(), grants_.end(), w.get()) == grants_.end()) {
            grants_.push_back(w.get());
            wake->Add(w);
            if (!manual_) break;
          }
        }
        set_ = false;
        break;
    }
    return kErrorSuccess;
  }

 private:
  bool manual_;
  bool set_;
  std::vector<const Waiter*> grants_;
};

// A recursive mutex: owner_ is 0 while it is free, and count_ is the owner's depth. Each owned
// mutex has one entry in its owner thread's owned_mutexes, added by the first Acquire and removed
// by the last Release, so that thread exit can find it.
class MutexObject : public WaitObject, public std::enable_shared_from_this<MutexObject> {
 public:
  MutexObject() : WaitObject(ObjectKind::kMutex) {}

  bool Ready(uint32_t tid, const Waiter*) const override { return owner_ == 0 || owner_ == tid; }
  bool Acquire(uint32_t tid, const Waiter*) override {
    if (owner_ == tid) {
      ++count_;
      return false;
    }
    owner_ = tid;
    count_ = 1;
    // Goes to the calling thread's list, so `tid` must be the caller's own. The reference is weak
    // so that ownership does not keep a closed mutex alive.
    CurrentThreadState().owned_mutexes.push_back(weak_from_this());
    const bool abandoned = abandoned_;
    // Cleared once read, so only the first acquisition after an abandonment reports it.
    abandoned_ = false;
    return abandoned;
  }
  ErrorCode Release(uint32_t tid, WakeList* wake) {
    if (owner_ != tid || count_ == 0) return kErrorNotOwner;
    // After two acquisitions the first release just lowers count_ to 1; the second frees the mutex
    // and wakes its waiters.
    if (--count_ == 0) {
      owner_ = 0;
      Forget();
      WakeWaiters(wake);
    }
    return kErrorSuccess;
  }
  // The owner thread ended.
  void Abandon(WakeList* wake) {
    // Drops all levels at once. It does not call Forget, because AbandonCurrentThreadMutexes is
    // iterating over that list and clears it afterwards.
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    WakeWaiters(wake);
  }

 private:
  void Forget() {
    auto& owned = CurrentThreadState().owned_mutexes;
    auto it = std::find_if(owned.begin(), owned.end(), [this](const std::weak_ptr<WaitObject>& w) {
      return w.lock().get() == static_cast<WaitObject*>(this);
    });
    if (it != owned.end()) owned.erase(it);
  }

  uint32_t owner_ = 0;
  uint32_t count_ = 0;
  bool abandoned_ = false;
};

// A counter kept within 0 <= count_ <= max_. The Semaphore constructor checks the starting values,
// and Release and Ready guard the two ends.
class SemaphoreObject : public WaitObject {
 public:
  SemaphoreObject(uint32_t initial, uint32_t maximum)
      : WaitObject(ObjectKind::kSemaphore), count_(initial), max_(maximum) {}
  bool Ready(uint32_t, const Waiter*) const override { return count_ > 0; }
  bool Acquire(uint32_t, const Waiter*) override {
    // Has no test for zero: Ready must have returned true under the same hold of mu, or the
    // unsigned count would wrap.
    --count_;
    return false;
  }
  ErrorCode Release(uint32_t count, uint32_t* previous, WakeList* wake) {
    if (count == 0) return kErrorInvalidParameter;
    // Written as a subtraction because count_ + count could overflow. With max_ 10 and count_ 8,
    // releasing 3 fails since 3 > 2.
    if (count > max_ - count_) return kErrorTooManyPosts;
    if (previous) *previous = count_;
    count_ += count;
    // Wakes every waiter whatever `count` is; those that find the count back at zero go on
    // waiting.
    WakeWaiters(wake);
    return kErrorSuccess;
  }

 private:
  uint32_t count_;
  uint32_t max_;
};

ErrorCode EventOp(Handle handle, EventOperation op) {
  auto& core = WaitCore::Get();
  WakeList wake;
  // Held past the lock: a close meanwhile leaves this the last reference,
  // and a named event's end waits for its watcher, which takes the lock.
  std::shared_ptr<WaitObject> object;
  std::lock_guard<std::mutex> lock(core.mu);
  object = core.FindLocked(handle);
  if (!object) return kErrorInvalidHandle;
  // No kind check is needed: objects that are not events refuse through the base class with
  // kErrorInvalidHandle.
  return object->DoEventOperation(op, &wake);
}

WaitResult Failed(ErrorCode error) {
  WaitResult r;
  r.status = WaitResult::Status::kFailed;
  r.error = error;
  return r;
}

}  // namespace

void AbandonCurrentThreadMutexes() {
  auto& core = WaitCore::Get();
  WakeList wake;
  std::lock_guard<std::mutex> lock(core.mu);
  auto& owned = CurrentThreadState().owned_mutexes;
  for (auto& weak : owned) {
    // The cast relies on the list holding nothing but MutexObjects. Entries whose mutex is already
    // gone are skipped.
    if (auto object = weak.lock()) static_cast<MutexObject*>(object.get())->Abandon(&wake);
  }
  owned.clear();
}

// Each pass of the loop tests and takes under mu, then finishes or sleeps. The first pass has no
// waiter, so a wait that can end at once allocates and registers nothing. If it cannot, the waiter
// is registered and the test repeated before the first sleep.
WaitResult WaitObjects(std::span<const Handle> handles, bool wait_all, uint32_t timeout_ms,
                       const std::shared_ptr<WaitObject>& extra) {
  const size_t n = handles.size();
  if (n > kMaximumWaitObjects || (n == 0 && !extra)) return Failed(kErrorInvalidParameter);
  const uint32_t tid = CurrentThreadState().tid;
  // These references keep the objects alive if their handles are closed during the wait. Being
  // declared before the lock, they are also dropped after it.
  std::shared_ptr<WaitObject> objects[kMaximumWaitObjects];
  const bool bounded = timeout_ms != kInfinite;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(bounded ? timeout_ms : 0);
  std::shared_ptr<Waiter> waiter;
  WakeList pending_wake;  // for what a rolled-back wait all gives back
  auto& core = WaitCore::Get();
  std::unique_lock<std::mutex> lock(core.mu);
  for (size_t i = 0; i < n; ++i) {
    objects[i] = core.FindLocked(handles[i]);
    if (!objects[i]) return Failed(kErrorInvalidHandle);
    if (wait_all) {
      for (size_t j = 0; j < i; ++j) {
        // Compares objects, not handle values, so two handles from DuplicateHandle are caught too.
        // A semaphore with count 1 named twice would pass both Ready tests and then be decremented
        // twice.
        if (objects[j] == objects[i]) return Failed(kErrorInvalidParameter);
      }
    }
  }
  WaitResult result;
  for (;;) {
    const Waiter* w = waiter.get();
    bool finished = false;
    if (!wait_all) {
      for (size_t i = 0; i < n && !finished; ++i) {
        bool abandoned = false;
        if (objects[i]->Ready(tid, w) && objects[i]->TryAcquire(tid, w, &abandoned)) {
          result.status =
              abandoned ? WaitResult::Status::kAbandoned : WaitResult::Status::kSignaled;
          result.index = static_cast<uint32_t>(i);
          finished = true;
        }
      }
    } else if (n > 0) {
      bool every = true;
      // Every object is tested before one is taken, so a wait all that is not yet satisfied
      // changes no local object.
      for (size_t i = 0; i < n && every; ++i) every = objects[i]->Ready(tid, w);
      // Shared objects first: they may still fail, and only they can be
      // given back.
      size_t taken[kMaximumWaitObjects];
      size_t taken_count = 0;
      for (size_t i = 0; i < n && every; ++i) {
        bool abandoned = false;
        if (!objects[i]->shared()) continue;
        if (objects[i]->TryAcquire(tid, w, &abandoned)) {
          taken[taken_count++] = i;
        } else {
          every = false;
          // Giving objects back may satisfy other waiters, which are collected here and woken
          // after the unlock. This wait then carries on as not satisfied.
          for (size_t k = 0; k < taken_count; ++k) objects[taken[k]]->Undo(&pending_wake);
        }
      }
      if (every) {
        result.status = WaitResult::Status::kSignaled;
        result.index = 0;
        for (size_t i = 0; i < n; ++i) {
          if (objects[i]->shared()) continue;
          // Acquire stands first in the condition so that it runs for each local object, even
          // after an abandoned mutex was found. Only the first such mutex sets the status and
          // index.
          if (objects[i]->Acquire(tid, w) && result.status == WaitResult::Status::kSignaled) {
            result.status = WaitResult::Status::kAbandoned;
            result.index = static_cast<uint32_t>(i);
          }
        }
        finished = true;
      }
    }
    // Tested after the handles, so a satisfied handle wins over queued input. It also ends a wait
    // all whose handles are not all ready.
    if (!finished && extra && extra->Ready(tid, w)) {
      result.status = WaitResult::Status::kMessage;
      result.index = static_cast<uint32_t>(n);
      finished = true;
    }
    uint32_t remaining = kInfinite;
    // Checked after the objects, so a time-out of 0 still gets one full test and a signal that is
    // present at the deadline wins.
    if (!finished && bounded) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        result.status = WaitResult::Status::kTimeout;
        finished = true;
      } else {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        // Rounds up to whole milliseconds: 1500 us gives 2 and 1 us gives 1. Rounding down would
        // turn the last fraction into repeated zero-length sleeps.
        remaining = static_cast<uint32_t>((left + 999) / 1000);
      }
    }
    if (finished) break;
    if (!waiter) {
      // One waiter serves all the objects, so a signal on any of them moves the same counter.
      waiter = std::make_shared<Waiter>();
      for (size_t i = 0; i < n; ++i) {
        objects[i]->AddWaiter(waiter);
        objects[i]->OnWaiterAdded(&pending_wake);
      }
      if (extra) {
        extra->AddWaiter(waiter);
        extra->OnWaiterAdded(&pending_wake);
      }
      continue;  // re-check: a pulse may only grant registered waiters
    }
    // Must be read before the unlock. A signal after the unlock then makes seq differ from `seen`
    // and ends the sleep; read later, the new value would be taken as old and the wake-up lost.
    const uint32_t seen = waiter->seq.load(std::memory_order_acquire);
    lock.unlock();
    // Sent before sleeping, or the threads concerned would stay asleep until this wait woke up.
    pending_wake.WakeAll();
    SpinThenWait(&waiter->seq, seen, remaining);
    lock.lock();
  }
  // The loop ends with mu held, so no signaller can see a half-removed waiter. Each registration
  // above is undone here.
  if (waiter) {
    for (size_t i = 0; i < n; ++i) {
      objects[i]->RemoveWaiter(waiter.get());
      objects[i]->OnWaiterLeft(waiter.get());
    }
    if (extra) {
      extra->RemoveWaiter(waiter.get());
      extra->OnWaiterLeft(waiter.get());
    }
  }
  return result;
}

}  // namespace kyx::platform::internal

namespace kyx::platform {

using internal::EventObject;
using internal::MutexObject;
using internal::SemaphoreObject;
using internal::WaitCore;
using internal::WakeList;

ErrorCode CloseHandle(Handle handle) {
  if (!handle) return kErrorInvalidHandle;
  auto object = WaitCore::Get().Remove(handle);
  if (!object) return kErrorInvalidHandle;
  // `object` dies here unless a wait still holds it.
  return kErrorSuccess;
}

ErrorCode DuplicateHandle(Handle handle, Handle* duplicate) {
  if (!handle || duplicate == nullptr) return kErrorInvalidHandle;
  auto& core = WaitCore::Get();
  std::shared_ptr<internal::WaitObject> object;
  {
    // The lock covers only the lookup, because Insert locks the same non-recursive mutex. `object`
    // keeps the target alive if the first handle is closed in between.
    std::lock_guard<std::mutex> lock(core.mu);
    object = core.FindLocked(handle);
  }
  if (!object) return kErrorInvalidHandle;
  *duplicate = core.Insert(std::move(object));
  return kErrorSuccess;
}

ErrorCode SetEvent(Handle handle) {
  return internal::EventOp(handle, internal::EventOperation::kSet);
}
ErrorCode ResetEvent(Handle handle) {
  return internal::EventOp(handle, internal::EventOperation::kReset);
}
ErrorCode PulseEvent(Handle handle) {
  return internal::EventOp(handle, internal::EventOperation::kPulse);
}

ErrorCode ReleaseMutex(Handle handle) {
  auto& core = WaitCore::Get();
  const uint32_t tid = internal::CurrentThreadState().tid;
  WakeList wake;
  std::shared_ptr<internal::WaitObject> object;  // released after the lock
  std::lock_guard<std::mutex> lock(core.mu);
  object = core.FindLocked(handle);
  // The kind check is what makes the static_cast below valid.
  if (!object || object->kind() != internal::ObjectKind::kMutex) return kErrorInvalidHandle;
  return static_cast<MutexObject*>(object.get())->Release(tid, &wake);
}

ErrorCode ReleaseSemaphore(Handle handle, uint32_t count, uint32_t* previous) {
  auto& core = WaitCore::Get();
  WakeList wake;
  std::shared_ptr<internal::WaitObject> object;  // released after the lock
  std::lock_guard<std::mutex> lock(core.mu);
  object = core.FindLocked(handle);
  if (!object || object->kind() != internal::ObjectKind::kSemaphore) return kErrorInvalidHandle;
  return static_cast<SemaphoreObject*>(object.get())->Release(count, previous, &wake);
}

Event::Event(Reset reset, bool initially_set)
    : handle_(WaitCore::Get().Insert(
          std::make_shared<EventObject>(reset == Reset::kManual, initially_set))) {}

Event Event::Adopt(Handle handle) {
  Event e;
  auto& core = WaitCore::Get();
  std::shared_ptr<internal::WaitObject> object;  // released after the lock
  std::lock_guard<std::mutex> lock(core.mu);
  object = core.FindLocked(handle);
  if (object && (object->kind() == internal::ObjectKind::kEvent ||
                 object->kind() == internal::ObjectKind::kNamedEvent)) {
    // Set only when the kind matches. Otherwise e keeps a null handle and its destructor leaves
    // the caller's handle open.
    e.handle_ = handle;
  }
  return e;
}

Event::~Event() {
  if (handle_) CloseHandle(handle_);
}

Event::Event(Event&& other) noexcept : handle_(other.handle_) {
  // The source is left null so that only one of the two closes the handle.
  other.handle_ = Handle{};
}

Event& Event::operator=(Event&& other) noexcept {
  // Without this test a self-move would close the handle and then keep it.
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = Handle{};
  }
  return *this;
}

Handle Event::Release() {
  Handle h = handle_;
  // With a null handle the destructor has nothing left to close.
  handle_ = Handle{};
  return h;
}

Mutex::Mutex(bool initially_owned) {
  auto object = std::make_shared<MutexObject>();
  if (initially_owned) {
    auto& core = WaitCore::Get();
    const uint32_t tid = internal::CurrentThreadState().tid;
    // Acquire changes the owner's mutex list, which mu guards. The scope must end before Insert,
    // which locks mu itself.
    std::lock_guard<std::mutex> lock(core.mu);
    object->Acquire(tid, nullptr);
  }
  handle_ = WaitCore::Get().Insert(std::move(object));
}

Mutex::~Mutex() {
  if (handle_) CloseHandle(handle_);
}

Mutex::Mutex(Mutex&& other) noexcept : handle_(other.handle_) {
  other.handle_ = Handle{};
}

Mutex& Mutex::operator=(Mutex&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = Handle{};
  }
  return *this;
}

Semaphore::Semaphore(uint32_t initial, uint32_t maximum) {
  // Values out of range leave handle_ null. Letting initial exceed maximum would make max_ -
  // count_ wrap in Release.
  if (maximum >= 1 && initial <= maximum) {
    handle_ = WaitCore::Get().Insert(std::make_shared<SemaphoreObject>(initial, maximum));
  }
}

Semaphore::~Semaphore() {
  if (handle_) CloseHandle(handle_);
}

Semaphore::Semaphore(Semaphore&& other) noexcept : handle_(other.handle_) {
  other.handle_ = Handle{};
}

Semaphore& Semaphore::operator=(Semaphore&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = Handle{};
  }
  return *this;
}

WaitResult WaitForMultiple(std::span<const Handle> handles, bool wait_all, uint32_t timeout_ms) {
  return internal::WaitObjects(handles, wait_all, timeout_ms, nullptr);
}

WaitResult WaitForOne(Handle handle, uint32_t timeout_ms) {
  // The span points at the by-value parameter, which lives until this call returns.
  return internal::WaitObjects(std::span<const Handle>(&handle, 1), false, timeout_ms, nullptr);
}

WaitResult WaitForMultipleOrMessage(std::span<const Handle> handles, bool wait_all,
                                    uint32_t timeout_ms) {
  // The caller's queue, created if needed, is passed as `extra`, so it takes no slot among the
  // handles.
  return internal::WaitObjects(handles, wait_all, timeout_ms, internal::CurrentQueue(true));
}

}  // namespace kyx::platform
