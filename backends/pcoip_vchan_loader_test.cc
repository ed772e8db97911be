#include "backends/pcoip_vchan_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channel/testing/captured_log.h"
#include "platform/registry.h"
#include "platform/testing/registry_roots.h"
#include "platform/utf16.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;

// Each case gets its own machine and user registry roots, an install folder
// and a call log of the fake library.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kyx_loader_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(kyx::testing::UseRegistryRootsIn(root_.string()));
    setenv("FAKE_VCHAN_CALL_LOG", (root_ / "calls.txt").c_str(), 1);
    setenv("KYX_SESSION_ID", "5", 1);
    unsetenv("FAKE_VCHAN_INIT_FAILS");
  }
  void TearDown() override {
    unsetenv("FAKE_VCHAN_CALL_LOG");
    fs::remove_all(root_);
  }

  // Writes a string value (UTF-16LE with its terminating zero).
  void SetString(platform::RegistryRoot root, const char* key, const char* name,
                 const std::string& value) {
    platform::RegistryKey k;
    ASSERT_EQ(platform::RegistryKey::Create(root, key, platform::kKeyAllAccess, &k),
              platform::kErrorSuccess);
    std::u16string wide;
    ASSERT_TRUE(platform::Utf8ToUtf16(value, &wide));
    std::vector<uint8_t> bytes((wide.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
    ASSERT_EQ(k.SetValue(name, platform::kRegSz, bytes), platform::kErrorSuccess);
  }

  // Installs `library` as <install>/x64/<file> and returns <install>.
  fs::path Install(const char* library, const char* file) {
    fs::path install = root_ / "Vendor" / "bin";
    fs::create_directories(install / "x64");
    fs::copy_file(library, install / "x64" / file, fs::copy_options::overwrite_existing);
    return install;
  }

  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "calls.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static PCoIPVChanAPI Empty() {
    PCoIPVChanAPI record;
    PCoIPVChanAPI::Reset(&record);
    return record;
  }
  static bool IsZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  }

  fs::path root_;
};

TEST_F(LoaderTest, ExtendedQueryGivesSessionAwareRecord) {
  PCoIPVChanAPI record = Empty();
  ASSERT_TRUE(PCoIPVChanAPI::Load(&record, 3, nullptr, false, FAKE_VCHAN_EX));
  EXPECT_TRUE(record.sessionAware);
  EXPECT_EQ(record.sessionId, 3u);
  EXPECT_EQ(record.initVersion, 2u);
  EXPECT_EQ(record.exitRegistration, 42u);
  EXPECT_NE(record.module, nullptr);
  EXPECT_TRUE(IsZero(&record.vchan, sizeof(record.vchan)));

  // A session-aware record calls the session-aware entry with its session id
  // first and never the session-less table.
  uint32_t handle = 0;
  EXPECT_EQ(CallVChanOpen(&record, "RPC#x", 1, 0xA, 0, nullptr, nullptr, &handle), 0);
  EXPECT_EQ(handle, 9u);
  PCoIPVChanAPI::Unload(&record, false);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"get_interface_ex(1)", "plugin_app_init2(3)",
                                               "register_onexit2(3)", "ex_open(3,RPC#x,0xa)",
                                               "unregister_onexit2(42)", "plugin_app_exit2(3)"}));
  EXPECT_EQ(record.sessionId, 0xFFFFFFFFu);
  EXPECT_EQ(record.module, nullptr);
}

TEST_F(LoaderTest, PlainQueryGivesSessionLessRecord) {
  PCoIPVChanAPI record = Empty();
  ASSERT_TRUE(PCoIPVChanAPI::Load(&record, 2, nullptr, false, FAKE_VCHAN_PLAIN));
  EXPECT_FALSE(record.sessionAware);
  EXPECT_EQ(record.vchan.version, 1u);
  EXPECT_NE(record.vchan.open, nullptr);
  EXPECT_TRUE(IsZero(&record.vchanEx, sizeof(record.vchanEx)));
  PCoIPVChanAPI::Unload(&record, false);
}

