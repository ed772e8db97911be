// The multi-session road in one process: a real PCoIP session (the client
// host in this process, the vendor's library loaded through the machine
// registry) and Flurn sessions reported by the JEX hub (a stand-in JEX
// library behind a stand-in private service library; the hub's reports are
// made by calling the loader's hub callback as the library's thread would).
#include "service/multi_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/jex_loader.h"
#include "backends/pcoip_vchan_loader.h"
#include "backends/priv_loader.h"
#include "foundation/logger_manager.h"
#include "foundation/session_utils.h"
#include "hosts/pcoip/client_host.h"
#include "kyxServerInterface.h"
#include "kyxServiceAgent.h"
#include "lib/pollDefault/poll.h"
#include "platform/thread.h"
#include "service/registry_test_util.h"
#include "service/server_channel.h"
#include "service/server_exports.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

// The stand-in JEX library puts every hub session in this Windows session.
constexpr uint32_t kSession = 9;
// The fifty-cycle test adds its cycle number to both ids. The highest sum from this one is
// 0x...0a01 + 49 = 0x...0a32, still below kHubB, so the two ranges do not meet. Neither is 0, the
// protocol session under which the PCoIP session is looked up.
constexpr uint64_t kHubA = 0x7000000000000a01ull;
constexpr uint64_t kHubB = 0x7000000000000b02ull;

// Counts this process's threads as the entries of /proc/self/task, which has one directory per
// thread; the names starting with a dot are skipped. Gives 0 when the directory cannot be opened.
size_t ThreadCount() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// Polls every 5 ms. The predicate is tried before the deadline is looked at, so a condition that
// already holds succeeds even with a wait of 0 seconds. The steady clock keeps changes of the wall
// clock out of the timeout.
template <class Predicate>
bool WaitFor(Predicate predicate, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What the application's server callbacks saw, in order.
struct Event {
  std::string what;
  uint64_t server;
  // The thread the callback ran on, taken while recording; the tests use it to tell the
  // registering thread from the servers' own.
  uint32_t thread;
  // Set for "connected" events; the other callbacks are not told a protocol and leave it 0.
  uint32_t protocol;
};

// Servers report from their own main threads at the same time, so the mutex guards the list, and
// the readers return copies or counts that a test can examine without holding it.
struct Recorder {
  std::mutex mutex;
  std::vector<Event> events;
  // The answer OnConnected gives. False leaves the server with a channel but no running thread. It
  // is read without the mutex, so a test sets it before it registers the sink.
  bool startAtOnce = true;

  // Must be called on the callback's own thread, since it stamps the event with the current
  // thread's id.
  void Add(const std::string& what, uint64_t server, uint32_t protocol = 0) {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back({what, server, platform::CurrentThreadId(), protocol});
  }
  std::vector<Event> Of(uint64_t server) {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<Event> found;
    for (const Event& e : events) {
      if (e.server == server) found.push_back(e);
    }
    return found;
  }
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    size_t n = 0;
    for (const Event& e : events) n += e.what == what ? 1 : 0;
    return n;
  }
  // The servers that onServerConnected reported for a protocol, in order.
  std::vector<uint64_t> Connected(uint32_t protocol) {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<uint64_t> found;
    for (const Event& e : events) {
      if (e.what == "connected" && e.protocol == protocol) found.push_back(e.server);
    }
    return found;
  }
};

// The callbacks are plain functions and their userData carries a number to be checked, so they
// reach the running test's recorder through this pointer. SetUp sets it and TearDown clears it; a
// test must therefore have stopped its servers before it ends, or a late callback would find null.
Recorder* gRecorder = nullptr;

// Runs under the MultiServer lock, so it only records and answers. The userData must be the number
// the test gave to RegisterServerCallback.
KYX_BOOL OnConnected(uint64_t userData, uint32_t protocol, uint64_t server) {
  EXPECT_EQ(userData, 0x5eedu);
  gRecorder->Add("connected", server, protocol);
  return gRecorder->startAtOnce ? KYX_TRUE : KYX_FALSE;
}
void OnStopped(uint64_t, uint64_t server) {
  gRecorder->Add("stopped", server);
}
// Gives each server an instance value derived from its handle, so OnThreadExited can check that it
// got back its own and not another server's. For handle 1 the value is 1 ^ 0xabcd = 0xabcc. The
// value is only compared and is not a pointer to follow.
void OnThreadStarted(uint64_t, uint64_t server, void** instance) {
  *instance = reinterpret_cast<void*>(static_cast<uintptr_t>(server ^ 0xabcdu));
  gRecorder->Add("thread started", server);
}
void OnThreadExited(uint64_t, void* instance, uint64_t server) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(instance), static_cast<uintptr_t>(server ^ 0xabcdu));
  gRecorder->Add("thread exited", server);
}

