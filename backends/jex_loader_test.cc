/*
 * Runs the loader against small fake JEX libraries that are copied into a temporary folder and
 * named in a registry kept in that same folder. The fakes append each call they receive to a text
 * file, and the tests compare that file with the exact calls expected, arguments included. Loader
 * state, environment variables and the connect hook belong to the whole process, so each test must
 * leave the library unloaded and the hook removed for the next one.
 */
#include "backends/jex_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backends/jex_api_table.h"
#include "backends/jex_vchan_manager.h"
#include "channel/testing/captured_log.h"
#include "foundation/session_utils.h"
#include "platform/registry.h"
#include "platform/testing/registry_roots.h"
#include "platform/utf16.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder for the registry roots, the installed library and the call log.
class JexLoaderTest : public ::testing::Test {
 protected:
  // Session 5 is the default, so a test that sets nothing runs the branch for sessions other than
  // 0.
  void SetUp() override {
    char pattern[] = "/tmp/kyx_jex_loader_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(kyx::testing::UseRegistryRootsIn(root_.string()));
    setenv("FAKE_JEX_CALL_LOG", (root_ / "calls.txt").c_str(), 1);
    setenv("KYX_SESSION_ID", "5", 1);
    unsetenv("FAKE_JEX_INIT_FAILS");
  }
  // Unloads first, since a failed ASSERT can leave a test with the library still loaded, and the
  // next LoadJEXChanEx would then be refused. The call log variable stays set until that unload is
  // done.
  void TearDown() override {
    UnloadJEX();
    unsetenv("FAKE_JEX_CALL_LOG");
    unsetenv("FAKE_JEX_INIT_FAILS");
    fs::permissions(root_, fs::perms::owner_all);
    fs::remove_all(root_);
  }

  // Returns void because the gtest ASSERT macros need that; a failure here ends only this helper,
  // not the calling test.
  void SetPath(platform::RegistryRoot root, const std::string& value) {
    platform::RegistryKey k;
    ASSERT_EQ(platform::RegistryKey::Create(root, kJexLibraryKey, platform::kKeyAllAccess, &k),
              platform::kErrorSuccess);
    std::u16string wide;
    ASSERT_TRUE(platform::Utf8ToUtf16(value, &wide));
    // One extra zero unit terminates the string, as registry strings are usually stored: 3
    // characters make 8 bytes.
    std::vector<uint8_t> bytes((wide.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
    ASSERT_EQ(k.SetValue("", platform::kRegSz, bytes), platform::kErrorSuccess);
  }
  // Copies library into the test's folder and names it in the machine root.
  fs::path Installed() const { return root_ / "jex" / "x64" / "libkyxjex.so"; }
  // Overwrites an earlier copy, so a loop can install a different fake at the same path on each
  // round.
  fs::path Install(const char* library) {
    fs::path folder = root_ / "jex" / "x64";
    fs::create_directories(folder);
    fs::path file = Installed();
    fs::copy_file(library, file, fs::copy_options::overwrite_existing);
    SetPath(platform::RegistryRoot::kMachine, file.string());
    return file;
  }
  // Returns the calls logged since the last time and deletes the file, so each check sees only
  // what happened after the previous one. A missing file gives an empty list.
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "calls.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(root_ / "calls.txt");
    return lines;
  }

  fs::path root_;
};

// Session 0 must reach JEX_Init as flag 1 and session 5 as flag 0; size and version show that the
// loader filled the table header before the call.
TEST_F(JexLoaderTest, InitialisesForTheProcessSessionAndUnloads) {
  struct Case {
    const char* session;
    const char* init;
  } cases[] = {
      {"0", "JEX_Init(2.0,1,size=272,version=2)"},
      {"5", "JEX_Init(2.0,0,size=272,version=2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    setenv("KYX_SESSION_ID", c.session, 1);
    Install(FAKE_JEX_FULL);
    VChanInterfaceEx* table = LoadJEXChanEx(false);
    ASSERT_NE(table, nullptr);
    EXPECT_NE(table->open, nullptr);
    EXPECT_TRUE(JexLibraryLoaded());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"JEX_GetIntfVer", c.init}));
    // The process's table is the library's, and the adapter runs as agent.
    ASSERT_NE(JexApi(), nullptr);
    EXPECT_EQ(JexApi()->size, kJexApiTableSize);
    EXPECT_TRUE(JexVchanManager::AgentMode());
    // 42 is neither session of the cases, so the number cannot come from KYX_SESSION_ID.
    EXPECT_EQ(JexVchanManager::GetCurrentSesssionId(), 42u);
    // A second load would initialise it twice: refused.
    EXPECT_EQ(LoadJEXChanEx(false), nullptr);
    // An empty log shows that the refusal came before any call into the library.
    EXPECT_TRUE(Calls().empty());
    UnloadJEX();
    EXPECT_EQ(JexApi(), nullptr);
    EXPECT_FALSE(JexLibraryLoaded());
    EXPECT_EQ(Calls(), std::vector<std::string>{"JEX_Uninit"});
    UnloadJEX();  // nothing left to do
    EXPECT_TRUE(Calls().empty());
  }
}

