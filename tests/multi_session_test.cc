// One agent process serving every protocol session of its Windows session:
// this test process is the multi-session agent (KYXService_MultiServerInit,
// the private service library and libkyxjex.so in hub mode, the vendor's
// PCoIP library), with pcoip-client and two jex-clients hosting the sample
// plugin as children in one Windows session. Each server's application
// code makes its Echo calls on the server's own thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/priv_loader.h"
#include "foundation/session_utils.h"
#include "kyxService.h"
#include "platform/thread.h"
#include "service/multi_server.h"
#include "service/query_interface.h"
#include "service/server_channel.h"
#include "tests/support/multi_session_agent.h"

namespace kyx {
namespace {

using pcoip::testing::ChildProcess;
using testing::WaitFor;

// EchoCalls makes this many calls per server, and the tests compare a server's echoes with it, so
// one failed or wrong answer shows as a smaller number.
constexpr int kCalls = 20;

// Counts the threads of this process from its task directory, which has one numeric entry per
// thread; the dot entries are skipped. The caller is a thread too, so a readable directory gives
// at least 1 and a result of 0 means it could not be opened.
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

// Returns the process's memory map as text. A shared library's path appears there for as long as
// it is mapped, so searching for a file name tells whether the library was really unloaded.
std::string MappedFiles() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tables the application uses, from the query interface.
struct Tables {
  KYXService_ChannelInterface_V3 channel{};
  KYXRPC_ChannelObjectInterface_V2 object{};
  KYXRPC_ChannelContextInterface_V2 context{};
  KYXRPC_VariantInterface_V1 variant{};
};
// Init fills this before the sink is registered, and the server threads then read it without a
// lock. It must not be rewritten while a server is running.
Tables gTables;

// What one server's application saw.
struct Served {
  uint32_t protocol = 0;
  // The thread OnConnected ran on. It is the registering thread for sessions that were already
  // waiting and a library thread for later ones, so it is kept apart from the server's own thread.
  uint32_t connectThread = 0;
  // Stays 0 until EchoCalls has returned. It is written under the same lock as echoes, so a test
  // that waits for a non-zero value can then trust the count of calls.
  uint32_t thread = 0;
  int echoes = 0;  // successful add calls
  std::vector<std::string> events;
  // Runs parallel to events: entry i is the thread that noted event i.
  std::vector<uint32_t> threads;
};

// The record shared by the test thread and all server threads. The mutex guards the map, and the
// readers return copies, so a result stays usable after the lock is gone. Entries are never
// removed: stopped servers still count in later queries.
struct Application {
  std::mutex mutex;
  std::map<uint64_t, Served> servers;
  // Read by the server threads without the lock, so a test sets it before it registers the sink.
  bool echo = true;

  void Note(uint64_t server, const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    servers[server].events.push_back(what);
    servers[server].threads.push_back(platform::CurrentThreadId());
  }
  // An unknown handle gets an empty entry from the map's operator[], so a test can poll for a
  // server before its first callback.
  Served Of(uint64_t server) {
    std::lock_guard<std::mutex> hold(mutex);
    return servers[server];
  }
  std::vector<uint64_t> WithProtocol(uint32_t protocol) {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<uint64_t> found;
    for (const auto& [server, served] : servers) {
      // OnConnected stores the protocol and notes the event under two separate locks. The check on
      // events hides a server that is between those steps, as well as empty entries made by Of.
      if (served.protocol == protocol && !served.events.empty()) found.push_back(server);
    }
    return found;
  }
  // Adds up the event over all servers since the fixture was set up, including those that have
  // stopped, so a test running several cycles compares against an earlier count.
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    size_t n = 0;
    for (const auto& [server, served] : servers) {
      for (const std::string& e : served.events) n += e == what ? 1 : 0;
    }
    return n;
  }
};
// The sink's functions are plain function pointers and find the running test's record through
// this. They use it unchecked, so it has to be set for as long as a server can call back.
Application* gApp = nullptr;

// The state of one request, living on the stack of EchoCalls and reached by the callbacks as
// userData. Either done or aborted ends the wait.
struct Call {
  bool done = false;
  bool aborted = false;
  uint32_t code = 0;
  int64_t sum = 0;
};

void OnDone(void* userData, uint32_t, KYXRPC_ChannelCtx* reply) {
  auto* call = static_cast<Call*>(userData);
  call->code = gTables.context.Context_GetReturnCode(reply);
  _KYX_RPC_VARIANT value{};
  // Without exactly one return value the sum stays 0. The smallest sum expected is 1000, so a
  // reply with no value can't pass for a right answer.
  if (gTables.context.Context_GetReturnValCount(reply) == 1 &&
      gTables.context.Context_GetReturnVal(reply, 0, &value)) {
    call->sum = value.value.i8;
    // The number is copied out first; clearing then releases whatever the variant holds.
    gTables.variant.Variant_Clear(&value);
  }
  call->done = true;
}
void OnAbort(void* userData, uint32_t, KYX_BOOL, uint32_t) {
  static_cast<Call*>(userData)->aborted = true;
}
void OnInvoke(void*, KYXRPC_ChannelCtx*, KYXRPC_ChannelObj*) {}
// The state change needs no handler because EchoCalls polls the object's state instead.
void OnState(void*, KYXRPC_ChannelObj*) {}

// Polls the current thread's channel until the condition holds or the time is up.
// Channel_TimedPoll takes no channel, so this has to run on the thread that owns it. The condition
// is tested before the clock, so one met by the last poll still counts as success.
bool PumpUntil(const std::function<bool()>& done, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    gTables.channel.Channel_TimedPoll(10);
  }
  return true;
}

