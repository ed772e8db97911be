/*
 * Exercises plugin loading, instance threads and side-channel pairing against real shared
 * libraries, a fake one that counts its entry calls and one that throws. The first tests drive a
 * PluginClass directly; the later ones go through PluginMgr, with plugins registered by the
 * fixture and peer opens fed in as raw event data. Plugin behaviour is chosen through environment
 * variables, so each must be set before the library is loaded. The managers, the pending
 * side-channel tables, gOpened and the installed opener belong to the process, not to a test, so
 * tests stop, clear or reset them.
 */
#include "service/plugin_mgr.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "channel/testing/captured_log.h"
#include "kyxServiceHost.h"
#include "service/plugin_class.h"
#include "service/registry_test_util.h"

namespace kyx {
namespace {

using platform::RegistryRoot;

constexpr char kRoot0[] = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\Plugins";
constexpr char kRoot2[] = "SOFTWARE\\Teradici\\VChan\\Plugins\\kyxService\\Plugins";
enum { kInit, kInitWithPath, kExit, kStartupArgs, kCreate, kDestroy };

// Reads the fake library's call counters through a second handle on it. The loader maps a library
// once per process, so these are the counters that the plugin under test changes. Holding the
// handle keeps the library mapped after the plugin's own unload, which is why tests can still read
// kExit then.
class FakePlugin {
 public:
  FakePlugin() {
    handle_ = dlopen(KYX_FAKE_PLUGIN, RTLD_NOW);
    count_ = reinterpret_cast<int (*)(int)>(dlsym(handle_, "FakePlugin_Count"));
    startup_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "FakePlugin_StartupArgs"));
    // The counters outlive a single test while the library stays mapped, so each FakePlugin starts
    // them again from zero.
    reinterpret_cast<void (*)()>(dlsym(handle_, "FakePlugin_Reset"))();
  }
  ~FakePlugin() { dlclose(handle_); }
  int Count(int which) { return count_(which); }
  std::string StartupArgs() { return startup_(); }

