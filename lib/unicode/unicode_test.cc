/*
 * Tests encoding names and their table, conversion to and from other encodings, UTF-8 validation,
 * operations by code point, and case folding. Expected values are mostly written as raw bytes, so
 * a wrong conversion shows up directly. The validator is also compared with Python's decoder on
 * generated input. Inputs that must stop the process are kept in the UnicodeDeathTest cases, where
 * the statement runs in a child process and its error output is matched against a pattern.
 * Returned heap strings are held by Owned, whose reset frees the previous result before the next
 * check.
 */
#include "lib/unicode/unicode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/misc/testing/python_peer.h"
#include "lib/unicode/unicode_encodings.h"

namespace {

struct Freer {
  void operator()(void* p) const { free(p); }
};
using Owned = std::unique_ptr<char, Freer>;

TEST(UnicodeNamesTest, Lookup) {
  int utf8 = UnicodeIANALookup("UTF-8");
  // Fatal on failure, because the result is used as a table index on the next line.
  ASSERT_GE(utf8, 0);
  EXPECT_EQ(kUnicodeEncodingTable[utf8].encoding, STRING_ENCODING_UTF8);
  // Case, hyphen and underscore differ in these spellings, and the code page name is an alias.
  // Comparing row numbers checks that they reach the same row, not merely the same encoding.
  for (const char* name : {"UTF8", "utf-8", "Utf_8", "Windows-65001", "windows-65001"}) {
    EXPECT_EQ(UnicodeIANALookup(name), utf8) << name;
  }
  EXPECT_EQ(kUnicodeEncodingTable[UnicodeIANALookup("windows-1252")].encoding, 35);
  EXPECT_EQ(kUnicodeEncodingTable[UnicodeIANALookup("latin1")].encoding,
            STRING_ENCODING_ISO_8859_1);
  // Drops lines logged earlier, so that the single line expected below must come from the failing
  // lookup.
  kyx::testing::ClearCapturedLogLines();
  EXPECT_EQ(UnicodeIANALookup("no-such-charset"), -1);
  auto lines = kyx::testing::CapturedLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "UnicodeIANALookup: Did not find an IANA match for encoding \"no-such-charset\"\n");
}

TEST(UnicodeNamesTest, EnumAndNames) {
  EXPECT_EQ(Unicode_EncodingNameToEnum("KOI8-R"), STRING_ENCODING_UNKNOWN);  // unsupported
  EXPECT_EQ(Unicode_EncodingNameToEnum("UTF-16LE"), STRING_ENCODING_UTF16_LE);
  EXPECT_EQ(Unicode_EncodingNameToEnum("US-ASCII"), STRING_ENCODING_US_ASCII);
  // Encoding 13 has two rows in the table, as TableShape checks, so this pins which row supplies
  // the name.
  EXPECT_STREQ(Unicode_EncodingEnumToName(13), "ISO-8859-6");
  EXPECT_STREQ(Unicode_EncodingEnumToName(STRING_ENCODING_UTF8), "UTF-8");
  EXPECT_STREQ(Unicode_EncodingEnumToName(STRING_ENCODING_ISO_8859_1), "ISO-8859-1");
  // 323 is the highest valid number and 324 the first one beyond the range.
  EXPECT_TRUE(Unicode_IsEncodingValid(323));
  EXPECT_FALSE(Unicode_IsEncodingValid(324));
  EXPECT_FALSE(Unicode_IsEncodingValid(STRING_ENCODING_DEFAULT));
  EXPECT_EQ(Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT), Unicode_GetCurrentEncoding());
  EXPECT_EQ(Unicode_ResolveEncoding(7), 7);
}

