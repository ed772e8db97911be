/*
 * Checks the in-process observer registry, mostly through its function table. A test takes the
 * table from Table(), registers callbacks and broadcasts; delivery runs on the broadcasting thread
 * and is over when the call returns, so results can be read straight afterwards. The callback
 * structs receive their own address as userData and record what happened, so they must outlive
 * their registration. Later tests change the registry from inside a delivery or from several
 * threads. Registrations are process-wide, so the tests remove what they add.
 */
#include "service/observers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "channel/testing/captured_log.h"
#include "kyxService.h"
#include "service/query_interface.h"

namespace kyx {
namespace {

using namespace std::chrono_literals;

// Fills the struct with 0xA5 before the query, so a slot the query leaves out holds an obviously
// bad value and not a null that looks intended. A failed query is only recorded by EXPECT_EQ; the
// table is still returned.
KYXService_ObserverInterface_V1 Table() {
  KYXService_ObserverInterface_V1 table;
  std::memset(&table, 0xA5, sizeof(table));
  const GUID id = IID_KYXService_ObserverInterface_V1;
  EXPECT_EQ(KYXService_QueryInterface(&id, &table), KYX_TRUE);
  return table;
}

// What one callback saw.
struct Call {
  void* userData;
  std::string token;
  void* arg2;
  void* arg3;
};

// Keeps the arguments of each delivery. The mutex covers callbacks arriving from several threads;
// tests index calls without it only once the broadcasts they started have ended.
struct Recorder {
  std::mutex mutex;
  std::vector<Call> calls;
  static KYX_BOOL Callback(void* userData, const char* token, void* arg2, void* arg3) {
    auto* self = static_cast<Recorder*>(userData);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->calls.push_back({userData, token, arg2, arg3});
    return KYX_TRUE;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls.size();
  }
};

int payload;  // any non-null arg3: a broadcast with a payload

// Each test runs in a process of its own (ctest), so this one sees the
// process's first registrations.
TEST(ObserverTest, FirstIdsAreTwoThenThreeWhateverTheNames) {
  KYXService_ObserverInterface_V1 t = Table();
  Recorder r;
  // The name b comes twice with a in between, so the ids 2, 3, 4 show one counter shared by the
  // names; with a counter per name, a would get the same first id as b.
  int32_t first = t.KYX_RegisterObserver("b", &r, Recorder::Callback);
  int32_t second = t.KYX_RegisterObserver("a", &r, Recorder::Callback);
  int32_t third = t.KYX_RegisterObserver("b", &r, Recorder::Callback);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 3);
  EXPECT_EQ(third, 4);
  for (int32_t id : {first, second, third}) EXPECT_TRUE(t.KYX_UnregisterObserver(id));
}

TEST(ObserverTest, TheTableIsVersionOneWhateverWasAskedAndOnlyForItsGuid) {
  unsigned char bytes[64];
  std::memset(bytes, 0xA5, sizeof(bytes));
  uint32_t asked = 7;
  std::memcpy(bytes, &asked, sizeof(asked));
  const GUID id = IID_KYXService_ObserverInterface_V1;
  ASSERT_TRUE(KYXService_ObserverQueryInterface(&id, bytes));
  uint32_t version;
  std::memcpy(&version, bytes, sizeof(version));
  EXPECT_EQ(version, 1u);
  // The version takes bytes 0 to 3 and the pointer slots start at 8, so bytes 4 to 7 are padding
  // that the query must not write. The next loop checks the same for the space behind the third
  // slot.
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(bytes[i], 0xA5);
  for (size_t i = KYX_TABLE_SIZE(3); i < sizeof(bytes); ++i) EXPECT_EQ(bytes[i], 0xA5);
  KYXService_ObserverInterface_V1 t = Table();
  EXPECT_EQ(t.version, 1u);
  EXPECT_EQ(t.KYX_Broadcast, &KYX_Broadcast);

  const GUID other = IID_KYXService_ChannelInterface_V1;
  std::memset(bytes, 0xA5, sizeof(bytes));
  EXPECT_FALSE(KYXService_ObserverQueryInterface(&other, bytes));
  EXPECT_FALSE(KYXService_ObserverQueryInterface(nullptr, bytes));
  for (unsigned char b : bytes) EXPECT_EQ(b, 0xA5);
}

TEST(ObserverTest, ABroadcastReachesEveryObserverOfItsNameInIdOrder) {
  KYXService_ObserverInterface_V1 t = Table();
  Recorder a, b, other;
  int32_t ida = t.KYX_RegisterObserver("name", &a, Recorder::Callback);
  int32_t idb = t.KYX_RegisterObserver("name", &b, Recorder::Callback);
  // This name begins with the other one, so a lookup by prefix would wrongly reach this observer.
  int32_t ido = t.KYX_RegisterObserver("name2", &other, Recorder::Callback);
  int arg2 = 0;
  EXPECT_TRUE(t.KYX_Broadcast("name", &arg2, &payload));
  ASSERT_EQ(a.Count(), 1u);
  ASSERT_EQ(b.Count(), 1u);
  EXPECT_EQ(other.Count(), 0u);
  EXPECT_EQ(a.calls[0].arg2, &arg2);
  EXPECT_EQ(a.calls[0].arg3, &payload);
  EXPECT_EQ(a.calls[0].userData, &a);
  // Names are compared byte by byte, letter case included.
  EXPECT_FALSE(t.KYX_Broadcast("Name", nullptr, &payload));
  for (int32_t id : {ida, idb, ido}) t.KYX_UnregisterObserver(id);
}

TEST(ObserverTest, ANameWithoutObserversIsFalseAlsoAfterItsLastObserverLeft) {
  KYXService_ObserverInterface_V1 t = Table();
  testing::CapturedLog log(kLogDebug);
  EXPECT_FALSE(t.KYX_Broadcast("nobody", nullptr, &payload));
  EXPECT_TRUE(log.Contains("KYX_Broadcast()|No observers with name [nobody]\n"));
  Recorder r;
  int32_t first = t.KYX_RegisterObserver("nobody", &r, Recorder::Callback);
  int32_t second = t.KYX_RegisterObserver("nobody", &r, Recorder::Callback);
  EXPECT_TRUE(log.Contains("KYX_RegisterObserver()|Create KyxObservers for [nobody]\n"));
  EXPECT_EQ(log.Count("Create KyxObservers"), 1u);
  EXPECT_TRUE(t.KYX_UnregisterObserver(first));
  // One of two observers is left, so the name still answers true; after the second leaves it
  // answers false. That makes one delivery in all, which the count below confirms.
  EXPECT_TRUE(t.KYX_Broadcast("nobody", nullptr, &payload));
  EXPECT_TRUE(t.KYX_UnregisterObserver(second));
  EXPECT_FALSE(t.KYX_Broadcast("nobody", nullptr, &payload));
  EXPECT_EQ(r.Count(), 1u);
  // Registered again: the name is created again.
  int32_t third = t.KYX_RegisterObserver("nobody", &r, Recorder::Callback);
  EXPECT_EQ(log.Count("Create KyxObservers"), 2u);
  EXPECT_TRUE(t.KYX_Broadcast("nobody", nullptr, &payload));
  t.KYX_UnregisterObserver(third);
}

TEST(ObserverTest, UnregisteringTwiceOrAnUnknownIdIsTrue) {
  KYXService_ObserverInterface_V1 t = Table();
  Recorder r;
  int32_t id = t.KYX_RegisterObserver("twice", &r, Recorder::Callback);
  EXPECT_TRUE(t.KYX_UnregisterObserver(id));
  EXPECT_TRUE(t.KYX_UnregisterObserver(id));
  // Ids start at 2 and count up, so 0 and -5 belong to no observer here; removing them is true,
  // just like removing an id that has already gone.
  EXPECT_TRUE(t.KYX_UnregisterObserver(0));
  EXPECT_TRUE(t.KYX_UnregisterObserver(-5));
  EXPECT_FALSE(t.KYX_Broadcast("twice", nullptr, &payload));
  // Bad arguments are refused, not dereferenced.
  EXPECT_EQ(t.KYX_RegisterObserver(nullptr, &r, Recorder::Callback), 0);
  EXPECT_EQ(t.KYX_RegisterObserver("x", &r, nullptr), 0);
  EXPECT_FALSE(t.KYX_Broadcast(nullptr, nullptr, &payload));
}

// A callback that broadcasts to its own name once, from inside.
struct Nested {
  KYXService_ObserverInterface_V1 t;
  void* nestedArg3 = nullptr;
  int calls = 0;
  // Starts false, so a true found later proves that the nested broadcast ran and returned it.
  KYX_BOOL nestedResult = KYX_FALSE;
  static KYX_BOOL Callback(void* userData, const char*, void*, void*) {
    auto* self = static_cast<Nested*>(userData);
    // Only the call that brings the counter to 1 nests. A nested broadcast that is delivered
    // arrives here with the counter at 2 and stops, so the recursion is one level deep; setting
    // calls beforehand chooses whether nesting happens.
    if (++self->calls == 1)
      self->nestedResult = self->t.KYX_Broadcast("nest", nullptr, self->nestedArg3);
    return KYX_TRUE;
  }
};

TEST(ObserverTest, ANestedRequestForAnUpdateIsDroppedAndANestedPayloadIsDelivered) {
  testing::CapturedLog log(kLogDebug);
  Nested n{Table()};
  int32_t id = n.t.KYX_RegisterObserver("nest", &n, Nested::Callback);

  // A request for an update (arg3 null) inside one: dropped, but true.
  EXPECT_TRUE(n.t.KYX_Broadcast("nest", nullptr, nullptr));
  EXPECT_EQ(n.calls, 1);
  EXPECT_EQ(n.nestedResult, KYX_TRUE);
  EXPECT_TRUE(log.Contains("KYX_Broadcast()|Request update is ongoing, discard request\n"));
  // Busy was cleared at the end: the next request is delivered.
  n.calls = 0;
  n.nestedArg3 = &payload;
  log.Clear();
  // A payload inside a request: delivered at once, and its end clears busy,
  // so a later request is not dropped.
  EXPECT_TRUE(n.t.KYX_Broadcast("nest", nullptr, nullptr));
  // The outer request makes call 1, and the payload sent from inside it makes call 2.
  EXPECT_EQ(n.calls, 2);
  EXPECT_EQ(n.nestedResult, KYX_TRUE);
  EXPECT_FALSE(log.Contains("discard request"));
  n.calls = 5;  // no nesting from here on
  EXPECT_TRUE(n.t.KYX_Broadcast("nest", nullptr, nullptr));
  EXPECT_EQ(n.calls, 6);
  n.t.KYX_UnregisterObserver(id);
}

TEST(ObserverTest, TheTokenIsUnknownOffAChannelThreadAndTheChannelsTokenOnADispatcher) {
  KYXService_ObserverInterface_V1 t = Table();
  testing::CapturedLog log(kLogDebug);
  Recorder r;
  int32_t id = t.KYX_RegisterObserver("token", &r, Recorder::Callback);
  ASSERT_TRUE(t.KYX_Broadcast("token", nullptr, &payload));
  // The channel is set up and torn down on a thread of its own, so the test's thread stays without
  // one and the first broadcast sees Unknown. ASSERT_NE returns from the lambda only; the second
  // call is then missing and the count after the join fails.
  std::thread dispatcher([&] {
    Channel channel("PluginToken");
    ASSERT_NE(channel.ThreadInitialize(), 0u);
    EXPECT_TRUE(t.KYX_Broadcast("token", nullptr, &payload));
    EXPECT_TRUE(channel.ThreadUninitialize());
  });
  dispatcher.join();
  ASSERT_EQ(r.Count(), 2u);
  EXPECT_EQ(r.calls[0].token, "Unknown");
  EXPECT_EQ(r.calls[1].token, "PluginToken");
  EXPECT_TRUE(log.Contains("token=PluginToken"));
  t.KYX_UnregisterObserver(id);
}

// Observers that unregister during the delivery that calls them.
struct Leaver {
  KYXService_ObserverInterface_V1 t;
  std::vector<int32_t> toRemove{};  // ids unregistered by the first call
  int calls = 0;
  static KYX_BOOL Callback(void* userData, const char*, void*, void*) {
    auto* self = static_cast<Leaver*>(userData);
    ++self->calls;
    for (int32_t id : self->toRemove) EXPECT_TRUE(self->t.KYX_UnregisterObserver(id));
    self->toRemove.clear();
    return KYX_TRUE;
  }
};

TEST(ObserverTest, AnObserverThatUnregistersItselfOrTheNamesLastObserverInsideItsCallback) {
  // Itself and the one after it: neither is called again, the walk goes on
  // safely, and the rest are called.
  Leaver first{Table()}, second{Table()}, third{Table()};
  int32_t a = first.t.KYX_RegisterObserver("leave", &first, Leaver::Callback);
  int32_t b = first.t.KYX_RegisterObserver("leave", &second, Leaver::Callback);
  int32_t c = first.t.KYX_RegisterObserver("leave", &third, Leaver::Callback);
  // Removing b here, before the walk reaches it, must keep second from being called in this very
  // delivery: the counts become 1, 0, 1. The next broadcast finds only third and makes them 1, 0,
  // 2.
  first.toRemove = {a, b};
  EXPECT_TRUE(first.t.KYX_Broadcast("leave", nullptr, &payload));
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(third.calls, 1);
  EXPECT_TRUE(first.t.KYX_Broadcast("leave", nullptr, &payload));
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(third.calls, 2);

  // The name's last observer removes itself: the name is gone afterwards.
  third.toRemove = {c};
  EXPECT_TRUE(first.t.KYX_Broadcast("leave", nullptr, &payload));
  EXPECT_EQ(third.calls, 3);
  EXPECT_FALSE(first.t.KYX_Broadcast("leave", nullptr, &payload));

  // One observer removes every observer of its name, itself last.
  Leaver all{Table()};
  Recorder r;
  int32_t x = all.t.KYX_RegisterObserver("all", &r, Recorder::Callback);
  int32_t y = all.t.KYX_RegisterObserver("all", &all, Leaver::Callback);
  int32_t z = all.t.KYX_RegisterObserver("all", &r, Recorder::Callback);
  // z is removed before its turn, x after it, and y, the running callback's own id, last, which
  // leaves the name empty while its delivery is still going on.
  all.toRemove = {z, x, y};
  EXPECT_TRUE(all.t.KYX_Broadcast("all", nullptr, &payload));
  EXPECT_EQ(r.Count(), 1u);  // x before the removals; z never
  EXPECT_FALSE(all.t.KYX_Broadcast("all", nullptr, &payload));
}

// Registers under another name from inside the callback.
struct Registrar {
  KYXService_ObserverInterface_V1 t;
  // Set to 1 once the delivery is under way and therefore holds the name's mutex; the test waits
  // for it before it starts the other thread.
  std::atomic<int> inside{0};
  // Ends the callback's wait early; without it the wait gives up after 200 sleeps of 1 ms.
  std::atomic<bool> released{false};
  std::vector<int32_t> registered{};
  static KYX_BOOL Noop(void*, const char*, void*, void*) { return KYX_TRUE; }
  static KYX_BOOL Callback(void* userData, const char*, void*, void*) {
    auto* self = static_cast<Registrar*>(userData);
    self->inside.store(1);
    // Let the other thread enter its unregistration first: before the fix
    // it waited for this name's mutex holding the registry lock, which the
    // registration below needs.
    for (int i = 0; i < 200 && !self->released.load(); ++i) std::this_thread::sleep_for(1ms);
    self->registered.push_back(self->t.KYX_RegisterObserver("other", nullptr, Noop));
    return KYX_TRUE;
  }
};

TEST(ObserverTest, ACallbackThatRegistersWhileAnotherThreadUnregistersDoesNotDeadlock) {
  Registrar r{Table()};
  int32_t mine = r.t.KYX_RegisterObserver("reg", &r, Registrar::Callback);
  int32_t victim = r.t.KYX_RegisterObserver("reg", nullptr, Registrar::Noop);
  auto broadcaster =
      std::async(std::launch::async, [&] { return r.t.KYX_Broadcast("reg", nullptr, &payload); });
  while (r.inside.load() == 0) std::this_thread::sleep_for(1ms);
  // Must start after inside is set: otherwise it could take the mutex first and finish before any
  // delivery, and the two threads would never meet.
  auto unregisterer =
      std::async(std::launch::async, [&] { return r.t.KYX_UnregisterObserver(victim); });
  // The unregistration waits for the delivery (its name's mutex)...
  EXPECT_EQ(unregisterer.wait_for(20ms), std::future_status::timeout);
  // Set after 20 ms, well within the callback's own limit of about 200 ms, so the callback
  // registers under the other name while the unregistration is still waiting.
  r.released.store(true);
  // ...and both finish.
  ASSERT_EQ(broadcaster.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(unregisterer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(broadcaster.get());
  EXPECT_TRUE(unregisterer.get());
  ASSERT_EQ(r.registered.size(), 1u);
  EXPECT_GT(r.registered[0], 0);
  r.t.KYX_UnregisterObserver(r.registered[0]);
  r.t.KYX_UnregisterObserver(mine);
}

// Counts the deliveries in flight per name; with `meet`, each waits (up to
// a limit) until `expected` deliveries are in flight at once.
struct Overlap {
  std::mutex mutex;
  std::condition_variable changed;
  int inFlight = 0;
  // The highest inFlight seen; it never falls, which the wait below relies on.
  int most = 0;
  int expected = 0;
  bool meet = false;
  static KYX_BOOL Callback(void* userData, const char*, void*, void*) {
    auto* self = static_cast<Overlap*>(userData);
    std::unique_lock<std::mutex> hold(self->mutex);
    self->most = std::max(self->most, ++self->inFlight);
    self->changed.notify_all();
    if (self->meet) {
      // Waiting releases the mutex, so the other deliveries can come in. The condition looks at
      // most and not at inFlight, because the first one to leave lowers inFlight from 8 to 7 and
      // the rest would then wait out their 5 seconds.
      self->changed.wait_for(hold, 5s, [&] { return self->most >= self->expected; });
    } else {
      // Sleeping without the mutex leaves room for a second delivery to enter and raise inFlight
      // to 2. With it held, this struct would serialise the callbacks itself and the test could
      // not see an overlap.
      hold.unlock();
      std::this_thread::sleep_for(200us);
      hold.lock();
    }
    --self->inFlight;
    return KYX_TRUE;
  }
};

TEST(ObserverTest, BroadcastsToOneNameNeverOverlapAndToEightNamesTheyDo) {
  KYXService_ObserverInterface_V1 t = Table();
  {
    Overlap one;
    int32_t id = t.KYX_RegisterObserver("serial", &one, Overlap::Callback);
    std::vector<std::thread> threads;
    // Eight threads with 20 broadcasts each give 160 deliveries that could overlap; a highest
    // count of 1 means that the name's deliveries were serialised.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 20; ++n) EXPECT_TRUE(t.KYX_Broadcast("serial", nullptr, &payload));
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(one.most, 1);
    t.KYX_UnregisterObserver(id);
  }
  {
    // One shared counter across eight names: all eight deliveries are in
    // flight together.
    Overlap all;
    all.meet = true;
    all.expected = 8;
    std::vector<int32_t> ids;
    for (int i = 0; i < 8; ++i) {
      ids.push_back(
          t.KYX_RegisterObserver(("name" + std::to_string(i)).c_str(), &all, Overlap::Callback));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        EXPECT_TRUE(t.KYX_Broadcast(("name" + std::to_string(i)).c_str(), nullptr, &payload));
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(all.most, 8);
    for (int32_t id : ids) t.KYX_UnregisterObserver(id);
  }
}

TEST(ObserverTest, RegisterUnregisterAndBroadcastFromManyThreads) {
  KYXService_ObserverInterface_V1 t = Table();
  std::atomic<int> calls{0};
  auto count = [](void* userData, const char*, void*, void*) -> KYX_BOOL {
    static_cast<std::atomic<int>*>(userData)->fetch_add(1);
    return KYX_TRUE;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // Six threads share two names, three on each, so a name can be created, emptied and created
      // again while other threads are using it.
      const std::string name = "churn" + std::to_string(i % 2);
      for (int n = 0; n < 200; ++n) {
        int32_t id = t.KYX_RegisterObserver(name.c_str(), &calls, count);
        EXPECT_GT(id, 1);
        // Odd rounds send a payload and even rounds a request for an update, which may be dropped
        // when another is under way.
        t.KYX_Broadcast(name.c_str(), nullptr, n % 2 ? &payload : nullptr);
        EXPECT_TRUE(t.KYX_UnregisterObserver(id));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The exact number depends on how the threads interleave, as a broadcast also reaches observers
  // that other threads have registered, so only a lower bound is checked.
  EXPECT_GT(calls.load(), 0);
  // Each thread undid its registrations, so both names must be gone; a true here would mean that
  // an observer was left behind.
  EXPECT_FALSE(t.KYX_Broadcast("churn0", nullptr, &payload));
  EXPECT_FALSE(t.KYX_Broadcast("churn1", nullptr, &payload));
}

}  // namespace
}  // namespace kyx
