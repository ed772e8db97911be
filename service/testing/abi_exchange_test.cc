// Two processes talk RPC only through the service's tables: this test
// process is the client (the PCoIP client host's table), a child process
// (abi_exchange_agent) the agent (libpcoip_vchan.so through the loader).
// Each side makes its channel and then uses nothing but the tables that the
// query interface hands out: dispatcher set-up, connect, objects, contexts,
// variants, deferred replies, local jobs and one-way requests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel.h"
#include "channel/testing/captured_log.h"
#include "platform/process.h"
#include "service/testing/abi_tables.h"
#include "tests/support/two_process_session.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using testing::AbiTables;

constexpr uint32_t kSession = 9;

// What the client expects back for each echo request, and what came.
struct Expected {
  std::string text;
  std::vector<uint8_t> bytes;
  int64_t tag;
};

struct ClientState {
  AbiTables t;
  std::map<uint32_t, Expected> pending;  // by sequence number
  uint32_t repliesRight = 0;
  uint32_t repliesWrong = 0;
  uint32_t aborted = 0;
  uint32_t pingsAnswered = 0;
  int64_t agentReport = -1;
  uint32_t peerObjectsSeen = 0;
  std::vector<int32_t> channelStates;  // as the channel notify sink heard them
  uint64_t sinkUserData = 0;
};

ClientState* gClient = nullptr;  // the C callbacks' view of the running test

// A reply to an echo: return code = seq; the values come back in order:
// seq, text, bytes, then the named "tag", then "from" = "agent".
void OnEchoDone(void*, uint32_t, KYXRPC_ChannelCtx* reply) {
  AbiTables& t = gClient->t;
  uint32_t seq = t.ctx.Context_GetReturnCode(reply);
  auto it = gClient->pending.find(seq);
  bool right = it != gClient->pending.end() && t.ctx.Context_GetReturnValCount(reply) == 5;
  KYX_RPC_VARIANT v;
  t.var.Variant_Init(&v);
  char name[16];
  if (right) {
    right = t.ctx.Context_GetReturnVal(reply, 0, &v) && v.type == KYX_VT_UI4 && v.value.ui4 == seq;
    right = right && t.ctx.Context_GetReturnVal(reply, 1, &v) && v.type == KYX_VT_STRING &&
            it->second.text == v.value.str;
    right = right && t.ctx.Context_GetReturnVal(reply, 2, &v) && v.type == KYX_VT_BLOB &&
            v.value.blob.size == it->second.bytes.size() &&
            (v.value.blob.size == 0 ||
             std::memcmp(v.value.blob.data, it->second.bytes.data(), v.value.blob.size) == 0);
    right = right && t.ctx.Context_GetNamedReturnVal(reply, 3, name, sizeof(name), &v) &&
            std::strcmp(name, "tag") == 0 && v.type == KYX_VT_I8 && v.value.i8 == it->second.tag;
    right = right && t.ctx.Context_GetNamedReturnVal(reply, 4, name, sizeof(name), &v) &&
            std::strcmp(name, "from") == 0 && v.type == KYX_VT_STRING &&
            std::strcmp(v.value.str, "agent") == 0;
  }
  t.var.Variant_Clear(&v);
  if (it != gClient->pending.end()) gClient->pending.erase(it);
  ++(right ? gClient->repliesRight : gClient->repliesWrong);
}

void OnEchoAbort(void*, uint32_t, KYX_BOOL, uint32_t) {
  ++gClient->aborted;
}

// The agent's requests: "ping" (answer: return code seq + 1, value seq) and
// the one-way "report" with the agent's tally.
void OnInvoke(void*, KYXRPC_ChannelCtx* request, KYXRPC_ChannelObj*) {
  AbiTables& t = gClient->t;
  std::string command = t.NamedCommand(request);
  KYX_RPC_VARIANT v;
  t.var.Variant_Init(&v);
  t.ctx.Context_GetParam(request, 0, &v);
  if (command == testing::kPingCommand) {
    t.ctx.Context_AppendReturnVal(request, &v);
    t.ctx.Context_SetReturnCode(request, v.value.ui4 + 1);
    ++gClient->pingsAnswered;
  } else if (command == testing::kReportCommand) {
    gClient->agentReport = v.value.ui4;
  }
  t.var.Variant_Clear(&v);
}

void OnChannelState(void* userData, int32_t current, int32_t, void*) {
  gClient->sinkUserData = reinterpret_cast<uintptr_t>(userData);
  gClient->channelStates.push_back(current);
}

void OnPeerObject(void*, const char* name, void*) {
  if (name != nullptr && std::strcmp(name, testing::kObjectName) == 0) ++gClient->peerObjectsSeen;
}

class AbiExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(session_.Create("kyx_abi_", PCOIP_VCHAN_LIBRARY, kSession));
#ifdef KYX_PRELOAD_FOR_SANITIZER
    // The plain-C agent loads libtirpc only with the service; the
    // sanitizer's XDR interceptors need it from the start.
    session_.AddAgentEnv("LD_PRELOAD=" KYX_PRELOAD_FOR_SANITIZER);
    session_.AddAgentEnv("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
#ifdef KYX_LSAN_SUPPRESSIONS
    session_.AddAgentEnv("LSAN_OPTIONS=suppressions=" KYX_LSAN_SUPPRESSIONS);
#endif
    // The service started by the plain-C agent logs into the test folder.
    fs::create_directory(session_.root() / "logs");
    WriteServiceString("logDirectory", (session_.root() / "logs").string());
    WriteServiceString("logLevel", "DEBUG");

    ASSERT_NO_FATAL_FAILURE(session_.StartHost());
    record_ = session_.HostRecord();
    Channel::Channel_Init(&record_, nullptr);
    gClient = &state_;
    ASSERT_TRUE(state_.t.Load("abi-client"));
  }

  void TearDown() override {
    gClient = nullptr;
    session_.StopHost();
    if (HasFailure() || getenv("ABI_DEBUG") != nullptr) {
      for (const auto& entry : fs::directory_iterator(session_.root() / "logs")) {
        std::ifstream in(entry.path());
        std::cerr << "--- " << entry.path() << "\n" << in.rdbuf() << "\n";
      }
    }
    session_.Close();
  }

  void WriteServiceString(const std::string& name, const std::string& value) {
    testing::WriteMachineString("SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService", name, value);
  }

  template <typename Done>
  bool PumpUntil(Done done, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      state_.t.ch.Channel_TimedPoll(20);
    }
    return true;
  }

  bool SendEcho(KYXRPC_ChannelObj* object, uint32_t seq, std::mt19937* random) {
    AbiTables& t = state_.t;
    Expected expected;
    expected.text = "text-" + std::to_string(seq) + std::string((*random)() % 64, 'x');
    expected.bytes.resize((*random)() % 4096);
    for (uint8_t& b : expected.bytes) b = static_cast<uint8_t>((*random)());
    expected.tag = -static_cast<int64_t>(seq) * 1000003;

    KYXRPC_ChannelCtx* context = nullptr;
    if (!t.obj.ChannelObj_CreateContext(object, &context)) return false;
    KYX_RPC_VARIANT v;
    t.var.Variant_Init(&v);
    RpcBlob blob{static_cast<uint32_t>(expected.bytes.size()), expected.bytes.data()};
    bool ok = t.ctx.Context_SetNamedCommand(context, testing::kEchoCommand) &&
              t.var.Variant_SetUI4(&v, seq) && t.ctx.Context_AppendParam(context, &v) &&
              t.var.Variant_SetString(&v, expected.text.c_str()) &&
              t.ctx.Context_AppendParam(context, &v) && t.var.Variant_SetBlob(&v, &blob) &&
              t.ctx.Context_AppendParam(context, &v) && t.var.Variant_SetI8(&v, expected.tag) &&
              t.ctx.Context_AppendNamedParam(context, "tag", &v);
    t.var.Variant_Clear(&v);
    static const ::_KYXRPC_RequestCallback callback = {1, OnEchoDone, OnEchoAbort};
    state_.pending[seq] = expected;
    if (!ok || !t.obj.ChannelObj_Invoke(object, context, &callback, nullptr)) {
      state_.pending.erase(seq);
      t.obj.ChannelObj_DestroyContext(context);
      return false;
    }
    return true;
  }

  void Exchange(std::vector<std::string> argv, std::string (*name)(uint32_t agentPid));

  testing::TwoProcessSession session_;
  PCoIPVChanAPI record_;
  ClientState state_;
};