TEST(UnicodeNamesTest, TableShape) {
  int supported = 0;
  std::vector<int> rowsOf(324, 0);
  for (const UnicodeEncodingRow& row : kUnicodeEncodingTable) {
    if (row.supported) ++supported;
    // Both bounds are asserted before the number is used to index rowsOf.
    ASSERT_GE(row.encoding, 0);
    ASSERT_LT(row.encoding, 324);
    rowsOf[row.encoding]++;
    ASSERT_NE(row.names[row.preferredName], nullptr);
  }
  EXPECT_EQ(supported, 77);
  // Every number from 0 to 323 needs a row, and 13 needs two, which makes 325 rows in total.
  for (int n = 0; n < 324; ++n) EXPECT_EQ(rowsOf[n], n == 13 ? 2 : 1) << n;
}

TEST(UnicodeDeathTest, EnumToNameOfUnknownNumberStops) {
  EXPECT_DEATH(Unicode_EncodingEnumToName(400), "NOT_REACHED");
}

TEST(UnicodeTest, AllocWithLength) {
  // With length -1 the text ends at a zero 16-bit unit, not at the first zero byte, which here is
  // already the high half of 'a'.
  Owned s(Unicode_AllocWithLength("a\0b\0\0\0", -1, STRING_ENCODING_UTF16_LE));
  EXPECT_STREQ(s.get(), "ab");
  s.reset(Unicode_AllocWithLength("\0a\0b", 4, STRING_ENCODING_UTF16_BE));
  EXPECT_STREQ(s.get(), "ab");
  s.reset(Unicode_AllocWithLength("h\xC3\xA9", -1, STRING_ENCODING_UTF8));
  EXPECT_STREQ(s.get(), "h\xC3\xA9");
  // A byte above 7F in US-ASCII input turns into U+FFFD (EF BF BD) instead of stopping the
  // process.
  s.reset(Unicode_AllocWithLength("a\xE9", 2, STRING_ENCODING_US_ASCII));
  EXPECT_STREQ(s.get(), "a\xEF\xBF\xBD");
  s.reset(Unicode_AllocWithLength("\xE9", 1, STRING_ENCODING_ISO_8859_1));
  EXPECT_STREQ(s.get(), "\xC3\xA9");
  EXPECT_EQ(Unicode_AllocWithLength(nullptr, 3, STRING_ENCODING_UTF8), nullptr);
}

TEST(UnicodeDeathTest, AllocWithLengthOfInvalidInputStops) {
  // Three bytes are one and a half UTF-16 units.
  EXPECT_DEATH(Unicode_AllocWithLength("a\0b", 3, STRING_ENCODING_UTF16_LE), "PANIC .*unicode");
  EXPECT_DEATH(Unicode_AllocWithLength("a\x80", 2, STRING_ENCODING_UTF8), "PANIC");
}

TEST(UnicodeTest, AllocInEncoding) {
  Owned w(static_cast<char*>(Unicode_AllocInEncoding("ab", STRING_ENCODING_UTF16_LE)));
  EXPECT_EQ(memcmp(w.get(), "a\0b\0\0\0", 6), 0);
  // US-ASCII has no é, and the answer is null rather than a substitute character.
  EXPECT_EQ(Unicode_AllocInEncoding("h\xC3\xA9", STRING_ENCODING_US_ASCII), nullptr);
  w.reset(static_cast<char*>(Unicode_AllocInEncoding("ab", STRING_ENCODING_US_ASCII)));
  EXPECT_STREQ(w.get(), "ab");
  EXPECT_EQ(Unicode_AllocInEncoding(nullptr, STRING_ENCODING_UTF8), nullptr);
  EXPECT_EQ(Unicode_AllocInEncoding("x", STRING_ENCODING_ISO_8859_1), nullptr);  // not served
}

