// Threads as waitable objects.
//
// A Thread runs one function on a new operating-system thread. Its handle
// (platform/waitable.h) becomes signalled once the thread has ended and
// everything it owned in platform/ is cleaned up: its hidden windows are
// destroyed (their pending messages handed to their clean-up hooks), its
// message queue is gone and the mutexes it held are abandoned.
//
// Threads not started through this class (the host's own threads) get the
// same clean-up when they exit.
#ifndef KYX_PLATFORM_THREAD_H_
#define KYX_PLATFORM_THREAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/waitable.h"

namespace kyx::platform {

// The id of the calling thread: a 32-bit number, unique among the live
// threads of the machine (the kernel thread id), never 0.
uint32_t CurrentThreadId();

// Names the calling thread for debuggers and process listings. The kernel
// keeps the first 15 bytes; the full name is kept here (GetThreadName).
void SetCurrentThreadName(std::string_view name);

// Names thread `thread_id` of this process. false when no such thread.
bool SetThreadName(uint32_t thread_id, std::string_view name);

// The full name last given to thread `thread_id` of this process through the
// two functions above; for a thread never named here, the kernel's name.
// Empty when there is no such thread.
std::string GetThreadName(uint32_t thread_id);

class Thread {
 public:
  // Starts `body` on a new thread named `name`. On success returns
  // kErrorSuccess and fills *out (which must not hold a running thread);
  // on failure *out is unchanged and the code says why.
  // Thread id and handle are valid before the new thread runs. `body` must
  // not throw (an escaping exception ends the process, as with any thread).
  // `stack_bytes` 0 gives the system's default stack; any other size is
  // raised to the system's minimum and rounded up to whole pages.
  static ErrorCode Start(std::string name, std::function<void()> body, Thread* out,
                         size_t stack_bytes = 0);

  Thread();
  // Closes the handle. A thread that has ended is joined; one that still
  // runs keeps running on its own (as a closed handle leaves a running
  // thread alone).
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool started() const { return static_cast<bool>(handle_); }
  // Signalled once the thread has ended; null before Start.
  Handle handle() const { return handle_; }
  // The thread's id (0 before Start).
  uint32_t id() const { return id_; }
  // Waits up to `timeout_ms` for the thread to end. true when it has ended.
  // false on time-out, when not started, and when called on the thread
  // itself (a thread cannot wait for its own end).
  bool Join(uint32_t timeout_ms = kInfinite);

 private:
  struct Control;
  std::shared_ptr<Control> control_;
  Handle handle_;
  uint32_t id_ = 0;
};

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_THREAD_H_