// The application's work on a server's main thread: connect, pair Echo
// with the plugin's, make the calls. Returns the calls that answered right.
int EchoCalls() {
  // The channel's connection to its session comes up in the background: an
  // application connects again until it is there, as after any close.
  if (!PumpUntil(
          [] {
            // A pending attempt is left to finish; any state other than connected or pending
            // starts a new one. The result of Channel_Connect is not looked at, since the next
            // turn reads the state again.
            int32_t state = gTables.channel.Channel_GetChannelState();
            if (state == KYX_STATE_CONNECTED) return true;
            if (state != KYX_STATE_PENDING) gTables.channel.Channel_Connect();
            return false;
          },
          30)) {
    return 0;
  }
  ::_KYXRPC_ObjectNotifySink sink = {1, OnInvoke, OnState};
  KYXRPC_ChannelObj* echo = nullptr;
  if (!gTables.object.Channel_CreateChannelObject("Echo", &sink, nullptr, 0, &echo)) return 0;
  // Creating the object sets up this side only. The calls wait until its state says that it is
  // paired.
  if (!PumpUntil(
          [&] {
            return gTables.object.ChannelObj_GetObjectState(echo) == KYX_OBJECT_STATE_CONNECTED;
          },
          30)) {
    return 0;
  }
  static const KYXRPC_RequestCallback kCallback = {1, OnDone, OnAbort};
  int good = 0;
  // The calls go one at a time, each with its own context, and a break returns the number that
  // were right so far.
  for (int i = 0; i < kCalls; ++i) {
    KYXRPC_ChannelCtx* context = nullptr;
    if (!gTables.object.ChannelObj_CreateContext(echo, &context)) break;
    gTables.context.Context_SetNamedCommand(context, "add");
    _KYX_RPC_VARIANT p[2] = {};
    // The parameters are a 32-bit i and a 64-bit 1000, so call 3 must answer 1003. Each call
    // expects a different sum, and an answer meant for another call is not counted.
    gTables.variant.Variant_SetI4(&p[0], i);
    gTables.variant.Variant_SetI8(&p[1], 1000);
    gTables.context.Context_AppendParam(context, &p[0]);
    gTables.context.Context_AppendParam(context, &p[1]);
    Call call;
    if (!gTables.object.ChannelObj_Invoke(echo, context, &kCallback, &call)) {
      // A refused Invoke leaves the context with the caller, which destroys it here. After a
      // successful one this function does not touch it again.
      gTables.object.ChannelObj_DestroyContext(context);
      break;
    }
    // An aborted call ends the wait too, but is not counted and the loop goes on; running out of
    // time ends the loop.
    if (!PumpUntil([&] { return call.done || call.aborted; }, 30)) break;
    if (call.done && call.code == 0 && call.sum == 1000 + i) ++good;
  }
  return good;
}

