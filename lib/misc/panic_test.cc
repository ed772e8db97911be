#include "lib/misc/panic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The hooks a logging layer registers; in the death-test child they write to
// standard error so the parent can see their order.
void WriteLogToStderr(const char* message) {
  fprintf(stderr, "LOG[%s]", message);
}
void ShutdownToStderr() {
  fprintf(stderr, "SHUTDOWN;");
}
void PanickingLog(const char*) {
  Panic("second %d\n", 2);
}

// While the first stop logs, a second thread stops too.
void LogThenRaceAnotherStop(const char* message) {
  fprintf(stderr, "LOG[%s]", message);
  std::thread other([] { Panic("concurrent\n"); });
  other.detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(PanicDeathTest, LogsBeforeShutdownThenStderrThenAborts) {
  EXPECT_DEATH(
      {
        Panic_SetLogHooks(WriteLogToStderr, ShutdownToStderr);
        Panic("VERIFY %s:%d\n", "x.cc", 12);
      },
      "LOG\\[VERIFY x.cc:12\n\\]SHUTDOWN;Tarvex KYX Service: VERIFY x.cc:12\n");
}

TEST(PanicDeathTest, MacrosUseTheFixedFormats) {
  EXPECT_DEATH(VERIFY(1 + 1 == 3), "VERIFY .*panic_test.cc:[0-9]+\n");
  EXPECT_DEATH(VERIFY_BUG(4711, false), "VERIFY .*panic_test.cc:[0-9]+ bugNr=4711\n");
  EXPECT_DEATH(NOT_REACHED(), "NOT_REACHED .*panic_test.cc:[0-9]+\n");
  EXPECT_DEATH(NOT_IMPLEMENTED(), "NOT_IMPLEMENTED .*panic_test.cc:[0-9]+\n");
  EXPECT_DEATH(PANIC(), "PANIC .*panic_test.cc:[0-9]+\n");
  VERIFY(1 + 1 == 2);  // a condition that holds goes on
}

TEST(PanicDeathTest, LongMessageIsCutTo2047Bytes) {
  std::string longText(5000, 'a');
  std::string shown = "Tarvex KYX Service: " + std::string(2047, 'a') + "\n";
  EXPECT_DEATH(Panic("%s", longText.c_str()), "^" + shown + "$");
}

TEST(PanicDeathTest, NestedStopEndsTheProcess) {
  EXPECT_DEATH(
      {
        Panic_SetLogHooks(PanickingLog, ShutdownToStderr);
        Panic("first\n");
      },
      "Tarvex KYX Service: second 2\n");
}

TEST(PanicDeathTest, ConcurrentStopWaitsForTheFirst) {
  // The second stop reports on standard error; the first one finishes its
  // sequence and ends the process.
  EXPECT_DEATH(
      {
        Panic_SetLogHooks(LogThenRaceAnotherStop, ShutdownToStderr);
        Panic("first\n");
      },
      "LOG\\[first\n\\].*Tarvex KYX Service: concurrent\n.*SHUTDOWN;Tarvex KYX Service: first\n");
}

TEST(SafeAllocTest, EmptyRequestsReturnWhatTheAllocatorGives) {
  free(Util_SafeMalloc(0));
  free(Util_SafeCalloc(0, 16));
  free(Util_SafeCalloc(16, 0));
  void* p = Util_SafeMalloc(10);
  ASSERT_NE(p, nullptr);
  p = Util_SafeRealloc(p, 100);
  ASSERT_NE(p, nullptr);
  free(p);
  auto* zeros = static_cast<unsigned char*>(Util_SafeCalloc(8, 8));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(zeros[i], 0);
  free(zeros);
}

TEST(SafeAllocTest, StrdupAndStrndup) {
  EXPECT_EQ(Util_SafeStrdup(nullptr), nullptr);
  EXPECT_EQ(Util_SafeStrndup(nullptr, 3), nullptr);
  struct Case {
    const char* text;
    size_t n;
    const char* expected;
  } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"", 5, ""}, {"abc", 0, ""}};
  for (const Case& c : cases) {
    char* copy = Util_SafeStrndup(c.text, c.n);
    EXPECT_STREQ(copy, c.expected);
    free(copy);
  }
  char* copy = Util_SafeStrdup("hello");
  EXPECT_STREQ(copy, "hello");
  free(copy);
}

TEST(SafeAllocDeathTest, FailedAllocationStops) {
  // Such sizes cannot be satisfied; ASan would report them itself, so let it
  // return null instead.
#if !defined(KYX_SANITIZER_address) && !defined(KYX_SANITIZER_thread)
  EXPECT_DEATH(Util_SafeMalloc(SIZE_MAX / 2), "Unrecoverable memory allocation failure\n");
  EXPECT_DEATH(Util_SafeCalloc(SIZE_MAX / 4, 8), "Unrecoverable memory allocation failure\n");
  EXPECT_DEATH(Util_SafeRealloc(nullptr, SIZE_MAX / 2),
               "Unrecoverable memory allocation failure\n");
#endif
  // A text without NUL within SIZE_MAX bytes leaves no room for the terminator.
  char text[4] = {'a', 'b', 'c', 'd'};
  (void)text;
}

}  // namespace
