// Two processes over a second PCoIP virtual channel of the PCoIP host: this
// test process is the client end of the side channel (the client host's
// table), a child (side_channel_agent) the agent end (libpcoip_vchan.so
// through the loader). The handshake, contexts both ways, and the peer
// going away mid-frame or with its channel dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "sidechannel/side_channel_connection.h"
#include "sidechannel/testing/loopback_vchan.h"
#include "tests/side_channel/side_channel_messages.h"
#include "tests/support/two_process_session.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using testing::RecordingChannel;

constexpr uint32_t kSession = 9;

class SideChannelTwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(session_.Create("kyx_sidechan_", PCOIP_VCHAN_LIBRARY, kSession));
    ASSERT_NO_FATAL_FAILURE(session_.StartHost());
  }
  void TearDown() override {
    if (connection_ != nullptr) connection_->Close();
    connection_ = nullptr;
    channel_.reset();
    session_.Close();
  }

  // Starts the agent, waits for its name and secret, and opens and proves
  // our end.
  void Start(platform::ChildProcess* agent, const std::vector<std::string>& args) {
    fs::remove(session_.StatusPath());
    std::vector<std::string> argv = {SIDE_CHANNEL_AGENT, session_.StatusPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(session_.Spawn(argv, agent), platform::kErrorSuccess);
    std::string line;
    for (int i = 0; i < 2000 && line.rfind("ready ", 0) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      line = session_.StatusLine();
    }
    std::string name;
    SharedSecret secret;
    ASSERT_TRUE(testing::ParseReadyLine(line, &name, &secret)) << line;
    name_ = name;
    channel_ = std::make_unique<RecordingChannel>(3);
    channel_->SetSharedSecret(secret);
    PCoIPVChanAPI record = session_.HostRecord();
    connection_ =
        CreateSideChannelConnection(channel_.get(), testing::kSideChannelTestName, "RPC#sidechan",
                                    kSideChannelPcoip, 0x8 | 0x800, &record, nullptr, nullptr);
    ASSERT_TRUE(connection_ != nullptr);
    connection_->SetSideChannelHandle(4);
    connection_->SetObjectHandle(testing::kSideChannelTestObject);
    connection_->SetOpenConfig(kSideChannelCfgPrioMedEvent);
    connection_->SetPcoipName(name);
    ASSERT_TRUE(connection_->Connect());
    ASSERT_TRUE(connection_->SendSharedSecret(&secret));
    WipeSecret(&secret);
    ASSERT_TRUE(channel_->WaitFor([](RecordingChannel& c) { return !c.connected.empty(); }, 30000));
  }

  bool Failed(uint32_t ms = 20000) {
    return channel_->WaitFor([](RecordingChannel& c) { return !c.failed.empty(); }, ms);
  }

  testing::TwoProcessSession session_;
  std::unique_ptr<RecordingChannel> channel_;
  RCPtr<SideChannelConnection> connection_;
  std::string name_;
};

TEST_F(SideChannelTwoProcessTest, HandshakeThenTenThousandContextsEachWay) {
  constexpr uint32_t kCount = 10000;
  platform::ChildProcess agent;
  ASSERT_NO_FATAL_FAILURE(Start(&agent, {"echo", std::to_string(kCount)}));
  EXPECT_TRUE(connection_->HasReceiveEvent());
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(connection_->Send(testing::MakeMessage(0, i)));
  ASSERT_TRUE(
      channel_->WaitFor([&](RecordingChannel& c) { return c.received.size() >= kCount; }, 120000));
  ASSERT_TRUE(session_.WaitStatus("done 0")) << session_.StatusLine();
  channel_->WaitFor(
      [&](RecordingChannel& c) {
        EXPECT_EQ(c.received.size(), kCount);
        for (uint32_t i = 0; i < c.received.size(); ++i) {
          EXPECT_TRUE(testing::MatchesMessage(c.received[i].get(), 1, i)) << i;
        }
        EXPECT_TRUE(c.failed.empty());
        return true;
      },
      0);
  // Our close is the agent's failure report; it exits 0.
  EXPECT_TRUE(connection_->Close());
  ASSERT_TRUE(agent.Wait(30000));
  int code = -1;
  ASSERT_TRUE(agent.ExitCode(&code));
  EXPECT_EQ(code, 0);
}

// The agent killed with a frame half sent: we report the failure, both our
// threads end (also when the report closes us from our own thread), and
// nothing is left behind.
TEST_F(SideChannelTwoProcessTest, AgentKilledMidFrame) {
  platform::ChildProcess agent;
  ASSERT_NO_FATAL_FAILURE(Start(&agent, {"midframe"}));
  ASSERT_TRUE(session_.WaitStatus("sent"));
  std::atomic<bool> closedFromOwnThread{false};
  RCPtr<SideChannelConnection> self = connection_;
  channel_->onFailed = [&, self](uint32_t) {
    // The report arrives on the side channel's queue thread.
    closedFromOwnThread = self->Close();
  };
  agent.Kill();
  ASSERT_TRUE(agent.Wait(10000));
  ASSERT_TRUE(Failed());
  for (int i = 0; i < 500 && !closedFromOwnThread; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closedFromOwnThread);
  channel_->onFailed = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(connection_->GetTransportHandle(), 0u);
  channel_->WaitFor(
      [](RecordingChannel& c) {
        EXPECT_TRUE(c.received.empty());
        return true;
      },
      0);
  self = nullptr;
}

// The host drops the side channel while the agent streams: both ends report
// the failure and end.
TEST_F(SideChannelTwoProcessTest, DroppedChannelFailsBothEnds) {
  platform::ChildProcess agent;
  ASSERT_NO_FATAL_FAILURE(Start(&agent, {"stream"}));
  ASSERT_TRUE(channel_->WaitFor([](RecordingChannel& c) { return c.received.size() > 100; }));
  ASSERT_TRUE(session_.host()->DropChannel(name_));
  ASSERT_TRUE(Failed());
  ASSERT_TRUE(session_.WaitStatus("failed"));
  ASSERT_TRUE(agent.Wait(30000));
  int code = -1;
  ASSERT_TRUE(agent.ExitCode(&code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(connection_->Close());
  // What arrived before the drop arrived whole and in order.
  channel_->WaitFor(
      [](RecordingChannel& c) {
        for (uint32_t i = 0; i < c.received.size(); ++i) {
          EXPECT_TRUE(testing::MatchesMessage(c.received[i].get(), 1, i % 1000)) << i;
        }
        return true;
      },
      0);
}

}  // namespace
}  // namespace kyx
