/*
 * Exercises the permitted uses of recursive, exclusive and read-write locks and of semaphores
 * through their public functions. Each test makes its own locks, uses them from one or more
 * threads and destroys them again. Holds are released first, because destroying a held lock would
 * stop the whole test process. Ownership belongs to a thread, so what others see is checked from
 * helper threads, and these are joined before the lock they use is freed.
 */
#include "lib/user/userlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs fn on another thread and returns its result.
template <typename Fn>
auto OnOtherThread(Fn fn) {
  // The result type must be default-constructible and not void. The join makes the other thread's
  // write visible before the value is returned.
  decltype(fn()) result{};
  std::thread t([&] { result = fn(); });
  t.join();
  return result;
}

TEST(UserLockTest, UnnamedLocksAreNamedAfterTheirCreator) {
  struct Case {
    std::string name;
    std::string prefix;
  };
  MXUserRecLock* rec = MXUser_CreateRecLock(nullptr, 0);
  MXUserExclLock* excl = MXUser_CreateExclLock(nullptr, 0);
  MXUserSemaphore* sema = MXUser_CreateSemaphore(nullptr, 0);
  MXUserRWLock* rw = MXUser_CreateRWLock(nullptr, 0);
  const Case cases[] = {
      {MXUser_GetRecLockName(rec), "R-"},
      {MXUser_GetExclLockName(excl), "X-"},
      {MXUser_GetSemaphoreName(sema), "Sema-"},
      {MXUser_GetRWLockName(rw), "RW-"},
  };
  for (const Case& c : cases) {
    // prefix, then the creator's address as "%p" gives it.
    ASSERT_GT(c.name.size(), c.prefix.size() + 2) << c.name;
    // For "Sema-" the first 7 characters must be "Sema-0x", and from index 7 on just lowercase hex
    // digits may follow. The size check above makes sure that at least one digit is there.
    EXPECT_EQ(c.prefix + "0x", c.name.substr(0, c.prefix.size() + 2));
    EXPECT_EQ(std::string::npos, c.name.find_first_not_of("0123456789abcdef", c.prefix.size() + 2))
        << c.name;
  }
  MXUser_DestroyRecLock(rec);
  MXUser_DestroyExclLock(excl);
  MXUser_DestroySemaphore(sema);
  MXUser_DestroyRWLock(rw);
}

TEST(UserLockTest, NamesAreCopied) {
  char name[] = "pollDefaultLock";
  MXUserExclLock* lock = MXUser_CreateExclLock(name, 0xF0007050);
  // Changes the caller's buffer after creation: a lock that had kept the pointer would now report
  // "XollDefaultLock".
  name[0] = 'X';
  EXPECT_STREQ("pollDefaultLock", MXUser_GetExclLockName(lock));
  MXUser_DestroyExclLock(lock);
}

// The three locks are of two kinds, which shows that the kinds draw from one counter. The
// differences of 1 and 2 hold as long as nothing else in the process creates a lock in between.
TEST(UserLockTest, SerialNumbersAreConsecutive) {
  MXUserRecLock* a = MXUser_CreateRecLock("a", 0);
  MXUserExclLock* b = MXUser_CreateExclLock("b", 0);
  MXUserRecLock* c = MXUser_CreateRecLock("c", 0);
  // Tests that ran earlier in the same process may have used up numbers, so the first one has just
  // a lower bound.
  EXPECT_GE(MXUser_GetRecLockSerialNumber(a), 1u);
  EXPECT_EQ(MXUser_GetRecLockSerialNumber(a) + 1, MXUser_GetExclLockSerialNumber(b));
  EXPECT_EQ(MXUser_GetRecLockSerialNumber(a) + 2, MXUser_GetRecLockSerialNumber(c));
  MXUser_DestroyRecLock(a);
  MXUser_DestroyExclLock(b);
  MXUser_DestroyRecLock(c);
}

