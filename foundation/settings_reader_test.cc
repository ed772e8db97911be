/*
 * Tests the registry reader alone and then behind a running logger. The first tests call the
 * getters and Describe on a reader without an owner, so changes are applied nowhere. The later
 * ones start a logger on the same key and check what its settings became, once after another
 * process changed the values and once with values of the wrong type. The child-process part is
 * this same program, started again with a filter and a request in its environment.
 */
#include "foundation/settings_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger_manager.h"
#include "foundation/logging_test_util.h"
#include "platform/process.h"

namespace kyx {
namespace {

constexpr const char kKey[] = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService";

// Run by the test program itself in a child process: sets the values named
// by KYX_TEST_SET ("name=value;..."; a value starting with '#' is a DWORD)
// in the machine key, one after the other, then ends.
TEST(SettingsChildProcess, SetValues) {
  // In an ordinary run of the whole program the variable is unset and this test skips itself.
  const char* request = getenv("KYX_TEST_SET");
  if (request == nullptr) GTEST_SKIP() << "only run as a child of the settings tests";
  std::string rest = request;
  while (!rest.empty()) {
    // Without a further ';' the end is npos: substr then takes all that is left, and `rest`
    // becomes empty, which ends the loop. "a=1;b=#2" gives "a=1" first and "b=#2" second.
    size_t end = rest.find(';');
    std::string item = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end + 1);
    // Splits at the first '=', so a value may itself contain one.
    size_t equals = item.find('=');
    ASSERT_NE(equals, std::string::npos);
    std::string name = item.substr(0, equals);
    std::string value = item.substr(equals + 1);
    if (!value.empty() && value[0] == '#') {
      ASSERT_EQ(TestRegistry::SetDword(kKey, name, strtoul(value.c_str() + 1, nullptr, 10)), 0u);
    } else {
      ASSERT_EQ(TestRegistry::SetString(kKey, name, value), 0u);
    }
  }
}

// Returns void because the ASSERT macros leave the function with a plain return. A failed
// assertion inside the child shows up here as a non-zero exit code.
void RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  platform::ChildProcess child;
  ASSERT_EQ(platform::ChildProcess::Spawn(argv, env, &child), 0u);
  ASSERT_TRUE(child.Wait(60000));
  int code = -1;
  ASSERT_TRUE(child.ExitCode(&code));
  EXPECT_EQ(code, 0) << argv[0];
}

// Sets values from another process: with the registry tool, as a person
// would, when it was built; otherwise through this program in a child.
void SetFromAnotherProcess(const std::string& request) {
#ifdef KYXREG_PATH
  // The path is fixed when the test is built, but the tool may not be there, so it is checked at
  // run time before the fallback is chosen.
  if (access(KYXREG_PATH, X_OK) == 0) {
    std::string rest = request;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string item = rest.substr(0, end);
      rest = end == std::string::npos ? "" : rest.substr(end + 1);
      size_t equals = item.find('=');
      std::string name = item.substr(0, equals);
      std::string value = item.substr(equals + 1);
      bool dword = !value.empty() && value[0] == '#';
      // The tool runs once for each item, and each run is waited for, so the values arrive in the
      // order of the request. The '#' only marks a number and is removed: "#3" is passed as
      // REG_DWORD 3.
      RunChild({KYXREG_PATH, "--machine", "add", kKey, name, dword ? "REG_DWORD" : "REG_SZ",
                dword ? value.substr(1) : value},
               {});
    }
    return;
  }
#endif
  char self[4096];
  // readlink does not add a terminating zero, so one byte is kept free and the zero is set by hand
  // below.
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  RunChild({self, "--gtest_filter=SettingsChildProcess.SetValues"}, {"KYX_TEST_SET=" + request});
}

class RegSettingsReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The reader goes first, since its destructor takes its watcher out of the poll thread that
    // belongs to the logger manager.
    reader_ = nullptr;
    LoggerManager::GetInstance().Shutdown();
  }
  RCPtr<RegSettingsReader> Reader(bool wow64 = false) {
    // The member holds a second reference, which keeps the reader alive after the test's own
    // pointer is gone; a further call replaces it.
    reader_ = new RegSettingsReader(nullptr, kKey, wow64, RegistryHive::kLocalMachine);
    return reader_;
  }
  TestRegistry registry_;
  RCPtr<RegSettingsReader> reader_;
};

