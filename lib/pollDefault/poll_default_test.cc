#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/preference.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/pollDefault/poll.h"
#include "lib/pollDefault/poll_default.h"
#include "lib/pollDefault/poll_test_util.h"
#include "lib/user/userlock.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/thread.h"
#include "platform/waitable.h"

namespace {

using kyx::testing::PollLoopThread;

#if defined(KYX_SANITIZER_thread) || defined(KYX_SANITIZER_address)
// Instrumented code makes each retry several times dearer.
constexpr double kCpuBound = 1.5;
#else
constexpr double kCpuBound = 1.0;
#endif

int64_t NowUs() {
  return static_cast<int64_t>(kyx::platform::MonotonicNs() / 1000);
}

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs single passes on this thread until done() or the pass limit.
template <typename Done>
void RunPassesUntil(Done done, int maxPasses = 100000) {
  for (int i = 0; i < maxPasses && !done(); ++i) Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
}

class PollDefaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kyx::testing::ClearCapturedLogLines();
    Poll_InstallDefault();
  }
  void TearDown() override { Poll_Exit(); }
};

void CountCall(void* data) {
  static_cast<std::atomic<int>*>(data)->fetch_add(1);
}

TEST_F(PollDefaultTest, OneShotTimerRunsOnceAtTheNextPass) {
  std::atomic<int> calls{0};
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, 0, CountCall, &calls, POLL_REALTIME, 0, nullptr));
  Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(1, calls.load());
  for (int i = 0; i < 3; ++i) Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(1, calls.load());
  EXPECT_FALSE(Poll_RemoveCallback(POLL_CS_MAIN, 0, CountCall, &calls, POLL_REALTIME));
}

// The client road and the agent road install and exit on their own in one
// process: a second install must not drop what the first one's users have
// registered, and the first exit must leave the loop to the other.
TEST_F(PollDefaultTest, SecondInstallAndFirstExitKeepTheLoop) {
  std::atomic<int> calls{0};
  ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall,
                                                  &calls, POLL_REALTIME, 1000, nullptr));
  Poll_InstallDefault();
  RunPassesUntil([&] { return calls.load() >= 2; });
  EXPECT_GE(calls.load(), 2);
  Poll_Exit();
  int before = calls.load();
  RunPassesUntil([&] { return calls.load() > before; });
  EXPECT_GT(calls.load(), before);
  EXPECT_TRUE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_REALTIME));
}

TEST_F(PollDefaultTest, PeriodicTimerRepeatsUntilRemoved) {
  std::atomic<int> calls{0};
  ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall,
                                                  &calls, POLL_REALTIME, 1000, nullptr));
  RunPassesUntil([&] { return calls.load() >= 5; });
  EXPECT_GE(calls.load(), 5);
  EXPECT_TRUE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_REALTIME));
  int seen = calls.load();
  for (int i = 0; i < 3; ++i) Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(seen, calls.load());
}

struct Fired {
  std::mutex lock;
  std::vector<int> order;
  std::vector<int64_t> at;
};

struct TimerProbe {
  Fired* fired;
  int index;
};

void RecordFire(void* data) {
  auto* probe = static_cast<TimerProbe*>(data);
  std::lock_guard<std::mutex> hold(probe->fired->lock);
  probe->fired->order.push_back(probe->index);
  probe->fired->at.push_back(NowUs());
}

