// The agent application's start-up roads: in a Flurn session
// kyx-sample-agent starts with KYXService_ServerInit, which loads the private
// service library and, through it, the JEX library; jex-client hosts the
// sample plugin, and the agent's Echo calls reach it over JEX. With
// KYXService_ServerInitLP its back ends come through the private library's
// shim, which is also the PCoIP vchan library of that road.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/pcoip/testdata/child_process.h"
#include "kyxService.h"
#include "kyxServiceAgent.h"
#include "tests/support/agent_environment.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using pcoip::testing::ChildProcess;

// Each test gets a fresh fixture, and so its own folder, registry values and logs. The tests start
// the hosts as child processes and judge a run by three things: the lines a child prints, its exit
// status, and the service's log text read back from the folder.
class JexAgentRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::AgentEnvironment::Options options;
    options.pattern = "/tmp/kyx-jexagent-XXXXXX";
    options.privLibrary = KYX_PRIV_LIBRARY;
    options.samplePlugin = KYX_SAMPLE_PLUGIN;
    options.jexLibrary = JEX_LIBRARY;
    options.pcoipSession = true;
    options.logs = true;
    std::string error;
    // A fatal failure here makes gtest skip the test body, so no test runs against a half-built
    // environment; TearDown still runs.
    ASSERT_TRUE(env_.Start(options, &error)) << error;
    folder_ = env_.folder();
    // A value inherited from the calling shell would otherwise reach this process and the children
    // it starts.
    unsetenv("KYX_JEX_FLURN_SESSION");
  }
  // Everything the service wrote to its log files in this test.
  std::string ServiceLogs() const {
    // The files are joined in directory order, which is not the order of writing, so the result
    // suits a search for a phrase but not a check of which message came first. An empty file adds
    // nothing.
    std::string text;
    for (const auto& entry : fs::directory_iterator(folder_ + "/logs")) {
      std::ifstream in(entry.path());
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }
  // An ASSERT that fails between setenv and unsetenv leaves the body early with the preload still
  // set; clearing it here keeps it from the children of the next test.
  void TearDown() override { unsetenv("LD_PRELOAD"); }
  // The ASSERT returns from this helper only: a failed write marks the test as failed, but the
  // caller goes on with its next statement.
  void SetString(const std::string& key, const std::string& name, const std::string& text) {
    std::string error;
    ASSERT_TRUE(testing::SetMachineString(key, name, text, &error)) << error;
  }
  // Outlives the body of the test, so the child processes declared there are destroyed while the
  // environment still stands.
  testing::AgentEnvironment env_;
  std::string folder_;
};