const _KYXService_ServerNotifySink kSink = {nullptr, OnConnected, OnStopped, OnThreadStarted,
                                            OnThreadExited};

class MultiServerTest : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    gRecorder = &recorder_;
    session_ = folder_ + "/session";
    // Parents stand before their children in this list, because create_directory makes one level
    // at a time.
    for (const std::string& sub :
         {session_, folder_ + "/install", folder_ + "/install/x64", folder_ + "/logs",
          folder_ + "/agent", folder_ + "/agent/" + kPCoIPArchFolder}) {
      fs::create_directory(sub);
      // Replaces the mode outright, so the folders are open to their owner alone whatever the
      // umask was.
      fs::permissions(sub, fs::perms::owner_all, fs::perm_options::replace);
    }
    setenv("KYX_PCOIP_SESSION_DIR", session_.c_str(), 1);
    setenv("KYX_SESSION_ID", std::to_string(kSession).c_str(), 1);
    setenv("FAKE_PRIV_CALL_LOG", (folder_ + "/calls.txt").c_str(), 1);
    setenv("FAKE_JEX_CALL_LOG", (folder_ + "/calls.txt").c_str(), 1);
    fs::copy_file(FAKE_PRIV, folder_ + "/install/x64/" + kPrivLibrary);
    SetString(RegistryRoot::kMachine, kPrivInstallKey, kPrivInstallValue, folder_ + "/install/");
    fs::copy_file(FAKE_JEX_FULL, folder_ + "/libkyxjex.so");
    SetString(RegistryRoot::kMachine, kJexLibraryKey, "", folder_ + "/libkyxjex.so");
    // The registry value set next names agent.dll in the agent folder, while the library is linked
    // into the architecture folder beside it. Nothing here creates an agent.dll; the path serves
    // to locate the folder.
    fs::create_symlink(PCOIP_VCHAN_LIBRARY,
                       folder_ + "/agent/" + kPCoIPArchFolder + "/" + kPCoIPVChanLibrary);
    SetString(RegistryRoot::kMachine, kPCoIPAgentKey, kPCoIPAgentValue,
              folder_ + "/agent/agent.dll");
    const std::string service = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService";
    SetString(RegistryRoot::kMachine, service, "logDirectory", folder_ + "/logs");
    // The tests search the logs for debug lines, which a higher level would leave out.
    SetString(RegistryRoot::kMachine, service, "logLevel", "DEBUG");
  }
  // The host is stopped first, while the session folder and the environment it was started with
  // are still there; the base class's part comes last, mirroring SetUp.
  void TearDown() override {
    if (host_ != nullptr) host_->Stop();
    host_.reset();
    gRecorder = nullptr;
    for (const char* name :
         {"KYX_PCOIP_SESSION_DIR", "KYX_SESSION_ID", "FAKE_PRIV_CALL_LOG", "FAKE_JEX_CALL_LOG"}) {
      unsetenv(name);
    }
    RegistryFixture::TearDown();
  }

  // Called before Init with true, it makes the session one that start-up finds already connected.
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void StartPCoIP(bool connected) {
    host_ = std::make_unique<pcoip::ClientHost>(kSession, session_);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    if (connected) host_->ConnectSession();
  }

  // The checks are EXPECTs, so the handle is returned even after a failure, and the caller may
  // then get 0.
  uint64_t Init() {
    uint64_t handle = 0;
    KYXService_QueryInterfaceInfo qi{};
    EXPECT_TRUE(KYXService_MultiServerInit(0xFFFFFFFFu, "Sample", nullptr, &qi, &handle));
    EXPECT_NE(qi.QueryInterface, nullptr);
    EXPECT_NE(handle, 0u);
    return handle;
  }

  // The tracked sessions of the handle's MultiServer: unique number ->
  // server handle (0: tracked without a server).
  static std::map<uint32_t, uint64_t> Tracked(uint64_t handle) {
    // The reference lasts only for this call, so the snapshot does not keep the MultiServer alive.
    // An unknown handle and a MultiServer without sessions both give an empty map.
    RCPtr<MultiServer> server = MultiServer::FindByHandle(handle);
    return server != nullptr ? server->TrackedSessions() : std::map<uint32_t, uint64_t>{};
  }

  // The callback runs on the test's thread and has done its tracking when it returns, which is why
  // tests read the table right after a hub report but must wait after a PCoIP event.
  static void HubReport(uint8_t connect, uint64_t hub, const char* serializedId) {
    JexHubNodeConnectCB(nullptr, nullptr, connect, hub, serializedId, 4242);
  }

  // Every line the service wrote (complete once logging is down).
  std::string Logs() const {
    std::string text;
    // Directory order is unspecified, so the joined text is good for finding single lines and not
    // for comparing the order of lines from different files.
    for (const auto& entry : fs::directory_iterator(folder_ + "/logs")) {
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

  // The server ran its callbacks in order on one thread other than ours.
  void ExpectServedAndStopped(uint64_t server) {
    // Four is the full life of a started server: connected, thread started, stopped, thread
    // exited. Waiting for the exact count keeps the indexing below within bounds.
    ASSERT_TRUE(WaitFor([&] { return recorder_.Of(server).size() == 4; }))
        << "server " << server << " events " << recorder_.Of(server).size();
    std::vector<Event> events = recorder_.Of(server);
    EXPECT_EQ(events[0].what, "connected");
    EXPECT_EQ(events[1].what, "thread started");
    EXPECT_EQ(events[2].what, "stopped");
    EXPECT_EQ(events[3].what, "thread exited");
    // The thread of events[0] is left out, since "connected" comes on whichever thread registered
    // the sink or reported the session.
    EXPECT_NE(events[1].thread, platform::CurrentThreadId());
    EXPECT_EQ(events[2].thread, events[1].thread);
    EXPECT_EQ(events[3].thread, events[1].thread);
  }

  Recorder recorder_;
  std::string session_;
  std::unique_ptr<pcoip::ClientHost> host_;
};

TEST_F(MultiServerTest, ServesPCoIPAndHubSessionsEachOnItsOwnThread) {
  StartPCoIP(true);
  const uint64_t handle = Init();
  EXPECT_TRUE(KyxservicePrivChanAPI::IsLoaded());
  EXPECT_TRUE(JexHubMode());
  RCPtr<MultiServer> multi = MultiServer::FindByHandle(handle);
  ASSERT_NE(multi, nullptr);
  EXPECT_TRUE(multi->Initialized());
  // The PCoIP session was connected at start-up: tracked, held for the sink.
  ASSERT_TRUE(WaitFor([&] { return Tracked(handle).size() == 1; }));
  HubReport(1, kHubA, "serial-a");
  HubReport(1, kHubB, "serial-b");
  // One PCoIP session and two hub sessions. No sink is registered yet, so the server handles are
  // all still 0.
  ASSERT_EQ(Tracked(handle).size(), 3u);
  for (const auto& [unique, server] : Tracked(handle)) EXPECT_EQ(server, 0u) << unique;
  uint32_t uniqueA = 0, uniqueB = 0;
  ASSERT_TRUE(SessionUtils::FindUniqueSid(kSession, kHubA, &uniqueA));
  ASSERT_TRUE(SessionUtils::FindUniqueSid(kSession, kHubB, &uniqueB));
  EXPECT_NE(uniqueA, uniqueB);
  EXPECT_EQ(multi->GetSerializedId(uniqueA), "serial-a");
  EXPECT_EQ(multi->GetSerializedId(uniqueB), "serial-b");

  // The sink creates the held servers, each with its own main thread.
  multi->RegisterServerCallback(0x5eed, &kSink);
  ASSERT_TRUE(WaitFor([&] { return recorder_.Count("thread started") == 3; }));
  // This snapshot is kept for the whole test: it is compared as a whole after the repeated report,
  // and it supplies the handles of servers that have since left the table.
  std::map<uint32_t, uint64_t> servers = Tracked(handle);
  for (const auto& [unique, server] : servers) ASSERT_NE(server, 0u) << unique;
  EXPECT_EQ(recorder_.Connected(KYX_SERVER_PROTOCOL_PCOIP).size(), 1u);
  EXPECT_EQ(recorder_.Connected(KYX_SERVER_PROTOCOL_FLURN).size(), 2u);
  // onServerConnected ran on the registering thread, the rest on the servers'.
  std::map<uint32_t, int> threads;
  for (const auto& [unique, server] : servers) {
    std::vector<Event> events = recorder_.Of(server);
    // A running server has exactly two events, "connected" and "thread started"; the stop and the
    // exit would add the other two.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].thread, platform::CurrentThreadId());
    EXPECT_NE(events[1].thread, platform::CurrentThreadId());
    threads[events[1].thread]++;
  }
  EXPECT_EQ(threads.size(), 3u) << "one thread per server";

  // A second report of a served session changes nothing; a disconnect
  // stops exactly its own server, and the collector deletes it.
  HubReport(1, kHubA, "serial-a");
  EXPECT_EQ(Tracked(handle), servers);
  HubReport(0, kHubA, nullptr);
  ExpectServedAndStopped(servers[uniqueA]);
  EXPECT_FALSE(SessionUtils::FindUniqueSid(kSession, kHubA, nullptr));
  EXPECT_EQ(multi->GetSerializedId(uniqueA), "");
  EXPECT_EQ(Tracked(handle).size(), 2u);
  EXPECT_EQ(recorder_.Of(servers[uniqueB]).size(), 2u) << "the other Flurn server runs on";
  // The "thread exited" event comes before the deletion, which the collector does on its own time,
  // so the handle's disappearance needs a wait of its own.
  ASSERT_TRUE(WaitFor([&] { return ServerChannel::HandleMap().Find(servers[uniqueA]) == nullptr; }))
      << "the collector deletes the stopped server";

  // PCoIP disconnect, then connect: a new server under a new number.
  uint32_t uniquePCoIP = 0;
  // PCoIP has one session per Windows session, numbered here with protocol session 0.
  ASSERT_TRUE(SessionUtils::FindUniqueSid(kSession, 0, &uniquePCoIP));
  const uint64_t firstPCoIP = servers[uniquePCoIP];
  host_->DisconnectSession();
  ExpectServedAndStopped(firstPCoIP);
  host_->ConnectSession();
  // Connect events arrive on the PCoIP library's thread, so the second server is awaited. The
  // recorder keeps the first connection as well, hence a count of 2 and the index 1 below.
  ASSERT_TRUE(WaitFor([&] { return recorder_.Connected(KYX_SERVER_PROTOCOL_PCOIP).size() == 2; }));
  const uint64_t secondPCoIP = recorder_.Connected(KYX_SERVER_PROTOCOL_PCOIP)[1];
  EXPECT_NE(secondPCoIP, firstPCoIP);
  uint32_t again = 0;
  ASSERT_TRUE(SessionUtils::FindUniqueSid(kSession, 0, &again));
  EXPECT_NE(again, uniquePCoIP);
  ASSERT_TRUE(WaitFor([&] { return recorder_.Of(secondPCoIP).size() == 2; }));

  // A MultiServer leaves the handle map in its destructor. Keeping this reference would hold it
  // there past the exit and fail the check for an empty map.
  multi = nullptr;
  EXPECT_TRUE(KYXService_MultiServerExit(handle, nullptr));
  // The exit stopped the remaining servers on their threads.
  ExpectServedAndStopped(servers[uniqueB]);
  ExpectServedAndStopped(secondPCoIP);
  EXPECT_EQ(ServerChannelGarbageCollector::Instance().PendingCount(), 0u);
  EXPECT_EQ(AllServer::GetInstance(), nullptr);
  EXPECT_EQ(MultiServer::HandleMap().Size(), 0u);
  EXPECT_FALSE(KyxservicePrivChanAPI::IsLoaded());
  EXPECT_FALSE(SessionUtils::FindUniqueSid(kSession, kHubB, nullptr));
  EXPECT_FALSE(SessionUtils::FindUniqueSid(kSession, 0, nullptr));
  // Read only after the exit has shut logging down, so that the files are complete.
  const std::string logs = Logs();
  for (const char* line : {"D MultiServer::RegisterServerCallback(): Create flurn server",
                           "D MultiServer::RegisterServerCallback(): Create PCoIP server",
                           "W MultiServer::OnServerConnected(): Server",
                           "I KYXService_MultiServerExit(): Exit Poll loop",
                           "I KYXService_MultiServerExit(): Garbage collector exit."}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  }
}

TEST_F(MultiServerTest, AServerNotStartedIsDeletedAtOnceByItsDisconnect) {
  const uint64_t handle = Init();
  // Set before the sink is registered and the session reported, so that the first
  // onServerConnected already answers false.
  recorder_.startAtOnce = false;
  MultiServer::FindByHandle(handle)->RegisterServerCallback(0x5eed, &kSink);
  HubReport(1, kHubA, "serial-a");
  std::map<uint32_t, uint64_t> servers = Tracked(handle);
  // No PCoIP host was started in this test, so the hub session is the only one tracked.
  ASSERT_EQ(servers.size(), 1u);
  const uint64_t server = servers.begin()->second;
  ASSERT_NE(server, 0u) << "the channel exists";
  // A thread that must not start gives nothing to wait for, so the test allows it 100 ms to show
  // up. The one event expected is "connected".
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder_.Of(server).size(), 1u) << "no thread until started";
  HubReport(0, kHubA, nullptr);
  // Checked without a wait, unlike for a started server: with no thread to quit, the channel is
  // deleted within the disconnect itself and does not pass through the collector.
  EXPECT_EQ(ServerChannel::HandleMap().Find(server), nullptr) << "deleted at once";
  EXPECT_EQ(ServerChannelGarbageCollector::Instance().PendingCount(), 0u);
  EXPECT_TRUE(Tracked(handle).empty());

  // A disconnect of a session never reported makes no number.
  HubReport(0, kHubB, nullptr);
  EXPECT_FALSE(SessionUtils::FindUniqueSid(kSession, kHubB, nullptr));
  EXPECT_TRUE(KYXService_MultiServerExit(handle, nullptr));
  const std::string logs = Logs();
  EXPECT_NE(logs.find("D MultiServer::OnServerDisconnected(): Server mainThread not running."),
            std::string::npos);
  EXPECT_NE(logs.find("is not tracked."), std::string::npos);
  EXPECT_EQ(recorder_.Count("stopped"), 0u);
}