TEST(UnicodeTest, CopyToBuffer) {
  char buf[16];
  // Starts at a value none of the calls should report, so a count left unwritten would be noticed.
  size_t n = 99;
  // ab U+1F600 into 8 bytes of UTF-16LE: the lead surrogate goes.
  EXPECT_FALSE(Unicode_CopyToBuffer(buf, "ab\xF0\x9F\x98\x80", 8, &n, STRING_ENCODING_UTF16_LE));
  // Of the 8 bytes, 2 go to the terminator and 6 could hold a, b and the lead surrogate. Half a
  // pair must not remain, so 4 bytes are reported.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(memcmp(buf, "a\0b\0\0\0", 6), 0);
  // Ten bytes are exactly enough: 8 of text and 2 of terminator.
  EXPECT_TRUE(Unicode_CopyToBuffer(buf, "ab\xF0\x9F\x98\x80", 10, &n, STRING_ENCODING_UTF16_LE));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(memcmp(buf, "a\0b\0\x3D\xD8\x00\xDE\0\0", 10), 0);
  EXPECT_FALSE(Unicode_CopyToBuffer(buf, "abc", 5, &n, STRING_ENCODING_UTF16_LE));  // odd room
  // Of 5 bytes only 4 form whole units, which leaves one character and the terminator.
  EXPECT_EQ(n, 2u);

  // Room for two text bytes would split the two-byte é, so the text ends after "h".
  EXPECT_FALSE(Unicode_CopyToBuffer(buf, "h\xC3\xA9llo", 3, &n, STRING_ENCODING_UTF8));
  EXPECT_EQ(n, 1u);
  EXPECT_STREQ(buf, "h");
  // The text takes 6 bytes, and the seventh holds the terminator.
  EXPECT_TRUE(Unicode_CopyToBuffer(buf, "h\xC3\xA9llo", 7, &n, STRING_ENCODING_UTF8));
  EXPECT_EQ(n, 6u);

  // Ten bytes include the terminator. A character that the encoding cannot express must leave the
  // buffer as it was, whereas mere lack of room, tested further down, stores a shortened text.
  memcpy(buf, "untouched", 10);
  EXPECT_FALSE(Unicode_CopyToBuffer(buf, "h\xC3\xA9", 16, &n, STRING_ENCODING_US_ASCII));
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_FALSE(Unicode_CopyToBuffer(buf, "hello", 3, &n, STRING_ENCODING_US_ASCII));
  EXPECT_STREQ(buf, "he");
}

TEST(UnicodeTest, BufferValidity) {
  EXPECT_TRUE(Unicode_IsBufferValid(nullptr, 5, STRING_ENCODING_UTF8));
  EXPECT_TRUE(Unicode_IsBufferValid("h\xC3\xA9", -1, STRING_ENCODING_UTF8));
  EXPECT_FALSE(Unicode_IsBufferValid("h\xC3", -1, STRING_ENCODING_UTF8));
  // The length limits what is examined: 1 stops before é, while 2 stops in the middle of it.
  EXPECT_TRUE(Unicode_IsBufferValid("h\xC3\xA9", 1, STRING_ENCODING_UTF8));
  EXPECT_FALSE(Unicode_IsBufferValid("h\xC3\xA9", 2, STRING_ENCODING_UTF8));
  EXPECT_FALSE(Unicode_IsBufferValid("a\x80", -1, STRING_ENCODING_US_ASCII));
  EXPECT_TRUE(Unicode_IsBufferValid("a\0b\0\0\0", -1, STRING_ENCODING_UTF16_LE));
  // The bytes 00 DC form the unit DC00, a trail surrogate with no lead before it.
  EXPECT_FALSE(Unicode_IsBufferValid("\x00\xDC\0\0", -1, STRING_ENCODING_UTF16_LE));
}

TEST(UnicodeTest, Utf8Validity) {
  // The valid sequences sit on the borders of the permitted ranges: C2 80 is U+0080, the lowest
  // two-byte character, and F4 8F BF BF is U+10FFFF, the highest code point.
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},          // overlong
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},      // stray continuation
      {"\xE2\x82", false},  // truncated
      {"a\xC3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UTF8IsValid(c.bytes), c.valid) << c.bytes;
    // None of the cases contains a zero byte, so strlen gives the full length and both functions
    // must agree.
    EXPECT_EQ(UTF8IsValidWithLength(c.bytes, strlen(c.bytes)), c.valid);
  }
}

