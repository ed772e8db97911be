#include "platform/spin_wait.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/messages.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/utf16.h"
#include "platform/waitable.h"

namespace kyx::platform {
namespace {

using Status = WaitResult::Status;
using namespace std::chrono_literals;

int64_t ThreadCpuNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// --- The setting ---

class SpinSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kyx_spin_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("KYX_REGISTRY_MACHINE_ROOT", (root_ / "machine").c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", (root_ / "user").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KYX_REGISTRY_MACHINE_ROOT");
    unsetenv("KYX_REGISTRY_USER_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Store(uint32_t type, const std::vector<uint8_t>& data) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create(RegistryRoot::kMachine, kSpinSettingKey, kKeyAllAccess, &key),
              kErrorSuccess);
    ASSERT_EQ(key.SetValue(kSpinSettingValue, type, data), kErrorSuccess);
  }
  std::filesystem::path root_;
};

std::vector<uint8_t> Dword(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

std::vector<uint8_t> Text(const std::string& s) {
  std::u16string wide;
  Utf8ToUtf16(s, &wide);
  std::vector<uint8_t> b((wide.size() + 1) * 2, 0);
  std::memcpy(b.data(), wide.data(), wide.size() * 2);
  return b;
}

TEST_F(SpinSettingTest, MissingValueGivesTheDefault) {
  EXPECT_EQ(ReadSpinSetting(), kDefaultSpinMicroseconds);
}

TEST_F(SpinSettingTest, StoredValuesAreReadAndBadOnesGiveTheDefault) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    uint32_t want;
  };
  const Case cases[] = {
      {"dword zero turns spinning off", kRegDword, Dword(0), 0},
      {"dword", kRegDword, Dword(120), 120},
      {"decimal string", kRegSz, Text("75"), 75},
      {"negative string", kRegSz, Text("-3"), kDefaultSpinMicroseconds},
      {"not a number", kRegSz, Text("fast"), kDefaultSpinMicroseconds},
      {"empty string", kRegSz, Text(""), kDefaultSpinMicroseconds},
      {"dword beyond the cap", kRegDword, Dword(4000000), kMaxSpinMicroseconds},
      {"short binary", kRegBinary, {1, 2}, kDefaultSpinMicroseconds},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Store(c.type, c.data));
    EXPECT_EQ(ReadSpinSetting(), c.want) << c.name;
  }
}

// --- The adaptive rule ---

