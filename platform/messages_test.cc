/*
 * Checks the message queues with real threads, by posting or sending to windows and comparing what
 * their procedures and hooks recorded. Some tests use PumpThread; others make the window on the
 * test's own thread or on one that is held back until told to go on. Tests that run on the same
 * thread share its queue, so each takes out or destroys what it queued there. Plain variables
 * written by another thread are read only after a join, an event, an atomic flag or a finished
 * send.
 */
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "platform/waitable.h"

namespace kyx::platform {
namespace {

using Status = WaitResult::Status;

// A thread that owns one hidden window and pumps it until quit.
class PumpThread {
 public:
  // Waits until the new thread has stored window_, so window() is usable as soon as the object
  // exists.
  explicit PumpThread(WindowProcedure procedure, PendingMessageCleanup cleanup = nullptr) {
    Event ready(Event::Reset::kManual);
    Thread::Start(
        "pump",
        [&, procedure = std::move(procedure), cleanup = std::move(cleanup)]() mutable {
          CreateHiddenWindow(std::move(procedure), std::move(cleanup), 0, &window_);
          ready.Set();
          Message m;
          while (Get(&m) > 0) Dispatch(m);
        },
        &thread_);
    WaitForOne(ready.handle(), kInfinite);
  }
  ~PumpThread() { Stop(); }
  // A posted quit message ends the pump as PostQuit on its thread would.
  void Stop() {
    if (thread_.started()) {
      // Queued behind what was posted before, so the pump dispatches all of that first; tests rely
      // on this to find every earlier message handled once Stop returns. The window then goes with
      // its thread.
      PostToThread(thread_.id(), kQuitMessage, 0, 0);
      thread_.Join();
    }
  }
  WindowId window() const { return window_; }
  uint32_t tid() const { return thread_.id(); }

  static constexpr uint32_t kQuitRequest = kUserMessage + 999;

