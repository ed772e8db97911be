// The server table on the multi-session road in one process: a real PCoIP
// session (the client host in this process) and two Flurn sessions reported
// by the JEX hub (a stand-in JEX library behind a stand-in private library,
// its hub reports made by calling the loader's hub callback; its
// message-channel entries a recording table).
#include "service/server_interface.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/jex_api_table.h"
#include "backends/jex_loader.h"
#include "backends/jex_vchan_manager.h"
#include "backends/pcoip_vchan_loader.h"
#include "backends/priv_loader.h"
#include "backends/testing/fake_msg_channel_library.h"
#include "channel/testing/captured_log.h"
#include "foundation/session_utils.h"
#include "hosts/pcoip/client_host.h"
#include "kyxInterfaceIds.h"
#include "kyxServerInterface.h"
#include "kyxServiceAgent.h"
#include "platform/thread.h"
#include "service/multi_server.h"
#include "service/query_interface.h"
#include "service/registry_test_util.h"
#include "service/server_channel.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

constexpr uint32_t kSession = 9;  // the stand-in puts every hub session here
constexpr uint64_t kHubA = 0x7000000000000a01ull;
constexpr uint64_t kHubB = 0x7000000000000b02ull;

// Polls every 5 ms, because the awaited events come from other threads, and gives up with false
// after the limit so that a lost event fails the test instead of hanging it. The predicate has to
// take its own lock.
template <class Predicate>
bool WaitFor(Predicate predicate, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The serialized id of each hub session, as the stand-in's comparison sees
// them.
uint8_t CompareBySession(uint64_t session, const char* id) {
  if (session == kHubA) return std::strcmp(id, "serial-a") == 0 ? 1 : 0;
  if (session == kHubB) return std::strcmp(id, "serial-b") == 0 ? 1 : 0;
  return 0;
}

// What the servers' callbacks saw.
struct Seen {
  // Guards the members below: the callbacks write them on the servers' threads while the test
  // thread reads them.
  std::mutex mutex;
  std::map<uint64_t, uint32_t> serverThreads;  // server -> its main thread
  struct Message {
    uint64_t userData, source, destination;
    std::string data;
    uint32_t thread;
  };
  std::vector<std::pair<uint64_t, uint32_t>> opened;  // (channel, thread)
  std::vector<Message> messages;
};
// The sinks hold plain function pointers, which cannot capture the fixture, so they find its
// record here. The callbacks use it unchecked: the servers must have stopped before TearDown
// clears it, which the tests' Exit call sees to.
Seen* gSeen = nullptr;

KYX_BOOL OnConnected(uint64_t, uint32_t, uint64_t) {
  return KYX_TRUE;
}
void OnThreadStarted(uint64_t, uint64_t server, void**) {
  std::lock_guard<std::mutex> hold(gSeen->mutex);
  // Taken inside the callback, so the id is that of the server's main thread; the message-channel
  // callbacks are compared with it later.
  gSeen->serverThreads[server] = platform::CurrentThreadId();
}
const _KYXService_ServerNotifySink kSink = {nullptr, OnConnected, nullptr, OnThreadStarted,
                                            nullptr};

void OnMsgOpened(uint64_t, uint64_t channel) {
  std::lock_guard<std::mutex> hold(gSeen->mutex);
  gSeen->opened.emplace_back(channel, platform::CurrentThreadId());
}
void OnMsgData(uint64_t userData, uint64_t source, uint64_t destination, const void* data,
               uint64_t size) {
  std::lock_guard<std::mutex> hold(gSeen->mutex);
  // Copies the bytes, since the test looks at them after the callback has returned.
  gSeen->messages.push_back({userData, source, destination,
                             std::string(static_cast<const char*>(data), size),
                             platform::CurrentThreadId()});
}
const _KYXService_MsgChannelSink kMsgSink = {nullptr, OnMsgOpened, nullptr, OnMsgData};

// Builds a small installation in the fixture's folder, then runs one PCoIP and two Flurn servers
// on it. SetUp only prepares; each test calls StartRoad and later Exit itself, so that the state
// before and after the run can be tested too.
class ServerInterfaceTest : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    gSeen = &seen_;
    session_ = folder_ + "/session";
    // Parents stand before their children, as create_directory makes a single level.
    for (const std::string& sub :
         {session_, folder_ + "/install", folder_ + "/install/x64", folder_ + "/logs",
          folder_ + "/agent", folder_ + "/agent/" + kPCoIPArchFolder}) {
      fs::create_directory(sub);
      fs::permissions(sub, fs::perms::owner_all, fs::perm_options::replace);
    }
    setenv("KYX_PCOIP_SESSION_DIR", session_.c_str(), 1);
    setenv("KYX_SESSION_ID", std::to_string(kSession).c_str(), 1);
    fs::copy_file(FAKE_PRIV, folder_ + "/install/x64/" + kPrivLibrary);
    SetString(RegistryRoot::kMachine, kPrivInstallKey, kPrivInstallValue, folder_ + "/install/");
    fs::copy_file(FAKE_JEX_FULL, folder_ + "/libkyxjex.so");
    SetString(RegistryRoot::kMachine, kJexLibraryKey, "", folder_ + "/libkyxjex.so");
    fs::create_symlink(PCOIP_VCHAN_LIBRARY,
                       folder_ + "/agent/" + kPCoIPArchFolder + "/" + kPCoIPVChanLibrary);
    // Only the folder part of this path is real: no agent.dll is created, and the library is
    // linked into the architecture folder beside it.
    SetString(RegistryRoot::kMachine, kPCoIPAgentKey, kPCoIPAgentValue,
              folder_ + "/agent/agent.dll");
    const std::string service = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService";
    SetString(RegistryRoot::kMachine, service, "logDirectory", folder_ + "/logs");
    // DEBUG is needed because SerializedIdsAndTheirOwners looks for a line written at debug level.
    SetString(RegistryRoot::kMachine, service, "logLevel", "DEBUG");
  }
  void TearDown() override {
    // The host stops before gSeen and the environment variables go away. host_ is null if
    // StartRoad did not get as far as creating it.
    if (host_ != nullptr) host_->Stop();
    host_.reset();
    gSeen = nullptr;
    unsetenv("KYX_PCOIP_SESSION_DIR");
    unsetenv("KYX_SESSION_ID");
    RegistryFixture::TearDown();
  }

  // The table as an application gets it.
  static KYXService_ServerInterface_V1 Table() {
    KYXService_ServerInterface_V1 table;
    std::memset(&table, 0, sizeof(table));
    const GUID id = IID_KYXService_ServerInterface_V1;
    EXPECT_TRUE(KYXService_QueryInterface(&id, &table));
    return table;
  }

  // PCoIP and two hub sessions, each with a running server; their handles.
  void StartRoad() {
    // The host is up and connected before the initialization, so that the PCoIP session is there
    // to be found.
    host_ = std::make_unique<pcoip::ClientHost>(kSession, session_);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    host_->ConnectSession();
    KYXService_QueryInterfaceInfo qi{};
    ASSERT_TRUE(KYXService_MultiServerInit(0xFFFFFFFFu, "Sample", nullptr, &qi, &multi_));
    JexApi()->CompareSerializedId = CompareBySession;
    lib_.Patch(JexApi());
    // Only the PCoIP session exists so far, so the expected count is 1.
    ASSERT_TRUE(WaitFor([&] { return Tracked().size() == 1; }));
    JexHubNodeConnectCB(nullptr, nullptr, 1, kHubA, "serial-a", 4242);
    JexHubNodeConnectCB(nullptr, nullptr, 1, kHubB, "serial-b", 4243);
    uint64_t sinkHandle = 0;
    // The PCoIP session is tracked before this sink exists, yet its server is among the three
    // awaited next: a sink also serves sessions found before its registration.
    ASSERT_TRUE(t_.Server_RegisterServerNotifySink(0x5eed, &kSink, multi_, &sinkHandle));
    EXPECT_EQ(sinkHandle, multi_);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> hold(seen_.mutex);
      return seen_.serverThreads.size() == 3;
    }));
    uint32_t unique = 0;
    // All three servers share Windows session 9 and differ in the protocol session; 0 selects the
    // PCoIP one.
    ASSERT_TRUE(SessionUtils::FindUniqueSid(kSession, 0, &unique));
    // Indexes a returned copy, so an absent session would give handle 0 and leave the
    // MultiServer's own data alone.
    pcoip_ = Tracked()[unique];
    ASSERT_TRUE(SessionUtils::FindUniqueSid(kSession, kHubA, &uniqueA_));
    flurnA_ = Tracked()[uniqueA_];
    ASSERT_TRUE(SessionUtils::FindUniqueSid(kSession, kHubB, &uniqueB_));
    flurnB_ = Tracked()[uniqueB_];
  }
  // Keyed by unique session id, with the server handle as value. Empty while multi_ names no
  // MultiServer, so a lost server shows up as a failed wait and not a crash.
  std::map<uint32_t, uint64_t> Tracked() {
    RCPtr<MultiServer> server = MultiServer::FindByHandle(multi_);
    return server != nullptr ? server->TrackedSessions() : std::map<uint32_t, uint64_t>{};
  }
  // Takes the mutex, which is not recursive, so it must not be called with seen_.mutex held. An
  // unknown server gives 0.
  uint32_t ThreadOf(uint64_t server) {
    std::lock_guard<std::mutex> hold(seen_.mutex);
    return seen_.serverThreads[server];
  }
  // The library reports the last opened channel open, with member id `id`.
  void ReportOpen(uint64_t id) { lib_.callbacks->open(0x7001, 0, id, lib_.clientData); }
  // Plays the library's receive callback on the test's own thread. The clientData picks the
  // channel and has to be saved after each open, since the next open overwrites lib_.clientData.
  void Deliver(uint64_t from, uint64_t to, const std::string& text, void* clientData) {
    lib_.callbacks->receive(0x7001, from, to, text.data(), text.size(), clientData);
  }
  // Joins the log files in no particular order, so tests may search for single lines but not rely
  // on a sequence between files.
  std::string Logs() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(folder_ + "/logs")) {
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
  // Checks that one exit for the one initialization also removes the AllServer, on which the
  // refusals after the run depend.
  void Exit() {
    ASSERT_TRUE(KYXService_MultiServerExit(multi_, nullptr));
    EXPECT_EQ(AllServer::GetInstance(), nullptr);
  }

  Seen seen_;
  testing::FakeMsgChannelLibrary lib_;
  // Queried while the fixture is constructed, before SetUp: the table is registered at load time
  // and needs no running server.
  KYXService_ServerInterface_V1 t_ = Table();
  std::string session_;
  std::unique_ptr<pcoip::ClientHost> host_;
  uint64_t multi_ = 0;
  uint64_t pcoip_ = 0, flurnA_ = 0, flurnB_ = 0;
  uint32_t uniqueA_ = 0, uniqueB_ = 0;
};

