/*
 * Exercises the worker thread, the event and the mutex with real threads. A thread test starts a
 * small procedure, usually waits for an event that the procedure sets, then stops, wakes or
 * deletes the thread and checks counters or captured log lines. The procedures reach the test's
 * state through the raw argument pointer, so that state must outlive the thread; where the
 * QXThread is a local, it is declared after that state and so is destroyed, and joined, first.
 * Many waits have no limit, so a lost signal shows as a hang.
 */
#include "foundation/qx_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "foundation/log_capture_test_util.h"
#include "foundation/qx_event.h"
#include "foundation/qx_mutex.h"
#include "platform/messages.h"
#include "platform/thread.h"

namespace kyx {
namespace {

// Waits (without limit: the test's time-out catches a hang) until the
// capture holds the line.
void WaitForLine(ScopedCaptureLogger& capture, const std::string& text) {
  // Never set, so each Wait(1) is just a pause of about a millisecond between polls.
  QXEvent never(true, false);
  while (!capture->HasText(text)) never.Wait(1);
}

struct Counter {
  std::atomic<int> calls{0};
  // Automatic reset: each successful wait consumes the signal, and two calls before a wait leave
  // only one signal behind.
  QXEvent called{false, false};
};

bool CountAndContinue(void* argument, QXThread*) {
  Counter* counter = static_cast<Counter*>(argument);
  // Counted before the event is set, so a test woken by the event already sees this call in the
  // count.
  counter->calls.fetch_add(1);
  counter->called.Set();
  return true;
}

bool RunOnce(void* argument, QXThread*) {
  static_cast<Counter*>(argument)->calls.fetch_add(1);
  return false;
}

class Held : public RCObject {};

// Holds a reference while it throws: unwinding must give it back.
bool Throw(void* argument, QXThread*) {
  RCPtr<Held> held(static_cast<Held*>(argument));
  throw std::runtime_error("boom");
}

TEST(QXThreadTest, ProcedureReturningFalseRunsOnceAndExits) {
  ScopedCaptureLogger capture(kLogDebug);
  Counter counter;
  QXThread thread("once");
  ASSERT_TRUE(thread.Start(&RunOnce, &counter, 0, false));
  // Stop may arrive before the procedure has run. The count is still 1, because the thread's loop
  // calls the procedure before it first looks at the stop event. The unlimited wait also means
  // that the thread has ended, so its last log line and the cleared id can be checked without
  // polling.
  EXPECT_TRUE(thread.Stop(kQXInfinite));
  EXPECT_EQ(counter.calls.load(), 1);
  EXPECT_TRUE(capture->HasText("Thread once started\n"));
  EXPECT_TRUE(capture->HasText("Thread once exited\n"));
  EXPECT_TRUE(thread.IsStopped());
  EXPECT_EQ(thread.GetThreadId(), 0u);
}

TEST(QXThreadTest, ThrowingProcedureEndsTheThreadWithItsLine) {
  ScopedCaptureLogger capture(kLogDebug);
  RCPtr<Held> held(new Held);
  QXThread thread("thrower");
  ASSERT_TRUE(thread.Start(&Throw, held.get(), 0, false));
  EXPECT_TRUE(thread.Stop(kQXInfinite));
  EXPECT_TRUE(capture->HasText("Thread thrower threw an exception\n"));
  EXPECT_EQ(held->RefCount(), 1u);  // what the procedure held was released
  // The object can be started again.
  ASSERT_TRUE(thread.Start(&Throw, held.get(), 0, false));
  EXPECT_TRUE(thread.Stop(kQXInfinite));
  EXPECT_EQ(held->RefCount(), 1u);
}

// An infinite interval: only Stop can end the sleep.
TEST(QXThreadTest, StopEndsTheSleepBetweenRuns) {
  Counter counter;
  QXThread thread("sleeper");
  // With an unlimited interval no second call can come from a time-out, so a count of exactly 1 at
  // the end is reliable.
  ASSERT_TRUE(thread.Start(&CountAndContinue, &counter, kQXInfinite, false));
  ASSERT_EQ(counter.called.Wait(kQXInfinite), 0);
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_TRUE(thread.Stop(kQXInfinite));
  EXPECT_TRUE(thread.IsStopped());
  EXPECT_EQ(counter.calls.load(), 1);
}

TEST(QXThreadTest, WakeupRunsTheProcedureAgainAtOnce) {
  Counter counter;
  QXThread thread("waker");
  ASSERT_TRUE(thread.Start(&CountAndContinue, &counter, kQXInfinite, false));
  ASSERT_EQ(counter.called.Wait(kQXInfinite), 0);
  // The thread may not have reached its sleep yet. The wake event stays set until a wait consumes
  // it, so the wakeup is not lost in that case.
  thread.Wakeup();
  ASSERT_EQ(counter.called.Wait(kQXInfinite), 0);
  EXPECT_GE(counter.calls.load(), 2);
  EXPECT_TRUE(thread.Stop(kQXInfinite));
}

TEST(QXThreadTest, StartRulesAndRestart) {
  Counter counter;
  QXThread thread("rules");
  EXPECT_TRUE(thread.Stop(0));  // no thread yet
  EXPECT_FALSE(thread.Start(nullptr, nullptr, 0, false));
  ASSERT_TRUE(thread.Start(&CountAndContinue, &counter, kQXInfinite, false));
  ASSERT_EQ(counter.called.Wait(kQXInfinite), 0);
  // A refused start changes nothing: the running thread keeps its unlimited interval and does not
  // take the 0 passed here. That is why the final count is 2, one call for each successful start.
  EXPECT_FALSE(thread.Start(&CountAndContinue, &counter, 0, false));  // still running
  ASSERT_TRUE(thread.Stop(kQXInfinite));
  EXPECT_EQ(thread.GetStopEvent().Wait(0), 0);  // the stop request stays visible
  ASSERT_TRUE(thread.Start(&CountAndContinue, &counter, kQXInfinite, false));
  EXPECT_EQ(thread.GetStopEvent().Wait(0), -1);  // cleared by the new start
  ASSERT_EQ(counter.called.Wait(kQXInfinite), 0);
  EXPECT_EQ(counter.calls.load(), 2);
  EXPECT_TRUE(thread.Stop(kQXInfinite));
}

// The two FromInside flags begin true and running begins false, the opposite of what the test
// expects, so a procedure that never stored its results would fail the checks.
struct Busy {
  QXEvent entered{true, false};
  QXEvent release{true, false};
  std::atomic<bool> startFromInside{true};
  std::atomic<bool> stopFromInside{true};
  std::atomic<bool> running{false};
};

bool BusyProc(void* argument, QXThread* thread) {
  Busy* busy = static_cast<Busy*>(argument);
  // Refused because the caller is the thread itself, even though it passes a valid procedure.
  busy->startFromInside = thread->Start(&BusyProc, argument, 0, false);
  busy->running = thread->IsRunning() && thread->IsCurrentThread();
  busy->entered.Set();
  busy->release.Wait(kQXInfinite);
  busy->stopFromInside = thread->Stop(kQXInfinite);  // on itself: never waits
  // Asks for another call, but the stop request set just above ends the loop at its next wait.
  return true;
}

TEST(QXThreadTest, StopZeroWhileBusyAndCallsFromTheThreadItself) {
  Busy busy;
  QXThread thread("busy");
  ASSERT_TRUE(thread.Start(&BusyProc, &busy, 0, false));
  ASSERT_EQ(busy.entered.Wait(kQXInfinite), 0);
  // The procedure is blocked on release, so a zero time-out cannot see the thread end. The stop
  // request stays set all the same.
  EXPECT_FALSE(thread.Stop(0));
  EXPECT_FALSE(thread.IsCurrentThread());
  // Must precede the unlimited Stop, which would otherwise wait forever on a procedure that is
  // itself waiting.
  busy.release.Set();
  EXPECT_TRUE(thread.Stop(kQXInfinite));
  EXPECT_FALSE(busy.startFromInside.load());
  EXPECT_FALSE(busy.stopFromInside.load());
  EXPECT_TRUE(busy.running.load());
}

struct Pumped {
  std::atomic<uint32_t> threadId{0};
  QXEvent ready{true, false};
  std::atomic<int> wakes{0};
  QXEvent woken{true, false};
};

bool PumpProc(void* argument, QXThread* thread) {
  Pumped* pumped = static_cast<Pumped*>(argument);
  // Done before ready is set, as is storing the id, so the test posts its message only after both.
  platform::EnsureMessageQueue();
  pumped->threadId = platform::CurrentThreadId();
  pumped->ready.Set();
  // The wait covers two events, stop (0) and wake (1), so a message comes back as 2. That is
  // neither 0 nor -2, and WaitForStop returns false.
  if (!thread->WaitForStop(kQXInfinite)) {
    platform::Message message;
    while (platform::Peek(&message)) {
    }
    pumped->wakes.fetch_add(1);
    pumped->woken.Set();
  }
  return false;
}

TEST(QXThreadTest, PostedMessageEndsAPumpingWait) {
  Pumped pumped;
  QXThread thread("pump");
  // The last argument turns on message pumping. Without it the posted message would not end the
  // procedure's wait, and the test would hang on woken.
  ASSERT_TRUE(thread.Start(&PumpProc, &pumped, 0, true));
  ASSERT_EQ(pumped.ready.Wait(kQXInfinite), 0);
  ASSERT_EQ(platform::PostToThread(pumped.threadId, platform::kUserMessage, 0, 0),
            platform::kErrorSuccess);
  ASSERT_EQ(pumped.woken.Wait(kQXInfinite), 0);
  EXPECT_TRUE(thread.Stop(kQXInfinite));
  EXPECT_EQ(pumped.wakes.load(), 1);
}

// Waits only on the test's own event and never looks at the stop event, so a stop request alone
// cannot end it.
bool IgnoreStop(void* argument, QXThread*) {
  static_cast<QXEvent*>(argument)->Wait(kQXInfinite);
  return false;
}

// Nothing is ever killed: Terminate reports that the thread did not end.
TEST(QXThreadTest, TerminateOfAThreadThatIgnoresStopFailsAndLogs) {
  ScopedCaptureLogger capture(kLogInfo);
  QXEvent release(true, false);
  QXThread thread("stubborn");
  ASSERT_TRUE(thread.Start(&IgnoreStop, &release, 0, false));
  // The procedure is still blocked, so the id cannot have been reset to 0 yet.
  uint32_t id = thread.GetThreadId();
  EXPECT_FALSE(thread.Terminate(10, 1));
  bool found = false;
  char expected[64];
  snprintf(expected, sizeof(expected), "TerminateThread(0x%x) failed; (50) ", id);
  for (const CapturedLine& line : capture->Lines()) {
    // Compares only the start of the line; whatever follows the expected text is left open.
    if (line.text.rfind(expected, 0) == 0 && line.level == kLogError) found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(thread.IsRunning());
  release.Set();
  // With the procedure released, the same call succeeds through its inner Stop and never reaches
  // the failure line.
  EXPECT_TRUE(thread.Terminate(kQXInfinite, 1));
}

struct Deleting {
  QXThread* thread = nullptr;
  QXEvent entered{true, false};
  QXEvent release{true, false};
  std::atomic<int> calls{0};
};

bool HoldUntilReleased(void* argument, QXThread* thread) {
  Deleting* d = static_cast<Deleting*>(argument);
  d->calls.fetch_add(1);
  d->entered.Set();
  d->release.Wait(kQXInfinite);
  // The object is still usable here even while its destructor waits.
  thread->WaitForStop(0);
  return true;
}

// Destroying the object while its thread is inside the procedure: the
// call finishes, the thread logs "was deleted" and the destructor has
// waited for it (ASan would see any later touch of the freed object).
TEST(QXThreadTest, DestroyWhileInsideTheProcedure) {
  ScopedCaptureLogger capture(kLogDebug);
  Deleting d;
  QXThread* thread = new QXThread("inside");
  ASSERT_TRUE(thread->Start(&HoldUntilReleased, &d, 0, false));
  ASSERT_EQ(d.entered.Wait(kQXInfinite), 0);
  platform::Thread releaser;
  ASSERT_EQ(platform::Thread::Start(
                "releaser",
                [&] {
                  // Holds the procedure inside its call until the destructor has logged its first
                  // line, so the delete below really meets a busy thread. Without this helper the
                  // delete would never return, since the procedure waits without limit.
                  while (!capture->HasText("Setting deleted flag for thread inside\n")) {
                    // Serves as a one-millisecond pause, as release is not set yet.
                    d.release.Wait(1);
                  }
                  d.release.Set();
                },
                &releaser),
            platform::kErrorSuccess);
  delete thread;  // waits for the thread
  EXPECT_TRUE(capture->HasText("Thread inside was deleted\n"));
  EXPECT_EQ(d.calls.load(), 1);
  releaser.Join();
}

TEST(QXThreadTest, DestroyWhileSleepingBetweenRuns) {
  ScopedCaptureLogger capture(kLogDebug);
  Counter counter;
  QXThread* thread = new QXThread("between");
  ASSERT_TRUE(thread->Start(&CountAndContinue, &counter, kQXInfinite, false));
  ASSERT_EQ(counter.called.Wait(kQXInfinite), 0);
  // The destructor stores the deleted flag before it sets the stop event. A thread woken from its
  // unlimited sleep therefore finds the flag and logs "was deleted" instead of "exited".
  delete thread;
  EXPECT_TRUE(capture->HasText("Thread between was deleted\n"));
  EXPECT_EQ(counter.calls.load(), 1);
}

bool DeleteOwnObject(void* argument, QXThread* thread) {
  // On its own thread the destructor returns without joining. The loop goes on with the shared
  // state, so afterwards this procedure may use only argument, not thread.
  delete thread;
  static_cast<QXEvent*>(argument)->Set();
  return true;
}

// The procedure drops the last hold on its own thread object.
TEST(QXThreadTest, ObjectDeletedByItsOwnProcedure) {
  ScopedCaptureLogger capture(kLogDebug);
  QXEvent done(true, false);
  QXThread* thread = new QXThread("self");
  ASSERT_TRUE(thread->Start(&DeleteOwnObject, &done, 0, false));
  ASSERT_EQ(done.Wait(kQXInfinite), 0);
  // The object is gone and there is nothing left to join, so the log line is the sign that the
  // thread left its loop.
  WaitForLine(capture, "Thread self was deleted\n");
}

TEST(QXEventTest, WaitResultsAndPumping) {
  QXEvent manual(true, false);
  QXEvent automatic(false, false);
  EXPECT_EQ(manual.Wait(0), -1);
  ASSERT_TRUE(automatic.Set());
  // The automatic event has index 1. This wait consumes it, so the same wait on the next line
  // times out.
  EXPECT_EQ(QXEvent::WaitForMultiple({&manual, &automatic}, false, 0, false), 1);
  EXPECT_EQ(QXEvent::WaitForMultiple({&manual, &automatic}, false, 0, false), -1);
  EXPECT_EQ(QXEvent::WaitForMultiple({&manual, nullptr}, false, 0, false), -2);
  ASSERT_TRUE(manual.Set());
  ASSERT_TRUE(automatic.Set());
  EXPECT_EQ(QXEvent::WaitForMultiple({&manual, &automatic}, true, 0, false), 0);
  // Leaves the message as the only thing that can end the next wait; with one event, its code is
  // 1.
  ASSERT_TRUE(manual.Reset());
  // A message already queued for this thread ends a pumping wait with n.
  platform::EnsureMessageQueue();
  ASSERT_EQ(platform::PostToThread(platform::CurrentThreadId(), platform::kUserMessage, 0, 0),
            platform::kErrorSuccess);
  EXPECT_EQ(QXEvent::WaitForMultiple({&manual}, false, kQXInfinite, true), 1);
  platform::Message message;
  // Empties the queue, or the last wait would report a message again instead of timing out.
  while (platform::Peek(&message)) {
  }
  EXPECT_EQ(QXEvent::WaitForMultiple({&manual}, false, 0, true), -1);
}

// Two events of one name are one event.
TEST(QXEventTest, NamedEventsShareState) {
  // The thread id keeps the name apart from one made on another thread at the same time.
  std::string name = "kyx-foundation-test-" + std::to_string(platform::CurrentThreadId());
  QXEvent first(true, false, name);
  QXEvent second(false, true, name);  // opens the existing one: manual, not set
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  EXPECT_EQ(second.Wait(0), -1);
  ASSERT_TRUE(first.Set());
  EXPECT_EQ(second.Wait(0), 0);
  EXPECT_EQ(second.Wait(0), 0);  // manual reset: stays set
}

TEST(QXMutexTest, RecursiveAndAbandoned) {
  QXMutex mutex;
  ASSERT_TRUE(mutex.Lock(kQXInfinite));
  // A zero time-out succeeds because this thread already owns the mutex. Two locks need two
  // unlocks, and the third unlock is refused.
  ASSERT_TRUE(mutex.Lock(0));
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.Unlock());  // not held any more
  platform::Thread holder;
  ASSERT_EQ(platform::Thread::Start(
                "holder", [&] { mutex.Lock(kQXInfinite); }, &holder),
            platform::kErrorSuccess);
  // The holder ends without unlocking. Joining it first makes sure the next Lock meets an
  // abandoned mutex, which Lock reports as held.
  ASSERT_TRUE(holder.Join());
  EXPECT_TRUE(mutex.Lock(kQXInfinite));  // abandoned by its owner: held now
  EXPECT_TRUE(mutex.Unlock());
}

}  // namespace
}  // namespace kyx