TEST_F(RegSettingsReaderTest, ReadsTypedValues) {
  ASSERT_EQ(TestRegistry::SetString(kKey, "text", "abc"), 0u);
  ASSERT_EQ(TestRegistry::SetString(kKey, "yes", "TRUE"), 0u);
  ASSERT_EQ(TestRegistry::SetString(kKey, "no", "False"), 0u);
  ASSERT_EQ(TestRegistry::SetString(kKey, "one", "1"), 0u);
  ASSERT_EQ(TestRegistry::SetDword(kKey, "number", 42), 0u);
  ASSERT_EQ(TestRegistry::SetString(kKey, "big", std::string(600, 'b')), 0u);  // 1202 bytes
  RCPtr<RegSettingsReader> reader = Reader();

  // A marker text: the four failing reads below must leave it as it is.
  std::string text = "unchanged";
  EXPECT_TRUE(reader->GetString("text", false, text, true));
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(text.size(), 3u);
  text = "unchanged";
  EXPECT_FALSE(reader->GetString("text", true, text, true));  // not a multi-string
  EXPECT_FALSE(reader->GetString("big", false, text, true));
  EXPECT_FALSE(reader->GetString("number", false, text, true));
  EXPECT_FALSE(reader->GetString("missing", false, text, true));
  EXPECT_EQ(text, "unchanged");

  uint32_t number = 7;
  EXPECT_TRUE(reader->GetDword("number", &number, true));
  EXPECT_EQ(number, 42u);
  number = 7;
  EXPECT_FALSE(reader->GetDword("text", &number, true));
  EXPECT_EQ(number, 7u);

  struct Case {
    const char* name;
    bool found;
    bool value;
  } cases[] = {{"yes", true, true},
               {"no", true, false},
               {"one", false, false},
               {"number", false, false},
               {"missing", false, false}};
  // "one" is a string but neither "true" nor "false", and "number" has the wrong type, so both
  // read as absent. The value is compared only when found, because a failed read does not set it.
  for (const Case& c : cases) {
    bool value = false;
    EXPECT_EQ(reader->GetBool(c.name, &value, true), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
}

TEST_F(RegSettingsReaderTest, Describe) {
  std::string out;
  EXPECT_EQ(Reader()->Describe(out, "logLevel"),
            "HKLM\\SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\logLevel");
  EXPECT_EQ(Reader(true)->Describe(out, "logLevel"),
            "HKLM\\SOFTWARE\\WOW6432Node\\Tarvex, Inc.\\Tarvex KYXService\\logLevel");
  // The mixed-case prefix shows that it is matched without regard to case and printed as given.
  // Describe works from the stored names alone and does not need the key to exist.
  RCPtr<RegSettingsReader> user(
      new RegSettingsReader(nullptr, "Software\\X", true, RegistryHive::kCurrentUser));
  EXPECT_EQ(user->Describe(out, "v"), "HKCU\\Software\\WOW6432Node\\X\\v");
}

TEST_F(RegSettingsReaderTest, MissingKeyReadsAsAbsent) {
  RCPtr<RegSettingsReader> reader(
      new RegSettingsReader(nullptr, "SOFTWARE\\Nothing", false, RegistryHive::kLocalMachine));
  std::string text;
  uint32_t number = 0;
  // The getters below try to open the key again and fail in the same way, without an error of
  // their own.
  EXPECT_FALSE(reader->OpenRegKey());
  EXPECT_FALSE(reader->GetString("logLevel", false, text, true));
  EXPECT_FALSE(reader->GetDword("logMaxDaysKept", &number, true));
}

// The service's settings follow a change made by another process, about two
// seconds after the last change of a burst, without a restart.
TEST_F(RegSettingsReaderTest, ChangeFromAnotherProcessIsApplied) {
  // Declared before the logger so that the folder is destroyed after the logger pointer.
  ScratchDir logs;
  ASSERT_EQ(TestRegistry::SetString(kKey, "logLevel", "INFO"), 0u);
  ASSERT_EQ(TestRegistry::SetString(kKey, "logDirectory", logs.Folder()), 0u);
  RCPtr<Logger> logger = LoggerManager::CreateLogger("live", "live", true);
  ASSERT_TRUE(logger->AddRegistrySettings(kKey, RegistryHive::kLocalMachine));
  ASSERT_TRUE(logger->AddWriter(kLogWriterFile));
  ASSERT_TRUE(logger->Start());
  // Fixes the starting point: the wait below looks for VERBOSE, which must not be in force
  // already.
  ASSERT_EQ(gLogLevel.load(), kLogInfo);
  // Give the watcher its first run (arming the notification).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // A burst of five level changes, then the file limits.
  SetFromAnotherProcess(
      "logLevel=DEBUG;logLevel=TRACE;logLevel=DEBUG;logLevel=TRACE;logLevel=VERBOSE;"
      "logMaxFileSizeMB=#3;logMaxRollingFiles=#9");
  // The new level cannot show before 2000 ms have passed since the last change, so the test polls
  // every 10 ms, 1500 times at most, instead of sleeping for a fixed time.
  bool applied = false;
  for (int i = 0; i < 1500 && !applied; ++i) {  // up to 15 s
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // VERBOSE is the last of the five levels written, and the earlier ones should never be
    // applied.
    applied = gLogLevel.load() == kLogVerbose;
  }
  ASSERT_TRUE(applied);
  RCPtr<LogWriter> file = logger->GetWriter(kLogWriterFile);
  std::string size;
  std::string rolling;
  file->GetConfig("maxFileSizeMB", size);
  file->GetConfig("maxRollingFiles", rolling);
  EXPECT_EQ(size, "3");
  EXPECT_EQ(rolling, "9");
  // Ends logging before the file is read, so that the lines checked below have been written.
  LoggerManager::GetInstance().Shutdown();
  std::string text = ReadFile(logs.File("tarvex-live-" + std::to_string(getpid()) + ".log"));
  // One re-application for the whole burst.
  EXPECT_EQ(CountOf(text, "RegistryReader: logLevel changed to"), 1u) << text;
  EXPECT_NE(text.find(" A RegistryReader: logLevel changed to VERBOSE\n"), std::string::npos);
  EXPECT_NE(text.find(" A RegistryReader: FILE - logMaxFileSizeMB changed to 3\n"),
            std::string::npos);
  // This line dates from the start of the logger, so it still names the old level and the value it
  // was read from.
  EXPECT_NE(text.find(" A Log Level: INFO (read from HKLM\\SOFTWARE\\Tarvex, Inc.\\Tarvex "
                      "KYXService\\logLevel)\n"),
            std::string::npos);
}

// A value of the wrong type is treated as absent; the service keeps running.
TEST_F(RegSettingsReaderTest, WrongTypesAreIgnored) {
  ScratchDir logs;
  // The level is read as a string, so a DWORD counts as absent and the logger stays at INFO.
  ASSERT_EQ(TestRegistry::SetDword(kKey, "logLevel", 4), 0u);
  ASSERT_EQ(TestRegistry::SetString(kKey, "logMaxFileSizeMB", "7"), 0u);
  ASSERT_EQ(TestRegistry::SetString(kKey, "logDirectory", logs.Folder()), 0u);
  ASSERT_EQ(TestRegistry::SetDword(kKey, "logEnabled", 1), 0u);
  RCPtr<Logger> logger = LoggerManager::CreateLogger("typed", "typed", true);
  ASSERT_TRUE(logger->AddRegistrySettings(kKey, RegistryHive::kLocalMachine));
  ASSERT_TRUE(logger->AddWriter(kLogWriterFile));
  ASSERT_TRUE(logger->Start());
  EXPECT_EQ(logger->level, kLogInfo);
  std::string size;
  logger->GetWriter(kLogWriterFile)->GetConfig("maxFileSizeMB", size);
  // The text "7" is not a DWORD and is ignored, which leaves the writer's own 15.
  EXPECT_EQ(size, "15");
  EXPECT_TRUE(logger->GetWriter(kLogWriterFile)->IsEnabled());
}

}  // namespace
}  // namespace kyx
