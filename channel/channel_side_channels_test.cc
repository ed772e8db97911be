// The side-channel bookkeeping of a Channel against a recording side
// channel: numbering, creation by type, the shared secret, the peer's
// side-channel commands, connect, disconnect and release.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/async_queue.h"
#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/testing/captured_log.h"
#include "channel/testing/recording_side_channel.h"
#include "channel/variant.h"
#include "platform/messages.h"

namespace kyx {
namespace {

using testing::gLiveDoubles;
using testing::RecordingSideChannel;

// A channel whose side channels are doubles and whose TCP listener is set
// by the test; a client channel (kind 3) unless the test says otherwise.
class TestChannel : public Channel {
 public:
  TestChannel() : Channel("sample") {}
  uint32_t GetChannelKind() override { return kind; }
  RCPtr<SideChannelConnection> MakeSideChannel(const std::string& sideChannelName, uint32_t type,
                                               uint32_t capabilities, const PCoIPVChanAPI* table,
                                               const RuvoConnectionInfo* ruvo,
                                               PollParamPtr) override {
    if (refuse) return nullptr;
    auto* made =
        new RecordingSideChannel(this, GetName(), sideChannelName, type, capabilities, table, ruvo);
    made->closeResult = nextCloseResult;
    made->connectResult = nextConnectResult;
    made->socket = nextSocket;
    made_.push_back(RCPtr<RecordingSideChannel>(made));
    return RCPtr<SideChannelConnection>(made);
  }
  bool GetListenerInformation(const std::string& serviceName, std::string& out) override {
    askedService = serviceName;
    if (listener.empty()) return false;
    out = listener;
    return true;
  }
  RecordingSideChannel* Made(uint32_t handle) {
    for (auto& sc : made_) {
      if (sc->GetSideChannelHandle() == handle) return sc.get();
    }
    return nullptr;
  }
  void ForgetMade() { made_.clear(); }
  QXMutex& ChannelLockForTest() { return channelLock(); }
  // A context of the peer for a channel command.
  void Command(int32_t command, const std::vector<Variant>& params) {
    auto* context = new ChannelCtx();
    context->SetType(kCtxTypeRequest);
    context->SetObjectAndRequestId(0, 1);
    context->SetCommand(static_cast<uint32_t>(command));
    for (const Variant& v : params) context->AppendParam(v);
    ProcessMessage(context);
  }

  uint32_t kind = 3;
  bool refuse = false;
  bool nextCloseResult = true;
  bool nextConnectResult = true;
  int32_t nextSocket = -1;
  std::string listener;
  std::string askedService;

 private:
  std::vector<RCPtr<RecordingSideChannel>> made_;
};

struct RuvoConnectionInfoStub {};

class SideChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zeroed tables: every entry answers NOT_SUPPORTED, which is all the
    // bookkeeping needs of them.
    VChanInterface none{};
    pcoip_ = PCoIPVChanAPI::FromTable(none, 1);
    sockets_ = PCoIPVChanAPI::FromTable(none, 1);
    channel_ = std::make_unique<TestChannel>();
    ASSERT_TRUE(channel_->SessionChannel_Init(&pcoip_, &sockets_, nullptr, 1));
    ASSERT_TRUE(channel_->Init("RPC#sample", 0));
  }
  void TearDown() override {
    channel_->ForgetMade();
    channel_.reset();
    EXPECT_EQ(gLiveDoubles.load(), 0);
  }

  uint32_t Add(uint32_t object, uint32_t type, const std::string& name = "",
               uint32_t caps = kObjectBaseCapability) {
    uint32_t handle = 0;
    static RuvoConnectionInfoStub info;
    const auto* ruvo = reinterpret_cast<const RuvoConnectionInfo*>(&info);
    EXPECT_TRUE(
        channel_->AddSideChannelConnection(object, type, name, caps, &handle, ruvo, nullptr));
    return handle;
  }

  PCoIPVChanAPI pcoip_;
  PCoIPVChanAPI sockets_;
  std::unique_ptr<TestChannel> channel_;
};

