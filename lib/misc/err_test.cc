/*
 * Checks that error texts are trimmed, cached under one stable address and traceable back to their
 * code, and that errno survives the calls.
 */
#include "lib/misc/err.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ErrTest, TextsAreCachedAndTrimmed) {
  const char* text = Err_CodeToString(2);
  ASSERT_NE(text, nullptr);
  size_t n = strlen(text);
  ASSERT_GT(n, 0u);
  EXPECT_NE(text[n - 1], '.');
  EXPECT_NE(text[n - 1], '\n');
  EXPECT_NE(std::string(text).find("cannot find the file"), std::string::npos) << text;
  // Compares the pointers, not the characters: a second call has to return the cached address.
  EXPECT_EQ(Err_CodeToString(2), text);
  EXPECT_EQ(Err_StringToCode(text), 2u);
  EXPECT_EQ(Err_StringToCode("not one of ours"), ERR_INVALID);
}

TEST(ErrTest, UnknownCodes) {
  EXPECT_STREQ(Err_CodeToString(12345), "Unknown error 12345 (0x3039)");
}

TEST(ErrTest, LastErrorIsKept) {
  errno = ENOENT;
  const char* text = Err_LastErrorString();
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(text, Err_CodeToString(2));
}

// Threads that lose the race to insert free their own copy, so all eight must see the winner's
// address.
TEST(ErrTest, ConcurrentFirstCallsAgree) {
  std::vector<std::thread> threads;
  std::vector<const char*> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&seen, t] { seen[t] = Err_CodeToString(5); });
  }
  for (auto& th : threads) th.join();
  for (const char* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
