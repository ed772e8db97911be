// Two processes exchange framed contexts over one main virtual channel: this
// test process is the client (the PCoIP client host's table), a child
// process (main_channel_agent) the agent (libpcoip_vchan.so through the
// loader).
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel_connection.h"
#include "channel/testing/captured_log.h"
#include "platform/process.h"
#include "tests/main_channel/echo_exchange.h"
#include "tests/main_channel/test_owner.h"
#include "tests/support/two_process_session.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using testing::TestOwner;

constexpr char kChannelName[] = "RPC#main";
constexpr uint32_t kSession = 7;

// One session (a private session folder and registry, the client host, the
// vendor's library installed where the machine root says) and our end of
// the main channel.
class MainChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(session_.Create("kyx_mainchan_", PCOIP_VCHAN_LIBRARY, kSession));
    ASSERT_NO_FATAL_FAILURE(session_.StartHost());
    owner_ = std::make_unique<TestOwner>(session_.HostRecord());
    received_ = std::make_unique<testing::ReceivedContexts>(owner_.get());
    connection_ =
        std::make_unique<ChannelConnection>(owner_.get(), kChannelName, kConnectionTypeVChan);
    connection_->Init("");
  }

  void TearDown() override {
    if (connection_) {
      connection_->CloseChannel(1, 0);
      connection_->Shutdown();
      connection_.reset();
    }
    owner_.reset();
    session_.Close();
  }

  // Starts the agent in `mode` and opens our end of the channel.
  void StartAgent(platform::ChildProcess* agent, const std::vector<std::string>& args) {
    fs::remove(session_.StatusPath());
    std::vector<std::string> argv = {MAIN_CHANNEL_AGENT, session_.StatusPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    uint32_t connectedBefore = owner_->ConnectedCount();
    ASSERT_EQ(session_.Spawn(argv, agent), platform::kErrorSuccess);
    ASSERT_TRUE(connection_->Connect(kChannelName, vchan::kCfgPrioMed | vchan::kCfgGenRecvRdy, 1));
    // Connected at least once: the bad-header agent's frame may close the
    // channel again before this thread looks.
    ASSERT_TRUE(owner_->WaitConnectedAfter(connectedBefore));
  }

  // A full exchange: `count` contexts each way, checked for loss,
  // duplication, reordering and content.
  void Exchange(uint32_t count, uint32_t seed, uint32_t maxSize) {
    platform::ChildProcess agent;
    ASSERT_NO_FATAL_FAILURE(StartAgent(
        &agent, {"echo", std::to_string(count), std::to_string(seed), std::to_string(maxSize)}));
    ASSERT_NO_FATAL_FAILURE(
        testing::ExchangeEchoStreams(connection_.get(), received_.get(), count, seed, maxSize));
    ASSERT_NO_FATAL_FAILURE(testing::QuitAgent(connection_.get(), &agent));
    ASSERT_TRUE(owner_->WaitChannelState(kChannelStateDisconnected));
  }

  testing::TwoProcessSession session_;
  std::unique_ptr<TestOwner> owner_;
  std::unique_ptr<testing::ReceivedContexts> received_;
  std::unique_ptr<ChannelConnection> connection_;
};

TEST_F(MainChannelTest, ThousandsOfContextsBothWays) {
  Exchange(3000, 11, 16384);
}

TEST_F(MainChannelTest, PeerKilledMidFrameThenReconnect) {
  {
    platform::ChildProcess agent;
    ASSERT_NO_FATAL_FAILURE(StartAgent(&agent, {"midframe"}));
    ASSERT_TRUE(session_.WaitStatus("sent"));
    agent.Kill();
    ASSERT_TRUE(agent.Wait(30000));
  }
  // The survivor sees the close and drops the partial frame it held.
  ASSERT_TRUE(owner_->WaitChannelState(kChannelStateDisconnected));
  EXPECT_TRUE(received_->Take(0, 0).empty());
  // A new agent on the same connection: the next stream starts clean.
  Exchange(200, 5, 4096);
}

