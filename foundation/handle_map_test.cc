/*
 * Checks the id generator, the id-keyed user data map and the session number table, mostly by
 * racing threads against each other. The map tests cover four kinds of stored value: plain values,
 * weak pointers, raw pointers to counted objects, and raw pointers to uncounted ones. Objects that
 * register themselves remove their id first thing in their destructor, and the race tests count
 * every sighting of an object past that point. Worker threads capture locals by reference, so each
 * test joins them before it reads the results. The session number table is process-wide and
 * carries over from one test to the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log_capture_test_util.h"
#include "foundation/session_utils.h"
#include "foundation/unique_id.h"
#include "foundation/user_data_map.h"
#include "platform/process.h"

namespace kyx {
namespace {

// An id base has three fields: process id in bits 48 to 63, session id in bits 32 to 47, and a
// zero low half for the counter. A process id of 0x12345 contributes only 0x2345, hence the masks.
TEST(UniqueIdTest, BaseCarriesProcessAndSession) {
  uint64_t base = MakeUniqueIdBase();
  EXPECT_EQ(base >> 48, platform::CurrentProcessId() & 0xFFFFu);
  EXPECT_EQ((base >> 32) & 0xFFFFu, platform::CurrentSessionId() & 0xFFFFu);
  EXPECT_EQ(base & 0xFFFFFFFFu, 0u);
  uint64_t first = NextUniqueId(base);
  uint64_t second = NextUniqueId(base);
  // Counting must stay in the low half; the upper half still equals the base.
  EXPECT_EQ(first & 0xFFFFFFFF00000000u, base);
  EXPECT_EQ(second, first + 1);
}

// Two maps of one process never hand out the same id, also when many
// threads add at once; an id is never reused while it is live.
TEST(UserDataMapTest, IdsUniqueAcrossMapsAndThreads) {
  UserDataMap<int> a;
  UserDataMap<std::pair<uint32_t, uint64_t>> b;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  // Sized up front, so the outer vector never reallocates and each thread can append to its own
  // ids[t] without a lock.
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ids[t].push_back(t % 2 == 0 ? a.Add(i) : b.Add({static_cast<uint32_t>(i), 7}));
        // Holds for i = 0, 3, ..., 498, so each thread removes 167 of its 500 ids and keeps 333; 8
        // threads leave 2664 live ids.
        if (i % 3 == 0) {
          // Remove some while others are added: live ids still never repeat.
          uint64_t gone = ids[t].back();
          ids[t].pop_back();
          if (t % 2 == 0) {
            a.Remove(gone);
          } else {
            b.Remove(gone);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint64_t> all;
  size_t count = 0;
  for (const auto& list : ids) {
    // The set drops duplicates, so its size matches count only if no id occurs twice, within one
    // map or across both.
    all.insert(list.begin(), list.end());
    count += list.size();
  }
  EXPECT_EQ(all.size(), count);
  EXPECT_EQ(a.Size() + b.Size(), count);
}

TEST(UserDataMapTest, FindRemoveAndEmptyValues) {
  UserDataMap<std::pair<uint32_t, uint64_t>> map;
  uint64_t id = map.Add({3, 0x1234});
  EXPECT_EQ(map.Find(id), std::make_pair(3u, uint64_t{0x1234}));
  map.Remove(id);
  // Removing an id a second time must be harmless.
  map.Remove(id);
  // A missing id yields a value-initialized V, here a pair of zeros, and not an error.
  EXPECT_EQ(map.Find(id), std::make_pair(0u, uint64_t{0}));
}

class Target : public RCObject {
 public:
  explicit Target(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Target() override { destroyed_->fetch_add(1); }

 private:
  std::atomic<int>* destroyed_;
};

TEST(UserDataMapTest, WeakPointerValuesYieldNothingOnceTheTargetDied) {
  std::atomic<int> destroyed{0};
  UserDataMap<WkPtr<Target>> map;
  RCPtr<Target> target(new Target(&destroyed));
  uint64_t id = map.Add(WkPtr<Target>(target));
  EXPECT_EQ(map.Find(id).Lock(), target);
  // Drops the only strong reference. The destructor count of 1 shows that the weak pointer in the
  // map does not keep the target alive.
  target.Reset();
  EXPECT_EQ(destroyed.load(), 1);
  // The entry is still in the map here; it is the weak pointer that no longer locks. After Remove,
  // Find returns an empty weak pointer instead.
  EXPECT_FALSE(map.Find(id).Lock());
  map.Remove(id);
  EXPECT_TRUE(map.Find(id).IsEmpty());
}

// A reference-counted object registers itself and removes its id in its
// destructor, as the servers and message channels do.
class Registered : public RCObject {
 public:
  // The object is findable by id from here on, although its reference count is still 0 until an
  // RCPtr takes it.
  Registered(UserDataMap<Registered*>* map, std::atomic<int>* destroyed)
      : map_(map), destroyed_(destroyed), id_(map->Add(this)) {}
  ~Registered() override {
    // Must come before alive_ is cleared: once the id is gone, no new lookup can reach the dying
    // object.
    map_->Remove(id_);
    alive_ = false;
    destroyed_->fetch_add(1);
  }
  uint64_t id() const { return id_; }
  bool alive() const { return alive_; }

 private:
  UserDataMap<Registered*>* map_;
  std::atomic<int>* destroyed_;
  uint64_t id_;
  std::atomic<bool> alive_{true};
};

// Lookups racing the owner's last release: a lookup either holds a live
// object (which then stays alive while held) or finds nothing.
TEST(UserDataMapTest, CountedPointerFindRacesTheLastRelease) {
  UserDataMap<Registered*> map;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> destroyed{0};
    std::atomic<int> dead{0};
    RCPtr<Registered> owner(new Registered(&map, &destroyed));
    uint64_t id = owner->id();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // Spins until go is set, so that the lookups start together and overlap the release below.
        while (!go.load()) {
        }
        for (int i = 0; i < 100; ++i) {
          RCPtr<Registered> found = map.Find(id);
          // A failed lookup is final, since the id is not registered again.
          if (!found) break;
          if (!found->alive()) dead.fetch_add(1);
        }
      });
    }
    go.store(true);
    // This may not be the last release: a thread can still hold the object in found. The
    // destructor may therefore run on a worker, which is why destroyed is read only after the
    // joins.
    owner.Reset();
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(destroyed.load(), 1);
    ASSERT_EQ(dead.load(), 0);
    ASSERT_FALSE(map.Find(id));
  }
  EXPECT_EQ(map.Size(), 0u);
}

TEST(UserDataMapTest, ObjectNotYetHeldIsNotHandedOut) {
  UserDataMap<Registered*> map;
  std::atomic<int> destroyed{0};
  Registered* fresh = new Registered(&map, &destroyed);
  EXPECT_FALSE(map.Find(fresh->id()));  // count 0: a lookup must not own it
  // Declared after map and destroyed, so it is released first and the destructor's Remove still
  // finds the map alive.
  RCPtr<Registered> held(fresh);
  EXPECT_EQ(map.Find(fresh->id()), held);
}

// For objects that are not reference counted, Visit keeps the owner's
// Remove (and so the object's destruction) waiting while it runs.
struct Plain {
  UserDataMap<Plain*>* map;
  uint64_t id = 0;
  std::atomic<bool> alive{true};
  // Registers in the constructor body, after the member initializers, so alive is already true
  // when a visitor can first see the object.
  explicit Plain(UserDataMap<Plain*>* m) : map(m) { id = map->Add(this); }
  ~Plain() {
    // Has to run first: it returns only when no visitor is inside its callback, so neither the
    // cleared flag nor the freed memory can meet one.
    map->Remove(id);
    alive = false;
  }
};

TEST(UserDataMapTest, VisitHoldsOffTheOwnersRemove) {
  UserDataMap<Plain*> map;
  for (int round = 0; round < 200; ++round) {
    Plain* plain = new Plain(&map);
    uint64_t id = plain->id;
    std::atomic<int> dead{0};
    std::thread visitor([&] {
      for (int i = 0; i < 100; ++i) {
        // Visit returns false without calling the lambda once the id is gone, which ends the
        // visitor's loop.
        bool found = map.Visit(id, [&](Plain* p) {
          if (!p->alive) dead.fetch_add(1);
        });
        if (!found) break;
      }
    });
    delete plain;
    visitor.join();
    ASSERT_EQ(dead.load(), 0);
    EXPECT_EQ(map.Find(id), nullptr);
  }
}

// Expects the first number of the process, so no other test may add a pair before this one runs.
TEST(SessionUtilsTest, NumbersFrom65537) {
  uint32_t first = SessionUtils::AddUniqueSid(1, 0xAAAA);
  EXPECT_EQ(first, 65537u);
  EXPECT_EQ(SessionUtils::AddUniqueSid(1, 0xAAAA), first);
  uint32_t second = SessionUtils::AddUniqueSid(1, 0xBBBB);
  EXPECT_EQ(second, first + 1);
  uint32_t session = 0;
  uint64_t protocol = 0;
  ASSERT_TRUE(SessionUtils::LookupUniqueSid(second, &session, &protocol));
  EXPECT_EQ(session, 1u);
  EXPECT_EQ(protocol, 0xBBBBu);
  EXPECT_TRUE(SessionUtils::RemoveUniqueSid(second));
  EXPECT_FALSE(SessionUtils::RemoveUniqueSid(second));
  // A marker value: the failed lookup must leave the outputs untouched.
  session = 99;
  EXPECT_FALSE(SessionUtils::LookupUniqueSid(second, &session, &protocol));
  EXPECT_EQ(session, 99u);
  // Numbers are not recycled. 65538 was removed above, so the same pair now gets 65539.
  EXPECT_EQ(SessionUtils::AddUniqueSid(1, 0xBBBB), first + 2);  // a new number
  // Finding a pair's number never makes one.
  uint32_t found = 0;
  EXPECT_TRUE(SessionUtils::FindUniqueSid(1, 0xBBBB, &found));
  EXPECT_EQ(found, first + 2);
  EXPECT_FALSE(SessionUtils::FindUniqueSid(1, 0xCCCC, &found));
  EXPECT_EQ(found, first + 2);
  // The failed FindUniqueSid used up no number, so this pair gets 65540.
  EXPECT_EQ(SessionUtils::AddUniqueSid(1, 0xCCCC), first + 3);
}

TEST(SessionUtilsTest, UnknownNumberRemovesNothingAndLogsNothing) {
  // VERBOSE is the highest level a line normally uses, so a line logged at any level up to it
  // would be captured.
  ScopedCaptureLogger capture(kLogVerbose);
  EXPECT_FALSE(SessionUtils::RemoveUniqueSid(12345));
  EXPECT_TRUE(capture->Lines().empty());
}

TEST(SessionUtilsTest, ConcurrentAddsGiveOneNumberPerPair) {
  std::vector<std::thread> threads;
  std::vector<std::vector<uint32_t>> numbers(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // All threads add the same 100 pairs in the same order, so index p of each list belongs to
      // pair (5, p).
      for (uint64_t p = 0; p < 100; ++p) numbers[t].push_back(SessionUtils::AddUniqueSid(5, p));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Equal lists mean that racing adds of one pair agreed on its number; the set below shows that
  // different pairs got different numbers.
  for (int t = 1; t < 8; ++t) EXPECT_EQ(numbers[t], numbers[0]);
  std::set<uint32_t> distinct(numbers[0].begin(), numbers[0].end());
  EXPECT_EQ(distinct.size(), 100u);
}

}  // namespace
}  // namespace kyx
