// Waitable objects: events, mutexes, semaphores, and the waits over them.
//
// Every kernel-style object lives in one process-wide table and is named by a
// Handle, an opaque 64-bit value that is never reused within the process.
// An operation on a Handle that is unknown, already closed, or of another
// kind fails with kErrorInvalidHandle; a Handle is never dereferenced.
//
// The owner classes (Event, Mutex, Semaphore) create an object and close it
// when destroyed. Their handle() may be passed to the wait functions and to
// other threads; another thread must not use it after the owner is gone.
//
// Threads (platform/thread.h) and child processes (platform/process.h) are
// waitable too: their handle becomes signalled when they have ended.
//
// All functions here may be called from any thread.
#ifndef KYX_PLATFORM_WAITABLE_H_
#define KYX_PLATFORM_WAITABLE_H_

#include <cstdint>
#include <span>

#include "platform/error.h"

namespace kyx::platform {

// Time-out meaning "no time-out".
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Most handles one wait may name.
inline constexpr uint32_t kMaximumWaitObjects = 64;

// An opaque object name. The default value (0) is the null handle: every
// operation on it fails with kErrorInvalidHandle.
struct Handle {
  uint64_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(Handle, Handle) = default;
};

// Closes a handle obtained from a function of platform/ that hands over
// ownership (Event::Release and the like). kErrorInvalidHandle when the
// handle is unknown or already closed. Waits that are in progress on the
// object are not disturbed: they keep the object alive until they return.
ErrorCode CloseHandle(Handle handle);

// A second handle to the object that `handle` names, closed on its own
// (CloseHandle): the object lives while either is open. kErrorInvalidHandle
// when `handle` is unknown or closed.
ErrorCode DuplicateHandle(Handle handle, Handle* duplicate);

// Sets an event (auto reset: releases one waiter, or stays set until one
// wait consumes it; manual reset: stays set until reset). Errors:
// kErrorInvalidHandle when `handle` is not a live event.
ErrorCode SetEvent(Handle handle);
// Clears an event. Errors as SetEvent.
ErrorCode ResetEvent(Handle handle);
// Releases the waiters present at the moment of the call (manual reset: all
// of them; auto reset: one) and leaves the event cleared. A pulse with no
// waiter has no effect. Errors as SetEvent.
ErrorCode PulseEvent(Handle handle);
// Releases one level of ownership of a mutex held by the calling thread.
// kErrorNotOwner when the caller does not hold it.
ErrorCode ReleaseMutex(Handle handle);
// Adds `count` (> 0) to a semaphore; the previous count goes to *previous
// when it is not null. kErrorTooManyPosts when the count would exceed the
// maximum (nothing changes); kErrorInvalidParameter for count 0.
ErrorCode ReleaseSemaphore(Handle handle, uint32_t count, uint32_t* previous);

// An event, manual or automatic reset.
class Event {
 public:
  enum class Reset { kAuto, kManual };
  // Creates the event. On the (rare) failure to create it, valid() is false
  // and every operation fails with kErrorInvalidHandle.
  explicit Event(Reset reset, bool initially_set = false);
  // Takes over `handle` (which must name an event, else valid() is false and
  // the handle is left alone); the destructor closes it.
  static Event Adopt(Handle handle);
  ~Event();
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool valid() const { return static_cast<bool>(handle_); }
  Handle handle() const { return handle_; }
  // Gives up ownership: the caller must CloseHandle the result.
  Handle Release();

  ErrorCode Set() { return SetEvent(handle_); }
  ErrorCode ResetNow() { return ResetEvent(handle_); }
  ErrorCode Pulse() { return PulseEvent(handle_); }

 private:
  Event() = default;
  Handle handle_;
};

// A recursive mutex owned by the thread that acquired it (through one of the
// wait functions). The owner may acquire it again and must release it as
// often. When the owner thread ends while holding it, the mutex is
// abandoned: the next wait that acquires it reports kAbandoned (the new
// owner holds it once).
class Mutex {
 public:
  // Creates the mutex, owned once by the calling thread when
  // `initially_owned`.
  explicit Mutex(bool initially_owned = false);
  ~Mutex();
  Mutex(Mutex&& other) noexcept;
  Mutex& operator=(Mutex&& other) noexcept;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  bool valid() const { return static_cast<bool>(handle_); }
  Handle handle() const { return handle_; }
  ErrorCode Unlock() { return ReleaseMutex(handle_); }

 private:
  Handle handle_;
};

// A counting semaphore: signalled while its count is above zero; each wait
// that it satisfies takes one from the count.
class Semaphore {
 public:
  // initial <= maximum, maximum >= 1; otherwise valid() is false.
  Semaphore(uint32_t initial, uint32_t maximum);
  ~Semaphore();
  Semaphore(Semaphore&& other) noexcept;
  Semaphore& operator=(Semaphore&& other) noexcept;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  bool valid() const { return static_cast<bool>(handle_); }
  Handle handle() const { return handle_; }
  ErrorCode Post(uint32_t count = 1, uint32_t* previous = nullptr) {
    return ReleaseSemaphore(handle_, count, previous);
  }

 private:
  Handle handle_;
};

// The outcome of a wait.
struct WaitResult {
  enum class Status {
    kSignaled,   // handle `index` satisfied the wait (wait all: index 0)
    kAbandoned,  // as kSignaled, but `index` was an abandoned mutex
    kMessage,    // message-aware wait only: input is queued; index = count
    kTimeout,    // nothing happened within the time-out
    kFailed,     // see `error`
  };
  Status status = Status::kFailed;
  uint32_t index = 0;
  ErrorCode error = kErrorSuccess;
};

// Waits until one handle (wait_all false) or every handle at once (wait_all
// true) is signalled, or `timeout_ms` has passed (0: test only, never block;
// kInfinite: no limit). Acquiring has the objects' effect: an auto-reset
// event is cleared, a semaphore's count drops by one, a mutex becomes owned
// by the caller. Wait any reports the lowest signalled index. Wait all
// acquires all objects in one step or none.
// Fails (kFailed) with kErrorInvalidParameter for no handles, more than
// kMaximumWaitObjects, or a handle named twice in a wait all; with
// kErrorInvalidHandle when a handle is not a live waitable object.
WaitResult WaitForMultiple(std::span<const Handle> handles, bool wait_all, uint32_t timeout_ms);

// WaitForMultiple over one handle.
WaitResult WaitForOne(Handle handle, uint32_t timeout_ms);

// As WaitForMultiple, and also returns kMessage (index = handles.size())
// when the calling thread's message queue (platform/messages.h) holds input:
// a posted message that Peek or Get could retrieve, a message sent by
// another thread, or a quit request. Input that was queued before the call
// counts ("input available"): a check-then-wait loop never misses a post.
// `handles` may be empty. With wait_all, the wait ends when every handle is
// signalled or when input is queued. Creates the caller's queue if needed.
WaitResult WaitForMultipleOrMessage(std::span<const Handle> handles, bool wait_all,
                                    uint32_t timeout_ms);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_WAITABLE_H_
