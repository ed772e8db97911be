// The connection on one process: the client host's table with no agent (so
// the channel stays pending), and the table record's wrappers over fakes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "channel/channel_connection.h"
#include "channel/testing/captured_log.h"
#include "hosts/pcoip/client_host.h"
#include "tests/main_channel/test_owner.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using testing::TestOwner;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kyx_conn_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
    host_ = std::make_unique<pcoip::ClientHost>(3, root_.string());
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    VChanInterface table;
    std::memcpy(&table, host_->Table(), sizeof(table));
    owner_ = std::make_unique<TestOwner>(PCoIPVChanAPI::FromTable(table, 3));
    connection_ = std::make_unique<ChannelConnection>(owner_.get(), "RPC#solo", 0);
  }
  void TearDown() override {
    connection_.reset();
    owner_.reset();
    host_->Stop();
    fs::remove_all(root_);
  }

  fs::path root_;
  std::unique_ptr<pcoip::ClientHost> host_;
  std::unique_ptr<TestOwner> owner_;
  std::unique_ptr<ChannelConnection> connection_;
};

TEST_F(ConnectionTest, ConnectWhileSessionDisconnectedFails) {
  testing::CapturedLog log(kLogError);
  connection_->Init("");
  EXPECT_EQ(connection_->GetConnectionState(), kChannelStateDisconnected);
  EXPECT_FALSE(connection_->Connect("RPC#solo", 0xA, 1));
  EXPECT_TRUE(log.Contains("Connection state is 0 mIf="));
}

TEST_F(ConnectionTest, RefusedContextsAreReported) {
  host_->ConnectSession();
  connection_->Init("");
  testing::CapturedLog log(kLogWarn);
  EXPECT_FALSE(connection_->Send(nullptr));
  EXPECT_TRUE(log.Contains("invalid context object"));
  // An empty value cannot be encoded: Send says so instead of dropping it
  // later.
  auto* bad = testing::MakeMessage(testing::kCmdData, 1, {1, 2, 3});
  bad->AppendParam(Variant());
  EXPECT_FALSE(connection_->Send(bad));
}

// What is sent before the channel is connected (an object announced before
// Connect) waits for the sending thread instead of being refused.
TEST_F(ConnectionTest, SendBeforeConnectIsKeptForTheSendingThread) {
  host_->ConnectSession();
  connection_->Init("");
  ASSERT_TRUE(connection_->Send(testing::MakeMessage(testing::kCmdData, 1, {7})));
  testing::CapturedLog log(kLogTrace);
  ASSERT_TRUE(connection_->Connect("RPC#solo", 0xA, 1));  // pending: no peer opens it
  // The kept frame is what the sending thread now waits to write.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!log.Contains("Retry WriteChannel later") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.Contains("Retry WriteChannel later"));
  connection_->Stop();
}

// The sending thread waits for the open channel without a line per retry, and
// a stop during that wait ends it.
TEST_F(ConnectionTest, StopDuringConnectedStateWait) {
  host_->ConnectSession();
  testing::CapturedLog log(kLogTrace);
  connection_->Init("");
  ASSERT_TRUE(connection_->Connect("RPC#solo", 0xA, 1));  // pending: no peer opens it
  ASSERT_TRUE(connection_->Send(testing::MakeMessage(testing::kCmdData, 1, {9})));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // about five retries
  EXPECT_LE(log.Count("Retry WriteChannel later"), 2u);
  connection_->Stop();
  EXPECT_TRUE(log.Contains("TxProc RPC#solo quit successfully"));
  EXPECT_TRUE(log.Contains("Channel connection RPC#solo quit successfully"));
  // After the stop nothing more is accepted, and the refusal is reported.
  EXPECT_FALSE(connection_->Send(testing::MakeMessage(testing::kCmdData, 2, {9})));
}

TEST_F(ConnectionTest, StopOnTheConnectionThreadDoesNotWaitForItself) {
  host_->ConnectSession();
  testing::CapturedLog log(kLogDebug);
  std::atomic<bool> done{false};
  connection_->Init("");
  // Run Stop from a connection-thread event: a session disconnect reaches
  // the owner's Disconnect on that thread.
  struct StoppingOwner : TestOwner {
    using TestOwner::TestOwner;
    ChannelConnection* connection = nullptr;
    std::atomic<bool>* done = nullptr;
    void Disconnect() override {
      connection->Stop();
      *done = true;
    }
  };
  VChanInterface table;
  std::memcpy(&table, host_->Table(), sizeof(table));
  StoppingOwner owner(PCoIPVChanAPI::FromTable(table, 3));
  auto connection = std::make_unique<ChannelConnection>(&owner, "RPC#self", 0);
  owner.connection = connection.get();
  owner.done = &done;
  connection->Init("");
  ASSERT_TRUE(connection->Connect("RPC#self", 0xA, 1));
  host_->DisconnectSession();
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(done);
  EXPECT_TRUE(log.Contains("Quit on same thread"));
  connection.reset();
}