TEST(UserLockTest, RecursiveLockMustBeReleasedAsOftenAsAcquired) {
  MXUserRecLock* lock = MXUser_CreateRecLock("rec", 0);
  for (int i = 0; i < 3; ++i) MXUser_AcquireRecLock(lock);
  EXPECT_TRUE(MXUser_TryAcquireRecLock(lock));  // the owner gets it at once
  MXUser_ReleaseRecLock(lock);
  // Three acquisitions and the successful try make 4, and the release above leaves 3. The other
  // thread is therefore refused at counts 3, 2 and 1, and the last pass brings the count to 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(OnOtherThread([&] { return MXUser_TryAcquireRecLock(lock); })) << i;
    MXUser_ReleaseRecLock(lock);
  }
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = MXUser_TryAcquireRecLock(lock);
    // The release has to happen on the thread that got the lock; left to the main thread it would
    // be fatal, as would the destroy below.
    if (got) MXUser_ReleaseRecLock(lock);
    return got;
  }));
  MXUser_DestroyRecLock(lock);
}

TEST(UserLockTest, ExclusiveLockIsReenterableByItsOwner) {
  MXUserExclLock* lock = MXUser_CreateExclLock("excl", 0xFF000000);
  std::atomic<bool> otherGotIt{false};
  for (int i = 0; i < 3; ++i) MXUser_AcquireExclLock(lock);
  std::thread other([&] {
    MXUser_AcquireExclLock(lock);
    otherGotIt = true;
    MXUser_ReleaseExclLock(lock);
  });
  for (int i = 0; i < 3; ++i) {
    // Checked before each release, at counts 3, 2 and 1. The flag is set while the other thread
    // owns the lock, so it cannot be true here however the threads are scheduled.
    EXPECT_FALSE(otherGotIt.load());
    MXUser_ReleaseExclLock(lock);
  }
  // The other thread may still be inside its release, so it must finish before the flag is checked
  // and the lock destroyed.
  other.join();
  EXPECT_TRUE(otherGotIt.load());
  MXUser_DestroyExclLock(lock);
}

TEST(UserLockTest, LocksExcludeEachOtherUnderContention) {
  MXUserRecLock* rec = MXUser_CreateRecLock("rec", 0);
  MXUserExclLock* excl = MXUser_CreateExclLock("excl", 0);
  // Plain integers on purpose: the locks alone protect them, so a failure to exclude can show up
  // as lost increments. Four threads with 2000 rounds each must give 8000.
  int recCounter = 0;
  int exclCounter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        MXUser_AcquireRecLock(rec);
        // Taking the lock twice makes the first release bring the count from 2 to 1, so nested
        // holds are tested under contention as well.
        MXUser_AcquireRecLock(rec);
        ++recCounter;
        MXUser_ReleaseRecLock(rec);
        MXUser_ReleaseRecLock(rec);
        MXUser_AcquireExclLock(excl);
        ++exclCounter;
        MXUser_ReleaseExclLock(excl);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(8000, recCounter);
  EXPECT_EQ(8000, exclCounter);
  MXUser_DestroyRecLock(rec);
  MXUser_DestroyExclLock(excl);
}

// Ranks are recorded, not enforced: a lock of a lower rank may be taken
// while one of a higher rank is held.
TEST(UserLockTest, RanksAreNotEnforced) {
  MXUserExclLock* low = MXUser_CreateExclLock("low", 0x1);
  MXUserRecLock* high = MXUser_CreateRecLock("high", 0xFF000000);
  MXUser_AcquireRecLock(high);
  MXUser_AcquireExclLock(low);
  EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(high));
  EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(low));
  MXUser_ReleaseRecLock(high);  // released out of nesting order, too
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(high));
  EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(low));
  MXUser_ReleaseExclLock(low);
  EXPECT_FALSE(MXUser_IsCurThreadHoldingExclLock(low));
  MXUser_DestroyExclLock(low);
  MXUser_DestroyRecLock(high);
}