 private:
  WindowId window_;
  Thread thread_;
};

int64_t QuitOnRequest(uint32_t id) {
  if (id == PumpThread::kQuitRequest) PostQuit(0);
  return 0;
}

TEST(RegisterMessageTest, SameNameSameIdInRange) {
  const uint32_t a = RegisterMessage("AsyncCmd");
  const uint32_t b = RegisterMessage("AsyncQueueQuit");
  EXPECT_GE(a, kFirstRegisteredMessage);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_GE(b, kFirstRegisteredMessage);
  EXPECT_NE(a, b);
  EXPECT_EQ(RegisterMessage("AsyncCmd"), a);
  uint32_t from_thread = 0;
  Thread t;
  Thread::Start(
      "reg", [&] { from_thread = RegisterMessage("AsyncCmd"); }, &t);
  t.Join();
  EXPECT_EQ(from_thread, a);
  EXPECT_EQ(RegisterMessage(""), 0u);
}

TEST(MessagesTest, OrderKeptUnderPostsFromSeveralThreads) {
  constexpr int kPosters = 4;
  // 4 * 2000 = 8000 posts stay under kMaxPostedMessages (10000), so none is refused even if the
  // pump does not get to run until the end.
  constexpr int kEach = 2000;
  std::vector<uint64_t> next(kPosters, 0);
  std::atomic<int> out_of_order{0};
  std::atomic<int> got{0};
  PumpThread pump([&](WindowId, uint32_t id, uint64_t wparam, int64_t) -> int64_t {
    if (id == kUserMessage) {
      // The upper half names the poster and the lower half its count: poster 2, message 5 is
      // 0x200000005. Only the order within one poster is fixed; how posters interleave is not
      // checked.
      const uint64_t poster = wparam >> 32, seq = wparam & 0xFFFFFFFF;
      if (seq != next[poster]) ++out_of_order;
      next[poster] = seq + 1;
      ++got;
    }
    return QuitOnRequest(id);
  });
  std::vector<Thread> posters(kPosters);
  for (int p = 0; p < kPosters; ++p) {
    Thread::Start(
        "poster",
        [&, p] {
          for (uint64_t i = 0; i < kEach; ++i) {
            ASSERT_EQ(PostToWindow(pump.window(), kUserMessage, (uint64_t(p) << 32) | i, 0),
                      kErrorSuccess);
          }
        },
        &posters[p]);
  }
  for (auto& t : posters) t.Join();
  pump.Stop();
  EXPECT_EQ(got.load(), kPosters * kEach);
  EXPECT_EQ(out_of_order.load(), 0);
}

std::atomic<int> g_freed{0};
// Takes lparam as the owning pointer to an int made with new; the count shows a message handed
// over twice or not at all.
void FreePayload(const Message& m) {
  delete reinterpret_cast<int*>(m.lparam);
  ++g_freed;
}

// The window lives on the test's own thread and nothing pumps, so the three payloads stay queued
// until DestroyHiddenWindow hands them to the hook before it returns.
TEST(MessagesTest, PendingPayloadsGoToCleanupAndLaterPostsFail) {
  g_freed = 0;
  WindowId w;
  ASSERT_EQ(CreateHiddenWindow([](WindowId, uint32_t, uint64_t, int64_t) -> int64_t { return 0; },
                               FreePayload, 7, &w),
            kErrorSuccess);
  uint64_t user = 0;
  ASSERT_TRUE(GetWindowUserData(w, &user));
  EXPECT_EQ(user, 7u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PostToWindow(w, kUserMessage, 0, reinterpret_cast<int64_t>(new int(i))),
              kErrorSuccess);
  }
  ASSERT_EQ(DestroyHiddenWindow(w), kErrorSuccess);
  EXPECT_EQ(g_freed.load(), 3);
  Message m;
  EXPECT_FALSE(Peek(&m));  // nothing of the window is left in the queue
  int* payload = new int(42);
  EXPECT_EQ(PostToWindow(w, kUserMessage, 0, reinterpret_cast<int64_t>(payload)),
            kErrorInvalidWindowHandle);
  delete payload;  // still ours
  EXPECT_EQ(g_freed.load(), 3);
  EXPECT_EQ(DestroyHiddenWindow(w), kErrorInvalidWindowHandle);
  EXPECT_FALSE(GetWindowUserData(w, &user));
  EXPECT_EQ(SetWindowUserData(w, 1), kErrorInvalidWindowHandle);
}

// `go` holds the owner until all five posts are queued; it then ends without pumping, so the
// payloads can only be freed by the clean-up at thread end. Both events are manual-reset, so a
// wait that starts after Set still passes.
TEST(MessagesTest, WindowDiesWithItsThreadAndPayloadsAreFreedOnce) {
  g_freed = 0;
  Event created(Event::Reset::kManual), go(Event::Reset::kManual);
  WindowId w;
  Thread t;
  Thread::Start(
      "owner",
      [&] {
        CreateHiddenWindow([](WindowId, uint32_t, uint64_t, int64_t) -> int64_t { return 0; },
                           FreePayload, 0, &w);
        created.Set();
        WaitForOne(go.handle(), kInfinite);  // ends without pumping
      },
      &t);
  WaitForOne(created.handle(), kInfinite);
  EXPECT_EQ(WindowThreadId(w), t.id());
  // Another thread may not destroy it.
  EXPECT_EQ(DestroyHiddenWindow(w), kErrorAccessDenied);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(PostToWindow(w, kUserMessage, 0, reinterpret_cast<int64_t>(new int(i))),
              kErrorSuccess);
  }
  go.Set();
  ASSERT_TRUE(t.Join());
  EXPECT_EQ(g_freed.load(), 5);
  EXPECT_EQ(WindowThreadId(w), 0u);
  EXPECT_EQ(PostToWindow(w, kUserMessage, 0, 0), kErrorInvalidWindowHandle);
  EXPECT_EQ(PostToThread(t.id(), kUserMessage, 0, 0), kErrorInvalidThreadId);
}

