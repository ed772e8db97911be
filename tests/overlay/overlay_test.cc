// Overlay messages between two processes over the PCoIP host: this test
// process is the client (its thread is the channel's dispatcher and owns a
// client-role message manager), overlay_peer_agent the guest. Every message
// goes both ways and is decoded field by field; readiness follows the
// channel object through late starts and a lost session; the pending count
// comes down through responses, aborts and refused sends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/testing/captured_log.h"
#include "kyxService.h"
#include "overlay/client_api.h"
#include "overlay/client_context.h"
#include "overlay/message_mgr.h"
#include "overlay/testing/recording_host.h"
#include "overlay/transport.h"
#include "platform/process.h"
#include "service/query_interface.h"
#include "tests/overlay/overlay_cases.h"
#include "tests/support/two_process_session.h"

namespace kyx {
namespace {

using namespace overlay_test;

constexpr uint32_t kSession = 11;

std::vector<KYXOverlayEvent> gRecords;  // table records, in order
std::vector<std::string> gControls;     // the agent's reports
std::vector<int> gReadiness;            // STATE_CHANGE flags heard

void OnEvent(uint64_t, const KYXOverlayEvent* event) {
  if (event->eventId == KYX_OVERLAY_STATE_CHANGE) {
    gReadiness.push_back(static_cast<int>(event->args.first & 0xFF));
    return;
  }
  std::string control;
  if (IsControl(*event, &control)) {
    gControls.push_back(control);
  } else {
    gRecords.push_back(*event);
  }
}

testing::CapturedLog* gLog = nullptr;  // the running test's log, for failures

void* IdData(uint32_t id) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

class OverlayTwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gRecords.clear();
    gControls.clear();
    gReadiness.clear();
    ASSERT_NO_FATAL_FAILURE(session_.Create("kyx_overlay_", PCOIP_VCHAN_LIBRARY, kSession));
    if (getenv("OVERLAY_DEBUG") != nullptr) session_.AddAgentEnv("OVERLAY_DEBUG=1");
    ASSERT_NO_FATAL_FAILURE(session_.StartHost());
    record_ = session_.HostRecord();
    Channel::Channel_Init(&record_, nullptr);
    GUID channelId = IID_KYXService_ChannelInterface_V3;
    GUID objectId = IID_KYXRPC_ChannelObjectInterface_V4;
    ASSERT_TRUE(KYXService_QueryInterface(&channelId, &ch_));
    ASSERT_TRUE(KYXService_QueryInterface(&objectId, &obj_));
    channel_ = std::make_unique<Channel>("overlay-client");
    ASSERT_TRUE(channel_->Init(kChannelName, 0));
    ASSERT_TRUE(
        ch_.Channel_ThreadInitialize(reinterpret_cast<KYXService_Channel*>(channel_.get()), 0));
  }

  void TearDown() override {
    gLog = nullptr;
    if (manager_ != nullptr) {
      gOverlayHostPluginExiting.store(true);  // no waiting at the end
      KYXOverlayMessageMgr_Exit(manager_);
      gOverlayHostPluginExiting.store(false);
      manager_ = nullptr;
    }
    if (agentRunning_) {
      if (!agent_.Wait(0)) agent_.Kill();
      agent_.Wait(10000);
    }
    session_.host()->SlowLink(0, 0);
    ch_.Channel_ThreadUninitialize();
    if (channel_) channel_->Stop();
    channel_.reset();
    session_.Close();
  }