// Joins the captured lines for the failure message, so a missing log line can be compared with
// what was logged instead.
std::string Joined(const kyx::testing::CapturedLog& log) {
  std::string text;
  for (const std::string& line : log.Lines()) text += line + "\n";
  return text;
}

// What the hub callback handed on.
struct HubReport {
  uint32_t platformSession;
  uint64_t hubSession;
  std::string serializedId;
  bool connected;
};
// The hook is a plain function pointer and cannot capture, so its reports go to a global. It is
// installed only while the test itself calls the callback, so no lock is needed.
std::vector<HubReport> gHubReports;
void RecordHubReport(uint32_t platformSession, uint64_t hubSession, const char* serializedId,
                     bool connected) {
  gHubReports.push_back({platformSession, hubSession, serializedId, connected});
}

TEST_F(JexLoaderTest, HubModeInitialisesForHubSessionsAndListensPerHubSession) {
  struct Case {
    const char* session;
    const char* init;
  } cases[] = {
      {"0", "JEX_InitEx(2.0,2,0xffffffff,0)"},
      {"5", "JEX_InitEx(2.0,2,0xfffffffe,0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    setenv("KYX_SESSION_ID", c.session, 1);
    Install(FAKE_JEX_FULL);
    VChanInterfaceEx* table = LoadJEXChanEx(true);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(JexHubMode());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"JEX_GetIntfVer", c.init}));
    UnloadJEX();
    EXPECT_FALSE(JexHubMode());
    // Discards the entries of the unload, so the next round starts with an empty log.
    Calls();
  }

  Install(FAKE_JEX_FULL);
  VChanInterfaceEx* table = LoadJEXChanEx(true);
  ASSERT_NE(table, nullptr);
  Calls();
  // A listener of a Flurn session of the hub is the hub listener of its hub
  // session; a session the hub never reported has none.
  const uint64_t hub = 0x7000000000000abcull;
  // The table's functions take 32-bit session numbers, so the 64-bit hub session is registered
  // under a unique number, and the calls below must arrive with the hub session it stands for.
  const uint32_t unique = SessionUtils::AddUniqueSid(5, hub);
  uint32_t handle = 0;
  EXPECT_EQ(table->register_connect_cback(unique, "RPC#@hub_listener", nullptr, nullptr, &handle),
            0);
  EXPECT_EQ(Calls(),
            std::vector<std::string>{"CreateHubListener(0x7000000000000abc,RPC#@hub_listener)"});
  EXPECT_EQ(table->unregister_connect_cback(unique, handle), 0);
  {
    kyx::testing::CapturedLog log;
    uint32_t none = 0;
    // No hub session is registered under this number, so the lookup must fail before the library
    // is reached.
    EXPECT_NE(table->register_connect_cback(unique + 1000, "RPC#@nobody", nullptr, nullptr, &none),
              0);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(log.Contains("No Flurn session id for")) << Joined(log);
  }

  // A channel of a hub session opens on its hub session's connection with
  // the hub session and without open flags.
  uint32_t creator = 0;
  ASSERT_EQ(table->register_connect_cback(unique, "RPC#HubSample", nullptr, nullptr, &creator), 0);
  EXPECT_EQ(Calls(),
            std::vector<std::string>{"CreateHubListener(0x7000000000000abc,RPC#HubSample)"});
  // RTLD_NOLOAD returns a handle only for a module that is already loaded, so this is the loader's
  // own copy with its live state and not a second one. The handle adds a reference, which the
  // dlclose below gives back so that the unload can really drop the library.
  void* fake = dlopen(Installed().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(fake, nullptr) << dlerror();
  auto hubConnect = reinterpret_cast<void (*)(uint64_t)>(dlsym(fake, "FakeJexHubConnect"));
  ASSERT_NE(hubConnect, nullptr);
  hubConnect(hub);
  uint32_t channel = 0;
  EXPECT_EQ(table->open(unique, "RPC#HubSample", 0, 0, 0, nullptr, nullptr, &channel), 0);
  EXPECT_EQ(Calls(),
            std::vector<std::string>{"OpenChannel(RPC#HubSample,0x7000000000000abc,0x15050028,0)"});
  dlclose(fake);
  EXPECT_TRUE(SessionUtils::RemoveUniqueSid(unique));

  // Hub reports reach the hook with the hub session's platform session; the
  // log line says what is reported, and only 1 is a connect.
  gHubReports.clear();
  SetJexConnectHook(RecordHubReport);
  {
    kyx::testing::CapturedLog log;
    // The connect values 1, 2 and 0 must give one connect and two disconnects, in that order.
    JexHubNodeConnectCB(nullptr, nullptr, 1, hub, "serial-1", 4321);
    JexHubNodeConnectCB(nullptr, nullptr, 2, hub, "serial-1", 4321);
    JexHubNodeConnectCB(nullptr, nullptr, 0, hub, "serial-1", 4321);
    EXPECT_TRUE(log.Contains("Connect hubpid=4321 platformSid=9")) << Joined(log);
    EXPECT_EQ(log.Count("Disconnect hubpid=4321"), 2) << Joined(log);
  }
  SetJexConnectHook(nullptr);
  ASSERT_EQ(gHubReports.size(), 3u);
  // The process runs as session 5 after the loop, so 9 shows that the library's mapping was used
  // and not the fallback to the process session.
  EXPECT_EQ(gHubReports[0].platformSession, 9u);
  EXPECT_EQ(gHubReports[0].hubSession, hub);
  EXPECT_EQ(gHubReports[0].serializedId, "serial-1");
  EXPECT_TRUE(gHubReports[0].connected);
  EXPECT_FALSE(gHubReports[1].connected);
  EXPECT_FALSE(gHubReports[2].connected);
}