TEST(SpinHistoryTest, IdleWaitsEndTheSpinAndShortWaitsBringItBack) {
  constexpr uint64_t kLimit = 50000;  // ns
  SpinHistory h;
  EXPECT_EQ(h.Budget(kLimit), kLimit);  // a new thread may spin
  int long_waits = 0;
  while (h.Budget(kLimit) != 0) {
    h.Record(10'000'000'000, kLimit);  // idle: ten seconds
    ASSERT_LT(++long_waits, 8) << "an idle thread kept spinning";
  }
  int short_waits = 0;
  while (h.Budget(kLimit) == 0) {
    h.Record(5000, kLimit);
    ASSERT_LT(++short_waits, 32) << "a busy thread never spun again";
  }
}

// --- Waits that spin ---

// One kind of wait, run on a thread of its own, and what ends it.
struct WaitKind {
  const char* name;
  // Runs on the waiting thread before it reports itself ready.
  std::function<void()> prepare;
  // The wait; true when it ended as the wake-up should end it.
  std::function<bool()> wait;
  // Ends the wait, from another thread; `waiter` is the waiting thread's id.
  std::function<void(uint32_t waiter)> wake;
};

Event* g_event = nullptr;

std::vector<WaitKind> Kinds() {
  return {
      {"event", [] {},
       [] { return WaitForOne(g_event->handle(), kInfinite).status == Status::kSignaled; },
       [](uint32_t) { g_event->Set(); }},
      {"event with a time-out", [] {},
       [] { return WaitForOne(g_event->handle(), 60000).status == Status::kSignaled; },
       [](uint32_t) { g_event->Set(); }},
      {"message-aware wait", [] { EnsureMessageQueue(); },
       [] { return WaitForMultipleOrMessage({}, false, kInfinite).status == Status::kMessage; },
       [](uint32_t tid) { PostToThread(tid, kUserMessage, 1, 0); }},
      {"message loop", [] { EnsureMessageQueue(); },
       [] {
         Message m;
         return Get(&m) == 1 && m.id == kUserMessage + 7;
       },
       [](uint32_t tid) { PostToThread(tid, kUserMessage + 7, 0, 0); }},
  };
}

struct Outcome {
  bool ended_right = false;
  int64_t cpu_ns = 0;   // the waiter's CPU time over the wait
  int64_t wall_ns = 0;  // and its length
};

// Starts a waiter of `kind`, waits for `when` to say it is time (given the
// waiter's CPU time since it began to wait), wakes it and reports. The
// wake-up comes after at most 5 s in any case.
Outcome RunWait(const WaitKind& kind, const std::function<bool(int64_t)>& when) {
  Event e(Event::Reset::kAuto);
  g_event = &e;
  std::atomic<uint32_t> tid{0};
  std::atomic<bool> started{false};
  Outcome out;
  clockid_t clock{};
  int64_t cpu0 = 0;
  std::thread waiter([&] {
    kind.prepare();
    pthread_getcpuclockid(pthread_self(), &clock);
    tid = CurrentThreadId();
    cpu0 = ThreadCpuNs(clock);
    const auto t0 = std::chrono::steady_clock::now();
    started = true;
    out.ended_right = kind.wait();
    out.wall_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    out.cpu_ns = ThreadCpuNs(clock) - cpu0;
  });
  while (!started) std::this_thread::yield();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!when(ThreadCpuNs(clock) - cpu0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  kind.wake(tid);
  waiter.join();
  g_event = nullptr;
  return out;
}

class SpinningWaitTest : public ::testing::TestWithParam<size_t> {
 protected:
  void TearDown() override { SetSpinLimitMicroseconds(kDefaultSpinMicroseconds); }
  WaitKind kind() const { return Kinds()[GetParam()]; }
};

// The wake-up comes while the waiter spins: it is seen, and the waiter never
// slept (it was burning CPU when woken, and its CPU time covers the wait).
TEST_P(SpinningWaitTest, SeesAWakeUpThatComesDuringTheSpin) {
  SetSpinLimitMicroseconds(kMaxSpinMicroseconds);  // 10 ms
  // Woken once the waiter has used 1 ms of CPU time in its wait: it is
  // spinning then, since a sleeping thread uses none.
  Outcome o = RunWait(kind(), [](int64_t cpu) { return cpu >= 1'000'000; });
  EXPECT_TRUE(o.ended_right) << kind().name;
  EXPECT_GE(o.cpu_ns, 1'000'000) << kind().name;
  EXPECT_LT(o.wall_ns, 4'000'000'000) << kind().name << ": woken only by the fallback";
}

// The wake-up comes long after the spin's bound: the waiter spun, slept and
// is woken as before.
TEST_P(SpinningWaitTest, SeesAWakeUpThatComesAfterTheSpin) {
  SetSpinLimitMicroseconds(2000);  // 2 ms
  const auto start = std::chrono::steady_clock::now();
  Outcome o =
      RunWait(kind(), [&](int64_t) { return std::chrono::steady_clock::now() - start >= 300ms; });
  EXPECT_TRUE(o.ended_right) << kind().name;
  EXPECT_GE(o.wall_ns, 250'000'000) << kind().name;
  // It slept: far less CPU than the wait.
  EXPECT_LT(o.cpu_ns, 100'000'000) << kind().name;
}

TEST_P(SpinningWaitTest, NeverSpinsWhenTheSettingIsZero) {
  SetSpinLimitMicroseconds(0);
  const auto start = std::chrono::steady_clock::now();
  Outcome o =
      RunWait(kind(), [&](int64_t) { return std::chrono::steady_clock::now() - start >= 100ms; });
  EXPECT_TRUE(o.ended_right) << kind().name;
  EXPECT_LT(o.cpu_ns, 20'000'000) << kind().name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpinningWaitTest, ::testing::Range<size_t>(0, 4),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = Kinds()[info.param].name;
                           for (char& c : name) {
                             if (c == ' ' || c == '-') c = '_';
                           }
                           return name;
                         });

// Many wake-ups, each racing with the waiter's spin or its sleep: none is
// lost and none is seen twice.
TEST(SpinningWaitRaceTest, AutoResetEventWakesOncePerSetAcrossSpinAndSleep) {
  SetSpinLimitMicroseconds(20);
  constexpr int kRounds = 3000;
  Event ping(Event::Reset::kAuto);
  Event pong(Event::Reset::kAuto);
  std::atomic<int> seen{0};
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForOne(ping.handle(), 20000).status != Status::kSignaled) return;
      ++seen;
      // Now and then a pause beyond the spin, so both roads are taken.
      if (i % 7 == 0) std::this_thread::sleep_for(100us);
      pong.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Set();
    ASSERT_EQ(WaitForOne(pong.handle(), 20000).status, Status::kSignaled) << i;
  }
  peer.join();
  EXPECT_EQ(seen.load(), kRounds);
  EXPECT_EQ(WaitForOne(ping.handle(), 0).status, Status::kTimeout);
  SetSpinLimitMicroseconds(kDefaultSpinMicroseconds);
}

}  // namespace
}  // namespace kyx::platform