TEST_F(SideChannelsTest, NumbersSideChannelsAndKeepsThemByObject) {
  channel_->listener = "127.0.0.1:32111";
  uint32_t a = Add(7, kSideChannelPcoip, "", kObjectBaseCapability | kCapAes | kCapSalsa);
  uint32_t b = Add(8, kSideChannelTcp);
  uint32_t c = Add(9, kSideChannelRuvo);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(channel_->SideChannelHandles(), (std::vector<uint32_t>{a, b, c}));
  EXPECT_EQ(channel_->ObjectSideChannel(7), a);
  EXPECT_EQ(channel_->ObjectSideChannel(9), c);
  EXPECT_EQ(channel_->ObjectSideChannel(10), kNoHandle);

  // What each type was made with.
  RecordingSideChannel* pcoip = channel_->Made(a);
  EXPECT_EQ(pcoip->GetType(), static_cast<uint32_t>(kSideChannelPcoip));
  EXPECT_EQ(pcoip->GetCapabilities() & (kCapAes | kCapSalsa), 0u);  // never over PCoIP
  EXPECT_EQ(pcoip->GetObjectHandle(), 7u);
  EXPECT_EQ(pcoip->GetOpenConfig(), kSideChannelCfgPrioMedEvent);
  EXPECT_EQ(channel_->Made(b)->GetSideChannelName(), "127.0.0.1:32111");
  EXPECT_EQ(channel_->askedService, "sample");  // the channel's token
  EXPECT_EQ(channel_->Made(c)->GetSideChannelName(), "Ruvo");
  EXPECT_NE(channel_->Made(c)->ruvo, nullptr);
  EXPECT_TRUE(channel_->GetSideChannelByHandle(b) != nullptr);
}

TEST_F(SideChannelsTest, RefusesWhatCannotBeMade) {
  testing::CapturedLog log(kLogError);
  uint32_t handle = 0;
  EXPECT_FALSE(
      channel_->AddSideChannelConnection(1, kSideChannelRuvo, "", 0, &handle, nullptr, nullptr));
  EXPECT_TRUE(log.Contains("Need to setup ruvo connection first."));
  EXPECT_FALSE(channel_->AddSideChannelConnection(1, 4, "", 0, &handle, nullptr, nullptr));
  EXPECT_FALSE(channel_->AddSideChannelConnection(1, kSideChannelTcp, "other", 0, &handle, nullptr,
                                                  nullptr));
  EXPECT_TRUE(log.Contains("Failed to lookup listener information for token (other)."));
  EXPECT_EQ(channel_->askedService, "other");
  channel_->refuse = true;
  EXPECT_FALSE(
      channel_->AddSideChannelConnection(1, kSideChannelPcoip, "", 0, &handle, nullptr, nullptr));
  EXPECT_TRUE(channel_->SideChannelHandles().empty());
  EXPECT_TRUE(channel_->GetSideChannelByHandle(12345) == nullptr);
  EXPECT_TRUE(log.Contains("does not have sideChannel[12345]"));
}

// The factory makes a real side channel; over a table that cannot open a
// channel it connects to nothing and never reports itself connected.
TEST(SideChannelFactory, RealConnectionThatPretendsNothing) {
  testing::CapturedLog log(kLogError);
  Channel channel("sample");
  VChanInterface none{};
  PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(none, 1);
  ASSERT_TRUE(channel.SessionChannel_Init(&record, nullptr, nullptr, 1));
  ASSERT_TRUE(channel.Init("RPC#sample", 0));
  uint32_t handle = 0xFFFFFFFF;
  ASSERT_TRUE(
      channel.AddSideChannelConnection(1, kSideChannelPcoip, "", 0, &handle, nullptr, nullptr));
  ASSERT_NE(handle, 0xFFFFFFFFu);
  RCPtr<SideChannelConnection> sideChannel = channel.GetSideChannelByHandle(handle);
  ASSERT_TRUE(sideChannel != nullptr);
  char name[kPcoipSideChanNameSize];
  ASSERT_TRUE(sideChannel->GeneratePCoIPSideChanName(name));
  channel.ConnectSideChannel(handle);
  EXPECT_TRUE(log.Contains("failed to open with error [NOT_SUPPORTED]"));
  EXPECT_FALSE(sideChannel->IsConnected());
  EXPECT_EQ(sideChannel->GetTransportHandle(), 0u);
  EXPECT_TRUE(channel.DisconnectSideChannel(handle));
}

