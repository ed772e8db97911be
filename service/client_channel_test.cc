/*
 * These tests build a ClientChannel from a small argument map and check its lookups and its RUVO
 * answer. The RUVO test replaces the process's JEX table with one holding a fake query, and puts
 * the saved table back at the end.
 */
#include "service/client_channel.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kyx {
namespace {

TEST(ClientChannelTest, FipsModeOnlyForExactlyTRUE) {
  const struct {
    const char* value;  // null: no key
    bool fips;
  } cases[] = {{nullptr, false}, {"TRUE", true}, {"true", false}, {"TRUE ", false}, {"", false}};
  // Each case needs a new channel because the arguments are copied at construction.
  for (const auto& c : cases) {
    PluginArgs args;
    if (c.value != nullptr) args["EnableFIPSMode"] = c.value;
    ClientChannel channel("Tok", args);
    EXPECT_EQ(channel.IsFIPSModeEnabled(), c.fips) << (c.value ? c.value : "(none)");
  }
}

// "CiscoVirtualChannel" has 19 characters, so its key has 6 + 19 + 5 = 30 and stays whole. The
// 21-letter token makes 32, which is cut to 31 and therefore matches the entry ending in ".arg".
TEST(ClientChannelTest, ArgsKeyIsCutAt31Characters) {
  // "VChan." + token + ".args": a 30-character token's key is whole up to
  // its cut; longer tokens lose the end of the key.
  PluginArgs args{{"VChan.CiscoVirtualChannel.args", "whole"},
                  {"VChan.ABCDEFGHIJKLMNOPQRSTU.arg", "cut"},
                  {"VChan.Short.args", "short"}};
  ClientChannel channel("Tok", args);
  std::string value = "untouched";
  EXPECT_TRUE(channel.GetPluginArgs("CiscoVirtualChannel", value));
  EXPECT_EQ(value, "whole");
  EXPECT_TRUE(channel.GetPluginArgs("ABCDEFGHIJKLMNOPQRSTU", value));
  EXPECT_EQ(value, "cut");
  EXPECT_TRUE(channel.GetPluginArgs("Short", value));
  EXPECT_EQ(value, "short");
  // Reset so that a failed lookup that wrote to its output would show.
  value = "untouched";
  EXPECT_FALSE(channel.GetPluginArgs("Other", value));
  EXPECT_EQ(value, "untouched");
}

TEST(ClientChannelTest, ListenerAndRuvo) {
  ClientChannel channel("Tok", {{"VChan.KYXService.listener", "10.0.0.1:9427"}});
  std::string listener;
  EXPECT_TRUE(channel.GetListenerInformation("KYXService", listener));
  EXPECT_EQ(listener, "10.0.0.1:9427");
  EXPECT_FALSE(channel.GetListenerInformation("KYXSS", listener));
  EXPECT_EQ(channel.GetChannelKind(), 3u);
  AuxFlowInfo info{};
  // Init was never called on this channel, so even a valid pointer gets no listener.
  EXPECT_FALSE(channel.GetRuvoListener(&info));
}

// The JEX library's answer to the RUVO query.
int32_t RuvoQuery(uint32_t type, uint64_t, const void*, uint32_t, void* buffer, uint32_t*) {
  // Only type 7 is answered, with 0 and a whole AuxFlowInfo copied into the buffer; the non-zero
  // result stands for failure.
  if (type != 7) return 1;
  AuxFlowInfo answer{};
  answer.label = 0x1234;
  std::strcpy(answer.destination, "127.0.0.1");
  answer.port = 9429;
  answer.keySize = 32;
  std::strcpy(answer.algorithm, "sha256");
  std::memcpy(buffer, &answer, sizeof(answer));
  return 0;
}

TEST(ClientChannelTest, RuvoListenerOfAFlurnSession) {
  JexApiTable* saved = JexApi();
  JexApiTable table{};
  table.QueryInfo = RuvoQuery;
  SetJexApi(&table);
  ClientChannel channel("Tok", {});
  // The success path needs GetSessionType() to return 1, which this Init brings about.
  channel.Init("RPC#Tok#1", 1);
  AuxFlowInfo info{};
  ASSERT_TRUE(channel.GetRuvoListener(&info));
  EXPECT_EQ(info.label, 0x1234u);
  EXPECT_EQ(info.port, 9429);
  EXPECT_STREQ(info.algorithm, "sha256");
  // Refused before the library is asked, although the fake would have answered.
  EXPECT_FALSE(channel.GetRuvoListener(nullptr));
  // Without the library's answer: none.
  SetJexApi(nullptr);
  EXPECT_FALSE(channel.GetRuvoListener(&info));
  channel.Stop();
  // `table` is a local of this test, so the global pointer must not keep its address after the
  // test returns.
  SetJexApi(saved);
}

}  // namespace
}  // namespace kyx
