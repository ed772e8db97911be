/*
 * Tests code-set conversion in two ways: fixed inputs with known answers, and thousands of random
 * inputs checked against Python's codecs. Generic and Fixed wrap the C-style calls, check the zero
 * bytes after the result, free the buffer and return a plain value. The random generators mix
 * valid text with deliberate damage, so that both sides must agree on what to reject as well as on
 * the converted bytes.
 */
#include "lib/misc/codeset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/misc/testing/python_peer.h"

namespace {

using Bytes = std::string;

struct Converted {
  bool ok;
  Bytes bytes;
};

// Returns the bytes as a string and frees the buffer on every path. out starts as null, so the
// check in the failure branch shows that the call left it alone.
Converted Generic(const char* from, const Bytes& in, const char* to, uint32_t flags = 0) {
  char* out = nullptr;
  size_t size = 0;
  bool ok = CodeSet_GenericToGeneric(from, in.data(), in.size(), to, flags, &out, &size);
  Converted c{ok, ok ? Bytes(out, size) : Bytes()};
  if (ok) {
    // Four zero bytes follow the reported size.
    EXPECT_EQ(memcmp(out + size, "\0\0\0\0", 4), 0);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  free(out);
  return c;
}

// Takes the function as a parameter, so any of the fixed-pair conversions with this signature can
// be run through it. These promise two zero bytes, not four.
Converted Fixed(bool (*fn)(const char*, size_t, char**, size_t*), const Bytes& in) {
  char* out = nullptr;
  size_t size = 0;
  bool ok = fn(in.data(), in.size(), &out, &size);
  Converted c{ok, ok ? Bytes(out, size) : Bytes()};
  if (ok) {
    EXPECT_EQ(memcmp(out + size, "\0\0", 2), 0);
  }
  free(out);
  return c;
}

TEST(CodeSetTest, TheSpecifiedEdgeCases) {
  Converted c = Generic("UTF-8", "ab", "UTF-16LE");
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.bytes, Bytes("a\0b\0", 4));
  c = Fixed(CodeSet_Utf8ToUtf16le, "ab");
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.bytes, Bytes("a\0b\0", 4));

  // The bytes fit the three-byte pattern and decode to 0xD800, so only a check on the value can
  // refuse them.
  EXPECT_FALSE(Generic("UTF-8", "\xED\xA0\x80", "UTF-16LE").ok);        // U+D800 in UTF-8
  EXPECT_FALSE(Generic("UTF-8", Bytes("\xC0\x80", 2), "UTF-16LE").ok);  // overlong NUL
  // Decodes to 0x110000, the first value past the Unicode range.
  EXPECT_FALSE(Generic("UTF-8", "\xF4\x90\x80\x80", "UTF-16LE").ok);    // beyond U+10FFFF
  EXPECT_FALSE(Generic("UTF-8", "a\xE2\x82", "UTF-16LE").ok);           // truncated
  // Three bytes are one unit and a half.
  EXPECT_FALSE(Generic("UTF-16LE", Bytes("a\0b", 3), "UTF-8").ok);
  EXPECT_FALSE(Generic("UTF-16LE", Bytes("\x00\xDC", 2), "UTF-8").ok);  // lone trail
  // The literal is split because the hex escape \xD8 would otherwise take the following a as
  // another digit.
  EXPECT_FALSE(Generic("UTF-16LE",
                       Bytes("\x00\xD8"
                             "a\0",
                             4),
                       "UTF-8")
                   .ok);                                                // lead, no trail
  EXPECT_FALSE(Generic("UTF-16LE", Bytes("\x00\xD8", 2), "UTF-8").ok);  // lead at the end

