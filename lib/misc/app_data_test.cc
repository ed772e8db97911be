/*
 * Checks the paths and the folders created for them inside a temporary directory. The fixture
 * points the registry root, the common folder and the user's configuration folder into that
 * directory through environment variables, and removes it after each test. The tests then cover
 * the fallback base, a base named by the registry value, and a file blocking the maker's folder.
 */
#include "lib/misc/app_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/file/file.h"
#include "platform/registry.h"

namespace {

// Takes over the returned string and frees it; a null becomes a visible text, so a failed call
// shows up as a mismatch.
std::string Take(char* s) {
  std::string out = s != nullptr ? s : "<null>";
  free(s);
  return out;
}

class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/kyx-appdata-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/machine");
    setenv("KYX_REGISTRY_MACHINE_ROOT", (dir_ + "/machine").c_str(), 1);
    setenv("KYX_COMMON_APPDATA_DIR", (dir_ + "/common").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AppDataTest, ProductState) {
  EXPECT_STREQ(ProductState_GetName(), "Tarvex Orlenta Qiro");
  EXPECT_STREQ(ProductState_GetFolderName(), "Tarvex Orlenta Qiro");
  const char* path = ProductState_GetRegistryPath();
  EXPECT_STREQ(path, "SOFTWARE\\Tarvex, Inc.\\Tarvex Orlenta Qiro");
  // Compares addresses, not texts: the second call must return the cached string.
  EXPECT_EQ(ProductState_GetRegistryPath(), path);
}

TEST_F(AppDataTest, FoldersWithoutAppDataPath) {
  EXPECT_EQ(Take(Util_GetProductAppDataFilePath("settings.ini")),
            dir_ + "/common/Tarvex/Tarvex Orlenta Qiro/settings.ini");
  EXPECT_TRUE(File_IsDirectory((dir_ + "/common/Tarvex/Tarvex Orlenta Qiro").c_str()));
  EXPECT_EQ(Take(Util_GetCommonAppDataFilePath(nullptr)), dir_ + "/common/Tarvex");
  EXPECT_EQ(Take(Util_GetUserAppDataFilePath("preferences.ini")),
            dir_ + "/xdg/Tarvex/preferences.ini");
}

TEST_F(AppDataTest, AppDataPathValueNamesTheBase) {
  using kyx::platform::RegistryKey;
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(kyx::platform::RegistryRoot::kMachine,
                                ProductState_GetRegistryPath(), kyx::platform::kKeyAllAccess, &key),
            0u);
  std::string base = dir_ + "/elsewhere";
  // Widens byte by byte, which is correct UTF-16 only because this path is plain ASCII.
  std::u16string wide(base.begin(), base.end());
  wide.push_back(0);
  ASSERT_EQ(key.SetValue("AppDataPath", kyx::platform::kRegSz,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wide.data()),
                                                  wide.size() * 2)),
            0u);
  // Created by the test because the code under test does not ensure a base taken from the registry
  // value.
  std::filesystem::create_directories(base);
  EXPECT_EQ(Take(Util_GetCommonAppDataPath()), base + "/Tarvex");
  EXPECT_TRUE(File_IsDirectory((base + "/Tarvex").c_str()));
}

TEST_F(AppDataTest, AFileWhereTheMakersFolderShouldBe) {
  std::filesystem::create_directories(dir_ + "/common");
  // A regular file in the folder's place keeps it from being created, and the null must pass
  // through both functions built on it.
  std::ofstream(dir_ + "/common/Tarvex") << "x";
  EXPECT_EQ(Util_GetCommonAppDataPath(), nullptr);
  EXPECT_EQ(Util_GetProductAppDataFilePath("settings.ini"), nullptr);
  EXPECT_EQ(Util_GetCommonAppDataFilePath("x"), nullptr);
}

}  // namespace