// EXCHANGESECRET: which parts of the secret change and which side channels
// connect, by parameter count.
TEST_F(SideChannelsTest, ExchangeSecretTable) {
  channel_->listener = "host:1";
  uint32_t pcoip = Add(1, kSideChannelPcoip);
  uint32_t tcp = Add(2, kSideChannelTcp);
  uint32_t ruvo = Add(3, kSideChannelRuvo);
  uint8_t key[40], iv[8];
  for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < sizeof(iv); ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
  RpcBlob keyBlob{sizeof(key), key};
  RpcBlob ivBlob{sizeof(iv), iv};

  struct Case {
    const char* label;
    std::vector<Variant> params;
    uint64_t authId, hmac;
    bool keySet, ivSet;
    size_t connects;  // of the TCP and RUVO side channels, each
  };
  std::vector<Case> cases;
  cases.push_back({"three params: refused", {}, 0, 0, false, false, 0});
  cases.back().params.emplace_back(uint64_t{1});
  cases.back().params.emplace_back(uint64_t{2});
  cases.back().params.emplace_back(uint64_t{3});
  cases.push_back(
      {"two params: id and HMAC key only", {}, 0x1122334455667788ull, 0x99, false, false, 1});
  cases.back().params.emplace_back(uint64_t{0x1122334455667788ull});
  cases.back().params.emplace_back(uint64_t{0x99});
  cases.push_back({"four params, not blobs: key and iv unchanged", {}, 5, 6, false, false, 2});
  cases.back().params.emplace_back(uint64_t{5});
  cases.back().params.emplace_back(uint64_t{6});
  cases.back().params.emplace_back(uint32_t{7});
  cases.back().params.emplace_back(uint32_t{8});
  cases.push_back({"four params: key cut at 32, short iv", {}, 9, 10, true, true, 3});
  cases.back().params.emplace_back(uint64_t{9});
  cases.back().params.emplace_back(uint64_t{10});
  cases.back().params.emplace_back(&keyBlob);
  cases.back().params.emplace_back(&ivBlob);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    channel_->Command(kCmdExchangeSecret, c.params);
    SharedSecret secret;
    channel_->GetSharedSecret(&secret);
    EXPECT_EQ(secret.authId, c.authId);
    EXPECT_EQ(secret.hmacKey, c.hmac);
    EXPECT_EQ(secret.key[0], c.keySet ? 1 : 0);
    EXPECT_EQ(secret.key[31], c.keySet ? 32 : 0);
    EXPECT_EQ(secret.iv[7], c.ivSet ? 0xA7 : 0);
    EXPECT_EQ(secret.iv[8], 0);  // past the blob
    EXPECT_EQ(channel_->HasPeerSharedSecret(), c.authId != 0);
    EXPECT_EQ(channel_->Made(tcp)->connects.size(), c.connects);
    EXPECT_EQ(channel_->Made(ruvo)->connects.size(), c.connects);
    // PCoIP side channels wait for their name.
    EXPECT_TRUE(channel_->Made(pcoip)->connects.empty());
  }
  // TCP and RUVO open with CFG_PRIO_MED and the receive-event bit.
  EXPECT_EQ(channel_->Made(tcp)->connects.back(), kSideChannelCfgPrioMedEvent);
}

// Only a client channel takes the peer's secret and PCoIP name: an agent
// (kind 1 or 2) makes its own secrets, and one its peer sends is logged and
// ignored, keeping its copy and connecting nothing.
TEST_F(SideChannelsTest, AgentIgnoresThePeersSecretAndName) {
  channel_->listener = "host:1";
  uint32_t tcp = Add(2, kSideChannelTcp);
  uint32_t pcoip = Add(3, kSideChannelPcoip);
  for (uint32_t kind : {1u, 2u}) {
    SCOPED_TRACE(kind);
    channel_->kind = kind;
    testing::CapturedLog log(kLogWarn);
    channel_->Command(kCmdExchangeSecret, {Variant(uint64_t{0x51}), Variant(uint64_t{0x52})});
    channel_->Command(kCmdSendPcoipSideChanName, {Variant("RPC#sam#1a_9#PSC")});
    EXPECT_TRUE(log.Contains("Shared secret from the peer ignored on this end."));
    EXPECT_TRUE(log.Contains("PCoIP side channel name from the peer ignored on this end."));
    EXPECT_FALSE(channel_->HasPeerSharedSecret());
    EXPECT_TRUE(channel_->Made(tcp)->connects.empty());
    EXPECT_TRUE(channel_->Made(pcoip)->connects.empty());
    EXPECT_EQ(channel_->Made(pcoip)->GetPcoipName(), "");
  }
}

// A two-parameter secret after a four-parameter one leaves no key or IV of
// the earlier secret behind.
TEST_F(SideChannelsTest, TwoParameterSecretClearsKeyAndIv) {
  uint8_t keyBytes[32];
  for (int i = 0; i < 32; ++i) keyBytes[i] = static_cast<uint8_t>(i + 1);
  RpcBlob key{sizeof keyBytes, keyBytes};
  RpcBlob iv{16, keyBytes};
  channel_->Command(kCmdExchangeSecret,
                    {Variant(uint64_t{1}), Variant(uint64_t{2}), Variant(&key), Variant(&iv)});
  SharedSecret secret;
  channel_->GetSharedSecret(&secret);
  ASSERT_EQ(secret.key[31], 32);
  channel_->Command(kCmdExchangeSecret, {Variant(uint64_t{3}), Variant(uint64_t{4})});
  channel_->GetSharedSecret(&secret);
  EXPECT_EQ(secret.authId, 3u);
  EXPECT_TRUE(IsZeroKey(secret));
  for (uint8_t b : secret.iv) EXPECT_EQ(b, 0);
}