// The inner block has to end before Note is called: Note takes the same mutex, and a std::mutex
// locked twice by one thread would hang.
KYX_BOOL OnConnected(uint64_t, uint32_t protocol, uint64_t server) {
  {
    std::lock_guard<std::mutex> hold(gApp->mutex);
    gApp->servers[server].protocol = protocol;
    gApp->servers[server].connectThread = platform::CurrentThreadId();
  }
  gApp->Note(server, "connected");
  return KYX_TRUE;
}
// Does the application's work inside the callback. The event is noted first, so "thread started"
// says nothing about whether the calls are finished.
void OnThreadStarted(uint64_t, uint64_t server, void**) {
  gApp->Note(server, "thread started");
  if (!gApp->echo) return;
  int good = EchoCalls();
  // The lock is taken after the calls, so the other servers' callbacks and the test's polling are
  // not held up while this server talks to its plugin.
  std::lock_guard<std::mutex> hold(gApp->mutex);
  gApp->servers[server].echoes = good;
  gApp->servers[server].thread = platform::CurrentThreadId();
}
void OnStopped(uint64_t, uint64_t server) {
  gApp->Note(server, "stopped");
}
void OnThreadExited(uint64_t, void*, uint64_t server) {
  gApp->Note(server, "thread exited");
}

// Filled by position: the stop callback comes before the thread-start callback here, although it
// runs after it. Swapping two entries of the same type would still compile.
const _KYXService_ServerNotifySink kSink = {nullptr, OnConnected, OnStopped, OnThreadStarted,
                                            OnThreadExited};

class MultiSessionTest : public testing::MultiSessionAgentTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartEnvironment("/tmp/kyx-multisession-XXXXXX"));
    gApp = &app_;
  }
  // Once gApp is null no callback may arrive, so the tests call KYXService_MultiServerExit before
  // they end.
  void TearDown() override {
    gApp = nullptr;
    MultiSessionAgentTest::TearDown();
  }

  // Starts the agent and fills gTables through the query function it hands back. The checks are
  // EXPECT because a fatal assertion can't be used in a function that returns a value. The caller
  // ends the handle with KYXService_MultiServerExit.
  uint64_t Init() {
    KYXService_QueryInterfaceInfo qi{};
    uint64_t handle = 0;
    EXPECT_TRUE(KYXService_MultiServerInit(0xFFFFFFFFu, "Sample", nullptr, &qi, &handle));
    static const GUID kChannel = IID_KYXService_ChannelInterface_V3;
    static const GUID kObject = IID_KYXRPC_ChannelObjectInterface_V2;
    static const GUID kContext = IID_KYXRPC_ChannelContextInterface_V2;
    static const GUID kVariant = IID_KYXRPC_VariantInterface_V1;
    EXPECT_TRUE(qi.QueryInterface != nullptr && qi.QueryInterface(&kChannel, &gTables.channel) &&
                qi.QueryInterface(&kObject, &gTables.object) &&
                qi.QueryInterface(&kContext, &gTables.context) &&
                qi.QueryInterface(&kVariant, &gTables.variant));
    return handle;
  }
  // Looks the server up anew on each call and gives 0 when the handle is unknown, so no reference
  // is held between polls.
  static size_t TrackedCount(uint64_t handle) {
    RCPtr<MultiServer> server = MultiServer::FindByHandle(handle);
    return server != nullptr ? server->TrackedSessions().size() : 0;
  }
  // The server's callbacks ran in order, each on its main thread.
  void ExpectStoppedOnItsThread(uint64_t server) {
    // Four events are a server's whole life, from connected to thread exited.
    ASSERT_TRUE(WaitFor([&] { return app_.Of(server).events.size() == 4; }))
        << app_.Of(server).events.size();
    Served s = app_.Of(server);
    EXPECT_EQ(s.events, (std::vector<std::string>{"connected", "thread started", "stopped",
                                                  "thread exited"}));
    // Index 0 is left out: "connected" may be noted on a different thread from the three later
    // events.
    EXPECT_EQ(s.threads[2], s.threads[1]);
    EXPECT_EQ(s.threads[3], s.threads[1]);
  }

  Application app_;
};

