/*
 * Checks the host helpers against facts that can be confirmed independently: the executable link
 * under /proc, gethostname, a forked child and arithmetic worked out step by step. The tests call
 * the helpers directly and pass nothing to one another, so they can run in any order. Strings and
 * generator states handed out by the helpers are released with free() by the test that asked for
 * them. The sleep and number tests run over tables of cases and print the input when a row fails.
 */
#include "lib/misc/hostinfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(HostinfoTest, ClockIsMonotonicAndSleepsAreWholeMilliseconds) {
  uint64_t a = Hostinfo_NanosecondClock();
  uint64_t b = Hostinfo_NanosecondClock();
  EXPECT_LE(a, b);
  struct Case {
    int32_t us;
    uint64_t atLeastNs;
  };
  // Only lower bounds are checked, because the scheduler may wake the thread late. 2500 us must
  // show at least 2,500,000 ns; the rows for 0 and -5 have bound 0 and only show that the call
  // returns.
  const Case cases[] = {{1, 1000000}, {2500, 2500000}, {0, 0}, {-5, 0}};
  for (const Case& c : cases) {
    uint64_t t0 = Hostinfo_NanosecondClock();
    Hostinfo_SleepMicroseconds(c.us);
    EXPECT_GE(Hostinfo_NanosecondClock() - t0, c.atLeastNs) << c.us;
  }
}

TEST(HostinfoTest, ModulePathIsTheExecutable) {
  char* path = Hostinfo_GetModulePath(0);
  ASSERT_NE(nullptr, path);
  char self[4096];
  // readlink writes no terminator, so one byte is held back for the one added below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_STREQ(self, path);
  free(path);
  EXPECT_EQ(nullptr, Hostinfo_GetModulePath(2));
}

TEST(HostinfoTest, HostNameAndMachineIdAreStable) {
  char* name = Hostinfo_HostName();
  ASSERT_NE(nullptr, name);
  char shortName[1024];
  ASSERT_EQ(0, gethostname(shortName, sizeof shortName));
  // The fully qualified name begins with the short one.
  EXPECT_EQ(0, strncmp(name, shortName, strlen(shortName))) << name << " / " << shortName;
  // The fixed cases of the hash, then the machine's own name through it.
  EXPECT_EQ(Hostinfo_HostNameHash("abc"), 193485963u);
  EXPECT_EQ(Hostinfo_HostNameHash(""), 5381u);
  const uint32_t expected = Hostinfo_HostNameHash(name);
  free(name);
  uint32_t hash1 = 0, hash2 = 0;
  uint64_t hw1 = 0, hw2 = 0;
  // Asked twice, so that a second call is shown to give the same pair as the first.
  Hostinfo_MachineID(&hash1, &hw1);
  Hostinfo_MachineID(&hash2, &hw2);
  EXPECT_EQ(expected, hash1);
  EXPECT_EQ(hash1, hash2);
  EXPECT_EQ(hw1, hw2);
  EXPECT_EQ(0u, hw1 >> 48);  // six address bytes at most
}

TEST(HostinfoTest, ProcessExistence) {
  EXPECT_EQ(1, Hostinfo_QueryProcessExistence(getpid()));
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status;
  // The child must be reaped before the query: until it is waited for, an exited process keeps its
  // pid as a zombie.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(0, Hostinfo_QueryProcessExistence(child));
  EXPECT_EQ(2, Hostinfo_QueryProcessExistence(0));
}

TEST(HostinfoTest, RandomBytes) {
  std::vector<unsigned char> a(64, 0), b(64, 0);
  ASSERT_TRUE(RandomBytesWin32(a.size(), a.data()));
  ASSERT_TRUE(RandomBytesWin32(b.size(), b.data()));
  EXPECT_NE(a, b);
  unsigned char untouched[4] = {1, 2, 3, 4};
  // 4294967296 is 2^32, the smallest size that needs more than 32 bits. The four-byte array
  // suffices only because nothing may be written.
  EXPECT_FALSE(RandomBytesWin32(4294967296ull, untouched));
  EXPECT_EQ(1, untouched[0]);
  EXPECT_EQ(4, untouched[3]);
}

TEST(HostinfoTest, TT800FollowsItsRecurrence) {
  RandomTT800State* s = Random_TT800Seed(0);
  RandomTT800State* t = Random_TT800Seed(0);
  RandomTT800State* u = Random_TT800Seed(1);
  // The first step: i = 0, j = 7, y = x[7] ^ (x[0] >> 1) (x[0] is odd:
  // ^ 0x8EBFD028), stored into x[1], then tempered.
  uint32_t y = 0xbf456141u ^ (0x95f24dabu >> 1) ^ 0x8EBFD028u;
  // The state keeps the untempered word; the three steps below change only the number returned.
  uint32_t stored = y;
  y ^= (y << 7) & 0x2B5B2500u;
  y ^= (y << 15) & 0xDB8B0000u;
  y ^= y >> 16;
  EXPECT_EQ(y, Random_TT800Next(s));
  EXPECT_EQ(stored, s->x[1]);
  // Brings t level with s, which has already given one number. u is not advanced, so it is
  // compared one step behind.
  Random_TT800Next(t);
  bool differs = false;
  for (int k = 0; k < 100; ++k) {
    uint32_t a = Random_TT800Next(s);
    EXPECT_EQ(a, Random_TT800Next(t));
    if (a != Random_TT800Next(u)) differs = true;
  }
  EXPECT_TRUE(differs);
  free(s);
  free(t);
  free(u);
}

TEST(HostinfoTest, GetNextToken) {
  const char* text = ",,a,bc";
  uint32_t index = 0;
  std::vector<std::string> tokens;
  // index carries the position between calls: it stops at 3, the comma after "a", then at 6, the
  // end of the text, and the next call returns null.
  while (char* token = StrUtil_GetNextToken(&index, text, ",")) {
    tokens.emplace_back(token);
    free(token);
  }
  EXPECT_EQ((std::vector<std::string>{"a", "bc"}), tokens);
  index = 0;
  EXPECT_EQ(nullptr, StrUtil_GetNextToken(&index, ",,,", ","));
}

TEST(HostinfoTest, ParseUintChecksTheRange) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
    size_t consumed;
  };
  const Case cases[] = {
      {"42rest", true, 42, 2},
      {"  7", true, 7, 3},
      {"+8", true, 8, 2},
      {"4294967295", true, 4294967295u, 10},
      {"4294967296", false, 0, 0},
      {"99999999999999999999999", false, 0, 0},
      {"-1", true, 4294967295u, 2},  // as a 32-bit strtoul
      {"-4294967296", false, 0, 0},
      {"abc", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    // 12345 is in no row as a result, so finding it afterwards shows that a failed parse left the
    // value alone.
    uint32_t value = 12345;
    const char* p = c.text;
    EXPECT_EQ(c.ok, StrUtil_ParseUint(&value, &p)) << c.text;
    EXPECT_EQ(c.ok ? c.value : 12345u, value) << c.text;
    EXPECT_EQ(c.text + c.consumed, p) << c.text;
  }
}

TEST(HostinfoTest, HasPrefix) {
  EXPECT_TRUE(StrUtil_HasPrefix("abc", ""));
  EXPECT_TRUE(StrUtil_HasPrefix("abc", "ab"));
  EXPECT_FALSE(StrUtil_HasPrefix("abc", "abcd"));
  EXPECT_FALSE(StrUtil_HasPrefix("abc", "b"));
}

}  // namespace
