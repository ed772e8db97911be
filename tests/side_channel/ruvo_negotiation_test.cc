// The RUVO negotiation of two channel objects in one process: an agent
// channel and a client channel, each on its own dispatcher thread, whose
// channel commands the test carries across; real UDP-transport sockets on
// the loopback through the Flurn session's gateway (hosts/jex), side
// channels recorded instead of opened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/jex_api_table.h"
#include "backends/priv_sidechannel.h"
#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/testing/captured_log.h"
#include "channel/testing/recording_side_channel.h"
#include "channel/variant.h"
#include "hosts/jex/ruvo_gateway.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/pollDefault/poll.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/ruvo_channel.h"
#include "sidechannel/ruvo_socket.h"
#include "tests/support/message_pump.h"
#include "tests/support/ruvo_pair.h"
#include "tests/support/udp_impair_relay/udp_impair_relay.h"

namespace kyx {
namespace {

using testing::RecordingSideChannel;

// --- The private library's UDP entry -----------------------------------------

std::atomic<bool> gRefuseUdp{false};

uint8_t GetUdpSocket(uint32_t, int32_t* fd) {
  if (gRefuseUdp.load()) return 0;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (s >= 0) close(s);
    return 0;
  }
  *fd = s;
  return 1;
}

const KyxSideChannelInterface kPrivInterface{2, 0, nullptr, nullptr, &GetUdpSocket};

// --- A channel whose commands the test carries -------------------------------

class TestChannel : public Channel {
 public:
  explicit TestChannel(uint32_t kind) : Channel("ruvotest"), kind_(kind) {}
  ~TestChannel() override {
    for (AsyncSocket* socket : ruvoSockets_) AsyncSocket_Close(socket);
  }
  uint32_t GetChannelKind() override { return kind_; }
  bool GetRuvoListener(AuxFlowInfo* info) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (!haveListener) return false;
    *info = listener;
    return true;
  }
  RCPtr<SideChannelConnection> MakeSideChannel(const std::string& sideChannelName, uint32_t type,
                                               uint32_t capabilities, const PCoIPVChanAPI* table,
                                               const RuvoConnectionInfo* ruvo,
                                               PollParamPtr poll) override {
    auto* made =
        new RecordingSideChannel(this, GetName(), sideChannelName, type, capabilities, table, ruvo);
    std::lock_guard<std::mutex> hold(mu_);
    // The recorded side channel never opens: its socket is closed here.
    if (type == kSideChannelRuvo && ruvo != nullptr) {
      ruvoSockets_.push_back(reinterpret_cast<AsyncSocket*>(const_cast<RuvoConnectionInfo*>(ruvo)));
      // As a side channel does, the lock its socket works under is kept.
      ruvoParams_.push_back(std::move(poll));
    }
    madeTypes.push_back(type);
    madeCaps.push_back(capabilities);
    return RCPtr<SideChannelConnection>(made);
  }
  // Commands to the peer are captured instead of sent.
  bool SendViaSideChannel(ChannelCtx* context, uint32_t handle) override {
    if (handle != kNoHandle) return false;
    std::lock_guard<std::mutex> hold(mu_);
    outbox_.emplace_back(context);
    Variant* number = context->GetParam(1);
    sent.push_back(std::to_string(context->GetCommand()) + ":" +
                   std::to_string(number != nullptr ? number->value.i4 : 0));
    return true;
  }
  // The RUVO socket of the last type-3 side channel, now the caller's to
  // close (the poll parameter it works under stays here).
  AsyncSocket* TakeRuvoSocket() {
    std::lock_guard<std::mutex> hold(mu_);
    if (ruvoSockets_.empty()) return nullptr;
    AsyncSocket* socket = ruvoSockets_.back();
    ruvoSockets_.pop_back();
    return socket;
  }
  std::vector<std::unique_ptr<ChannelCtx>> TakeOutbox() {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<std::unique_ptr<ChannelCtx>> out;
    for (auto& c : outbox_) out.push_back(std::move(c));
    outbox_.clear();
    return out;
  }
  // A command of the peer, as the connection delivers it.
  void Command(int32_t command, const std::vector<Variant>& params) {
    auto* context = new ChannelCtx();
    context->SetType(kCtxTypeRequest);
    context->SetObjectAndRequestId(0, 1);
    context->SetCommand(static_cast<uint32_t>(command));
    for (const Variant& v : params) context->AppendParam(v);
    ProcessMessage(context);
  }
  std::vector<uint32_t> MadeTypes() {
    std::lock_guard<std::mutex> hold(mu_);
    return madeTypes;
  }
  std::vector<uint32_t> MadeCaps() {
    std::lock_guard<std::mutex> hold(mu_);
    return madeCaps;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> hold(mu_);
    return sent;
  }
  void SetListener(bool have, const AuxFlowInfo& info) {
    std::lock_guard<std::mutex> hold(mu_);
    haveListener = have;
    listener = info;
  }

