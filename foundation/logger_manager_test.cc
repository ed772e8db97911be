/*
 * Drives the logger manager from the outside and judges it by the text that ends up in a log file.
 * A typical test starts the default logger on a scratch folder, logs or changes settings, shuts
 * the manager down and only then searches the file, since buffered lines may not be there earlier.
 * The manager is one object for the whole process, so the fixture shuts it down after each test to
 * keep names, level and writers from leaking into the next. The later tests shut down from awkward
 * places: on the poll thread, under the log mutex, and beside a stalled poll item. Those wait with
 * a time limit, so that a deadlock becomes a failed check and not a hung run.
 */
#include "foundation/logger_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "foundation/file_writer.h"
#include "foundation/log.h"
#include "foundation/logging_test_util.h"

namespace kyx {
namespace {

// Runs fn on a detached thread and waits at most 20 seconds for it. A joined thread would hang the
// test together with a deadlocked fn; a detached one is left behind and the result is false.
bool FinishesInTime(std::function<void()> fn) {
  // Shared with the thread, because after a timeout this function returns while fn may still be
  // running and may yet set the promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  return result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Also runs when an ASSERT ended the test early. It comes before the members are destroyed, so
  // the writers are shut down before the scratch folder is removed.
  void TearDown() override { LoggerManager::GetInstance().Shutdown(); }

  // The default logger "test" with a file writer in the scratch folder and
  // the given settings applied before the start.
  RCPtr<Logger> StartLogger(MapSettingsReader* settings = nullptr) {
    logger_ = LoggerManager::CreateLogger("test", "base", true);
    EXPECT_TRUE(logger_);
    RCPtr<LogWriter> writer = logger_->AddWriter(kLogWriterFile);
    EXPECT_TRUE(writer);
    // The folder has to be known before Start(), which opens the file in it.
    writer->SetConfig("folderPath", dir_.Folder());
    if (settings != nullptr) logger_->ApplySettings(RCPtr<SettingsReader>(settings));
    EXPECT_TRUE(logger_->Start());
    return logger_;
  }
  // The name holds the base passed to CreateLogger ("base") and the process id, so process 4711
  // gives tarvex-base-4711.log. A file that does not exist reads as empty text, so pair a check
  // for absent text with one for text that must be there.
  std::string LogText() {
    return ReadFile(dir_.File("tarvex-base-" + std::to_string(getpid()) + ".log"));
  }

  // Declared before logger_, so it is destroyed after it: the fixture's logger reference is gone
  // by the time the folder is deleted.
  ScratchDir dir_;
  RCPtr<Logger> logger_;
};

// With no settings applied the level is INFO, so the debug line must be missing. Shutdown sets the
// global level back to 0.
TEST_F(LoggerTest, StartWritesStartupLinesAndSetsLevel) {
  StartLogger();
  EXPECT_EQ(gLogLevel.load(), kLogInfo);
  KYX_LOG(kLogInfo, "Test::Run()", "visible %d", 1);
  KYX_LOG(kLogDebug, "Test::Run()", "hidden");
  LoggerManager::GetInstance().Shutdown();
  EXPECT_EQ(gLogLevel.load(), 0);
  std::string text = LogText();
  EXPECT_NE(text.find(" A OS Version: "), std::string::npos);
  EXPECT_NE(text.find(", sessionId="), std::string::npos);
  EXPECT_NE(text.find(" A Time Zone: "), std::string::npos);
  EXPECT_NE(text.find(", UTC time is "), std::string::npos);  // local prefixes: UTC shown
  EXPECT_NE(text.find(" A Log Level: INFO (read from "), std::string::npos);
  EXPECT_NE(text.find("buildtype=release/x64"), std::string::npos);
  EXPECT_NE(text.find(" I Test::Run(): visible 1\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

// The file writer is the logger's sole writer and its folder does not exist, so nothing can open.
// A failed start must leave started false and the global level at 0.
TEST_F(LoggerTest, StartFailsWithoutAnyWriterOpening) {
  RCPtr<Logger> logger = LoggerManager::CreateLogger("test", "base", true);
  RCPtr<LogWriter> writer = logger->AddWriter(kLogWriterFile);
  writer->SetConfig("folderPath", dir_.File("no/such/folder/"));
  EXPECT_FALSE(logger->Start());
  EXPECT_FALSE(logger->started);
  EXPECT_EQ(gLogLevel.load(), 0);
}

TEST_F(LoggerTest, WritersOnlyBeforeStartAndOnePerType) {
  RCPtr<Logger> logger = LoggerManager::CreateLogger("test", "base", true);
  EXPECT_TRUE(logger->AddWriter(kLogWriterStdErr));
  EXPECT_FALSE(logger->AddWriter(kLogWriterStdErr));
  // A number that is no accepted writer type must give an empty pointer, just as a second writer
  // of the same type does.
  EXPECT_FALSE(logger->AddWriter(static_cast<LogWriterType>(6)));
  ASSERT_TRUE(logger->Start());
  EXPECT_FALSE(logger->AddWriter(kLogWriterFile));
}

// The first argument alone decides: "dup" is refused a second time although the base differs, and
// an empty name is refused outright. The returned pointer is dropped at once, yet the name stays
// taken until shut-down.
TEST_F(LoggerTest, NamesAreUniqueUntilShutdown) {
  EXPECT_TRUE(LoggerManager::CreateLogger("dup", "a", false));
  EXPECT_FALSE(LoggerManager::CreateLogger("dup", "b", false));
  EXPECT_FALSE(LoggerManager::CreateLogger("", "b", false));
  EXPECT_TRUE(LoggerManager::GetInstance().HasLogger("dup"));
  // No user was added in this test, and a single call still clears the registered name.
  ShutdownLogger();
  EXPECT_FALSE(LoggerManager::GetInstance().HasLogger("dup"));
  EXPECT_TRUE(LoggerManager::CreateLogger("dup", "c", false));
}

// Level names match in either case. A text that is no accepted level ("NEVER", "DEBUGX") gives
// INFO, both before the start and on a started logger.
TEST_F(LoggerTest, LevelSettings) {
  struct Case {
    const char* value;
    int before;  // applied before the start
    int after;   // applied to a started logger
  } cases[] = {{"debug", kLogDebug, kLogDebug},
               {"VERBOSE", kLogVerbose, kLogVerbose},
               {"NEVER", kLogInfo, kLogInfo},
               {"DEBUGX", kLogInfo, kLogInfo},
               {"always", kLogAlways, kLogAlways}};
  for (const Case& c : cases) {
    // Built directly and not through the manager, so the name "levels" can be reused on each round
    // and no writer is involved.
    RCPtr<Logger> logger(new Logger("levels", "b"));
    RCPtr<MapSettingsReader> settings(new MapSettingsReader());
    settings->strings["logLevel"] = c.value;
    logger->ApplySettings(settings);
    EXPECT_EQ(logger->level, c.before) << c.value;
    // Set by hand to reach the path for a started logger without opening anything.
    logger->started = true;
    // Differs from each expected result, so a level that ApplySettings left alone would show up,
    // also where INFO is expected again.
    logger->level = kLogError;
    logger->ApplySettings(settings);
    EXPECT_EQ(logger->level, c.after) << c.value;
    // The source is recorded even when the value itself was not usable.
    EXPECT_EQ(logger->GetLevelSource(), "map\\logLevel");
  }
}

TEST_F(LoggerTest, FileLimitChangeLineShowsTheValueRead) {
  StartLogger();
  RCPtr<MapSettingsReader> change(new MapSettingsReader());
  change->dwords["logMaxFileSizeMB"] = 2000;
  change->dwords["logMaxRollingFiles"] = 4;  // unchanged: no line
  logger_->ApplySettings(change);
  std::string size;
  logger_->GetWriter(kLogWriterFile)->GetConfig("maxFileSizeMB", size);
  // The writer caps the limit: 2000 was asked for and 1024 is kept, while the log line checked
  // below still shows the 2000 that was read.
  EXPECT_EQ(size, "1024");
  LoggerManager::GetInstance().Shutdown();
  std::string text = LogText();
  EXPECT_NE(text.find(" A MapReader: FILE - logMaxFileSizeMB changed to 2000\n"),
            std::string::npos);
  EXPECT_EQ(text.find("logMaxRollingFiles changed"), std::string::npos);
  // Absent level and buffering once started: INFO, TRUE; nothing changed.
  EXPECT_EQ(text.find("logLevel changed"), std::string::npos);
}

// Settings applied to a running logger can switch an existing writer or the time format, but they
// do not create a writer: asking for stdout leaves GetWriter empty.
TEST_F(LoggerTest, WriterSwitchesAfterStart) {
  RCPtr<Logger> logger = LoggerManager::CreateLogger("test", "base", true);
  RCPtr<LogWriter> file = logger->AddWriter(kLogWriterFile);
  file->SetConfig("folderPath", dir_.Folder());
  RCPtr<LogWriter> socket = logger->AddWriter(kLogWriterSocket);
  ASSERT_TRUE(socket->SetConfig("remoteAddress", "127.0.0.1"));
  ASSERT_TRUE(socket->SetConfig("remotePort", "9"));
  ASSERT_TRUE(logger->Start());
  EXPECT_FALSE(socket->SetConfig("remotePort", "10"));  // refused once started
  RCPtr<MapSettingsReader> change(new MapSettingsReader());
  change->strings["logToSyslog"] = "false";
  change->strings["logToStdout"] = "true";  // no such writer after the start: nothing
  change->strings["useLocalTime"] = "FALSE";
  logger->ApplySettings(change);
  EXPECT_FALSE(socket->IsEnabled());
  EXPECT_FALSE(logger->GetWriter(kLogWriterStdOut));
  EXPECT_FALSE(logger->UsesLocalTime());
  LoggerManager::GetInstance().Shutdown();
  std::string text = LogText();
  EXPECT_NE(text.find("Z <"), std::string::npos);  // UTC prefixes after the change
  // The socket writer is switched by logToSyslog, and the line shows the value as FALSE although
  // the setting was spelled "false".
  EXPECT_NE(text.find(" A MapReader: SOCKET - logToSyslog changed to FALSE\n"), std::string::npos);
  EXPECT_NE(text.find(" A MapReader: useLocalTime changed to FALSE\n"), std::string::npos);
}

// Starts with buffering off, which lets the test read the line back without a shut-down. The empty
// reader applied later counts as TRUE, because an absent setting means the default, and so it is
// logged as a change.
TEST_F(LoggerTest, BufferingFollowsTheSetting) {
  RCPtr<MapSettingsReader> off(new MapSettingsReader());
  off->strings["enableBuffering"] = "false";
  StartLogger(off.get());
  RCPtr<LogWriter> file = logger_->GetWriter(kLogWriterFile);
  EXPECT_FALSE(file->IsBuffering());
  KYX_LOG(kLogInfo, "Test::Run()", "at once");
  EXPECT_NE(LogText().find("at once"), std::string::npos);  // written under the call
  RCPtr<MapSettingsReader> absent(new MapSettingsReader());
  logger_->ApplySettings(absent);
  EXPECT_TRUE(file->IsBuffering());
  LoggerManager::GetInstance().Shutdown();
  EXPECT_NE(LogText().find(" A MapReader: enableBuffering changed to TRUE\n"), std::string::npos);
}

// The message's own trailing newline has to go before "; (5) " and the error text are appended, or
// the entry would be split over two lines.
TEST_F(LoggerTest, ErrorVariantAppendsCodeAndText) {
  StartLogger();
  KYX_LOG_ERROR_CODE(5, kLogError, "Test::Run()", "open failed\n");
  LoggerManager::GetInstance().Shutdown();
  std::string text = LogText();
  size_t at = text.find(" E Test::Run(): open failed; (5) ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(text.find('\n', at), std::string::npos);
  EXPECT_EQ(text.find("open failed\n;"), std::string::npos);
}

TEST_F(LoggerTest, ShutdownEndsLoggingAndCanBeRepeated) {
  StartLogger();
  LoggerManager::GetInstance().Shutdown();
  EXPECT_EQ(gLogLevel.load(), 0);
  EXPECT_FALSE(LoggerManager::GetDefaultLogger());
  // Called directly and not through KYX_LOG; with no logger left the line must go nowhere, even at
  // kLogAlways.
  WriteLog("Test::Run()", kLogAlways, "after shutdown");
  LoggerManager::GetInstance().Shutdown();
  EXPECT_EQ(LogText().find("after shutdown"), std::string::npos);
  // Set up again: the same file, after the banner.
  StartLogger();
  LoggerManager::GetInstance().Shutdown();
  EXPECT_NE(LogText().find("NEW LOG SESSION STARTING"), std::string::npos);
}

// A poll item (a writer, a fatal stop) that shuts logging down from the
// poll thread itself must not deadlock, and logging can be set up again.
TEST_F(LoggerTest, ShutdownFromThePollThread) {
  StartLogger();
  auto done = std::make_shared<std::promise<void>>();
  class ShutdownItem : public QXPollItem {
   public:
    explicit ShutdownItem(std::shared_ptr<std::promise<void>> done)
        : QXPollItem("Shutdown"), done_(std::move(done)) {}
    bool Poll(bool) override {
      WriteLog("ShutdownItem::Poll()", kLogAlways, "stopping");
      LoggerManager::GetInstance().Shutdown();
      // Set only once Shutdown has returned on the poll thread, so a deadlock there shows as a
      // timeout of the wait below.
      done_->set_value();
      return false;
    }

   private:
    std::shared_ptr<std::promise<void>> done_;
  };
  RCPtr<QXPollItem> item(new ShutdownItem(done));
  // No event and a timeout of 0: the item is due on the scheduler's next pass.
  LoggerManager::GetInstance().GetPollThread()->AddItem(item.get(), nullptr, 0);
  ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(gLogLevel.load(), 0);
  // The first shut-down ran on the poll thread, which cannot wait for its own end. This one comes
  // from another thread and must also return.
  EXPECT_TRUE(FinishesInTime([&] { LoggerManager::GetInstance().Shutdown(); }));
  EXPECT_NE(LogText().find("stopping"), std::string::npos);
  StartLogger();
  KYX_LOG(kLogInfo, "Test::Run()", "again");
  LoggerManager::GetInstance().Shutdown();
  EXPECT_NE(LogText().find("again"), std::string::npos);
}

// Shut-down reached while the caller holds the log mutex more than once
// (a fatal stop inside a log call), with a flush that needs the mutex.
TEST_F(LoggerTest, ShutdownWithTheLogMutexHeldTwice) {
  StartLogger();
  RCPtr<LogWriter> file = logger_->GetWriter(kLogWriterFile);
  // A short interval keeps the flush busy, so that it is likely to want the mutex while the
  // shut-down below holds it.
  file->SetFlushInterval(1);
  for (int i = 0; i < 200; ++i) KYX_LOG(kLogInfo, "Test::Run()", "line %d", i);
  EXPECT_TRUE(FinishesInTime([] {
    // Two levels on purpose: giving up just one would leave the mutex with this thread, and a
    // flush waiting for it could not finish.
    std::lock_guard<QXMutex> outer(GetLogMutex());
    std::lock_guard<QXMutex> inner(GetLogMutex());
    LoggerManager::GetInstance().Shutdown();
  }));
  EXPECT_NE(LogText().find("line 199"), std::string::npos);
}

// A poll item that does not return in time: shut-down gives up waiting
// after its bound, leaves the busy writers alone, and the next shut-down
// closes them.
TEST_F(LoggerTest, ShutdownWaitsForABusySchedulerWithABound) {
  StartLogger();
  KYX_LOG(kLogInfo, "Test::Run()", "before the stall");
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  class StallItem : public QXPollItem {
   public:
    StallItem(std::shared_ptr<std::promise<void>> entered, std::shared_future<void> released)
        : QXPollItem("Stall"), entered_(std::move(entered)), released_(std::move(released)) {}
    bool Poll(bool) override {
      // A promise can be set only once; Poll returns false, so the item is taken out and not run
      // again.
      entered_->set_value();
      released_.wait();
      return false;
    }

   private:
    std::shared_ptr<std::promise<void>> entered_;
    std::shared_future<void> released_;
  };
  RCPtr<QXPollItem> item(new StallItem(entered, released));
  LoggerManager::GetInstance().GetPollThread()->AddItem(item.get(), nullptr, 0);
  // Makes sure that Poll is already stalled, so the shut-down meets a running item and not one
  // still waiting its turn.
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The manager's own bound must be shorter than the 20 seconds allowed here. Logging counts as
  // off afterwards, although the scheduler is still stuck.
  EXPECT_TRUE(FinishesInTime([] { LoggerManager::GetInstance().Shutdown(); }));
  EXPECT_EQ(gLogLevel.load(), 0);
  EXPECT_FALSE(LoggerManager::GetDefaultLogger());
  // Lets Poll return, so the second shut-down can finish what the first had to leave.
  release->set_value();
  EXPECT_TRUE(FinishesInTime([] { LoggerManager::GetInstance().Shutdown(); }));
  EXPECT_NE(LogText().find("before the stall"), std::string::npos);
}

// Two users are added, so the first ShutdownLogger leaves one and logging goes on at INFO; the
// second leaves none and ends it.
TEST_F(LoggerTest, ShutdownIsCountedPerUser) {
  StartLogger();
  AddServiceLoggerUser();
  AddServiceLoggerUser();
  ShutdownLogger();
  EXPECT_TRUE(LoggerManager::GetDefaultLogger());
  EXPECT_EQ(gLogLevel.load(), kLogInfo);
  ShutdownLogger();
  EXPECT_FALSE(LoggerManager::GetDefaultLogger());
  EXPECT_EQ(gLogLevel.load(), 0);
  ShutdownLogger();  // nobody left: harmless
}

}  // namespace
}  // namespace kyx
