/*
 * Tests Base64_Encode with known texts, with destinations at the edge of the needed size, and with
 * random inputs whose expected texts come from Python.
 */
#include "lib/misc/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/misc/testing/python_peer.h"

namespace {

std::string Encode(const std::string& in) {
  // For 1 byte this gives 8 where 5 are needed; the extra 8 cover a padded last group and the NUL.
  std::vector<char> out(in.size() / 3 * 4 + 8);
  size_t length = 99;
  EXPECT_TRUE(Base64_Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out.data(),
                            out.size(), &length));
  EXPECT_EQ(length, strlen(out.data()));
  return out.data();
}

TEST(Base64Test, KnownTexts) {
  EXPECT_EQ(Encode("abc"), "YWJj");
  EXPECT_EQ(Encode("a"), "YQ==");
  EXPECT_EQ(Encode("ab"), "YWI=");
  EXPECT_EQ(Encode(""), "");
  // The explicit length keeps the zero byte. 0xFFFE00 splits into 63, 63, 56 and 0, which are '/',
  // '/', '4' and 'A'.
  EXPECT_EQ(Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64Test, DestinationMustHoldTextAndNul) {
  const auto* abc = reinterpret_cast<const uint8_t*>("abc");
  char dst[5];
  size_t length = 99;
  EXPECT_FALSE(Base64_Encode(abc, 3, dst, 4, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(Base64_Encode(abc, 3, dst, 5, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_FALSE(Base64_Encode(abc, 0, dst, 0, &length));
  EXPECT_TRUE(Base64_Encode(abc, 0, dst, 1, nullptr));
  EXPECT_STREQ(dst, "");
  // The size test refuses this before src is read, so the three-byte source is not overrun.
  EXPECT_FALSE(Base64_Encode(abc, SIZE_MAX, dst, sizeof dst, &length));  // no overflow
}

// Random inputs against Python's base64 module.
TEST(Base64Test, MatchesPython) {
  // The fixed seed repeats the same inputs on every run, with lengths from 0 to 69.
  std::mt19937 rng(7);
  std::vector<std::string> inputs;
  for (int i = 0; i < 200; ++i) {
    std::string in(rng() % 70, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    inputs.push_back(in);
  }
  std::vector<std::string> expected =
      kyx::testing::PythonPerInput("print(base64.b64encode(b).decode())", inputs, "base64");
  // Stops here on a short answer, since the loop below indexes expected by input.
  ASSERT_EQ(expected.size(), inputs.size()) << "python3 did not answer every input";
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(Encode(inputs[i]), expected[i]) << i;
}

}  // namespace