// The id and the HMAC key are unsigned 64-bit values only: any other type
// (a string or blob would give a pointer of this process) refuses the whole
// command, keeping the secret and connecting nothing.
TEST_F(SideChannelsTest, ExchangeSecretRefusesWordsOfAnotherType) {
  channel_->listener = "host:1";
  uint32_t tcp = Add(2, kSideChannelTcp);
  channel_->Command(kCmdExchangeSecret, {Variant(uint64_t{0x51}), Variant(uint64_t{0x52})});
  ASSERT_EQ(channel_->Made(tcp)->connects.size(), 1u);
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  RpcBlob blob{sizeof(bytes), bytes};
  struct Case {
    const char* label;
    std::vector<Variant> params;
  };
  std::vector<Case> cases;
  cases.push_back({"id as a string", {}});
  cases.back().params.emplace_back("1234");
  cases.back().params.emplace_back(uint64_t{2});
  cases.push_back({"HMAC key as a blob", {}});
  cases.back().params.emplace_back(uint64_t{1});
  cases.back().params.emplace_back(&blob);
  cases.push_back({"id as unsigned 32-bit", {}});
  cases.back().params.emplace_back(uint32_t{1});
  cases.back().params.emplace_back(uint64_t{2});
  cases.push_back({"HMAC key as signed 32-bit, with key and iv", {}});
  cases.back().params.emplace_back(uint64_t{1});
  cases.back().params.emplace_back(int32_t{2});
  cases.back().params.emplace_back(&blob);
  cases.back().params.emplace_back(&blob);
  cases.push_back({"empty id", {}});
  cases.back().params.emplace_back();
  cases.back().params.emplace_back(uint64_t{2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::CapturedLog log(kLogError);
    channel_->Command(kCmdExchangeSecret, c.params);
    EXPECT_TRUE(log.Contains("Invalid shared secret parameter type"));
    SharedSecret secret;
    channel_->GetSharedSecret(&secret);
    EXPECT_EQ(secret.authId, 0x51u);
    EXPECT_EQ(secret.hmacKey, 0x52u);
    EXPECT_EQ(secret.key[0], 0);
    EXPECT_EQ(secret.iv[0], 0);
    EXPECT_EQ(channel_->Made(tcp)->connects.size(), 1u);
  }
}

TEST_F(SideChannelsTest, PcoipNameBeforeAnySideChannelWaitsForTheNextOne) {
  testing::CapturedLog log(kLogError);
  channel_->Command(kCmdSendPcoipSideChanName, {});
  EXPECT_TRUE(log.Contains("Invalid parameter count (0)."));
  channel_->Command(kCmdSendPcoipSideChanName, {Variant("RPC#sam#1a_2#PSC")});
  // The next side channel added takes the name, whatever its type, and is
  // not connected by the command.
  channel_->listener = "host:2";
  uint32_t tcp = Add(4, kSideChannelTcp);
  EXPECT_EQ(channel_->Made(tcp)->GetPcoipName(), "RPC#sam#1a_2#PSC");
  EXPECT_TRUE(channel_->Made(tcp)->connects.empty());
  uint32_t pcoip = Add(5, kSideChannelPcoip, "own");
  EXPECT_EQ(channel_->Made(pcoip)->GetSideChannelName(), "own");
  EXPECT_EQ(channel_->Made(pcoip)->GetPcoipName(), "");

  // Once one exists, the name goes to every PCoIP side channel, which
  // connects at once (session type 0: with the receive-event bit).
  channel_->Command(kCmdSendPcoipSideChanName, {Variant("RPC#sam#1a_3#PSC")});
  EXPECT_EQ(channel_->Made(pcoip)->GetPcoipName(), "RPC#sam#1a_3#PSC");
  EXPECT_EQ(channel_->Made(pcoip)->GetSideChannelName(), "own");
  EXPECT_EQ(channel_->Made(pcoip)->connects, (std::vector<uint32_t>{kSideChannelCfgPrioMedEvent}));
  EXPECT_TRUE(channel_->Made(tcp)->connects.empty());
}

TEST_F(SideChannelsTest, DisconnectReleaseAndSendRoutes) {
  testing::CapturedLog log(kLogError);
  uint32_t a = Add(1, kSideChannelPcoip);
  channel_->nextCloseResult = false;
  uint32_t b = Add(2, kSideChannelPcoip);

  EXPECT_TRUE(channel_->DisconnectSideChannel(kNoHandle));
  EXPECT_FALSE(channel_->DisconnectSideChannel(999));
  EXPECT_TRUE(log.Contains("handle [999] not initialized!"));
  // A side channel whose close fails stays.
  EXPECT_FALSE(channel_->DisconnectSideChannel(b));
  EXPECT_TRUE(log.Contains("error closing channel handle"));
  EXPECT_EQ(channel_->SideChannelHandles(), (std::vector<uint32_t>{a, b}));

  // A context for an object bound to a side channel goes there.
  auto* context = new ChannelCtx();
  context->SetType(kCtxTypeRequest);
  EXPECT_TRUE(channel_->Send(context, a));
  EXPECT_EQ(channel_->Made(a)->sends, 1);

  EXPECT_TRUE(channel_->DisconnectSideChannel(a));
  EXPECT_EQ(channel_->Made(a)->closes, 1);
  EXPECT_EQ(channel_->SideChannelHandles(), (std::vector<uint32_t>{b}));
  // The object's route stays; the map entry does not.
  EXPECT_EQ(channel_->ObjectSideChannel(1), a);

  channel_->Made(b)->SetConnected(true);
  channel_->ReleaseSideChannels();
  EXPECT_FALSE(channel_->Made(b)->IsConnected());
  EXPECT_TRUE(channel_->SideChannelHandles().empty());
  channel_->ForgetMade();
  EXPECT_EQ(gLiveDoubles.load(), 0);
}

TEST_F(SideChannelsTest, AvailabilityByType) {
  // A main connection whose peer did not say NO_SC: PCoIP side channels
  // may be asked for; without a main connection they may not.
  EXPECT_TRUE(channel_->IsSideChannelAvailable(kSideChannelPcoip));
  TestChannel bare;
  EXPECT_FALSE(bare.IsSideChannelAvailable(kSideChannelPcoip));
  EXPECT_FALSE(channel_->IsSideChannelAvailable(kSideChannelTcp));
  channel_->listener = "host:3";
  EXPECT_TRUE(channel_->IsSideChannelAvailable(kSideChannelTcp));
  // RUVO needs a Flurn session.
  EXPECT_FALSE(channel_->IsSideChannelAvailable(kSideChannelRuvo));
  EXPECT_FALSE(channel_->IsSideChannelAvailable(0));
}

TEST_F(SideChannelsTest, StreamDataSwitchHappensOnce) {
  testing::CapturedLog log(kLogDebug);
  uint32_t socket = 0xFFFFFFFF;
  EXPECT_FALSE(channel_->SwitchToStreamDataMode("missing", &socket));
  EXPECT_TRUE(log.Contains("[missing] could not be found"));
  EXPECT_EQ(channel_->GetStreamDataMode(), 1u);  // a failed switch stays at 1
  EXPECT_FALSE(channel_->SwitchToStreamDataMode("missing", &socket));
  EXPECT_TRUE(log.Contains("Already switch to streamData mode [missing]"));
  EXPECT_EQ(socket, 0xFFFFFFFFu);
  EXPECT_FALSE(channel_->ThreadUninitialize());
}

}  // namespace
}  // namespace kyx

