// Internal to platform/: the table of waitable objects and the machinery
// that waits on them.
//
// One process-wide lock (WaitCore::mu) guards the state of every waitable
// object, the handle table, the message queues and the hidden windows. A
// wait checks its objects and registers itself under that lock, so a signal
// can never fall between the check and the sleep. Sleepers block on a futex
// word of their own (Waiter::seq); a signaller bumps that word under the
// lock and wakes the sleeper after releasing it (WakeList).
#ifndef KYX_PLATFORM_WAIT_CORE_H_
#define KYX_PLATFORM_WAIT_CORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/waitable.h"

namespace kyx::platform::internal {

enum class ObjectKind { kEvent, kMutex, kSemaphore, kThread, kProcess, kNamedEvent, kQueue, kSend };

struct Waiter {
  std::atomic<uint32_t> seq{0};
};

// Wakes, once the lock is released, the waiters collected under it.
// Declare it before taking WaitCore::mu so that it outlives the lock.
class WakeList {
 public:
  WakeList() = default;
  ~WakeList() { WakeAll(); }
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  void Add(const std::shared_ptr<Waiter>& waiter);
  void WakeAll();

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
};

enum class EventOperation { kSet, kReset, kPulse };

class WaitObject {
 public:
  explicit WaitObject(ObjectKind kind) : kind_(kind) {}
  virtual ~WaitObject() = default;
  WaitObject(const WaitObject&) = delete;
  WaitObject& operator=(const WaitObject&) = delete;

  ObjectKind kind() const { return kind_; }

  // All below run with WaitCore::mu held.
  // Whether a wait by thread `tid` (sleeping on `waiter`) is satisfied now.
  virtual bool Ready(uint32_t tid, const Waiter* waiter) const = 0;
  // Takes what Ready found. Returns true when the object was an abandoned
  // mutex.
  virtual bool Acquire(uint32_t tid, const Waiter* waiter) {
    (void)tid;
    (void)waiter;
    return false;
  }
  // Objects whose state lives outside the process (named events) may lose a
  // race for what Ready saw: TryAcquire then fails and the wait goes on.
  // Undo gives back what a successful TryAcquire took (wait all rolls back
  // when a later shared object fails). Local objects never fail.
  virtual bool shared() const { return false; }
  virtual bool TryAcquire(uint32_t tid, const Waiter* waiter, bool* abandoned) {
    *abandoned = Acquire(tid, waiter);
    return true;
  }
  virtual void Undo(WakeList* wake) { (void)wake; }
  // Set/Reset/Pulse for the event kinds; others refuse.
  virtual ErrorCode DoEventOperation(EventOperation op, WakeList* wake) {
    (void)op;
    (void)wake;
    return kErrorInvalidHandle;
  }
  // Called right after a wait registered a waiter here, before it checks
  // the object again; what it wakes is woken once the lock is released.
  virtual void OnWaiterAdded(WakeList* wake) { (void)wake; }
  // Called when a wait that registered `waiter` ends.
  virtual void OnWaiterLeft(const Waiter* waiter) { (void)waiter; }

  void AddWaiter(const std::shared_ptr<Waiter>& waiter) { waiters_.push_back(waiter); }
  void RemoveWaiter(const Waiter* waiter);
  // Wakes every registered waiter (each re-checks).
  void WakeWaiters(WakeList* wake);
  const std::vector<std::shared_ptr<Waiter>>& waiters() const { return waiters_; }

 private:
  ObjectKind kind_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// An object that becomes signalled once and stays so (threads, processes).
class DoneObject : public WaitObject {
 public:
  explicit DoneObject(ObjectKind kind) : WaitObject(kind) {}
  bool Ready(uint32_t, const Waiter*) const override { return done_; }
  bool done() const { return done_; }
  void MarkDone(WakeList* wake) {
    done_ = true;
    WakeWaiters(wake);
  }

 private:
  bool done_ = false;
};

class WaitCore {
 public:
  // The one instance; never destroyed, so that threads ending during process
  // exit can still use it.
  static WaitCore& Get();

  std::mutex mu;

  // Enters `object` in the handle table (locks mu).
  Handle Insert(std::shared_ptr<WaitObject> object);
  // With mu held: the live object of `handle`, or null.
  std::shared_ptr<WaitObject> FindLocked(Handle handle) const;
  // Takes `handle` out of the table (locks mu); null when unknown.
  std::shared_ptr<WaitObject> Remove(Handle handle);

 private:
  WaitCore() = default;
  uint64_t next_ = 0x100;
  std::unordered_map<uint64_t, std::shared_ptr<WaitObject>> table_;
};

// Blocks until `waiter->seq` differs from `seen` or `timeout_ms` passes
// (kInfinite: no limit). May return early; callers re-check.
void FutexWait(std::atomic<uint32_t>* word, uint32_t seen, uint32_t timeout_ms, bool shared);
void FutexWake(std::atomic<uint32_t>* word, bool shared, int count);
// FutexWait on a word of this process, after a bounded adaptive spin that
// polls the word (platform/spin_wait.h): the wait ends as the sleep would,
// only sooner when the wake-up comes within the spin.
void SpinThenWait(std::atomic<uint32_t>* word, uint32_t seen, uint32_t timeout_ms);

// The general wait. `extra` is an object not in the handle table (a
// message queue, a pending send) that ends the wait as kMessage with index
// handles.size() when Ready.
WaitResult WaitObjects(std::span<const Handle> handles, bool wait_all, uint32_t timeout_ms,
                       const std::shared_ptr<WaitObject>& extra);

// Per-thread state of the platform layer. Created on first use; its
// destructor (thread exit) runs the clean-up unless it already ran.
struct ThreadState {
  uint32_t tid = 0;
  bool cleaned = false;
  std::vector<std::weak_ptr<WaitObject>> owned_mutexes;  // under mu
  std::shared_ptr<WaitObject> queue;                     // set under mu
  ThreadState();
  ~ThreadState();
  // Destroys the thread's windows and queue, abandons its mutexes.
  void Cleanup();
};
ThreadState& CurrentThreadState();

// messages.cc: the calling thread's queue, created when `create`.
std::shared_ptr<WaitObject> CurrentQueue(bool create);
// messages.cc: destroys the calling thread's windows and queue.
void DestroyCurrentThreadQueue();
// wait_core.cc: gives up the mutexes the calling thread holds.
void AbandonCurrentThreadMutexes();

}  // namespace kyx::platform::internal

#endif  // KYX_PLATFORM_WAIT_CORE_H_
