/*
 * Exercises the wait primitives with real events, mutexes, semaphores, threads and message queues.
 * A wait with timeout 0 serves as the probe of an object's state, and because a successful probe
 * also takes what it finds (an auto-reset signal, a semaphore count, a mutex hold), the order of
 * probes is part of what is tested. Second threads are held at known points by an event or a
 * semaphore. Plain locals that such a thread writes are read only after a join, or after a wait on
 * an event the thread sets following the write.
 */
#include "platform/waitable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/messages.h"
#include "platform/thread.h"

namespace kyx::platform {
namespace {

using Status = WaitResult::Status;

// kOne and kAny both run with wait-all off and differ in the number of handles, one against three.
enum class Mode { kOne, kAny, kAll };
// Decides who sets the events: with kZero the test thread does so before waiting, since a zero
// wait cannot outlast a later set; the other two leave it to a second thread.
enum class Timeout { kZero, kFinite, kInfinite };

// Which events of three a case sets, and which index must fire.
struct Shape {
  std::vector<int> set;
  uint32_t fired;
};

// kAny leaves event 0 clear on purpose, so the expected index 1 cannot be confused with a result
// left at 0. The order within the set matters too, because the setter thread walks it from front
// to back.
Shape ShapeFor(Mode mode) {
  switch (mode) {
    case Mode::kOne:
      return {{0}, 0};
    case Mode::kAny:
      return {{1, 2}, 1};  // the lowest signalled index wins
    case Mode::kAll:
      // A satisfied wait for all is expected to report index 0, whichever event was set last.
      return {{0, 1, 2}, 0};
  }
  return {};
}

// The tuple order must match both the Combine call below and the structured binding at the top of
// the test.
class WaitTableTest : public ::testing::TestWithParam<std::tuple<Event::Reset, Mode, Timeout>> {};

TEST_P(WaitTableTest, FiresTheRightIndexAndConsumesAsTheResetKindSays) {
  const auto [reset, mode, timeout] = GetParam();
  std::vector<Event> events;
  // Three events exist even for kOne, but only the first `count` of them are put in the wait.
  for (int i = 0; i < 3; ++i) events.emplace_back(reset);
  const Shape shape = ShapeFor(mode);
  const size_t count = mode == Mode::kOne ? 1 : 3;
  std::vector<Handle> handles;
  for (size_t i = 0; i < count; ++i) handles.push_back(events[i].handle());

  // Before anything is set the wait must not fire.
  WaitResult idle = WaitForMultiple(handles, mode == Mode::kAll, 0);
  EXPECT_EQ(idle.status, Status::kTimeout);
  if (mode == Mode::kAll) {
    // Part of the set is not enough for wait all.
    ASSERT_EQ(events[0].Set(), kErrorSuccess);
    EXPECT_EQ(WaitForMultiple(handles, true, 0).status, Status::kTimeout);
    // Puts event 0 back to clear, so the main part starts from the same state in every mode.
    ASSERT_EQ(events[0].ResetNow(), kErrorSuccess);
  }

  // The finite value is a minute, far longer than the setter needs, so a timeout there points to a
  // lost wake and not to a slow machine.
  const uint32_t ms = timeout == Timeout::kZero     ? 0
                      : timeout == Timeout::kFinite ? 60000
                                                    : kInfinite;
  Thread setter;
  if (timeout == Timeout::kZero) {
    for (int i : shape.set) ASSERT_EQ(events[i].Set(), kErrorSuccess);
  } else {
    // The thread gets its own copy of the handles and sets them in this order.
    std::vector<Handle> to_set;
    for (int i : shape.set) to_set.push_back(events[i].handle());
    ASSERT_EQ(Thread::Start(
                  "setter",
                  [to_set] {
                    for (Handle h : to_set) SetEvent(h);
                  },
                  &setter),
              kErrorSuccess);
    // Wait any: index 1 is set first, so it fires whether the waiter wakes
    // after one set or after both.
  }
  const WaitResult r = WaitForMultiple(handles, mode == Mode::kAll, ms);
  ASSERT_EQ(r.status, Status::kSignaled);
  EXPECT_EQ(r.index, shape.fired);
  // In wait any the main wait may return after event 1 alone. Joining first makes certain that
  // event 2 has been set as well before its state is probed. With kZero no thread was started and
  // the result is ignored.
  setter.Join();

  // Auto reset: what fired is consumed; manual: it stays set.
  for (int i : shape.set) {
    // Example for auto reset with kAny: event 1 fired, so its probe times out, while event 2 was
    // set but not chosen and still answers as signalled. With kAll the three are consumed
    // together.
    const bool consumed =
        reset == Event::Reset::kAuto && (mode == Mode::kAll || i == static_cast<int>(shape.fired));
    EXPECT_EQ(WaitForOne(events[i].handle(), 0).status,
              consumed ? Status::kTimeout : Status::kSignaled)
        << "event " << i;
  }
}

// Two reset kinds by three modes by three timeouts give 18 cases.
INSTANTIATE_TEST_SUITE_P(
    AllShapes, WaitTableTest,
    ::testing::Combine(::testing::Values(Event::Reset::kAuto, Event::Reset::kManual),
                       ::testing::Values(Mode::kOne, Mode::kAny, Mode::kAll),
                       ::testing::Values(Timeout::kZero, Timeout::kFinite, Timeout::kInfinite)));

TEST(WaitTest, FiniteTimeoutExpires) {
  Event e(Event::Reset::kManual);
  const Handle h = e.handle();
  EXPECT_EQ(WaitForOne(h, 20).status, Status::kTimeout);
  // Runs the same expiry through the wait-all path, with a single handle.
  EXPECT_EQ(WaitForMultiple(std::span<const Handle>(&h, 1), true, 20).status, Status::kTimeout);
}

// The initial signal counts as one set: the first probe takes it and the second finds nothing.
TEST(WaitTest, InitiallySetEvent) {
  Event e(Event::Reset::kAuto, true);
  EXPECT_EQ(WaitForOne(e.handle(), 0).status, Status::kSignaled);
  EXPECT_EQ(WaitForOne(e.handle(), 0).status, Status::kTimeout);
}

// Sets are handed out one at a time, each followed by a wait for one acknowledgement. Without that
// pause a second Set could land on an event that is still set and merge with the first, leaving a
// waiter asleep for good.
TEST(WaitTest, AutoResetReleasesExactlyOneWaiterPerSet) {
  Event e(Event::Reset::kAuto);
  // The maximum equals the number of waiters, so no acknowledgement is refused.
  Semaphore ack(0, 4);
  std::atomic<int> woken{0};
  std::vector<Thread> threads(4);
  for (auto& t : threads) {
    ASSERT_EQ(Thread::Start(
                  "waiter",
                  [&] {
                    // The count goes up before the post, so once the test has taken the i-th
                    // acknowledgement it must read exactly i.
                    if (WaitForOne(e.handle(), kInfinite).status == Status::kSignaled) ++woken;
                    ack.Post();
                  },
                  &t),
              kErrorSuccess);
  }
  for (int i = 1; i <= 4; ++i) {
    e.Set();
    ASSERT_EQ(WaitForOne(ack.handle(), kInfinite).status, Status::kSignaled);
    EXPECT_EQ(woken.load(), i);
  }
  for (auto& t : threads) ASSERT_TRUE(t.Join());
  EXPECT_EQ(WaitForOne(e.handle(), 0).status, Status::kTimeout);
}

TEST(WaitTest, PulseReleasesWaitersAndLeavesEventClear) {
  for (auto reset : {Event::Reset::kAuto, Event::Reset::kManual}) {
    Event e(reset);
    // Without waiters a pulse does nothing.
    ASSERT_EQ(e.Pulse(), kErrorSuccess);
    EXPECT_EQ(WaitForOne(e.handle(), 0).status, Status::kTimeout);
    // A pulse reaches only threads already waiting, and nothing tells the test when that is so. It
    // therefore pulses until all three have counted themselves, which also covers a pulse that
    // releases fewer than all.
    std::atomic<int> done{0};
    std::vector<Thread> threads(3);
    for (auto& t : threads) {
      ASSERT_EQ(Thread::Start(
                    "pulsed",
                    [&] {
                      EXPECT_EQ(WaitForOne(e.handle(), kInfinite).status, Status::kSignaled);
                      ++done;
                    },
                    &t),
                kErrorSuccess);
    }
    while (done.load() < 3) e.Pulse();
    for (auto& t : threads) ASSERT_TRUE(t.Join());
    EXPECT_EQ(WaitForOne(e.handle(), 0).status, Status::kTimeout);
  }
}

// Traces the hold count: two waits make it 2, the first Unlock leaves 1 and the probe still times
// out, the second leaves 0 and the probe gets the mutex. A further Unlock is then refused.
TEST(MutexTest, RecursiveAndOwnedByOneThread) {
  Mutex m;
  ASSERT_EQ(WaitForOne(m.handle(), 0).status, Status::kSignaled);
  ASSERT_EQ(WaitForOne(m.handle(), 0).status, Status::kSignaled);  // again, same thread
  // Both start at values the first probe must change, so a probe that never ran fails the test.
  Status other = Status::kFailed;
  ErrorCode other_release = kErrorSuccess;
  Thread t;
  // Needs a thread of its own, because a wait by the owner would succeed recursively. The join
  // orders the writes to `other` and `other_release` before the checks and leaves `t` free for the
  // next probe.
  auto probe = [&] {
    Thread::Start(
        "probe",
        [&] {
          other = WaitForOne(m.handle(), 0).status;
          // A probe that got the mutex must give it back, or its end would leave the mutex
          // abandoned.
          if (other == Status::kSignaled) {
            m.Unlock();
          } else {
            other_release = m.Unlock();
          }
        },
        &t);
    t.Join();
  };
  probe();
  EXPECT_EQ(other, Status::kTimeout);
  EXPECT_EQ(other_release, kErrorNotOwner);
  EXPECT_EQ(m.Unlock(), kErrorSuccess);
  probe();
  EXPECT_EQ(other, Status::kTimeout);  // still held once
  EXPECT_EQ(m.Unlock(), kErrorSuccess);
  probe();
  EXPECT_EQ(other, Status::kSignaled);
  EXPECT_EQ(m.Unlock(), kErrorNotOwner);
}

// The constructing thread is the owner, with a count of 1: another thread times out and a single
// Unlock succeeds.
TEST(MutexTest, InitiallyOwned) {
  Mutex m(true);
  Status other = Status::kFailed;
  Thread t;
  Thread::Start(
      "probe", [&] { other = WaitForOne(m.handle(), 0).status; }, &t);
  t.Join();
  EXPECT_EQ(other, Status::kTimeout);
  EXPECT_EQ(m.Unlock(), kErrorSuccess);
}

TEST(MutexTest, AbandonedWhenOwnerEnds) {
  Mutex m;
  Event e(Event::Reset::kManual);
  Thread t;
  ASSERT_EQ(Thread::Start(
                "owner",
                [&] {
                  WaitForOne(m.handle(), kInfinite);
                  WaitForOne(m.handle(), kInfinite);  // held twice
                },
                &t),
            kErrorSuccess);
  ASSERT_TRUE(t.Join());
  // The event is never set, so only the mutex at index 1 can end this wait.
  const Handle handles[] = {e.handle(), m.handle()};
  WaitResult r = WaitForMultiple(handles, false, kInfinite);
  EXPECT_EQ(r.status, Status::kAbandoned);
  EXPECT_EQ(r.index, 1u);
  // The new owner holds it once; the abandonment was reported once.
  EXPECT_EQ(WaitForOne(m.handle(), 0).status, Status::kSignaled);
  // This thread waited successfully twice, once with the abandoned status and once normally, so
  // two unlocks succeed and the third is refused. The ended owner's two holds are not added to
  // that.
  EXPECT_EQ(m.Unlock(), kErrorSuccess);
  EXPECT_EQ(m.Unlock(), kErrorSuccess);
  EXPECT_EQ(m.Unlock(), kErrorNotOwner);
}

// The owner may end before or after the main thread enters its wait. Either order must report the
// abandonment.
TEST(MutexTest, AbandonedWakesABlockedWaiter) {
  Mutex m;
  Event go(Event::Reset::kManual);
  Thread owner;
  ASSERT_EQ(Thread::Start(
                "owner",
                [&] {
                  WaitForOne(m.handle(), kInfinite);
                  WaitForOne(go.handle(), kInfinite);
                },
                &owner),
            kErrorSuccess);
  // Wait until the owner holds it.
  Thread probe;
  // Starting as signalled makes the loop run at least once. It ends when a probe can no longer
  // take the mutex, which means the owner has it; a probe that does take it unlocks, so that the
  // owner can get it next.
  Status seen = Status::kSignaled;
  while (seen == Status::kSignaled) {
    Thread::Start(
        "probe",
        [&] {
          seen = WaitForOne(m.handle(), 0).status;
          if (seen == Status::kSignaled) m.Unlock();
        },
        &probe);
    probe.Join();
  }
  go.Set();
  const WaitResult r = WaitForOne(m.handle(), kInfinite);
  EXPECT_EQ(r.status, Status::kAbandoned);
  EXPECT_EQ(m.Unlock(), kErrorSuccess);
  owner.Join();
}

// The count runs 1, 0 after the first wait, 2 after the double post, and 0 again after two more
// waits.
TEST(SemaphoreTest, CountsAndRefusesPastMaximum) {
  Semaphore s(1, 2);
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(WaitForOne(s.handle(), 0).status, Status::kSignaled);
  EXPECT_EQ(WaitForOne(s.handle(), 0).status, Status::kTimeout);
  // An arbitrary value other than the expected 0 shows that Post really wrote the previous count.
  uint32_t previous = 99;
  EXPECT_EQ(s.Post(2, &previous), kErrorSuccess);
  EXPECT_EQ(previous, 0u);
  // The count is already at its maximum of 2. The refused post must leave it there, which the two
  // successful waits and the timeout below confirm.
  EXPECT_EQ(s.Post(1), kErrorTooManyPosts);
  EXPECT_EQ(s.Post(0), kErrorInvalidParameter);
  EXPECT_EQ(WaitForOne(s.handle(), 0).status, Status::kSignaled);
  EXPECT_EQ(WaitForOne(s.handle(), 0).status, Status::kSignaled);
  EXPECT_EQ(WaitForOne(s.handle(), 0).status, Status::kTimeout);
  EXPECT_FALSE(Semaphore(3, 2).valid());
  EXPECT_FALSE(Semaphore(0, 0).valid());
}

TEST(WaitAllTest, AcquiresAllOrNothing) {
  Semaphore s(1, 1);
  Event e(Event::Reset::kAuto);
  const Handle handles[] = {s.handle(), e.handle()};
  EXPECT_EQ(WaitForMultiple(handles, true, 0).status, Status::kTimeout);
  // The semaphore was not taken by the failed wait all.
  EXPECT_EQ(WaitForOne(s.handle(), 0).status, Status::kSignaled);
  // Replaces the count that the probe above took, so both objects are ready for the second
  // attempt.
  s.Post();
  e.Set();
  EXPECT_EQ(WaitForMultiple(handles, true, 0).status, Status::kSignaled);
  EXPECT_EQ(WaitForOne(s.handle(), 0).status, Status::kTimeout);
  EXPECT_EQ(WaitForOne(e.handle(), 0).status, Status::kTimeout);
}

TEST(HandleTest, InvalidClosedAndWrongKindHandlesGiveErrors) {
  Event e(Event::Reset::kManual);
  Mutex m;
  const Handle closed = Event(Event::Reset::kAuto).handle();  // closed at once
  for (Handle bad : {Handle{}, closed, Handle{0xDEADBEEFull}, Handle{~0ull}}) {
    EXPECT_EQ(SetEvent(bad), kErrorInvalidHandle);
    EXPECT_EQ(ResetEvent(bad), kErrorInvalidHandle);
    EXPECT_EQ(PulseEvent(bad), kErrorInvalidHandle);
    EXPECT_EQ(ReleaseMutex(bad), kErrorInvalidHandle);
    EXPECT_EQ(ReleaseSemaphore(bad, 1, nullptr), kErrorInvalidHandle);
    EXPECT_EQ(CloseHandle(bad), kErrorInvalidHandle);
    WaitResult r = WaitForOne(bad, 0);
    EXPECT_EQ(r.status, Status::kFailed);
    EXPECT_EQ(r.error, kErrorInvalidHandle);
    const Handle mixed[] = {e.handle(), bad};
    // The event is clear and the timeout infinite, so this returns only if the bad handle is
    // refused up front.
    EXPECT_EQ(WaitForMultiple(mixed, false, kInfinite).error, kErrorInvalidHandle);
  }
  // The right kind is checked exactly.
  EXPECT_EQ(SetEvent(m.handle()), kErrorInvalidHandle);
  EXPECT_EQ(ReleaseMutex(e.handle()), kErrorInvalidHandle);
  EXPECT_EQ(ReleaseSemaphore(m.handle(), 1, nullptr), kErrorInvalidHandle);
  EXPECT_FALSE(Event::Adopt(m.handle()).valid());
}

// The event is set and manual, so a wait that passed the argument checks would succeed; an error
// can only come from the shape of the call.
TEST(HandleTest, BadWaitShapesAreRefused) {
  Event e(Event::Reset::kManual, true);
  std::vector<Handle> many(kMaximumWaitObjects + 1, e.handle());
  EXPECT_EQ(WaitForMultiple(many, false, 0).error, kErrorInvalidParameter);
  EXPECT_EQ(WaitForMultiple({}, false, 0).error, kErrorInvalidParameter);
  const Handle twice[] = {e.handle(), e.handle()};
  EXPECT_EQ(WaitForMultiple(twice, true, 0).error, kErrorInvalidParameter);
  // Wait any may name one object twice; the first index fires.
  EXPECT_EQ(WaitForMultiple(twice, false, 0).index, 0u);
  // Exactly the maximum is accepted, while one more was refused above.
  std::vector<Handle> full(kMaximumWaitObjects, e.handle());
  EXPECT_EQ(WaitForMultiple(full, false, 0).status, Status::kSignaled);
}

TEST(HandleTest, CloseDuringWaitDoesNotDisturbIt) {
  Event e(Event::Reset::kManual);
  const Handle h = e.handle();
  Event started(Event::Reset::kManual);
  WaitResult r;
  Thread t;
  Thread::Start(
      "waiter",
      [&] {
        started.Set();
        // The close can come before or after this wait looks up the handle, hence the two accepted
        // results. The finite timeout ends the wait, since nothing sets the event.
        r = WaitForOne(h, 50);
      },
      &t);
  WaitForOne(started.handle(), kInfinite);
  e = Event(Event::Reset::kManual);  // closes `h`
  t.Join();
  EXPECT_TRUE(r.status == Status::kTimeout || r.status == Status::kFailed);
  // `e` holds a new event by now, yet the old handle value must not reach it.
  EXPECT_EQ(SetEvent(h), kErrorInvalidHandle);
}

TEST(ThreadTest, HandleSignalsAtEndAndIdIsKnownAtStart) {
  Event go(Event::Reset::kManual);
  std::atomic<uint32_t> inside{0};
  Thread t;
  ASSERT_EQ(Thread::Start(
                "worker",
                [&] {
                  inside = CurrentThreadId();
                  WaitForOne(go.handle(), kInfinite);
                },
                &t),
            kErrorSuccess);
  // The id has to be there as soon as Start returns, without waiting for the worker to run.
  EXPECT_NE(t.id(), 0u);
  EXPECT_NE(t.id(), CurrentThreadId());
  EXPECT_EQ(WaitForOne(t.handle(), 0).status, Status::kTimeout);
  // A join with timeout 0 is a poll: it reports false for the running thread and leaves it
  // joinable for the real join below.
  EXPECT_FALSE(t.Join(0));
  go.Set();
  EXPECT_TRUE(t.Join());
  EXPECT_EQ(inside.load(), t.id());
  EXPECT_EQ(WaitForOne(t.handle(), 0).status, Status::kSignaled);
  EXPECT_EQ(WaitForOne(t.handle(), 0).status, Status::kSignaled);  // stays signalled
}

TEST(ThreadTest, FullNameIsKeptBeyondTheKernelsFifteenBytes) {
  const std::string long_name = "ChannelConnection sending Thread";
  // Keeps the thread alive while its names are read and changed.
  Event go(Event::Reset::kManual);
  Thread t;
  ASSERT_EQ(Thread::Start(
                long_name, [&] { WaitForOne(go.handle(), kInfinite); }, &t),
            kErrorSuccess);
  EXPECT_EQ(GetThreadName(t.id()), long_name);
  // The kernel holds the first 15 bytes, as a process listing shows them.
  std::ifstream comm("/proc/self/task/" + std::to_string(t.id()) + "/comm");
  std::string kernel;
  std::getline(comm, kernel);
  // The expected short name is "ChannelConnecti", the first 15 of 32 bytes.
  EXPECT_EQ(kernel, long_name.substr(0, 15));
  // Renamed from another thread: the new full name.
  ASSERT_TRUE(SetThreadName(t.id(), "Session Connection Monitor thread"));
  EXPECT_EQ(GetThreadName(t.id()), "Session Connection Monitor thread");
  go.Set();
  ASSERT_TRUE(t.Join());
  // The kernel lists an ended thread's task (with its short name) until it
  // has reaped it, a moment after the join returned: wait, within a bound,
  // for it to go.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The bound turns a name that never goes away into a failed check instead of a hang.
  while (!GetThreadName(t.id()).empty() && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(GetThreadName(t.id()), "");
  EXPECT_EQ(GetThreadName(0), "");
}

TEST(ThreadTest, JoinOnItselfFails) {
  Thread t;
  // Starts as true, so the final check also fails if the thread never got as far as its own join.
  bool self_join = true;
  Event go(Event::Reset::kManual);
  Thread::Start(
      "self",
      [&] {
        // Holds the thread until Start has returned, so that `t` is filled in before the thread
        // uses it.
        WaitForOne(go.handle(), kInfinite);
        self_join = t.Join(0);
      },
      &t);
  go.Set();
  ASSERT_TRUE(t.Join());
  EXPECT_FALSE(self_join);
}

// A post that races with the check-then-wait of the receiver must always
// wake it: "input available" counts messages queued before the wait.
TEST(MessageWaitTest, PostRacingWithWaitIsNeverLost) {
  constexpr int kRounds = 2000;
  Event ready(Event::Reset::kManual);
  std::atomic<uint32_t> receiver_id{0};
  int received = 0;
  Thread receiver;
  ASSERT_EQ(Thread::Start(
                "receiver",
                [&] {
                  // The queue must exist before the id is published and `ready` is set, because
                  // the main thread posts as soon as it wakes.
                  EnsureMessageQueue();
                  receiver_id = CurrentThreadId();
                  ready.Set();
                  while (received < kRounds) {
                    Message m;
                    while (Peek(&m)) ++received;
                    // The drain may just have taken the last message. No further post would come,
                    // and the infinite wait below would never end.
                    if (received >= kRounds) break;
                    // The race lies between the last failing Peek and this call. A post landing
                    // there must still end the wait; if it were lost, the join in the main thread
                    // would hang.
                    const WaitResult r = WaitForMultipleOrMessage({}, false, kInfinite);
                    ASSERT_EQ(r.status, Status::kMessage);
                    ASSERT_EQ(r.index, 0u);
                  }
                },
                &receiver),
            kErrorSuccess);
  WaitForOne(ready.handle(), kInfinite);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(PostToThread(receiver_id, kUserMessage, static_cast<uint64_t>(i), 0), kErrorSuccess);
  }
  ASSERT_TRUE(receiver.Join());
  EXPECT_EQ(received, kRounds);
}

TEST(MessageWaitTest, QueuedBeforeTheWaitCountsAndHandlesComeFirst) {
  EnsureMessageQueue();
  Event e(Event::Reset::kManual);
  const Handle h = e.handle();
  EXPECT_EQ(WaitForMultipleOrMessage(std::span<const Handle>(&h, 1), false, 0).status,
            Status::kTimeout);
  ASSERT_EQ(PostToThread(CurrentThreadId(), kUserMessage + 1, 0, 0), kErrorSuccess);
  WaitResult r = WaitForMultipleOrMessage(std::span<const Handle>(&h, 1), false, 0);
  EXPECT_EQ(r.status, Status::kMessage);
  // Input is reported with the index just past the handles, here 1 for one handle; with no handles
  // it is 0.
  EXPECT_EQ(r.index, 1u);
  // Waiting does not consume the input.
  EXPECT_EQ(WaitForMultipleOrMessage({}, false, 0).status, Status::kMessage);
  // Both the event and the queued message are ready now, and the handle must win.
  e.Set();
  r = WaitForMultipleOrMessage(std::span<const Handle>(&h, 1), false, 0);
  EXPECT_EQ(r.status, Status::kSignaled);
  EXPECT_EQ(r.index, 0u);
  Message m;
  // Takes the message off this thread's queue, so the last wait can time out and nothing is left
  // for later tests on the same thread.
  ASSERT_TRUE(Peek(&m));
  EXPECT_EQ(m.id, kUserMessage + 1);
  e.ResetNow();
  EXPECT_EQ(WaitForMultipleOrMessage(std::span<const Handle>(&h, 1), false, 10).status,
            Status::kTimeout);
}

TEST(MessageWaitTest, SentMessagesAndQuitCountAsInput) {
  // A quit request is input.
  Thread t;
  // The quit request is made on a short-lived thread, so it does not stay behind in the queue of
  // the main test thread.
  WaitResult quit_seen;
  Thread::Start(
      "quitter",
      [&] {
        PostQuit(0);
        quit_seen = WaitForMultipleOrMessage({}, false, 0);
      },
      &t);
  ASSERT_TRUE(t.Join());
  EXPECT_EQ(quit_seen.status, Status::kMessage);
  // A message another thread is sending is input, and the wait does not
  // deliver it: the sender waits until Peek does.
  Event ready(Event::Reset::kManual);
  // Filled in by the owner before it sets `ready`, and read here only after that wait.
  WindowId w;
  WaitResult sent_seen;
  bool delivered = false;
  Thread owner;
  Thread::Start(
      "owner",
      [&] {
        CreateHiddenWindow(
            [&](WindowId, uint32_t, uint64_t, int64_t) -> int64_t {
              delivered = true;
              return 5;
            },
            nullptr, 0, &w);
        ready.Set();
        // Must return with the message still undelivered. The handler runs inside the Peek that
        // follows, and its 5 then travels back as the result of the blocked SendToWindow.
        sent_seen = WaitForMultipleOrMessage({}, false, kInfinite);
        Message m;
        Peek(&m);  // delivers the sent message
      },
      &owner);
  WaitForOne(ready.handle(), kInfinite);
  int64_t result = 0;
  EXPECT_EQ(SendToWindow(w, kUserMessage, 0, 0, &result), kErrorSuccess);
  EXPECT_EQ(result, 5);
  ASSERT_TRUE(owner.Join());
  EXPECT_EQ(sent_seen.status, Status::kMessage);
  EXPECT_TRUE(delivered);
}

// An abandoned mutex changes what a wait for all reports: its own index, here 1, in place of the 0
// of an ordinary success. The mutex is still acquired, so one Unlock succeeds.
TEST(WaitAllTest, ReportsAnAbandonedMutexAmongOthers) {
  Mutex m;
  Event e(Event::Reset::kManual, true);
  Thread t;
  Thread::Start(
      "owner", [&] { WaitForOne(m.handle(), kInfinite); }, &t);
  ASSERT_TRUE(t.Join());
  const Handle handles[] = {e.handle(), m.handle()};
  const WaitResult r = WaitForMultiple(handles, true, kInfinite);
  EXPECT_EQ(r.status, Status::kAbandoned);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(m.Unlock(), kErrorSuccess);
}

}  // namespace
}  // namespace kyx::platform