TEST_F(JexAgentRoadTest, ServerInitInAFlurnSessionCallsThePlugin) {
#ifdef KYX_PRELOAD_FOR_SANITIZER
  // An address sanitizer runtime has to be in a process before the instrumented code that uses it,
  // and the host only loads the service library at run time. The preload is therefore set just
  // around the start of the host.
  setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
  ChildProcess client({JEX_CLIENT, "--service", KYX_SERVICE_LIBRARY, "--flurn", "5"});
  // The agent is started only after this line, so that it finds the session up. Nothing below
  // makes sense without the host, hence ASSERT here and EXPECT for the agent's own output.
  ASSERT_TRUE(client.WaitLine("jex-client: ready flurn=5")) << client.Transcript();
  unsetenv("LD_PRELOAD");
  ChildProcess agent({KYX_SAMPLE_AGENT, "--calls", "20"});
  EXPECT_TRUE(agent.WaitLine("agent: KYXService_ServerInit(\"Sample\") -> channel", 60000))
      << agent.Transcript();
  // Searches what has been collected so far and does not wait, so the text has to arrive no later
  // than the line awaited above.
  EXPECT_NE(agent.Transcript().find("Flurn session"), std::string::npos) << agent.Transcript();
  EXPECT_TRUE(agent.WaitLine("agent: call add(19, 23) -> code 0", 60000)) << agent.Transcript();
  int status = agent.Wait(60000);
  // The exit code may be read only if the child ended by itself, so WIFEXITED comes first; a child
  // killed by a signal fails there. The message prints the raw wait status: on Linux an exit code
  // of 3 shows as 768.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent.Transcript();
  // The logs are read after the agent has ended, when it can write nothing more to them.
  EXPECT_NE(ServiceLogs().find("Kyxservice in Flurn session"), std::string::npos);
  // The end of its input is what tells the host to stop; waiting for its exit without this would
  // run into the time limit.
  client.CloseStdin();
  EXPECT_TRUE(client.WaitLine("jex-client: stopped", 60000)) << client.Transcript();
  status = client.Wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Follows the same steps as the test above with the PCoIP host, and adds checks on the log,
// because the agent's output alone does not show that the shim was taken.
TEST_F(JexAgentRoadTest, ServerInitLPGoesThroughTheShimInAPCoIPSession) {
  // The shim is the vchan library on this road and brings the side-channel
  // interface and the JEX table; only the PCoIP session is up.
  fs::copy_file(KYX_SHIM_LIBRARY, folder_ + "/install/x64/libkyxieutilshim.so");
#ifdef KYX_PRELOAD_FOR_SANITIZER
  setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
  ChildProcess client({PCOIP_CLIENT, "--plugin", KYX_SERVICE_LIBRARY});
  ASSERT_TRUE(client.WaitLine("pcoip-client: ready")) << client.Transcript();
  unsetenv("LD_PRELOAD");
  ChildProcess agent({KYX_SAMPLE_AGENT, "--calls", "20", "--lp", "1"});
  EXPECT_TRUE(agent.WaitLine("agent: KYXService_ServerInitLP(\"Sample\") -> channel", 60000))
      << agent.Transcript();
  EXPECT_NE(agent.Transcript().find("PCoIP session"), std::string::npos) << agent.Transcript();
  EXPECT_TRUE(agent.WaitLine("agent: call add(19, 23) -> code 0", 60000)) << agent.Transcript();
  int status = agent.Wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent.Transcript();
  // One copy serves all three searches, so a failure prints exactly the text that was searched.
  const std::string logs = ServiceLogs();
  EXPECT_NE(logs.find("Loading shim dll ok."), std::string::npos) << logs;
  // An empty log would pass this check too; it counts only together with the line before it, which
  // proves that the shim was loaded and logged.
  EXPECT_EQ(logs.find("Shim has no JEX channel interface"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Kyxservice in PCoIP session"), std::string::npos) << logs;
  client.CloseStdin();
  status = client.Wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << client.Transcript();
}

TEST_F(JexAgentRoadTest, ServerInitLPReachesTheFlurnSessionThroughTheShimsJexTable) {
  // Only jex-client is up: the channel runs over the JEX table the shim
  // hands out, and no JEX library is loaded by the service. 200 echo calls
  // of 64 KiB carry many times the library's receive window each way.
  fs::copy_file(KYX_SHIM_LIBRARY, folder_ + "/install/x64/libkyxieutilshim.so");
#ifdef KYX_PRELOAD_FOR_SANITIZER
  setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
  ChildProcess client({JEX_CLIENT, "--service", KYX_SERVICE_LIBRARY, "--flurn", "8"});
  ASSERT_TRUE(client.WaitLine("jex-client: ready flurn=8")) << client.Transcript();
  unsetenv("LD_PRELOAD");
  // The echo calls carry 200 * 65536 = 13,107,200 bytes, or 12.5 MiB, in each direction.
  ChildProcess agent({KYX_SAMPLE_AGENT, "--calls", "200", "--payload", "65536", "--lp", "1"});
  EXPECT_TRUE(agent.WaitLine("agent: KYXService_ServerInitLP(\"Sample\") -> channel", 60000))
      << agent.Transcript();
  EXPECT_NE(agent.Transcript().find("Flurn session"), std::string::npos) << agent.Transcript();
  EXPECT_TRUE(agent.WaitLine("agent: call add(19, 23) -> code 0", 60000)) << agent.Transcript();
  EXPECT_TRUE(agent.WaitLine("agent: throughput: 200 echo calls of 65536 bytes", 60000))
      << agent.Transcript();
  int status = agent.Wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent.Transcript();
  const std::string logs = ServiceLogs();
  EXPECT_NE(logs.find("Kyxservice in Flurn session"), std::string::npos) << logs;
  client.CloseStdin();
  EXPECT_TRUE(client.WaitLine("jex-client: stopped", 60000)) << client.Transcript();
  status = client.Wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << client.Transcript();
}

// Counts the directory entries, "." and ".." included, so a process with one thread gives 3. Only
// the comparison of two results has a meaning. Gives 0 when the directory cannot be opened.
size_t ThreadCount() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dir != nullptr && readdir(dir) != nullptr) count++;
  if (dir != nullptr) closedir(dir);
  return count;
}

// Serves the failure message alone. A thread may end between the listing and the opening of its
// comm file; it then adds an empty name instead of stopping the walk.
std::string ThreadNames() {
  std::string names;
  DIR* dir = opendir("/proc/self/task");
  while (struct dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names += name + ";";
  }
  if (dir != nullptr) closedir(dir);
  return names;
}

// A library's path stays in this text for as long as a part of it is mapped, so searching for the
// file name tells whether the library is still loaded.
std::string MappedFiles() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(JexAgentRoadTest, AHundredStartsAndExitsLeaveNothingBehind) {
#ifdef KYX_PRELOAD_FOR_SANITIZER
  setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
  ChildProcess client({JEX_CLIENT, "--service", KYX_SERVICE_LIBRARY, "--flurn", "6"});
  ASSERT_TRUE(client.WaitLine("jex-client: ready flurn=6")) << client.Transcript();
  unsetenv("LD_PRELOAD");
  // The service is loaded into the test process itself rather than run in the sample agent,
  // because the thread and mapping checks read /proc/self.
  void* service = dlopen(KYX_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(service, nullptr) << dlerror();
  auto init =
      reinterpret_cast<decltype(&KYXService_ServerInit)>(dlsym(service, "KYXService_ServerInit"));
  auto exit =
      reinterpret_cast<decltype(&KYXService_ServerExit)>(dlsym(service, "KYXService_ServerExit"));
  ASSERT_TRUE(init != nullptr && exit != nullptr);
  // The platform's registry-notification thread starts with the first
  // watch and serves the process from then on: count after the first exit.
  size_t threads = 0;
  // The first cycle sets the baseline and the other 99 are measured against it: one thread left
  // per cycle would end as 99 too many.
  for (int cycle = 0; cycle < 100; cycle++) {
    KYXService_QueryInterfaceInfo qi = {};
    KYXService_Channel* channel = nullptr;
    ASSERT_TRUE(init("Sample", &qi, &channel)) << "cycle " << cycle;
    ASSERT_NE(channel, nullptr);
    if (cycle == 0) {
      // The start-up took the private library and, through it, JEX.
      EXPECT_NE(MappedFiles().find("libkyxServicePriv.so"), std::string::npos);
      EXPECT_NE(MappedFiles().find("libkyxjex.so"), std::string::npos);
    }
    ASSERT_TRUE(exit()) << "cycle " << cycle;
    if (cycle == 0) {
      // Threads that are still ending would raise the baseline, and the exact comparison after the
      // loop would then fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      threads = ThreadCount();
    }
  }
  const std::string maps = MappedFiles();
  // Checked while the service library itself is still open, so it is the last exit call, not
  // dlclose, that must have released both libraries.
  EXPECT_EQ(maps.find("libkyxServicePriv.so"), std::string::npos);
  EXPECT_EQ(maps.find("libkyxjex.so"), std::string::npos);
  size_t now = ThreadCount();
  // A finished thread can stay listed for a moment, so the count gets up to 200 * 10 ms = 2 s to
  // settle.
  for (int i = 0; i < 200 && now != threads; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = ThreadCount();
  }
  EXPECT_EQ(now, threads) << ThreadNames();
  dlclose(service);
  client.CloseStdin();
  EXPECT_TRUE(client.WaitLine("jex-client: stopped", 60000)) << client.Transcript();
  int status = client.Wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(JexAgentRoadTest, TheSessionMonitorMovesTheChannelToFlurnWhenPCoIPGoes) {
  // The vendor's agent library is found beside the file AgentDLL names.
  SetString("Software\\Teradici\\PCoIP", "AgentDLL",
            (fs::path(PCOIP_VCHAN_LIBRARY).parent_path().parent_path() / "pcoip_agent").string());
#ifdef KYX_PRELOAD_FOR_SANITIZER
  setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
  ChildProcess pcoip({PCOIP_CLIENT, "--plugin", KYX_SERVICE_LIBRARY});
  ASSERT_TRUE(pcoip.WaitLine("pcoip-client: ready")) << pcoip.Transcript();
  unsetenv("LD_PRELOAD");
  void* service = dlopen(KYX_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(service, nullptr) << dlerror();
  auto init =
      reinterpret_cast<decltype(&KYXService_ServerInit)>(dlsym(service, "KYXService_ServerInit"));
  auto exit =
      reinterpret_cast<decltype(&KYXService_ServerExit)>(dlsym(service, "KYXService_ServerExit"));
  ASSERT_TRUE(init != nullptr && exit != nullptr);
  KYXService_QueryInterfaceInfo qi = {};
  KYXService_Channel* handle = nullptr;
  ASSERT_TRUE(init("Sample", &qi, &handle));
  static const GUID kChannel = IID_KYXService_ChannelInterface_V3;
  KYXService_ChannelInterface_V3 channel = {};
  // The start call fills qi, and its QueryInterface fills the function table that every later
  // channel call goes through, so both must succeed before the connect.
  ASSERT_TRUE(qi.QueryInterface(&kChannel, &channel));
  ASSERT_TRUE(channel.Channel_Connect());
  // Succeeds only when the session type and the connected state hold at the same moment. The state
  // is tested before each poll, so a condition already met returns at once; the deadline can be
  // overrun by one poll.
  auto pumpUntil = [&](int32_t type, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (channel.Channel_GetSessionType() == type &&
          channel.Channel_GetChannelState() == KYX_STATE_CONNECTED) {
        return true;
      }
      channel.Channel_TimedPoll(10);
    }
    return false;
  };
  ASSERT_TRUE(pumpUntil(KYX_SESSION_TYPE_PCOIP, 30));
  // The Flurn session comes while the PCoIP one serves the channel: the
  // session type follows at once, the main connection only once PCoIP goes.
#ifdef KYX_PRELOAD_FOR_SANITIZER
  setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
#endif
  ChildProcess jex({JEX_CLIENT, "--service", KYX_SERVICE_LIBRARY, "--flurn", "7"});
  unsetenv("LD_PRELOAD");
  ASSERT_TRUE(jex.WaitLine("jex-client: ready flurn=7")) << jex.Transcript();
  EXPECT_TRUE(pumpUntil(KYX_SESSION_TYPE_FLURN, 30));
  // The service runs in this process, so a JEX channel of its own is listed under this process id.
  // The session type already reads Flurn here and cannot tell which road carries the channel.
  const std::string ours = "pid=" + std::to_string(getpid());
  jex.WriteLine("channels");
  // Passing takes the full 500 ms, since absence shows only when the wait runs out.
  EXPECT_FALSE(jex.WaitLine(ours, 500)) << "a JEX channel while PCoIP serves";
  pcoip.WriteLine("disconnect");
  // The main connection is replaced by one over the Flurn session; the
  // application connects the channel again, as after any close.
  bool moved = false;
  // Every round asks for the list again, because an answer describes only the moment it was given.
  // The result of the pump is ignored: its use here is to let the channel make progress for up to
  // a second.
  for (int i = 0; i < 60 && !moved; i++) {
    if (channel.Channel_GetChannelState() == KYX_STATE_DISCONNECTED) channel.Channel_Connect();
    pumpUntil(KYX_SESSION_TYPE_FLURN, 1);
    jex.WriteLine("channels");
    moved = jex.WaitLine(ours, 300) && channel.Channel_GetChannelState() == KYX_STATE_CONNECTED;
  }
  EXPECT_TRUE(moved) << "session type " << channel.Channel_GetSessionType() << ", channel state "
                     << channel.Channel_GetChannelState() << jex.Transcript();
  // The service is shut down before its library is unmapped; code still running in it after
  // dlclose would crash the process.
  EXPECT_TRUE(exit());
  dlclose(service);
  for (ChildProcess* host : {&pcoip, &jex}) {
    host->CloseStdin();
    int status = host->Wait(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host->Transcript();
  }
}

}  // namespace
}  // namespace kyx
