#include "lib/string/str.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The allocating functions without the compiler's check (which refuses a
// width that overflows on purpose).
char* AsprintfUnchecked(char* (*vasprintf)(size_t*, const char*, va_list), size_t* length,
                        const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* s = vasprintf(length, format, ap);
  va_end(ap);
  return s;
}

TEST(StrTest, SnprintfFitsOrCutsAtCharacterBoundary) {
  char buf[16];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(Str_Snprintf(buf, 0, "abc"), -1);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(Str_Snprintf(buf, 4, "%s", "abc"), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(Str_Snprintf(buf, 3, "%s", "abc"), -1);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(Str_Snprintf(buf, 1, "%s", "abc"), -1);
  EXPECT_STREQ(buf, "");

  struct Case {
    const char* text;
    size_t size;
    const char* kept;
  } cases[] = {
      {"abc\xC3\xA9x", 5, "abc"},
      {"abc\xC3\xA9x", 6, "abc\xC3\xA9"},
      {"ab\xE2\x82\xAC"
       "d",
       6, "ab\xE2\x82\xAC"},  // whole 3-byte character kept
      {"ab\xE2\x82\xAC"
       "d",
       5, "ab"},
      {"a\xF0\x9F\x98\x80"
       "b",
       6, "a\xF0\x9F\x98\x80"},  // whole 4-byte character kept
      {"a\xF0\x9F\x98\x80"
       "b",
       5, "a"},
      {"a\xF0\x9F\x98\x80"
       "b",
       3, "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str_Snprintf(buf, c.size, "%s", c.text), -1);
    EXPECT_STREQ(buf, c.kept) << c.size;
  }
}

TEST(StrTest, CutPosition) {
  EXPECT_EQ(StrUtf8CutPosition("abc", 0), 0u);
  EXPECT_EQ(StrUtf8CutPosition("abc", 2), 2u);
  EXPECT_EQ(StrUtf8CutPosition("\xC3\xA9", 1), 0u);
  EXPECT_EQ(StrUtf8CutPosition("\xC3\xA9", 2), 2u);
  EXPECT_EQ(StrUtf8CutPosition("\xF0\x9F\x98\x80", 3), 0u);
}

TEST(StrDeathTest, SprintfStopsWhenTooSmall) {
  char buf[4];
  EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%d", 123), 3);
  EXPECT_DEATH(Str_Sprintf(buf, sizeof buf, "%d", 1234), "str.cc:[0-9]+ Buffer too small\n");
}

TEST(StrDeathTest, CopyAndConcatenate) {
  char buf[8];
  EXPECT_STREQ(Str_Strcpy(buf, "abc", 4), "abc");
  EXPECT_DEATH(Str_Strcpy(buf, "abcd", 4), "Buffer too small");
  EXPECT_STREQ(Str_Strcat(buf, "defg", 8), "abcdefg");
  EXPECT_DEATH(Str_Strcat(buf, "h", 8), "Buffer too small");

  Str_Strcpy(buf, "abc", sizeof buf);
  EXPECT_STREQ(Str_Strncat(buf, sizeof buf, "defg", 100), "abcdefg");
  Str_Strcpy(buf, "abc", sizeof buf);
  EXPECT_DEATH(Str_Strncat(buf, sizeof buf, "defgh", 100), "Buffer too small");
  EXPECT_STREQ(Str_Strncat(buf, sizeof buf, "defghij", 4), "abcdefg");
  // A destination without a NUL within its size cannot take anything.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_DEATH(Str_Strncat(full, sizeof full, "x", 1), "Buffer too small");
}

TEST(StrTest, Strlen) {
  EXPECT_EQ(Str_Strlen("abc", 2), 2u);
  EXPECT_EQ(Str_Strlen("abc", 10), 3u);
  EXPECT_EQ(Str_Strlen("abc", 0), 0u);
}

TEST(StrTest, Asprintf) {
  size_t length = 99;
  char* s = Str_Asprintf(&length, "%d", 42);
  EXPECT_STREQ(s, "42");
  EXPECT_EQ(length, 2u);
  free(s);
  s = Str_Asprintf(nullptr, "%s-%s", "a", "b");
  EXPECT_STREQ(s, "a-b");
  free(s);
  s = Str_Asprintf(&length, "%s", "");
  EXPECT_STREQ(s, "");
  EXPECT_EQ(length, 0u);
  free(s);
  std::string big(10000, 'q');
  s = Str_SafeAsprintf(&length, "[%s]", big.c_str());
  EXPECT_EQ(length, 10002u);
  EXPECT_EQ(std::string(s), "[" + big + "]");
  free(s);
  // A failed format: nothing, and the length left as it was.
  length = 77;
  EXPECT_EQ(AsprintfUnchecked(Str_Vasprintf, &length, "%99999999999d", 1), nullptr);
  EXPECT_EQ(length, 77u);
#if !defined(KYX_SANITIZER_address) && !defined(KYX_SANITIZER_thread)
  // Past 2147483647 bytes in all: the first field's 2 GiB are stored before
  // the second passes the limit (minutes through the sanitizers' allocators
  // and copies; the engine's count is checked cheaply in bsd_vsnprintf_test).
  EXPECT_EQ(AsprintfUnchecked(Str_Vasprintf, &length, "%2147483647d%d", 1, 2), nullptr);
  EXPECT_EQ(length, 77u);
#endif
}

TEST(StrDeathTest, SafeAsprintfStopsOnError) {
  // A width beyond int: the formatter fails at once.
  EXPECT_DEATH(AsprintfUnchecked(Str_SafeVasprintf, nullptr, "%99999999999d", 1),
               "VERIFY .*str.cc:[0-9]+\n");
}

}  // namespace
