/*
 * Checks the strict code-page conversions, first on hand-picked strings and then on random bytes
 * whose results must equal those of Python's codecs. Two wrappers run each conversion into a fresh
 * DynBuf and return a plain string, so the tests never handle buffer ownership.
 */
#include "lib/misc/codepage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib/misc/testing/python_peer.h"

namespace {

struct Result {
  bool ok;
  std::string bytes;
};

Result ToUtf16(uint32_t codePage, const std::string& in) {
  DynBuf db;
  DynBuf_Init(&db);
  bool ok = CodePage_ToUtf16le(codePage, in.data(), in.size(), &db);
  // The bytes are copied before DynBuf_Destroy releases them; a failed conversion gives an empty
  // string.
  Result r{ok, ok ? std::string(db.data, db.size) : std::string()};
  DynBuf_Destroy(&db);
  return r;
}

Result FromUtf16(uint32_t codePage, const std::string& in) {
  DynBuf db;
  DynBuf_Init(&db);
  bool ok = CodePage_FromUtf16le(codePage, in.data(), in.size(), &db);
  Result r{ok, ok ? std::string(db.data, db.size) : std::string()};
  DynBuf_Destroy(&db);
  return r;
}

TEST(CodePageTest, CurrentIsUtf8InTheCLocale) {
  // The tests run with LC_ALL=C.
  EXPECT_EQ(CodePage_Current(), kCodePageUtf8);
}

TEST(CodePageTest, StrictBothWays) {
  Result r = ToUtf16(1252, "a\x80z");  // the euro sign in code page 1252
  ASSERT_TRUE(r.ok);
  // Byte 0x80 becomes U+20AC, stored low byte first as AC 20. The explicit length 6 keeps the zero
  // bytes, at which a plain literal would end.
  EXPECT_EQ(r.bytes, std::string("a\0\xAC\x20z\0", 6));
  EXPECT_FALSE(ToUtf16(1252, "\x81").ok);  // unassigned in 1252
  r = FromUtf16(1252, std::string("a\0\xAC\x20", 4));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "a\x80");
  EXPECT_FALSE(FromUtf16(1252, std::string("\x00\x4E", 2)).ok);  // U+4E00 is not in 1252
  // A single byte is half a UTF-16 unit.
  EXPECT_FALSE(FromUtf16(1252, std::string("a", 1)).ok);
  EXPECT_FALSE(ToUtf16(20127, "\xE9").ok);
  EXPECT_FALSE(ToUtf16(4242424, "abc").ok);  // no such code page
  r = ToUtf16(kCodePageUtf8, "\xC3\xA9");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, std::string("\xE9\0", 2));
}

// Random bytes through code pages 1252, 1251 and 437 against Python's codecs.
TEST(CodePageTest, MatchesPython) {
  // The fixed seed gives the same inputs on every run.
  std::mt19937 rng(17);
  for (auto [codePage, codec] : {std::pair<uint32_t, const char*>{1252, "cp1252"},
                                 {1251, "cp1251"},
                                 {437, "cp437"},
                                 {28592, "iso8859-2"}}) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 300; ++i) {
      // Lengths run from 0 to 11, so empty input can occur too.
      std::string s(rng() % 12, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      inputs.push_back(s);
    }
    std::vector<std::string> expected = kyx::testing::PythonConvert(inputs, codec, "utf-16-le");
    ASSERT_EQ(expected.size(), inputs.size()) << "python3 did not answer every input";
    int mismatches = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      Result r = ToUtf16(codePage, inputs[i]);
      std::string ours = r.ok ? kyx::testing::ToHex(r.bytes) : "ERR";
      // Each mismatch is counted, but only the first four are printed.
      if (ours != expected[i] && ++mismatches < 5) {
        ADD_FAILURE() << codec << " input " << i << ": ours " << ours << ", Python " << expected[i];
      }
    }
    EXPECT_EQ(mismatches, 0) << codec;
  }
}

}  // namespace
