/*
 * Checks the attach decision against sample executable paths, and registration against the
 * registry that the fixture offers. The registration tests first write a value below the client
 * key, because without that key both calls return 0 and change nothing. Expected failure codes are
 * written as numbers, so a change to the code layout shows here.
 */
#include "service/library_entry.h"

#include <gtest/gtest.h>

#include "channel/async_queue.h"
#include "kyxServiceHost.h"
#include "platform/messages.h"
#include "service/registry_test_util.h"

namespace kyx {
namespace {

using platform::RegistryRoot;

class LibraryEntryTest : public testing::RegistryFixture {};

TEST(LibraryAttachTest, PcoipServerRegistersNoMessages) {
  // This test program is no PCoIP server: loading registered the messages.
  EXPECT_FALSE(InPcoipServer());
  EXPECT_NE(GetAsyncQueueQuitMessageId(), 0u);
  EXPECT_EQ(GetAsyncQueueQuitMessageId(), platform::RegisterMessage("AsyncQueueQuit"));
  const struct {
    const char* path;
    bool server;
  } cases[] = {
      {"/opt/x/PCoIP_Server_Win32.exe", true},
      {"/opt/x/pcoip_server_win32", true},
      {"pcoip_server_win32.bin", true},
      {"/opt/x/pcoip_server_win32x", false},
      {"/opt/pcoip_server_win32.d/client", false},
  };
  // Each call overwrites the flag of the whole process. The last case leaves it false, which the
  // check after the empty path relies on.
  for (const auto& c : cases) {
    OnLibraryAttach(c.path);
    EXPECT_EQ(InPcoipServer(), c.server) << c.path;
  }
  // An unknown executable keeps the earlier decision.
  OnLibraryAttach("");
  EXPECT_FALSE(InPcoipServer());
}

TEST_F(LibraryEntryTest, NothingWithoutTheClientProduct) {
  EXPECT_EQ(RegisterService("/opt/kyx/libkyxService.so"), 0u);
  EXPECT_FALSE(KeyExists(RegistryRoot::kMachine, kRegistrationKeys[0]));
  EXPECT_EQ(UnregisterService(), 0u);
}

TEST_F(LibraryEntryTest, RegistersBothEntriesAndUnregistersTwice) {
  SetString(RegistryRoot::kMachine, kClientInstalledKey, "x", "y");
  EXPECT_EQ(RegisterService("/opt/kyx/libkyxService.so"), 0u);
  for (const char* key : kRegistrationKeys) {
    platform::RegistryKey k;
    ASSERT_EQ(platform::RegistryKey::Open(RegistryRoot::kMachine, key, platform::kKeyRead, &k), 0);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(k.QueryValue("dll", &type, &data), 0);
    EXPECT_EQ(type, platform::kRegSz);
    EXPECT_EQ(data, Wide("/opt/kyx/libkyxService.so"));
  }
  // The second call below finds neither key, which must count as success too.
  EXPECT_EQ(UnregisterService(), 0u);
  EXPECT_FALSE(KeyExists(RegistryRoot::kMachine, kRegistrationKeys[0]));
  EXPECT_FALSE(KeyExists(RegistryRoot::kMachine, kRegistrationKeys[1]));
  EXPECT_EQ(UnregisterService(), 0u);
}

TEST_F(LibraryEntryTest, FailureCodesNameTheFirstFailingEntry) {
  SetString(RegistryRoot::kMachine, kClientInstalledKey, "x", "y");
  // Both entries fail here, but the first one is reported: index 0 adds nothing, so the code is
  // 0x80040201 and not 0x80040211.
  EXPECT_EQ(RegisterService("/opt/kyx/other.so"), 0x80040201u);
  // A suffix may hold digits and dots, so the 'b' of ".bak" ends the match.
  EXPECT_EQ(RegisterService("/opt/kyx/libkyxService.so.bak"), 0x80040201u);
  EXPECT_EQ(RegisterService("/opt/kyx/libkyxService.so."), 0x80040201u);
  EXPECT_EQ(RegisterService(""), 0x80040202u);
  // The installed library's versioned file is the library.
  EXPECT_EQ(RegisterService("/usr/lib/libkyxService.so.1.0.0"), 0u);
  // The test program itself is not the library: the export reports that.
  EXPECT_EQ(DllRegisterServer(), 0x80040201u);
  // An entry key with a subkey cannot be deleted: only that entry fails.
  SetString(RegistryRoot::kMachine, std::string(kRegistrationKeys[1]) + "\\Sub", "a", "b");
  // Entry 1 fails to delete: 0x80040200 + 16 * 1 = 0x80040210. The check below shows that entry 0
  // went all the same.
  EXPECT_EQ(UnregisterService(), 0x80040210u);
  EXPECT_FALSE(KeyExists(RegistryRoot::kMachine, kRegistrationKeys[0]));
}

}  // namespace
}  // namespace kyx