namespace kyx {
namespace {

TEST_F(SideChannelsTest, DestroyedObjectTakesItsSideChannelAlong) {
  ASSERT_NE(channel_->ThreadInitialize(), 0u);
  _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
  ChannelObj* object = nullptr;
  ASSERT_TRUE(channel_->CreateChannelObject("bound", &sink, nullptr, 0, &object));
  const uint32_t objectHandle = object->GetObjectHandle();
  uint32_t handle = Add(objectHandle, kSideChannelPcoip);
  object->SetSideChannelHandle(handle);
  EXPECT_EQ(channel_->ObjectSideChannel(objectHandle), handle);
  ASSERT_TRUE(channel_->DestroyChannelObject("bound", true));
  EXPECT_EQ(channel_->Made(handle)->closes, 1);
  EXPECT_TRUE(channel_->SideChannelHandles().empty());
  // Nor does the object's entry stay behind.
  EXPECT_EQ(channel_->ObjectSideChannel(objectHandle), kNoHandle);
  EXPECT_TRUE(channel_->ThreadUninitialize());
}

}  // namespace
}  // namespace kyx

namespace kyx {
namespace {

// The switch of an object with a TCP side channel, and of one without.
TEST_F(SideChannelsTest, StreamDataSwitchHandsOverTheTcpSocket) {
  struct Case {
    const char* label;
    uint32_t type;
    int32_t socket;
    bool result;
  };
  const Case cases[] = {{"TCP", kSideChannelTcp, 42, true},
                        {"PCoIP", kSideChannelPcoip, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    channel_ = std::make_unique<TestChannel>();
    ASSERT_TRUE(channel_->SessionChannel_Init(&pcoip_, &sockets_, nullptr, 1));
    ASSERT_TRUE(channel_->Init("RPC#sample", 0));
    ASSERT_NE(channel_->ThreadInitialize(), 0u);
    _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
    ChannelObj* object = nullptr;
    ASSERT_TRUE(channel_->CreateChannelObject("stream", &sink, nullptr, 0, &object));
    channel_->listener = "host:4";
    channel_->nextSocket = c.socket;
    uint32_t own = Add(object->GetObjectHandle(), c.type);
    channel_->nextSocket = -1;
    uint32_t other = Add(999, kSideChannelPcoip);

    uint32_t socket = 0xFFFFFFFF;
    EXPECT_EQ(channel_->SwitchToStreamDataMode("stream", &socket), c.result);
    EXPECT_EQ(socket, c.result ? 42u : 0xFFFFFFFFu);
    EXPECT_EQ(channel_->GetStreamDataMode(), 2u);
    // Every side channel switched, not only the object's.
    EXPECT_EQ(channel_->Made(own)->switches, 1);
    EXPECT_EQ(channel_->Made(other)->switches, 1);
    EXPECT_EQ(Channel::FindSideChannelByHandle(42) != nullptr, c.result);
    // The thread queues are gone; unregistering is refused from now on.
    EXPECT_EQ(channel_->GetChannelAsyncQueue(), nullptr);
    EXPECT_FALSE(channel_->ThreadUninitialize());
    channel_->ForgetMade();
    channel_.reset();
    EXPECT_TRUE(Channel::FindSideChannelByHandle(42) == nullptr);
    EXPECT_EQ(gLiveDoubles.load(), 0);
    channel_ = std::make_unique<TestChannel>();
  }
}

}  // namespace
}  // namespace kyx

namespace kyx {
namespace {

TEST_F(SideChannelsTest, OutcomeOfASideChannelReachesItsObject) {
  testing::CapturedLog log(kLogError);
  ASSERT_NE(channel_->ThreadInitialize(), 0u);
  _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
  ChannelObj* object = nullptr;
  ASSERT_TRUE(channel_->CreateChannelObject("outcome", &sink, nullptr, 0, &object));
  uint32_t handle = Add(object->GetObjectHandle(), kSideChannelPcoip);
  object->SetSideChannelHandle(handle);
  ChannelObj* found = nullptr;
  {
    std::lock_guard<QXMutex> hold(channel_->ChannelLockForTest());
    EXPECT_EQ(channel_->FindChannelObjBySideChannelHandle(handle, &found),
              channel_->GetChannelAsyncQueue());
  }
  EXPECT_EQ(found, object);
  // On the owner thread the state change runs as soon as the channel has
  // let go of its lock.
  channel_->OnSideChannelConnected(handle);
  EXPECT_EQ(object->GetObjectState(), kObjStateSideChannelConnected);
  // Requests sent over the side channel and not yet answered: each is
  // aborted once when the side channel fails, before the sinks hear of it.
  struct Aborts {
    std::vector<uint32_t> errors;
  } aborts;
  static const _KYXRPC_RequestCallback kCallback{
      1, nullptr, [](void* user, uint32_t, bool, uint32_t error) {
        static_cast<Aborts*>(user)->errors.push_back(error);
      }};
  for (int i = 0; i < 3; ++i) {
    auto* request = new ChannelCtx();
    ASSERT_TRUE(object->SendContextAsRequest(request, &kCallback, &aborts));
  }
  EXPECT_EQ(channel_->Made(handle)->sends, 3);
  EXPECT_EQ(object->PendingRequestCount(), 3u);
  channel_->OnSideChannelFailed(handle);
  EXPECT_EQ(object->GetObjectState(), kObjStateDisconnected);
  EXPECT_EQ(aborts.errors, std::vector<uint32_t>(3, kRpcErrorNotConnected));
  EXPECT_EQ(object->PendingRequestCount(), 0u);
  channel_->OnSideChannelFailed(handle);
  EXPECT_EQ(aborts.errors.size(), 3u);
  channel_->OnSideChannelConnected(handle + 100);
  EXPECT_TRUE(log.Contains("Channel::OnSideChannelConnected: channel obj NOT found."));
  ASSERT_TRUE(channel_->DestroyChannelObject("outcome", true));
  EXPECT_TRUE(channel_->ThreadUninitialize());
}

// An object asks for a side channel: pending while it connects, back to 0
// when it cannot be made or connected; RUVO only in a Flurn session, a peer
// without RUVO gets a PCoIP side channel.
TEST_F(SideChannelsTest, ObjectRequestsASideChannel) {
  testing::CapturedLog log(kLogError);
  channel_->listener = "host:1";
  ASSERT_NE(channel_->ThreadInitialize(), 0u);
  const struct {
    const char* label;
    uint32_t type;
    bool ownRuvo;  // this end's object offers RUVO
    bool peerRuvo;
    bool refuse;
    bool connect;
    bool result;
    int32_t state;
    uint32_t madeType;  // 0: none made
  } cases[] = {
      {"pcoip", kSideChannelPcoip, true, false, false, true, true, kObjStateSideChannelPending,
       kSideChannelPcoip},
      {"tcp", kSideChannelTcp, true, false, false, true, true, kObjStateSideChannelPending,
       kSideChannelTcp},
      {"cannot be made", kSideChannelPcoip, true, false, true, true, false, kObjStateDisconnected,
       0},
      {"cannot connect", kSideChannelPcoip, true, false, false, false, false, kObjStateDisconnected,
       kSideChannelPcoip},
      {"ruvo, peer without it", kSideChannelRuvo, true, false, false, true, true,
       kObjStateSideChannelPending, kSideChannelPcoip},
      {"ruvo, this end without it", kSideChannelRuvo, false, true, false, true, true,
       kObjStateSideChannelPending, kSideChannelPcoip},
      {"ruvo outside Flurn", kSideChannelRuvo, true, true, false, true, false, kObjStateConnected,
       0},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = "obj" + std::to_string(index);
    _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
    ChannelObj* object = nullptr;
    ASSERT_TRUE(
        channel_->CreateChannelObject(name, &sink, nullptr, c.ownRuvo ? kScOptRuvo : 0, &object));
    // Not yet paired with the peer's object: refused.
    EXPECT_FALSE(object->RequestSideChannel(c.type, ""));
    channel_->Command(kCmdCreateObject, {Variant(name.c_str()), Variant(uint32_t(100 + index))});
    ASSERT_EQ(object->GetObjectState(), kObjStateConnected);
    object->SetPeerScOptions(c.peerRuvo ? kScOptRuvo : 0);
    channel_->refuse = c.refuse;
    channel_->nextConnectResult = c.connect;
    std::vector<uint32_t> before = channel_->SideChannelHandles();
    EXPECT_EQ(object->RequestSideChannel(c.type, ""), c.result);
    EXPECT_EQ(object->GetObjectState(), c.state);
    std::vector<uint32_t> after = channel_->SideChannelHandles();
    if (c.madeType == 0) {
      EXPECT_EQ(after.size(), before.size());
    } else {
      ASSERT_EQ(after.size(), before.size() + 1);
      uint32_t handle = after.back();
      EXPECT_EQ(object->GetSideChannelHandle(), handle);
      EXPECT_EQ(channel_->Made(handle)->GetType(), c.madeType);
      EXPECT_EQ(channel_->Made(handle)->connects.size(), 1u);
      EXPECT_EQ(object->HasTcpSideChannel(), c.type == kSideChannelTcp && c.result);
    }
    ASSERT_TRUE(channel_->DestroyChannelObject(name, true));
    ++index;
  }
  EXPECT_TRUE(log.Contains("Error: RUVO sidechannel only support in Flurn."));
  channel_->refuse = false;
  EXPECT_TRUE(channel_->ThreadUninitialize());
}

}  // namespace
}  // namespace kyx

namespace kyx {
namespace {

// A dispatcher thread that switches to stream data from inside a callback
// of its own queue (a plugin's instance thread runs plugin code nowhere
// else): the queue goes once its dispatch has returned, and what still
// waited for it is freed, not run. Once through Poll (an agent's loop), once
// through the thread's own message loop (a plugin instance thread's).
TEST_F(SideChannelsTest, StreamDataSwitchFromInsideTheThreadsOwnQueue) {
  struct Job {
    TestChannel* channel = nullptr;
    uint32_t socket = 0xFFFFFFFF;
    bool result = false;
    int runs = 0;
  };
  const LocalJobFunction switchJob = [](uint64_t argument) {
    auto* job = reinterpret_cast<Job*>(argument);
    ++job->runs;
    job->result = job->channel->SwitchToStreamDataMode("stream", &job->socket);
  };
  for (bool messageLoop : {false, true}) {
    SCOPED_TRACE(messageLoop ? "message loop" : "Poll");
    channel_ = std::make_unique<TestChannel>();
    ASSERT_TRUE(channel_->SessionChannel_Init(&pcoip_, &sockets_, nullptr, 1));
    ASSERT_TRUE(channel_->Init("RPC#sample", 0));
    const uint32_t dispatcher = channel_->ThreadInitialize();
    ASSERT_NE(dispatcher, 0u);
    _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
    ChannelObj* object = nullptr;
    ASSERT_TRUE(channel_->CreateChannelObject("stream", &sink, nullptr, 0, &object));
    channel_->listener = "host:4";
    channel_->nextSocket = 42;
    Add(object->GetObjectHandle(), kSideChannelTcp);
    channel_->nextSocket = -1;
    AsyncQueue* queue = channel_->GetChannelAsyncQueue();
    ASSERT_NE(queue, nullptr);
    const uint64_t serial = queue->serial();

    Job job;
    job.channel = channel_.get();
    // From another thread, as the peer's requests come: the second waits
    // behind the first.
    std::thread poster([&] {
      EXPECT_TRUE(
          Channel::RequestLocalJob(dispatcher, switchJob, reinterpret_cast<uint64_t>(&job)));
      EXPECT_TRUE(
          Channel::RequestLocalJob(dispatcher, switchJob, reinterpret_cast<uint64_t>(&job)));
    });
    poster.join();
    if (messageLoop) {
      platform::Message message;
      while (platform::Peek(&message)) platform::Dispatch(message);
    } else {
      queue->Poll(10);
    }
    EXPECT_EQ(job.runs, 1);
    EXPECT_TRUE(job.result);
    EXPECT_EQ(job.socket, 42u);
    EXPECT_EQ(channel_->GetStreamDataMode(), 2u);
    EXPECT_EQ(channel_->GetChannelAsyncQueue(), nullptr);
    EXPECT_EQ(AsyncQueue::FromSerial(serial), nullptr);
    channel_->ForgetMade();
    channel_.reset();
    EXPECT_EQ(gLiveDoubles.load(), 0);
  }
  channel_ = std::make_unique<TestChannel>();
}

}  // namespace
}  // namespace kyx

namespace kyx {
namespace {

// A side channel that fails before it ever connected (over TCP: the agent's
// listener refused at once) ends the object too: its requests under way can
// no longer be answered, so each is aborted once, before its sinks hear
// state 0.
TEST_F(SideChannelsTest, SideChannelFailedWhilePendingAbortsTheRequests) {
  ASSERT_NE(channel_->ThreadInitialize(), 0u);
  struct Seen {
    std::vector<uint32_t> errors;
    int abortsWhenStateChanged = -1;
  } seen;
  _KYXRPC_ObjectNotifySink sink{1, nullptr, [](void* user, void*) {
                                  auto* s = static_cast<Seen*>(user);
                                  s->abortsWhenStateChanged = static_cast<int>(s->errors.size());
                                }};
  ChannelObj* object = nullptr;
  ASSERT_TRUE(channel_->CreateChannelObject("pending", &sink, &seen, 0, &object));
  channel_->Command(kCmdCreateObject, {Variant("pending"), Variant(uint32_t(300))});
  ASSERT_EQ(object->GetObjectState(), kObjStateConnected);
  static const _KYXRPC_RequestCallback kCallback{
      1, nullptr, [](void* user, uint32_t, bool, uint32_t error) {
        static_cast<Seen*>(user)->errors.push_back(error);
      }};
  // Under way when the object asked for its side channel (the recording
  // side channel takes them, as the main connection would).
  const uint32_t handle = Add(object->GetObjectHandle(), kSideChannelPcoip);
  object->SetSideChannelHandle(handle);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(object->SendContextAsRequest(new ChannelCtx(), &kCallback, &seen));
  }
  ASSERT_EQ(object->PendingRequestCount(), 2u);
  object->SetObjectState(kObjStateSideChannelPending);
  channel_->OnSideChannelFailed(handle);
  EXPECT_EQ(object->GetObjectState(), kObjStateDisconnected);
  EXPECT_EQ(seen.errors, std::vector<uint32_t>(2, kRpcErrorNotConnected));
  EXPECT_EQ(seen.abortsWhenStateChanged, 2);
  EXPECT_EQ(object->PendingRequestCount(), 0u);
  ASSERT_TRUE(channel_->DestroyChannelObject("pending", true));
  EXPECT_TRUE(channel_->ThreadUninitialize());
}

}  // namespace
}  // namespace kyx