TEST_F(LoaderTest, EntriesResolvedByNameAndPlainRegistration) {
  testing::CapturedLog log;
  PCoIPVChanAPI record = Empty();
  auto callback = +[](uint32_t) {};
  ASSERT_TRUE(PCoIPVChanAPI::Load(&record, 4, callback, false, FAKE_VCHAN_ENTRIES));
  EXPECT_FALSE(record.sessionAware);
  EXPECT_EQ(record.vchan.version, 0u);
  EXPECT_NE(record.vchan.log_msg, nullptr);
  EXPECT_EQ(record.vchan.get_rx_event_name, nullptr);
  EXPECT_EQ(record.initVersion, 1u);
  EXPECT_EQ(record.exitCallback, callback);
  PCoIPVChanAPI::Unload(&record, false);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"plugin_app_init()", "register_onexit(cb,0)",
                                               "unregister_onexit(cb)", "plugin_app_exit()"}));
}

TEST_F(LoaderTest, MissingEntryLeavesRecordUntouched) {
  testing::CapturedLog log;
  PCoIPVChanAPI record = Empty();
  record.sessionId = 77;  // a marker: a failed load must not write the record
  PCoIPVChanAPI before = record;
  EXPECT_FALSE(PCoIPVChanAPI::Load(&record, 4, nullptr, false, FAKE_VCHAN_ENTRIES_NO_LOG));
  EXPECT_EQ(std::memcmp(&before, &record, sizeof(record)), 0);
  EXPECT_TRUE(log.Contains("function pcoip_vchan_log_msg not found"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(LoaderTest, IncompleteExtendedTableIsRefused) {
  testing::CapturedLog log;
  PCoIPVChanAPI record = Empty();
  EXPECT_FALSE(PCoIPVChanAPI::Load(&record, 4, nullptr, false, FAKE_VCHAN_EX_EMPTY));
  EXPECT_EQ(record.module, nullptr);
  EXPECT_TRUE(log.Contains("pcoip_vchan_get_interface_ex() gave no register_connect_cback entry"));
  // Nothing was registered with a library whose table could not be used.
  EXPECT_EQ(Calls(), std::vector<std::string>{"get_interface_ex(1)"});
}

TEST_F(LoaderTest, RefusedRegistrationFreesLibrary) {
  testing::CapturedLog log;
  setenv("FAKE_VCHAN_INIT_FAILS", "1", 1);
  PCoIPVChanAPI record = Empty();
  EXPECT_FALSE(PCoIPVChanAPI::Load(&record, 6, nullptr, false, FAKE_VCHAN_EX));
  EXPECT_TRUE(log.Contains("pcoip_vchan_plugin_app_init2(6) failed"));
  EXPECT_EQ(record.sessionId, 0xFFFFFFFFu);
}

TEST_F(LoaderTest, AllOnesSessionIsResolved) {
  PCoIPVChanAPI record = Empty();
  ASSERT_TRUE(PCoIPVChanAPI::Load(&record, 0xFFFFFFFF, nullptr, false, FAKE_VCHAN_EX));
  EXPECT_EQ(record.sessionId, 5u);  // KYX_SESSION_ID
  PCoIPVChanAPI::Unload(&record, false);
}

TEST_F(LoaderTest, UnloadAfterFrameworkExitCallsNothing) {
  PCoIPVChanAPI record = Empty();
  ASSERT_TRUE(PCoIPVChanAPI::Load(&record, 3, nullptr, false, FAKE_VCHAN_EX));
  size_t before = Calls().size();
  PCoIPVChanAPI::Unload(&record, true);
  EXPECT_EQ(Calls().size(), before);
  PCoIPVChanAPI empty = Empty();
  EXPECT_EQ(std::memcmp(&empty, &record, sizeof(record)), 0);
}

TEST_F(LoaderTest, AgentDllValueNamesInstallFolder) {
  fs::path install = Install(FAKE_VCHAN_EX, kPCoIPVChanLibrary);
  SetString(platform::RegistryRoot::kMachine, kPCoIPAgentKey, kPCoIPAgentValue,
            (install / "agent.dll").string());
  testing::CapturedLog log;
  PCoIPVChanAPI record = Empty();
  ASSERT_TRUE(PCoIPVChanAPI::Load(&record, 3, nullptr, false, nullptr));
  EXPECT_TRUE(log.Contains("Loading of " + (install / "x64" / kPCoIPVChanLibrary).string() +
                           " successful"));
  PCoIPVChanAPI::Unload(&record, false);
}

TEST_F(LoaderTest, ShimInstallPathIsTheFolder) {
  fs::path install = Install(FAKE_VCHAN_EX, kShimLibrary);
  SetString(platform::RegistryRoot::kMachine, kShimAgentKey, kShimAgentValue,
            install.string() + "/");
  PCoIPVChanAPI record = Empty();
  ASSERT_TRUE(PCoIPVChanAPI::Load(&record, 3, nullptr, true, nullptr));
  PCoIPVChanAPI::Unload(&record, false);
}

// Where the library may not come from: each is refused with a log line and
// leaves the record empty.
TEST_F(LoaderTest, UntrustedOrMissingLocationsAreRefused) {
  fs::path install = Install(FAKE_VCHAN_EX, kPCoIPVChanLibrary);
  struct Case {
    const char* what;
    bool machine;       // write the value into the machine root (else the user's)
    std::string value;  // empty: write nothing
    const char* logged;
  };
  const Case cases[] = {
      {"not installed", true, "", "unsuccessful (agent not installed)"},
      {"relative folder", true, "Vendor/bin/agent.dll", "is not absolute"},
      {"bare file name", true, "agent.dll", "is not absolute"},
      {"user root only", false, (install / "agent.dll").string(), "agent not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "machine");
    fs::remove_all(root_ / "user");
    fs::create_directories(root_ / "machine");
    fs::create_directories(root_ / "user");
    if (!c.value.empty()) {
      SetString(c.machine ? platform::RegistryRoot::kMachine : platform::RegistryRoot::kUser,
                kPCoIPAgentKey, kPCoIPAgentValue, c.value);
    }
    testing::CapturedLog log;
    PCoIPVChanAPI record = Empty();
    EXPECT_FALSE(PCoIPVChanAPI::Load(&record, 3, nullptr, false, nullptr));
    EXPECT_EQ(record.module, nullptr);
    EXPECT_TRUE(log.Contains(c.logged));
  }
}

// The library is code run in every agent: a file or a folder above it
// that other users could write is refused, as for plugins.
TEST_F(LoaderTest, LibraryOthersCouldReplaceIsRefused) {
  fs::path install = Install(FAKE_VCHAN_EX, kPCoIPVChanLibrary);
  SetString(platform::RegistryRoot::kMachine, kPCoIPAgentKey, kPCoIPAgentValue,
            (install / "agent.dll").string());
  const fs::path file = install / "x64" / kPCoIPVChanLibrary;
  struct Case {
    const char* what;
    fs::path changed;
    fs::perms perms;
  };
  const Case cases[] = {
      {"folder 0777", install / "x64", fs::perms::all},
      {"file 0666", file,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
           fs::perms::group_write | fs::perms::others_read | fs::perms::others_write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::perms before = fs::status(c.changed).permissions();
    fs::permissions(c.changed, c.perms);
    testing::CapturedLog log;
    PCoIPVChanAPI record = Empty();
    EXPECT_FALSE(PCoIPVChanAPI::Load(&record, 3, nullptr, false, nullptr));
    EXPECT_EQ(record.module, nullptr);
    EXPECT_TRUE(log.Contains("Loading of " + file.string() +
                             " refused: writable by other users: " + c.changed.string()));
    EXPECT_TRUE(Calls().empty());
    fs::permissions(c.changed, before);
  }
  // Put right, the same library loads.
  PCoIPVChanAPI record = Empty();
  ASSERT_TRUE(PCoIPVChanAPI::Load(&record, 3, nullptr, false, nullptr));
  PCoIPVChanAPI::Unload(&record, false);
}

TEST_F(LoaderTest, UnloadableLibraryIsLogged) {
  testing::CapturedLog log;
  PCoIPVChanAPI record = Empty();
  std::string missing = (root_ / "nothing.so").string();
  EXPECT_FALSE(PCoIPVChanAPI::Load(&record, 3, nullptr, false, missing.c_str()));
  EXPECT_TRUE(log.Contains("Loading of " + missing + " unsuccessful"));
}

}  // namespace
}  // namespace kyx
