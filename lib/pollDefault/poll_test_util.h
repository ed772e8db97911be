// Test helpers: a thread that runs the poll loop for class 0 until stopped.

#ifndef KYX_LIB_POLLDEFAULT_POLL_TEST_UTIL_H_
#define KYX_LIB_POLLDEFAULT_POLL_TEST_UTIL_H_

#include <atomic>
#include <thread>

#include "lib/pollDefault/poll.h"

namespace kyx::testing {

inline void PollNothing(void*) {}

class PollLoopThread {
 public:
  PollLoopThread() : thread_([this] { Poll_RunLoop(true, &exit_, POLL_CLASS_MAIN); }) {}
  ~PollLoopThread() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    exit_ = true;
    // A new first timer wakes a waiting loop at once.
    Poll_AddCallback(POLL_CS_MAIN, 0, PollNothing, nullptr, POLL_REALTIME, 0, nullptr);
    thread_.join();
  }

 private:
  std::atomic<bool> exit_{false};
  std::thread thread_;
};

}  // namespace kyx::testing

#endif  // KYX_LIB_POLLDEFAULT_POLL_TEST_UTIL_H_
