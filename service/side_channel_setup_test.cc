// The hosting layer's side of a side channel: what the agent's server
// channel sends when it files one (EXCHANGESECRET, SENDPCOIPSIDECHANNAME),
// and when the client channel connects one and proves the secret.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/capability.h"
#include "channel/channel_ctx.h"
#include "channel/testing/captured_log.h"
#include "channel/testing/recording_side_channel.h"
#include "channel/variant.h"
#include "service/client_channel.h"
#include "service/server_channel.h"

namespace kyx {
namespace {

using testing::RecordingSideChannel;

// A side channel with a fixed secret and name that records the proofs it
// is asked for.
class ProvingSideChannel : public RecordingSideChannel {
 public:
  ProvingSideChannel(Channel* owner, uint32_t type, uint32_t capabilities)
      : RecordingSideChannel(owner, "RPC#Tok#1", "RPC#Tok", type, capabilities, nullptr, nullptr) {}
  // A refusal leaves `out` untouched, which lets a test stop the server's setup before anything is
  // sent.
  bool GenerateSharedSecret(SharedSecret* out) override {
    if (!secretResult) return false;
    *out = secret;
    return true;
  }
  bool GeneratePCoIPSideChanName(char* out) override {
    if (!nameResult) return false;
    // snprintf bounds the write by the size of the caller's buffer, terminator included. The name
    // is also stored in the side channel itself, so both ends of the call agree on it.
    std::snprintf(out, kPcoipSideChanNameSize, "RPC#Tok#1_2#PSC");
    SetPcoipName(out);
    return true;
  }
  bool SendSharedSecret(const SharedSecret* s) override {
    // The proof is recorded before the result is chosen, so a refused proof still counts as one
    // that was attempted.
    proofs.push_back(*s);
    return proofResult;
  }
  bool Connect() override {
    // The base class records the attempt first. The deferred state is set after a successful
    // connect only, so a failed connect does not look like one still waiting to open.
    bool ok = RecordingSideChannel::Connect();
    if (ok && deferOnConnect) SetDeferredOpen(true);
    return ok;
  }
  SharedSecret secret;
  bool secretResult = true;
  bool nameResult = true;
  bool proofResult = true;
  bool deferOnConnect = false;
  std::vector<SharedSecret> proofs;
};

// Keeps what would go out on the main channel.
class TestServerChannel : public ServerChannel {
 public:
  TestServerChannel() : ServerChannel("Tok", 1) {}
  // A send with kNoHandle is meant for the main channel: it is kept and reported as sent. Taking
  // the raw context into a unique_ptr makes this object its owner, so the contexts stay readable
  // until the channel goes. Sends with a real handle take the normal path.
  bool SendViaSideChannel(ChannelCtx* context, uint32_t handle) override {
    if (handle != kNoHandle) return ServerChannel::SendViaSideChannel(context, handle);
    sent.emplace_back(context);
    return true;
  }
  std::vector<std::unique_ptr<ChannelCtx>> sent;
};

// The key bytes run from 0x20 to 0x3F and the IV bytes from 0x60 to 0x6F, and the two words differ
// as well, so a swapped, shifted or shortened field shows up in a comparison.
SharedSecret KnownSecret() {
  SharedSecret s;
  s.authId = 0x0102030405060708ull;
  s.hmacKey = 0x1112131415161718ull;
  for (int i = 0; i < 32; ++i) s.key[i] = static_cast<uint8_t>(0x20 + i);
  for (int i = 0; i < 16; ++i) s.iv[i] = static_cast<uint8_t>(0x60 + i);
  return s;
}

// EXCHANGESECRET has the two words, and key and IV when the side channel
// has MINIRPC or AES; SENDPCOIPSIDECHANNAME follows with the name.
TEST(ServerChannelSideChannels, ExchangeSecretThenNameOnTheMainChannel) {
  const struct {
    const char* label;
    uint32_t capabilities;
    // The expected parameter count: 2 for the two words alone, 4 once key and IV are added. The
    // snappy row shows that having some capability is not enough, and the last row that having
    // both does not add the pair twice.
    uint32_t params;
  } cases[] = {{"plain", 0, 2},
               {"snappy", kCapSnappy, 2},
               {"MINIRPC", kCapMiniRpc, 4},
               {"AES", kCapAes, 4},
               {"both", kCapMiniRpc | kCapAes, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestServerChannel channel;
    RCPtr<ProvingSideChannel> side(
        new ProvingSideChannel(&channel, kSideChannelTcp, c.capabilities));
    side->secret = KnownSecret();
    // Files the side channel under handle 5 for object 9. Both messages are in `sent` by the time
    // this returns, secret at index 0 and name at index 1; the lookup at the end of the row checks
    // that object 9 leads back to handle 5.
    ASSERT_TRUE(channel.AddToSideChannelMap(5, side.get(), 9));
    ASSERT_EQ(channel.sent.size(), 2u);
    ChannelCtx* exchange = channel.sent[0].get();
    EXPECT_EQ(exchange->GetCommand(), static_cast<uint32_t>(kCmdExchangeSecret));
    // Asserted rather than expected, because the checks below read parameters by index and would
    // go past the end of a shorter message.
    ASSERT_EQ(exchange->GetParamCount(), c.params);
    EXPECT_EQ(exchange->GetParam(0)->type, KYX_VT_UI8);
    EXPECT_EQ(exchange->GetParam(0)->value.ui8, side->secret.authId);
    EXPECT_EQ(exchange->GetParam(1)->value.ui8, side->secret.hmacKey);
    if (c.params == 4) {
      ASSERT_EQ(exchange->GetParam(2)->type, KYX_VT_BLOB);
      ASSERT_EQ(exchange->GetParam(2)->value.blob.size, 32u);
      EXPECT_EQ(std::memcmp(exchange->GetParam(2)->value.blob.data, side->secret.key, 32), 0);
      ASSERT_EQ(exchange->GetParam(3)->value.blob.size, 16u);
      EXPECT_EQ(std::memcmp(exchange->GetParam(3)->value.blob.data, side->secret.iv, 16), 0);
    }
    ChannelCtx* name = channel.sent[1].get();
    EXPECT_EQ(name->GetCommand(), static_cast<uint32_t>(kCmdSendPcoipSideChanName));
    ASSERT_EQ(name->GetParamCount(), 1u);
    EXPECT_STREQ(name->GetParam(0)->value.str, "RPC#Tok#1_2#PSC");
    EXPECT_EQ(channel.ObjectSideChannel(9), 5u);
    channel.ReleaseSideChannels();
  }
}

// The two blocks fail successive steps of the same call. Without a secret nothing goes out;
// without a name the secret has already gone and is not taken back. The call returns false in
// both.
TEST(ServerChannelSideChannels, FailuresSendWhatTheySay) {
  testing::CapturedLog log(kLogError);
  {
    TestServerChannel channel;
    RCPtr<ProvingSideChannel> side(new ProvingSideChannel(&channel, kSideChannelPcoip, 0));
    side->secretResult = false;
    EXPECT_FALSE(channel.AddToSideChannelMap(5, side.get(), 9));
    EXPECT_TRUE(channel.sent.empty());
    EXPECT_TRUE(log.Contains("Unable to create shared secret for connection authentication."));
    channel.ReleaseSideChannels();
  }
  {
    TestServerChannel channel;
    RCPtr<ProvingSideChannel> side(new ProvingSideChannel(&channel, kSideChannelPcoip, 0));
    side->nameResult = false;
    EXPECT_FALSE(channel.AddToSideChannelMap(5, side.get(), 9));
    ASSERT_EQ(channel.sent.size(), 1u);  // the secret went, the name did not
    EXPECT_EQ(channel.sent[0]->GetCommand(), static_cast<uint32_t>(kCmdExchangeSecret));
    EXPECT_TRUE(log.Contains("Unable to generate the name for PCoIP side channel"));
    channel.ReleaseSideChannels();
  }
}

// A client channel whose side channels are ProvingSideChannels.
class TestClientChannel : public ClientChannel {
 public:
  TestClientChannel() : ClientChannel("Tok", {}) {}
  // Stands in for the real factory, so AddSideChannelConnection ends up with a fake. The connect
  // and defer flags are copied at this moment and must be set on the channel beforehand, while the
  // PCoIP name and the proof result can be set later through `last`, which shares the object with
  // the caller.
  RCPtr<SideChannelConnection> MakeSideChannel(const std::string&, uint32_t type,
                                               uint32_t capabilities, const PCoIPVChanAPI*,
                                               const RuvoConnectionInfo*, PollParamPtr) override {
    last = RCPtr<ProvingSideChannel>(new ProvingSideChannel(this, type, capabilities));
    last->connectResult = connectResult;
    last->deferOnConnect = deferOnConnect;
    return RCPtr<SideChannelConnection>(last.get());
  }
  RCPtr<ProvingSideChannel> last;
  bool connectResult = true;
  bool deferOnConnect = false;
};

// The five steps: no secret, no name, connect, deferred open, the proof.
TEST(ClientChannelSideChannels, ConnectWaitsForSecretAndNameThenProves) {
  VChanInterface none{};
  // Channel_Init is static, so its setting is not bound to one channel. It is made before the
  // first client channel here, and the end of the test replaces it with an empty table for
  // whatever runs next.
  PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(none, 1);
  Channel::Channel_Init(&record, &record);
  const struct {
    const char* label;
    bool secret;
    const char* name;
    bool connectResult;
    bool defer;
    bool proofResult;
    bool result;
    // The two counts show how far ConnectSideChannel got: 0 and 0 means it waited, 1 and 0 that it
    // stopped after the connect, 1 and 1 that it reached the proof. Waiting for a secret, a name
    // or a deferred open still returns true; a failed connect and a refused proof return false.
    size_t connects;
    size_t proofs;
  } cases[] = {
      {"no secret yet", false, "RPC#Tok#1_2#PSC", true, false, true, true, 0, 0},
      {"no name yet", true, "", true, false, true, true, 0, 0},
      {"connect fails", true, "RPC#Tok#1_2#PSC", false, false, true, false, 1, 0},
      {"open deferred", true, "RPC#Tok#1_2#PSC", true, true, true, true, 1, 0},
      {"proved", true, "RPC#Tok#1_2#PSC", true, false, true, true, 1, 1},
      {"proof refused", true, "RPC#Tok#1_2#PSC", true, false, false, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestClientChannel channel;
    channel.connectResult = c.connectResult;
    channel.deferOnConnect = c.defer;
    ASSERT_TRUE(channel.Init("RPC#Tok#1", 0));
    if (c.secret) channel.SetSharedSecret(KnownSecret());
    uint32_t handle = 0;
    ASSERT_TRUE(
        channel.AddSideChannelConnection(9, kSideChannelPcoip, "", 0, &handle, nullptr, nullptr));
    // The name is put on the side channel directly, and an empty one counts as not yet received.
    // This has to precede ConnectSideChannel, which decides by it whether to connect at all.
    channel.last->SetPcoipName(c.name);
    channel.last->proofResult = c.proofResult;
    EXPECT_EQ(channel.ConnectSideChannel(handle), c.result);
    EXPECT_EQ(channel.last->connects.size(), c.connects);
    // Guards the index below: rows that expect no proof skip the comparison, and a row that lacks
    // its proof ends here.
    ASSERT_EQ(channel.last->proofs.size(), c.proofs);
    if (c.proofs != 0) {
      EXPECT_EQ(channel.last->proofs[0].authId, KnownSecret().authId);
      // The last key byte, 0x3F, is compared to show that the key was carried over to its end.
      EXPECT_EQ(channel.last->proofs[0].key[31], KnownSecret().key[31]);
    }
    channel.ReleaseSideChannels();
  }
  PCoIPVChanAPI empty;
  PCoIPVChanAPI::Reset(&empty);
  Channel::Channel_Init(&empty, &empty);
}

}  // namespace
}  // namespace kyx
