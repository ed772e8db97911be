/*
 * Pins down the argument text in both directions: texts with their exact map and result, the
 * escaping of each byte value, round trips, and what the helpers leave in their outputs on
 * failure. The last test reads a README from the path in KYX_PCOIP_README, so it needs that file
 * at run time.
 */
#include "service/plugin_args.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace kyx {
namespace {

struct ParseCase {
  const char* text;
  bool result;
  // Compared even when result is false, since pairs decoded before a fault, and those left when an
  // odd last token is dropped, stay in the map.
  PluginArgs map;
};

TEST(PluginArgsTest, ParseCases) {
  const ParseCase cases[] = {
      {"", false, {}},
      {"a,b,", false, {{"a", "b"}}},
      {"a,1,a,2", true, {{"a", "2"}}},
      {"a=1,b=2", true, {{"a=1", "b=2"}}},
      {"k/2C,v", true, {{"k,", "v"}}},
      {"k/2,v", false, {}},
      {"k/zz,v", false, {}},
      {"k/", false, {}},
      {"x,1,k/4,v", false, {{"x", "1"}}},
      {"VChan.tok.enable,true", true, {{"VChan.tok.enable", "true"}}},
      {"a,/2f/2F", true, {{"a", "//"}}},
      {",", true, {{"", ""}}},
  };
  for (const ParseCase& c : cases) {
    PluginArgs map;
    EXPECT_EQ(PluginArgs_Parse(map, c.text), c.result) << c.text;
    EXPECT_EQ(map, c.map) << c.text;
  }
}

TEST(PluginArgsTest, SerializeEscapesEverythingButLettersAndDigits) {
  EXPECT_EQ(PluginArgs_Serialize({{"VChan.x.enable", "true"}}), "VChan/2Ex/2Eenable,true");
  EXPECT_EQ(PluginArgs_Serialize({{"b", "a/b c"}, {"a", "\xE9,"}}), "a,/E9/2C,b,a/2Fb/20c");
  EXPECT_EQ(PluginArgs_Serialize({}), "");
}

TEST(PluginArgsTest, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string escaped;
  PluginArgs_Escape(all, escaped);
  EXPECT_EQ(escaped.find(','), std::string::npos);
  for (int b = 0; b < 256; ++b) {
    std::string one;
    PluginArgs_Escape(std::string(1, static_cast<char>(b)), one);
    // isalnum depends on the C locale in force, so values from 128 up are excluded explicitly.
    bool plain = std::isalnum(b) != 0 && b < 128;
    if (plain) {
      EXPECT_EQ(one, std::string(1, static_cast<char>(b)));
    } else {
      // A slash, two digits and the terminating null fill the four bytes.
      char expected[4];
      std::snprintf(expected, sizeof(expected), "/%02X", b);
      EXPECT_EQ(one, expected) << b;
    }
  }
  // The first pair holds the null byte and the comma in both key and value, which a C string or an
  // unescaped separator would cut short.
  PluginArgs map{{all, all}, {"k", all.substr(1)}};
  PluginArgs back;
  EXPECT_TRUE(PluginArgs_Parse(back, PluginArgs_Serialize(map)));
  EXPECT_EQ(back, map);
}

TEST(PluginArgsTest, UnescapeKeepsWhatCameBeforeAFault) {
  std::string out = "x";
  EXPECT_FALSE(PluginArgs_Unescape("ab/4", out));
  EXPECT_EQ(out, "xab");
  out.clear();
  EXPECT_TRUE(PluginArgs_Unescape("/41/6a.", out));
  EXPECT_EQ(out, "Aj.");
}

TEST(PluginArgsTest, SplitKeepsEmptyPieces) {
  std::vector<std::string> pieces{"old"};
  EXPECT_EQ(PluginArgs_Split("", ',', pieces), 1u);
  // The result is 5 and not 6, the number appended by both calls together: it covers this call
  // alone.
  EXPECT_EQ(PluginArgs_Split(",a,,b,", ',', pieces), 5u);
  EXPECT_EQ(pieces, (std::vector<std::string>{"old", "", "", "a", "", "b", ""}));
}

TEST(PluginArgsTest, FindCopiesOnlyWhenAsked) {
  PluginArgs map{{"k", "v"}};
  std::string value = "keep";
  EXPECT_FALSE(PluginArgs_Find(map, "K", &value));
  EXPECT_EQ(value, "keep");
  EXPECT_TRUE(PluginArgs_Find(map, "k", nullptr));
  EXPECT_TRUE(PluginArgs_Find(map, "k", &value));
  EXPECT_EQ(value, "v");
}

// The host's README shows how to hand plugins their arguments: the text
// it gives must decode to what it says.
TEST(PluginArgsTest, TheHostReadmeExampleDecodes) {
  std::ifstream in(KYX_PCOIP_README);
  ASSERT_TRUE(in) << KYX_PCOIP_README;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "--args '";
  size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos);
  at += marker.size();
  // Takes what stands between the marker and the next single quote.
  const std::string example = text.substr(at, text.find('\'', at) - at);
  PluginArgs map;
  EXPECT_TRUE(PluginArgs_Parse(map, example)) << example;
  EXPECT_EQ(map, (PluginArgs{{"VChan.Sample.args", "level=1"}})) << example;
}

}  // namespace
}  // namespace kyx
