/*
 * Exercises the counting rules of RCObject, RCPtr and WkPtr, first on one thread and then under
 * contention. The tests watch a Tracked object, which reports its death through an atomic counter
 * owned by the test, so the result can still be checked once the object is gone. The threaded
 * tests join their threads before they check the totals, because a worker may be the one that
 * drops the last reference.
 */
#include "foundation/rc_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kyx {
namespace {

// Counts its destructions and records the count it had while dying.
class Tracked : public RCObject {
 public:
  explicit Tracked(std::atomic<int>* destroyed, uint32_t* countAtDeath = nullptr)
      : destroyed_(destroyed), countAtDeath_(countAtDeath) {}
  ~Tracked() override {
    // Release stores the dead count before it deletes the object, and the base part is still
    // intact here, so this reads kRCObjectDeadCount rather than 0.
    if (countAtDeath_ != nullptr) *countAtDeath_ = RefCount();
    destroyed_->fetch_add(1);
  }
  // A strong reference that is dropped when the parent's members are destroyed, after the
  // destructor body has counted the parent.
  RCPtr<Tracked> child;

 private:
  std::atomic<int>* destroyed_;
  uint32_t* countAtDeath_;
};

TEST(RCObjectTest, DiesWhenTheOnlyPointerResetsWithTheDeadCount) {
  std::atomic<int> destroyed{0};
  uint32_t countAtDeath = 0;
  RCPtr<Tracked> p(new Tracked(&destroyed, &countAtDeath));
  EXPECT_EQ(p->RefCount(), 1u);
  p.Reset();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(countAtDeath, kRCObjectDeadCount);
  EXPECT_EQ(countAtDeath, 0xDEAD00u);
}

TEST(RCObjectTest, NewObjectStartsAtZeroAndReleaseAtZeroDoesNothing) {
  std::atomic<int> destroyed{0};
  Tracked* object = new Tracked(&destroyed);
  EXPECT_EQ(object->RefCount(), 0u);
  // The count is already 0, so Release returns early without deleting, and the raw pointer stays
  // usable for the steps below.
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(object->AddRef(), 1u);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(RCObjectTest, SelfAssignmentKeepsTheObject) {
  std::atomic<int> destroyed{0};
  RCPtr<Tracked> p(new Tracked(&destroyed));
  RCPtr<Tracked>& alias = p;
  // Assign adds the new reference before it releases the old one, so the count goes 1, 2, 1.
  // Releasing first would delete the object in the middle of the assignment.
  p = alias;
  p = p.get();
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(p->RefCount(), 1u);
}

TEST(RCObjectTest, AssigningWhatOnlyTheOldTargetKeptAliveIsSafe) {
  std::atomic<int> destroyed{0};
  RCPtr<Tracked> p(new Tracked(&destroyed));
  p->child = new Tracked(&destroyed);
  // The source pointer lives inside the object being released. The child's count rises to 2 before
  // the parent is let go, and the parent's destructor then brings it back to 1.
  p = p->child;  // the parent dies, its child must survive
  EXPECT_EQ(destroyed.load(), 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->RefCount(), 1u);
}

TEST(RCObjectTest, MoveAndConversionKeepOneReference) {
  std::atomic<int> destroyed{0};
  RCPtr<Tracked> p(new Tracked(&destroyed));
  RCPtr<Tracked> q(std::move(p));
  EXPECT_TRUE(p.IsEmpty());
  RCPtr<RCObject> base(q);
  EXPECT_EQ(q->RefCount(), 2u);
  base = nullptr;
  RCPtr<Tracked>& alias = q;  // a self-move, without the compiler's warning
  // The first exchange empties q and the second puts the same pointer back, taking out null, so
  // nothing is released and the count stays 1.
  q = std::move(alias);
  EXPECT_EQ(q->RefCount(), 1u);
  q.Reset();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(WkPtrTest, SameLinkAndItsCount) {
  std::atomic<int> destroyed{0};
  RCPtr<Tracked> p(new Tracked(&destroyed));
  WkReference* first = p->GetWeakReference();
  EXPECT_EQ(p->GetWeakReference(), first);
  EXPECT_EQ(first->RefCount(), 1u);  // held by the object
  WkPtr<Tracked> a(p);
  WkPtr<Tracked> b(a);
  EXPECT_EQ(a.GetReference(), first);
  // One reference each from the object, a and b.
  EXPECT_EQ(first->RefCount(), 3u);
  EXPECT_EQ(p->RefCount(), 1u);  // weak pointers do not hold the object
}

TEST(WkPtrTest, LockAfterDeathIsEmptyAndTheLinkOutlivesTheTarget) {
  std::atomic<int> destroyed{0};
  RCPtr<Tracked> p(new Tracked(&destroyed));
  WkPtr<Tracked> weak(p);
  {
    RCPtr<Tracked> locked = weak.Lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->RefCount(), 2u);
  }
  // Borrowed without a reference of its own: weak keeps the link alive after the object has given
  // up its share, so reading its count below is valid.
  WkReference* link = weak.GetReference();
  p.Reset();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(weak.Lock());
  EXPECT_EQ(link->RefCount(), 1u);  // only the weak pointer holds it now
  EXPECT_FALSE(WkPtr<Tracked>().Lock());
}

TEST(RCObjectTest, TryAddRefOnlyOnHeldObjects) {
  std::atomic<int> destroyed{0};
  Tracked* object = new Tracked(&destroyed);
  EXPECT_FALSE(object->TryAddRef());  // count 0: never held yet
  RCPtr<Tracked> p(object);
  EXPECT_TRUE(object->TryAddRef());
  // The count went from 1 to 2 in TryAddRef, so this gives back that extra reference and leaves p
  // as the sole holder.
  EXPECT_EQ(object->Release(), 1u);
}

TEST(RCObjectConcurrencyTest, LastTwoReleasesAtOnceDestroyOnce) {
  for (int round = 0; round < 500; ++round) {
    std::atomic<int> destroyed{0};
    RCPtr<Tracked> a(new Tracked(&destroyed));
    RCPtr<Tracked> b(a);
    // Both threads spin on this flag so that their releases start close together; without it the
    // first could finish before the second thread exists. Many rounds raise the chance of a real
    // overlap.
    std::atomic<bool> go{false};
    std::thread t1([&] {
      while (!go.load()) {
      }
      a.Reset();
    });
    std::thread t2([&] {
      while (!go.load()) {
      }
      b.Reset();
    });
    go.store(true);
    t1.join();
    t2.join();
    ASSERT_EQ(destroyed.load(), 1);
  }
}

// Weak pointers locked from many threads while the last strong reference
// goes: every lock either yields a live object or nothing, and the object
// dies exactly once.
TEST(RCObjectConcurrencyTest, WeakLockRacesTheLastRelease) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> destroyed{0};
    std::atomic<int> usedAfterDeath{0};
    RCPtr<Tracked> owner(new Tracked(&destroyed));
    WkPtr<Tracked> weak(owner);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        for (int j = 0; j < 50; ++j) {
          RCPtr<Tracked> locked = weak.Lock();
          // A cleared link never gets its target back, so later attempts would find nothing
          // either.
          if (!locked) break;
          // While locked holds a reference the object cannot have been destroyed, so a nonzero
          // counter here means that Lock handed out a dead object.
          if (destroyed.load() != 0) usedAfterDeath.fetch_add(1);
          uint32_t count = locked->RefCount();
          if (count == 0 || count == kRCObjectDeadCount) usedAfterDeath.fetch_add(1);
        }
      });
    }
    go.store(true);
    owner.Reset();
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(weak.Lock());
    ASSERT_EQ(destroyed.load(), 1);
    ASSERT_EQ(usedAfterDeath.load(), 0);
  }
}

TEST(RCObjectConcurrencyTest, ConcurrentAssignmentsLoseNoReference) {
  std::atomic<int> destroyed{0};
  constexpr int kThreads = 8;
  constexpr int kObjects = 2000;
  {
    RCPtr<Tracked> shared;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // Each thread makes 2000 / 8 = 250 objects. An assignment releases exactly the pointer its
        // own exchange took out, so no object is released twice or forgotten.
        for (int j = 0; j < kObjects / kThreads; ++j) shared = new Tracked(&destroyed);
      });
    }
    for (std::thread& t : threads) t.join();
    // The last object stored is still held by shared, which leaves 1999 destroyed; the end of this
    // scope releases the remaining one.
    EXPECT_EQ(destroyed.load(), kObjects - 1);
  }
  EXPECT_EQ(destroyed.load(), kObjects);
}

}  // namespace
}  // namespace kyx