// 10,000 one-shot timers with random due times fire in due order, never
// early, and within a generous lateness bound.
TEST_F(PollDefaultTest, TenThousandTimersFireInOrder) {
  constexpr int kTimers = 10000;
  constexpr int64_t kBaseUs = 300000;
  constexpr int64_t kSpreadUs = 700000;
  constexpr int64_t kLateBoundUs = 250000;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> delay(kBaseUs, kBaseUs + kSpreadUs);
  Fired fired;
  std::vector<TimerProbe> probes(kTimers);
  // The implementation's due time lies between these two estimates.
  std::vector<int64_t> lowDue(kTimers), highDue(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    probes[i] = {&fired, i};
    int64_t d = delay(rng);
    lowDue[i] = NowUs() + d;
    ASSERT_EQ(POLL_STATUS_SUCCESS,
              Poll_AddCallback(POLL_CS_MAIN, 0, RecordFire, &probes[i], POLL_REALTIME, d, nullptr));
    highDue[i] = NowUs() + d;
  }
  {
    PollLoopThread loop;
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> hold(fired.lock);
        if (fired.order.size() == kTimers) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(static_cast<size_t>(kTimers), fired.order.size());
  int outOfOrder = 0, early = 0, late = 0;
  for (int k = 0; k < kTimers; ++k) {
    int i = fired.order[k];
    if (k > 0 && lowDue[fired.order[k - 1]] > highDue[i]) ++outOfOrder;
    if (fired.at[k] < lowDue[i]) ++early;
    if (fired.at[k] > highDue[i] + kLateBoundUs) ++late;
  }
  EXPECT_EQ(0, outOfOrder);
  EXPECT_EQ(0, early);
  EXPECT_EQ(0, late);
}

// Equal keys run newest first (order number 0 puts an entry first).
TEST_F(PollDefaultTest, EqualOrderRunsNewestFirst) {
  Fired fired;
  TimerProbe first{&fired, 1}, second{&fired, 2};
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, 0, RecordFire, &first, POLL_MAIN_LOOP, 0, nullptr));
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, 0, RecordFire, &second, POLL_MAIN_LOOP, 0, nullptr));
  Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
  ASSERT_EQ(2u, fired.order.size());
  EXPECT_EQ(2, fired.order[0]);
  EXPECT_EQ(1, fired.order[1]);
}

TEST_F(PollDefaultTest, RemovalMatchesTheWholeRegistration) {
  std::atomic<int> calls{0};
  struct Case {
    PollFlags flags;
    void* data;
    PollClassSet classSet;
  };
  ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall,
                                                  &calls, POLL_REALTIME, 1000000, nullptr));
  int other = 0;
  const Case misses[] = {
      {0, &calls, POLL_CS_MAIN},                                    // periodic bit missing
      {POLL_FLAG_PERIODIC | POLL_FLAG_READ, &calls, POLL_CS_MAIN},  // an extra bit
      {POLL_FLAG_PERIODIC, &other, POLL_CS_MAIN},                   // other client data
      {POLL_FLAG_PERIODIC, &calls, POLL_CS_MAIN | 2},               // other class set
  };
  for (const Case& c : misses) {
    EXPECT_FALSE(Poll_RemoveCallback(c.classSet, c.flags, CountCall, c.data, POLL_REALTIME));
  }
  EXPECT_FALSE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_DEVICE));
  EXPECT_TRUE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_REALTIME));
}

TEST_F(PollDefaultTest, OneRemovalRemovesOnlyTheFirstOfTwinRegistrations) {
  std::atomic<int> calls{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(POLL_STATUS_SUCCESS,
              Poll_AddCallback(POLL_CS_MAIN, 0, CountCall, &calls, POLL_MAIN_LOOP, 1, nullptr));
  }
  EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, 0, CountCall, &calls, POLL_MAIN_LOOP));
  Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(1, calls.load());
}

struct BusyProbe {
  std::atomic<int> calls{0};
  MXUserRecLock* lock = nullptr;
};

void CountBusy(void* data) {
  auto* p = static_cast<BusyProbe*>(data);
  EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(p->lock));  // runs under its own lock
  p->calls.fetch_add(1);
}

