/*
 * Checks the feature-name lookups: finding a short name inside a channel name, and mapping between
 * short names and feature names. Null and unknown names are covered too; the event and flag texts
 * are not exercised here.
 */
#include "channel/vchan_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kyx {
namespace {

// Turns null into a printable text, so results compare by content and not by address, and no
// std::string is built from null.
std::string Text(const char* text) {
  return text == nullptr ? "(null)" : text;
}

// "QuiloSample" and "SampleQuilo" both expect "Sample", which pins down that table order decides,
// not position in the name.
TEST(FeatureNameTable, FindsTheFirstShortNameInAChannelName) {
  struct Case {
    const char* channel;
    const char* short_name;
  } cases[] = {{"RPC#Sample#1", "Sample"},
               {"rpc#sample#0001_0002", "Sample"},
               {"RPC##KYXOVERLAY", "KYXOverlay"},
               {"RPC#Quilo#3", "Quilo"},
               {"SampleQuilo", "Sample"},
               {"QuiloSample", "Sample"},
               {"RPC#Other#1", nullptr},
               {"", nullptr},
               {nullptr, nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(Text(PCoIPUtils_FindChannelShortName(c.channel)), Text(c.short_name))
        << Text(c.channel);
  }
}

TEST(FeatureNameTable, MapsShortNamesAndFeaturesBothWays) {
  int rows = 0;
  for (const char* name : {"Sample", "KYXOverlay", "Quilo", "ZupCommon", "Printing", "Scanner",
                           "UsbRedir", "Clipboard", "AudioIn"}) {
    const char* feature = PCoIPUtils_GetFeatureName(name);
    ASSERT_NE(feature, nullptr) << name;
    ++rows;
    // Only the message-channel plugins map back.
    const char* back = PCoIPUtils_GetChannelShortName(feature);
    // Spelled out here independently of the table, so a changed `maps_back` value makes the test
    // fail.
    bool maps_back = std::strcmp(name, "Sample") == 0 || std::strcmp(name, "Quilo") == 0 ||
                     std::strcmp(name, "ZupCommon") == 0;
    EXPECT_EQ(Text(back), maps_back ? std::string(name) : std::string("(null)")) << name;
  }
  // Counts the names listed above, not the rows of the table.
  EXPECT_EQ(rows, 9);
  EXPECT_EQ(Text(PCoIPUtils_GetFeatureName("Sample")), "kyx-sample");
  // Exact names only: neither another case nor a channel name.
  EXPECT_EQ(PCoIPUtils_GetFeatureName("sample"), nullptr);
  EXPECT_EQ(PCoIPUtils_GetFeatureName("RPC#Sample#1"), nullptr);
  EXPECT_EQ(PCoIPUtils_GetFeatureName(nullptr), nullptr);
  EXPECT_EQ(PCoIPUtils_GetChannelShortName("kyx-unknown"), nullptr);
  EXPECT_EQ(PCoIPUtils_GetChannelShortName(nullptr), nullptr);
}

}  // namespace
}  // namespace kyx
