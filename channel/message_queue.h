// MessageQueue<T>: the queue through which threads hand reference-counted
// work items to one owner thread (connection events, outgoing frames,
// session and side-channel messages, dispatcher events), and
// MessageQueueEvent, the small generic item of the event queues.
//
// Any thread may post; only the owner (the thread that last started the
// queue) takes items out and only the owner blocks. The owner's loop is:
// Get; a null result means nothing to do now (the queue was stopped, or a
// wake-up stood for posts already taken), so check IsRunning and your own
// stop conditions before calling Get again. One wake-up may stand for
// several posts: keep taking items until Get returns null or the queue is
// empty.
//
// Locking: Post, Start, Stop and Clear hold the queue's mutex while they
// touch the flags and the container; Get holds it only while it removes the
// front element, never while it waits. The wake-up behaves as an auto-reset
// event, set after the mutex is released. IsEmpty and IsRunning read atomics
// without the lock: hints for the owner, never torn or racy.
//
// Every frame and event of a channel passes through one of these queues, so
// they sit on plain process-local primitives (std::mutex and a condition
// variable) rather than on the platform's handle-based objects, whose every
// operation goes through one process-wide table: nothing here is ever
// waited on together with other handles.
#ifndef KYX_CHANNEL_MESSAGE_QUEUE_H_
#define KYX_CHANNEL_MESSAGE_QUEUE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "foundation/qx_event.h"
#include "foundation/qx_mutex.h"
#include "foundation/rc_object.h"
#include "platform/spin_wait.h"
#include "platform/thread.h"

namespace kyx {

// The owner id of a queue that was never started.
inline constexpr uint32_t kNoQueueOwner = 0xFFFFFFFFu;

// T is an RCObject; every queued element holds one reference.
template <class T>
class MessageQueue {
 public:
  // Not running, no owner, empty. Posts before the first Start succeed only
  // with acceptWhileStopped.
  explicit MessageQueue(bool acceptWhileStopped) : acceptWhileStopped_(acceptWhileStopped) {}
  // Drops every queued reference.
  virtual ~MessageQueue() = default;
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Appends `item` and wakes the owner; true. A queue that is not running
  // and does not accept while stopped refuses: false, and the item's
  // reference is dropped here. Any thread, the owner included.
  virtual bool Post(RCPtr<T> item) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!running_.load(std::memory_order_relaxed) && !acceptWhileStopped_) return false;
      items_.push_back(std::move(item));
      count_.store(items_.size(), std::memory_order_release);
    }
    Signal();
    return true;
  }

  // The front element (its reference moves to the caller), or null. On the
  // owner: waits (once, without limit) while the queue is empty and running.
  // On any other thread: null at once, never blocking.
  virtual RCPtr<T> Get() {
    if (platform::CurrentThreadId() != owner_.load(std::memory_order_acquire)) return nullptr;
    if (IsEmpty() && IsRunning()) Wait(kQXInfinite);
    std::lock_guard<std::mutex> hold(mutex_);
    if (items_.empty()) return nullptr;
    RCPtr<T> front = std::move(items_.front());
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_release);
    return front;
  }

  virtual bool IsEmpty() { return count_.load(std::memory_order_acquire) == 0; }
  virtual bool IsRunning() { return running_.load(std::memory_order_acquire); }

  // When not running: clears the accept-while-stopped flag, starts, and
  // makes the calling thread the owner. When running: changes nothing.
  virtual void Start() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (running_.load(std::memory_order_relaxed)) return;
    acceptWhileStopped_ = false;
    owner_.store(platform::CurrentThreadId(), std::memory_order_release);
    running_.store(true, std::memory_order_release);
  }

  // Stores acceptWhileStopped; when running, stops and (from a thread other
  // than the owner) wakes an owner blocked in Get. Elements stay queued.
  virtual void Stop(bool acceptWhileStopped) {
    bool wasRunning;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      acceptWhileStopped_ = acceptWhileStopped;
      wasRunning = running_.exchange(false, std::memory_order_acq_rel);
    }
    if (wasRunning && platform::CurrentThreadId() != owner_.load(std::memory_order_acquire)) {
      Signal();
    }
  }

  // The owner's thread id; kNoQueueOwner before the first Start.
  virtual uint32_t GetThreadId() { return owner_.load(std::memory_order_acquire); }

  // Drops every queued element, front first, and resets the wake-up.
  virtual void Clear() {
    std::deque<RCPtr<T>> dropped;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      dropped.swap(items_);
      count_.store(0, std::memory_order_release);
      std::lock_guard<std::mutex> wake(wakeMutex_);
      wakeSet_.store(false, std::memory_order_relaxed);
    }
    // Released outside the lock, front first: a dying element may post.
    while (!dropped.empty()) dropped.pop_front();
  }

  virtual void Signal() {
    {
      std::lock_guard<std::mutex> wake(wakeMutex_);
      wakeSet_.store(true, std::memory_order_release);
    }
    // No system call when the owner is spinning (not yet waiting on wakeCv_).
    wakeCv_.notify_one();
  }

  // On the owner: waits for the wake-up for at most timeoutMs (kQXInfinite:
  // without limit). Elsewhere: returns at once. Reports nothing.
  virtual void Wait(uint32_t timeoutMs) {
    if (platform::CurrentThreadId() != owner_.load(std::memory_order_acquire)) return;
    if (wakeSet_.load(std::memory_order_acquire) || timeoutMs == 0) {
      TakeWakeUp(timeoutMs);
      return;
    }
    // Work comes in quick succession while a channel is busy: a bounded,
    // adaptive poll of the wake-up first (platform/spin_wait.h), then the
    // sleep as before.
    platform::SpinningWait spin;
    const uint64_t most =
        timeoutMs == kQXInfinite ? UINT64_MAX : static_cast<uint64_t>(timeoutMs) * 1000000;
    spin.Spin([this] { return wakeSet_.load(std::memory_order_acquire); }, most);
    TakeWakeUp(timeoutMs);
  }

 private:
  // Waits for the wake-up (at most timeoutMs) and consumes it.
  void TakeWakeUp(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> wake(wakeMutex_);
    auto set = [this] { return wakeSet_.load(std::memory_order_relaxed); };
    if (timeoutMs == kQXInfinite) {
      wakeCv_.wait(wake, set);
    } else if (!wakeCv_.wait_for(wake, std::chrono::milliseconds(timeoutMs), set)) {
      return;
    }
    wakeSet_.store(false, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> owner_{kNoQueueOwner};
  std::mutex mutex_;
  // The wake-up: set by Signal, consumed by one Wait.
  std::mutex wakeMutex_;
  std::condition_variable wakeCv_;
  // Written under wakeMutex_; read without it only by the owner's spin.
  std::atomic<bool> wakeSet_{false};
  bool acceptWhileStopped_;  // guarded by mutex_
  std::atomic<bool> running_{false};
  std::deque<RCPtr<T>> items_;  // guarded by mutex_
  std::atomic<size_t> count_{0};
};

// A generic event: a kind and two plain values whose meaning the kind
// defines (numbers, or pointers whose ownership the kind states). Owns
// nothing itself. Created with no reference; the first RCPtr holds it.
class MessageQueueEvent : public RCObject {
 public:
  MessageQueueEvent(uint32_t kind, uint64_t first, uint64_t second)
      : kind(kind), first(first), second(second) {}

  uint32_t kind;
  uint64_t first;
  uint64_t second;

 protected:
  ~MessageQueueEvent() override = default;
};

}  // namespace kyx

#endif  // KYX_CHANNEL_MESSAGE_QUEUE_H_