// Holds a recursive lock on another thread until released.
class LockHolder {
 public:
  explicit LockHolder(MXUserRecLock* lock) : lock_(lock) {
    thread_ = std::thread([this] {
      MXUser_AcquireRecLock(lock_);
      held_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      MXUser_ReleaseRecLock(lock_);
    });
    while (!held_) std::this_thread::yield();
  }
  ~LockHolder() { Release(); }
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  MXUserRecLock* lock_;
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

TEST_F(PollDefaultTest, BusyOneShotWaitsForItsLock) {
  BusyProbe probe;
  probe.lock = MXUser_CreateRecLock("busy", 0);
  {
    LockHolder holder(probe.lock);
    ASSERT_EQ(POLL_STATUS_SUCCESS,
              Poll_AddCallback(POLL_CS_MAIN, 0, CountBusy, &probe, POLL_REALTIME, 0, probe.lock));
    for (int i = 0; i < 20; ++i) Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
    EXPECT_EQ(0, probe.calls.load());
  }
  RunPassesUntil([&] { return probe.calls.load() > 0; }, 100);
  EXPECT_EQ(1, probe.calls.load());
  MXUser_DestroyRecLock(probe.lock);
}

// A callback whose lock is held elsewhere is retried with throttling: the
// loop and the socket thread do not spin while it starves.
TEST_F(PollDefaultTest, StarvedCallbacksDoNotSpin) {
  BusyProbe timerProbe, socketProbe;
  timerProbe.lock = MXUser_CreateRecLock("starvedTimer", 0);
  socketProbe.lock = MXUser_CreateRecLock("starvedSocket", 0);
  int fds[2];
  ASSERT_EQ(0, Poll_SocketPair(false, true, fds));
  ASSERT_EQ(1, send(fds[0], "x", 1, 0));  // stays readable: nobody reads it
  struct Case {
    const char* what;
    BusyProbe* probe;
    PollFlags flags;
    PollEventType type;
    intptr_t info;
  };
  const Case cases[] = {
      {"timer", &timerProbe, POLL_FLAG_PERIODIC, POLL_REALTIME, 0},
      {"socket", &socketProbe, POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ, POLL_DEVICE,
       fds[1]},
  };
  for (const Case& c : cases) {
    {
      LockHolder holder(c.probe->lock);
      ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, c.flags, CountBusy, c.probe,
                                                      c.type, c.info, c.probe->lock));
      PollLoopThread loop;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the first retries
      double cpu0 = CpuSeconds();
      int64_t wall0 = NowUs();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      double cpu = CpuSeconds() - cpu0;
      double wall = static_cast<double>(NowUs() - wall0) / 1e6;
      loop.Stop();
      EXPECT_EQ(0, c.probe->calls.load()) << c.what;
      // A spinning loop and socket thread would burn two processors;
      // throttled retries (a pause of 1 ms every 40th try for a socket, every
      // 10th for a timer) stay below one.
      EXPECT_LT(cpu, kCpuBound * wall) << c.what << ": cpu " << cpu << " s over " << wall << " s";
    }
    // Once the lock is free the callback runs.
    RunPassesUntil([&] { return c.probe->calls.load() > 0; }, 5000);
    EXPECT_GT(c.probe->calls.load(), 0) << c.what;
    EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, c.flags, CountBusy, c.probe, c.type));
  }
  close(fds[0]);
  close(fds[1]);
  MXUser_DestroyRecLock(timerProbe.lock);
  MXUser_DestroyRecLock(socketProbe.lock);
}

TEST_F(PollDefaultTest, SocketCallbacksSeeReadinessBothWays) {
  int fds[2];
  ASSERT_EQ(0, Poll_SocketPair(false, true, fds));
  std::atomic<int> reads{0}, rw{0};
  // Read-only on one end; nothing to read yet.
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ,
                             CountCall, &reads, POLL_DEVICE, fds[1], nullptr));
  // Read and write in one registration on the other end: it is writable at
  // once, and after the send below also readable: one call per report.
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_SOCKET | POLL_FLAG_READ | POLL_FLAG_WRITE,
                             CountCall, &rw, POLL_DEVICE, fds[0], nullptr));
  RunPassesUntil([&] { return rw.load() > 0; }, 2000);
  EXPECT_EQ(1, rw.load());  // one-shot
  EXPECT_EQ(0, reads.load());
  ASSERT_EQ(1, send(fds[0], "r", 1, 0));
  RunPassesUntil([&] { return reads.load() > 0; }, 2000);
  EXPECT_GE(reads.load(), 1);
  EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN,
                                  POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ, CountCall,
                                  &reads, POLL_DEVICE));
  close(fds[0]);
  close(fds[1]);
}

