/*
 * Checks bsd_vsnprintf against the C library's vsnprintf where the two should agree, and against
 * literal texts where they differ. Both macros format through Ours, which runs the engine first in
 * allocating mode and then into an exact-size buffer, so one check covers text, return value and
 * both modes. Bounded calls the engine directly for cut texts and for totals near the int limit.
 * The grouping tests change LC_NUMERIC for the whole process and must set it back to "C", because
 * other float expectations are written with a point.
 */
#include "lib/string/bsd_vsnprintf.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "lib/string/str.h"

namespace {

// Str_Snprintf without the compiler's check (which refuses a width that
// overflows on purpose).
int SnprintfUnchecked(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = Str_Vsnprintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

// Our engine in allocating mode, plus the bounded mode into a buffer just
// large enough, so both modes are checked against each other.
std::string Ours(int* result, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* out = nullptr;
  va_list ap2;
  // The first engine call consumes ap, so the copy for the bounded pass has to be taken before it.
  va_copy(ap2, ap);
  *result = bsd_vsnprintf(&out, 0, format, ap);
  va_end(ap);
  std::string text = out != nullptr ? std::string(out) : std::string("<null>");
  free(out);
  if (*result >= 0) {
    // One byte more than the result leaves room for the NUL. The 0xAA filling makes a missing
    // terminator or a short write show up in the comparison below.
    std::string bounded(static_cast<size_t>(*result) + 1, '\xAA');
    char* p = bounded.data();
    int r2 = bsd_vsnprintf(&p, bounded.size(), format, ap2);
    EXPECT_EQ(r2, *result) << format;
    EXPECT_EQ(std::string(bounded.c_str()), text) << format;
  }
  va_end(ap2);
  return text;
}

std::string Glibc(int* result, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Text beyond 65535 bytes would be cut here while *result still gave the full length, so test
  // outputs must stay shorter. The returned std::string is a copy, so the next call may reuse the
  // buffer.
  static char buf[1 << 16];
  *result = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Formats with both engines and expects the same text and result.
#define EXPECT_LIKE_GLIBC(format, ...)                                  \
  do {                                                                  \
    int ourResult = 0, glibcResult = 0;                                 \
    std::string ours = Ours(&ourResult, format, __VA_ARGS__);           \
    std::string theirs = Glibc(&glibcResult, format, __VA_ARGS__);      \
    EXPECT_EQ(ours, theirs) << "format \"" << format << "\"";           \
    EXPECT_EQ(ourResult, glibcResult) << "format \"" << format << "\""; \
  } while (0)

// Takes the expected length from a NUL-terminated literal, so the expected text cannot contain a
// NUL. At least one argument must follow the format, even one that the format does not use.
#define EXPECT_FORMAT(expected, format, ...)                                 \
  do {                                                                       \
    int ourResult = 0;                                                       \
    std::string ours = Ours(&ourResult, format, __VA_ARGS__);                \
    EXPECT_EQ(ours, std::string(expected)) << "format \"" << format << "\""; \
    EXPECT_EQ(ourResult, static_cast<int>(std::string(expected).size()));    \
  } while (0)

TEST(BsdVsnprintfTest, IntegersLikeGlibc) {
  const char* intFormats[] = {"%d",   "%i",   "%5d",   "%-5d|", "%05d",    "%+d",    "% d",
                              "%+ d", "%.3d", "%.0d",  "%8.3d", "%-8.3d|", "%08.3d", "%x",
                              "%X",   "%#x",  "%#X",   "%o",    "%#o",     "%#.0o",  "%u",
                              "%hd",  "%hhd", "%hu",   "%hhu",  "%hx",     "%#08x",  "%-#8o|",
                              "%c",   "%5c",  "%-3c|", "%%",    "%.0x",    "%#.0x",  "%+.0d"};
  // Values outside the short lengths check that h and hh narrow the argument: 65536 prints as 0
  // with %hd, 0x80 as -128 with %hhd, and -129 as 127. Zero matters for the precision-0 formats,
  // and INT32_MIN because its magnitude does not fit in an int.
  const int intValues[] = {0,     1,         -1,        42,        -42,  255,  65535,
                           65536, 123456789, INT32_MAX, INT32_MIN, 0x7F, 0x80, -129};
  for (const char* f : intFormats) {
    for (int v : intValues) {
      if (f[1] == 'c' && v == 0) continue;  // an embedded NUL ends std::string compare
      EXPECT_LIKE_GLIBC(f, v);
    }
  }
  const char* llFormats[] = {"%lld",     "%llu",     "%llx", "%#llX", "%llo", "%20lld",
                             "%-20lld|", "%+.25lld", "%jd",  "%zu",   "%zx",  "%td"};
  // The values around 2^32 expose a conversion that reads only 32 bits: 4294967296 would then
  // print as 0.
  const long long llValues[] = {
      0, 1, -1, INT64_MAX, INT64_MIN, 4294967295LL, 4294967296LL, -4294967297LL, 1000000000000LL};
  for (const char* f : llFormats) {
    for (long long v : llValues) EXPECT_LIKE_GLIBC(f, v);
  }
}

TEST(BsdVsnprintfTest, FloatsLikeGlibc) {
  const char* formats[] = {"%f",    "%.0f",   "%.1f",    "%.2f",  "%#.0f",  "%10.3f", "%-10.3f|",
                           "%+f",   "% f",    "%010.2f", "%e",    "%E",     "%.0e",   "%#.0e",
                           "%.2e",  "%12.4e", "%g",      "%G",    "%.0g",   "%.1g",   "%#g",
                           "%#.3g", "%.10g",  "%.17g",   "%010g", "%-12g|", "%+g",    "%.20f",
                           "%.40e", "%.3f",   "%F",      "%#G"};
  // 0.5, 1.5 and 2.5 are exact ties for %.0f and go to the even neighbour: 0, 2 and 2. 9.9999999
  // carries into a new digit, so %.2f gives 10.00. The long literals are the largest double, the
  // smallest normal one and the smallest subnormal one.
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           0.5,
                           1.5,
                           2.5,
                           0.125,
                           1e-10,
                           1e-5,
                           1e-4,
                           0.0001234,
                           12345.678,
                           123456.0,
                           1234567.0,
                           1e15,
                           1e16,
                           1e17,
                           1e22,
                           1e100,
                           1.7976931348623157e308,
                           2.2250738585072014e-308,
                           4.9406564584124654e-324,
                           0.1,
                           0.3,
                           2.0 / 3.0,
                           9.9999999,
                           0.000999999,
                           999999.5,
                           -123.456,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (const char* f : formats) {
    for (double v : values) {
      // glibc drops the zeros that '#' keeps when %g rounds up to the next
      // power of ten (it prints 1.e+06); checked on its own below.
      if (v == 999999.5 && strncmp(f, "%#", 2) == 0 && (f[2] == 'g' || f[2] == 'G')) continue;
      EXPECT_LIKE_GLIBC(f, v);
    }
  }
  // With six significant digits 999999.5 rounds to 1.00000 with exponent 6. That is not below the
  // precision, so %g takes the exponent form, and '#' keeps the five zeros.
  EXPECT_FORMAT("1.00000e+06", "%#g", 999999.5);
  EXPECT_FORMAT("1.0e+03", "%#.2g", 999.5);
  EXPECT_LIKE_GLIBC("%.300f", 1e300);
  EXPECT_LIKE_GLIBC("%f", 1e308);
  // The double nearest 1/3 has exactly 54 significant digits; the rest of the requested places
  // must come out as zeros.
  EXPECT_LIKE_GLIBC("%.500e", 1.0 / 3.0);
}

TEST(BsdVsnprintfTest, StringsLikeGlibc) {
  const char* formats[] = {"%s", "%10s", "%-10s|", "%.2s", "%.0s", "%10.3s", "%-10.3s|", "%.10s"};
  const char* values[] = {"", "a", "abc", "hello world"};
  for (const char* f : formats) {
    for (const char* v : values) EXPECT_LIKE_GLIBC(f, v);
  }
  EXPECT_LIKE_GLIBC("%s", (const char*)nullptr);
  EXPECT_LIKE_GLIBC("%10s|%-10s|", (const char*)nullptr, (const char*)nullptr);
  EXPECT_LIKE_GLIBC("%*d|%-*d|%.*d|%.*f", 6, 42, 6, 42, 4, 7, 2, 3.14159);
  // A negative '*' width means left-justified in the absolute width, giving "42   ". A negative
  // '*' precision counts as none given, so the next check gives "42".
  EXPECT_LIKE_GLIBC("%*d", -5, 42);
  EXPECT_LIKE_GLIBC("%.*d", -3, 42);
  EXPECT_LIKE_GLIBC("%2$s %1$s", "a", "b");
  EXPECT_LIKE_GLIBC("%3$d %1$d %2$d", 1, 2, 3);
  // Width and precision may be numbered too: here argument 1 is the value and argument 2 the
  // width, giving "    7|". In the next check argument 1 is the precision, giving 0.667.
  EXPECT_LIKE_GLIBC("%1$*2$d|", 7, 5);
  EXPECT_LIKE_GLIBC("%2$.*1$f", 3, 2.0 / 3.0);
  EXPECT_LIKE_GLIBC("a %d b %s c %.2f d %c e %x f", 12, "str", 1.005, 'z', 0xBEEF);
}

TEST(BsdVsnprintfTest, WindowsSizesAndDecidedDifferences) {
  // %p prints upper-case hexadecimal with no 0x prefix, and null as a plain 0, where glibc writes
  // 0x1a2b and (nil).
  EXPECT_FORMAT("1A2B", "%p", reinterpret_cast<void*>(0x1A2B));
  EXPECT_FORMAT("0", "%p", static_cast<void*>(nullptr));
  EXPECT_FORMAT("-1", "%I64d", static_cast<int64_t>(-1));
  EXPECT_FORMAT("18446744073709551615", "%I64u", UINT64_MAX);
  EXPECT_FORMAT("4294967296", "%Id", static_cast<size_t>(4294967296ULL));
  EXPECT_FORMAT("-7 x", "%I32d %s", -7, "x");
  // l is 32 bits wide here, so 32-bit arguments are passed; glibc on a 64-bit platform would read
  // a 64-bit long.
  EXPECT_FORMAT("-5", "%ld", static_cast<int32_t>(-5));
  EXPECT_FORMAT("4294967295", "%lu", UINT32_MAX);
  EXPECT_FORMAT("-3 7 17", "%D %U %O", -3, 7u, 15u);
  EXPECT_FORMAT("10", "%qd", 10LL);
  EXPECT_FORMAT("1.500000", "%Lf", 1.5);  // L takes a double here
  EXPECT_FORMAT("(nu", "%.3s", static_cast<const char*>(nullptr));
  // Precision 0 prints no digits for the value 0, but '#' with o still forces one 0. '#' with x
  // adds no prefix to zero.
  EXPECT_FORMAT("", "%.0d", 0);
  EXPECT_FORMAT("0", "%#.0o", 0);
  EXPECT_FORMAT("0", "%#x", 0);
  EXPECT_FORMAT("0xff", "%#x", 255);
  EXPECT_FORMAT("42   ", "%*d", -5, 42);
  EXPECT_FORMAT("b a", "%2$s %1$s", "a", "b");
  // A plain conversion after a numbered one goes on with the argument after it: 3 follows 2.
  EXPECT_FORMAT("2 3", "%2$d %d", 1, 2, 3);
  EXPECT_FORMAT("0.000000", "%f", 1e-10);
  EXPECT_FORMAT("1.23e+04", "%.2e", 12345.678);
  EXPECT_FORMAT("0.0001", "%g", 0.0001);
  EXPECT_FORMAT("1e-05", "%g", 0.00001);
  EXPECT_FORMAT("1.00000", "%#g", 1.0);
  EXPECT_FORMAT("       inf", "%010f", std::numeric_limits<double>::infinity());
  EXPECT_FORMAT("-INF", "%E", -std::numeric_limits<double>::infinity());
  EXPECT_FORMAT("+inf", "%+g", std::numeric_limits<double>::infinity());
  // An unknown conversion letter is written as itself, and a format that ends inside a conversion
  // just ends the text there. The 0 is passed because the macro needs an argument.
  EXPECT_FORMAT("y", "%y", 0);
  EXPECT_FORMAT("a", "a%", 0);
  EXPECT_FORMAT("x", "x%5", 0);
  EXPECT_FORMAT("a", "%a", 0);  // hexadecimal floats are not produced
}

TEST(BsdVsnprintfTest, Utf8SafeStringPrecision) {
  // "abcd" then U+00E9 (C3 A9): a precision of 5 would split the letter.
  const char* text = "abcd\xC3\xA9xyz";
  EXPECT_FORMAT("abcd", "%.5s", text);
  EXPECT_FORMAT("abcd\xC3\xA9", "%.6s", text);
  // U+20AC (3 bytes) and U+1F600 (4 bytes) kept only whole.
  const char* wide = "\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_FORMAT("", "%.2s", wide);
  EXPECT_FORMAT("\xE2\x82\xAC", "%.3s", wide);
  EXPECT_FORMAT("\xE2\x82\xAC", "%.6s", wide);
  EXPECT_FORMAT("\xE2\x82\xAC\xF0\x9F\x98\x80", "%.7s", wide);
}

TEST(BsdVsnprintfTest, Utf16Strings) {
  // Width and precision count the UTF-8 bytes written, not the UTF-16 units read.
  const char16_t abcd[] = u"abcd";
  EXPECT_FORMAT("abcd", "%ls", abcd);
  EXPECT_FORMAT("abcd", "%S", abcd);
  EXPECT_FORMAT("abc", "%.3ls", abcd);
  EXPECT_FORMAT("  abcd", "%6ls", abcd);
  // 0xD83D 0xDE00 is a surrogate pair and becomes one character, U+1F600. The text takes 1 + 2 + 3
  // + 4 = 10 bytes in UTF-8.
  const char16_t mixed[] = {u'h', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
  EXPECT_FORMAT("h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "%ls", mixed);
  EXPECT_FORMAT("h\xC3\xA9", "%.5ls", mixed);  // the euro sign would not fit whole
  // A surrogate without its partner is encoded alone as three bytes. The expected literal is split
  // because the b would otherwise be read as part of the \x80 escape.
  const char16_t loneTrail[] = {u'a', 0xDC00, u'b', 0};
  EXPECT_FORMAT(
      "a\xED\xB0\x80"
      "b",
      "%ls", loneTrail);
  const char16_t leadThenOther[] = {0xD800, u'x', 0};
  EXPECT_FORMAT("\xED\xA0\x80x", "%ls", leadThenOther);
  const char16_t leadAtEnd[] = {u'a', 0xD800, 0};
  EXPECT_FORMAT("a", "%ls", leadAtEnd);
  EXPECT_FORMAT("(null)", "%ls", static_cast<const char16_t*>(nullptr));

  // -1 sets no limit. A limit counts UTF-8 bytes: 4 keeps h and the two-byte letter, since the
  // three-byte euro sign would reach 6. The caller frees the result.
  char* converted = BsdWideToUtf8(mixed, -1);
  EXPECT_STREQ(converted, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  free(converted);
  converted = BsdWideToUtf8(mixed, 4);
  EXPECT_STREQ(converted, "h\xC3\xA9");
  free(converted);
}

TEST(BsdVsnprintfTest, WideCharacterNeedsTheLocale) {
  EXPECT_FORMAT("A", "%lc", static_cast<int>(u'A'));
  EXPECT_FORMAT("B", "%C", static_cast<int>(u'B'));
  // The C locale cannot write U+00E9 as a multibyte character: an error.
  int result = 0;
  Ours(&result, "%lc", 0xE9);
  EXPECT_EQ(result, -1);
}

TEST(BsdVsnprintfTest, CountStoresBySize) {
  int32_t n32 = -1;
  int64_t n64 = -1;
  int16_t n16 = -1;
  struct {
    int8_t n8;
    int8_t guard[3];
  } small = {-1, {7, 7, 7}};
  // Ours formats twice, so each count is stored twice with the same value. A count covers only the
  // bytes before it: 3 after abc, 6 after def.
  EXPECT_FORMAT("abcdef", "abc%ndef%lln%hn%hhn", &n32, &n64, &n16, &small.n8);
  EXPECT_EQ(n32, 3);
  EXPECT_EQ(n64, 6);
  EXPECT_EQ(n16, 6);
  EXPECT_EQ(small.n8, 6);
  EXPECT_EQ(small.guard[0], 7);  // nothing written past the char
}

int Bounded(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* p = buf;
  // The result is passed on unchanged, so unlike with Str_Vsnprintf a cut text still reports its
  // full length.
  int result = bsd_vsnprintf(&p, size, format, ap);
  va_end(ap);
  return result;
}

TEST(BsdVsnprintfTest, BoundedModeCountsWhatDidNotFit) {
  char buf[5];
  EXPECT_EQ(Bounded(buf, sizeof buf, "%s", "abcdefgh"), 8);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(Bounded(buf, sizeof buf, "%s", static_cast<const char*>(nullptr)), 6);
  EXPECT_STREQ(buf, "(nul");
  EXPECT_EQ(Bounded(buf, sizeof buf, "%-20d|%s", 1, "tail"), 25);
  EXPECT_STREQ(buf, "1   ");
  char untouched[3] = {'x', 'x', 'x'};
  EXPECT_EQ(Bounded(untouched, 0, "abc"), 3);  // size 0 touches nothing
  EXPECT_EQ(untouched[0], 'x');
}

TEST(BsdVsnprintfTest, ManyArgumentsAndPadding) {
  EXPECT_LIKE_GLIBC("%d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
  // The output is "12 1". No conversion names arguments 2 to 11, yet they have to be stepped over
  // to reach the twelfth.
  EXPECT_LIKE_GLIBC("%12$d %1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
  EXPECT_LIKE_GLIBC("%100d|%-100s|%0100.50f", 5, "x", 1.0 / 7.0);
  std::string longFormat(5000, 'z');
  EXPECT_LIKE_GLIBC((longFormat + "%d").c_str(), 1);
}

TEST(BsdVsnprintfTest, TooLongAndBadFormatsFail) {
  char buf[8];
  // Above 2147483647 bytes in total (counted, not stored, in bounded mode).
  EXPECT_EQ(Bounded(buf, sizeof buf, "%2147483647d%d", 1, 2), -1);
  EXPECT_EQ(Bounded(buf, sizeof buf, "%2147483000d%2000s", 1, "x"), -1);
  EXPECT_EQ(Bounded(buf, sizeof buf, "%2147483646d", 1), 2147483646);
  EXPECT_EQ(SnprintfUnchecked(buf, sizeof buf, "%2147483647d%d", 1, 2), -1);
  int result = 0;
  Ours(&result, "%99999999999d", 1);  // a width beyond int
  EXPECT_EQ(result, -1);
  Ours(&result, "%.99999999999d", 1);
  EXPECT_EQ(result, -1);
  Ours(&result, "%70000$d", 1);  // an argument number beyond the table's limit
  EXPECT_EQ(result, -1);
}

TEST(BsdVsnprintfTest, GroupingFollowsTheLocale) {
  // The C locale has no grouping: no separators.
  EXPECT_LIKE_GLIBC("%'d", 1234567);
  EXPECT_LIKE_GLIBC("%'.2f", 1234567.891);
  const char* locales[] = {"en_US.UTF-8", "en_US.utf8", "de_DE.UTF-8", "de_DE.utf8"};
  const char* found = nullptr;
  for (const char* l : locales) {
    if (setlocale(LC_NUMERIC, l) != nullptr) {
      found = l;
      break;
    }
  }
  if (found == nullptr) {
    // Build one with the C library's own tool into a private folder.
    std::string dir = ::testing::TempDir() + "bsd_vsnprintf_locale";
    std::string cmd = "mkdir -p " + dir + " && localedef -i en_US -f UTF-8 " + dir +
                      "/en_US.UTF-8 >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) {
      // glibc looks in LOCPATH when a locale is loaded, so it has to be set before setlocale.
      setenv("LOCPATH", dir.c_str(), 1);
      if (setlocale(LC_NUMERIC, "en_US.UTF-8") != nullptr) found = "en_US.UTF-8";
    }
  }
  if (found == nullptr) {
    GTEST_SKIP() << "no locale with grouping installed";
  }
  EXPECT_LIKE_GLIBC("%'d|%'u|%'lld", 1234567, 1000u, -1234567890123LL);
  EXPECT_LIKE_GLIBC("%'.2f|%'f|%'g|%'12d", 1234567.891, 999.5, 1234567.0, 12345);
  EXPECT_LIKE_GLIBC("%.3f", 3.14159);
  EXPECT_LIKE_GLIBC("%'.0f|%'#.0f|%'015.1f|%'-15d|", 1e15, 12345.0, -9876543.21, 1234567);
  // 999 is the largest value without a separator and 1000 the smallest with one.
  EXPECT_LIKE_GLIBC("%'d|%'d|%'d|%'d", 0, 999, 1000, INT32_MIN);
  // Unlike glibc, no grouping of octal or hexadecimal digits.
  EXPECT_FORMAT("123456|123456", "%'x|%'o", 0x123456, 0123456);
  setlocale(LC_NUMERIC, "C");
}

// Builds `name` (e.g. "fr_FR.UTF-8" from fr_FR and UTF-8) with the C
// library's own tool into a private folder and makes LOCPATH name it;
// false when that fails.
bool GenerateLocale(const std::string& source, const std::string& charmap,
                    const std::string& name) {
  std::string dir = ::testing::TempDir() + "bsd_vsnprintf_locales";
  std::string cmd = "mkdir -p " + dir + " && localedef -i " + source + " -f " + charmap + " " +
                    dir + "/" + name + " >/dev/null 2>&1";
  // localedef exits 1 on mere warnings; the locale is judged by loading it.
  if (system(cmd.c_str()) < 0) return false;
  setenv("LOCPATH", dir.c_str(), 1);
  return setlocale(LC_NUMERIC, name.c_str()) != nullptr;
}

// In fr_FR.UTF-8 the separator is U+202F, three bytes: all of it is written,
// as the C library does, and the text stays UTF-8.
TEST(BsdVsnprintfTest, MultiByteThousandsSeparatorIsWrittenWhole) {
  ASSERT_TRUE(GenerateLocale("fr_FR", "UTF-8", "fr_FR.UTF-8")) << "localedef failed";
  ASSERT_GT(strlen(localeconv()->thousands_sep), 1u) << "the locale has a one-byte separator";
  // Integer padding counts each separator as three bytes: 12345 takes 5 + 3 = 8 bytes, so width 12
  // adds four spaces. For the floats below, -9876543.2 with two separators is 12 characters but 16
  // bytes, so width 15 pads by three only when characters are counted.
  EXPECT_LIKE_GLIBC("%'d|%'u|%'lld|%'015d|%'-15d|%'12d", 1234567, 1000u, -1234567890123LL, -9876543,
                    1234567, 12345);
  // Floats are padded by characters, integers by bytes, as the C library does.
  EXPECT_LIKE_GLIBC("%'.2f|%'f|%'015.1f|%'15.1f|%'-15.1f|", 1234567.891, 999.5, -9876543.21,
                    -9876543.21, -9876543.21);
  EXPECT_LIKE_GLIBC("%'.0f|%'d|%'d", 1e15, 0, INT32_MIN);
  EXPECT_FORMAT("1\u202f234\u202f567", "%'d", 1234567);
  setlocale(LC_NUMERIC, "C");
}

}  // namespace