// Every entry while the road does not run: before the start-up and after
// the last exit.
void ExpectRefusals(const KYXService_ServerInterface_V1& t, uint64_t server) {
  testing::CapturedLog log;
  const char* kFirst = "Please call KYXService_MultiServerInit first.";
  const char* kMode = "KYXService not in MultiServer mode.";
  char buffer[64];
  _KYXService_MsgChannelInfo info;
  uint64_t sinkHandle = 0;
  // The call yields true when the entry succeeded, so each has to yield false; line is the log
  // line it must leave.
  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* line;
  } cases[] = {
      {"Register", [&] { return t.Server_RegisterServerNotifySink(1, &kSink, 1, &sinkHandle); },
       kFirst},
      {"Unregister", [&] { return t.Server_UnregisterServerNotifySink(1); }, kFirst},
      {"Start", [&] { return t.Server_StartServer(1, server); }, kFirst},
      {"Stop", [&] { return t.Server_StopServer(server); }, kFirst},
      {"StopAll", [&] { return t.Server_StopAllServers(server); }, kFirst},
      {"IdSize", [&] { return t.Server_GetUniqueSerializedIdSize(server) != 0; }, kMode},
      {"Id", [&] { return t.Server_GetUniqueSerializedId(server, 64, buffer); }, kMode},
      {"Owner", [&] { return t.Server_IsUniqueSerializedIdOwner(server, "serial-a"); }, kMode},
      {"Open", [&] { return t.Server_OpenMsgChannel(1, server, "chat", &kMsgSink); }, kFirst},
      {"Info", [&] { return t.Server_GetMsgChannelInfo(server, 1, &info); }, kFirst},
      {"Close", [&] { return t.Server_CloseMsgChannel(1); }, kFirst},
      {"Send", [&] { return t.Server_SendMsgToGroup(1, ~0ull, "x", 1); }, kFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per case ties the count of one to this entry. An entry that went on past its first
    // refusal and logged the same line again would fail.
    log.Clear();
    EXPECT_FALSE(c.call());
    EXPECT_EQ(log.Count(c.line), 1u);
  }
  log.Clear();
  EXPECT_EQ(t.Server_GetChannel(server), nullptr);
  EXPECT_TRUE(log.Lines().empty()) << "Server_GetChannel refuses without a line";
  EXPECT_FALSE(t.Server_Reserved13());
  EXPECT_FALSE(t.Server_Reserved15());
}