TEST(UserLockTest, CreateOnceRacersShareOneLock) {
  static std::atomic<MXUserRecLock*> recStorage{nullptr};
  static std::atomic<MXUserExclLock*> exclStorage{nullptr};
  static std::atomic<MXUserRWLock*> rwStorage{nullptr};
  constexpr int kThreads = 8;
  // Sized in advance so that each thread writes just its own element and the vectors need no lock.
  // The index is captured by value because the loop goes on changing it.
  std::vector<MXUserRecLock*> recs(kThreads);
  std::vector<MXUserExclLock*> excls(kThreads);
  std::vector<MXUserRWLock*> rws(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // A start barrier: the threads spin until all eight are running, so that they reach the
      // creating calls close together and are likely to race.
      while (ready.load() < kThreads) {
      }
      recs[t] = MXUser_CreateRecLockOnce(&recStorage, "msgLock", 0xFEFFFFFF);
      excls[t] = MXUser_CreateExclLockOnce(&exclStorage, "getSafeTmpDirLock", 0xF0007086);
      rws[t] = MXUser_CreateRWLockOnce(&rwStorage, "productStateLock", 0xFF000000);
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    // A loser that returned its own lock instead of the published one would differ from the
    // storage here.
    EXPECT_EQ(recStorage.load(), recs[t]);
    EXPECT_EQ(exclStorage.load(), excls[t]);
    EXPECT_EQ(rwStorage.load(), rws[t]);
  }
  EXPECT_STREQ("msgLock", MXUser_GetRecLockName(recs[0]));
  // Taking the pointer out leaves the static storage null, so a repeated run in the same process
  // creates a new lock instead of finding a freed one.
  MXUser_DestroyRecLock(recStorage.exchange(nullptr));
  MXUser_DestroyExclLock(exclStorage.exchange(nullptr));
  MXUser_DestroyRWLock(rwStorage.exchange(nullptr));
}

TEST(UserLockTest, SharedRecursiveLockLivesUntilItsLastReference) {
  MXUserRecLock* lock = MXUser_CreateRecLock("shared", 0);
  // The count goes from 1 to 2 here, back to 1 with the creator's destroy, and to 0 with the
  // MXUser_DecRefRecLock below, which frees the lock.
  MXUser_IncRefRecLock(lock);
  // The creator lets go; the other holder's reference keeps the lock (ASan
  // reports a use after free otherwise), working and named as created.
  MXUser_DestroyRecLock(lock);
  EXPECT_STREQ(MXUser_GetRecLockName(lock), "shared");
  MXUser_AcquireRecLock(lock);
  EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
  // The main thread holds the lock at this moment, so the false answer shows that the question is
  // about the asking thread and not about the lock.
  std::thread other([lock] { EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock)); });
  other.join();
  MXUser_ReleaseRecLock(lock);
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));
  MXUser_DecRefRecLock(lock);  // the last reference
  MXUser_DestroyRecLock(nullptr);
  MXUser_DestroyExclLock(nullptr);
  MXUser_DestroySemaphore(nullptr);
  MXUser_DestroyRWLock(nullptr);
}

TEST(UserLockTest, SemaphoreCountsAcrossThreads) {
  MXUserSemaphore* sema = MXUser_CreateSemaphore("VThreadCreate", 0xFF000000);
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      MXUserTimedDown(sema);
      taken.fetch_add(1);
    });
  }
  // Some waiters may already be blocked and others not yet started; both work, because a count
  // with no waiter is kept. Three releases match three waits, leaving a count of 0.
  for (int i = 0; i < 3; ++i) MXUser_UpSemaphore(sema);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, taken.load());
  MXUser_UpSemaphore(sema);
  MXUserTimedDown(sema);  // a count released before the wait is kept
  MXUser_DestroySemaphore(sema);
}

TEST(UserLockTest, ReadWriteLockSharesReadersAndExcludesWriters) {
  MXUserRWLock* lock = MXUser_CreateRWLock("rw", 0);
  MXUser_AcquireForRead(lock);
  // A second reader gets in while the first holds it.
  std::thread reader([&] {
    // The second read hold needs its own thread, as a repeated acquisition by the main thread
    // would be fatal.
    MXUser_AcquireForRead(lock);
    MXUser_ReleaseRWLock(lock);
  });
  // This join returns while the main thread still holds the lock for reading; if readers excluded
  // each other, it would hang.
  reader.join();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    MXUser_AcquireForWrite(lock);
    writerIn = true;
    MXUser_ReleaseRWLock(lock);
  });
  // The pause gives the writer time to reach the lock. A slow writer cannot make the next check
  // fail, since the flag cannot be set before the read hold ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writerIn.load());
  MXUser_ReleaseRWLock(lock);
  writer.join();
  EXPECT_TRUE(writerIn.load());
  // After a release the same thread may take it again, in either mode.
  MXUser_AcquireForWrite(lock);
  MXUser_ReleaseRWLock(lock);
  MXUser_DestroyRWLock(lock);
}

}  // namespace
