// A server's message channels over a recording JEX library table: the
// refusals, what the map holds, and that nothing stays open with the
// library when the server's thread ends or the server goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "backends/jex_vchan_manager.h"
#include "backends/testing/fake_msg_channel_library.h"
#include "channel/async_queue.h"
#include "channel/testing/captured_log.h"
#include "foundation/session_utils.h"
#include "platform/messages.h"
#include "service/server_channel.h"

namespace kyx {
namespace {

// Installs the fake library and registers two session numbers under Windows session 3, one with
// protocol session 0x5005 and one with 0, which is how the server tells the two protocols apart.
// TearDown removes both numbers, since the registrations are not tied to the fixture's lifetime.
class ServerMsgChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.Install(&table_);
    flurn_ = SessionUtils::AddUniqueSid(3, 0x5005);
    pcoip_ = SessionUtils::AddUniqueSid(3, 0);
  }
  void TearDown() override {
    SessionUtils::RemoveUniqueSid(flurn_);
    SessionUtils::RemoveUniqueSid(pcoip_);
    // Uses the client data the fake currently holds, so with several channels it has to be called
    // after each open and before the next one.
    lib_.Uninstall();
  }
  // The library reports the last opened channel open, with member id `id`.
  void ReportOpen(uint64_t id) { lib_.callbacks->open(0x7001, 0, id, lib_.clientData); }

  testing::FakeMsgChannelLibrary lib_;
  JexApiTable table_{};
  testing::CapturedLog log_;
  uint32_t flurn_ = 0;
  uint32_t pcoip_ = 0;
};