// The procedure makes 20 * 2 + 2 = 42, and the recorded thread id shows that the pump, not the
// sender, ran it.
TEST(MessagesTest, SynchronousSendRunsOnTheWindowThread) {
  std::atomic<uint32_t> ran_on{0};
  PumpThread pump([&](WindowId, uint32_t id, uint64_t wparam, int64_t lparam) -> int64_t {
    if (id == kUserMessage + 5) {
      ran_on = CurrentThreadId();
      return static_cast<int64_t>(wparam) * 2 + lparam;
    }
    return QuitOnRequest(id);
  });
  int64_t result = 0;
  ASSERT_EQ(SendToWindow(pump.window(), kUserMessage + 5, 20, 2, &result), kErrorSuccess);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ran_on.load(), pump.tid());
  // With the thread gone its window is gone too, so the send below finds no window and fails at
  // once instead of waiting.
  pump.Stop();
  EXPECT_EQ(SendToWindow(pump.window(), kUserMessage + 5, 1, 1, &result),
            kErrorInvalidWindowHandle);
}

// Nobody pumps here, so a send that was queued instead of called would never return.
TEST(MessagesTest, SendOnOwnThreadIsADirectCall) {
  WindowId w;
  ASSERT_EQ(CreateHiddenWindow([](WindowId, uint32_t, uint64_t wp,
                                  int64_t) -> int64_t { return static_cast<int64_t>(wp) + 1; },
                               nullptr, 0, &w),
            kErrorSuccess);
  int64_t r = 0;
  EXPECT_EQ(SendToWindow(w, kUserMessage, 9, 0, &r), kErrorSuccess);
  EXPECT_EQ(r, 10);
  EXPECT_EQ(DestroyHiddenWindow(w), kErrorSuccess);
}

// While the test thread waits in SendToWindow, the pump sends wparam 1 back to `mine`; the waiting
// thread runs that procedure and replies 1 + 100 = 101. The pump then returns 101 + 1 = 102 to the
// first send.
TEST(MessagesTest, SendsBetweenTwoThreadsInBothDirectionsDoNotDeadlock) {
  WindowId mine;
  ASSERT_EQ(CreateHiddenWindow([](WindowId, uint32_t, uint64_t wp,
                                  int64_t) -> int64_t { return static_cast<int64_t>(wp) + 100; },
                               nullptr, 0, &mine),
            kErrorSuccess);
  int64_t inner = 0;
  PumpThread pump([&](WindowId, uint32_t id, uint64_t wp, int64_t) -> int64_t {
    if (id == kUserMessage) {
      // Send back to the sender while it waits for us.
      SendToWindow(mine, kUserMessage, wp, 0, &inner);
      return inner + 1;
    }
    return QuitOnRequest(id);
  });
  int64_t r = 0;
  ASSERT_EQ(SendToWindow(pump.window(), kUserMessage, 1, 0, &r), kErrorSuccess);
  EXPECT_EQ(inner, 101);
  EXPECT_EQ(r, 102);
  pump.Stop();
  DestroyHiddenWindow(mine);
}

// Both orders give the same error: a send already queued is failed by the clean-up, and one that
// comes later does not find the window.
TEST(MessagesTest, SendFailsWhenTheTargetThreadEndsFirst) {
  Event created(Event::Reset::kManual), go(Event::Reset::kManual);
  WindowId w;
  Thread t;
  Thread::Start(
      "owner",
      [&] {
        CreateHiddenWindow([](WindowId, uint32_t, uint64_t, int64_t) -> int64_t { return 1; },
                           nullptr, 0, &w);
        created.Set();
        WaitForOne(go.handle(), kInfinite);
      },
      &t);
  WaitForOne(created.handle(), kInfinite);
  ErrorCode sent = kErrorSuccess;
  Thread sender;
  Thread::Start(
      "sender", [&] { sent = SendToWindow(w, kUserMessage, 0, 0, nullptr); }, &sender);
  // The send is queued or about to be; the owner ends without delivering.
  go.Set();
  t.Join();
  sender.Join();
  EXPECT_EQ(sent, kErrorInvalidWindowHandle);
}

