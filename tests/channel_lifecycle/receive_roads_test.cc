// The two roads by which a main connection learns of incoming data, over
// the PCoIP host between two processes: this test process is the client
// (the client host's table, a Win32ChannelConnection), a child process
// (main_channel_agent) the agent. The same traffic must arrive complete and
// in order whether the connection reads on its receive thread (opened with
// 0x10, woken by the host's named receive event) or on its connection
// thread (receive-ready events).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/testing/captured_log.h"
#include "channel/win32_channel_connection.h"
#include "hosts/pcoip/client_host.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "tests/main_channel/echo_exchange.h"
#include "tests/main_channel/test_owner.h"
#include "tests/support/two_process_session.h"

namespace kyx {
namespace {

using testing::TestOwner;

constexpr char kChannelName[] = "RPC#main";  // the name the agent opens
constexpr uint32_t kSession = 9;

struct Road {
  const char* label;
  uint32_t flags;
  uint32_t version;
  bool receiveThread;  // whether the connection must read on its own thread
};

void PrintTo(const Road& road, std::ostream* out) {
  *out << road.label;
}

class ReceiveRoadsTest : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(session_.Create("kyx_roads_", PCOIP_VCHAN_LIBRARY, kSession));
    ASSERT_NO_FATAL_FAILURE(session_.StartHost());
    owner_ = std::make_unique<TestOwner>(session_.HostRecord());
    received_ = std::make_unique<testing::ReceivedContexts>(owner_.get());
    connection_.reset(
        CreateWin32ChannelConnection(owner_.get(), kChannelName, kConnectionTypeVChan));
    ASSERT_NE(connection_, nullptr);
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

  // `count` contexts each way through an echoing agent, checked for loss,
  // duplication, reordering and content.
  void Exchange(uint32_t count, uint32_t seed, uint32_t maxSize) {
    const Road& road = GetParam();
    platform::ChildProcess agent;
    std::vector<std::string> argv = {
        MAIN_CHANNEL_AGENT,    session_.StatusPath().string(), "echo",
        std::to_string(count), std::to_string(seed),           std::to_string(maxSize)};
    ASSERT_EQ(session_.Spawn(argv, &agent), platform::kErrorSuccess);
    ASSERT_TRUE(connection_->Connect(kChannelName, road.flags, road.version));
    ASSERT_TRUE(owner_->WaitChannelState(kChannelStateConnected));
    EXPECT_EQ(connection_->RecvThreadId() != 0, road.receiveThread);
    // The host saw the flags of the road: the event bit without receive-ready
    // events, or receive-ready events without the event bit.
    uint32_t cfg = 0;
    ASSERT_EQ(
        connection_->GetInterface()->vchan.get_info(connection_->GetVChanHandle(), nullptr, nullptr,
                                                    nullptr, &cfg, nullptr, nullptr, nullptr),
        0);
    EXPECT_EQ((cfg & vchan::kCfgRecvEvent) != 0, road.receiveThread);
    EXPECT_EQ((cfg & vchan::kCfgGenRecvRdy) != 0, !road.receiveThread);
    ASSERT_NO_FATAL_FAILURE(
        testing::ExchangeEchoStreams(connection_.get(), received_.get(), count, seed, maxSize));
    ASSERT_NO_FATAL_FAILURE(testing::QuitAgent(connection_.get(), &agent));
    ASSERT_TRUE(owner_->WaitChannelState(kChannelStateDisconnected));
  }