 private:
  const uint32_t kind_;
  std::mutex mu_;
  bool haveListener = false;
  AuxFlowInfo listener{};
  std::vector<uint32_t> madeTypes;
  std::vector<uint32_t> madeCaps;
  std::vector<std::string> sent;
  std::vector<std::unique_ptr<ChannelCtx>> outbox_;
  std::vector<AsyncSocket*> ruvoSockets_;
  std::vector<PollParamPtr> ruvoParams_;
};

// One end: a dispatcher thread that owns a channel and its objects, and
// runs the test's tasks between pumping its messages.
class End {
 public:
  explicit End(uint32_t kind) {
    thread_ = std::thread([this, kind] { Main(kind); });
    Run([] {});
  }
  ~End() {
    Run([this] {
      for (auto& [name, object] : objects) channel->DestroyChannelObject(name, true);
      objects.clear();
      channel->ThreadUninitialize();
      channel.reset();
    });
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    thread_.join();
  }
  // Runs fn on the end's thread and waits for it.
  void Run(std::function<void()> fn) {
    std::promise<void> done;
    auto future = done.get_future();
    {
      std::lock_guard<std::mutex> hold(mu_);
      tasks_.push_back([&] {
        fn();
        done.set_value();
      });
    }
    future.wait();
  }
  // A connected object of that name; it and its peer offer RUVO.
  ChannelObj* Object(const std::string& name, uint32_t caps = 0) {
    ChannelObj* object = nullptr;
    Run([&] {
      _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
      ASSERT_TRUE(channel->CreateChannelObject(name, &sink, nullptr, kScOptRuvo, &object));
      // The agent's channel takes RUVO out while its client's version is
      // unknown, as it is here (no frame came): as if it were known.
      object->SetOptionsForTesting(kScOptRuvo);
      channel->Command(kCmdCreateObject, {Variant(name.c_str()), Variant(uint32_t(7000))});
      object->SetPeerScOptions(kScOptRuvo);
      if (caps != 0) object->DetermineCapacity(caps, caps, false);
      objects.emplace_back(name, object);
    });
    return object;
  }
  int32_t State(ChannelObj* object) {
    int32_t state = 0;
    Run([&] { state = object->GetObjectState(); });
    return state;
  }

  std::unique_ptr<TestChannel> channel;
  std::vector<std::pair<std::string, ChannelObj*>> objects;

 private:
  void Main(uint32_t kind) {
    VChanInterface none{};
    PCoIPVChanAPI pcoip = PCoIPVChanAPI::FromTable(none, 1);
    PCoIPVChanAPI sockets = PCoIPVChanAPI::FromTable(none, 1);
    PCoIPVChanAPI jex = PCoIPVChanAPI::FromTable(none, 1);
    channel = std::make_unique<TestChannel>(kind);
    channel->SessionChannel_Init(&pcoip, &sockets, &jex, 1, kind == 2 ? &kPrivInterface : nullptr);
    channel->Init("RPC#ruvotest", 1);
    channel->ThreadInitialize();
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        } else if (stop_) {
          return;
        }
      }
      if (task) {
        task();
      } else {
        kyx::testing::PumpMessages(5);
      }
    }
  }

  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kScale = 4;  // the sanitizers run the same paths with less data