// A read callback that answers each byte with the next one: every batch
// depends on the socket thread having been told to look again after the
// previous one, whether the loop leaves after each pass or keeps looping.
struct PingPong {
  int fds[2] = {-1, -1};
  std::atomic<int> dispatches{0};
};

void ReadAndSendNext(void* data) {
  auto* p = static_cast<PingPong*>(data);
  char byte;
  if (recv(p->fds[1], &byte, 1, MSG_DONTWAIT) == 1) {
    p->dispatches.fetch_add(1);
    ASSERT_EQ(1, send(p->fds[0], &byte, 1, MSG_NOSIGNAL));
  }
}

TEST_F(PollDefaultTest, SocketBatchesKeepFlowing) {
  PingPong p;
  ASSERT_EQ(0, Poll_SocketPair(false, true, p.fds));
  constexpr PollFlags kFlags = POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ;
  ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, kFlags, ReadAndSendNext, &p,
                                                  POLL_DEVICE, p.fds[1], nullptr));
  ASSERT_EQ(1, send(p.fds[0], "x", 1, 0));
  // Deadlines only so that a lost wake-up fails instead of hanging (a pass
  // that sees nothing waits up to a second).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto before = [&deadline] { return std::chrono::steady_clock::now() < deadline; };
  // Single passes on this thread: each leaves right after its batch.
  while (p.dispatches.load() < 300 && before()) Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_GE(p.dispatches.load(), 300);
  {
    PollLoopThread loop;
    while (p.dispatches.load() < 600 && before()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(p.dispatches.load(), 600);
  }
  EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, kFlags, ReadAndSendNext, &p, POLL_DEVICE));
  close(p.fds[0]);
  close(p.fds[1]);
}

TEST_F(PollDefaultTest, BadSocketIsRefused) {
  std::atomic<int> calls{0};
  int fd = dup(0);
  close(fd);  // a descriptor number that is not open
  EXPECT_EQ(POLL_STATUS_FAILURE, Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_SOCKET | POLL_FLAG_READ,
                                                  CountCall, &calls, POLL_DEVICE, fd, nullptr));
}

TEST_F(PollDefaultTest, HandleCallbacksAndTheirLimits) {
  std::atomic<int> calls{0};
  kyx::platform::Event event(kyx::platform::Event::Reset::kAuto);
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_DEVICE,
                             static_cast<intptr_t>(event.handle().value), nullptr));
  // The same handle twice in one class.
  std::atomic<int> other{0};
  EXPECT_EQ(POLL_STATUS_FAILURE,
            Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &other, POLL_DEVICE,
                             static_cast<intptr_t>(event.handle().value), nullptr));
  event.Set();
  RunPassesUntil([&] { return calls.load() > 0; }, 100);
  EXPECT_EQ(1, calls.load());
  // Fill the table: 57 handles in all, then the 58th fails with status 3.
  std::vector<kyx::platform::Event> more;
  for (int i = 0; i < 57; ++i) more.emplace_back(kyx::platform::Event::Reset::kManual);
  for (int i = 0; i < 56; ++i) {
    ASSERT_EQ(POLL_STATUS_SUCCESS,
              Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &other, POLL_DEVICE,
                               static_cast<intptr_t>(more[i].handle().value), nullptr))
        << i;
  }
  EXPECT_EQ(POLL_STATUS_LIMIT_EXCEEDED,
            Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &other, POLL_DEVICE,
                             static_cast<intptr_t>(more[56].handle().value), nullptr));
  for (int i = 0; i < 56; ++i) {
    ASSERT_TRUE(
        Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &other, POLL_DEVICE));
  }
  EXPECT_TRUE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_DEVICE));
}