  template <typename Done>
  bool PumpUntil(Done done, int seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // Reopen the main channel whenever the session is back.
      if (reconnect_ && ch_.Channel_GetConnectionState() == KYX_STATE_CONNECTED &&
          ch_.Channel_GetChannelState() == KYX_STATE_DISCONNECTED) {
        ch_.Channel_Connect();
      }
      ch_.Channel_TimedPoll(20);
    }
    return true;
  }

  void StartAgent() {
    std::vector<std::string> argv = {OVERLAY_PEER_AGENT, session_.StatusPath().string()};
    ASSERT_EQ(session_.Spawn(argv, &agent_), platform::kErrorSuccess);
    agentRunning_ = true;
  }

  void Connect() {
    ASSERT_TRUE(ch_.Channel_Connect());
    ASSERT_TRUE(PumpUntil([&] { return ch_.Channel_GetChannelState() == KYX_STATE_CONNECTED; }));
  }

  void InitManager() { ASSERT_TRUE(KYXOverlayMessageMgr_Init(OnEvent, 3, 0, &manager_)); }

  void WaitReady() {
    ASSERT_TRUE(PumpUntil([&] {
      return KYXOverlayMessageMgr_IsReady(manager_) &&
             session_.StatusLine().rfind("ready=", 0) == 0 &&
             session_.StatusLine() != "ready=0 notready=0";
    })) << "status "
        << session_.StatusLine() << "\n"
        << LogText();
  }

  static std::string LogText() {
    std::string all;
    if (gLog != nullptr) {
      for (const std::string& line : gLog->Lines()) all += line;
    }
    return all;
  }

  bool HeardControl(const std::string& text) {
    for (const std::string& c : gControls) {
      if (c == text) return true;
    }
    return false;
  }

  void QuitAgent() {
    ASSERT_TRUE(SendControl(manager_, "quit"));
    ASSERT_TRUE(PumpUntil([&] { return agent_.Wait(0); }));
    int code = -1;
    ASSERT_TRUE(agent_.ExitCode(&code));
    EXPECT_EQ(code, 0);
    agentRunning_ = false;
  }

  void ExitWithThreePending(bool exiting);

  int32_t Pending() { return KYXOverlayTransport_PendingCount(manager_->transport); }

  testing::TwoProcessSession session_;
  PCoIPVChanAPI record_;
  KYXService_ChannelInterface_V3 ch_;
  KYXRPC_ChannelObjectInterface_V4 obj_;
  std::unique_ptr<Channel> channel_;
  platform::ChildProcess agent_;
  bool agentRunning_ = false;
  bool reconnect_ = false;
  KYXOverlayMessageMgr* manager_ = nullptr;
};

// The client's transport exists before the guest's object: nothing can be
// sent until the peer announces it; then every message goes both ways.
TEST_F(OverlayTwoProcessTest, EveryMessageBothWaysFieldByField) {
  testing::CapturedLog log(kLogDebug);
  gLog = &log;
  ASSERT_NO_FATAL_FAILURE(InitManager());
  EXPECT_FALSE(KYXOverlayMessageMgr_IsReady(manager_));
  ChannelCtx unsent;
  EXPECT_FALSE(KYXOverlayTransport_SendMsg(manager_->transport,
                                           reinterpret_cast<KYXRPC_ChannelCtx*>(&unsent)));
  EXPECT_TRUE(log.Contains("(transport not ready)\n"));
  KYXOverlayMessageMgr_WindowVisible(manager_, 1);
  EXPECT_TRUE(log.Contains("|not ready to send WINDOW_VISIBLE overlay(0x1) in context 3\n"));

  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  EXPECT_EQ(gReadiness, std::vector<int>{1});

  // Client to guest.
  ASSERT_TRUE(SendControl(manager_, "expect-table"));
  for (const Case& c : ClientCases()) EXPECT_TRUE(c.send(manager_)) << LogText();
  std::vector<uint8_t> big(1025, 2);
  EXPECT_FALSE(KYXOverlayMessageMgr_SendUserMsg(manager_, 1, big.data(), 1025));
  ASSERT_TRUE(PumpUntil([&] { return !gControls.empty(); })) << session_.StatusLine();
  EXPECT_EQ(gControls[0], "client-table ok");

  // Guest to client.
  ASSERT_TRUE(SendControl(manager_, "send-table"));
  ASSERT_TRUE(PumpUntil([&] { return gControls.size() >= 2; }));
  EXPECT_EQ(gControls[1], "guest-table-sent 0");
  std::vector<Case> cases = GuestCases();
  ASSERT_EQ(gRecords.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "guest case " << i << " "
                                      << KYXOverlayEventToString(cases[i].expected.eventId));
    EXPECT_TRUE(SameRecord(gRecords[i], cases[i].expected));
  }
  // 70 visible rectangles arrive as the first 62 behind the two frames.
  EXPECT_EQ(gRecords.back().clip.nRects, 64);

  // Every request was answered.
  ASSERT_TRUE(PumpUntil([&] { return Pending() == 0; }));
  // A send the channel refuses without an abort (a context that is none)
  // does not leave the count raised.
  alignas(16) unsigned char notAContext[512] = {};
  EXPECT_FALSE(KYXOverlayTransport_SendMsg(manager_->transport,
                                           reinterpret_cast<KYXRPC_ChannelCtx*>(notAContext)));
  EXPECT_TRUE(log.Contains("(Invoke failed)\n"));
  EXPECT_EQ(Pending(), 0);
  ASSERT_NO_FATAL_FAILURE(QuitAgent());
}

