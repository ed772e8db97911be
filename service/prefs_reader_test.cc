/*
 * Checks the typed lookups of RegPrefsReader and the order in which GPOReader consults its keys,
 * using values written through the registry fixture. Each policy test writes values under the user
 * and machine roots and then asks a newly built GPOReader, so no root or path carries over from
 * one question to the next. Values written earlier in a test remain, and the later steps either
 * build on them or avoid them with new names.
 */
#include "service/prefs_reader.h"

#include <gtest/gtest.h>

#include "service/registry_test_util.h"

namespace kyx {
namespace {

using platform::RegistryRoot;

constexpr char kPolicy[] = "SOFTWARE\\Policies\\Tarvex, Inc.\\Tarvex WZN\\Client";
constexpr char kProduct[] = "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\Client";
constexpr char kAgentPolicy[] =
    "SOFTWARE\\Policies\\Tarvex, Inc.\\Tarvex WZN\\Agent\\Configuration";
constexpr char kAgentProduct[] = "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\Agent\\Configuration";
constexpr char16_t kKey[] = u"SOFTWARE\\Test";

class PrefsReaderTest : public testing::RegistryFixture {};

TEST_F(PrefsReaderTest, TypedLookups) {
  SetDword(RegistryRoot::kMachine, "SOFTWARE\\Test", "Count", 42);
  // The two UTF-8 bytes C3 A9 are one character and must come back as the single UTF-16 unit
  // U+00E9.
  SetString(RegistryRoot::kMachine, "SOFTWARE\\Test", "Name", "h\xC3\xA9llo");
  SetString(RegistryRoot::kMachine, "SOFTWARE\\Test", "Empty", "");
  Set(RegistryRoot::kMachine, "SOFTWARE\\Test", "Raw", platform::kRegSz, Wide("abc", false));
  RegPrefsReader reader(kKey);

  uint32_t value = 7;
  EXPECT_TRUE(reader.LookupVal(u"Count", &value, true));
  EXPECT_EQ(value, 42u);
  // Set again to a value that is not in the registry, so that the check after the two failures
  // shows the caller's default was left alone.
  value = 7;
  EXPECT_FALSE(reader.LookupVal(u"Name", &value, true));  // a string is no DWORD
  EXPECT_FALSE(reader.LookupVal(u"Missing", &value, true));
  EXPECT_EQ(value, 7u);

  RCPtr<WStrObj> text;
  ASSERT_TRUE(reader.LookupStringVal(u"Name", text, true));
  EXPECT_EQ(text->str(), u"h\u00e9llo");
  ASSERT_TRUE(reader.LookupStringVal(u"Empty", text, true));
  EXPECT_EQ(text->str(), u"");
  // Data without its own terminator still reads as a terminated text.
  ASSERT_TRUE(reader.LookupStringVal(u"Raw", text, true));
  EXPECT_EQ(text->str(), u"abc");
  EXPECT_FALSE(reader.LookupStringVal(u"Count", text, false));
  // The types must match exactly: a single string is not accepted as a list of strings.
  EXPECT_FALSE(reader.LookupMultiStringVal(u"Name", text, false));

  RegPrefsReader missing(u"SOFTWARE\\Nowhere");
  EXPECT_FALSE(missing.LookupVal(u"Count", &value, true));
  // Null out-pointers are refused before the registry is touched, so the result does not depend on
  // the missing key.
  EXPECT_FALSE(missing.OpenRegKey(nullptr, u"Count", nullptr, nullptr, true));
}

// One row of the policy table. A null leaves the value unwritten, while "" writes an empty one,
// which counts as found and so ends the search.
struct PolicyCase {
  const char* name;
  const char* userPolicy;     // null: no value
  const char* machinePolicy;  // null: no value
  const char* product;        // null: no value
  bool disabled;
};

// In the row with user "true" and product "false", the user's value is found but is not "false",
// so the search goes on; the machine policy is absent and the product key disables the token.
TEST_F(PrefsReaderTest, ClientSidePolicyOrder) {
  const PolicyCase cases[] = {
      {"nothing set", nullptr, nullptr, nullptr, false},
      {"user FALSE beats machine true", "FALSE", "true", nullptr, true},
      {"machine policy decides first", nullptr, "false", "true", true},
      {"machine policy true beats product false", nullptr, "true", "false", false},
      {"product key alone", nullptr, nullptr, "False", true},
      {"empty text enables", nullptr, "", "false", false},
      // The user's store cannot switch back on what the machine switched off.
      {"user true cannot overrule product false", "true", nullptr, "false", true},
      {"user true cannot overrule machine policy false", "true", "false", nullptr, true},
      {"user true with nothing else", "true", nullptr, nullptr, false},
  };
  int n = 0;
  for (const PolicyCase& c : cases) {
    // Every row gets its own token, Tok0, Tok1 and so on, because values of earlier rows are still
    // there and would otherwise answer for later ones.
    std::string token = "Tok" + std::to_string(n++);
    std::string value = "Enable" + token;
    if (c.userPolicy) SetString(RegistryRoot::kUser, kPolicy, value, c.userPolicy);
    if (c.machinePolicy) SetString(RegistryRoot::kMachine, kPolicy, value, c.machinePolicy);
    if (c.product) SetString(RegistryRoot::kMachine, kProduct, value, c.product);
    EXPECT_EQ(GPOReader(false).IsTokenDisabled(token.c_str()), c.disabled) << c.name;
  }
}

TEST_F(PrefsReaderTest, NonStringValuesCountAsAbsent) {
  // A DWORD of 0 does not mean "false". It is passed over as if absent, which the second half
  // proves: the product key behind it is reached and decides.
  SetDword(RegistryRoot::kMachine, kPolicy, "EnableA", 0);
  EXPECT_FALSE(GPOReader(false).IsTokenDisabled("A"));
  SetString(RegistryRoot::kMachine, kProduct, "EnableA", "false");
  EXPECT_TRUE(GPOReader(false).IsTokenDisabled("A"));
}

// The client keys say "false" in both stores and change nothing for the agent. Its product key
// then disables the token, until the agent policy, read before it, says "TRUE" and ends the
// search.
TEST_F(PrefsReaderTest, AgentSideReadsOnlyTheAgentKeys) {
  SetString(RegistryRoot::kUser, kPolicy, "EnableApp", "false");
  SetString(RegistryRoot::kMachine, kPolicy, "EnableApp", "false");
  EXPECT_FALSE(GPOReader(true).IsTokenDisabled("App"));
  SetString(RegistryRoot::kMachine, kAgentProduct, "EnableApp", "false");
  EXPECT_TRUE(GPOReader(true).IsTokenDisabled("App"));
  SetString(RegistryRoot::kMachine, kAgentPolicy, "EnableApp", "TRUE");
  EXPECT_FALSE(GPOReader(true).IsTokenDisabled("App"));
}

}  // namespace
}  // namespace kyx
