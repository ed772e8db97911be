#include "lib/misc/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string& in) {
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
  EXPECT_FALSE(Base64_Encode(abc, SIZE_MAX, dst, sizeof dst, &length));  // no overflow
}

// Random inputs against Python's base64 module.
TEST(Base64Test, MatchesPython) {
  std::mt19937 rng(7);
  std::string script =
      "import base64,sys\nfor line in sys.stdin:\n"
      "    print(base64.b64encode(bytes.fromhex(line.strip())).decode())\n";
  std::string scriptPath = ::testing::TempDir() + "b64check.py";
  std::string inPath = ::testing::TempDir() + "b64check.in";
  FILE* f = fopen(scriptPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  fclose(f);
  std::vector<std::string> inputs;
  f = fopen(inPath.c_str(), "w");
  for (int i = 0; i < 200; ++i) {
    std::string in(rng() % 70, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    inputs.push_back(in);
    for (unsigned char c : in) fprintf(f, "%02x", c);
    fputc('\n', f);
  }
  fclose(f);
  std::string cmd = "python3 " + scriptPath + " < " + inPath;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) GTEST_SKIP() << "python3 not available";
  char line[256];
  size_t i = 0;
  while (fgets(line, sizeof line, p) != nullptr && i < inputs.size()) {
    std::string expected(line);
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(Encode(inputs[i]), expected) << i;
    ++i;
  }
  int status = pclose(p);
  if (i == 0 && status != 0) GTEST_SKIP() << "python3 not available";
  EXPECT_EQ(i, inputs.size());
}

}  // namespace