// A transport made when the channel is up and the peer's object already
// announced catches up inside Init; a repeated CONNECTED is one ready event.
TEST_F(OverlayTwoProcessTest, LateClientCatchesUpAndRepeatedReadinessIsIgnored) {
  testing::CapturedLog log(kLogDebug);
  gLog = &log;
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(PumpUntil([&] {
    return obj_.ChannelObj_GetObjectStateByName(kOverlayObjectName) == KYX_OBJECT_STATE_PEER_ONLY;
  }));
  ASSERT_NO_FATAL_FAILURE(InitManager());
  EXPECT_TRUE(log.Contains("simulating OnChannelStateChanged() callback\n"));
  EXPECT_TRUE(log.Contains("simulating OnPeerChannelObjectCreated() callback\n"));
  EXPECT_TRUE(log.Contains(" - channel object created\n"));
  ASSERT_NO_FATAL_FAILURE(WaitReady());

  log.Clear();
  OnChannelObjectStateChanged(IdData(manager_->transport->id), nullptr);
  EXPECT_EQ(gReadiness, std::vector<int>{1});
  EXPECT_TRUE(log.Contains("OnTransportStateChanged()|ignoring STATE_CHANGE isReady(true)"));
  ASSERT_NO_FATAL_FAILURE(QuitAgent());
}

// The session goes and comes back: both ends hear "not ready" once, the
// guest makes a new object when its channel is back and both are ready
// again.
TEST_F(OverlayTwoProcessTest, LostSessionEndsReadinessUntilTheChannelIsBack) {
  testing::CapturedLog log(kLogDebug);
  gLog = &log;
  reconnect_ = true;
  ASSERT_NO_FATAL_FAILURE(InitManager());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(WaitReady());

  session_.host()->DisconnectSession();
  ASSERT_TRUE(PumpUntil([&] {
    return !KYXOverlayMessageMgr_IsReady(manager_) && session_.StatusLine() == "ready=1 notready=1";
  })) << session_.StatusLine();
  session_.host()->ConnectSession();
  ASSERT_TRUE(PumpUntil([&] {
    return KYXOverlayMessageMgr_IsReady(manager_) && session_.StatusLine() == "ready=2 notready=1";
  })) << session_.StatusLine()
      << "\n"
      << LogText();
  EXPECT_EQ(gReadiness, (std::vector<int>{1, 0, 1}));

  // The new pair carries messages.
  ASSERT_TRUE(SendControl(manager_, "send-table"));
  ASSERT_TRUE(PumpUntil([&] { return HeardControl("guest-table-sent 0"); }));
  EXPECT_EQ(gRecords.size(), GuestCases().size());
  ASSERT_NO_FATAL_FAILURE(QuitAgent());
}

