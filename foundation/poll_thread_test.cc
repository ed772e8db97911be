#include "foundation/poll_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"

namespace kyx {
namespace {

// An item whose Poll runs a test's function.
class FnItem : public QXPollItem {
 public:
  FnItem(const std::string& name, std::function<bool(bool)> body)
      : QXPollItem(name), body_(std::move(body)) {}
  bool Poll(bool timedOut) override { return body_(timedOut); }

 private:
  std::function<bool(bool)> body_;
};

// A set-once flag a test can wait on.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> hold(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  // Waits up to ten seconds (a bound against hangs, not a timing check).
  bool Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Runs fn on another thread; false when it has not returned within ten
// seconds (it is then left to finish, detached).
bool FinishesInTime(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Whether `done` answers true within ten seconds (a bound against hangs,
// not a timing check).
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class PollThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = new QXPollThread("Test");
    ASSERT_TRUE(thread_->StartScheduler());
  }
  void TearDown() override {
    thread_->StopScheduler();
    thread_->RemoveAllItems(true);
  }
  RCPtr<QXPollThread> thread_;
};

TEST(FormatTimeoutMsTest, Texts) {
  EXPECT_EQ(FormatTimeoutMs(0xFFFFFFFFu), "INFINITE");
  EXPECT_EQ(FormatTimeoutMs(250), "250ms");
  EXPECT_EQ(FormatTimeoutMs(1500), "1.500s");
  EXPECT_EQ(FormatTimeoutMs(75250), "0:01:15.250");
}

// The item added second, with the shorter time-out, runs first. That holds
// only while the two were added less than the difference of their time-outs
// apart: a round in which this thread was held up longer (a loaded machine)
// proves nothing and is made again.
TEST_F(PollThreadTest, ShorterTimeoutRunsFirst) {
  constexpr int kSlowMs = 1000;
  constexpr int kFastMs = 250;
  bool checked = false;
  for (int round = 0; round < 5 && !checked; ++round) {
    SCOPED_TRACE(round);
    std::mutex mutex;
    std::vector<std::string> order;
    Latch both;
    auto record = [&](const char* name) {
      std::lock_guard<std::mutex> hold(mutex);
      order.push_back(name);
      if (order.size() == 2) both.Set();
      return false;  // one run each
    };
    RCPtr<QXPollItem> slow(new FnItem("slow", [&](bool) { return record("slow"); }));
    RCPtr<QXPollItem> fast(new FnItem("fast", [&](bool) { return record("fast"); }));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(thread_->AddItem(slow.get(), nullptr, kSlowMs));
    ASSERT_TRUE(thread_->AddItem(fast.get(), nullptr, kFastMs));
    const auto apart = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(both.Wait());
    // Poll returned false: both are removed (once the second Poll has
    // returned, which is just after it recorded its run).
    EXPECT_TRUE(Eventually([&] { return !thread_->HasItem(slow.get()); }));
    EXPECT_TRUE(Eventually([&] { return !thread_->HasItem(fast.get()); }));
    std::lock_guard<std::mutex> hold(mutex);
    if (apart >= std::chrono::milliseconds(kSlowMs - kFastMs)) continue;
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
    checked = true;
  }
  EXPECT_TRUE(checked) << "the two items were never added close enough together";
}

TEST_F(PollThreadTest, KeptItemRunsAgainAndEventRunsItem) {
  std::atomic<int> timedRuns{0};
  std::atomic<int> eventRuns{0};
  Latch thrice;
  Latch signaled;
  QXEvent event(false, false);
  RCPtr<QXPollItem> item(new FnItem("both", [&](bool timedOut) {
    if (timedOut) {
      if (++timedRuns == 3) thrice.Set();
    } else {
      ++eventRuns;
      signaled.Set();
    }
    return true;
  }));
  ASSERT_TRUE(thread_->AddItem(item.get(), &event, 10));
  ASSERT_TRUE(thrice.Wait());
  event.Set();
  ASSERT_TRUE(signaled.Wait());
  EXPECT_GE(eventRuns.load(), 1);
  EXPECT_TRUE(thread_->HasItem(item.get()));
  EXPECT_TRUE(thread_->RemoveItem(item.get(), true));
  EXPECT_FALSE(thread_->RemoveItem(item.get(), true));
}

TEST_F(PollThreadTest, DisableNests) {
  RCPtr<QXPollItem> item(new FnItem("nest", [](bool) { return true; }));
  ASSERT_TRUE(thread_->AddItem(item.get(), nullptr, kQXInfinite));
  item->Disable(false);
  item->Disable(false);
  EXPECT_FALSE(item->Enable());
  EXPECT_FALSE(item->IsEnabled());
  EXPECT_TRUE(item->Enable());
  EXPECT_TRUE(item->IsEnabled());
}

TEST_F(PollThreadTest, RefusesItemsOfAnotherThreadAndNull) {
  RCPtr<QXPollThread> other(new QXPollThread("Other"));
  RCPtr<QXPollItem> item(new FnItem("owned", [](bool) { return true; }));
  ASSERT_TRUE(other->AddItem(item.get(), nullptr, kQXInfinite));
  EXPECT_FALSE(thread_->AddItem(item.get(), nullptr, 10));
  EXPECT_FALSE(thread_->RemoveItem(item.get(), false));
  EXPECT_FALSE(thread_->AddItem(nullptr, nullptr, 10));
  EXPECT_FALSE(thread_->HasItem(item.get()));
  EXPECT_TRUE(other->HasItem(item.get()));
  other->RemoveAllItems(false);
}

TEST_F(PollThreadTest, RemoveWaitsForRunningPoll) {
  Latch entered;
  Latch release;
  std::atomic<bool> returned{false};
  RCPtr<QXPollItem> item(new FnItem("busy", [&](bool) {
    entered.Set();
    release.Wait();
    returned = true;
    return true;
  }));
  ASSERT_TRUE(thread_->AddItem(item.get(), nullptr, 0));
  ASSERT_TRUE(entered.Wait());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.Set();
  });
  EXPECT_TRUE(thread_->RemoveItem(item.get(), true));
  EXPECT_TRUE(returned.load());
  releaser.join();
}