  // The same stray byte under the three flags: failure, dropped, and replaced by U+FFFD.
  EXPECT_FALSE(Generic("US-ASCII", "a\xE9z", "UTF-8", 0).ok);
  EXPECT_EQ(Generic("US-ASCII", "a\xE9z", "UTF-8", CSGTG_IGNORE).bytes, "az");
  EXPECT_EQ(Generic("US-ASCII", "a\xE9z", "UTF-8", CSGTG_TRANSLIT).bytes, "a\xEF\xBF\xBDz");
  // The two-byte character yields one 0x1A, not one for each byte.
  EXPECT_EQ(Generic("UTF-8", "a\xC3\xA9z", "US-ASCII", CSGTG_TRANSLIT).bytes, "a\x1Az");
  EXPECT_EQ(Generic("UTF-8", "a\xC3\xA9z", "US-ASCII", CSGTG_IGNORE).bytes, "az");
  EXPECT_FALSE(Generic("UTF-8", "a\xC3\xA9z", "US-ASCII", 0).ok);
  EXPECT_EQ(Generic("ISO-8859-1", "\xE9", "UTF-8").bytes, "\xC3\xA9");
  // 00 61 and 20 AC are U+0061 and U+20AC with the high byte first.
  EXPECT_EQ(Generic("UTF-16BE", Bytes("\0a\x20\xAC", 4), "UTF-8").bytes, "a\xE2\x82\xAC");
  EXPECT_FALSE(Generic("UTF-32LE", Bytes("a\0\0\0", 4), "UTF-8").ok);  // pair not served
  // Both names look up to the unknown encoding, which must not be treated as a pair of equal
  // encodings.
  EXPECT_FALSE(Generic("no-such-set", "abc", "no-such-set").ok);
  // Equal encodings are checked, then copied.
  EXPECT_EQ(Generic("UTF-8", "h\xC3\xA9", "UTF-8").bytes, "h\xC3\xA9");
  EXPECT_FALSE(Generic("UTF-8", "h\x80", "UTF-8").ok);
  EXPECT_FALSE(Generic("US-ASCII", "h\x80", "US-ASCII").ok);
  // Empty input succeeds with nothing.
  Converted empty = Generic("UTF-8", "", "UTF-16LE");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.bytes, "");
}

TEST(CodeSetTest, ValidateAndCurrentName) {
  EXPECT_TRUE(CodeSet_Validate("", 0, "UTF-8"));
  EXPECT_TRUE(CodeSet_Validate("h\xC3\xA9", 3, "UTF-8"));
  EXPECT_FALSE(CodeSet_Validate("h\x80z", 3, "UTF-8"));
  EXPECT_TRUE(CodeSet_Validate("a\0", 2, "UTF-16LE"));
  EXPECT_FALSE(CodeSet_Validate("a", 1, "UTF-16LE"));
  const char* name = CodeSet_GetCurrentEncodingName();
  EXPECT_EQ(strncmp(name, "windows-", 8), 0);
  // Compares pointers, not text: repeated calls must return the same storage.
  EXPECT_EQ(name, CodeSet_GetCurrentEncodingName());
  EXPECT_STREQ(name, CodeSet_GetCurrentCodeSet());
  EXPECT_EQ(std::string(name), "windows-" + std::to_string(CodeSet_GetCurrentCodePage()));
}

TEST(CodeSetDeathTest, ValidateRefusesHugeSizes) {
  // The size is one above INT_MAX while the buffer is tiny, so the process must stop before the
  // buffer is read.
  EXPECT_DEATH(CodeSet_Validate("a", 0x80000000u, "UTF-8"), "VERIFY .*codeset.cc");
}

