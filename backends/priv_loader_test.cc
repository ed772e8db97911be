#include "backends/priv_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backends/jex_loader.h"
#include "channel/testing/captured_log.h"
#include "platform/registry.h"
#include "platform/testing/registry_roots.h"
#include "platform/utf16.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;

class PrivLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kyx_priv_loader_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(kyx::testing::UseRegistryRootsIn(root_.string()));
    fs::create_directories(root_ / "install" / "x64");
    setenv("FAKE_PRIV_CALL_LOG", (root_ / "calls.txt").c_str(), 1);
    setenv("FAKE_JEX_CALL_LOG", (root_ / "calls.txt").c_str(), 1);
    unsetenv("FAKE_PRIV_SC_RESULT");
    // Without a trailing separator: one is added.
    SetString(kPrivInstallKey, kPrivInstallValue, (root_ / "install").string());
  }
  void TearDown() override {
    while (KyxservicePrivChanAPI::RefCount() > 0) KyxservicePrivChanAPI::Unload(nullptr);
    unsetenv("FAKE_PRIV_CALL_LOG");
    unsetenv("FAKE_JEX_CALL_LOG");
    unsetenv("FAKE_PRIV_SC_RESULT");
    fs::remove_all(root_);
  }
  void SetString(const char* key, const char* name, const std::string& value) {
    platform::RegistryKey k;
    ASSERT_EQ(platform::RegistryKey::Create(platform::RegistryRoot::kMachine, key,
                                            platform::kKeyAllAccess, &k),
              platform::kErrorSuccess);
    std::u16string wide;
    ASSERT_TRUE(platform::Utf8ToUtf16(value, &wide));
    std::vector<uint8_t> bytes((wide.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
    ASSERT_EQ(k.SetValue(name, platform::kRegSz, bytes), platform::kErrorSuccess);
  }
  void Install(const char* library, const char* as) {
    fs::copy_file(library, root_ / "install" / "x64" / as, fs::copy_options::overwrite_existing);
  }
  // The JEX library the private route loads.
  void InstallJex() {
    fs::copy_file(FAKE_JEX_FULL, root_ / "libkyxjex.so", fs::copy_options::overwrite_existing);
    SetString(kJexLibraryKey, "", (root_ / "libkyxjex.so").string());
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "calls.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(root_ / "calls.txt");
    return lines;
  }

  fs::path root_;
};

TEST_F(PrivLoaderTest, PrivateRouteCountsItsTakers) {
  Install(FAKE_PRIV, kPrivLibrary);
  InstallJex();
  bool loaded = false;
  ASSERT_TRUE(KyxservicePrivChanAPI::Load(&loaded, false, false));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Init(log)", "JEX_GetIntfVer",
                                               "JEX_Init(2.0,0,size=272,version=2)",
                                               "GetSidechannelInterface(2)"}));
  VChanInterfaceEx table{};
  EXPECT_TRUE(KyxservicePrivChanAPI::GetJexTable(&table));
  EXPECT_NE(table.open, nullptr);
  KyxSideChannelInterface iface{};
  ASSERT_TRUE(KyxservicePrivChanAPI::GetSideChannelInterface(&iface));
  EXPECT_EQ(iface.version, 2u);
  EXPECT_NE(iface.requestTcp, nullptr);
  // The same route and mode takes one more; another route or mode none.
  testing::CapturedLog log(kLogError);
  EXPECT_TRUE(KyxservicePrivChanAPI::Load(&loaded, false, false));
  EXPECT_FALSE(KyxservicePrivChanAPI::Load(&loaded, true, false));
  EXPECT_TRUE(log.Contains("Loading shim dll, but only one type of APIs supported"));
  EXPECT_FALSE(KyxservicePrivChanAPI::Load(&loaded, false, true));
  EXPECT_TRUE(log.Contains("ServerInit and MultiServerInit could not be mixed."));
  EXPECT_EQ(KyxservicePrivChanAPI::RefCount(), 2);
  // Two takers need two unloads; the last one exits the JEX library first.
  KyxservicePrivChanAPI::Unload(&loaded);
  EXPECT_TRUE(KyxservicePrivChanAPI::IsLoaded());
  EXPECT_TRUE(Calls().empty());
  KyxservicePrivChanAPI::Unload(&loaded);
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(KyxservicePrivChanAPI::IsLoaded());
  EXPECT_FALSE(JexLibraryLoaded());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"JEX_Uninit", "Exit"}));
  // An unload without a load changes nothing; the next load loads afresh.
  KyxservicePrivChanAPI::Unload(&loaded);
  EXPECT_EQ(KyxservicePrivChanAPI::RefCount(), 0);
  EXPECT_TRUE(KyxservicePrivChanAPI::Load(&loaded, false, false));
  EXPECT_EQ(KyxservicePrivChanAPI::RefCount(), 1);
}

TEST_F(PrivLoaderTest, EveryFailedSideChannelAnswerResets) {
  Install(FAKE_PRIV, kPrivLibrary);
  InstallJex();
  for (const char* result : {"0", "2"}) {
    SCOPED_TRACE(result);
    setenv("FAKE_PRIV_SC_RESULT", result, 1);
    bool loaded = true;
    EXPECT_FALSE(KyxservicePrivChanAPI::Load(&loaded, false, false));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(KyxservicePrivChanAPI::IsLoaded());
    // The JEX library went too: a retry initialises it once.
    EXPECT_FALSE(JexLibraryLoaded());
    std::vector<std::string> calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "JEX_Uninit");
  }
  unsetenv("FAKE_PRIV_SC_RESULT");
  bool loaded = false;
  EXPECT_TRUE(KyxservicePrivChanAPI::Load(&loaded, false, false));
  EXPECT_TRUE(JexLibraryLoaded());
}

TEST_F(PrivLoaderTest, ShimRoute) {
  struct Case {
    const char* library;
    bool jexTable;
  } cases[] = {{FAKE_PRIV_SHIM, true}, {FAKE_PRIV_SHIM_NO_JEX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    Install(c.library, kPrivShimLibrary);
    bool loaded = false;
    ASSERT_TRUE(KyxservicePrivChanAPI::Load(&loaded, true, false));
    EXPECT_TRUE(KyxservicePrivChanAPI::ShimRoute());
    VChanInterfaceEx table{};
    EXPECT_EQ(KyxservicePrivChanAPI::GetJexTable(&table), c.jexTable);
    EXPECT_FALSE(JexLibraryLoaded());  // this route loads no JEX library
    std::vector<std::string> calls = Calls();
    EXPECT_EQ(calls[1], "GetSidechannelInterface(1)");
    KyxservicePrivChanAPI::Unload(&loaded);
    EXPECT_EQ(Calls(), std::vector<std::string>{"Exit"});
  }
}

TEST_F(PrivLoaderTest, RefusedLibraries) {
  testing::CapturedLog log(kLogError);
  bool loaded = true;
  // Nothing installed.
  EXPECT_FALSE(KyxservicePrivChanAPI::Load(&loaded, false, false));
  EXPECT_FALSE(loaded);
  // Without its exit entry.
  Install(FAKE_PRIV_NO_EXIT, kPrivLibrary);
  EXPECT_FALSE(KyxservicePrivChanAPI::Load(&loaded, false, false));
  EXPECT_TRUE(log.Contains("APIs are incomplete"));
  // A relative install folder.
  SetString(kPrivInstallKey, kPrivInstallValue, "install");
  EXPECT_FALSE(KyxservicePrivChanAPI::Load(&loaded, false, false));
  EXPECT_EQ(KyxservicePrivChanAPI::RefCount(), 0);
}

}  // namespace
}  // namespace kyx
