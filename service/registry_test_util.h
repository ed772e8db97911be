// A private pair of registry roots for one test, and small value writers.
#ifndef KYX_SERVICE_REGISTRY_TEST_UTIL_H_
#define KYX_SERVICE_REGISTRY_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/testing/registry_roots.h"
#include "platform/utf16.h"

namespace kyx::testing {

// Gives each test its own registry, kept in a fresh temporary folder. SetUp makes the folder and
// points the registry roots into it, so it must have succeeded before a helper writes a key;
// TearDown drops the roots before it removes the folder. SetString and SetDword turn their value
// into little-endian bytes and store it through Set.
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kyx-service-reg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ASSERT_TRUE(UseRegistryRootsIn(folder_));
  }
  void TearDown() override {
    DropRegistryRoots();
    std::error_code ignored;
    // With an error code, a folder that cannot be removed neither throws nor fails the test.
    std::filesystem::remove_all(folder_, ignored);
  }

  // Low byte first: "A" becomes 41 00, or 41 00 00 00 with the terminator. Pass false to store a
  // string without its terminating null.
  static std::vector<uint8_t> Wide(const std::string& text, bool terminate = true) {
    std::u16string wide;
    platform::Utf8ToUtf16(text, &wide);
    std::vector<uint8_t> bytes;
    for (char16_t c : wide) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminate) bytes.insert(bytes.end(), {0, 0});
    return bytes;
  }

  // A failed ASSERT leaves just this helper; the test itself runs on.
  static void Set(platform::RegistryRoot root, const std::string& key, const std::string& name,
                  uint32_t type, const std::vector<uint8_t>& data) {
    platform::RegistryKey k;
    ASSERT_EQ(platform::RegistryKey::Create(root, key, platform::kKeyAllAccess, &k), 0) << key;
    ASSERT_EQ(k.SetValue(name, type, data), 0) << key << " " << name;
  }
  static void SetString(platform::RegistryRoot root, const std::string& key,
                        const std::string& name, const std::string& text) {
    Set(root, key, name, platform::kRegSz, Wide(text));
  }
  static void SetDword(platform::RegistryRoot root, const std::string& key, const std::string& name,
                       uint32_t value) {
    // 0x01020304 is stored as 04 03 02 01.
    Set(root, key, name, platform::kRegDword,
        {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
  }
  static bool KeyExists(platform::RegistryRoot root, const std::string& key) {
    platform::RegistryKey k;
    return platform::RegistryKey::Open(root, key, platform::kKeyRead, &k) == 0;
  }

  std::string folder_;
};

}  // namespace kyx::testing

#endif  // KYX_SERVICE_REGISTRY_TEST_UTIL_H_