TEST(CodeSetTest, CodePointFunctions) {
  uint32_t c = 0;
  const char* euro = "\xE2\x82\xAC";
  EXPECT_EQ(CodeSet_GetUtf8(euro, euro + 3, &c), 3);
  EXPECT_EQ(c, 0x20ACu);
  EXPECT_EQ(CodeSet_GetUtf8(euro, euro + 2, &c), 0);  // must end within the buffer
  // Would decode to 0x7F, an overlong form of an ASCII character, and is refused by its lead byte
  // alone.
  const char* badLead = "\xC1\xBF";
  EXPECT_EQ(CodeSet_GetUtf8(badLead, badLead + 2, nullptr), 0);
  const char* stray = "\x80";
  EXPECT_EQ(CodeSet_GetUtf8(stray, stray + 1, nullptr), 0);
  // The parenthesis is 0x28, which lacks the 10 bit pattern of a continuation byte.
  const char* notContinued = "\xC3(";
  EXPECT_EQ(CodeSet_GetUtf8(notContinued, notContinued + 2, nullptr), 0);
  const char* maxPoint = "\xF4\x8F\xBF\xBF";
  EXPECT_EQ(CodeSet_GetUtf8(maxPoint, maxPoint + 4, &c), 4);
  EXPECT_EQ(c, 0x10FFFFu);
  const char* overlong = "\xE0\x80\xAF";
  EXPECT_EQ(CodeSet_GetUtf8(overlong, overlong + 3, nullptr), 0);
  EXPECT_EQ(CodeSet_LengthInCodePoints("h\xC3\xA9llo"), 5);
  EXPECT_EQ(CodeSet_LengthInCodePoints("h\xC3"), -1);

  uint32_t* points = nullptr;
  // One ASCII character and one four-byte character go to UTF-32 and back, which must restore the
  // same text.
  ASSERT_TRUE(CodeSet_Utf8ToUtf32("a\xF0\x9F\x98\x80", &points));
  EXPECT_EQ(points[0], 0x61u);
  EXPECT_EQ(points[1], 0x1F600u);
  EXPECT_EQ(points[2], 0u);
  char* back = nullptr;
  ASSERT_TRUE(CodeSet_Utf32ToUtf8(points, &back));
  EXPECT_STREQ(back, "a\xF0\x9F\x98\x80");
  free(back);
  free(points);
  // A failed call does not write points, which still holds the freed address; the null input on
  // the next line must overwrite it with null.
  EXPECT_FALSE(CodeSet_Utf8ToUtf32("\xFF", &points));
  EXPECT_TRUE(CodeSet_Utf8ToUtf32(nullptr, &points));
  EXPECT_EQ(points, nullptr);
  // The bad value comes second, so the failure happens after output has begun. back is not set by
  // that call and must not be freed after it.
  const uint32_t tooBig[] = {0x41, 0x110000, 0};
  EXPECT_FALSE(CodeSet_Utf32ToUtf8(tooBig, &back));
  // Encoding lets surrogates through, unlike conversion from UTF-8 to UTF-16LE. RandomUtf8 uses
  // this to produce invalid UTF-8.
  const uint32_t surrogate[] = {0xD800, 0};
  ASSERT_TRUE(CodeSet_Utf32ToUtf8(surrogate, &back));
  EXPECT_STREQ(back, "\xED\xA0\x80");
  free(back);
}

TEST(CodeSetTest, ShortPathOfExistingPaths) {
  // Needs a /tmp directory on the machine that runs the tests.
  char* p = CodeSet_GetShortPathName(u"/tmp");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "/tmp");
  free(p);
  EXPECT_EQ(CodeSet_GetShortPathName(u"/no/such/path/here"), nullptr);
}

TEST(CodeSetTest, DbAppendsOrHandsOver) {
  DynBuf db;
  DynBuf_Init(&db);
  // db is empty for the first call, which takes the hand-over path; the second call finds 4 bytes
  // and appends. The failing third call must leave all 6 in place.
  ASSERT_TRUE(CodeSetSystemGenericToGenericDb("UTF-8", "ab", 2, "UTF-16LE", 0, &db));
  ASSERT_TRUE(CodeSetSystemGenericToGenericDb("UTF-8", "c", 1, "UTF-16LE", 0, &db));
  EXPECT_EQ(Bytes(db.data, db.size), Bytes("a\0b\0c\0", 6));
  EXPECT_FALSE(CodeSetSystemGenericToGenericDb("UTF-8", "\xFF", 1, "UTF-16LE", 0, &db));
  EXPECT_EQ(db.size, 6u);
  DynBuf_Destroy(&db);
}

// --- Against Python's codecs ---

using kyx::testing::PythonConvert;
using kyx::testing::ToHex;

// Joins up to 11 characters, each from one of six code-point ranges so that every encoded length
// is frequent, then damages the text in three cases out of five.
Bytes RandomUtf8(std::mt19937& rng) {
  Bytes out;
  int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    uint32_t kind = rng() % 6;
    uint32_t c;
    if (kind == 0) {
      c = rng() % 0x80;
    } else if (kind == 1) {
      c = 0x80 + rng() % 0x780;
    } else if (kind == 2) {
      // Spans 0x800 to 0xFFFF, so surrogates can turn up here as well.
      c = 0x800 + rng() % 0xF800;
    } else if (kind == 3) {
      c = 0x10000 + rng() % 0x100000;
    } else if (kind == 4) {
      c = 0xD800 + rng() % 0x800;  // surrogates: invalid in UTF-8
    } else {
      c = rng() % 0x110000;
    }
    // The text ends at the first zero, so a c of 0 adds nothing to the output.
    uint32_t cp[2] = {c, 0};
    char* enc = nullptr;
    if (CodeSet_Utf32ToUtf8(cp, &enc)) {
      out += enc;
      free(enc);
    }
  }
  // Sometimes break it: flip a byte, cut the end, or insert junk.
  switch (rng() % 5) {
    case 0:
      if (!out.empty()) out[rng() % out.size()] = static_cast<char>(rng());
      break;
    case 1:
      if (!out.empty()) out.pop_back();
      break;
    case 2:
      // Inserts a byte from 0x80 to 0xFF before an existing byte, or as the only byte of an empty
      // text, where taking the remainder would divide by zero.
      out.insert(out.begin() + static_cast<long>(out.empty() ? 0 : rng() % out.size()),
                 static_cast<char>(0x80 | (rng() & 0x7F)));
      break;
    default:
      break;
  }
  return out;
}