TEST_F(PollDefaultTest, WindowMessageWakesTheLoopAndIsDropped) {
  std::atomic<int> calls{0};
  kyx::platform::Event event(kyx::platform::Event::Reset::kManual);
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_DEVICE,
                             static_cast<intptr_t>(event.handle().value), nullptr));
  std::atomic<uint32_t> loopThread{0};
  std::atomic<bool> exit{false};
  std::thread loop([&] {
    kyx::platform::EnsureMessageQueue();
    loopThread = kyx::platform::CurrentThreadId();
    Poll_RunLoop(true, &exit, POLL_CLASS_MAIN);
  });
  while (loopThread.load() == 0) std::this_thread::yield();
  auto logged = [] {
    for (const auto& line : kyx::testing::CapturedLogLines()) {
      if (line.text.find("Ignoring windows message posted to non-UI thread.") == 0) return true;
    }
    return false;
  };
  // The message ends the wait, is removed and logged, and the loop goes on.
  ASSERT_EQ(kyx::platform::kErrorSuccess,
            kyx::platform::PostToThread(loopThread.load(), 0x400, 1, 2));
  for (int i = 0; i < 500 && !logged(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged());
  // A thread message is how a loop thread is told to look at its exit flag.
  exit = true;
  ASSERT_EQ(kyx::platform::kErrorSuccess,
            kyx::platform::PostToThread(loopThread.load(), 0x400, 0, 0));
  loop.join();
  EXPECT_EQ(0, calls.load());
  EXPECT_TRUE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_DEVICE));
}

// A one-shot socket callback whose lock is busy is registered anew and runs
// once the lock is free; a periodic handle callback whose lock was busy is
// fired at a later wait without its (auto-reset) event being set again.
TEST_F(PollDefaultTest, BusyDeviceCallbacksRunLater) {
  BusyProbe sockProbe, handleProbe;
  sockProbe.lock = MXUser_CreateRecLock("busySocket", 0);
  handleProbe.lock = MXUser_CreateRecLock("busyHandle", 0);
  int fds[2];
  ASSERT_EQ(0, Poll_SocketPair(false, true, fds));
  ASSERT_EQ(1, send(fds[0], "x", 1, 0));
  kyx::platform::Event event(kyx::platform::Event::Reset::kAuto);
  {
    LockHolder holdSock(sockProbe.lock);
    LockHolder holdHandle(handleProbe.lock);
    ASSERT_EQ(POLL_STATUS_SUCCESS,
              Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_SOCKET | POLL_FLAG_READ, CountBusy,
                               &sockProbe, POLL_DEVICE, fds[1], sockProbe.lock));
    ASSERT_EQ(
        POLL_STATUS_SUCCESS,
        Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountBusy, &handleProbe, POLL_DEVICE,
                         static_cast<intptr_t>(event.handle().value), handleProbe.lock));
    event.Set();
    // A short periodic timer keeps the passes short.
    ASSERT_EQ(POLL_STATUS_SUCCESS,
              Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, kyx::testing::PollNothing, nullptr,
                               POLL_REALTIME, 1000, nullptr));
    for (int i = 0; i < 50; ++i) Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
    EXPECT_EQ(0, sockProbe.calls.load());
    EXPECT_EQ(0, handleProbe.calls.load());
  }
  RunPassesUntil([&] { return sockProbe.calls.load() > 0 && handleProbe.calls.load() > 0; }, 5000);
  EXPECT_EQ(1, sockProbe.calls.load());  // one-shot: once
  EXPECT_EQ(1, handleProbe.calls.load());
  EXPECT_FALSE(Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_SOCKET | POLL_FLAG_READ, CountBusy,
                                   &sockProbe, POLL_DEVICE));
  EXPECT_TRUE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountBusy, &handleProbe, POLL_DEVICE));
  EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, kyx::testing::PollNothing,
                                  nullptr, POLL_REALTIME));
  close(fds[0]);
  close(fds[1]);
  MXUser_DestroyRecLock(sockProbe.lock);
  MXUser_DestroyRecLock(handleProbe.lock);
}