// Runs the exchange with the agent program `argv` (its last argument, the
// request count, is added here); `name` gives the main channel's name once
// the agent's process id is known.
void AbiExchangeTest::Exchange(std::vector<std::string> argv,
                               std::string (*name)(uint32_t agentPid)) {
  constexpr uint32_t kCount = 40;
  AbiTables& t = state_.t;
  testing::CapturedLog log(getenv("ABI_DEBUG") ? kLogTrace : kLogError);
  platform::ChildProcess agent;
  argv.push_back(std::to_string(kCount));
  ASSERT_EQ(session_.Spawn(argv, &agent), platform::kErrorSuccess);
  Channel channel("abi-client");
  channel.Init(name(agent.pid()), 0);
  auto* handle = reinterpret_cast<KYXService_Channel*>(&channel);

  ASSERT_TRUE(t.ch.Channel_ThreadInitialize(handle, 0));
  static const ::_KYXService_ChannelNotifySink sink = {nullptr, nullptr, OnChannelState,
                                                       OnPeerObject};
  uint32_t sinkId = 0;
  ASSERT_TRUE(t.ch.Channel_RegisterChannelNotifySink(&sink, 0x5EED, &sinkId));
  EXPECT_EQ(t.ch.Channel_GetSessionType(), KYX_SESSION_TYPE_PCOIP);

  ASSERT_TRUE(t.ch.Channel_Connect());
  EXPECT_FALSE(t.ch.Channel_Connect());  // no longer disconnected
  ASSERT_TRUE(PumpUntil([&] { return t.ch.Channel_GetChannelState() == KYX_STATE_CONNECTED; }, 60))
      << [&] {
           std::string all;
           for (const std::string& line : log.Lines()) all += line + "\n";
           return all;
         }();

  static const ::_KYXRPC_ObjectNotifySink objectSink = {1, OnInvoke, nullptr};
  KYXRPC_ChannelObj* object = nullptr;
  ASSERT_TRUE(
      t.obj.Channel_CreateChannelObject(testing::kObjectName, &objectSink, nullptr, 0, &object));
  ASSERT_TRUE(PumpUntil(
      [&] { return t.obj.ChannelObj_GetObjectState(object) == KYX_OBJECT_STATE_CONNECTED; }, 60));
  EXPECT_EQ(t.obj.ChannelObj_GetObjectStateByName(testing::kObjectName),
            KYX_OBJECT_STATE_CONNECTED);
  char name[32];
  uint32_t size = sizeof(name);
  EXPECT_TRUE(t.obj.ChannelObj_GetObjectName(object, name, &size));
  EXPECT_STREQ(name, testing::kObjectName);

  std::mt19937 random(20261226);
  for (uint32_t seq = 1; seq <= kCount; ++seq) ASSERT_TRUE(SendEcho(object, seq, &random));
  ASSERT_TRUE(PumpUntil(
      [&] {
        return state_.repliesRight + state_.repliesWrong + state_.aborted == kCount &&
               state_.agentReport >= 0;
      },
      120));
  EXPECT_EQ(state_.repliesRight, kCount);
  EXPECT_EQ(state_.repliesWrong, 0u);
  EXPECT_EQ(state_.aborted, 0u);
  EXPECT_EQ(state_.pingsAnswered, kCount);
  EXPECT_EQ(state_.agentReport, static_cast<int64_t>(kCount));

  // A one-way "quit" ends the agent.
  KYXRPC_ChannelCtx* quit = nullptr;
  ASSERT_TRUE(t.obj.ChannelObj_CreateContext(object, &quit));
  KYX_RPC_VARIANT on;
  t.var.Variant_Init(&on);
  t.var.Variant_SetUI4(&on, 1);
  ASSERT_TRUE(t.ctx.Context_SetNamedCommand(quit, testing::kQuitCommand));
  ASSERT_TRUE(t.ctx.Context_SetOps(quit, KYX_CONTEXT_OP_ONE_WAY, &on));
  ASSERT_TRUE(t.obj.ChannelObj_Invoke(object, quit, nullptr, nullptr));
  ASSERT_TRUE(PumpUntil([&] { return agent.Wait(0); }, 60));
  int code = -1;
  ASSERT_TRUE(agent.ExitCode(&code));
  EXPECT_EQ(code, 0);
  // The agent's exit closes the main channel; the sink hears it.
  EXPECT_TRUE(
      PumpUntil([&] { return t.ch.Channel_GetChannelState() == KYX_STATE_DISCONNECTED; }, 60));
  // (Whether the peer's object is announced before ours exists, and so
  // reaches onPeerObjectCreated, depends on timing: not checked.)
  EXPECT_EQ(state_.sinkUserData, 0x5EEDu);
  auto heard = [&](int32_t state) {
    return std::find(state_.channelStates.begin(), state_.channelStates.end(), state) !=
           state_.channelStates.end();
  };
  EXPECT_TRUE(heard(KYX_STATE_CONNECTED));
  EXPECT_TRUE(PumpUntil([&] { return heard(KYX_STATE_DISCONNECTED); }, 60));

  EXPECT_TRUE(t.obj.Channel_DestroyChannelObject(object));
  EXPECT_TRUE(t.ch.Channel_UnregisterChannelNotifySink(sinkId));
  EXPECT_TRUE(t.ch.Channel_ThreadUninitialize());
  channel.Stop();
}

TEST_F(AbiExchangeTest, RequestsBothWaysWithAnAgentLinkedToTheCore) {
  Exchange({ABI_EXCHANGE_AGENT}, [](uint32_t) { return std::string(testing::kChannelName); });
}

// The agent is plain C: dlopen of the library, the agent start-up export,
// then the tables only. Its channel is named after token, process and
// session.
TEST_F(AbiExchangeTest, RequestsBothWaysWithAPlainCAgentThroughTheStartUpExport) {
  Exchange({ABI_C_AGENT, KYX_SERVICE_LIBRARY}, [](uint32_t pid) {
    char name[64];
    std::snprintf(name, sizeof(name), "RPC#abi#%04d_%04d", static_cast<int>(pid),
                  static_cast<int>(kSession));
    return std::string(name);
  });
}

}  // namespace
}  // namespace kyx