TEST_F(MultiSessionTest, OneProcessServesAPCoIPAndTwoFlurnSessions) {
  auto pcoip = Start({PCOIP_CLIENT, "--plugin", KYX_SERVICE_LIBRARY});
  ASSERT_TRUE(pcoip->WaitLine("pcoip-client: ready")) << pcoip->Transcript();
  auto flurn1 = StartJex(1);
  auto flurn2 = StartJex(2);

  const uint64_t handle = Init();
  RCPtr<MultiServer> multi = MultiServer::FindByHandle(handle);
  ASSERT_NE(multi, nullptr);
  // Every session is tracked before the application's sink is there.
  ASSERT_TRUE(WaitFor([&] { return TrackedCount(handle) == 3; })) << TrackedCount(handle);
  // All three sessions are waiting by now, so their servers are created inside this call and their
  // connected callbacks run on the test thread, as checked below.
  multi->RegisterServerCallback(7, &kSink);

  ASSERT_TRUE(WaitFor(
      [&] {
        return app_.WithProtocol(KYX_SERVER_PROTOCOL_PCOIP).size() == 1 &&
               app_.WithProtocol(KYX_SERVER_PROTOCOL_FLURN).size() == 2 &&
               app_.Count("thread started") == 3;
      },
      60));
  std::map<uint32_t, uint64_t> tracked = multi->TrackedSessions();
  ASSERT_EQ(tracked.size(), 3u);
  std::set<uint32_t> threads;
  for (const auto& [unique, server] : tracked) {
    ASSERT_TRUE(WaitFor([&] { return app_.Of(server).thread != 0; }, 60)) << server;
    Served s = app_.Of(server);
    EXPECT_EQ(s.echoes, kCalls) << "server " << server << " protocol " << s.protocol;
    EXPECT_EQ(s.connectThread, platform::CurrentThreadId()) << "held: created on registration";
    EXPECT_NE(s.thread, platform::CurrentThreadId());
    threads.insert(s.thread);
  }
  EXPECT_EQ(threads.size(), 3u) << "one thread per server";
  // Each Flurn server's unique number carries its display client's id.
  std::set<std::string> ids;
  for (const auto& [unique, server] : tracked) ids.insert(multi->GetSerializedId(unique));
  // The PCoIP server has no id and gives the empty string. As a set of three, this also proves
  // that no two servers share one.
  EXPECT_EQ(ids, (std::set<std::string>{"", "serial-1", "serial-2"}));
  // Through the server table, the owner check asks the hub about the
  // server's own Flurn session.
  KYXService_ServerInterface_V1 table{};
  static const GUID kServer = IID_KYXService_ServerInterface_V1;
  ASSERT_TRUE(KYXService_QueryInterface(&kServer, &table));
  for (const auto& [unique, server] : tracked) {
    const std::string id = multi->GetSerializedId(unique);
    if (id.empty()) {
      EXPECT_FALSE(table.Server_IsUniqueSerializedIdOwner(server, "serial-1"));
      continue;
    }
    const std::string other = id == "serial-1" ? "serial-2" : "serial-1";
    EXPECT_TRUE(table.Server_IsUniqueSerializedIdOwner(server, id.c_str())) << id;
    EXPECT_FALSE(table.Server_IsUniqueSerializedIdOwner(server, other.c_str())) << id;
    // Room for the eight characters of "serial-1" and the terminator.
    char copy[16] = {};
    EXPECT_TRUE(table.Server_GetUniqueSerializedId(server, sizeof(copy), copy));
    EXPECT_EQ(id, copy);
  }

  // The second display client dies: exactly its server stops, on its thread,
  // and the collector deletes it.
  const std::vector<uint64_t> flurnServers = app_.WithProtocol(KYX_SERVER_PROTOCOL_FLURN);
  // The handle is found through the id because neither the map's order nor the order of starting
  // tells which server belongs to flurn2.
  uint64_t second = 0;
  for (const auto& [unique, server] : tracked) {
    if (multi->GetSerializedId(unique) == "serial-2") second = server;
  }
  ASSERT_NE(second, 0u);
  // SIGKILL gives the client no chance to sign off, so the agent has to notice the loss by itself.
  // Wait then collects the child.
  kill(flurn2->pid(), SIGKILL);
  flurn2->Wait(10000);
  ExpectStoppedOnItsThread(second);
  ASSERT_TRUE(WaitFor([&] { return ServerChannel::HandleMap().Find(second) == nullptr; }));
  EXPECT_EQ(multi->TrackedSessions().size(), 2u);
  for (uint64_t server : flurnServers) {
    if (server != second) {
      EXPECT_EQ(app_.Of(server).events.size(), 2u) << "still serving";
    }
  }

  // PCoIP disconnect, then connect: a new server that serves again.
  const uint64_t firstPCoIP = app_.WithProtocol(KYX_SERVER_PROTOCOL_PCOIP)[0];
  pcoip->WriteLine("disconnect");
  ExpectStoppedOnItsThread(firstPCoIP);
  pcoip->WriteLine("connect");
  ASSERT_TRUE(
      WaitFor([&] { return app_.WithProtocol(KYX_SERVER_PROTOCOL_PCOIP).size() == 2; }, 60));
  uint64_t secondPCoIP = 0;
  for (uint64_t server : app_.WithProtocol(KYX_SERVER_PROTOCOL_PCOIP)) {
    if (server != firstPCoIP) secondPCoIP = server;
  }
  ASSERT_TRUE(WaitFor([&] { return app_.Of(secondPCoIP).thread != 0; }, 60));
  EXPECT_EQ(app_.Of(secondPCoIP).echoes, kCalls);
  EXPECT_NE(app_.Of(secondPCoIP).connectThread, platform::CurrentThreadId())
      << "a live connect runs onServerConnected on the library's thread";

  // pcoip-client quits for good: the framework is gone.
  pcoip->WriteLine("quit");
  EXPECT_TRUE(WaitFor([&] { return multi->FrameworkExited(); })) << pcoip->Transcript();
  // The test's own reference goes first, so it can't keep the server object alive past the exit.
  multi = nullptr;

  EXPECT_TRUE(KYXService_MultiServerExit(handle, nullptr));
  // Equal counts right after the exit show that it waited for the server threads it had started.
  EXPECT_EQ(app_.Count("thread started"), app_.Count("thread exited"));
  const std::string maps = MappedFiles();
  EXPECT_EQ(maps.find("libkyxServicePriv.so"), std::string::npos);
  EXPECT_EQ(maps.find("libkyxjex.so"), std::string::npos);
  EXPECT_EQ(maps.find("libpcoip_vchan.so"), std::string::npos);
  const std::string logs = ServiceLogs();
  for (const char* line : {"Create flurn server", "Create PCoIP server", "Framework exit"}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  }
  // flurn2 was killed above; these two must end normally with status 0 once their input closes.
  for (auto* host : {pcoip.get(), flurn1.get()}) {
    host->CloseStdin();
    int status = host->Wait(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host->Transcript();
  }
}

// Repeats start-up and exit in one process and checks after each round that the global tables are
// empty, then at the end that the number of threads has not grown.
TEST_F(MultiSessionTest, FiftyStartUpsAndExitsWithSessionsComingAndGoingLeaveNothing) {
  app_.echo = false;
  auto flurn1 = StartJex(1);
  size_t threads = 0;
  for (int cycle = 0; cycle < 50; ++cycle) {
    SCOPED_TRACE(cycle);
    std::unique_ptr<ChildProcess> flurn2;
    // Cycles 5, 15, 25, 35 and 45 get a second client. They are all multiples of 5, so they also
    // take the waiting branch below.
    if (cycle % 10 == 5) flurn2 = StartJex(2);
    const uint64_t handle = Init();
    RCPtr<MultiServer> multi = MultiServer::FindByHandle(handle);
    ASSERT_NE(multi, nullptr);
    multi->RegisterServerCallback(7, &kSink);
    // Ten of the fifty cycles wait for the servers. In the other forty the exit follows
    // registration at once and can meet a session at any stage of coming up.
    if (cycle % 5 == 0) {
      // This time the Flurn sessions come up before the exit.
      const size_t started = app_.Count("thread started");
      const size_t want = started + (flurn2 != nullptr ? 2 : 1);
      EXPECT_TRUE(WaitFor([&] { return app_.Count("thread started") >= want; }));
    }
    if (flurn2 != nullptr) {
      kill(flurn2->pid(), SIGKILL);
      flurn2->Wait(10000);
    }
    multi = nullptr;
    ASSERT_TRUE(KYXService_MultiServerExit(handle, nullptr));
    EXPECT_EQ(AllServer::GetInstance(), nullptr);
    EXPECT_EQ(MultiServer::HandleMap().Size(), 0u);
    EXPECT_EQ(ServerChannel::HandleMap().Size(), 0u);
    EXPECT_EQ(KyxservicePrivChanAPI::RefCount(), 0);
    EXPECT_EQ(SessionUtils::KnownCount(), 0u) << "a unique number left behind";
    EXPECT_EQ(app_.Count("thread started"), app_.Count("thread exited"));
    // The baseline is taken after one full cycle, so threads that a first start leaves for good
    // are not counted as growth. The pause lets ending threads disappear.
    if (cycle == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      threads = ThreadCount();
    }
  }
  // The ten waiting cycles bring at least one server each; without this the balance checks could
  // pass with no server ever started.
  EXPECT_GE(app_.Count("thread started"), 10u);
  EXPECT_EQ(MappedFiles().find("libkyxjex.so"), std::string::npos);
  size_t now = ThreadCount();
  // A finished thread can stay listed for a moment, so the count gets up to two seconds (200 times
  // 10 ms) to settle.
  for (int i = 0; i < 200 && now != threads; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = ThreadCount();
  }
  EXPECT_EQ(now, threads);
  flurn1->CloseStdin();
  int status = flurn1->Wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << flurn1->Transcript();
}

}  // namespace
}  // namespace kyx