// The loop waits on its own duplicate of a registered handle: the owner
// may close its handle, and the callback still runs when the object is
// signalled (here through a second handle), until it is removed.
TEST_F(PollDefaultTest, ARegisteredHandleOutlivesItsOwnersClose) {
  std::atomic<int> calls{0};
  kyx::platform::Handle owner = kyx::platform::Event(kyx::platform::Event::Reset::kAuto).Release();
  kyx::platform::Handle other;
  ASSERT_EQ(kyx::platform::DuplicateHandle(owner, &other), kyx::platform::kErrorSuccess);
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_DEVICE,
                             static_cast<intptr_t>(owner.value), nullptr));
  ASSERT_EQ(kyx::platform::CloseHandle(owner), kyx::platform::kErrorSuccess);
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(kyx::platform::SetEvent(other), kyx::platform::kErrorSuccess);
    RunPassesUntil([&] { return calls.load() >= round; }, 1000);
    EXPECT_EQ(calls.load(), round);
  }
  EXPECT_TRUE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_DEVICE));
  kyx::platform::SetEvent(other);
  for (int i = 0; i < 20; ++i) Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(calls.load(), 3) << "removed: never called again";
  kyx::platform::CloseHandle(other);
  // A handle closed before it is registered is refused.
  EXPECT_EQ(POLL_STATUS_FAILURE,
            Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &calls, POLL_DEVICE,
                             static_cast<intptr_t>(owner.value), nullptr));
}

// A socket closed while still registered is dropped: its callback is never
// called and the loop goes on. A handle closed by its owner stays
// registered (the loop waits on its own duplicate) until it is removed.
TEST_F(PollDefaultTest, ClosedSocketsAndHandlesAreDropped) {
  std::atomic<int> sockCalls{0}, handleCalls{0}, ticks{0};
  int fds[2];
  ASSERT_EQ(0, Poll_SocketPair(false, true, fds));
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ,
                             CountCall, &sockCalls, POLL_DEVICE, fds[1], nullptr));
  auto* event = new kyx::platform::Event(kyx::platform::Event::Reset::kManual);
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &handleCalls, POLL_DEVICE,
                             static_cast<intptr_t>(event->handle().value), nullptr));
  ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall,
                                                  &ticks, POLL_REALTIME, 1000, nullptr));
  close(fds[1]);
  delete event;
  RunPassesUntil([&] { return ticks.load() > 50; });
  EXPECT_GT(ticks.load(), 50);
  EXPECT_EQ(0, sockCalls.load());
  EXPECT_EQ(0, handleCalls.load());
  EXPECT_TRUE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &handleCalls, POLL_DEVICE));
  EXPECT_TRUE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall, &ticks, POLL_REALTIME));
  close(fds[0]);
}

TEST_F(PollDefaultTest, RemoveOneByFunctionHandsBackTheClientData) {
  std::atomic<int> calls{0};
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, 0, CountCall, &calls, POLL_REALTIME, 1000000, nullptr));
  void* data = nullptr;
  EXPECT_TRUE(
      PollDefault_Impl()->RemoveOneByFunction(POLL_CS_MAIN, 0, CountCall, POLL_REALTIME, &data));
  EXPECT_EQ(&calls, data);
  EXPECT_FALSE(
      PollDefault_Impl()->RemoveOneByFunction(POLL_CS_MAIN, 0, CountCall, POLL_REALTIME, &data));
  EXPECT_TRUE(PollDefault_Impl()->IsLockingEnabled());
}

struct RaceProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> removed{false};
  std::atomic<int> callsAfterRemoval{0};
};

