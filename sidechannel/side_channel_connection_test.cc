// The side-channel connection over a loopback pair of vchan tables: the
// handshake on both ends, contexts both ways in both receive modes, and
// the connection's edge cases.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <atomic>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/capability.h"
#include "channel/channel_ctx.h"
#include "channel/rpc_callbacks.h"
#include "channel/testing/captured_log.h"
#include "channel/variant.h"
#include "foundation/service_logger.h"
#include "platform/registry.h"
#include "platform/testing/registry_roots.h"
#include "platform/utf16.h"
#include "sidechannel/side_channel_connection.h"
#include "sidechannel/side_channel_format.h"
#include "sidechannel/testing/loopback_vchan.h"

namespace kyx {
namespace {

using testing::LoopbackVchan;
using testing::RecordingChannel;

constexpr uint32_t kAgentHandle = 7;
constexpr uint32_t kClientHandle = 9;
constexpr uint32_t kObject = 11;

// A private machine root for each test.
class RegistryRoots {
 public:
  RegistryRoots() {
    char pattern[] = "/tmp/kyx-sidechan-reg-XXXXXX";
    folder_ = mkdtemp(pattern);
    kyx::testing::UseRegistryRootsIn(folder_);
  }
  ~RegistryRoots() {
    kyx::testing::DropRegistryRoots();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  static void SetDword(const std::string& key, const std::string& name, uint32_t value) {
    Set(key, name, platform::kRegDword,
        {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
  }
  static void SetString(const std::string& key, const std::string& name, const std::string& text) {
    std::u16string wide;
    platform::Utf8ToUtf16(text, &wide);
    std::vector<uint8_t> bytes;
    for (char16_t c : wide) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    Set(key, name, platform::kRegSz, bytes);
  }

 private:
  static void Set(const std::string& key, const std::string& name, uint32_t type,
                  const std::vector<uint8_t>& data) {
    platform::RegistryKey k;
    ASSERT_EQ(platform::RegistryKey::Create(platform::RegistryRoot::kMachine, key,
                                            platform::kKeyAllAccess, &k),
              0);
    ASSERT_EQ(k.SetValue(name, type, data), 0);
  }
  std::string folder_;
};

// One agent end and one client end over a loopback pair.
struct Pair {
  explicit Pair(LoopbackVchan::Options options = {}) : loop(options) {}
  ~Pair() {
    if (agent) agent->Close();
    if (client) client->Close();
    agent = nullptr;
    client = nullptr;
  }

  void Make(uint32_t capabilities, bool receiveEvent, uint32_t type = kSideChannelPcoip,
            const std::string& channelName = "RPC#loop#1") {
    PCoIPVChanAPI agentRecord = loop.Record(0);
    PCoIPVChanAPI clientRecord = loop.Record(1);
    agent = CreateSideChannelConnection(&agentChannel, channelName, "RPC#loop", type, capabilities,
                                        &agentRecord, nullptr, nullptr);
    client = CreateSideChannelConnection(&clientChannel, channelName, "RPC#loop", type,
                                         capabilities, &clientRecord, nullptr, nullptr);
    ASSERT_TRUE(agent != nullptr && client != nullptr);
    agent->SetSideChannelHandle(kAgentHandle);
    agent->SetObjectHandle(kObject);
    client->SetSideChannelHandle(kClientHandle);
    client->SetObjectHandle(kObject);
    uint32_t config = receiveEvent ? kSideChannelCfgPrioMedEvent : kSideChannelCfgPrioMed;
    agent->SetOpenConfig(config);
    client->SetOpenConfig(config);
  }

  // The agent makes the secret and opens; the client learns name and
  // secret, opens and starts the proof with `clientSecret` (the agent's
  // when null).
  void Open(const SharedSecret* clientSecret = nullptr) {
    char name[kPcoipSideChanNameSize];
    ASSERT_TRUE(agent->GeneratePCoIPSideChanName(name));
    ASSERT_TRUE(agent->GenerateSharedSecret(&secret));
    client->SetPcoipName(name);
    clientChannel.SetSharedSecret(secret);
    ASSERT_TRUE(agent->Connect());
    ASSERT_TRUE(client->Connect());
    EXPECT_TRUE(client->SendSharedSecret(clientSecret != nullptr ? clientSecret : &secret));
  }

  bool BothConnected() {
    return agentChannel.WaitFor([](RecordingChannel& c) { return !c.connected.empty(); }) &&
           clientChannel.WaitFor([](RecordingChannel& c) { return !c.connected.empty(); });
  }

  LoopbackVchan loop;
  RecordingChannel agentChannel{1};
  RecordingChannel clientChannel{3};
  RCPtr<SideChannelConnection> agent;
  RCPtr<SideChannelConnection> client;
  SharedSecret secret;
};

std::vector<uint8_t> Pattern(uint32_t seed, size_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  // Half the contexts compress well, half do not.
  if (seed % 2 == 0) {
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>("abcdabcdefgh"[i % 12]);
  } else {
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
  }
  return bytes;
}

ChannelCtx* MakeContext(uint32_t index, size_t size, bool miniRpc, uint32_t options) {
  auto* context = new ChannelCtx();
  context->SetType(kCtxTypeRequest);
  context->SetObjectAndRequestId(kObject, index + 1);
  context->SetCommand(index);
  context->options = options;
  std::vector<uint8_t> bytes = Pattern(index, size);
  RpcBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
  if (!miniRpc) {
    context->AppendParam(Variant(static_cast<int32_t>(index)));
    context->AppendParam(Variant("text"));
  }
  if (size != 0 || miniRpc) context->AppendParam(Variant(&blob));
  return context;
}

// What arrived must be what was sent, in order, nothing lost or doubled.
void ExpectReceived(RecordingChannel& channel, const std::vector<size_t>& sizes, bool miniRpc) {
  ASSERT_EQ(channel.received.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    ChannelCtx* c = channel.received[i].get();
    ASSERT_EQ(c->GetCommand(), i) << "context " << i;
    std::vector<uint8_t> expected = Pattern(static_cast<uint32_t>(i), sizes[i]);
    Variant* blob = c->GetParam(miniRpc ? 0 : 2);
    if (sizes[i] == 0 && !miniRpc) {
      EXPECT_EQ(blob, nullptr);
      continue;
    }
    ASSERT_NE(blob, nullptr) << "context " << i;
    ASSERT_EQ(blob->value.blob.size, expected.size()) << "context " << i;
    if (!expected.empty()) {
      ASSERT_EQ(std::memcmp(blob->value.blob.data, expected.data(), expected.size()), 0)
          << "context " << i;
    }
  }
}

struct StreamCase {
  const char* label;
  bool receiveEvent;
  bool miniRpc;
};

class SideChannelStream : public ::testing::TestWithParam<StreamCase> {};

// 10,000 contexts of random sizes each way at once, snappy on, through a
// window small enough that sends meet FULL however quickly the reader
// drains it, and split deliveries.
TEST_P(SideChannelStream, TenThousandEachWayInOrder) {
  RegistryRoots roots;
  const StreamCase& c = GetParam();
  LoopbackVchan::Options options;
  options.window = 8 * 1024;
  options.maxRecvChunk = 1500;
  Pair pair(options);
  const uint32_t caps = kCapSnappy | (c.miniRpc ? kCapMiniRpc : 0);
  ASSERT_NO_FATAL_FAILURE(pair.Make(caps, c.receiveEvent));
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  ASSERT_TRUE(pair.BothConnected());
  EXPECT_EQ(pair.agent->HasReceiveEvent(), c.receiveEvent);
  EXPECT_EQ(pair.client->HasReceiveEvent(), c.receiveEvent);

  constexpr size_t kCount = 10000;
  std::mt19937 random(42);
  std::vector<size_t> sizes(kCount);
  for (auto& s : sizes) s = random() % 3 == 0 ? random() % 4000 : random() % 200;
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(
        pair.agent->Send(MakeContext(static_cast<uint32_t>(i), sizes[i], c.miniRpc, kCapSnappy)));
    ASSERT_TRUE(
        pair.client->Send(MakeContext(static_cast<uint32_t>(i), sizes[i], c.miniRpc, kCapSnappy)));
  }
  auto all = [&](RecordingChannel& ch) { return ch.received.size() >= kCount; };
  ASSERT_TRUE(pair.agentChannel.WaitFor(all, 120000));
  ASSERT_TRUE(pair.clientChannel.WaitFor(all, 120000));
  pair.agentChannel.WaitFor([](RecordingChannel& ch) {
    EXPECT_TRUE(ch.failed.empty());
    return true;
  });
  pair.clientChannel.WaitFor([](RecordingChannel& ch) {
    EXPECT_TRUE(ch.failed.empty());
    return true;
  });
  pair.agent->Close();
  pair.client->Close();
  ExpectReceived(pair.agentChannel, sizes, c.miniRpc);
  ExpectReceived(pair.clientChannel, sizes, c.miniRpc);
  EXPECT_GT(pair.loop.FullCount(0) + pair.loop.FullCount(1), 0u);
  // Requests were sent, so none was completed locally.
  EXPECT_TRUE(pair.agentChannel.completed.empty());
  for (auto& done : pair.agentChannel.completed) {
    ADD_FAILURE() << "completed " << done->GetCommand() << " type " << done->GetType()
                  << " aborted " << done->IsAborted();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SideChannelStream,
                         ::testing::Values(StreamCase{"EventMiniRpc", true, true},
                                           StreamCase{"EventContexts", true, false},
                                           StreamCase{"RecvRdyMiniRpc", false, true},
                                           StreamCase{"RecvRdyContexts", false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- Handshake ------------------------------------------------------------------

TEST(SideChannelHandshake, TtlReadsItsValueOrTheDefault) {
  RegistryRoots roots;
  EXPECT_EQ(ReadHandshakeTTL(), 180000u);
  RegistryRoots::SetDword(kServiceRegistryKey, "handshakeTTL", 2500);
  EXPECT_EQ(ReadHandshakeTTL(), 2500u);
  RegistryRoots::SetDword(kServiceRegistryKey, "handshakeTTL", 0xFFFFFFF0u);
  EXPECT_EQ(ReadHandshakeTTL(), 0xFFFFFFF0u);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
  EXPECT_EQ(pair.agent->GetHandshakeTtl(), 0xFFFFFFF0u);
}

TEST(SideChannelHandshake, TtlZeroStopsTheClientAndTimesTheAgentOut) {
  RegistryRoots roots;
  RegistryRoots::SetDword(kServiceRegistryKey, "handshakeTTL", 0);
  testing::CapturedLog log(kLogDebug);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  auto failed = [](RecordingChannel& c) { return !c.failed.empty(); };
  ASSERT_TRUE(pair.agentChannel.WaitFor(failed));
  ASSERT_TRUE(pair.clientChannel.WaitFor(failed));
  EXPECT_TRUE(log.Contains("Wait for shared secret timed out."));
  EXPECT_TRUE(log.Contains("Shared secret ACK: NOT received, signal event."));
  EXPECT_TRUE(pair.agentChannel.connected.empty());
  EXPECT_TRUE(pair.clientChannel.connected.empty());
  // Both ends closed their transports.
  EXPECT_EQ(pair.agent->GetTransportHandle(), 0u);
  EXPECT_EQ(pair.client->GetTransportHandle(), 0u);
}

// A wrong authentication id, in any one of its bytes, fails both ends and
// starts no event thread.
TEST(SideChannelHandshake, WrongIdInAnyByteFails) {
  for (int byte = 0; byte < 8; ++byte) {
    RegistryRoots roots;
    RegistryRoots::SetDword(kServiceRegistryKey, "handshakeTTL", 400);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
    SharedSecret wrong;
    char name[kPcoipSideChanNameSize];
    ASSERT_TRUE(pair.agent->GeneratePCoIPSideChanName(name));
    ASSERT_TRUE(pair.agent->GenerateSharedSecret(&pair.secret));
    wrong = pair.secret;
    wrong.authId ^= uint64_t{1} << (8 * byte);
    pair.client->SetPcoipName(name);
    ASSERT_TRUE(pair.agent->Connect());
    ASSERT_TRUE(pair.client->Connect());
    ASSERT_TRUE(pair.client->SendSharedSecret(&wrong));
    auto failed = [](RecordingChannel& c) { return !c.failed.empty(); };
    ASSERT_TRUE(pair.agentChannel.WaitFor(failed)) << byte;
    ASSERT_TRUE(pair.clientChannel.WaitFor(failed)) << byte;
    EXPECT_TRUE(pair.agentChannel.connected.empty()) << byte;
    EXPECT_TRUE(pair.clientChannel.connected.empty()) << byte;
    EXPECT_FALSE(pair.agent->IsConnected());
    // The id the client sent is on the wire, the agent echoed nothing.
    std::vector<uint8_t> sent = pair.loop.Tap(1);
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_TRUE(pair.loop.Tap(0).empty()) << byte;
  }
}

// The agent's id and the client's acknowledgement arrive as 3 + 5 bytes on
// both ends: the partial reads complete.
TEST(SideChannelHandshake, SplitArrivalsSucceedOnBothEnds) {
  for (bool receiveEvent : {true, false}) {
    RegistryRoots roots;
    LoopbackVchan::Options options;
    options.maxRecvChunk = 3;
    Pair pair(options);
    ASSERT_NO_FATAL_FAILURE(pair.Make(0, receiveEvent));
    ASSERT_NO_FATAL_FAILURE(pair.Open());
    ASSERT_TRUE(pair.BothConnected()) << receiveEvent;
    ASSERT_TRUE(pair.client->Send(MakeContext(1, 10, false, 0)));
    ASSERT_TRUE(pair.agentChannel.WaitFor([](RecordingChannel& c) { return !c.received.empty(); }));
  }
}

// The agent end reads the id a few bytes at a time while it waits: 3 bytes
// first, the other 5 later.
TEST(SideChannelHandshake, AgentCompletesAPartialIdWithinItsTtl) {
  RegistryRoots roots;
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
  char name[kPcoipSideChanNameSize];
  ASSERT_TRUE(pair.agent->GeneratePCoIPSideChanName(name));
  ASSERT_TRUE(pair.agent->GenerateSharedSecret(&pair.secret));
  ASSERT_TRUE(pair.agent->Connect());
  // A raw peer in place of the client.
  PCoIPVChanAPI raw = pair.loop.Record(1);
  uint32_t handle = 0;
  ASSERT_EQ(CallVChanOpen(&raw, name, 1, 2, 0, nullptr, nullptr, &handle), 0);
  uint8_t id[8];
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(pair.secret.authId >> (8 * i));
  uint32_t sent = 0;
  ASSERT_EQ(CallVChanSend(&raw, handle, id, 3, &sent, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(pair.agentChannel.connected.empty());
  ASSERT_EQ(CallVChanSend(&raw, handle, id + 3, 5, &sent, 0), 0);
  ASSERT_TRUE(pair.agentChannel.WaitFor([](RecordingChannel& c) { return !c.connected.empty(); }));
  // The acknowledgement is the id itself.
  uint8_t ack[8] = {};
  uint32_t read = 0;
  for (int i = 0; i < 200 && read < 8; ++i) {
    uint32_t n = 0;
    CallVChanRecv(&raw, handle, ack + read, 8 - read, &n, 0);
    read += n;
    if (read < 8) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(std::memcmp(ack, id, 8), 0);
  CallVChanClose(&raw, handle, 0, 0);
}

TEST(SideChannelHandshake, SecretExpiredBeforeTheOpenFails) {
  RegistryRoots roots;
  RegistryRoots::SetDword(kServiceRegistryKey, "handshakeTTL", 100);
  testing::CapturedLog log(kLogDebug);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
  char name[kPcoipSideChanNameSize];
  ASSERT_TRUE(pair.agent->GeneratePCoIPSideChanName(name));
  ASSERT_TRUE(pair.agent->GenerateSharedSecret(&pair.secret));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pair.client->SetPcoipName(name);
  ASSERT_TRUE(pair.agent->Connect());
  ASSERT_TRUE(pair.client->Connect());
  ASSERT_TRUE(pair.agentChannel.WaitFor([](RecordingChannel& c) { return !c.failed.empty(); }));
  EXPECT_TRUE(log.Contains("Wait for shared secret timed out.\n"));
}

// Close while either end waits for the other ends the wait at once.
TEST(SideChannelHandshake, CloseDuringTheWaitEndsIt) {
  RegistryRoots roots;
  for (bool closeAgent : {true, false}) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
    char name[kPcoipSideChanNameSize];
    ASSERT_TRUE(pair.agent->GeneratePCoIPSideChanName(name));
    ASSERT_TRUE(pair.agent->GenerateSharedSecret(&pair.secret));
    pair.client->SetPcoipName(name);
    ASSERT_TRUE(pair.agent->Connect());
    ASSERT_TRUE(pair.client->Connect());
    // Nobody proves: the agent waits for the id (180 s), or the client,
    // given a proof, waits for an acknowledgement that an agent without
    // its secret's wait never sends.
    if (!closeAgent) {
      ASSERT_TRUE(pair.client->SendSharedSecret(&pair.secret));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE((closeAgent ? pair.agent : pair.client)->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

// --- Edge cases of the connection -----------------------------------------------------

TEST(SideChannelConnectionEdges, SecondConnectPendingAllowedAgainAfterClose) {
  RegistryRoots roots;
  testing::CapturedLog log(kLogDebug);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
  char name[kPcoipSideChanNameSize];
  ASSERT_TRUE(pair.agent->GeneratePCoIPSideChanName(name));
  ASSERT_TRUE(pair.agent->Connect());
  EXPECT_FALSE(pair.agent->Connect());
  EXPECT_TRUE(log.Contains("Only one channel at a time supported."));
  EXPECT_TRUE(pair.agent->Close());
  EXPECT_EQ(pair.agent->GetTransportHandle(), 0u);
  EXPECT_TRUE(pair.agent->Connect());
  EXPECT_NE(pair.agent->GetTransportHandle(), 0u);
}

TEST(SideChannelConnectionEdges, ConnectWhilePendingIsRefused) {
  RegistryRoots roots;
  testing::CapturedLog log(kLogDebug);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
  // No name: the first connect claims and fails before opening.
  EXPECT_FALSE(pair.agent->Connect());
  EXPECT_TRUE(log.Contains("This is a failure case should be never hit."));
  EXPECT_FALSE(pair.agent->Connect());
  EXPECT_TRUE(log.Contains("Sidechannel connection is pending.\n"));
  EXPECT_TRUE(pair.agent->Close());
  char name[kPcoipSideChanNameSize];
  ASSERT_TRUE(pair.agent->GeneratePCoIPSideChanName(name));
  EXPECT_TRUE(pair.agent->Connect());
}

TEST(SideChannelConnectionEdges, ReadsKeepPartialsAndRefuseOtherSizes) {
  RegistryRoots roots;
  testing::CapturedLog log(kLogError);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  ASSERT_TRUE(pair.BothConnected());
  // Stop the agent's readers, then read by hand.
  pair.agent->SwitchToStreamDataMode();
  std::vector<uint8_t> bytes(100, 0x5A);
  pair.loop.Inject(0, pair.agent->GetPcoipName(), bytes);
  bool more = false, aborted = false;
  EXPECT_TRUE(pair.agent->ReadData(128, &more, &aborted) == nullptr);
  EXPECT_TRUE(pair.agent->ReadData(200, &more, &aborted) == nullptr);
  EXPECT_TRUE(log.Contains("called after partial read with larger size: original [128] new [200]"));
  pair.loop.Inject(0, pair.agent->GetPcoipName(), std::vector<uint8_t>(40, 0xA5));
  RCPtr<UIntBuffer> whole = pair.agent->ReadData(128, &more, &aborted);
  ASSERT_TRUE(whole != nullptr);
  EXPECT_EQ(whole->size(), 128u);
  EXPECT_EQ(whole->data()[99], 0x5A);
  EXPECT_EQ(whole->data()[100], 0xA5);
  EXPECT_TRUE(more);  // 12 bytes wait behind it
  // An aborting transport is reported.
  pair.loop.FailNextRecvs(0, 1, vchan::kAbort);
  EXPECT_TRUE(pair.agent->ReadData(12, &more, &aborted) == nullptr);
  EXPECT_TRUE(aborted);
}

TEST(SideChannelConnectionEdges, FullIsRepeatedUntilEverythingIsTaken) {
  RegistryRoots roots;
  LoopbackVchan::Options options;
  options.window = 1000;
  Pair pair(options);
  ASSERT_NO_FATAL_FAILURE(pair.Make(kCapMiniRpc, true));
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  ASSERT_TRUE(pair.BothConnected());
  // One 200 KiB blob through a 1000-byte window.
  ASSERT_TRUE(pair.client->Send(MakeContext(0, 200 * 1024, true, 0)));
  ASSERT_TRUE(pair.agentChannel.WaitFor([](RecordingChannel& c) { return !c.received.empty(); }));
  EXPECT_GT(pair.loop.FullCount(1), 10u);
  ExpectReceived(pair.agentChannel, {200 * 1024}, true);
}

TEST(SideChannelConnectionEdges, EventAfterDestructionIsDropped) {
  RegistryRoots roots;
  testing::CapturedLog log(kLogWarn);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
  char name[kPcoipSideChanNameSize];
  ASSERT_TRUE(pair.agent->GeneratePCoIPSideChanName(name));
  pair.client->SetPcoipName(name);
  // The open events wait in the transport while the client goes.
  pair.loop.HoldEvents(true);
  ASSERT_TRUE(pair.agent->Connect());
  ASSERT_TRUE(pair.client->Connect());
  pair.client = nullptr;
  pair.loop.HoldEvents(false);
  pair.loop.Flush();
  EXPECT_TRUE(log.Contains("SideChannel is invalid \n"));
}

TEST(SideChannelConnectionEdges, StreamDataStateEndsTheQueueThread) {
  RegistryRoots roots;
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(kCapMiniRpc, true));
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  ASSERT_TRUE(pair.BothConnected());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pair.agent->SwitchToStreamDataMode());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(pair.agent->GetStreamDataState(), SideChannelConnection::kStreamData);
  // Frames the peer sends now wait for the application's own reads.
  ASSERT_TRUE(pair.client->Send(MakeContext(3, 64, true, 0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(pair.agentChannel.received.empty());
  bool more = false, aborted = false;
  uint32_t minimal = pair.agent->GetMinimalSize();
  RCPtr<UIntBuffer> header = pair.agent->ReadData(minimal, &more, &aborted);
  ASSERT_TRUE(header != nullptr);
  EXPECT_EQ(pair.agent->GetDataSize(header->data()), 24u + 64u);
}

// A context that will not travel completes locally as aborted once.
TEST(SideChannelConnectionEdges, DroppedRequestsCompleteAsAborted) {
  RegistryRoots roots;
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(kCapMiniRpc, true));
  ChannelCtx* request = MakeContext(1, 10, true, 0);
  EXPECT_FALSE(pair.agent->Send(request));  // not connected
  ChannelCtx* oneWay = MakeContext(2, 10, true, 0);
  oneWay->SetType(kCtxTypeOneWay);
  EXPECT_FALSE(pair.agent->Send(oneWay));
  ChannelCtx* reply = MakeContext(3, 10, true, 0);
  reply->SetType(kCtxTypeReply);
  EXPECT_FALSE(pair.agent->Send(reply));
  ASSERT_EQ(pair.agentChannel.completed.size(), 2u);
  for (auto& c : pair.agentChannel.completed) {
    EXPECT_EQ(c->GetType(), static_cast<uint32_t>(kCtxTypeReply));
    EXPECT_TRUE(c->IsAborted());
    bool flag = false;
    uint32_t error = 0;
    c->GetExtraFields(&flag, &error);
    EXPECT_EQ(error, kRpcErrorNotConnected);
  }
  // A one-way request that was sent completes locally, not aborted.
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  ASSERT_TRUE(pair.BothConnected());
  ChannelCtx* sent = MakeContext(4, 10, true, 0);
  sent->SetType(kCtxTypeOneWay);
  EXPECT_TRUE(pair.agent->Send(sent));
  ASSERT_TRUE(
      pair.agentChannel.WaitFor([](RecordingChannel& c) { return c.completed.size() == 3; }));
  EXPECT_FALSE(pair.agentChannel.completed[2]->IsAborted());
}

// The agent is connected once it has acknowledged the proof and may send at
// once; the client hears that it is connected before the first of those
// contexts reaches its channel (an object discards requests until then),
// with the receive event and with RECV_RDY.
TEST(SideChannelConnectionEdges, ConnectedIsReportedBeforeTheFirstContext) {
  RegistryRoots roots;
  for (bool receiveEvent : {true, false}) {
    SCOPED_TRACE(receiveEvent ? "receive event" : "RECV_RDY");
    Pair pair;
    std::atomic<int> early{0};
    pair.clientChannel.onReceive = [&](ChannelCtx*) {
      if (!pair.clientChannel.WaitFor([](RecordingChannel& c) { return !c.connected.empty(); },
                                      0)) {
        ++early;
      }
    };
    ASSERT_NO_FATAL_FAILURE(pair.Make(kCapMiniRpc, receiveEvent));
    ASSERT_NO_FATAL_FAILURE(pair.Open());
    ASSERT_TRUE(
        pair.agentChannel.WaitFor([](RecordingChannel& c) { return !c.connected.empty(); }));
    constexpr size_t kCount = 200;
    for (uint32_t i = 0; i < kCount; ++i)
      ASSERT_TRUE(pair.agent->Send(MakeContext(i, 16, true, 0)));
    ASSERT_TRUE(pair.clientChannel.WaitFor(
        [](RecordingChannel& c) { return c.received.size() == kCount; }));
    EXPECT_EQ(early.load(), 0);
  }
}

// With "dataIntegrityCheckEnabled" FALSE for the component, a socket side
// channel's frames carry no hash field (and context frames no preamble); on
// by default.
TEST(SideChannelConnectionEdges, IntegritySwitchShapesTheWire) {
  for (const char* value : std::vector<const char*>{"FALSE", nullptr}) {
    RegistryRoots roots;
    if (value != nullptr) {
      RegistryRoots::SetString("Software\\Tarvex, Inc.\\Tarvex loopcomp",
                               "dataIntegrityCheckEnabled", value);
    }
    Pair pair;
    // The TCP form over the same table: its agent end takes the proof as
    // given by the listener.
    ASSERT_NO_FATAL_FAILURE(pair.Make(kCapMiniRpc, true, kSideChannelTcp, "RPC#loopcomp#1"));
    EXPECT_EQ(pair.agent->IntegrityCheck(), value == nullptr);
    SharedSecret secret;
    ASSERT_TRUE(pair.agent->GenerateSharedSecret(&secret));
    ASSERT_TRUE(pair.agent->Connect());
    // A raw client opens the agent's name.
    char name[kASockSideChanNameSize];
    pair.agent->GenerateASockSideChanName(name);
    PCoIPVChanAPI raw = pair.loop.Record(1);
    uint32_t handle = 0;
    ASSERT_EQ(CallVChanOpen(&raw, name, 1, 2, 0, nullptr, nullptr, &handle), 0);
    ASSERT_TRUE(
        pair.agentChannel.WaitFor([](RecordingChannel& c) { return !c.connected.empty(); }));
    ASSERT_TRUE(pair.agent->Send(MakeContext(5, 16, true, 0)));
    std::vector<uint8_t> wire;
    for (int i = 0; i < 200 && wire.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      wire = pair.loop.Tap(0);
    }
    // MiniRPC frames: the 32-byte hash field goes with the check.
    const size_t expected = value != nullptr ? 24 + 16 : 24 + 32 + 16;
    EXPECT_EQ(wire.size(), expected) << (value ? value : "default");
    CallVChanClose(&raw, handle, 0, 0);
  }
}

// In a JEX session a PCoIP side channel sends through the adapter's
// non-blocking send: with no JEX channel of that handle the send fails
// there, whatever the table would have done.
TEST(SideChannelConnectionEdges, JexSessionSendsThroughTheNonBlockingSend) {
  RegistryRoots roots;
  testing::CapturedLog log(kLogError);
  Pair pair;
  pair.agentChannel.sessionType = 1;
  ASSERT_NO_FATAL_FAILURE(pair.Make(kCapMiniRpc, true));
  EXPECT_TRUE(pair.agent->IsNonBlocking());
  EXPECT_FALSE(pair.client->IsNonBlocking());
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  // The agent's acknowledgement cannot go out: both ends fail.
  ASSERT_TRUE(pair.agentChannel.WaitFor([](RecordingChannel& c) { return !c.failed.empty(); }));
  EXPECT_TRUE(log.Contains("error sending data [-500]"));
  EXPECT_TRUE(pair.loop.Tap(0).empty());
}

// No log line at any level carries a byte of the secret.
TEST(SideChannelConnectionEdges, NoSecretInAnyLogLine) {
  RegistryRoots roots;
  testing::CapturedLog log(kLogVerbose);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(kCapMiniRpc, true));
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  ASSERT_TRUE(pair.BothConnected());
  ASSERT_TRUE(pair.client->Send(MakeContext(1, 300, true, 0)));
  ASSERT_TRUE(pair.agentChannel.WaitFor([](RecordingChannel& c) { return !c.received.empty(); }));
  pair.agent->Close();
  pair.client->Close();
  char text[40];
  for (uint64_t v : {pair.secret.authId, pair.secret.hmacKey}) {
    for (const char* format : {"%llx", "%llX", "%llu", "%016llx"}) {
      std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(v));
      EXPECT_FALSE(log.Contains(text)) << text;
    }
  }
}

// PCoIP names: 16 characters of the side-channel name, the id, "PSC"; a
// long name keeps to 31 characters.
TEST(SideChannelConnectionEdges, GeneratedNames) {
  RegistryRoots roots;
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Make(0, true));
  pair.agent->SetSideChannelName("RPC#AVeryLongComponentName#instance");
  pair.agent->SetSideChannelHandle(0xFFFFFFFF);
  char name[kPcoipSideChanNameSize];
  ASSERT_TRUE(pair.agent->GeneratePCoIPSideChanName(name));
  std::string text = name;
  EXPECT_LE(text.size(), 31u);
  EXPECT_EQ(text.substr(text.size() - 4), "#PSC");
  EXPECT_NE(text.find("_ffffffff#"), std::string::npos);  // the whole id
  EXPECT_EQ(pair.agent->GetPcoipName(), text);
  pair.agent->SetSideChannelHandle(5);
  ASSERT_TRUE(pair.agent->GeneratePCoIPSideChanName(name));
  EXPECT_EQ(std::string(name).substr(0, 17), "RPC#AVeryLongCom#");
}

}  // namespace
}  // namespace kyx

namespace kyx {
namespace {

// Across the mode boundary, over a TCP side channel's framing: the raw end
// (this test on the transport, as an application whose side channel was
// switched to stream data) writes messages with GetHeaderTail around its
// data, which the framed end takes as one-way requests; the contexts the
// framed end sends are parsed raw with GetDataSize and GetDataInfo. The
// framing calls are the framed end's own (the same options and secret as
// its peer's would have). MiniRPC on (MiniRPC frames) and off (emulated
// context frames), each with the integrity check on and off.
TEST(SideChannelStreamData, RawAtOneEndFramedAtTheOther) {
  struct Case {
    bool miniRpc;
    bool integrity;
  };
  for (const Case c :
       {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::string(c.miniRpc ? "MiniRPC" : "no MiniRPC") +
                 (c.integrity ? ", integrity" : ", no integrity"));
    RegistryRoots roots;
    if (!c.integrity) {
      RegistryRoots::SetString("Software\\Tarvex, Inc.\\Tarvex loopsd", "dataIntegrityCheckEnabled",
                               "FALSE");
    }
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(
        pair.Make(c.miniRpc ? kCapMiniRpc : 0, true, kSideChannelTcp, "RPC#loopsd#1"));
    SideChannelConnection& framed = *pair.agent;
    ASSERT_EQ(framed.IntegrityCheck(), c.integrity);
    SharedSecret secret;
    ASSERT_TRUE(framed.GenerateSharedSecret(&secret));
    ASSERT_TRUE(framed.Connect());
    char name[kASockSideChanNameSize];
    framed.GenerateASockSideChanName(name);
    PCoIPVChanAPI raw = pair.loop.Record(1);
    uint32_t handle = 0;
    ASSERT_EQ(CallVChanOpen(&raw, name, 1, 2, 0, nullptr, nullptr, &handle), 0);
    ASSERT_TRUE(
        pair.agentChannel.WaitFor([](RecordingChannel& r) { return !r.connected.empty(); }));

    constexpr uint32_t kMessages = 3;
    auto rawSize = [](uint32_t i) { return 1000 + 517 * i; };
    for (uint32_t i = 0; i < kMessages; ++i) {
      std::vector<uint8_t> data = Pattern(i, rawSize(i));
      const uint32_t size = static_cast<uint32_t>(data.size());
      uint32_t headerSize = 0, tailSize = 0, sequence = 0;
      ASSERT_TRUE(framed.GetHeaderTailSize(kCapMiniRpc, size, &headerSize, &tailSize));
      if (c.miniRpc) {
        // The MiniRPC header, with the hash field when checked.
        EXPECT_EQ(headerSize, c.integrity ? 56u : 24u);
        EXPECT_EQ(tailSize, 0u);
      } else {
        // The emulated context around the data, behind the preamble when
        // checked.
        EXPECT_GT(headerSize, (c.integrity ? 128u : 0u) + 24u);
      }
      std::vector<uint8_t> message(headerSize + size + tailSize);
      RpcBlob blob{size, data.data()};
      ASSERT_TRUE(framed.GetHeaderTail(kCapMiniRpc, &sequence, 40 + i, &blob, message.data(),
                                       headerSize, message.data() + headerSize + size, tailSize));
      std::memcpy(message.data() + headerSize, data.data(), size);
      uint32_t sent = 0;
      ASSERT_EQ(CallVChanSend(&raw, handle, message.data(), static_cast<uint32_t>(message.size()),
                              &sent, 0),
                0);
      ASSERT_EQ(sent, message.size());
    }
    ASSERT_TRUE(pair.agentChannel.WaitFor(
        [&](RecordingChannel& r) { return r.received.size() == kMessages; }));
    for (uint32_t i = 0; i < kMessages; ++i) {
      ChannelCtx* got = pair.agentChannel.received[i].get();
      EXPECT_EQ(got->GetType(), kCtxTypeOneWay);
      EXPECT_EQ(got->GetCommand(), 40 + i);
      std::vector<uint8_t> expected = Pattern(i, rawSize(i));
      ASSERT_EQ(got->GetParamCount(), 1u);
      Variant* blob = got->GetParam(0);
      ASSERT_NE(blob, nullptr);
      ASSERT_EQ(blob->value.blob.size, expected.size());
      EXPECT_EQ(std::memcmp(blob->value.blob.data, expected.data(), expected.size()), 0);
    }

    auto framedSize = [](uint32_t i) { return 300 + 211 * i; };
    for (uint32_t i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(framed.Send(MakeContext(i, framedSize(i), true, 0)));
    }
    std::vector<uint8_t> wire;
    size_t at = 0;
    for (uint32_t i = 0; i < kMessages; ++i) {
      const uint32_t minimal = framed.GetMinimalSize();
      EXPECT_EQ(minimal, !c.miniRpc && c.integrity ? 152u : 24u);
      uint32_t total = 0;
      for (int tries = 0; tries < 500; ++tries) {
        wire = pair.loop.Tap(0);
        if (wire.size() >= at + minimal) {
          total = framed.GetDataSize(wire.data() + at);
          if (total >= minimal && wire.size() >= at + total) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GE(wire.size(), at + total) << "message " << i;
      ASSERT_GT(total, minimal);
      uint32_t sequence = 0, type = 0, command = 0;
      uint8_t transformed = 0;
      RpcBlob payload{0, nullptr};
      ASSERT_TRUE(
          framed.GetDataInfo(wire.data() + at, &sequence, &type, &command, &transformed, &payload));
      EXPECT_EQ(type, kCtxTypeRequest);
      EXPECT_EQ(command, i);
      std::vector<uint8_t> expected = Pattern(i, framedSize(i));
      ASSERT_EQ(payload.size, expected.size());
      EXPECT_EQ(std::memcmp(payload.data, expected.data(), expected.size()), 0);
      if (transformed != 0) std::free(payload.data);
      at += total;
    }
    EXPECT_EQ(at, wire.size());
    CallVChanClose(&raw, handle, 0, 0);
  }
}

}  // namespace
}  // namespace kyx