// The owner posts to itself before it pumps, so Get returns the three messages first; the third
// calls PostQuit(3), and the next Get returns 0 with 3 in wparam. `rc` starts at 1 so that 0 can
// only come from Get.
TEST(MessagesTest, QuitEndsAPump) {
  std::atomic<int> dispatched{0};
  int rc = 1;
  Message last;
  Event ready(Event::Reset::kManual);
  Thread t;
  Thread::Start(
      "pump",
      [&] {
        WindowId w;
        CreateHiddenWindow(
            [&](WindowId, uint32_t id, uint64_t, int64_t) -> int64_t {
              ++dispatched;
              if (id == PumpThread::kQuitRequest) PostQuit(3);
              return 0;
            },
            nullptr, 0, &w);
        PostToWindow(w, kUserMessage, 0, 0);
        PostToWindow(w, kUserMessage, 0, 0);
        PostToWindow(w, PumpThread::kQuitRequest, 0, 0);
        ready.Set();
        Message m;
        while ((rc = Get(&m)) > 0) Dispatch(m);
        last = m;
      },
      &t);
  ASSERT_TRUE(t.Join());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dispatched.load(), 3);
  EXPECT_EQ(last.id, kQuitMessage);
  EXPECT_EQ(last.wparam, 3u);
}

TEST(MessagesTest, GetReturnsZeroWithTheExitCodeAfterEarlierMessages) {
  // Needed first, because PostToThread fails for a thread without a queue.
  EnsureMessageQueue();
  PostToThread(CurrentThreadId(), kUserMessage, 1, 0);
  // Asked for between the two posts, yet reported after both, because posted messages are looked
  // at first.
  PostQuit(7);
  PostToThread(CurrentThreadId(), kUserMessage, 2, 0);
  Message m;
  ASSERT_EQ(Get(&m), 1);
  EXPECT_EQ(m.wparam, 1u);
  ASSERT_EQ(Get(&m), 1);
  EXPECT_EQ(m.wparam, 2u);
  ASSERT_EQ(Get(&m), 0);
  EXPECT_EQ(m.id, kQuitMessage);
  EXPECT_EQ(m.wparam, 7u);
  EXPECT_FALSE(Peek(&m));
}

// Queued in order are +10 for the thread, then +20 and +30 for the window. The range +15 to +35
// skips +10 and finds +20; the window filter then takes +20, and without a filter +10 comes before
// +30.
TEST(MessagesTest, PeekFiltersByRangeAndWindowAndCanLeaveTheMessage) {
  WindowId w;
  ASSERT_EQ(
      CreateHiddenWindow([](WindowId, uint32_t id, uint64_t, int64_t) -> int64_t { return id; },
                         nullptr, 0, &w),
      kErrorSuccess);
  PostToThread(CurrentThreadId(), kUserMessage + 10, 0, 0);
  PostToWindow(w, kUserMessage + 20, 0, 0);
  PostToWindow(w, kUserMessage + 30, 0, 0);
  Message m;
  ASSERT_TRUE(Peek(&m, {WindowId{}, kUserMessage + 15, kUserMessage + 35}, false));
  EXPECT_EQ(m.id, kUserMessage + 20);
  ASSERT_TRUE(Peek(&m, {WindowId{}, kUserMessage + 15, kUserMessage + 35}, false));
  EXPECT_EQ(m.id, kUserMessage + 20);  // not removed
  ASSERT_TRUE(Peek(&m, {w, 0, 0}, true));
  EXPECT_EQ(m.window, w);
  EXPECT_EQ(Dispatch(m), kUserMessage + 20);
  ASSERT_TRUE(Peek(&m, {}, true));
  EXPECT_EQ(m.id, kUserMessage + 10);
  EXPECT_FALSE(m.window);
  EXPECT_EQ(Dispatch(m), 0);
  ASSERT_TRUE(Peek(&m, {}, true));
  EXPECT_EQ(m.id, kUserMessage + 30);
  EXPECT_FALSE(Peek(&m));
  DestroyHiddenWindow(w);
  ErrorCode error = kErrorSuccess;
  // With its window gone the filter can match nothing, so Get fails instead of waiting forever.
  EXPECT_EQ(Get(&m, {w, 0, 0}, &error), -1);
  EXPECT_EQ(error, kErrorInvalidWindowHandle);
}