// Writes each unit low byte first. Surrogates are drawn on purpose, so lone leads, lone trails and
// reversed pairs all occur.
Bytes RandomUtf16(std::mt19937& rng) {
  Bytes out;
  int n = static_cast<int>(rng() % 10);
  for (int i = 0; i < n; ++i) {
    uint32_t u;
    switch (rng() % 4) {
      case 0:
        u = rng() % 0x80;
        break;
      case 1:
        u = 0xD800 + rng() % 0x800;  // surrogates, paired or not
        break;
      default:
        u = rng() % 0x10000;
    }
    // About half of the lead surrogates get a matching trail; the others stay followed by whatever
    // comes next.
    if (u >= 0xD800 && u < 0xDC00 && rng() % 2) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
      u = 0xDC00 + rng() % 0x400;  // make a pair
    }
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  if (rng() % 8 == 0) out += 'x';  // odd length
  return out;
}

// Runs each input through both converters and compares hex text, with "ERR" standing for a
// refusal, so a refusal matches only when Python refuses too.
void CompareWithPython(const std::vector<Bytes>& inputs, const char* pyFrom, const char* pyTo,
                       const char* from, const char* to) {
  std::vector<std::string> expected = PythonConvert(inputs, pyFrom, pyTo);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(expected.size(), inputs.size()) << "python3 did not answer every input";
  int failures = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Converted c = Generic(from, inputs[i], to);
    std::string ours = c.ok ? ToHex(c.bytes) : "ERR";
    // Counts every difference but prints only the first nine.
    if (ours != expected[i] && ++failures < 10) {
      ADD_FAILURE() << from << "->" << to << " of " << ToHex(inputs[i]) << ": ours " << ours
                    << ", Python " << expected[i];
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(CodeSetTest, Utf8ToUtf16MatchesPython) {
  std::mt19937 rng(1234);
  std::vector<Bytes> inputs;
  for (int i = 0; i < 3000; ++i) inputs.push_back(RandomUtf8(rng));
  // Unlike the generated texts, these are not built from encoded characters at all; lengths run
  // from 0 to 7.
  for (int i = 0; i < 500; ++i) {  // plain random bytes
    Bytes b(rng() % 8, '\0');
    for (char& ch : b) ch = static_cast<char>(rng());
    inputs.push_back(b);
  }
  inputs.push_back("");
  CompareWithPython(inputs, "utf-8", "utf-16-le", "UTF-8", "UTF-16LE");
}

TEST(CodeSetTest, Utf16ToUtf8MatchesPython) {
  std::mt19937 rng(99);
  std::vector<Bytes> inputs;
  for (int i = 0; i < 3000; ++i) inputs.push_back(RandomUtf16(rng));
  CompareWithPython(inputs, "utf-16-le", "utf-8", "UTF-16LE", "UTF-8");
}

TEST(CodeSetTest, Latin1AndUtf16BeMatchPython) {
  std::mt19937 rng(5);
  std::vector<Bytes> latin, be;
  for (int i = 0; i < 500; ++i) {
    Bytes b(rng() % 16, '\0');
    for (char& ch : b) ch = static_cast<char>(rng());
    latin.push_back(b);
    Bytes le = RandomUtf16(rng);
    Bytes swapped = le;
    // Stops before an unpaired last byte, so inputs of odd length stay odd and must be refused as
    // UTF-16BE too.
    for (size_t j = 0; j + 1 < swapped.size(); j += 2) std::swap(swapped[j], swapped[j + 1]);
    be.push_back(swapped);
  }
  CompareWithPython(latin, "latin-1", "utf-8", "ISO-8859-1", "UTF-8");
  CompareWithPython(be, "utf-16-be", "utf-8", "UTF-16BE", "UTF-8");
}

}  // namespace