// The automaton against Python's strict UTF-8 decoder, on random bytes.
TEST(UnicodeTest, Utf8ValidityMatchesPython) {
  // The fixed seed produces the same inputs on each run, so a mismatch can be reproduced.
  std::mt19937 rng(11);
  std::vector<std::string> inputs;
  // Values around the edges of the UTF-8 byte ranges make short strings hit the special rules
  // often. After E0, for example, 9F is overlong and A0 is valid.
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                       0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                       0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int i = 0; i < 5000; ++i) {
    // Lengths run from 0 to 5, covering the empty string and one byte more than the longest
    // sequence.
    std::string s(rng() % 6, '\0');
    for (char& c : s) c = static_cast<char>(interesting[rng() % sizeof interesting]);
    inputs.push_back(s);
  }
  std::vector<std::string> expected = kyx::testing::PythonPerInput(
      "try:\n"
      "    b.decode('utf-8')\n"
      "    print(1)\n"
      "except UnicodeError:\n"
      "    print(0)",
      inputs);
  // The loop below reads expected by input index, so the sizes must match first.
  ASSERT_EQ(expected.size(), inputs.size()) << "python3 did not answer every input";
  // Counting gives one failure in place of possibly thousands.
  int mismatches = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    bool valid = expected[i] == "1";
    if (UTF8IsValidWithLength(inputs[i].data(), inputs[i].size()) != valid) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UnicodeTest, CodePointOperations) {
  const char* hello = "h\xC3\xA9llo";
  EXPECT_EQ(Unicode_LengthInCodePoints(hello), 5);
  // Measuring invalid text returns -1, while Unicode_Substr stops the process on it.
  EXPECT_EQ(Unicode_LengthInCodePoints("\xC3"), -1);
  Owned s(Unicode_Substr(hello, 1, 3));
  EXPECT_STREQ(s.get(), "\xC3\xA9ll");
  s.reset(Unicode_Substr(hello, 99, 2));
  EXPECT_STREQ(s.get(), "");
  s.reset(Unicode_Substr(hello, 2, -1));
  EXPECT_STREQ(s.get(), "llo");
  s.reset(Unicode_Substr(hello, 3, 99));
  EXPECT_STREQ(s.get(), "lo");

  EXPECT_EQ(Unicode_FindSubstrInRange("abcabc", 0, -1, "bc", 0, -1), 1);
  EXPECT_EQ(Unicode_FindLastSubstrInRange("abcabc", 0, -1, "bc", 0, -1), 4);
  EXPECT_EQ(Unicode_FindSubstrInRange("abcabc", 2, -1, "", 0, -1), 2);
  // The range covers "ca" only; the match at 4 lies outside it.
  EXPECT_EQ(Unicode_FindSubstrInRange("abcabc", 2, 2, "bc", 0, -1), -1);
  // Only "bc" is taken from "xbcx", and it must fit within the first three code points.
  EXPECT_EQ(Unicode_FindSubstrInRange("abcabc", 0, 3, "xbcx", 1, 2), 1);
  // The literal is split because a 'b' directly after \xA9 would be read as another hex digit.
  EXPECT_EQ(Unicode_FindSubstrInRange("a\xC3\xA9"
                                      "b\xC3\xA9",
                                      0, -1, "\xC3\xA9", 0, -1),
            1);
  // The second é is code point 3 but byte 4, so a byte offset would fail here.
  EXPECT_EQ(Unicode_FindLastSubstrInRange("a\xC3\xA9"
                                          "b\xC3\xA9",
                                          0, -1, "\xC3\xA9", 0, -1),
            3);

  s.reset(Unicode_ReplaceRange("hello", 1, 3, "XYZW", 1, 2));
  EXPECT_STREQ(s.get(), "hYZo");
  s.reset(Unicode_ReplaceRange("hello", 2, -1, "!", 0, -1));
  EXPECT_STREQ(s.get(), "he!");

  s.reset(Unicode_Join("a", "b\xC3\xA9", "", "c", static_cast<const char*>(nullptr)));
  EXPECT_STREQ(s.get(),
               "ab\xC3\xA9"
               "c");
  // A null first argument gives null, whereas the empty string in the call above simply adds
  // nothing.
  EXPECT_EQ(Unicode_Join(nullptr, "x", static_cast<const char*>(nullptr)), nullptr);
  s.reset(Unicode_Format("%d-%s", 7, "x"));
  EXPECT_STREQ(s.get(), "7-x");
  s.reset(Unicode_Duplicate("dup"));
  EXPECT_STREQ(s.get(), "dup");
}