 private:
  void* handle_;
  int (*count_)(int);
  const char* (*startup_)();
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only return from a void
// function; a failed load is reported and the object is still handed back.
std::unique_ptr<PluginClass> LoadFake() {
  platform::ModuleHandle module;
  EXPECT_EQ(platform::LoadModule(KYX_FAKE_PLUGIN, &module), 0);
  auto pluginClass = std::make_unique<PluginClass>(module, KYX_FAKE_PLUGIN, PluginArgs{}, 0);
  EXPECT_TRUE(pluginClass->LoadPluginFunctions());
  return pluginClass;
}

// The limit is 16 characters, with one exact exception: CiscoVirtualChannel has 19 and passes, but
// adding a single X makes it fail, so the exception is no prefix match.
TEST(PluginClassTest, TokenRules) {
  const struct {
    const char* token;
    bool valid;
  } cases[] = {
      {"", false},
      {"Sample", true},
      {"ABCDEFGHIJKLMNOP", true},    // 16
      {"ABCDEFGHIJKLMNOPQ", false},  // 17
      {"CiscoVirtualChannel", true},
      {"CiscoVirtualChannelX", false},
      {"A123456789012345678901234567890123456789012345678901234567890123456789012345678901234567",
       false},
  };
  for (const auto& c : cases) {
    setenv("KYX_FAKE_PLUGIN_TOKEN", c.token, 1);
    auto pluginClass = LoadFake();
    const char* token = pluginClass->GetTokenName();
    EXPECT_EQ(token != nullptr, c.valid) << c.token;
    if (c.valid) {
      EXPECT_STREQ(token, c.token);
    }
  }
  unsetenv("KYX_FAKE_PLUGIN_TOKEN");
}

// The second Init must succeed without calling the plugin again, and the entry that takes a path
// is preferred to the plain one, hence the counts of 1 and 0.
TEST(PluginClassTest, InitThroughPathOnceAndExitOnUnload) {
  FakePlugin fake;
  {
    auto pluginClass = LoadFake();
    KYXService_QueryInterfaceInfo info{KYX_QUERY_INTERFACE_VERSION, nullptr};
    EXPECT_TRUE(pluginClass->Init(&info));
    EXPECT_TRUE(pluginClass->Init(&info));
    EXPECT_EQ(fake.Count(kInitWithPath), 1);
    EXPECT_EQ(fake.Count(kInit), 0);
    EXPECT_TRUE(pluginClass->Unload());
    EXPECT_EQ(fake.Count(kExit), 1);
  }
  // Destroyed after its unload: no second exit. Never initialised: none.
  EXPECT_EQ(fake.Count(kExit), 1);
  { auto pluginClass = LoadFake(); }
  EXPECT_EQ(fake.Count(kExit), 1);
}

// The instance that would exceed kMaxPluginInstances is refused while all the others still run.
// Unload then has to end them before it returns, since the counts are read straight afterwards
// without waiting.
TEST(PluginClassTest, InstancesAreBoundedAndAllEndOnUnload) {
  FakePlugin fake;
  setenv("KYX_FAKE_PLUGIN_TOKEN", "Fake", 1);
  auto pluginClass = LoadFake();
  KYXService_QueryInterfaceInfo info{KYX_QUERY_INTERFACE_VERSION, nullptr};
  ASSERT_TRUE(pluginClass->Init(&info));
  for (size_t i = 0; i < kMaxPluginInstances; ++i) {
    ASSERT_TRUE(pluginClass->CreatePluginInstance("RPC#Fake#" + std::to_string(i)));
  }
  EXPECT_FALSE(pluginClass->CreatePluginInstance("RPC#Fake#over"));
  EXPECT_TRUE(pluginClass->Unload());
  EXPECT_EQ(pluginClass->RunningInstances(), 0u);
  // Every instance that was created was destroyed on its own thread.
  EXPECT_EQ(fake.Count(kCreate), fake.Count(kDestroy));
  EXPECT_EQ(fake.Count(kExit), 1);
  unsetenv("KYX_FAKE_PLUGIN_TOKEN");
}

TEST(PluginClassTest, AThrowingPluginStillGetsItsCleanUp) {
  platform::ModuleHandle module;
  ASSERT_EQ(platform::LoadModule(KYX_THROWING_PLUGIN, &module), 0);
  // A handle of the test's own keeps the library mapped, so that the function pointer taken from
  // it stays valid whatever the PluginClass unloads. It is closed only after the inner scope has
  // destroyed that object.
  void* self = dlopen(KYX_THROWING_PLUGIN, RTLD_NOW);
  auto destroyed = reinterpret_cast<int (*)()>(dlsym(self, "ThrowingPlugin_Destroyed"));
  {
    PluginClass pluginClass(module, KYX_THROWING_PLUGIN, PluginArgs{}, 0);
    ASSERT_TRUE(pluginClass.LoadPluginFunctions());
    KYXService_QueryInterfaceInfo info{KYX_QUERY_INTERFACE_VERSION, nullptr};
    ASSERT_TRUE(pluginClass.Init(&info));
    ASSERT_TRUE(pluginClass.CreatePluginInstance("RPC#Thrower#1"));
    // The thread ends by itself once the exception has been caught.
    for (int i = 0; i < 3000 && pluginClass.RunningInstances() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pluginClass.RunningInstances(), 0u);
    EXPECT_EQ(destroyed(), 1);
    EXPECT_TRUE(pluginClass.Unload());
  }
  dlclose(self);
}

// Only the shape counts here: the prefix in capitals, then a second '#' somewhere after it. An
// empty token passes, as in "RPC##"; whether a plugin has the token is a separate question.
TEST(PluginMgrNamesTest, RpcChannelNames) {
  const struct {
    const char* name;
    bool rpc;
  } cases[] = {
      {"RPC#Sample#1", true}, {"RPC#Sample#", true},   {"RPC##", true},    {"RPC#Sample", false},
      {"RPC#", false},        {"rpc#Sample#1", false}, {"XRPC#A#", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginMgr::IsRpcChannelName(c.name), c.rpc) << c.name;
}

class PluginMgrTest : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    setenv("KYX_FAKE_PLUGIN_TOKEN", "Fake", 1);
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT leaves its manager running, and the next
    // StartPluginMgr(0) would then return false. Stopping is harmless when none runs, and it comes
    // before the registry is torn down.
    PluginMgr::StopPluginMgr(0);
    unsetenv("KYX_FAKE_PLUGIN_TOKEN");
    RegistryFixture::TearDown();
  }
  void Register(const char* root, const std::string& name, const std::string& path) {
    SetString(RegistryRoot::kMachine, std::string(root) + "\\" + name, "Dll", path);
  }
  // What a connect callback's open event carries: 32 name bytes, then the
  // capability word.
  static void PeerOpen(PluginMgr* manager, const std::string& name) {
    // Name and capability word make 32 + 4 = 36 bytes. Zeroing them first terminates shorter
    // names; a name of 32 bytes or more fills its field and has no terminator inside it.
    uint8_t data[36];
    std::memset(data, 0, sizeof(data));
    std::memcpy(data, name.data(), std::min<size_t>(name.size(), 32));
    manager->OnPCoIPConnection(1, data);
  }
};