TEST_F(ServerInterfaceTest, TheTableRefusesEverythingWhileTheRoadDoesNotRun) {
  EXPECT_EQ(t_.version, 1u);
  EXPECT_EQ(std::memcmp(&t_, &ServerInterfaceTable(), sizeof(t_)), 0);
  ExpectRefusals(t_, 12345);
  StartRoad();
  EXPECT_NE(t_.Server_GetChannel(pcoip_), nullptr);
  Exit();
  // The handle was good a moment ago; after the exit it has to be refused like the arbitrary 12345
  // before the start.
  ExpectRefusals(t_, pcoip_);
}

TEST_F(ServerInterfaceTest, SerializedIdsAndTheirOwners) {
  StartRoad();
  // A PCoIP server has none.
  char buffer[64];
  // Without an id both entries refuse, though a buffer of 64 would be large enough.
  EXPECT_EQ(t_.Server_GetUniqueSerializedIdSize(pcoip_), 0u);
  EXPECT_FALSE(t_.Server_GetUniqueSerializedId(pcoip_, sizeof(buffer), buffer));
  // A Flurn server's: its length plus one, copied only into that much.
  const std::string id = "serial-a";
  EXPECT_EQ(t_.Server_GetUniqueSerializedIdSize(flurnA_), id.size() + 1);
  std::memset(buffer, '#', sizeof(buffer));
  // A size of 8 lacks the terminator's byte. The '#' still at the start shows that no cut-off id
  // was written.
  EXPECT_FALSE(t_.Server_GetUniqueSerializedId(flurnA_, id.size(), buffer));
  EXPECT_EQ(buffer[0], '#');
  EXPECT_FALSE(t_.Server_GetUniqueSerializedId(flurnA_, id.size(), nullptr));
  ASSERT_TRUE(t_.Server_GetUniqueSerializedId(flurnA_, id.size() + 1, buffer));
  EXPECT_EQ(std::string(buffer), id);
  EXPECT_TRUE(t_.Server_IsUniqueSerializedIdOwner(flurnA_, "serial-a"));
  EXPECT_FALSE(t_.Server_IsUniqueSerializedIdOwner(flurnA_, "serial-b"));
  EXPECT_TRUE(t_.Server_IsUniqueSerializedIdOwner(flurnB_, "serial-b"));
  EXPECT_FALSE(t_.Server_IsUniqueSerializedIdOwner(pcoip_, "serial-a"));
  EXPECT_FALSE(t_.Server_IsUniqueSerializedIdOwner(flurnA_, nullptr));
  EXPECT_FALSE(t_.Server_IsUniqueSerializedIdOwner(777, "serial-a"));
  EXPECT_EQ(t_.Server_GetUniqueSerializedIdSize(777), 0u);
  // A sink registered without a handle out is still registered.
  EXPECT_TRUE(t_.Server_RegisterServerNotifySink(0x5eed, &kSink, multi_, nullptr));
  EXPECT_FALSE(t_.Server_RegisterServerNotifySink(0x5eed, &kSink, 777, nullptr));
  EXPECT_FALSE(t_.Server_UnregisterServerNotifySink(777));
  Exit();
  const std::string logs = Logs();
  // The 1 comes from the PCoIP refusal, where the empty id gives 0 + 1; the 9 below is 8 + 1 for
  // serial-a.
  EXPECT_NE(logs.find("Server_GetUniqueSerializedId(): Buffer need to be at least 1 bytes."),
            std::string::npos);
  EXPECT_NE(logs.find("Server_GetUniqueSerializedId(): Buffer need to be at least 9 bytes."),
            std::string::npos);
  EXPECT_NE(logs.find("Flurn UniqueSerializedID[serial-a]"), std::string::npos);
  EXPECT_NE(logs.find("Invalid server Handle["), std::string::npos);
  // The leading letter is the level: registering without a handle out succeeded with a warning,
  // while the unknown handles left errors.
  EXPECT_NE(logs.find("W Server_RegisterServerNotifySink(): Invalid parameter of Sink."),
            std::string::npos);
  EXPECT_NE(logs.find("E Server_RegisterServerNotifySink(): Invalid MultiServer handle."),
            std::string::npos);
  EXPECT_NE(logs.find("E Server_UnregisterServerNotifySink(): Invalid sink handle."),
            std::string::npos);
}

