/*
 * Checks when a MessageQueue takes posts, which thread may take items out, how a blocked owner
 * wakes and when queued references are released. The thread that calls Start becomes the owner, so
 * tests that post before Start build the queue with true. Item keeps a process-wide count of live
 * instances, and the fixture expects zero after a test, so a leaked Item reference fails it even
 * when the test's own expectations hold.
 */
#include "channel/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kyx {
namespace {

// An item that counts how many of its kind are alive.
class Item : public RCObject {
 public:
  explicit Item(int value) : value(value) { ++alive; }
  int value;
  static std::atomic<int> alive;

 protected:
  ~Item() override { --alive; }
};
std::atomic<int> Item::alive{0};

class MessageQueueTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, so a queue or RCPtr declared there has already let
  // go of its items.
  void TearDown() override { EXPECT_EQ(Item::alive.load(), 0); }
};

TEST_F(MessageQueueTest, RefusesBeforeStartUnlessAcceptingWhileStopped) {
  MessageQueue<Item> strict(false);
  EXPECT_EQ(strict.GetThreadId(), kNoQueueOwner);
  EXPECT_FALSE(strict.Post(RCPtr<Item>(new Item(1))));  // reference dropped
  EXPECT_EQ(Item::alive.load(), 0);
  strict.Start();
  EXPECT_EQ(strict.GetThreadId(), platform::CurrentThreadId());
  EXPECT_TRUE(strict.Post(RCPtr<Item>(new Item(2))));
  EXPECT_EQ(strict.Get()->value, 2);

  MessageQueue<Item> lenient(true);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lenient.Post(RCPtr<Item>(new Item(i))));
  lenient.Start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lenient.Get()->value, i);  // in order, no more signals
  EXPECT_TRUE(lenient.IsEmpty());
}

TEST_F(MessageQueueTest, StopDecidesWhetherPostsAreStillTaken) {
  MessageQueue<Item> q(false);
  q.Start();
  q.Stop(false);
  EXPECT_FALSE(q.IsRunning());
  EXPECT_FALSE(q.Post(RCPtr<Item>(new Item(1))));
  // Stop also acts on a queue that is already stopped, here turning posts back on without a new
  // Start.
  q.Stop(true);
  EXPECT_TRUE(q.Post(RCPtr<Item>(new Item(2))));
  EXPECT_FALSE(q.IsEmpty());
  EXPECT_EQ(q.Get()->value, 2);  // a stopped queue still hands out what it has
  EXPECT_EQ(q.Get(), nullptr);   // and never blocks while stopped
}

TEST_F(MessageQueueTest, OnlyTheOwnerTakesItems) {
  MessageQueue<Item> q(false);
  q.Start();
  q.Post(RCPtr<Item>(new Item(1)));
  RCPtr<Item> fromOther;
  std::thread other([&] {
    fromOther = q.Get();
    q.Wait(kQXInfinite);  // returns at once off the owner
  });
  other.join();
  EXPECT_EQ(fromOther, nullptr);
  EXPECT_FALSE(q.IsEmpty());
  EXPECT_EQ(q.Get()->value, 1);
}

TEST_F(MessageQueueTest, SecondStartElsewhereKeepsTheOwner) {
  MessageQueue<Item> q(false);
  q.Start();
  uint32_t owner = q.GetThreadId();
  std::thread other([&] { q.Start(); });
  other.join();
  EXPECT_EQ(q.GetThreadId(), owner);
}

TEST_F(MessageQueueTest, StopFromAnotherThreadWakesABlockedOwner) {
  MessageQueue<Item> q(false);
  std::atomic<bool> started{false};
  // Starts non-null so that the final null check proves Get returned null, not that the assignment
  // never ran.
  RCPtr<Item> got(new Item(99));
  std::thread owner([&] {
    q.Start();
    started = true;
    got = q.Get();  // blocks: empty and running
  });
  while (!started) std::this_thread::yield();
  // Stop may land before the owner reaches Get or while it waits there; both end in null because
  // nothing was posted.
  while (q.IsRunning()) {
    q.Stop(false);
  }
  owner.join();
  EXPECT_EQ(got, nullptr);
}

TEST_F(MessageQueueTest, ClearDropsEverything) {
  MessageQueue<Item> q(true);
  for (int i = 0; i < 5; ++i) q.Post(RCPtr<Item>(new Item(i)));
  q.Clear();
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(Item::alive.load(), 0);
}

TEST_F(MessageQueueTest, DestructionReleasesWhatIsQueued) {
  {
    MessageQueue<Item> q(true);
    for (int i = 0; i < 5; ++i) q.Post(RCPtr<Item>(new Item(i)));
  }
  EXPECT_EQ(Item::alive.load(), 0);
}

TEST_F(MessageQueueTest, ManyPostersOneOwnerLoseNothing) {
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  // Accepts while stopped, because a poster may run before the owner thread has called Start.
  MessageQueue<Item> q(true);
  std::atomic<int> postersLeft{kPosters};
  std::vector<int> lastSeen(kPosters, -1);
  bool inOrder = true;
  int received = 0;
  std::thread owner([&] {
    q.Start();
    while (received < kPosters * kEach) {
      RCPtr<Item> item = q.Get();
      if (!item) continue;
      // Undoes the posters' encoding: poster 2's item 5 is posted as 2 * 2000 + 5 = 4005, which
      // gives back 2 and 5.
      int poster = item->value / kEach;
      int seq = item->value % kEach;
      // Catches a repeated item as well as a reordered one; the initial -1 lets sequence 0 pass.
      if (seq <= lastSeen[poster]) inOrder = false;
      lastSeen[poster] = seq;
      ++received;
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Post(RCPtr<Item>(new Item(p * kEach + i))));
      --postersLeft;
    });
  }
  for (auto& t : posters) t.join();
  // The owner's plain locals are read only after this join. A lost item would show as a hang here,
  // since the owner loops until the full count.
  owner.join();
  EXPECT_EQ(received, kPosters * kEach);
  EXPECT_TRUE(inOrder);  // each poster's items arrive in its order
}

TEST_F(MessageQueueTest, EventCarriesItsValues) {
  RCPtr<MessageQueueEvent> e(new MessageQueueEvent(3, 0x1122334455667788ull, 7));
  EXPECT_EQ(e->kind, 3u);
  EXPECT_EQ(e->first, 0x1122334455667788ull);
  EXPECT_EQ(e->second, 7u);
  MessageQueue<MessageQueueEvent> q(true);
  EXPECT_TRUE(q.Post(e));
  // One reference is e's, the other the queue's.
  EXPECT_EQ(e->RefCount(), 2u);
}

}  // namespace
}  // namespace kyx
