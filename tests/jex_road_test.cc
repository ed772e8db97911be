// The client's JEX road: JEX_Start and JEX_Stop in this process over the
// display client's host (kyx_jex_client_host), and end to end, jex-client
// loading libkyxService.so and hosting the sample plugin for a test agent
// on libkyxjex.so.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/jex/client_host.h"
#include "hosts/pcoip/client_host.h"
#include "hosts/pcoip/testdata/child_process.h"
#include "kyxServiceHost.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "service/plugin_mgr.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using pcoip::testing::ChildProcess;
using platform::RegistryRoot;

// Stores text as a string value under key, creating the key when needed. The ASSERT lines return
// from this helper alone: a failure marks the test failed, but the caller carries on with its next
// line.
void SetString(RegistryRoot root, const std::string& key, const std::string& name,
               const std::string& text) {
  platform::RegistryKey k;
  ASSERT_EQ(platform::RegistryKey::Create(root, key, platform::kKeyAllAccess, &k), 0) << key;
  std::u16string wide;
  ASSERT_TRUE(platform::Utf8ToUtf16(text, &wide));
  // One UTF-16 unit more than the text, zero-filled, so the copy leaves a terminator at the end:
  // "DEBUG" takes 12 bytes, the last two of them zero.
  std::vector<uint8_t> bytes((wide.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
  ASSERT_EQ(k.SetValue(name, platform::kRegSz, bytes), 0);
}

// Makes HostApi refuse with 4 before it touches the table. It is a global because HostApi is
// passed as a plain function and can capture nothing.
bool gFailApi = false;
uint32_t HostApi(void*, void* table) {
  if (gFailApi) return 4;
  return jex::JexClientHost::GetApi(nullptr, static_cast<::JexApiTable*>(table));
}

class JexRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kyx-jexroad-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    for (const char* sub : {"/jex", "/pcoip", "/machine", "/user", "/logs"}) {
      ASSERT_EQ(mkdir((folder_ + sub).c_str(), 0700), 0);
    }
    setenv("KYX_JEX_SESSION_DIR", (folder_ + "/jex").c_str(), 1);
    // The registry roots have to be in place before the SetString calls below, so that the keys
    // land in this test's folder.
    setenv("KYX_REGISTRY_MACHINE_ROOT", (folder_ + "/machine").c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", (folder_ + "/user").c_str(), 1);
    unsetenv("KYX_JEX_FLURN_SESSION");
    SetString(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService", "logDirectory",
              folder_ + "/logs");
    SetString(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService", "logLevel",
              "DEBUG");
    // StartChecksTheVersionAndTheApi leaves this true, so it is cleared for whichever test runs
    // next in the process.
    gFailApi = false;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    unsetenv("KYX_REGISTRY_MACHINE_ROOT");
    unsetenv("KYX_REGISTRY_USER_ROOT");
    unsetenv("KYX_JEX_SESSION_DIR");
    // Matters when a test ends before StartClient has dropped the preload itself.
    unsetenv("LD_PRELOAD");
  }
  // Joins the files in directory order, which is unspecified. Search the result for single lines;
  // the position of text from two different files says nothing about time.
  std::string Log() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(folder_ + "/logs")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
  // Rereads the logs up to 300 times, 100 ms apart, so a missing text costs at least 30 seconds
  // before false comes back.
  bool WaitLog(const std::string& needle) {
    for (int i = 0; i < 300; ++i) {
      if (Log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string folder_;
};

TEST_F(JexRoadTest, StartChecksTheVersionAndTheApi) {
  jex::JexClientHost host(jex::JexClientHost::Options{});
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  struct Case {
    uint16_t major, minor;
    // The expected return of JEX_Start. 1.1 is refused and 1.2 accepted, while 2.0 passes although
    // its minor is below 2: a higher major outweighs the minor.
    int result;
  } cases[] = {{0, 9, 1}, {1, 1, 1}, {1, 2, 0}, {1, 5, 0}, {2, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    uint16_t version[2] = {c.major, c.minor};
    EXPECT_EQ(JEX_Start(version, HostApi), c.result);
    EXPECT_EQ(PluginMgr::IsRunning(1), c.result == 0);
    // Called after refused starts too, so each case begins with no manager in slot 1.
    JEX_Stop();
    EXPECT_FALSE(PluginMgr::IsRunning(1));
  }
  EXPECT_EQ(JEX_Start(nullptr, HostApi), 1);
  JEX_Stop();
  // A display client whose API cannot be had: no plugin manager.
  gFailApi = true;
  // A version the cases above accept, so the 1 returned here comes from the failing API.
  uint16_t version[2] = {1, 2};
  EXPECT_EQ(JEX_Start(version, HostApi), 1);
  EXPECT_FALSE(PluginMgr::IsRunning(1));
  JEX_Stop();
  host.Stop();
}

TEST_F(JexRoadTest, BothRoadsKeepTheirOwnPluginManagers) {
  jex::JexClientHost jexHost(jex::JexClientHost::Options{});
  std::string error;
  ASSERT_TRUE(jexHost.Start(&error)) << error;
  pcoip::ClientHost pcoipHost(1, folder_ + "/pcoip");
  ASSERT_TRUE(pcoipHost.Start(&error)) << error;
  // Success is 1 on this road, but 0 from JEX_Start below.
  ASSERT_EQ(pcoip_vchan_plugin_client_init(pcoipHost.Table(), nullptr), 1);
  uint16_t version[2] = {1, 2};
  ASSERT_EQ(JEX_Start(version, HostApi), 0);
  EXPECT_TRUE(PluginMgr::IsRunning(0));
  EXPECT_TRUE(PluginMgr::IsRunning(1));
  EXPECT_NE(PluginMgr::GetForTesting(0), PluginMgr::GetForTesting(1));
  // PCoIP ends first while JEX still runs, which shows that its exit clears slot 0 and leaves slot
  // 1 alone.
  EXPECT_EQ(pcoip_vchan_plugin_client_exit(), 1);
  EXPECT_FALSE(PluginMgr::IsRunning(0));
  EXPECT_TRUE(PluginMgr::IsRunning(1));
  JEX_Stop();
  EXPECT_FALSE(PluginMgr::IsRunning(1));
  pcoipHost.Stop();
  jexHost.Stop();
}

// jex-client with the sample plugin, and a test agent that opens channels.
class JexClientHostingTest : public JexRoadTest {
 protected:
  void SetUp() override {
    // Goes first because it sets the machine root that the plugin key below is written under.
    JexRoadTest::SetUp();
    SetString(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\Plugins\\Sample",
              "Dll", KYX_SAMPLE_PLUGIN);
#ifdef KYX_PRELOAD_FOR_SANITIZER
    // The dynamic loader reads this when a program starts, so it affects the children launched
    // later and not this process.
    setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
  }
  std::unique_ptr<ChildProcess> StartClient(const std::string& args) {
    std::vector<std::string> argv{JEX_CLIENT, "--service", KYX_SERVICE_LIBRARY, "--flurn", "3"};
    // With empty args the option is left out altogether, rather than passed with an empty value.
    if (!args.empty()) argv.insert(argv.end(), {"--args", args});
    auto client = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(client->WaitLine("jex-client: ready flurn=3")) << client->Transcript();
    unsetenv("LD_PRELOAD");  // the agent loads nothing that needs it
    return client;
  }
  // Call after StartClient: the connect line for the "unused" listener shows the agent has reached
  // session 3, the number given to the client as --flurn, before a test opens its own channel.
  std::unique_ptr<ChildProcess> StartAgent() {
    auto agent = std::make_unique<ChildProcess>(std::vector<std::string>{JEX_TEST_AGENT});
    EXPECT_TRUE(agent->WaitLine("agent: init rc=0")) << agent->Transcript();
    agent->WriteLine("listen unused pend");
    EXPECT_TRUE(agent->WaitLine("agent: connect unused session=3")) << agent->Transcript();
    return agent;
  }
  // Closing stdin is what tells the client to end. Returns the raw wait status, to be read with
  // WIFEXITED and WEXITSTATUS, and leaves the caller's pointer null.
  int StopClient(std::unique_ptr<ChildProcess>& client) {
    client->CloseStdin();
    EXPECT_TRUE(client->WaitLine("jex-client: stopped", 60000)) << client->Transcript();
    int status = client->Wait(60000);
    client.reset();
    return status;
  }
};

TEST_F(JexClientHostingTest, PeerOpensStartInstancesAndUnknownTokensAreRejected) {
  auto client = StartClient("");
  auto agent = StartAgent();
  agent->WriteLine("open RPC#Sample#1 hold");
  ASSERT_TRUE(agent->WaitLine("agent: open RPC#Sample#1 status=0")) << agent->Transcript() << Log();
  // The instance announced its object on the channel.
  EXPECT_TRUE(agent->WaitLine("agent: held RPC#Sample#1", 30000)) << agent->Transcript();
  agent->WriteLine("open RPC#Nope#1 hold");
  EXPECT_TRUE(agent->WaitLine("agent: open RPC#Nope#1 status=9")) << agent->Transcript();
  // The client has to be down before the log is read, since the expected lines include the one for
  // its stop.
  int status = StopClient(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = Log();
  for (const char* line :
       {"JEX client start version [1.2]", "Creating channel RPC#Sample#1",
        "Client RPC#Sample#1 is over", "No plugin found for [RPC#Nope#1]", "JEX client stop"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(JexClientHostingTest, TheDisplayClientsArgumentsReachThePlugins) {
  // "VChan.Sample.enable" -> "false", escaped as the host writes it.
  auto client = StartClient("VChan/2ESample/2Eenable,false");
  auto agent = StartAgent();
  // The same open succeeds with status 0 in the test above; the argument that disables the plugin
  // is what turns it into 9.
  agent->WriteLine("open RPC#Sample#1 hold");
  EXPECT_TRUE(agent->WaitLine("agent: open RPC#Sample#1 status=9")) << agent->Transcript();
  int status = StopClient(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(WaitLog("VChan.Sample.enable set to false (client).")) << Log();
}

}  // namespace
}  // namespace kyx
