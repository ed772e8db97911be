/*
 * Runs the host UUID lookup against a private directory that stands in for the firmware files, the
 * machine id and the machine registry. SetUp creates the directory, points the registry root and
 * the three source paths into it, and TearDown deletes it. A test then creates just the sources it
 * needs, since a missing file reads as one without an answer. Lookups go through
 * UUIDReadHostUUIDFrom, which doesn't keep the answer in the process, so one test can change
 * sources and ask again; only the registry cache carries over between such calls.
 */
#include "lib/misc/host_uuid.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

using kyx::platform::RegistryKey;
using kyx::platform::RegistryRoot;

constexpr char kFirmwareText[] = "4C4C4544-0042-3510-8052-B4C04F4A3532";
// The same UUID in the GUID memory layout: first three fields reversed.
constexpr char kHostText[] = "44 45 4c 4c 42 00 10 35-80 52 b4 c0 4f 4a 35 32";

std::vector<uint8_t> Type1(const uint8_t uuid[16]) {
  // Length 27 covers the 4-byte header, 4 bytes before the UUID, the 16 UUID bytes and the 3 that
  // follow. The UUID therefore starts at offset 8, where the parser reads it.
  std::vector<uint8_t> s = {1, 27, 0x01, 0x00, 1, 2, 3, 4};
  s.insert(s.end(), uuid, uuid + 16);
  s.insert(s.end(), {5, 6, 7});
  const char strings[] = "Maker\0Model\0";
  // sizeof counts the literal's implicit NUL, which after the written one gives the double NUL
  // that closes the string area.
  s.insert(s.end(), strings, strings + sizeof strings);  // ends with two NULs
  return s;
}

class HostUUIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kyx-uuid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/machine");
    // Must be set before a test opens a registry key, so that reads and cache writes stay inside
    // the temporary directory.
    setenv("KYX_REGISTRY_MACHINE_ROOT", (dir_ + "/machine").c_str(), 1);
    sources_.smbiosTablePath = dir_ + "/DMI";
    sources_.productUuidPath = dir_ + "/product_uuid";
    sources_.machineIdPath = dir_ + "/machine-id";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::string CachedValue() {
    RegistryKey key;
    if (RegistryKey::Open(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\volatile",
                          kyx::platform::kKeyRead, &key) != 0) {
      // A marker instead of "" keeps a missing cache value distinct from an empty one.
      return "<none>";
    }
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.QueryValue("UUIDHost", &type, &data) != 0) return "<none>";
    std::u16string wide(data.size() / 2, u'\0');
    memcpy(wide.data(), data.data(), wide.size() * 2);
    if (!wide.empty() && wide.back() == 0) wide.pop_back();
    std::string text;
    kyx::platform::Utf16ToUtf8(wide, &text);
    return text;
  }
  std::string dir_;
  HostUUIDSources sources_;
};

TEST_F(HostUUIDTest, ParseAndFormat) {
  uint8_t bytes[16];
  ASSERT_TRUE(UUIDParse(kFirmwareText, bytes));
  char text[48];
  UUIDFormatBytes(text, bytes);
  EXPECT_STREQ(text, kHostText);
  EXPECT_EQ(strlen(text), 47u);
  // At 23 characters this fails the 36-character minimum before any scanning.
  EXPECT_FALSE(UUIDParse("4C4C4544-0042-3510-8052", bytes));
  // Long enough, but the first field has no hex digit, so the first scan converts nothing.
  EXPECT_FALSE(UUIDParse("zzzzzzzz-0042-3510-8052-B4C04F4A3532", bytes));
}

TEST_F(HostUUIDTest, SmbiosAndFirmwareTextGiveTheSameText) {
  uint8_t bytes[16];
  ASSERT_TRUE(UUIDParse(kFirmwareText, bytes));
  std::vector<uint8_t> table = Type1(bytes);
  // An end-of-table structure: type 127, length 4, a two-byte handle and the two NULs of an empty
  // string area.
  table.insert(table.end(), {127, 4, 0, 0, 0, 0});
  EXPECT_EQ(UUIDFromSmbiosTable(table.data(), table.size()), kHostText);

  WriteBytes(sources_.smbiosTablePath, table);
  bool settled = false;
  EXPECT_EQ(UUIDReadHostUUIDFrom(sources_, &settled), kHostText);
  EXPECT_TRUE(settled);
  // Written back: users who may not read the table find it there.
  EXPECT_EQ(CachedValue(), kHostText);
  {
    RegistryKey cache;
    ASSERT_EQ(RegistryKey::Open(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\volatile",
                                kyx::platform::kKeyAllAccess, &cache),
              0u);
    // The first lookup filled the cache. Left in place, it would answer the next lookup and the
    // product UUID file would never be read.
    ASSERT_EQ(cache.DeleteValue("UUIDHost"), 0u);
  }

  std::filesystem::remove(sources_.smbiosTablePath);
  std::ofstream(sources_.productUuidPath) << kFirmwareText << "\n";
  EXPECT_EQ(UUIDReadHostUUIDFrom(sources_, &settled), kHostText);
  EXPECT_TRUE(settled);
  EXPECT_EQ(CachedValue(), kHostText);  // the text source is written back
}

TEST_F(HostUUIDTest, UnusableSmbiosUuidFallsThrough) {
  uint8_t ff[16];
  // Equal bytes throughout mark the UUID as unset, so the parser must pass over an otherwise
  // well-formed structure.
  memset(ff, 0xFF, sizeof ff);
  std::vector<uint8_t> table = Type1(ff);
  EXPECT_EQ(UUIDFromSmbiosTable(table.data(), table.size()), "");
  // A truncated table and garbage end the walk without reading past it.
  EXPECT_EQ(UUIDFromSmbiosTable(table.data(), 10), "");
  // The declared length of 200 passes the minimum of 24, but only 4 bytes exist, so the check
  // against the table size has to reject it.
  uint8_t garbage[] = {1, 200, 0, 0};
  EXPECT_EQ(UUIDFromSmbiosTable(garbage, sizeof garbage), "");

  WriteBytes(sources_.smbiosTablePath, table);
  // Neither the table nor this text yields a UUID; the lookup then returns the text itself without
  // its newline.
  std::ofstream(sources_.productUuidPath) << "not-a-uuid\n";
  bool settled = false;
  EXPECT_EQ(UUIDReadHostUUIDFrom(sources_, &settled), "not-a-uuid");
}

TEST_F(HostUUIDTest, RegistryCacheWinsAndMachineIdIsTheLastResort) {
  // Starts as true so that the check below proves the lookup cleared it.
  bool settled = true;
  std::ofstream(sources_.machineIdPath) << "0123456789abcdef0123456789abcdef\n";
  EXPECT_EQ(UUIDReadHostUUIDFrom(sources_, &settled), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(settled);

  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\volatile",
                                kyx::platform::kKeyAllAccess, &key),
            0u);
  std::u16string wide = u"cached text";
  wide.push_back(0);
  ASSERT_EQ(key.SetValue("UUIDHost", kyx::platform::kRegSz,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wide.data()),
                                                  wide.size() * 2)),
            0u);
  // A usable firmware text is now present as well, so getting the cached text shows that the cache
  // is read first.
  std::ofstream(sources_.productUuidPath) << kFirmwareText << "\n";
  EXPECT_EQ(UUIDReadHostUUIDFrom(sources_, &settled), "cached text");
  EXPECT_TRUE(settled);
}

}  // namespace