// The record's wrappers.
int32_t gSeenSession = 0;
int32_t ExOpen(uint32_t session, const char*, uint32_t, uint32_t, uint32_t, VChanEventCallback,
               void*, uint32_t* handle) {
  gSeenSession = static_cast<int32_t>(session);
  *handle = 5;
  return 0;
}
int32_t PlainOpen(const char*, uint32_t, uint32_t, uint32_t, VChanEventCallback, void*, uint32_t*) {
  ADD_FAILURE() << "the session-less table must not be called";
  return 0;
}

TEST(VChanRecordTest, WrappersChooseTheForm) {
  PCoIPVChanAPI record;
  PCoIPVChanAPI::Reset(&record);
  // The empty record answers -511 to every wrapper.
  uint32_t out = 0;
  char name[vchan::kRxEventNameSize];
  EXPECT_EQ(CallVChanRegisterConnectCback(&record, "x", nullptr, nullptr, &out), -511);
  EXPECT_EQ(CallVChanUnregisterConnectCback(&record, 1), -511);
  EXPECT_EQ(CallVChanOpen(&record, "x", 1, 0, 0, nullptr, nullptr, &out), -511);
  EXPECT_EQ(CallVChanClose(&record, 1, 1, 0), -511);
  EXPECT_EQ(CallVChanOpenReject(&record, "x", 2), -511);
  EXPECT_EQ(CallVChanSend(&record, 1, "a", 1, &out, 0), -511);
  EXPECT_EQ(CallVChanRecv(&record, 1, name, 1, &out, 0), -511);
  EXPECT_EQ(CallVChanGetNumRxBytes(&record, 1, &out), -511);
  EXPECT_EQ(CallVChanGetInfo(&record, 1, &out), -511);
  EXPECT_EQ(CallVChanGetRxEventName(&record, "x", name), -511);
  EXPECT_EQ(CallVChanGetConnectState(&record), 0);
  EXPECT_EQ(CallVChanClose(nullptr, 1, 1, 0), -511);

  // Session aware: the session id goes first, the other table is untouched.
  record.sessionAware = true;
  record.sessionId = 3;
  record.vchanEx.open = &ExOpen;
  record.vchan.open = &PlainOpen;
  EXPECT_EQ(CallVChanOpen(&record, "RPC#x", 1, 0xA, 0, nullptr, nullptr, &out), 0);
  EXPECT_EQ(gSeenSession, 3);
  EXPECT_EQ(out, 5u);
}

// What a session-less table was given as the name.
std::string gSeenName;
int32_t NameOpen(const char* name, uint32_t, uint32_t, uint32_t, VChanEventCallback, void*,
                 uint32_t*) {
  gSeenName = name;
  return 0;
}
int32_t NameOpenReject(const char* name, uint32_t) {
  gSeenName = name;
  return 0;
}
int32_t NameRxEventName(const char* name, char*) {
  gSeenName = name;
  return 0;
}
int32_t NameRegister(const char* name, VChanConnectCallback, void*, uint32_t*) {
  gSeenName = name;
  return 0;
}

// Virtual-channel names are cut to 31 characters; a socket channel's name is
// its address and reaches its table whole.
TEST(VChanRecordTest, NamesAreCutUnlessTheRecordPassesThemWhole) {
  const std::string longName = "[0000:0000:0000:0000:0000:0000:0000:0001]:9427_4194304_17";
  PCoIPVChanAPI record;
  PCoIPVChanAPI::Reset(&record);
  record.vchan.open = &NameOpen;
  record.vchan.open_reject = &NameOpenReject;
  record.vchan.get_rx_event_name = &NameRxEventName;
  record.vchan.register_connect_cback = &NameRegister;
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"open",
       [&] {
         uint32_t h = 0;
         CallVChanOpen(&record, longName.c_str(), 1, 0, 0, nullptr, nullptr, &h);
       }},
      {"open_reject", [&] { CallVChanOpenReject(&record, longName.c_str(), 2); }},
      {"get_rx_event_name",
       [&] {
         char event[vchan::kRxEventNameSize];
         CallVChanGetRxEventName(&record, longName.c_str(), event);
       }},
      {"register_connect_cback",
       [&] {
         uint32_t h = 0;
         CallVChanRegisterConnectCback(&record, longName.c_str(), nullptr, nullptr, &h);
       }},
  };
  for (bool whole : {false, true}) {
    record.wholeNames = whole;
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(call.first) + (whole ? " whole" : " cut"));
      gSeenName.clear();
      call.second();
      EXPECT_EQ(gSeenName, whole ? longName : longName.substr(0, 31));
    }
  }
  // A null name is the empty name either way.
  record.wholeNames = true;
  gSeenName = "x";
  CallVChanOpenReject(&record, nullptr, 2);
  EXPECT_EQ(gSeenName, "");
}

}  // namespace
}  // namespace kyx