// Each fake lacks one of the four names. The load uses plain mode, so the case without JEX_InitEx
// shows that the entry is needed even where it would not be called.
TEST_F(JexLoaderTest, EveryEntryIsRequired) {
  for (const char* library :
       {FAKE_JEX_NO_INIT, FAKE_JEX_NO_INITEX, FAKE_JEX_NO_GETINTFVER, FAKE_JEX_NO_UNINIT}) {
    SCOPED_TRACE(library);
    Install(library);
    EXPECT_EQ(LoadJEXChanEx(false), nullptr);
    EXPECT_FALSE(JexLibraryLoaded());
    // The lookups all come before the first call, so even the entries that were found stay
    // uncalled.
    EXPECT_TRUE(Calls().empty());  // nothing of it was called
  }
}

TEST_F(JexLoaderTest, AFailedInitFreesTheLibraryWithoutUninit) {
  Install(FAKE_JEX_FULL);
  setenv("FAKE_JEX_INIT_FAILS", "1", 1);
  testing::CapturedLog log;
  EXPECT_EQ(LoadJEXChanEx(false), nullptr);
  EXPECT_FALSE(JexLibraryLoaded());
  EXPECT_EQ(JexApi(), nullptr);
  EXPECT_TRUE(log.Contains("Could not initialize JEX [0x7]"));
  // The log ends at the refused init; a JEX_Uninit here would mean that the loader uninitialised a
  // library that never came up.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"JEX_GetIntfVer", "JEX_Init(2.0,0,size=272,version=2)"}));
  // The failed load must leave no uninit pointer behind for a later unload to call.
  UnloadJEX();
  EXPECT_TRUE(Calls().empty());
  // A retry initialises once.
  unsetenv("FAKE_JEX_INIT_FAILS");
  ASSERT_NE(LoadJEXChanEx(false), nullptr);
  // One version query and one init; more would mean that something was left over from the failed
  // attempt.
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(JexLoaderTest, OnlyASafeMachinePathIsLoaded) {
  fs::path file = Install(FAKE_JEX_FULL);
  struct Case {
    const char* what;
    std::string machine;  // empty: no machine value
    std::string user;
  } cases[] = {
      {"no value", "", ""},
      {"user root only", "", file.string()},
      {"relative", "jex/x64/libkyxjex.so", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the value that Install wrote, so a case without a machine path really has none.
    fs::remove_all(root_ / "machine");
    fs::create_directories(root_ / "machine");
    if (!c.machine.empty()) SetPath(platform::RegistryRoot::kMachine, c.machine);
    if (!c.user.empty()) SetPath(platform::RegistryRoot::kUser, c.user);
    testing::CapturedLog log;
    EXPECT_EQ(LoadJEXChanEx(false), nullptr);
    EXPECT_FALSE(JexLibraryLoaded());
    EXPECT_TRUE(Calls().empty());
    // An empty lookup stops before the path check and logs no code. The relative path gets past
    // the lookup and is refused by the check, which logs 126, or 0x7e in hexadecimal.
    if (c.machine.empty()) {
      EXPECT_TRUE(log.Contains("Lookup JEX path failed"));
    } else {
      EXPECT_TRUE(log.Contains("Failed [126 0x7e]"));
    }
  }
  // A folder that others can write.
  SetPath(platform::RegistryRoot::kMachine, file.string());
  fs::permissions(file.parent_path(), fs::perms::all);
  EXPECT_EQ(LoadJEXChanEx(false), nullptr);
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  // The same file loads once the folder's permissions are narrowed, so the refusal above was due
  // to them alone.
  ASSERT_NE(LoadJEXChanEx(false), nullptr);
}

TEST_F(JexLoaderTest, CopyApiTable) {
  JexIntfVersion version{2, 0};
  JexApiTable table{};
  // The null checks come before the lock and any use of the table, so they answer 1 even with no
  // library loaded.
  EXPECT_EQ(JexCopyApiTable(nullptr, &table), 1u);
  EXPECT_EQ(JexCopyApiTable(&version, nullptr), 1u);
  Install(FAKE_JEX_FULL);
  ASSERT_NE(LoadJEXChanEx(false), nullptr);
  EXPECT_EQ(JexCopyApiTable(&version, &table), 0u);
  EXPECT_EQ(table.size, kJexApiTableSize);
  EXPECT_NE(table.JEX_GetCurrentProcessSessionId, nullptr);
  EXPECT_NE(table.CompareSerializedId, nullptr);
}

}  // namespace
}  // namespace kyx