TEST_F(ServerInterfaceTest, MessagesReachTheServersThreadAndAnswersTheLibrary) {
  StartRoad();
  // A PCoIP server takes no message channels; the handle is valid, so the refusal comes from the
  // server itself and its log line is checked at the end.
  EXPECT_FALSE(t_.Server_OpenMsgChannel(7, pcoip_, "chat", &kMsgSink));
  ASSERT_TRUE(t_.Server_OpenMsgChannel(7, flurnA_, "chat", &kMsgSink));
  EXPECT_EQ(lib_.openSession, kHubA);
  // The name is taken from the first open on, even before the library has reported that channel
  // open.
  EXPECT_FALSE(t_.Server_OpenMsgChannel(7, flurnA_, "chat", &kMsgSink));
  void* chatA = lib_.clientData;
  ReportOpen(0xA0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> hold(seen_.mutex);
    return seen_.opened.size() == 1;
  }));
  const uint64_t channel = seen_.opened[0].first;
  EXPECT_EQ(seen_.opened[0].second, ThreadOf(flurnA_));
  // The channel handle has the same value as the client data given to the library, so a library
  // callback leads straight back to its channel.
  EXPECT_EQ(channel, reinterpret_cast<uintptr_t>(chatA));

  // Messages of two members arrive in order on the server's thread.
  Deliver(0xB1, 0xA0, "one", chatA);
  Deliver(0xB2, ~0ull, "two", chatA);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> hold(seen_.mutex);
    return seen_.messages.size() == 2;
  }));
  const uint64_t member1 = seen_.messages[0].source;
  const uint64_t member2 = seen_.messages[1].source;
  EXPECT_NE(member1, member2);
  // A member handle belongs to a pair of unique session and member id; mapping the same pair again
  // gives the same handle.
  EXPECT_EQ(member1, JexVchanManager::MapMsgChannelHandle(uniqueA_, 0xB1));
  for (const auto& m : seen_.messages) {
    EXPECT_EQ(m.userData, 7u);
    EXPECT_EQ(m.thread, ThreadOf(flurnA_));
  }
  EXPECT_EQ(seen_.messages[0].data, "one");
  EXPECT_EQ(seen_.messages[1].data, "two");
  EXPECT_EQ(seen_.messages[1].destination, ~0ull);

  // An answer to a member's handle reaches the library as its id.
  ASSERT_TRUE(t_.Server_SendMsgToGroup(channel, member1, "re:one", 6));
  ASSERT_TRUE(t_.Server_SendMsgToGroup(channel, KYX_MSG_CHANNEL_ALL_MEMBERS, "all", 3));
  // Refused before it reaches the library, so two sends are recorded, not three.
  EXPECT_FALSE(t_.Server_SendMsgToGroup(channel, member1, nullptr, 4));
  ASSERT_EQ(lib_.sent.size(), 2u);
  EXPECT_EQ(lib_.sent[0].target, 0xB1u);
  EXPECT_EQ(lib_.sent[0].data, "re:one");
  EXPECT_EQ(lib_.sent[1].target, ~0ull);

  // Information of a member and of the server's own membership.
  std::memcpy(lib_.info.name, "chat", 5);
  std::memcpy(lib_.info.featureName, "kyx-sample", 11);
  lib_.info.value = 4242;
  _KYXService_MsgChannelInfo info{};
  ASSERT_TRUE(t_.Server_GetMsgChannelInfo(flurnA_, member2, &info));
  EXPECT_EQ(lib_.infoSession, kHubA);
  EXPECT_EQ(lib_.infoId, 0xB2u);
  // The token is the name given to KYXService_MultiServerInit; the name and process id come from
  // the library's record.
  EXPECT_STREQ(info.token, "Sample");
  EXPECT_STREQ(info.name, "chat");
  EXPECT_EQ(info.processId, 4242u);
  // The channel's own handle is no member handle, so the entry falls back to the server's
  // membership, to which ReportOpen gave the id 0xA0.
  ASSERT_TRUE(t_.Server_GetMsgChannelInfo(flurnA_, channel, &info));
  EXPECT_EQ(lib_.infoId, 0xA0u);

  // The same member id in the other session is another handle.
  ASSERT_TRUE(t_.Server_OpenMsgChannel(8, flurnB_, "chat", &kMsgSink));
  void* chatB = lib_.clientData;
  ReportOpen(0xA1);
  Deliver(0xB1, 0xA1, "b", chatB);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> hold(seen_.mutex);
    return seen_.messages.size() == 3;
  }));
  // Were the two handles equal, an answer to 0xB1 of one session could not be told from one to
  // 0xB1 of the other.
  EXPECT_NE(seen_.messages[2].source, member1);
  EXPECT_EQ(seen_.messages[2].thread, ThreadOf(flurnB_));

  // Closed: the library closes it, nothing more is delivered.
  ASSERT_TRUE(t_.Server_CloseMsgChannel(channel));
  // Counted without waiting, because the close runs on the calling thread and is done when the
  // entry returns.
  EXPECT_EQ(lib_.ClosedCount(), 1u);
  // Uses the client data of a channel that is already closed, as a library callback running late
  // would; the message has to be dropped.
  Deliver(0xB1, 0xA0, "late", chatA);
  EXPECT_FALSE(t_.Server_CloseMsgChannel(channel));
  EXPECT_FALSE(t_.Server_SendMsgToGroup(channel, member1, "x", 1));
  // The server's queue is drained by a later message of the other server.
  Deliver(0xB1, 0xA1, "b2", chatB);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> hold(seen_.mutex);
    return seen_.messages.size() == 4;
  }));
  EXPECT_EQ(seen_.messages[3].data, "b2");

  // A stopped server takes its open channel with it.
  ASSERT_TRUE(t_.Server_StopServer(flurnB_));
  // The effects of a stop are awaited, not expected at its return: first the library's close, then
  // the handle leaving the map, after which a second stop fails at the lookup.
  ASSERT_TRUE(WaitFor([&] { return lib_.ClosedCount() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return ServerChannel::HandleMap().Find(flurnB_) == nullptr; }));
  EXPECT_FALSE(t_.Server_StopServer(flurnB_));
  Deliver(0xB1, 0xA1, "after stop", chatB);
  Exit();
  // Checked after the exit, when no server is left to deliver: four messages mean that neither
  // "late" nor "after stop" got through.
  EXPECT_EQ(seen_.messages.size(), 4u);
  const std::string logs = Logs();
  EXPECT_NE(logs.find("MsgChannel is not supported in PCoIP."), std::string::npos);
  EXPECT_NE(logs.find("Msgchannel chat already exist!"), std::string::npos);
  EXPECT_NE(logs.find("W Server_CloseMsgChannel(): MsgChannel already deleted."),
            std::string::npos);
}

}  // namespace
}  // namespace kyx