// Three requests whose responses are held back: the exit waits its ten
// seconds and reports them; while the host plugin exits it does not wait.
void OverlayTwoProcessTest::ExitWithThreePending(bool exiting) {
  testing::CapturedLog log(kLogDebug);
  gLog = &log;
  ASSERT_NO_FATAL_FAILURE(InitManager());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  session_.host()->SlowLink(agent_.pid(), 20000);
  for (uint32_t w = 1; w <= 3; ++w) KYXOverlayMessageMgr_OverlayReady(manager_, w, 0);
  EXPECT_EQ(Pending(), 3);
  uint32_t id = manager_->transport->id;
  gOverlayHostPluginExiting.store(exiting);
  auto start = std::chrono::steady_clock::now();
  KYXOverlayMessageMgr_Exit(manager_);
  manager_ = nullptr;
  gOverlayHostPluginExiting.store(false);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char line[96];
  std::snprintf(line, sizeof(line), "|Transport%u - 3 messages still pending%s\n", id,
                exiting ? " because I'm exiting" : "");
  EXPECT_TRUE(log.Contains(line)) << line;
  if (exiting) {
    EXPECT_LT(seconds, 5.0);
  } else {
    EXPECT_GE(seconds, 9.0);
  }
  // A late answer finds no transport.
  OnMsgDone(IdData(id), 1, nullptr);
  std::snprintf(line, sizeof(line), "|Invalid transport id(%u)", id);
  EXPECT_TRUE(log.Contains(line));
  gLog = nullptr;
}

TEST_F(OverlayTwoProcessTest, ExitWaitsForPendingRequestsAndReportsThem) {
  ExitWithThreePending(false);
}

TEST_F(OverlayTwoProcessTest, ExitWhileTheHostPluginExitsDoesNotWait) {
  ExitWithThreePending(true);
}

// The agent dies with requests in flight: their aborts bring the count to
// 0, and ending the transport then waits for nothing.
TEST_F(OverlayTwoProcessTest, KilledAgentAbortsPendingRequests) {
  testing::CapturedLog log(kLogDebug);
  gLog = &log;
  ASSERT_NO_FATAL_FAILURE(InitManager());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  session_.host()->SlowLink(agent_.pid(), 20000);
  for (uint32_t w = 1; w <= 5; ++w) KYXOverlayMessageMgr_WindowVisible(manager_, w);
  // The guest's role is not ours, but a sender runs on either end.
  EXPECT_EQ(Pending(), 5);
  ::kill(static_cast<pid_t>(agent_.pid()), SIGKILL);
  ASSERT_TRUE(agent_.Wait(10000));
  agentRunning_ = false;
  ASSERT_TRUE(PumpUntil([&] { return Pending() == 0; }));
  EXPECT_TRUE(PumpUntil([&] { return !KYXOverlayMessageMgr_IsReady(manager_); }));
  EXPECT_GE(log.Count(" failed; err=0x"), 5u);
  auto start = std::chrono::steady_clock::now();
  KYXOverlayMessageMgr_Exit(manager_);
  manager_ = nullptr;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}

// The client's remote context over the real channel, on the recording
// host: the agent plays guest messages and reports the answers it heard.
std::vector<std::string> gUserMsgs;  // the agent's reports to the sink

class OverlayClientTwoProcessTest : public OverlayTwoProcessTest {
 protected:
  void StartClient() {
    ASSERT_TRUE(KYXOverlayHostPlugin_Init(host_.table()));
    KYXOverlayClientSink sink{};
    sink.version = KYX_OVERLAY_CLIENT_SINK_V1;
    sink.OnWindowRegistered = [](void*, uint32_t, uint32_t, uint32_t args, KYX_BOOL* reject,
                                 uint32_t* response) {
      *reject = args == 5 ? KYX_TRUE : KYX_FALSE;
      *response = args == 5 ? 5 : 3;
    };
    sink.OnUserMsg = [](void*, uint32_t, uint32_t, const uint8_t* msg, uint32_t length) {
      std::string text(reinterpret_cast<const char*>(msg), length);
      if (text.rfind(kControl, 0) == 0) gUserMsgs.push_back(text.substr(std::strlen(kControl)));
    };
    ASSERT_EQ(KYXOverlayClient_Init_V1(&sink, nullptr, &context_), 0u);
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_TRUE(PumpUntil([&] {
      RCPtr<KYXOverlayClientContext> c = KYXOverlayClientFindContext(context_, false);
      return c && c->manager != nullptr && KYXOverlayMessageMgr_IsReady(c->manager);
    }));
  }