TEST(UnicodeDeathTest, InvalidUtf8InCodePointOperationsStops) {
  EXPECT_DEATH(Unicode_Substr("a\xFF", 0, 1), "Unicode_Substr: invalid UTF8 string @ ");
  EXPECT_DEATH(Unicode_FindSubstrInRange("a\xFF", 0, -1, "a", 0, -1),
               "Unicode_FindSubstrInRange: invalid UTF8");
}

// Ä (U+00C4) and ä (U+00E4) are equal only after folding, which shows that it reaches beyond
// ASCII.
TEST(UnicodeTest, CompareRange) {
  EXPECT_EQ(Unicode_CompareRange("\xC3\x84"
                                 "B",
                                 0, -1,
                                 "\xC3\xA4"
                                 "b",
                                 0, -1, true),
            0);
  EXPECT_NE(Unicode_CompareRange("\xC3\x84"
                                 "B",
                                 0, -1,
                                 "\xC3\xA4"
                                 "b",
                                 0, -1, false),
            0);
  EXPECT_EQ(Unicode_CompareRange("abc", 0, -1, "abd", 0, -1, false), -1);
  EXPECT_EQ(Unicode_CompareRange("abd", 0, -1, "abc", 0, -1, false), 1);
  EXPECT_EQ(Unicode_CompareRange("ab", 0, -1, "abc", 0, -1, false), -1);
  EXPECT_EQ(Unicode_CompareRange("xabcx", 1, 3, "abc", 0, -1, false), 0);
  // A supplementary code point sorts above every BMP one, also U+FFFF.
  EXPECT_EQ(Unicode_CompareRange("\xF0\x9F\x98\x80", 0, -1, "\xEF\xBF\xBF", 0, -1, false), 1);
}

TEST(UnicodeTest, CaseFolding) {
  EXPECT_EQ(UnicodeSimpleCaseFold(u'A'), u'a');
  EXPECT_EQ(UnicodeSimpleCaseFold(u'a'), u'a');
  // The micro sign folds to the Greek small letter mu, in a different block.
  EXPECT_EQ(UnicodeSimpleCaseFold(0x00B5), 0x03BC);
  EXPECT_EQ(UnicodeSimpleCaseFold(0x1E9E), 0x1E9E);  // not folded at this level
  EXPECT_EQ(UnicodeSimpleCaseFold(0x0130), 0x0130);  // only a full (T/F) folding
  EXPECT_EQ(UnicodeSimpleCaseFold(0xFF21), 0xFF41);
  EXPECT_EQ(UnicodeSimpleCaseFold(0x4E00), 0x4E00);
  int folded = 0;
  // The counter is wider than 16 bits because a uint16_t could never reach 0x10000 and the loop
  // would not end.
  for (uint32_t u = 0; u < 0x10000; ++u) {
    if (UnicodeSimpleCaseFold(static_cast<uint16_t>(u)) != u) ++folded;
  }
  // Pins how many units change. Losing or adding a folding alters the count, but a wrong target
  // that still differs from its source does not.
  EXPECT_EQ(folded, 894);
}

}  // namespace
