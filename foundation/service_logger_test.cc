/*
 * Checks the service logger through its public calls and the log files it leaves behind. The
 * fixture points the service key at a scratch log folder before each test, so the first
 * InitServiceLogger finds it there. Tests then pair their set-up calls with ShutdownLogger and
 * read the file after the last user has gone. ServerRoleName is tested apart, since it needs
 * neither registry nor logger.
 */
#include "foundation/service_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/logger_manager.h"
#include "foundation/logging_test_util.h"
#include "lib/misc/log_hooks.h"

namespace kyx {
namespace {

// The cuts run once each and in a fixed order: in "Tarvex-Qiro-Tool", "qiro" does not follow
// "tarvex" directly, so only "-" is cut next and "Qiro-Tool" stays. "tarvex.exe" has nothing left
// after its cut and falls back to "Server".
TEST(ServerRoleNameTest, CutsTheProductPrefixes) {
  struct Case {
    const char* path;
    const char* role;
  } cases[] = {
      {"/opt/tarvex/qiroAgentApp.exe", "AgentApp"},
      {"Tarvex-Qiro-Tool.exe", "Qiro-Tool"},
      {"tarvex.exe", "Server"},
      {"/usr/bin/TARVEXQIRO-x", "x"},
      {"/usr/bin/agent", "agent"},
      {"", "Server"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerRoleName(c.path), c.role) << c.path;
}

class ServiceLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TestRegistry::SetString(kServiceRegistryKey, "logDirectory", logs_.Folder()), 0u);
  }
  // A failed assertion can leave a test before its own ShutdownLogger, so the remaining users are
  // drained here, while the scratch folder and registry still exist.
  void TearDown() override {
    // Leave no user counted behind.
    while (LoggerManager::GetDefaultLogger()) ShutdownLogger();
    LoggerManager::GetInstance().Shutdown();
  }
  std::string LogOf(const std::string& role) {
    return ReadFile(
        logs_.File("tarvex-kyxService-" + role + "-" + std::to_string(getpid()) + ".log"));
  }
  TestRegistry registry_;
  ScratchDir logs_;
};

TEST_F(ServiceLoggerTest, ClientAndServerShareOneLogAndTheLastUserEndsIt) {
  InitServiceLogger(false);
  ASSERT_TRUE(LoggerManager::GetDefaultLogger());
  InitServiceLogger(true);  // the other role in the same process: nothing new
  EXPECT_EQ(LoggerManager::GetInstance().FindLogger("log")->GetBaseName(), "kyxService");
  ShutdownLogger();
  EXPECT_TRUE(LoggerManager::GetDefaultLogger());  // the client still logs
  KYX_LOG(kLogInfo, "Test::Run()", "still logging");
  ShutdownLogger();
  EXPECT_FALSE(LoggerManager::GetDefaultLogger());
  // The first call chose the role, so even the line logged after the server-side call is in the
  // Client file.
  std::string text = LogOf("Client");
  EXPECT_NE(text.find("still logging"), std::string::npos);
  EXPECT_NE(text.find("(read from HKLM\\SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\logLevel)"),
            std::string::npos);
}

TEST_F(ServiceLoggerTest, AUserNeverLosesTheLogToAnotherUsersShutdown) {
  // Two roles come and go on their own threads. While one holds its user,
  // the other's last shut-down must not take the log away from it.
  std::atomic<int> lost{0};
  auto role = [&](bool serverSide) {
    for (int i = 0; i < 100; ++i) {
      InitServiceLogger(serverSide);
      // The thread holds its own user during all 20 looks, so a missing logger here means that the
      // other thread's shut-down ended it.
      for (int look = 0; look < 20; ++look) {
        if (!LoggerManager::GetDefaultLogger()) ++lost;
      }
      ShutdownLogger();
    }
  };
  std::thread client(role, false);
  std::thread server(role, true);
  client.join();
  server.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_FALSE(LoggerManager::GetDefaultLogger());
}

TEST_F(ServiceLoggerTest, HooksLogAtTheirLevels) {
  InitServiceLogger(false);
  TOVA_Log("plain %d\n", 1);         // DEBUG: off at INFO
  TOVA_Warning("Socket warning\n");  // WARN
  TOVA_Warning("socket routine\n");  // DEBUG: off
  TOVA_Warning("%s", "");            // empty: nothing
  ShutdownLogger();
  std::string text = LogOf("Client");
  EXPECT_NE(text.find(" W TOVA_Log(): Socket warning\n"), std::string::npos);
  EXPECT_EQ(text.find("plain"), std::string::npos);
  EXPECT_EQ(text.find("socket routine"), std::string::npos);
  // Both hooks log under the same name, so a count of one also proves that the empty warning wrote
  // no line.
  EXPECT_EQ(CountOf(text, "TOVA_Log()"), 1u);
}

TEST_F(ServiceLoggerTest, HooksAtDebug) {
  // Set before the logger starts, so the level is read at start-up and the test need not wait for
  // the watcher.
  ASSERT_EQ(TestRegistry::SetString(kServiceRegistryKey, "logLevel", "debug"), 0u);
  InitServiceLogger(false);
  TOVA_Log("plain %d\n", 1);
  TOVA_Warning("socket routine\n");
  ShutdownLogger();
  std::string text = LogOf("Client");
  EXPECT_NE(text.find(" D TOVA_Log(): plain 1\n"), std::string::npos);
  EXPECT_NE(text.find(" D TOVA_Log(): socket routine\n"), std::string::npos);
}

TEST_F(ServiceLoggerTest, UnwritableFolderLeavesTheServiceRunning) {
  ASSERT_EQ(
      TestRegistry::SetString(kServiceRegistryKey, "logDirectory", logs_.File("missing/folder/")),
      0u);
  InitServiceLogger(true);
  EXPECT_EQ(gLogLevel.load(), 0);
  KYX_LOG(kLogAlways, "Test::Run()", "goes nowhere");
  TOVA_Warning("nowhere either\n");
  ShutdownLogger();
  // An empty listing shows that the missing folders were not created either.
  EXPECT_TRUE(logs_.List().empty());
}

}  // namespace
}  // namespace kyx