TEST_F(PollThreadTest, ItemMayRemoveItselfFromItsPoll) {
  Latch done;
  RCPtr<QXPollItem> item;
  item = new FnItem("self", [&](bool) {
    EXPECT_TRUE(item->RemoveFromPollThread(true));  // must not wait for itself
    done.Set();
    return true;
  });
  ASSERT_TRUE(thread_->AddItem(item.get(), nullptr, 0));
  ASSERT_TRUE(done.Wait());
  EXPECT_FALSE(thread_->HasItem(item.get()));
}

// A caller that holds the poll thread's (recursive) lock more than once must
// still be able to wait for a running item that needs that lock.
TEST(PollThreadLockTest, WaitWithNestedLockDoesNotDeadlock) {
  QXMutex lock;
  RCPtr<QXPollThread> thread(new QXPollThread("Nested"));
  thread->SetExternalMutex(&lock);
  ASSERT_TRUE(thread->StartScheduler());
  Latch entered;
  Latch release;
  RCPtr<QXPollItem> item(new FnItem("needs-lock", [&](bool) {
    entered.Set();
    release.Wait();
    std::lock_guard<QXMutex> hold(lock);  // as the log writers' flush does
    return true;
  }));
  ASSERT_TRUE(thread->AddItem(item.get(), nullptr, 0));
  ASSERT_TRUE(entered.Wait());
  bool removed = false;
  EXPECT_TRUE(FinishesInTime([&] {
    std::lock_guard<QXMutex> outer(lock);
    std::lock_guard<QXMutex> inner(lock);
    release.Set();
    removed = thread->RemoveItem(item.get(), true);
    // The lock is held as deep as before.
    EXPECT_TRUE(lock.Unlock());
    EXPECT_TRUE(lock.Lock(kQXInfinite));
  }));
  EXPECT_TRUE(removed);
  thread->StopScheduler();
}

TEST(PollThreadLockTest, ReleaseAllLevelsCountsAndRestores) {
  QXMutex mutex;
  EXPECT_EQ(ReleaseAllLevels(mutex), 0);
  mutex.Lock(kQXInfinite);
  mutex.Lock(kQXInfinite);
  mutex.Lock(kQXInfinite);
  EXPECT_EQ(ReleaseAllLevels(mutex), 3);
  EXPECT_FALSE(mutex.Unlock());
  RelockLevels(mutex, 3);
  EXPECT_EQ(ReleaseAllLevels(mutex), 3);
}

TEST(PollThreadLifeTest, SchedulerEndsWhenItHoldsTheLastReference) {
  Latch ran;
  RCPtr<QXPollItem> item(new FnItem("tick", [&](bool) {
    ran.Set();
    return true;
  }));
  uint64_t id = 0;
  {
    RCPtr<QXPollThread> thread(new QXPollThread("Orphan"));
    id = thread->GetId();
    ASSERT_TRUE(thread->StartScheduler());
    ASSERT_TRUE(thread->AddItem(item.get(), nullptr, 20));
    ASSERT_TRUE(ran.Wait());
  }
  // The next wake-up (the item's time-out) finds the last reference.
  bool gone = FinishesInTime([&] {
    while (QXPollThread::Find(id)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_TRUE(gone);
  EXPECT_FALSE(item->GetPollThread());
}

TEST_F(PollThreadTest, SchedulerStopsOnRequest) {
  EXPECT_TRUE(thread_->IsRunning());
  EXPECT_TRUE(thread_->StopScheduler(10000));
  EXPECT_FALSE(thread_->IsRunning());
  EXPECT_TRUE(thread_->StartScheduler());
  EXPECT_TRUE(thread_->IsRunning());
}

}  // namespace
}  // namespace kyx
