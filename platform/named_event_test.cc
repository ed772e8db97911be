#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/module.h"
#include "platform/process.h"
#include "platform/waitable.h"

namespace kyx::platform {
namespace {

using Status = WaitResult::Status;

std::string UniqueName(const std::string& what) {
  return what + "_" + std::to_string(getpid()) + "_ASOCK_RX_EVENT_NAME";
}

class NamedHandle {
 public:
  NamedHandle() = default;
  ~NamedHandle() {
    if (h) CloseHandle(h);
  }
  Handle h;
};

TEST(NamedEventTest, SameNameSameEvent) {
  const std::string name = UniqueName("RPC#same");
  NamedHandle a, b;
  bool existed = true;
  ASSERT_EQ(CreateNamedEvent(name, Event::Reset::kAuto, false, &a.h, &existed), kErrorSuccess);
  EXPECT_FALSE(existed);
  // A second create opens the same event and keeps its reset kind.
  ASSERT_EQ(CreateNamedEvent(name, Event::Reset::kManual, true, &b.h, &existed), kErrorSuccess);
  EXPECT_TRUE(existed);
  EXPECT_NE(a.h, b.h);
  EXPECT_EQ(WaitForOne(b.h, 0).status, Status::kTimeout);
  ASSERT_EQ(SetEvent(a.h), kErrorSuccess);
  EXPECT_EQ(WaitForOne(b.h, 0).status, Status::kSignaled);
  EXPECT_EQ(WaitForOne(a.h, 0).status, Status::kTimeout);  // auto reset: consumed
  EXPECT_EQ(PulseEvent(a.h), kErrorNotSupported);
}

TEST(NamedEventTest, GoneWhenTheLastHandleCloses) {
  const std::string name = UniqueName("gone");
  Handle h;
  EXPECT_EQ(OpenNamedEvent(name, &h), kErrorFileNotFound);
  ASSERT_EQ(CreateNamedEvent(name, Event::Reset::kManual, true, &h), kErrorSuccess);
  Handle again;
  ASSERT_EQ(OpenNamedEvent(name, &again), kErrorSuccess);
  EXPECT_EQ(WaitForOne(again, 0).status, Status::kSignaled);
  ASSERT_EQ(CloseHandle(h), kErrorSuccess);
  ASSERT_EQ(CloseHandle(again), kErrorSuccess);
  EXPECT_EQ(OpenNamedEvent(name, &h), kErrorFileNotFound);
  EXPECT_EQ(SetEvent(again), kErrorInvalidHandle);
}

TEST(NamedEventTest, NamesAreNeverPaths) {
  Handle h;
  EXPECT_EQ(CreateNamedEvent("", Event::Reset::kAuto, false, &h), kErrorInvalidParameter);
  EXPECT_EQ(CreateNamedEvent(std::string(101, 'x'), Event::Reset::kAuto, false, &h),
            kErrorInvalidParameter);
  NamedHandle odd;
  ASSERT_EQ(
      CreateNamedEvent("../../etc/" + UniqueName("x/y\\z"), Event::Reset::kAuto, false, &odd.h),
      kErrorSuccess);
  EXPECT_EQ(SetEvent(odd.h), kErrorSuccess);
}

// The backing file of a name (the folder and the encoding are the
// platform's own, restated so that the tests look at the files themselves).
std::string PathFor(const std::string& name) {
  std::string hex;
  for (unsigned char c : name) {
    static const char* digits = "0123456789abcdef";
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return "/dev/shm/kyx-event-" + std::to_string(geteuid()) + "-" + hex;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(NamedEventTest, SomeoneElsesObjectIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  const std::string name = UniqueName("planted");
  const std::string path = PathFor(name);
  { std::ofstream(path) << ""; }
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  Handle h;
  EXPECT_EQ(CreateNamedEvent(name, Event::Reset::kAuto, false, &h), kErrorAccessDenied);
  unlink(path.c_str());
}

// The receive-thread shape: a wait over a local event and a named event
// that another process sets.
TEST(NamedEventTest, ProcessesSignalEachOther) {
  const std::string ping = UniqueName("ping"), pong = UniqueName("pong");
  NamedHandle ping_h, pong_h;
  ASSERT_EQ(CreateNamedEvent(ping, Event::Reset::kAuto, false, &ping_h.h), kErrorSuccess);
  ASSERT_EQ(CreateNamedEvent(pong, Event::Reset::kAuto, false, &pong_h.h), kErrorSuccess);
  ChildProcess child;
  ASSERT_EQ(ChildProcess::Spawn({ExecutablePath(), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=NamedEventHelper.DISABLED_Echo"},
                                {"KYX_TEST_PING=" + ping, "KYX_TEST_PONG=" + pong}, &child),
            kErrorSuccess);
  Event local(Event::Reset::kManual);
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(SetEvent(ping_h.h), kErrorSuccess);
    const Handle handles[] = {local.handle(), pong_h.h, child.handle()};
    const WaitResult r = WaitForMultiple(handles, false, kInfinite);
    ASSERT_EQ(r.status, Status::kSignaled);
    ASSERT_EQ(r.index, 1u) << "round " << round;
  }
  ASSERT_TRUE(child.Wait());
  int code = -1;
  ASSERT_TRUE(child.ExitCode(&code));
  EXPECT_EQ(code, 0);
}

// A helper process that creates the event `name` (manual, set), tells the
// test through the event `ready` and stays until it is killed.
ErrorCode SpawnHolder(const std::string& name, const std::string& ready, ChildProcess* child) {
  return ChildProcess::Spawn({ExecutablePath(), "--gtest_also_run_disabled_tests",
                              "--gtest_filter=NamedEventHelper.DISABLED_HoldUntilKilled"},
                             {"KYX_TEST_HOLD=" + name, "KYX_TEST_READY=" + ready}, child);
}

// A process killed with its handle open leaves no event: the name is gone
// for an open, a create starts a fresh event (not the killed one's set
// state), and the file goes with the last handle as usual.
TEST(NamedEventTest, AKilledProcessLeavesNoEventBehind) {
  const std::string name = UniqueName("killed"), ready = UniqueName("killed_ready");
  NamedHandle ready_h;
  ASSERT_EQ(CreateNamedEvent(ready, Event::Reset::kAuto, false, &ready_h.h), kErrorSuccess);
  ChildProcess child;
  ASSERT_EQ(SpawnHolder(name, ready, &child), kErrorSuccess);
  ASSERT_EQ(WaitForOne(ready_h.h, 30000).status, Status::kSignaled);
  {
    // While the holder lives its event is there, set.
    NamedHandle open;
    ASSERT_EQ(OpenNamedEvent(name, &open.h), kErrorSuccess);
    EXPECT_EQ(WaitForOne(open.h, 0).status, Status::kSignaled);
  }
  EXPECT_TRUE(Exists(PathFor(name)));
  child.Kill();
  ASSERT_TRUE(child.Wait(30000));
  Handle h;
  EXPECT_EQ(OpenNamedEvent(name, &h), kErrorFileNotFound);
  bool existed = true;
  ASSERT_EQ(CreateNamedEvent(name, Event::Reset::kAuto, false, &h, &existed), kErrorSuccess);
  EXPECT_FALSE(existed);
  EXPECT_EQ(WaitForOne(h, 0).status, Status::kTimeout);
  ASSERT_EQ(CloseHandle(h), kErrorSuccess);
  EXPECT_FALSE(Exists(PathFor(name)));
}

// The first open of a process removes the files of events whose holders
// were all killed, and leaves those a live process holds.
TEST(NamedEventTest, TheFirstOpenOfAProcessRemovesAbandonedFiles) {
  const std::string dead = UniqueName("abandoned"), live = UniqueName("held");
  const std::string ready = UniqueName("sweep_ready");
  NamedHandle ready_h;
  ASSERT_EQ(CreateNamedEvent(ready, Event::Reset::kAuto, false, &ready_h.h), kErrorSuccess);
  ChildProcess killed, holder;
  ASSERT_EQ(SpawnHolder(dead, ready, &killed), kErrorSuccess);
  ASSERT_EQ(WaitForOne(ready_h.h, 30000).status, Status::kSignaled);
  ASSERT_EQ(SpawnHolder(live, ready, &holder), kErrorSuccess);
  ASSERT_EQ(WaitForOne(ready_h.h, 30000).status, Status::kSignaled);
  killed.Kill();
  ASSERT_TRUE(killed.Wait(30000));

  // A new process's first open (of another name) sweeps. Whether the dead
  // holder's file is still there before it is not checked: any process of
  // this user starting meanwhile (tests run side by side) sweeps it too.
  ChildProcess sweeper;
  ASSERT_EQ(ChildProcess::Spawn({ExecutablePath(), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=NamedEventHelper.DISABLED_OpenOnce"},
                                {"KYX_TEST_OPEN=" + UniqueName("sweeper")}, &sweeper),
            kErrorSuccess);
  ASSERT_TRUE(sweeper.Wait(30000));
  int code = -1;
  ASSERT_TRUE(sweeper.ExitCode(&code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Exists(PathFor(dead)));
  EXPECT_TRUE(Exists(PathFor(live)));
  NamedHandle open;
  ASSERT_EQ(OpenNamedEvent(live, &open.h), kErrorSuccess);
  EXPECT_EQ(WaitForOne(open.h, 0).status, Status::kSignaled);
  holder.Kill();
  ASSERT_TRUE(holder.Wait(30000));
}

TEST(NamedEventHelper, DISABLED_HoldUntilKilled) {
  Handle held, ready;
  ASSERT_EQ(CreateNamedEvent(getenv("KYX_TEST_HOLD"), Event::Reset::kManual, true, &held),
            kErrorSuccess);
  ASSERT_EQ(OpenNamedEvent(getenv("KYX_TEST_READY"), &ready), kErrorSuccess);
  ASSERT_EQ(SetEvent(ready), kErrorSuccess);
  for (;;) pause();
}

TEST(NamedEventHelper, DISABLED_OpenOnce) {
  Handle h;
  ASSERT_EQ(CreateNamedEvent(getenv("KYX_TEST_OPEN"), Event::Reset::kAuto, false, &h),
            kErrorSuccess);
  ASSERT_EQ(CloseHandle(h), kErrorSuccess);
}

TEST(NamedEventHelper, DISABLED_Echo) {
  Handle ping, pong;
  ASSERT_EQ(OpenNamedEvent(getenv("KYX_TEST_PING"), &ping), kErrorSuccess);
  ASSERT_EQ(OpenNamedEvent(getenv("KYX_TEST_PONG"), &pong), kErrorSuccess);
  Event local(Event::Reset::kManual);
  for (int round = 0; round < 50; ++round) {
    const Handle handles[] = {local.handle(), ping};
    const WaitResult r = WaitForMultiple(handles, false, 30000);
    ASSERT_EQ(r.status, Status::kSignaled);
    ASSERT_EQ(r.index, 1u);
    ASSERT_EQ(SetEvent(pong), kErrorSuccess);
  }
  CloseHandle(ping);
  CloseHandle(pong);
}

// Cross-process ping-pong in every shape a receive thread waits in. Every
// round starts a wait just as the other process sets, which is where a
// wake-up can fall between a waiter's check and its sleep; some rounds let
// the set come first, so that a watcher finds nobody waiting, stops taking
// sets and must be brought back by the next wait. A lost wake-up shows as
// a round that times out.
enum class Shape { kAlone, kWithLocal, kAllWithLocal, kTwoThreads };

struct PingPongCase {
  const char* label;
  Event::Reset reset;
  Shape shape;
};

constexpr int kPingPongRounds = 2000;
constexpr uint32_t kRoundLimitMs = 10000;

const char* ResetName(Event::Reset reset) {
  return reset == Event::Reset::kManual ? "manual" : "auto";
}

// The wait of one round on `named`, in `shape`; whether the event came.
bool WaitRound(Handle named, Event::Reset reset, Shape shape, Event& local) {
  WaitResult r;
  switch (shape) {
    case Shape::kAlone:
    case Shape::kTwoThreads:
      r = WaitForOne(named, kRoundLimitMs);
      break;
    case Shape::kWithLocal: {
      const Handle handles[] = {local.handle(), named};
      r = WaitForMultiple(handles, false, kRoundLimitMs);
      if (r.status == Status::kSignaled && r.index != 1) return false;
      break;
    }
    case Shape::kAllWithLocal: {
      // `local` is a set manual event: the wait ends with the named one.
      const Handle handles[] = {named, local.handle()};
      r = WaitForMultiple(handles, true, kRoundLimitMs);
      break;
    }
  }
  if (r.status != Status::kSignaled) return false;
  if (reset == Event::Reset::kManual) ResetEvent(named);
  return true;
}

// Every seventh round the waiter comes late, after the set.
void MaybeComeLate(int round) {
  if (round % 7 == 3) usleep(300);
}

class CrossProcessWakeUps : public ::testing::TestWithParam<PingPongCase> {};

TEST_P(CrossProcessWakeUps, NoneIsLost) {
  const PingPongCase& c = GetParam();
  const std::string tag = std::string(c.label) + "_" + ResetName(c.reset);
  const std::string ping = UniqueName("ping_" + tag), pong = UniqueName("pong_" + tag),
                    stop = UniqueName("stop_" + tag);
  NamedHandle ping_h, pong_h, stop_h, idle_h;
  ASSERT_EQ(CreateNamedEvent(ping, c.reset, false, &ping_h.h), kErrorSuccess);
  ASSERT_EQ(CreateNamedEvent(pong, c.reset, false, &pong_h.h), kErrorSuccess);
  ASSERT_EQ(CreateNamedEvent(stop, Event::Reset::kManual, false, &stop_h.h), kErrorSuccess);
  // A second handle here that nobody waits on: sets through it must still
  // reach this process's waiter on the first one.
  ASSERT_EQ(OpenNamedEvent(pong, &idle_h.h), kErrorSuccess);
  ChildProcess child;
  ASSERT_EQ(ChildProcess::Spawn(
                {ExecutablePath(), "--gtest_also_run_disabled_tests",
                 "--gtest_filter=NamedEventHelper.DISABLED_PingPong"},
                {"KYX_TEST_PING=" + ping, "KYX_TEST_PONG=" + pong, "KYX_TEST_STOP=" + stop,
                 std::string("KYX_TEST_MANUAL=") + (c.reset == Event::Reset::kManual ? "1" : "0"),
                 "KYX_TEST_SHAPE=" + std::to_string(static_cast<int>(c.shape))},
                &child),
            kErrorSuccess);
  Event local(Event::Reset::kManual, c.shape == Shape::kAllWithLocal);
  const Shape own = c.shape == Shape::kTwoThreads ? Shape::kAlone : c.shape;
  int round = 0;
  for (; round < kPingPongRounds; ++round) {
    ASSERT_EQ(SetEvent(ping_h.h), kErrorSuccess);
    MaybeComeLate(round);
    if (!WaitRound(pong_h.h, c.reset, own, local)) break;
  }
  EXPECT_EQ(round, kPingPongRounds) << "a wake-up was lost in round " << round;
  ASSERT_EQ(SetEvent(stop_h.h), kErrorSuccess);
  if (!child.Wait(30000)) child.Kill();
  int code = -1;
  ASSERT_TRUE(child.ExitCode(&code));
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CrossProcessWakeUps,
    ::testing::Values(PingPongCase{"Alone", Event::Reset::kAuto, Shape::kAlone},
                      PingPongCase{"Alone", Event::Reset::kManual, Shape::kAlone},
                      PingPongCase{"WithLocal", Event::Reset::kAuto, Shape::kWithLocal},
                      PingPongCase{"WithLocal", Event::Reset::kManual, Shape::kWithLocal},
                      PingPongCase{"AllWithLocal", Event::Reset::kAuto, Shape::kAllWithLocal},
                      PingPongCase{"AllWithLocal", Event::Reset::kManual, Shape::kAllWithLocal},
                      PingPongCase{"TwoThreads", Event::Reset::kAuto, Shape::kTwoThreads}),
    [](const auto& info) { return std::string(info.param.label) + ResetName(info.param.reset); });

// The other end: answers every ping with a pong until the stop event (set
// once, manual) ends it; kTwoThreads answers from two threads at once, each
// waiting on the ping and the stop event of the other process: one of them
// takes each ping, and the stop wakes both. (Two threads that both reset a
// manual ping could clear the next one, so that shape is auto only.)
TEST(NamedEventHelper, DISABLED_PingPong) {
  const Shape shape = static_cast<Shape>(atoi(getenv("KYX_TEST_SHAPE")));
  Handle ping, pong, stop;
  ASSERT_EQ(OpenNamedEvent(getenv("KYX_TEST_PING"), &ping), kErrorSuccess);
  ASSERT_EQ(OpenNamedEvent(getenv("KYX_TEST_PONG"), &pong), kErrorSuccess);
  ASSERT_EQ(OpenNamedEvent(getenv("KYX_TEST_STOP"), &stop), kErrorSuccess);
  const bool manual = atoi(getenv("KYX_TEST_MANUAL")) != 0;
  std::atomic<int> failures{0};
  auto serve = [&](Shape own) {
    Event local(Event::Reset::kManual, own == Shape::kAllWithLocal);
    for (int round = 0;; ++round) {
      WaitResult r;
      if (own == Shape::kAllWithLocal) {
        // The stop event cannot join a wait for all; it is looked at after
        // each round and the waits are short.
        const Handle handles[] = {ping, local.handle()};
        r = WaitForMultiple(handles, true, 50);
        if (WaitForOne(stop, 0).status == Status::kSignaled) return;
        if (r.status == Status::kTimeout) continue;
        r.index = 0;
      } else if (own == Shape::kWithLocal) {
        const Handle handles[] = {local.handle(), stop, ping};
        r = WaitForMultiple(handles, false, 30000);
        if (r.status == Status::kSignaled) --r.index;
      } else {
        const Handle handles[] = {stop, ping};
        r = WaitForMultiple(handles, false, 30000);
      }
      if (r.status != Status::kSignaled) {
        failures.fetch_add(1);
        return;
      }
      if (r.index == 0 && own != Shape::kAllWithLocal) return;  // stop
      if (manual) ResetEvent(ping);
      MaybeComeLate(round);
      SetEvent(pong);
      if (round % 5 == 2) usleep(300);  // the next ping comes first
    }
  };
  if (shape == Shape::kTwoThreads) {
    std::thread other([&] { serve(Shape::kAlone); });
    serve(Shape::kAlone);
    other.join();
  } else {
    serve(shape);
  }
  EXPECT_EQ(failures.load(), 0);
  CloseHandle(ping);
  CloseHandle(pong);
  CloseHandle(stop);
}

// Handles of one event in one process: a set through any of them wakes the
// waiters of every other one, with and without waiters in the wait on it
// through other handles too.
TEST(NamedEventTest, EveryHandleOfAProcessWakesTheOthers) {
  for (Event::Reset reset : {Event::Reset::kAuto, Event::Reset::kManual}) {
    SCOPED_TRACE(ResetName(reset));
    const std::string name = UniqueName(std::string("handles_") + ResetName(reset));
    NamedHandle setter, waiter, idle, answer;
    ASSERT_EQ(CreateNamedEvent(name, reset, false, &setter.h), kErrorSuccess);
    ASSERT_EQ(OpenNamedEvent(name, &waiter.h), kErrorSuccess);
    ASSERT_EQ(OpenNamedEvent(name, &idle.h), kErrorSuccess);
    Event done(Event::Reset::kAuto);
    Event local(Event::Reset::kManual);
    std::atomic<int> lost{0};
    constexpr int kRounds = 3000;
    std::thread thread([&] {
      for (int round = 0; round < kRounds; ++round) {
        const Handle handles[] = {local.handle(), waiter.h};
        const WaitResult r = WaitForMultiple(handles, false, kRoundLimitMs);
        if (r.status != Status::kSignaled || r.index != 1) {
          lost.fetch_add(1);
          return;
        }
        if (reset == Event::Reset::kManual) ResetEvent(waiter.h);
        SetEvent(done.handle());
      }
    });
    int round = 0;
    for (; round < kRounds && lost.load() == 0; ++round) {
      SetEvent(round % 2 ? setter.h : idle.h);
      if (WaitForOne(done.handle(), kRoundLimitMs).status != Status::kSignaled) break;
    }
    thread.join();
    EXPECT_EQ(round, kRounds);
    EXPECT_EQ(lost.load(), 0);
  }
}

size_t ThreadCount() {
  size_t n = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) n = std::stoul(line.substr(8));
  }
  return n;
}

// A handle closed while a thread of this process waits on it: the wait goes
// on and ends with a set through another handle; once the last handle and
// the wait are gone, the event's watcher is gone too.
TEST(NamedEventTest, CloseWhileWaitedKeepsTheWait) {
  // A sanitizer's runtime starts its own thread with the process's first
  // thread; let it come before the count is taken.
  std::thread([] {}).join();
  const size_t threads = ThreadCount();
  for (Event::Reset reset : {Event::Reset::kAuto, Event::Reset::kManual}) {
    SCOPED_TRACE(ResetName(reset));
    const std::string name = UniqueName(std::string("closed_") + ResetName(reset));
    Handle setter, waited;
    ASSERT_EQ(CreateNamedEvent(name, reset, false, &setter), kErrorSuccess);
    ASSERT_EQ(OpenNamedEvent(name, &waited), kErrorSuccess);
    std::atomic<bool> waiting{false};
    WaitResult result;
    std::thread thread([&] {
      waiting = true;
      result = WaitForOne(waited, kRoundLimitMs);
    });
    while (!waiting) std::this_thread::yield();
    usleep(20000);  // well inside the wait
    ASSERT_EQ(CloseHandle(waited), kErrorSuccess);
    ASSERT_EQ(SetEvent(setter), kErrorSuccess);
    thread.join();
    EXPECT_EQ(result.status, Status::kSignaled);
    ASSERT_EQ(CloseHandle(setter), kErrorSuccess);
    Handle again;
    EXPECT_EQ(OpenNamedEvent(name, &again), kErrorFileNotFound);
  }
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
}  // namespace kyx::platform