void RaceCallback(void* data) {
  auto* p = static_cast<RaceProbe*>(data);
  p->calls.fetch_add(1);
}

// Timers and socket callbacks are added and removed from another thread
// while the loop runs them; removal from inside a callback too. TSan and ASan
// watch for races and uses after free.
TEST_F(PollDefaultTest, RemovalRacesWithRunningCallbacks) {
  int fds[2];
  ASSERT_EQ(0, Poll_SocketPair(false, true, fds));
  ASSERT_EQ(1, send(fds[0], "x", 1, 0));  // keeps fds[1] readable
  PollLoopThread loop;
  constexpr PollFlags kSock = POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ;
  for (int round = 0; round < 300; ++round) {
    auto* timer = new RaceProbe;
    auto* sock = new RaceProbe;
    ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, RaceCallback,
                                                    timer, POLL_REALTIME, 0, nullptr));
    ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, kSock, RaceCallback, sock,
                                                    POLL_DEVICE, fds[1], nullptr));
    if (round % 3 == 0) std::this_thread::yield();
    EXPECT_TRUE(
        Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, RaceCallback, timer, POLL_REALTIME));
    EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, kSock, RaceCallback, sock, POLL_DEVICE));
    // A call that had begun before the removal may still be running; a
    // one-shot timer after it, on the same loop thread, runs after it ended.
    std::atomic<int> fence{0};
    ASSERT_EQ(POLL_STATUS_SUCCESS,
              Poll_AddCallback(POLL_CS_MAIN, 0, CountCall, &fence, POLL_REALTIME, 0, nullptr));
    while (fence.load() == 0) std::this_thread::yield();
    int t = timer->calls.load(), s = sock->calls.load();
    std::atomic<int> fence2{0};
    ASSERT_EQ(POLL_STATUS_SUCCESS,
              Poll_AddCallback(POLL_CS_MAIN, 0, CountCall, &fence2, POLL_REALTIME, 0, nullptr));
    while (fence2.load() == 0) std::this_thread::yield();
    EXPECT_EQ(t, timer->calls.load());  // never called again once removed
    EXPECT_EQ(s, sock->calls.load());
    delete timer;
    delete sock;
  }
  loop.Stop();
  close(fds[0]);
  close(fds[1]);
}

struct SelfRemover {
  std::atomic<int> calls{0};
};

void RemoveMyself(void* data) {
  auto* p = static_cast<SelfRemover*>(data);
  p->calls.fetch_add(1);
  EXPECT_TRUE(
      Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, RemoveMyself, p, POLL_REALTIME));
}

TEST_F(PollDefaultTest, CallbackMayRemoveItself) {
  SelfRemover p;
  ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, RemoveMyself,
                                                  &p, POLL_REALTIME, 0, nullptr));
  for (int i = 0; i < 5; ++i) Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(1, p.calls.load());
}

// Exit ends the socket threads (blocked in poll) and frees registrations
// that are still in place without calling them.
TEST(PollDefaultLifecycleTest, ExitWithRegistrationsInPlace) {
  for (int round = 0; round < 3; ++round) {
    Poll_InstallDefault();
    int fds[2];
    ASSERT_EQ(0, Poll_SocketPair(false, true, fds));
    std::atomic<int> calls{0};
    ASSERT_EQ(POLL_STATUS_SUCCESS,
              Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ,
                               CountCall, &calls, POLL_DEVICE, fds[1], nullptr));
    ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCall,
                                                    &calls, POLL_REALTIME, 1000000, nullptr));
    Poll_Exit();
    EXPECT_EQ(0, calls.load());
    close(fds[0]);
    close(fds[1]);
  }
}

void ExitFromCallback(void*) {
  Poll_Exit();
}