// Two registry keys under different roots name the same library, yet it is initialised once. A
// second start of type 0 fails because one runs, and type 2 fails because there is no such type.
TEST_F(PluginMgrTest, LoadsEachLibraryOnceAndSerialisesItsArguments) {
  FakePlugin fake;
  Register(kRoot0, "Fake", KYX_FAKE_PLUGIN);
  Register(kRoot2, "Again", KYX_FAKE_PLUGIN);
  PluginArgs args{{"b", "x/y"}, {"a", "1"}};
  ASSERT_TRUE(PluginMgr::StartPluginMgr(args, 0, nullptr, nullptr));
  EXPECT_FALSE(PluginMgr::StartPluginMgr(args, 0, nullptr, nullptr));
  EXPECT_FALSE(PluginMgr::StartPluginMgr(args, 2, nullptr, nullptr));
  EXPECT_EQ(PluginMgr::TokensForTesting(0), std::set<std::string>{"Fake"});
  EXPECT_EQ(fake.Count(kInitWithPath), 1);
  // The pairs come out ordered by key although "b" was given first, and the '/' inside a value is
  // written as "/2F", so "x/y" becomes "x/2Fy".
  EXPECT_EQ(fake.StartupArgs(), "a,1,b,x/2Fy");
  EXPECT_TRUE(PluginMgr::StopPluginMgr(0));
  EXPECT_EQ(fake.Count(kExit), 1);
  EXPECT_FALSE(PluginMgr::IsRunning(0));
  EXPECT_TRUE(PluginMgr::StopPluginMgr(0));  // none running: fine
  EXPECT_FALSE(PluginMgr::StopPluginMgr(5));
}

// When the broker's key is present it decides alone: "TRUE" loads the plugin against a client
// "false", and "yes" keeps it out against a client "true". Without it the client's key decides,
// and with neither the plugin loads. A machine policy of "FALSE" overrides a client "true".
TEST_F(PluginMgrTest, EnableKeysAndPolicy) {
  const struct {
    const char* name;
    PluginArgs args;
    const char* policy;  // machine policy "EnableFake", or null
    bool loaded;
  } cases[] = {
      {"no keys", {}, nullptr, true},
      {"broker TRUE wins",
       {{"VChan.Fake.broker_enabled", "TRUE"}, {"VChan.Fake.enable", "false"}},
       nullptr,
       true},
      {"broker other text",
       {{"VChan.Fake.broker_enabled", "yes"}, {"VChan.Fake.enable", "true"}},
       nullptr,
       false},
      {"client false", {{"VChan.Fake.enable", "false"}}, nullptr, false},
      {"client True", {{"VChan.Fake.enable", "True"}}, nullptr, true},
      {"policy off", {{"VChan.Fake.enable", "true"}}, "FALSE", false},
  };
  Register(kRoot0, "Fake", KYX_FAKE_PLUGIN);
  for (const auto& c : cases) {
    // The policy value stays in the registry for the rest of the loop, so a row that sets one has
    // to come after the rows that expect none.
    if (c.policy != nullptr) {
      SetString(RegistryRoot::kMachine, "SOFTWARE\\Policies\\Tarvex, Inc.\\Tarvex WZN\\Client",
                "EnableFake", c.policy);
    }
    // The start succeeds even for rows whose plugin is turned away; only the token set tells the
    // difference.
    ASSERT_TRUE(PluginMgr::StartPluginMgr(c.args, 0, nullptr, nullptr));
    EXPECT_EQ(PluginMgr::TokensForTesting(0).count("Fake"), c.loaded ? 1u : 0u) << c.name;
    EXPECT_TRUE(PluginMgr::StopPluginMgr(0));
  }
}