TEST_F(ServerMsgChannelTest, OnlyAFlurnServerOpensAndEachNameOnce) {
  struct Case {
    const char* what;
    uint32_t session;  // 0: the Flurn server's
    bool opens;
  } cases[] = {
      {"PCoIP server", 1, false},
      {"unknown session number", 2, false},
      {"Flurn server", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the refusal message of an earlier row would still be found in the last row,
    // which expects it to be absent.
    log_.Clear();
    // Rows pick the session by a small code because the real numbers exist only after SetUp: 1 is
    // the number registered with 0, 2 gives the unregistered 0xFFFF0, and 0 gives the one
    // registered with 0x5005.
    uint32_t session = c.session == 1 ? pcoip_ : c.session == 2 ? 0xFFFF0 : flurn_;
    ServerChannel server("Sample", session);
    EXPECT_EQ(server.OpenMsgChannel(5, "chat", nullptr), c.opens);
    EXPECT_EQ(server.MsgChannelCount(), c.opens ? 1u : 0u);
    EXPECT_EQ(log_.Contains("MsgChannel is not supported in PCoIP."), !c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(lib_.openSession, 0x5005u);
    EXPECT_EQ(std::string(lib_.params.featureName), "kyx-sample");
    EXPECT_FALSE(server.OpenMsgChannel(5, "chat", nullptr));
    EXPECT_TRUE(log_.Contains("Msgchannel chat already exist!"));
    EXPECT_EQ(server.MsgChannelCount(), 1u);
  }
}

// A non-zero openResult makes the library refuse. The handle map is shared by the process, so its
// size is compared with the value before the attempt rather than with zero. The second open reuses
// the name to show that the failure did not keep it.
TEST_F(ServerMsgChannelTest, AFailedLibraryOpenLeavesNoChannel) {
  ServerChannel server("Sample", flurn_);
  lib_.openResult = 9;
  size_t before = JexMsgChannel::HandleMap().Size();
  EXPECT_FALSE(server.OpenMsgChannel(5, "chat", nullptr));
  EXPECT_EQ(server.MsgChannelCount(), 0u);
  EXPECT_EQ(JexMsgChannel::HandleMap().Size(), before);
  lib_.openResult = 0;
  EXPECT_TRUE(server.OpenMsgChannel(5, "chat", nullptr));
}

TEST_F(ServerMsgChannelTest, CloseAndTakeLeaveTheMap) {
  ServerChannel server("Sample", flurn_);
  ASSERT_TRUE(server.OpenMsgChannel(5, "chat", nullptr));
  ReportOpen(0x31);
  ASSERT_TRUE(server.OpenMsgChannel(5, "news", nullptr));
  ReportOpen(0x32);

  // The returned reference keeps the channel usable after it has left the map, so its name can
  // still be read.
  RCPtr<JexMsgChannel> taken = server.TakeMsgChannel("news");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->name(), "news");
  EXPECT_TRUE(lib_.closed.empty()) << "taking leaves the library's close to the caller";
  EXPECT_FALSE(server.TakeMsgChannel("news"));
  EXPECT_TRUE(log_.Contains("Msgchannel news does not exist!"));

  EXPECT_TRUE(server.CloseMsgChannel("chat"));
  // One close in the library is chat's; news was taken and its close is still the holder's
  // business.
  EXPECT_EQ(lib_.closed.size(), 1u);
  EXPECT_FALSE(server.CloseMsgChannel("chat"));
  EXPECT_TRUE(log_.Contains("Msgchannel chat does not exist!"));
  EXPECT_EQ(server.MsgChannelCount(), 0u);
}

TEST_F(ServerMsgChannelTest, InformationIsAskedInTheServersJexSession) {
  ServerChannel server("Sample", flurn_);
  lib_.info.value = 77;
  _KYXService_MsgChannelInfo info{};
  // No channel was opened here, so the answer can come only from the session and the id passed on.
  // The fake's 77 comes back as the process id.
  ASSERT_TRUE(server.GetMsgChannelInfo(0x44, &info));
  EXPECT_EQ(lib_.infoSession, 0x5005u);
  EXPECT_EQ(lib_.infoId, 0x44u);
  EXPECT_EQ(info.processId, 77u);
  // An unregistered session number fails at the session lookup, before the library is asked.
  ServerChannel unknown("Sample", 0xFFFF1);
  EXPECT_FALSE(unknown.GetMsgChannelInfo(0x44, &info));
}

TEST_F(ServerMsgChannelTest, AGoneServerLeavesNothingOpen) {
  // Both counts are process-wide, so they are noted before the server exists and must return to
  // the same values after it is destroyed.
  size_t handles = JexVchanManager::MsgChannelHandleCount();
  size_t channels = JexMsgChannel::HandleMap().Size();
  {
    ServerChannel server("Sample", flurn_);
    ASSERT_TRUE(server.OpenMsgChannel(5, "chat", nullptr));
    ReportOpen(0x51);
    // Leaves one channel in the state between the open call and the open report, so destruction is
    // tested for both states.
    ASSERT_TRUE(server.OpenMsgChannel(5, "pending", nullptr));  // never reported open
  }
  EXPECT_EQ(lib_.closed.size(), 2u) << "the library handed a handle for both";
  EXPECT_EQ(JexVchanManager::MsgChannelHandleCount(), handles);
  EXPECT_EQ(JexMsgChannel::HandleMap().Size(), channels);
}

TEST_F(ServerMsgChannelTest, TheEndOfTheServersThreadClosesItsChannels) {
  auto* server = new ServerChannel("Sample", flurn_);
  _KYXService_ServerNotifySink sink = {};
  // Static because a lambda converted to a plain function pointer cannot capture a local. It is
  // reset below since its value would survive a repeated run of the test.
  static std::atomic<int> started{0};
  started = 0;
  sink.onServerThreadStarted = [](uint64_t, uint64_t, void**) { ++started; };
  server->SetServerSink(sink, 1);
  ASSERT_TRUE(server->OpenMsgChannel(5, "chat", nullptr));
  ReportOpen(0x61);
  ASSERT_TRUE(server->StartMainThread());
  // One deadline covers both waits: if the start takes 3 seconds, 7 remain for the loop to end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(started.load(), 1);
  uint32_t threadId = server->mainThread().GetThreadId();
  // The quit message is posted after the start callback was seen, so it goes to a thread that is
  // already running.
  ASSERT_EQ(platform::PostToThread(threadId, GetAsyncQueueQuitMessageId(), 0, 0), 0u);
  while (!server->MainLoopDone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(server->MainLoopDone());
  // Checked before Stop and delete, so the emptied map is the work of the ending thread and not of
  // the destructor.
  EXPECT_EQ(server->MsgChannelCount(), 0u);
  EXPECT_EQ(lib_.closed.size(), 1u);
  // Waits for the thread without a time limit before the server is freed, as the thread may still
  // use it. The unchanged close count afterwards shows that the destructor does not close the
  // channel a second time.
  server->mainThread().Stop(platform::kInfinite);
  delete server;
  EXPECT_EQ(lib_.closed.size(), 1u);
}

}  // namespace
}  // namespace kyx