  testing::TwoProcessSession session_;
  std::unique_ptr<TestOwner> owner_;
  std::unique_ptr<testing::ReceivedContexts> received_;
  std::unique_ptr<Win32ChannelConnection> connection_;
};

TEST_P(ReceiveRoadsTest, SameTrafficArrivesWhole) {
  Exchange(1500, 21, 16384);
}

TEST_P(ReceiveRoadsTest, ReconnectKeepsExactlyOneReader) {
  Exchange(100, 3, 2048);
  uint32_t first = connection_->RecvThreadId();
  Exchange(100, 4, 2048);
  if (GetParam().receiveThread) {
    // The new thread replaced the old one, which has ended.
    EXPECT_NE(connection_->RecvThreadId(), 0u);
    EXPECT_NE(connection_->RecvThreadId(), first);
  } else {
    EXPECT_EQ(connection_->RecvThreadId(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ReceiveRoadsTest,
    ::testing::Values(Road{"ReceiveThread", vchan::kCfgPrioMed | vchan::kCfgRecvEvent, 1, true},
                      Road{"ReceiveReady", vchan::kCfgPrioMed | vchan::kCfgGenRecvRdy, 1, false},
                      // Version 0 falls back to receive-ready events.
                      Road{"VersionZero", vchan::kCfgPrioMed | vchan::kCfgRecvEvent, 0, false}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.label); });

// The fallbacks of the receive-event road, on a table that cannot name an
// event: the channel is opened with receive-ready events instead.
TEST(ReceiveRoadFallback, MissingEntryFallsBackToReceiveReady) {
  testing::CapturedLog log(kLogDebug);
  PCoIPVChanAPI record;
  PCoIPVChanAPI::Reset(&record);
  VChanInterface table{};
  record = PCoIPVChanAPI::FromTable(table, 1);
  TestOwner owner(record);
  Win32ChannelConnection connection(&owner, "RPC#none", kConnectionTypeVChan);
  // No open entry either: the base connect fails, after the fallback.
  EXPECT_FALSE(connection.Connect("RPC#none", vchan::kCfgPrioMed | vchan::kCfgRecvEvent, 1));
  EXPECT_TRUE(log.Contains("Attention: pcoip_vchan_get_rx_event_name return -511"));
  EXPECT_EQ(connection.RecvThreadId(), 0u);
  EXPECT_FALSE(connection.Connect("RPC#none", vchan::kCfgPrioMed | vchan::kCfgRecvEvent, 0));
  EXPECT_TRUE(log.Contains("Falling back to non event path"));
}

}  // namespace
}  // namespace kyx

namespace kyx {
namespace {

// The receive thread on its own, over a local event.
class ReceiveThreadTest : public ::testing::Test {
 protected:
  ReceiveThreadTest() {
    VChanInterface table{};
    owner_ = std::make_unique<TestOwner>(PCoIPVChanAPI::FromTable(table, 1));
    connection_ = std::make_unique<Win32ChannelConnection>(
        owner_.get(), "RPC#thread", kConnectionTypeVChan, [this] { return streamData_.load(); });
  }
  std::unique_ptr<TestOwner> owner_;
  std::atomic<bool> streamData_{false};
  std::unique_ptr<Win32ChannelConnection> connection_;
  platform::Event recv_{platform::Event::Reset::kAuto};
};

TEST_F(ReceiveThreadTest, StopEventEndsTheThreadWithinOneWait) {
  testing::CapturedLog log(kLogDebug);
  uint32_t id = 0;
  platform::Handle stop;
  ASSERT_TRUE(connection_->StartRecvThread(0, recv_.handle(), &id, &stop));
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(static_cast<bool>(stop));
  EXPECT_TRUE(connection_->StopRecvThread(&id, &stop));
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(static_cast<bool>(stop));
  EXPECT_TRUE(log.Contains("ending"));
  EXPECT_TRUE(log.Contains("Stopping receive thread"));
}

TEST_F(ReceiveThreadTest, RestartStopsTheOldThreadAfterTheNewOneRuns) {
  testing::CapturedLog log(kLogInfo);
  uint32_t id = 0;
  platform::Handle stop;
  ASSERT_TRUE(connection_->StartRecvThread(0, recv_.handle(), &id, &stop));
  uint32_t first = id;
  ASSERT_TRUE(connection_->StartRecvThread(0, recv_.handle(), &id, &stop));
  EXPECT_NE(id, first);
  EXPECT_TRUE(log.Contains("Reconnect cleanup: thread"));
  // The first thread is gone: asking for it again finds nothing.
  uint32_t old = first;
  platform::Handle none;
  EXPECT_FALSE(connection_->StopRecvThread(&old, &none));
  EXPECT_TRUE(connection_->StopRecvThread(&id, &stop));
}

TEST_F(ReceiveThreadTest, RefusalsAndStreamDataMode) {
  testing::CapturedLog log(kLogInfo);
  platform::Handle stop;
  uint32_t id = 0;
  EXPECT_FALSE(connection_->StartRecvThread(0, recv_.handle(), nullptr, &stop));
  EXPECT_FALSE(connection_->StartRecvThread(0, recv_.handle(), &id, nullptr));
  EXPECT_TRUE(log.Contains("NULL parameter."));
  EXPECT_FALSE(connection_->StopRecvThread(&id, &stop));
  EXPECT_TRUE(log.Contains("Failed to retreive handle for thread id."));

  // Once the owner is in stream-data mode, the next signal ends the thread
  // without a read.
  ASSERT_TRUE(connection_->StartRecvThread(0, recv_.handle(), &id, &stop));
  streamData_ = true;
  recv_.Set();
  for (int i = 0; i < 2000 && !log.Contains("ending"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(log.Contains("ending"));
  EXPECT_TRUE(connection_->StopRecvThread(&id, &stop));
}

}  // namespace
}  // namespace kyx
