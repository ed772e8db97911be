/*
 * Checks escaping against literal results and undoing against both complete and broken sequences,
 * then runs random bytes through the two in turn.
 */
#include "lib/misc/escape.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

struct Marks {
  int32_t t[256] = {};
};

std::string Undo(const std::string& in, size_t* size = nullptr) {
  size_t n = 0;
  char* out = Escape_Undo('|', in.data(), in.size(), &n);
  // Built from the reported length, so zero bytes inside the result are kept and compared.
  std::string s(out, n);
  EXPECT_EQ(out[n], '\0');
  free(out);
  if (size != nullptr) *size = n;
  return s;
}

TEST(EscapeTest, EscapesMarkedBytes) {
  Marks m;
  m.t[0x22] = 1;
  m.t[0x7C] = 1;
  size_t n = 0;
  char* out = Escape_Do('|', m.t, "a\"b|c", 5, &n);
  EXPECT_STREQ(out, "a|22b|7Cc");
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(Undo(out), "a\"b|c");
  free(out);
  m.t[0xFF] = 1;
  m.t[0] = 1;
  // The input holds a zero byte, so its length of 3 is given explicitly.
  out = Escape_DoString("\\x", m.t, "\xFF\0z", 3, nullptr);
  EXPECT_STREQ(out, "\\xFF\\x00z");
  free(out);
}

TEST(EscapeTest, UndoKeepsIncompleteSequences) {
  EXPECT_EQ(Undo("|4G"), "|4G");
  EXPECT_EQ(Undo("|41"), "A");
  EXPECT_EQ(Undo("|6a|6A"), "jj");
  EXPECT_EQ(Undo("||41"), "||41");  // the byte ending a failed sequence starts none
  EXPECT_EQ(Undo("ab|"), "ab|");
  EXPECT_EQ(Undo("ab|4"), "ab|4");
  EXPECT_EQ(Undo(""), "");
}

TEST(EscapeTest, RoundTripOfRandomBytes) {
  Marks m;
  // The escape byte itself has to be marked; otherwise a plain '|' followed by two digits in the
  // input would be undone into one byte.
  m.t[static_cast<unsigned char>('|')] = 1;
  for (int b = 0; b < 32; ++b) m.t[b] = 1;
  // The fixed seed repeats the same inputs on each run.
  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    std::string in(rng() % 40, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    size_t n = 0;
    char* escaped = Escape_Do('|', m.t, in.data(), in.size(), &n);
    EXPECT_EQ(Undo(std::string(escaped, n)), in);
    free(escaped);
  }
}

}  // namespace