  void TearDown() override {
    KYXOverlayHostPlugin_Exit();
    gUserMsgs.clear();
    OverlayTwoProcessTest::TearDown();
  }

  bool Control(const std::string& text) {
    std::string all = kControl + text;
    return KYXOverlayClient_SendMsg(context_, 0, reinterpret_cast<const uint8_t*>(all.data()),
                                    static_cast<int32_t>(all.size())) == 0;
  }

  std::string Answers() {
    size_t before = gUserMsgs.size();
    if (!Control("answers") || !PumpUntil([&] { return gUserMsgs.size() > before; })) return "?";
    return gUserMsgs.back();
  }

  testing::RecordingHost host_;
  uint32_t context_ = 0;
};

TEST_F(OverlayClientTwoProcessTest, GuestRegistrationsBecomeHostOverlaysAndAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(Control("play 201 0x40 9"));
  ASSERT_TRUE(PumpUntil([&] { return host_.Overlays().size() == 1; }));
  EXPECT_EQ(Answers(), "answers 302:64:4294967295 101:64:3");
  // Rejected by the sink (userArgs 5): answered with its response, nothing
  // left on the host.
  ASSERT_TRUE(Control("play 201 0x41 5"));
  EXPECT_TRUE(
      PumpUntil([&] { return Answers() == "answers 302:64:4294967295 101:64:3 102:65:5"; }));
  EXPECT_EQ(host_.Overlays().size(), 1u);
  // The guest's reports reach the host overlay.
  host_.Clear();
  ASSERT_TRUE(Control("play 203 0x40 1"));
  ASSERT_TRUE(Control("play 211 0x40 100 50"));
  ASSERT_TRUE(PumpUntil([&] { return host_.Overlays().begin()->second.shown; }));
  EXPECT_EQ(host_.Calls(), (std::vector<std::string>{
                               "Hide(1)", "SetClipRegion(1,2,[100 50 110 60],[100 50 110 60])",
                               "SetPosition(1,100,50)", "SetSize(1,320,240)", "Show(1)"}));
  ASSERT_TRUE(Control("play 202 0x40 0"));
  ASSERT_TRUE(PumpUntil([&] { return host_.Overlays().empty(); }));
  EXPECT_EQ(host_.UnknownIds(), 0);
  ASSERT_TRUE(Control("quit"));
  ASSERT_TRUE(PumpUntil([&] { return agent_.Wait(0); }));
  agentRunning_ = false;
}

// The plugin ends while a slowed link holds the context's requests: no
// wait, no sink call afterwards, every host overlay deleted.
TEST_F(OverlayClientTwoProcessTest, PluginExitWithHeldRequestsDoesNotWait) {
  testing::CapturedLog log(kLogDebug);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(Control("play 201 0x40 9"));
  ASSERT_TRUE(PumpUntil([&] { return host_.Overlays().size() == 1; }));
  session_.host()->SlowLink(agent_.pid(), 20000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Control("answers"));
  size_t heard = gUserMsgs.size();
  auto start = std::chrono::steady_clock::now();
  KYXOverlayHostPlugin_Exit();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  EXPECT_TRUE(log.Contains("messages still pending because I'm exiting\n"));
  EXPECT_TRUE(host_.Overlays().empty());
  ch_.Channel_TimedPoll(100);
  EXPECT_EQ(gUserMsgs.size(), heard);
  // The held messages would keep the session's end waiting: the agent goes.
  ::kill(static_cast<pid_t>(agent_.pid()), SIGKILL);
  agent_.Wait(10000);
  agentRunning_ = false;
}

}  // namespace
}  // namespace kyx