TEST_F(MultiServerTest, ExitOptionsAndExitWithoutStartUp) {
  // Without any start-up: refused, nothing to give back.
  EXPECT_FALSE(KYXService_MultiServerExit(0, nullptr));
  EXPECT_FALSE(KyxservicePrivChanAPI::IsLoaded());

  // Keeping takes all three together: the right magic, a version of at least 1 and a nonzero last
  // field. Each of the other rows breaks one of them. Read as unsigned, -1 would be 0xFFFFFFFF and
  // pass as a high version.
  const struct {
    _KYXService_MultiServerExitOptions options;
    bool keeps;
  } cases[] = {
      {{KYX_MULTI_SERVER_EXIT_MAGIC, 1, 1}, true},
      {{KYX_MULTI_SERVER_EXIT_MAGIC, 0, 1}, false},   // version 0: ignored
      {{KYX_MULTI_SERVER_EXIT_MAGIC, -1, 1}, false},  // signed comparison
      {{0xBABECAFFu, 1, 1}, false},
      {{KYX_MULTI_SERVER_EXIT_MAGIC, 1, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.version);
    const uint64_t handle = Init();
    // A count of 1 at the start of each case also shows that the case before it gave back what it
    // had taken.
    EXPECT_EQ(KyxservicePrivChanAPI::RefCount(), 1);
    EXPECT_TRUE(KYXService_MultiServerExit(handle, &c.options));
    EXPECT_EQ(KyxservicePrivChanAPI::IsLoaded(), c.keeps);
    EXPECT_EQ(MultiServer::FindByHandle(handle), nullptr);
    // The repeated exit is refused because the lookup finds no MultiServer, and it writes the
    // "Invalid MultiServer handle" line searched for at the end.
    EXPECT_FALSE(KYXService_MultiServerExit(handle, nullptr)) << "the handle is gone";
    if (c.keeps) {
      // What was kept is the next start-up's; its exit gives its own back.
      const uint64_t next = Init();
      // The count goes from the kept 1 to 2 with this start-up, back to 1 with its exit, and to 0
      // with the Unload by hand, which is when the library is no longer loaded.
      EXPECT_EQ(KyxservicePrivChanAPI::RefCount(), 2);
      EXPECT_TRUE(KYXService_MultiServerExit(next, nullptr));
      EXPECT_EQ(KyxservicePrivChanAPI::RefCount(), 1);
      // (The kept poll loop and logging user are given back by hand.)
      KyxservicePrivChanAPI::Unload(nullptr);
      Poll_Exit();
      ShutdownLogger();
    }
    EXPECT_FALSE(KyxservicePrivChanAPI::IsLoaded());
  }
  EXPECT_NE(Logs().find("I KYXService_MultiServerExit(): Not unload Priv API as user requested."),
            std::string::npos);
  EXPECT_NE(Logs().find("E KYXService_MultiServerExit(): Invalid MultiServer handle."),
            std::string::npos);
}

TEST_F(MultiServerTest, SingleAndMultiSessionStartUpsDoNotMix) {
  StartPCoIP(true);  // the single-session start-up then decides at once
  KYXService_Channel* channel = nullptr;
  ASSERT_TRUE(KYXService_ServerInit("Sample", nullptr, &channel));
  // Starts as 1 so that the 0 found afterwards proves that the refused start-up wrote the handle.
  uint64_t handle = 1;
  EXPECT_FALSE(KYXService_MultiServerInit(0xFFFFFFFFu, "Sample", nullptr, nullptr, &handle));
  EXPECT_EQ(handle, 0u);
  // The single reference is the one the single-session start-up holds; ServerExit then gives it
  // back.
  EXPECT_EQ(KyxservicePrivChanAPI::RefCount(), 1) << "the refused start-up took nothing";
  EXPECT_TRUE(KYXService_ServerExit());
  EXPECT_FALSE(KyxservicePrivChanAPI::IsLoaded());
  EXPECT_FALSE(KYXService_MultiServerInit(0xFFFFFFFFu, "", nullptr, nullptr, &handle));
  EXPECT_NE(Logs().find("E KYXService_MultiServerInit(): Unable to load Flurn API (ServerInit "
                        "mismatched?)."),
            std::string::npos);
}

// The remainders mix the cases: cycle 0 disconnects its hub session and PCoIP but has no early
// report, cycle 1 has an early report and leaves all its sessions for the exit to stop, and cycle
// 15 does everything.
TEST_F(MultiServerTest, FiftyStartUpsAndExitsWithSessionsComingAndGoingLeaveNothing) {
  StartPCoIP(true);
  size_t threads = 0;
  for (int cycle = 0; cycle < 50; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle % 2 == 1) HubReport(1, kHubA + cycle, "early");  // held before the sink
    const uint64_t handle = Init();
    RCPtr<MultiServer> multi = MultiServer::FindByHandle(handle);
    ASSERT_NE(multi, nullptr);
    multi->RegisterServerCallback(0x5eed, &kSink);
    // Reported after the sink is in place, so each cycle has at least this one served session
    // whatever PCoIP does; 50 cycles give the lower bound of 50 started threads checked at the
    // end.
    HubReport(1, kHubB + cycle, "serial");
    if (cycle % 3 == 0) HubReport(0, kHubB + cycle, nullptr);
    if (cycle % 5 == 0) host_->DisconnectSession();
    multi = nullptr;
    ASSERT_TRUE(KYXService_MultiServerExit(handle, nullptr));
    // Reconnected only after the exit, so that the next cycle again starts with a connected PCoIP
    // session.
    if (cycle % 5 == 0) host_->ConnectSession();
    EXPECT_EQ(ServerChannelGarbageCollector::Instance().PendingCount(), 0u);
    EXPECT_EQ(AllServer::GetInstance(), nullptr);
    EXPECT_EQ(MultiServer::HandleMap().Size(), 0u);
    EXPECT_EQ(ServerChannel::HandleMap().Size(), 0u);
    EXPECT_EQ(KyxservicePrivChanAPI::RefCount(), 0);
    EXPECT_EQ(SessionUtils::KnownCount(), 0u);
    // The two hub ids this cycle may have used, and 0 for the PCoIP session; none may keep a
    // number after the exit.
    for (uint64_t hub : {kHubA + cycle, kHubB + cycle, uint64_t{0}}) {
      EXPECT_FALSE(SessionUtils::FindUniqueSid(kSession, hub, nullptr)) << hub;
    }
    // The baseline is taken after the first full cycle, so threads that first use leaves running
    // for good are not counted as a leak. The 200 ms let that cycle's ending threads go.
    if (cycle == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      threads = ThreadCount();
    }
  }
  EXPECT_EQ(recorder_.Count("thread started"), recorder_.Count("thread exited"));
  EXPECT_GE(recorder_.Count("thread started"), 50u);
  size_t now = ThreadCount();
  // A finished thread may stay listed in /proc for a moment, so the count gets up to 200 * 10 ms =
  // 2 seconds to fall back to the baseline.
  for (int i = 0; i < 200 && now != threads; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = ThreadCount();
  }
  EXPECT_EQ(now, threads);
}

}  // namespace
}  // namespace kyx
