// A session that goes away and comes back while requests are in flight,
// between two processes: this test process runs an agent-style Channel
// whose session monitor follows the PCoIP client host's session, the child
// (endpoint_agent) the peer over libpcoip_vchan.so. The pending requests
// end once each, the monitor marks the session gone and then re-initialises
// the same connection, and a new peer pairs with re-created objects.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/testing/captured_log.h"
#include "hosts/pcoip/client_host.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/utf16.h"
#include "platform/waitable.h"
#include "tests/channel_endpoint/endpoint_protocol.h"
#include "tests/channel_endpoint/endpoint_teardown.h"
#include "tests/channel_endpoint/request_outcome.h"
#include "tests/support/message_pump.h"
#include "tests/support/two_process_session.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using namespace endpoint_test;

using kyx::testing::PumpUntil;

constexpr uint32_t kSession = 13;

// The peer's echo requests to our echo object are answered like its own.
void OnInvoke(void*, void* handle, void*) {
  auto* context = static_cast<ChannelCtx*>(handle);
  if (context->GetCommand() != kCmdEcho) return;
  for (uint32_t i = 0; i < context->GetParamCount(); ++i) {
    context->AppendReturnVal(*context->GetParam(static_cast<int32_t>(i)));
  }
  context->SetReturnCode(100 + context->GetParamCount());
}
void OnObjectState(void*, void*) {}

class SessionChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<testing::CapturedLog>(kLogInfo);
    ASSERT_NO_FATAL_FAILURE(session_.Create("kyx_session_", PCOIP_VCHAN_LIBRARY, kSession));
    ASSERT_NO_FATAL_FAILURE(session_.StartHost());
    PCoIPVChanAPI record = session_.HostRecord();

    // The agent's single-session road: tables, the decided session, Init,
    // the monitor, then the application thread becomes a dispatcher.
    channel_ = std::make_unique<Channel>("session-client");
    ASSERT_TRUE(channel_->SessionChannel_Init(&record, nullptr, nullptr, kSession, nullptr, true));
    ASSERT_EQ(channel_->GetSessionDecidedEvent()->Wait(60000), 0);
    ASSERT_TRUE(channel_->Init(kChannelName, channel_->GetSessionType()));
    ASSERT_TRUE(channel_->StartMonitorSession());
    ASSERT_NE(channel_->ThreadInitialize(), 0u);
    owner_ = platform::CurrentThreadId();
    ASSERT_NO_FATAL_FAILURE(StartAgentAndPair());
  }

  void TearDown() override {
    if (HasFailure()) {
      // What both ends did, for a failure seen only under load.
      int code = -1;
      if (agent_running_ && agent_.Wait(0) && agent_.ExitCode(&code)) {
        std::fprintf(stderr, "agent exited with %d, status \"%s\"\n", code, StatusLine().c_str());
      }
      for (const std::string& line : log_->Lines()) std::fprintf(stderr, "log: %s", line.c_str());
    }
    if (agent_running_) {
      if (echo_ != nullptr && echo_->GetObjectState() == kObjStateConnected) {
        QuitAgent(&agent_, [&](Outcome* quit) { Invoke(echo_, kCmdQuit, quit); });
      } else {
        // The pairing failed: no request of ours reaches the agent.
        agent_.Kill();
        EXPECT_TRUE(agent_.Wait(30000));
      }
    }
    if (channel_) {
      DestroyObjects();
      EndChannel(&channel_);
    }
    session_.Close();
  }

  fs::path Status() const { return session_.StatusPath(); }
  std::string StatusLine() const { return session_.StatusLine(); }

  void StartAgentAndPair() {
    fs::remove(Status());
    std::vector<std::string> argv = {ENDPOINT_AGENT, Status().string()};
    ASSERT_EQ(session_.Spawn(argv, &agent_), platform::kErrorSuccess);
    agent_running_ = true;
    ASSERT_TRUE(channel_->Create());
    ASSERT_TRUE(PumpUntil([&] { return channel_->GetChannelState() == kChannelStateConnected; }));
    _KYXRPC_ObjectNotifySink sink{1, &OnInvoke, &OnObjectState};
    ASSERT_TRUE(channel_->CreateChannelObject(kEchoObject, &sink, this, kScOptAnyThread, &echo_));
    ASSERT_TRUE(channel_->CreateChannelObject(kAgentOnlyObject, &sink, this, 0, &strict_));
    ASSERT_TRUE(PumpUntil([&] {
      return echo_->GetObjectState() == kObjStateConnected &&
             strict_->GetObjectState() == kObjStateConnected && StatusLine() == "paired";
    })) << "echo "
        << echo_->GetObjectState() << " status " << StatusLine();
  }

  void DestroyObjects() {
    if (echo_ != nullptr) channel_->DestroyChannelObject(kEchoObject, true);
    if (strict_ != nullptr) channel_->DestroyChannelObject(kAgentOnlyObject, true);
    echo_ = strict_ = nullptr;
  }

  bool Invoke(ChannelObj* object, uint32_t command, Outcome* outcome, const char* text = nullptr) {
    ChannelCtx* context = object->CreateContext();
    context->SetCommand(command);
    if (text != nullptr) context->AppendParam(Variant(text));
    if (object->SendContextAsRequest(context, &kCallback, outcome)) return true;
    delete context;
    return false;
  }

  std::unique_ptr<testing::CapturedLog> log_;
  kyx::testing::TwoProcessSession session_;
  std::unique_ptr<Channel> channel_;
  platform::ChildProcess agent_;
  bool agent_running_ = false;
  uint32_t owner_ = 0;
  ChannelObj* echo_ = nullptr;
  ChannelObj* strict_ = nullptr;
};

