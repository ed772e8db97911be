// The overlay host's loader: only the machine registry's absolute, trusted
// "dll" path is opened, and its exports are found by name.
#include "hosts/overlay/loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "hosts/overlay/renderer.h"
#include "platform/registry.h"
#include "platform/testing/registry_roots.h"
#include "platform/utf16.h"

namespace kyx::overlay_host {
namespace {

namespace fs = std::filesystem;

// Registry roots of the test's own, made before the first registry call.
class OverlayLoaderTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so pattern has to be a writable array, and root_ is taken
  // from it afterwards.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kyx-overlay-loader-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(kyx::testing::UseRegistryRootsIn(root_.string()));
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void TearDown() override {
    // Clears both roots, so a test starts with nothing registered; the first case of the refusal
    // test counts on that. A root whose SOFTWARE key does not open is passed over.
    for (platform::RegistryRoot r :
         {platform::RegistryRoot::kMachine, platform::RegistryRoot::kUser}) {
      platform::RegistryKey software;
      if (platform::RegistryKey::Open(r, "SOFTWARE", platform::kKeyAllAccess, &software) == 0) {
        software.DeleteTree("Tarvex, Inc.");
      }
    }
  }

  static void Register(platform::RegistryRoot root, const std::string& path) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(root, kOverlayHostKey, platform::kKeyAllAccess, &key),
              0u);
    std::u16string wide;
    ASSERT_TRUE(platform::Utf8ToUtf16(path, &wide));
    std::vector<uint8_t> bytes;
    // The value is stored as UTF-16, low byte first: 'l' (0x006C) becomes 6C 00. The two zero
    // bytes after the loop are the terminating character.
    for (char16_t c : wide) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    ASSERT_EQ(key.SetValue("dll", platform::kRegSz, bytes), 0u);
  }

  static fs::path root_;
};
fs::path OverlayLoaderTest::root_;

TEST_F(OverlayLoaderTest, RefusesWhatTheMachineDidNotRegisterSafely) {
  std::string why;
  {
    ServiceModule none;
    EXPECT_FALSE(none.Load(&why));
    EXPECT_NE(why.find("no service library registered"), std::string::npos) << why;
  }
  // The user's registry is not the machine's.
  ASSERT_NO_FATAL_FAILURE(Register(platform::RegistryRoot::kUser, KYX_SERVICE_LIBRARY));
  {
    // The user's entry names the real library, so a loader that fell back to the user's root would
    // succeed here and fail the test.
    ServiceModule user;
    EXPECT_FALSE(user.Load(&why));
    EXPECT_EQ(user.init, nullptr);
  }
  ASSERT_NO_FATAL_FAILURE(Register(platform::RegistryRoot::kMachine, "libkyxService.so"));
  {
    ServiceModule relative;
    EXPECT_FALSE(relative.Load(&why));
    EXPECT_NE(why.find("not an absolute path"), std::string::npos) << why;
  }
  // A copy in a folder anyone may write to.
  const fs::path open = root_ / "open";
  fs::create_directory(open);
  // Set explicitly because the umask cuts the mode create_directory asks for, which would normally
  // take away the write permission of others. The copied file is the real library, so its content
  // gives no reason for the refusal.
  fs::permissions(open, fs::perms::all);
  fs::copy_file(KYX_SERVICE_LIBRARY, open / "libkyxService.so");
  ASSERT_NO_FATAL_FAILURE(
      Register(platform::RegistryRoot::kMachine, (open / "libkyxService.so").string()));
  {
    ServiceModule writable;
    EXPECT_FALSE(writable.Load(&why));
    EXPECT_NE(why.find("refused service library"), std::string::npos) << why;
    EXPECT_EQ(writable.init, nullptr);
  }
}

TEST_F(OverlayLoaderTest, TheRegisteredLibraryTakesTheRenderersTable) {
  ASSERT_NO_FATAL_FAILURE(Register(platform::RegistryRoot::kMachine, KYX_SERVICE_LIBRARY));
  ServiceModule module;
  std::string why;
  ASSERT_TRUE(module.Load(&why)) << why;
  EXPECT_EQ(module.path(), KYX_SERVICE_LIBRARY);
  // Declared after module, so it is destroyed before the library is closed. exit() runs ahead of
  // both, while the table given to init still exists.
  Renderer renderer;
  EXPECT_TRUE(module.init(renderer.table()));
  module.exit();
}

}  // namespace
}  // namespace kyx::overlay_host
