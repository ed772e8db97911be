// A test fixture that runs the default poll loop for class 0 on a thread of
// its own, as the socket library's poll thread does, and ends it at teardown.
#ifndef KYX_LIB_ASYNCSOCKET_TESTING_POLL_LOOP_FIXTURE_H_
#define KYX_LIB_ASYNCSOCKET_TESTING_POLL_LOOP_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "lib/pollDefault/poll.h"

namespace kyx::testing {

class PollLoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Poll_InstallDefault();
    exit_ = false;
    loop_ = std::thread([this] {
      loopThread_ = std::this_thread::get_id();
      Poll_RunLoop(true, &exit_, POLL_CLASS_MAIN);
    });
  }
  void TearDown() override {
    exit_ = true;
    // A timer due now wakes the loop's wait, so it sees the flag at once.
    Poll_AddCallback(
        POLL_CS_MAIN, 0, [](void*) {}, nullptr, POLL_REALTIME, 0, nullptr);
    loop_.join();
    Poll_Exit();
  }

  // Waits until done() holds (checked every millisecond), for at most
  // timeoutMs. True when it held.
  static bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::thread::id loopThread() const { return loopThread_.load(); }

 private:
  std::atomic<bool> exit_{false};
  std::thread loop_;
  std::atomic<std::thread::id> loopThread_{};
};

}  // namespace kyx::testing

#endif  // KYX_LIB_ASYNCSOCKET_TESTING_POLL_LOOP_FIXTURE_H_