TEST(MessagesTest, PostToUnknownThreadFails) {
  EXPECT_EQ(PostToThread(0, kUserMessage, 0, 0), kErrorInvalidThreadId);
  EXPECT_EQ(PostToWindow(WindowId{}, kUserMessage, 0, 0), kErrorInvalidWindowHandle);
  // Window ids start at 0x10000 (65536), so 12345 was never given to a window.
  EXPECT_EQ(PostToWindow(WindowId{12345}, kUserMessage, 0, 0), kErrorInvalidWindowHandle);
  EXPECT_EQ(Dispatch(Message{WindowId{12345}, kUserMessage, 0, 0}), 0);
  WindowId w;
  EXPECT_EQ(CreateHiddenWindow(nullptr, nullptr, 0, &w), kErrorInvalidParameter);
}

// The owner spins without pumping until the queue is full, which keeps the count exact.
TEST(MessagesTest, AFullQueueRefusesPostsUntilItsThreadTakesSome) {
  std::atomic<uint32_t> target{0};
  std::atomic<bool> filled{false};
  std::atomic<bool> drain{false};
  WindowId w;
  std::vector<uint64_t> seen;
  std::thread owner([&] {
    ASSERT_EQ(CreateHiddenWindow(
                  [&](WindowId, uint32_t, uint64_t wparam, int64_t) -> int64_t {
                    seen.push_back(wparam);
                    return 0;
                  },
                  nullptr, 0, &w),
              kErrorSuccess);
    // Stored after the window is made: the test thread reads `w` only once it sees a nonzero
    // target.
    target = CurrentThreadId();
    while (!filled) std::this_thread::yield();
    while (!drain) std::this_thread::yield();
    // Taken with Peek and not Get, so the loop ends on the empty queue instead of waiting.
    Message m;
    while (Peek(&m, {}, true)) Dispatch(m);
    DestroyHiddenWindow(w);
  });
  while (target == 0) std::this_thread::yield();
  // Window and thread messages share the thread's one limit.
  for (uint32_t i = 0; i + 1 < kMaxPostedMessages; ++i) {
    // i runs from 0 to 9998, which makes 9999 posts; the thread message below is the 10000th.
    ASSERT_EQ(PostToWindow(w, kUserMessage, i, 0), kErrorSuccess) << i;
  }
  ASSERT_EQ(PostToThread(target, kUserMessage + 1, 0, 0), kErrorSuccess);
  EXPECT_EQ(PostedMessageCount(w), kMaxPostedMessages);
  EXPECT_EQ(PostToWindow(w, kUserMessage, 999999, 0), kErrorNotEnoughQuota);
  EXPECT_EQ(PostToThread(target, kUserMessage + 1, 0, 0), kErrorNotEnoughQuota);
  filled = true;
  drain = true;
  owner.join();
  // Every accepted post ran, in order; the refused ones never did.
  ASSERT_EQ(seen.size(), kMaxPostedMessages - 1);
  for (uint32_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(PostedMessageCount(w), 0u);
}

}  // namespace
}  // namespace kyx::platform
