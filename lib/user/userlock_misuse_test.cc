// Every misuse of a lock is a fatal stop after the lock's dump has been
// logged. Each case runs in a death-test child.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "lib/misc/panic.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/user/userlock.h"

namespace {

// Panic's log hook in the child: show the captured dump lines on standard
// error, ahead of the message, so the parent can match both.
void WriteCapturedThenMessage(const char* message) {
  for (const auto& line : kyx::testing::CapturedLogLines()) {
    fputs(line.text.c_str(), stderr);
  }
  fprintf(stderr, "PANICLOG %s", message);
}

struct MisuseCase {
  const char* what;
  std::function<void()> misuse;
  const char* expected;  // regular expression on standard error
};

// EXPECT_DEATH runs the block in a child process, so the hook set there does not affect the
// parent. The pattern is matched against the child's standard error, and c.what names the failing
// case.
void RunCase(const MisuseCase& c) {
  EXPECT_DEATH(
      {
        Panic_SetLogHooks(WriteCapturedThenMessage, nullptr);
        c.misuse();
      },
      c.expected)
      << c.what;
}

// The thread ends without releasing, which leaves the lock owned by a thread other than the
// caller. The join guarantees that the acquisition has happened before this returns.
void HoldInOtherThread(MXUserRecLock* lock) {
  std::thread([lock] { MXUser_AcquireRecLock(lock); }).join();
}

TEST(UserLockMisuseDeathTest, EachMisuseIsAFatalStop) {
  // The threadsafe style runs the test binary anew for the child instead of going on from a plain
  // fork, which suits cases that start threads. It has to be set before the first EXPECT_DEATH.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A pattern can span several dump entries and the final message, so the order of output is
  // tested too: for r1 the name comes first, then the rank, then the panic text.
  const MisuseCase cases[] = {
      {"release of a free recursive lock",
       [] { MXUser_ReleaseRecLock(MXUser_CreateRecLock("r1", 7)); },
       "Recursive lock @.*name r1.*rank 0x7.*MXUser_ReleaseRecLock: Release of an unacquired "
       "recursive lock"},
      {"release of a recursive lock another thread holds",
       [] {
         // The expected lock count 1 shows that the lock is held, so the stop is due to the wrong
         // owner and not to a free lock.
         MXUserRecLock* lock = MXUser_CreateRecLock("r2", 0);
         HoldInOtherThread(lock);
         MXUser_ReleaseRecLock(lock);
       },
       "lock count 1.*MXUser_ReleaseRecLock: Release of an unacquired recursive lock"},
      {"release of a free exclusive lock",
       [] { MXUser_ReleaseExclLock(MXUser_CreateExclLock("x1", 0)); },
       "Exclusive lock @.*name x1.*MXUser_ReleaseExclLock: Release of an unacquired exclusive "
       "lock"},
      {"destroy of a held recursive lock",
       [] {
         MXUserRecLock* lock = MXUser_CreateRecLock("r3", 0);
         MXUser_AcquireRecLock(lock);
         // This drops the sole reference and so reaches the check for a held lock, which is why
         // the expected message carries the name MXUserCondDestroyRecLock and not that of the
         // function called here.
         MXUser_DestroyRecLock(lock);
       },
       "MXUserDumpRecLock: Recursive lock.*MXUserCondDestroyRecLock: Destroy of an acquired "
       "recursive lock"},
      {"destroy of a held exclusive lock",
       [] {
         // A rank with its top bit set checks that the dump prints it as unsigned hex, 0xFF000000.
         MXUserExclLock* lock = MXUser_CreateExclLock("x2", 0xFF000000);
         MXUser_AcquireExclLock(lock);
         MXUser_DestroyExclLock(lock);
       },
       "MXUserDumpExclLock: Exclusive lock.*name x2.*rank 0xFF000000.*lock count 1.*"
       "MXUser_DestroyExclLock: Destroy of an acquired exclusive lock"},
      {"destroy of a semaphore with a waiter",
       [] {
         MXUserSemaphore* sema = MXUser_CreateSemaphore("s1", 0);
         // The detached thread refers to this local variable, which stays alive because the
         // destroy below ends the process before the lambda returns.
         std::atomic<bool> started{false};
         std::thread([sema, &started] {
           started = true;
           MXUserTimedDown(sema);
         }).detach();
         while (!started.load()) std::this_thread::yield();
         // Give the waiter time to block inside the semaphore.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         // The thread inside MXUserTimedDown has raised activeUserCount to 1, which the dump
         // prints as the reference count.
         MXUser_DestroySemaphore(sema);
       },
       "MXUserDumpSemaphore: semaphore @.*reference count 1.*MXUser_DestroySemaphore: "
       "Attempted destroy on semaphore while in use"},
      {"read then write",
       [] {
         MXUserRWLock* lock = MXUser_CreateRWLock("rw1", 0);
         MXUser_AcquireForRead(lock);
         // The panic comes before the second hold is counted, so the dump must still show a
         // holderCount of 1.
         MXUser_AcquireForWrite(lock);
       },
       "MXUserDumpRWLock: Read-write lock.*holderCount 1.*MXUserAcquisition: AcquireForWrite "
       "after AcquireForRead"},
      {"write then read",
       [] {
         MXUserRWLock* lock = MXUser_CreateRWLock("rw2", 0);
         MXUser_AcquireForWrite(lock);
         // The message names the requested mode first and the held one second, so this text
         // mirrors the read-then-write case.
         MXUser_AcquireForRead(lock);
       },
       "MXUserAcquisition: AcquireForRead after AcquireForWrite"},
      {"release of a free read-write lock",
       [] { MXUser_ReleaseRWLock(MXUser_CreateRWLock("rw3", 0)); },
       "MXUser_ReleaseRWLock: Release of an unacquired read-write lock"},
      {"destroy of a held read-write lock",
       [] {
         MXUserRWLock* lock = MXUser_CreateRWLock("rw4", 0);
         // A read hold is enough for the destroy check, since readers and writers share one count.
         MXUser_AcquireForRead(lock);
         MXUser_DestroyRWLock(lock);
       },
       "MXUser_DestroyRWLock: Destroy on an acquired read-write lock"},
  };
  // Each case dies in its own child, so one fatal stop does not keep the following cases from
  // running.
  for (const MisuseCase& c : cases) RunCase(c);
}

}  // namespace