TEST_F(SessionChangeTest, DisconnectAndReconnectWithRequestsInFlight) {
  testing::CapturedLog& log = *log_;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    constexpr int kCount = 4;
    std::vector<Outcome> outcomes(kCount);
    for (Outcome& o : outcomes) ASSERT_TRUE(Invoke(echo_, kCmdHang, &o));
    ASSERT_TRUE(PumpUntil([&] { return StatusLine() == "hang"; }));

    session_.host()->DisconnectSession();
    ASSERT_TRUE(PumpUntil([&] { return AllFinished(outcomes); }));
    for (const Outcome& o : outcomes) {
      EXPECT_EQ(o.aborted, 1);
      EXPECT_EQ(o.done, 0);
      EXPECT_EQ(o.error, kRpcErrorNotConnected);
      EXPECT_EQ(o.thread, owner_);
    }
    // The monitor took the session away; the peer saw its channel close.
    ASSERT_TRUE(PumpUntil([&] { return channel_->GetSessionType() == -1; }));
    ASSERT_TRUE(agent_.Wait(30000));
    agent_running_ = false;

    session_.host()->ConnectSession();
    ASSERT_TRUE(PumpUntil([&] {
      return channel_->GetSessionType() == 0 &&
             channel_->GetConnectionState() == kChannelStateConnected;
    }));
    // The same protocol came back: the connection is kept.
    EXPECT_FALSE(log.Contains("recreate new channelConnection"));
    // The application makes its objects again; a new peer pairs with them
    // over the re-initialised connection.
    DestroyObjects();
    ASSERT_NO_FATAL_FAILURE(StartAgentAndPair());
    Outcome again;
    ASSERT_TRUE(Invoke(echo_, kCmdEcho, &again, "again"));
    ASSERT_TRUE(PumpUntil([&] { return again.finished(); }));
    EXPECT_EQ(again.done, 1);
    // Nothing of the earlier round came twice.
    kyx::testing::PumpMessages(20);
    for (const Outcome& o : outcomes) EXPECT_EQ(o.aborted + o.done, 1);
  }
}

// Objects kept through the gap: announced again when the session returns,
// paired with the new peer, answered both ways; a call made while unpaired
// is refused at once, never left hanging.
TEST_F(SessionChangeTest, KeptObjectsArePairedAgainWhenTheSessionReturns) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    session_.host()->DisconnectSession();
    ASSERT_TRUE(PumpUntil([&] { return channel_->GetSessionType() == -1; }));
    ASSERT_TRUE(agent_.Wait(30000));
    agent_running_ = false;
    ASSERT_TRUE(PumpUntil([&] { return echo_->GetObjectState() == kObjStateDisconnected; }));
    Outcome unpaired;
    EXPECT_FALSE(Invoke(echo_, kCmdEcho, &unpaired, "unpaired"));
    EXPECT_EQ(unpaired.aborted, 1);
    EXPECT_EQ(unpaired.error, kRpcErrorNotConnected);

    session_.host()->ConnectSession();
    ASSERT_TRUE(PumpUntil([&] {
      return channel_->GetSessionType() == 0 &&
             channel_->GetConnectionState() == kChannelStateConnected;
    }));
    // A new peer; our objects are the same ones.
    fs::remove(Status());
    std::vector<std::string> argv = {ENDPOINT_AGENT, Status().string()};
    ASSERT_EQ(session_.Spawn(argv, &agent_), platform::kErrorSuccess);
    agent_running_ = true;
    ASSERT_TRUE(channel_->Create());
    // The peer's request to our kept echo object is answered ("paired").
    ASSERT_TRUE(PumpUntil([&] {
      return echo_->GetObjectState() == kObjStateConnected &&
             strict_->GetObjectState() == kObjStateConnected && StatusLine() == "paired";
    })) << "echo "
        << echo_->GetObjectState() << " status " << StatusLine();
    Outcome again;
    ASSERT_TRUE(Invoke(echo_, kCmdEcho, &again, "again"));
    ASSERT_TRUE(PumpUntil([&] { return again.finished(); }));
    EXPECT_EQ(again.done, 1);
    ASSERT_EQ(again.returns.size(), 1u);
    EXPECT_STREQ(again.returns[0].value.str, "again");
  }
}

}  // namespace
}  // namespace kyx
