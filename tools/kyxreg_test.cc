// kyxreg as a person uses it: each case runs the program through the shell.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/registry.h"

namespace {

using kyx::platform::RegistryKey;
using kyx::platform::RegistryRoot;

struct Result {
  // Exit code of the command, or -1 if popen failed or its process did not exit normally, which
  // matches none of the codes 0, 1 and 2 the tests expect.
  int status;
  std::string out;  // stdout and stderr
};

// Each test gets a fresh temporary directory holding both stores. The roots are passed through the
// environment, which the child processes started by Kyxreg() inherit.
class KyxregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kyxreg-tool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    setenv("KYX_REGISTRY_MACHINE_ROOT", (base_ + "/machine").c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", (base_ + "/user").c_str(), 1);
  }
  void TearDown() override {
    std::system(("rm -rf '" + base_ + "'").c_str());
    unsetenv("KYX_REGISTRY_MACHINE_ROOT");
    unsetenv("KYX_REGISTRY_USER_ROOT");
  }
  // The shell parses args, so callers must quote spaces and backslashes themselves.
  static Result Kyxreg(const std::string& args) {
    const std::string cmd = std::string(KYXREG_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    Result r{-1, ""};
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) r.out += buf;
    if (p) {
      // pclose waits for the child and returns a wait status, not an exit code. Output is read to
      // the end first, so the child is not cut off while still writing.
      const int status = pclose(p);
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
  }
  std::string base_;
};

TEST_F(KyxregTest, AddQueryListDelete) {
  const std::string key = "'SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService'";
  ASSERT_EQ(Kyxreg("add " + key + " logLevel REG_DWORD 4").status, 0);
  ASSERT_EQ(Kyxreg("add " + key + " logPath REG_SZ '/var/log/k y x'").status, 0);
  ASSERT_EQ(Kyxreg("add " + key + " @ REG_SZ default").status, 0);
  ASSERT_EQ(Kyxreg("add " + key + " list REG_MULTI_SZ one two").status, 0);
  // 0x100000000 is 2^32, one more than 32 bits can hold, so a truncated value would show up in the
  // query below.
  ASSERT_EQ(Kyxreg("add " + key + " big REG_QWORD 0x100000000").status, 0);
  ASSERT_EQ(Kyxreg("add " + key + " blob REG_BINARY 01,ff,10").status, 0);
  // The two quoted strings touch, so the shell joins them into a single key argument ending in
  // \Plugins\sample.
  ASSERT_EQ(Kyxreg("add " + key + "'\\Plugins\\sample' Dll REG_SZ /opt/p.so").status, 0);

  Result q = Kyxreg("query " + key);
  ASSERT_EQ(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\n"),
            std::string::npos)
      << q.out;
  EXPECT_NE(q.out.find("    logLevel    REG_DWORD    0x4\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("    logPath    REG_SZ    /var/log/k y x\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("    (Default)    REG_SZ    default\n"), std::string::npos) << q.out;
  // The C++ escape yields a backslash and the digit 0 as printed text, not a NUL byte.
  EXPECT_NE(q.out.find("    list    REG_MULTI_SZ    one\\0two\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("    big    REG_QWORD    0x100000000\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("    blob    REG_BINARY    01FF10\n"), std::string::npos) << q.out;
  // Plugins was never added by itself; it exists because Plugins\sample was.
  EXPECT_NE(q.out.find("Tarvex KYXService\\Plugins\n"), std::string::npos) << q.out;

  // Same key, now with an explicit root and backslash escapes in place of quotes.
  q = Kyxreg("query HKLM\\\\SOFTWARE\\\\Tarvex\\,\\ Inc.\\\\Tarvex\\ KYXService logLevel");
  ASSERT_EQ(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("logLevel    REG_DWORD    0x4"), std::string::npos) << q.out;

  q = Kyxreg("list SOFTWARE");
  ASSERT_EQ(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("Plugins\\sample\n    Dll    REG_SZ    /opt/p.so\n"), std::string::npos)
      << q.out;

  // What the tool wrote is what the service reads.
  RegistryKey k;
  ASSERT_EQ(RegistryKey::Open(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService",
                              kyx::platform::kKeyRead, &k),
            0u);
  std::vector<uint8_t> data;
  uint32_t type = 0;
  ASSERT_EQ(k.QueryValue("logLevel", &type, &data), 0u);
  // The DWORD 4 is stored least significant byte first.
  EXPECT_EQ(data, (std::vector<uint8_t>{4, 0, 0, 0}));

  ASSERT_EQ(Kyxreg("delete " + key + " logLevel").status, 0);
  q = Kyxreg("query " + key + " logLevel");
  EXPECT_EQ(q.status, 1);
  EXPECT_NE(q.out.find("cannot find"), std::string::npos) << q.out;
  // Deleting the parent takes the whole subtree with it, so the query for the deeper key then
  // fails.
  ASSERT_EQ(Kyxreg("delete 'SOFTWARE\\Tarvex, Inc.'").status, 0);
  EXPECT_EQ(Kyxreg("query " + key).status, 1);
  EXPECT_EQ(Kyxreg("delete SOFTWARE\\\\Nothing").status, 1);
}

TEST_F(KyxregTest, UserStoreIsSeparate) {
  ASSERT_EQ(Kyxreg("--user add Software\\\\App level REG_DWORD 7").status, 0);
  EXPECT_EQ(Kyxreg("query Software\\\\App").status, 1);  // not in the machine store
  // The HKCU prefix reaches the same store as --user does.
  Result q = Kyxreg("query HKCU\\\\Software\\\\App level");
  ASSERT_EQ(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("HKEY_CURRENT_USER\\Software\\App"), std::string::npos) << q.out;
}

TEST_F(KyxregTest, BadInputIsRefusedWithUsage) {
  // Malformed arguments exit with 2, while a failed operation exits with 1. 0x100000000 is one
  // past the DWORD maximum, and 123 has an odd number of hex digits.
  const char* bad[] = {
      "",
      "frobnicate X",
      "add X v REG_WHATEVER 1",
      "add X v REG_DWORD -1",
      "add X v REG_DWORD 0x100000000",
      "add X v REG_DWORD 12abc",
      "add X v REG_BINARY 0g",
      "add X v REG_BINARY 123",
      "add X v",
      "delete ''",
  };
  for (const char* args : bad) {
    const Result r = Kyxreg(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
  }
  // Nothing was created by the refused adds.
  EXPECT_EQ(Kyxreg("query X").status, 1);
}

TEST_F(KyxregTest, CorruptStoreIsReportedWithItsFile) {
  ASSERT_EQ(Kyxreg("add A v REG_DWORD 1").status, 0);
  const std::string file = base_ + "/machine/store.reg";
  {
    // The inner scope closes and flushes the stream before the tool reads the file.
    std::ofstream out(file, std::ios::trunc);
    out << "KYXREG 1\n[A]\ngarbage\n";
  }
  const Result r = Kyxreg("add A w REG_DWORD 2");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(file), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("line 3"), std::string::npos) << r.out;
}

}  // namespace