TEST_F(PluginMgrTest, PeerOpensThatStartNothing) {
  ASSERT_TRUE(PluginMgr::StartPluginMgr({}, 0, nullptr, nullptr));
  PluginMgr* manager = PluginMgr::GetForTesting(0);
  ASSERT_NE(manager, nullptr);
  // Too short, not an RPC name, no plugin for the token, and a name of 32
  // bytes without a terminator: none may start anything or read past it.
  for (const char* name :
       {"RPC#", "RPC#Fake", "RPC#Nobody#1", "RPC#AAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    PeerOpen(manager, name);
  }
  uint8_t unterminated[32];
  std::memset(unterminated, 'A', sizeof(unterminated));
  std::memcpy(unterminated, "RPC#", 4);
  // The length is passed explicitly because the array has no zero byte; building the string from
  // the pointer alone would read beyond it.
  manager->OnPeerChannelOpen(std::string(reinterpret_cast<char*>(unterminated), 32));
  manager->OnPCoIPConnection(0, nullptr);
  manager->OnPCoIPConnection(1, nullptr);
}

// Makes a distinct pointer value that serves only as an identity. It points at no object, so the
// opener installed in these tests must never dereference it.
SideChannelConnection* FakeConnection(uintptr_t n) {
  return reinterpret_cast<SideChannelConnection*>(n);
}

std::vector<std::pair<SideChannelConnection*, std::string>> gOpened;
// Takes the place of the real deferred open and only records whom it was called for. gOpened keeps
// its entries between tests, so each user clears it first.
bool RecordOpen(SideChannelConnection* connection, const char* name) {
  gOpened.emplace_back(connection, name);
  return true;
}

TEST_F(PluginMgrTest, SideChannelOpensPairInEitherOrder) {
  ASSERT_TRUE(PluginMgr::StartPluginMgr({}, 0, nullptr, nullptr));
  PluginMgr* manager = PluginMgr::GetForTesting(0);
  SetPcoipSideChannelActualOpen(&RecordOpen);
  gOpened.clear();

  // The peer first: the local open finds it and opens at once.
  PeerOpen(manager, "RPC#Fake#2a_1#PSC");
  // The match must also use up the peer's entry. Were it to stay in its table, P0 further down
  // would land in the second slot and survive the ninth open.
  EXPECT_EQ(PcoipSideChannelOpen("RPC#Fake#2a_1#PSC", FakeConnection(1)), 0);
  // The local side first: the peer's open completes it.
  EXPECT_EQ(PcoipSideChannelOpen("RPC#Fake#2a_2#PSC", FakeConnection(2)), 1);
  PeerOpen(manager, "RPC#Fake#2a_2#PSC");
  ASSERT_EQ(gOpened.size(), 1u);
  EXPECT_EQ(gOpened[0].first, FakeConnection(2));
  EXPECT_EQ(gOpened[0].second, "RPC#Fake#2a_2#PSC");

  // Eight local entries at most; names that no vchan can carry are refused.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(PcoipSideChannelOpen(("L" + std::to_string(i) + "#PSC").c_str(), FakeConnection(9)),
              1);
  }
  EXPECT_EQ(PcoipSideChannelOpen("L8#PSC", FakeConnection(9)), 2);
  EXPECT_EQ(PcoipSideChannelOpen("", FakeConnection(9)), 2);
  EXPECT_EQ(PcoipSideChannelOpen(std::string(32, 'x').c_str(), FakeConnection(9)), 2);

  // A ninth pending peer open takes the first entry: P0 is forgotten (and
  // the local table is full), P8 and P1 are found.
  for (int i = 0; i < 9; ++i) PeerOpen(manager, "P" + std::to_string(i) + "#PSC");
  EXPECT_EQ(PcoipSideChannelOpen("P0#PSC", FakeConnection(3)), 2);
  EXPECT_EQ(PcoipSideChannelOpen("P8#PSC", FakeConnection(3)), 0);
  EXPECT_EQ(PcoipSideChannelOpen("P1#PSC", FakeConnection(3)), 0);
  SetPcoipSideChannelActualOpen(nullptr);
}