int64_t CpuNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A connected channel without traffic costs no measurable CPU on either
// end: threads whose waits spin while messages come quickly sleep at once
// when nothing comes.
TEST_F(MainChannelTest, IdleConnectedChannelUsesNoMeasurableCpu) {
  platform::ChildProcess agent;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&agent, {"idle"}));
  // Some traffic first, so that the threads have spun, then quiet.
  for (uint32_t seq = 0; seq < 200; ++seq) {
    ASSERT_TRUE(connection_->Send(testing::MakeMessage(testing::kCmdAgent, seq, {1, 2, 3})));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  clockid_t agentClock{};
  ASSERT_EQ(clock_getcpuclockid(static_cast<pid_t>(agent.pid()), &agentClock), 0);
  const int64_t self0 = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
  const int64_t agent0 = CpuNs(agentClock);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double wall =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double self = static_cast<double>(CpuNs(CLOCK_PROCESS_CPUTIME_ID) - self0);
  const double peer = static_cast<double>(CpuNs(agentClock) - agent0);
  std::printf("idle for %.1f s: this process used %.2f ms of CPU, the agent %.2f ms\n", wall / 1e9,
              self / 1e6, peer / 1e6);
  EXPECT_LT(self / wall, 0.01) << "this process used " << self / 1e6 << " ms of CPU";
  EXPECT_LT(peer / wall, 0.01) << "the agent used " << peer / 1e6 << " ms of CPU";
  EXPECT_EQ(owner_->ChannelState(), kChannelStateConnected);
  testing::QuitAgent(connection_.get(), &agent);
}

// Written frames' storage is kept for the frames that follow (up to 8 MiB),
// so that a burst of large frames does not live in fresh memory; a
// connection that has gone idle gives back all but 1 MiB of it.
TEST_F(MainChannelTest, StorageKeptForABurstIsGivenBackWhenIdle) {
  // Queued before the channel opens: all of the burst is encoded before any
  // of it is written, so every written frame's storage comes back unused.
  constexpr uint32_t kFrames = 300;  // about 19 MiB
  const std::vector<uint8_t> blob(64 * 1024, 0x5A);
  for (uint32_t seq = 0; seq < kFrames; ++seq) {
    ASSERT_TRUE(
        connection_->Send(testing::MakeMessage(testing::kCmdAgent, seq, blob, kCtxTypeOneWay)));
  }
  platform::ChildProcess agent;
  ASSERT_NO_FATAL_FAILURE(StartAgent(&agent, {"idle"}));
  ASSERT_EQ(owner_->TakeCompleted(kFrames, 60000).size(), kFrames);
  const size_t afterBurst = connection_->KeptSendStorageBytes();
  EXPECT_GT(afterBurst, size_t{4} << 20);
  EXPECT_LE(afterBurst, size_t{8} << 20);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (connection_->KeptSendStorageBytes() > (size_t{1} << 20) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(connection_->KeptSendStorageBytes(), size_t{1} << 20);
  EXPECT_EQ(owner_->ChannelState(), kChannelStateConnected);
  testing::QuitAgent(connection_.get(), &agent);
}

TEST_F(MainChannelTest, BadHeaderClosesTheChannelCleanly) {
  testing::CapturedLog log(kLogError);
  {
    platform::ChildProcess agent;
    ASSERT_NO_FATAL_FAILURE(StartAgent(&agent, {"badheader"}));
    ASSERT_TRUE(owner_->WaitChannelState(kChannelStateDisconnected));
    ASSERT_TRUE(agent.Wait(30000));
    int code = -1;
    ASSERT_TRUE(agent.ExitCode(&code));
    EXPECT_EQ(code, 0);
  }
  EXPECT_TRUE(log.Contains("package received, status is invalid"));
  EXPECT_TRUE(received_->Take(0, 0).empty());
  Exchange(100, 9, 1024);
}

}  // namespace
}  // namespace kyx