#else
constexpr uint64_t kScale = 1;
#endif

constexpr uint32_t kLabel = 0x5A5A0000u;
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

AuxFlowInfo ListenerAt(const char* destination, uint16_t port, const char* algorithm) {
  AuxFlowInfo info{};
  info.label = kLabel | 0x1234;
  std::strncpy(info.destination, destination, sizeof info.destination - 1);
  info.port = port;
  info.keySize = sizeof kKey;
  std::memcpy(info.key, kKey, sizeof kKey);
  std::strncpy(info.algorithm, algorithm, sizeof info.algorithm - 1);
  return info;
}

class RuvoNegotiationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Poll_InstallDefault(); }
  static void TearDownTestSuite() { Poll_Exit(); }
  void SetUp() override {
    gRefuseUdp = false;
    std::string error;
    ASSERT_TRUE(gateway_.Start(0, kLabel, kKey, sizeof kKey, "sha256", &error)) << error;
    baseRefs_ = RuvoSocketRefCount();
    agent_ = std::make_unique<End>(2);
    client_ = std::make_unique<End>(3);
  }
  void TearDown() override {
    client_.reset();
    agent_.reset();
    gateway_.Stop();
    EXPECT_EQ(RuvoSocketRefCount(), baseRefs_);
    EXPECT_EQ(testing::gLiveDoubles.load(), 0);
  }
  // Carries the commands both ways until `done` holds (or 20 s pass).
  bool Exchange(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      for (auto& context : agent_->channel->TakeOutbox()) {
        client_->channel->ProcessMessage(context.release());
      }
      for (auto& context : client_->channel->TakeOutbox()) {
        agent_->channel->ProcessMessage(context.release());
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // Carries the commands both ways for `ms`.
  void Settle(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Exchange([&] { return std::chrono::steady_clock::now() >= end; });
  }
  bool RequestOn(End& end, ChannelObj* object, uint32_t type) {
    bool result = false;
    end.Run([&] { result = object->RequestSideChannel(type, ""); });
    return result;
  }

  kyx::jex::RuvoGateway gateway_;
  int32_t baseRefs_ = 0;
  std::unique_ptr<End> agent_;
  std::unique_ptr<End> client_;
};

// The road of the negotiation and every way it can fail, each ending with
// both sides on a side channel of the same type (RUVO, or PCoIP without the
// security bits).
TEST_F(RuvoNegotiationTest, EveryOutcomeEndsWithBothSidesOnTheSameType) {
  const uint32_t caps = kObjectBaseCapability | kCapAes | kCapSalsa;
  enum Listener { kGateway, kNone, kUnresolvable, kBadAlgorithm, kDeadPort };
  const struct {
    const char* label;
    bool refuseUdp;
    Listener listener;
    bool clientFirst;  // the client asks before the agent; else after
    uint32_t type;     // what both sides end on
    const char* agentSent;
    const char* clientSent;  // "" for nothing
  } cases[] = {
      {"connected, client first", false, kGateway, true, kSideChannelRuvo, "104:", "105:0"},
      {"connected, client after", false, kGateway, false, kSideChannelRuvo, "104:", "105:0"},
      {"UDP entry refuses, client first", true, kGateway, true, kSideChannelPcoip, "104:0", ""},
      {"UDP entry refuses, client after", true, kGateway, false, kSideChannelPcoip, "104:0", ""},
      {"no listener record", false, kNone, true, kSideChannelPcoip, "104:", "105:-1"},
      {"connect fails at once", false, kUnresolvable, true, kSideChannelPcoip, "104:", "105:-1"},
      {"HMAC name outside the list", false, kBadAlgorithm, true, kSideChannelPcoip,
       "104:", "105:-1"},
      {"HMAC name outside the list, client after", false, kBadAlgorithm, false, kSideChannelPcoip,
       "104:", "105:-1"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    gRefuseUdp = c.refuseUdp;
    switch (c.listener) {
      case kGateway:
        client_->channel->SetListener(true, ListenerAt("127.0.0.1", gateway_.port(), "sha256"));
        break;
      case kNone:
        client_->channel->SetListener(false, AuxFlowInfo{});
        break;
      case kUnresolvable:
        client_->channel->SetListener(true, ListenerAt("no-such-host.invalid", 9, "sha256"));
        break;
      case kBadAlgorithm:
        client_->channel->SetListener(true, ListenerAt("127.0.0.1", gateway_.port(), "md5"));
        break;
      case kDeadPort:
        break;
    }
    std::string name = "obj" + std::to_string(index++);
    size_t agentMade = agent_->channel->MadeTypes().size();
    size_t clientMade = client_->channel->MadeTypes().size();
    size_t agentSent = agent_->channel->Sent().size();
    size_t clientSent = client_->channel->Sent().size();
    ChannelObj* agentObject = agent_->Object(name, caps);
    ChannelObj* clientObject = client_->Object(name, caps);
    if (c.clientFirst) {
      EXPECT_TRUE(RequestOn(*client_, clientObject, kSideChannelRuvo));
      EXPECT_EQ(client_->State(clientObject), kObjStateSideChannelPending);
    }
    EXPECT_TRUE(RequestOn(*agent_, agentObject, kSideChannelRuvo));
    if (c.clientFirst) {
      ASSERT_TRUE(Exchange([&] {
        return agent_->channel->MadeTypes().size() > agentMade &&
               client_->channel->MadeTypes().size() > clientMade;
      }));
    } else {
      ASSERT_TRUE(Exchange([&] { return agent_->channel->MadeTypes().size() > agentMade; }));
      if (c.type == kSideChannelRuvo) {
        // The agent's request was enough: the client's object follows.
        ASSERT_TRUE(Exchange([&] { return client_->channel->MadeTypes().size() > clientMade; }));
      } else {
        // The client had not asked: it downgrades once its application asks.
        Settle(300);
        EXPECT_EQ(client_->channel->MadeTypes().size(), clientMade);
        EXPECT_TRUE(RequestOn(*client_, clientObject, kSideChannelRuvo));
      }
    }
    Settle(50);
    ASSERT_EQ(agent_->channel->MadeTypes().size(), agentMade + 1);
    ASSERT_EQ(client_->channel->MadeTypes().size(), clientMade + 1);
    EXPECT_EQ(agent_->channel->MadeTypes().back(), c.type);
    EXPECT_EQ(client_->channel->MadeTypes().back(), c.type);
    uint32_t security = kCapAes | kCapSalsa;
    if (c.type == kSideChannelPcoip) {
      EXPECT_EQ(agentObject->GetCapabilities() & security, 0u);
      EXPECT_EQ(clientObject->GetCapabilities() & security, 0u);
    } else {
      EXPECT_EQ(agentObject->GetCapabilities() & security, security);
      EXPECT_EQ(agent_->channel->MadeCaps().back() & security, security);
    }
    EXPECT_EQ(agent_->State(agentObject), kObjStateSideChannelPending);
    EXPECT_EQ(client_->State(clientObject), kObjStateSideChannelPending);
    // What each side sent: the agent one request, the client at most one
    // reply.
    std::vector<std::string> a = agent_->channel->Sent();
    std::vector<std::string> b = client_->channel->Sent();
    ASSERT_EQ(a.size(), agentSent + 1);
    std::string request = a.back();
    if (std::string(c.agentSent) == "104:") {
      EXPECT_EQ(request.rfind("104:", 0), 0u);
      EXPECT_NE(request, "104:0");
    } else {
      EXPECT_EQ(request, c.agentSent);
    }
    if (c.clientSent[0] == '\0') {
      EXPECT_EQ(b.size(), clientSent);
    } else {
      ASSERT_EQ(b.size(), clientSent + 1);
      EXPECT_EQ(b.back(), c.clientSent);
    }
  }
  EXPECT_GT(gateway_.Counts().up, 0u);
  EXPECT_GT(gateway_.Counts().down, 0u);
}

// An end whose object or whose peer's object does not offer RUVO: a PCoIP
// side channel at once, nothing sent. Each end decides alone, from both
// option words, so the two reach the same outcome without a word.
TEST_F(RuvoNegotiationTest, AnEndWithoutRuvoGetsPcoipAtOnce) {
  const struct {
    const char* label;
    bool agent;
    uint32_t own;
    uint32_t peer;
  } cases[] = {
      {"client, peer without RUVO", false, kScOptRuvo, 0},
      {"client without RUVO", false, 0, kScOptRuvo},
      {"agent, peer without RUVO", true, kScOptRuvo, 0},
      // An agent that created its object before it knew its client's
      // version: the client saw no RUVO and went to PCoIP at once.
      {"agent without RUVO", true, 0, kScOptRuvo},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    End& end = c.agent ? *agent_ : *client_;
    size_t made = end.channel->MadeTypes().size();
    ChannelObj* object =
        end.Object("plain" + std::to_string(index++), kObjectBaseCapability | kCapAes);
    end.Run([&] {
      object->SetOptionsForTesting(c.own);
      object->SetPeerScOptions(c.peer);
    });
    EXPECT_TRUE(RequestOn(end, object, kSideChannelRuvo));
    ASSERT_EQ(end.channel->MadeTypes().size(), made + 1);
    EXPECT_EQ(end.channel->MadeTypes().back(), kSideChannelPcoip);
    EXPECT_TRUE(end.channel->Sent().empty());
    EXPECT_EQ(object->GetCapabilities() & kCapAes, 0u);
  }
  EXPECT_EQ(RuvoSocketRefCount(), baseRefs_);
}

// A peer that asks for RUVO after this client end went to PCoIP on its own
// (an agent that tries RUVO although its options lack it): the client
// refuses with RUVO_REPLY -1 and keeps its one side channel; the agent goes
// to PCoIP on the reply.
TEST_F(RuvoNegotiationTest, ARequestAfterTheClientWentToPcoipIsRefused) {
  client_->channel->SetListener(true, ListenerAt("127.0.0.1", gateway_.port(), "sha256"));
  ChannelObj* agentObject = agent_->Object("late-ask");
  ChannelObj* clientObject = client_->Object("late-ask");
  client_->Run([&] { clientObject->SetPeerScOptions(0); });
  EXPECT_TRUE(RequestOn(*client_, clientObject, kSideChannelRuvo));
  ASSERT_EQ(client_->channel->MadeTypes(), std::vector<uint32_t>{kSideChannelPcoip});
  EXPECT_TRUE(RequestOn(*agent_, agentObject, kSideChannelRuvo));
  ASSERT_TRUE(Exchange([&] { return !agent_->channel->MadeTypes().empty(); }));
  Settle(300);
  EXPECT_EQ(agent_->channel->MadeTypes(), std::vector<uint32_t>{kSideChannelPcoip});
  EXPECT_EQ(client_->channel->MadeTypes(), std::vector<uint32_t>{kSideChannelPcoip});
  EXPECT_EQ(client_->channel->Sent(), std::vector<std::string>{"105:-1"});
  ASSERT_EQ(agent_->channel->Sent().size(), 1u);
  EXPECT_NE(agent_->channel->Sent()[0], "104:0");
  client_->Run([&] { EXPECT_EQ(clientObject->GetRuvoState(), 3); });
  EXPECT_EQ(gateway_.Counts().up, 0u);
}

// Commands that reach the wrong end, or carry the wrong types, change
// nothing and are logged.
TEST_F(RuvoNegotiationTest, MisplacedOrMistypedCommandsChangeNothing) {
  testing::CapturedLog log(kLogWarn);
  ChannelObj* agentObject = agent_->Object("m");
  ChannelObj* clientObject = client_->Object("m");
  agent_->channel->Command(kCmdRuvoRequest, {Variant("m"), Variant(int32_t(4000))});
  client_->channel->Command(kCmdRuvoReply, {Variant("m"), Variant(int32_t(-1))});
  client_->channel->Command(kCmdRuvoRequest, {Variant("m"), Variant(uint32_t(4000))});
  client_->channel->Command(kCmdRuvoRequest, {Variant("m"), Variant("4000")});
  client_->channel->Command(kCmdRuvoRequest, {Variant("m")});
  agent_->channel->Command(kCmdRuvoReply, {Variant("m"), Variant(uint64_t(0))});
  client_->channel->Command(kCmdRuvoRequest, {Variant("nobody"), Variant(int32_t(4000))});
  Settle(300);
  EXPECT_EQ(agent_->State(agentObject), kObjStateConnected);
  EXPECT_EQ(client_->State(clientObject), kObjStateConnected);
  EXPECT_TRUE(agent_->channel->MadeTypes().empty());
  EXPECT_TRUE(client_->channel->MadeTypes().empty());
  EXPECT_TRUE(client_->channel->Sent().empty());
  agent_->Run([&] { EXPECT_EQ(agentObject->GetRuvoState(), 0); });
  client_->Run([&] { EXPECT_EQ(clientObject->GetRuvoState(), 0); });
  EXPECT_TRUE(log.Contains("RUVO request from the peer ignored on this end."));
  EXPECT_TRUE(log.Contains("RUVO reply from the peer ignored on this end."));
  EXPECT_TRUE(log.Contains("Invalid RUVO parameters"));
  EXPECT_TRUE(log.Contains("No [nobody] in Name2channelObjMap"));
}

// A connect that fails later reaches the error callback: RUVO_REPLY -1 and
// both sides on PCoIP.
TEST_F(RuvoNegotiationTest, ConnectFailingLaterDowngradesBothSides) {
  gateway_.SetDropAll(true);
  client_->channel->SetListener(true, ListenerAt("127.0.0.1", gateway_.port(), "sha256"));
  ChannelObj* agentObject = agent_->Object("late", kObjectBaseCapability | kCapAes);
  ChannelObj* clientObject = client_->Object("late", kObjectBaseCapability | kCapAes);
  EXPECT_TRUE(RequestOn(*client_, clientObject, kSideChannelRuvo));
  EXPECT_TRUE(RequestOn(*agent_, agentObject, kSideChannelRuvo));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool both = false;
  while (!both && std::chrono::steady_clock::now() < end) {
    both = Exchange([&] {
      return !agent_->channel->MadeTypes().empty() && !client_->channel->MadeTypes().empty();
    });
  }
  ASSERT_TRUE(both);
  EXPECT_EQ(agent_->channel->MadeTypes(), std::vector<uint32_t>{kSideChannelPcoip});
  EXPECT_EQ(client_->channel->MadeTypes(), std::vector<uint32_t>{kSideChannelPcoip});
  EXPECT_EQ(client_->channel->Sent(), std::vector<std::string>{"105:-1"});
  EXPECT_EQ(clientObject->GetCapabilities() & kCapAes, 0u);
  EXPECT_EQ(agentObject->GetCapabilities() & kCapAes, 0u);
  EXPECT_GT(gateway_.Counts().dropped, 0u);
}

// Objects destroyed in the middle of the negotiation close their sockets
// and drop their socket-library references; the late callbacks touch
// nothing.
TEST_F(RuvoNegotiationTest, DestroyedMidNegotiationLeavesNothing) {
  gateway_.SetDropAll(true);
  client_->channel->SetListener(true, ListenerAt("127.0.0.1", gateway_.port(), "sha256"));
  for (int round = 0; round < 3; ++round) {
    std::string name = "gone" + std::to_string(round);
    ChannelObj* agentObject = agent_->Object(name);
    ChannelObj* clientObject = client_->Object(name);
    EXPECT_TRUE(RequestOn(*agent_, agentObject, kSideChannelRuvo));
    bool holds = false;
    agent_->Run([&] { holds = agentObject->HoldsRuvoResources(); });
    EXPECT_TRUE(holds);
    // The client connects (into a gateway that drops everything).
    ASSERT_TRUE(Exchange([&] {
      bool connecting = false;
      client_->Run([&] { connecting = clientObject->HoldsRuvoResources(); });
      return connecting;
    }));
    EXPECT_GT(RuvoSocketRefCount(), baseRefs_);
    agent_->Run([&] { agent_->channel->DestroyChannelObject(name, true); });
    client_->Run([&] { client_->channel->DestroyChannelObject(name, true); });
    agent_->objects.clear();
    client_->objects.clear();
    EXPECT_EQ(RuvoSocketRefCount(), baseRefs_);
  }
  // Whatever the peer still says about them reaches nobody.
  gateway_.SetDropAll(false);
  Settle(300);
  EXPECT_TRUE(agent_->channel->MadeTypes().empty());
  EXPECT_TRUE(client_->channel->MadeTypes().empty());
}

// The sockets the negotiation connected through the gateway, with the
// impairing relay in front of it at 5 % loss both ways, carry 64 MiB intact
// once socket channels are opened on them, as the side channels do.
TEST_F(RuvoNegotiationTest, NegotiatedSocketsCarry64MiBThroughALossyRelay) {
  kyx::testing::SimLink lossy;
  lossy.loss = 0.05;
  kyx::testing::UdpImpairRelay relay;
  std::string error;
  ASSERT_TRUE(relay.StartOnLoopback(gateway_.port(), lossy, lossy, 53, &error)) << error;
  client_->channel->SetListener(true, ListenerAt("127.0.0.1", relay.port(), "sha256"));
  ChannelObj* agentObject = agent_->Object("bulk");
  ChannelObj* clientObject = client_->Object("bulk");
  EXPECT_TRUE(RequestOn(*client_, clientObject, kSideChannelRuvo));
  EXPECT_TRUE(RequestOn(*agent_, agentObject, kSideChannelRuvo));
  ASSERT_TRUE(Exchange([&] {
    return !agent_->channel->MadeTypes().empty() && !client_->channel->MadeTypes().empty();
  }));
  ASSERT_EQ(agent_->channel->MadeTypes(), std::vector<uint32_t>{kSideChannelRuvo});
  ASSERT_EQ(client_->channel->MadeTypes(), std::vector<uint32_t>{kSideChannelRuvo});
  AsyncSocket* agentSocket = agent_->channel->TakeRuvoSocket();
  AsyncSocket* clientSocket = client_->channel->TakeRuvoSocket();
  ASSERT_TRUE(agentSocket != nullptr && clientSocket != nullptr);
  int agentEvents = 0, clientEvents = 0;
  const std::string agentName = "Ruvo_" + std::to_string(getpid()) + "_9001";
  const std::string clientName = "Ruvo_" + std::to_string(getpid()) + "_9002";
  uint32_t agentHandle = 0, clientHandle = 0;
  ASSERT_EQ(OpenRuvoChannel(true, agentName, agentSocket, &kyx::testing::ChannelEvents::Callback,
                            &agentEvents, &agentHandle),
            0);
  ASSERT_EQ(OpenRuvoChannel(false, clientName, clientSocket, &kyx::testing::ChannelEvents::Callback,
                            &clientEvents, &clientHandle),
            0);
  const uint64_t total = (64u << 20) / kScale;
  kyx::testing::StreamResult sent;
  std::thread sender(
      [&] { sent = kyx::testing::SendStream(clientHandle, 77, total, 65536, 240000); });
  kyx::testing::StreamResult got =
      kyx::testing::ReceiveStream(agentHandle, agentName, 77, total, 240000);
  sender.join();
  EXPECT_TRUE(sent.ok) << sent.error;
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.bytes, total);
  EXPECT_GT(relay.Counts(kyx::testing::kRelayUp).lost, 0u);
  EXPECT_EQ(asock_chan_close(clientHandle, 0, 0), 0);
  EXPECT_EQ(asock_chan_close(agentHandle, 0, 0), 0);
  relay.Stop();
}

}  // namespace
}  // namespace kyx