// A side channel that goes (Close, destruction) withdraws its pending open:
// the peer's later open of that name reaches nobody.
TEST_F(PluginMgrTest, CancelledOpenIsNotOpenedLater) {
  ASSERT_TRUE(PluginMgr::StartPluginMgr({}, 0, nullptr, nullptr));
  PluginMgr* manager = PluginMgr::GetForTesting(0);
  SetPcoipSideChannelActualOpen(&RecordOpen);
  gOpened.clear();
  // Whatever earlier cases left pending.
  for (uintptr_t n = 1; n < 16; ++n) PcoipSideChannelCancelOpen(FakeConnection(n));
  EXPECT_EQ(PcoipSideChannelOpen("RPC#Fake#3a_1#PSC", FakeConnection(4)), 1);
  EXPECT_EQ(PcoipSideChannelOpen("RPC#Fake#3a_2#PSC", FakeConnection(5)), 1);
  PcoipSideChannelCancelOpen(FakeConnection(4));
  // A null connection must withdraw nothing; connection 5's entry is still expected to open below.
  PcoipSideChannelCancelOpen(nullptr);
  PeerOpen(manager, "RPC#Fake#3a_1#PSC");
  PeerOpen(manager, "RPC#Fake#3a_2#PSC");
  ASSERT_EQ(gOpened.size(), 1u);
  EXPECT_EQ(gOpened[0].first, FakeConnection(5));
  // The cancelled entry's room is free again: eight new entries fit.
  for (int i = 0; i < 8; ++i) {
    // All eight fit only if both earlier entries are gone: connection 4's by its cancel and
    // connection 5's by the peer's open.
    EXPECT_EQ(PcoipSideChannelOpen(("C" + std::to_string(i) + "#PSC").c_str(), FakeConnection(6)),
              1);
  }
  // One call withdraws all eight, since they share a connection, and leaves no entries of it for
  // later tests.
  PcoipSideChannelCancelOpen(FakeConnection(6));
  SetPcoipSideChannelActualOpen(nullptr);
}

// Waits up to ten seconds for `done`.
template <class Done>
bool WaitFor(Done&& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asks once more after the last sleep, so a condition that became true during it still counts.
  return done();
}

// A C++ plugin may throw from any entry: the exception stops at the
// service, the plugin is dropped (at load) or refuses further instances,
// and the other plugin is served as before.
TEST_F(PluginMgrTest, AThrowingPluginNeverTakesTheHostDown) {
  FakePlugin fake;
  Register(kRoot0, "Fake", KYX_FAKE_PLUGIN);
  Register(kRoot0, "Thrower", KYX_THROWING_PLUGIN);
  // The first three entries run while the plugin loads, so a throw there drops it. "args" and
  // "create" run for an instance and end it. "destroy" and "exit" do not show until the stop, so
  // their rows expect no refusal while the manager runs.
  const struct {
    const char* entry;
    bool loaded;    // the plugin survives its load
    bool instance;  // the throw ends its first instance
  } cases[] = {
      {"init", false, false}, {"token", false, false}, {"startup", false, false},
      {"args", true, true},   {"create", true, true},  {"destroy", true, false},
      {"exit", true, false},
  };
  const PluginArgs args{{"VChan.Thrower.args", "level=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    setenv("THROWING_PLUGIN_ENTRY", c.entry, 1);
    testing::CapturedLog log;
    ASSERT_TRUE(PluginMgr::StartPluginMgr(args, 0, nullptr, nullptr));
    EXPECT_EQ(PluginMgr::TokensForTesting(0).count("Thrower"), c.loaded ? 1u : 0u);
    PluginMgr* manager = PluginMgr::GetForTesting(0);
    ASSERT_NE(manager, nullptr);
    // The counters are reset once for the whole test, not for each row, so every row measures from
    // its own starting count.
    const int created = fake.Count(kCreate);
    PeerOpen(manager, "RPC#Thrower#1");
    PeerOpen(manager, "RPC#Fake#1");
    EXPECT_TRUE(WaitFor([&] { return fake.Count(kCreate) == created + 1; }));
    if (c.instance) {
      // The throw happens on the instance's thread. The second open may only be sent once it has
      // been logged, or it could arrive before the plugin counts as having thrown.
      EXPECT_TRUE(WaitFor([&] { return log.Contains("threw from"); }));
      PeerOpen(manager, "RPC#Thrower#2");
      EXPECT_TRUE(log.Contains("threw before; RPC#Thrower#2 refused"));
    }
    EXPECT_TRUE(PluginMgr::StopPluginMgr(0));
    // Checked after the stop because the "destroy" and "exit" rows throw only then.
    EXPECT_TRUE(log.Contains(std::string("Plugin [") + KYX_THROWING_PLUGIN + "] threw from"));
    EXPECT_EQ(fake.Count(kCreate), fake.Count(kDestroy));
  }
  unsetenv("THROWING_PLUGIN_ENTRY");
}

// The refused init returns 0 and leaves no manager behind; the exit still returns 1 although
// nothing was started.
TEST(HostEntryTest, NullTableIsRefused) {
  EXPECT_EQ(pcoip_vchan_plugin_client_init(nullptr, "a,b"), 0);
  EXPECT_FALSE(PluginMgr::IsRunning(0));
  EXPECT_EQ(pcoip_vchan_plugin_client_exit(), 1);
}

}  // namespace
}  // namespace kyx