// Poll_Exit from a callback of the loop it ends returns, and so does the
// loop (which then frees the state), within a bound.
TEST(PollDefaultLifecycleTest, ExitFromACallbackReturns) {
  Poll_InstallDefault();
  ASSERT_EQ(POLL_STATUS_SUCCESS, Poll_AddCallback(POLL_CS_MAIN, 0, ExitFromCallback, nullptr,
                                                  POLL_REALTIME, 0, nullptr));
  auto loop = std::async(std::launch::async, [] { Poll_RunLoop(true, nullptr, POLL_CLASS_MAIN); });
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the loop never returned";
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};

void WaitAtGate(void* data) {
  auto* gate = static_cast<Gate*>(data);
  std::unique_lock<std::mutex> hold(gate->mu);
  gate->entered = true;
  gate->cv.notify_all();
  gate->cv.wait(hold, [gate] { return gate->open; });
}

// A callback waits for the thread that calls Poll_Exit: the exit waits a
// bounded time, says so, and returns; the loop ends when its callback does.
TEST(PollDefaultLifecycleTest, ExitWhileACallbackWaitsForTheExitingThread) {
  kyx::testing::ClearCapturedLogLines();
  Poll_InstallDefault();
  Gate gate;
  ASSERT_EQ(POLL_STATUS_SUCCESS,
            Poll_AddCallback(POLL_CS_MAIN, 0, WaitAtGate, &gate, POLL_REALTIME, 0, nullptr));
  auto loop = std::async(std::launch::async, [] { Poll_RunLoop(true, nullptr, POLL_CLASS_MAIN); });
  {
    std::unique_lock<std::mutex> hold(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(hold, std::chrono::seconds(20), [&] { return gate.entered; }));
  }
  auto exited = std::async(std::launch::async, [] { Poll_Exit(); });
  EXPECT_EQ(exited.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "Poll_Exit never returned";
  bool logged = false;
  for (const auto& line : kyx::testing::CapturedLogLines()) {
    logged = logged || line.text.find("loops of other threads still running") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  {
    std::lock_guard<std::mutex> hold(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  EXPECT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the loop never ended";
}

TEST(PollDefaultDeathTest, InvalidEventTypesStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (uint32_t type : {0u, 0xFFFFFFFFu}) {
    EXPECT_DEATH(
        {
          Poll_InstallDefault();
          Poll_AddCallback(POLL_CS_MAIN, 0, kyx::testing::PollNothing, nullptr,
                           static_cast<PollEventType>(type), 0, nullptr);
        },
        "VERIFY .*poll_default.cc");
  }
  EXPECT_DEATH(
      {
        Poll_InstallDefault();
        Poll_AddCallback(POLL_CS_MAIN, 0, kyx::testing::PollNothing, nullptr,
                         static_cast<PollEventType>(4), 0, nullptr);
      },
      "NOT_REACHED .*poll_default.cc");
  // Write readiness is for stream sockets only.
  EXPECT_DEATH(
      {
        Poll_InstallDefault();
        int fds[2];
        Poll_SocketPair(false, false, fds);
        Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_SOCKET | POLL_FLAG_WRITE,
                         kyx::testing::PollNothing, nullptr, POLL_DEVICE, fds[0], nullptr);
      },
      "VERIFY .*poll_socket_thread.cc");
}

}  // namespace

// "poll.forceSelect" switches the socket threads to select.
TEST(PollPreferenceTest, ForceSelectIsReadFromThePreferences) {
  char folder[] = "/tmp/kyx-poll-prefs-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv("KYX_COMMON_APPDATA_DIR", folder, 1);
  Preference_Init();
  for (const char* value : {"FALSE", "TRUE"}) {
    Preference_SetFromString((std::string("poll.forceSelect=") + value).c_str(), true);
    kyx::testing::ClearCapturedLogLines();
    Poll_InstallDefault();
    Poll_Exit();
    bool select = false;
    for (const auto& line : kyx::testing::CapturedLogLines()) {
      if (line.text.find("Using the select API") != std::string::npos) select = true;
    }
    EXPECT_EQ(select, std::string(value) == "TRUE") << value;
  }
  // The preferences leave their files in it.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
