/*
 * Drives LogWriter and the proxy and console writers from line to output, and checks texts, drop
 * counts and the hand-over to the poll thread. MemoryWriter stands in for an output and stores
 * each line it is given. WriteLine goes through the logger's formatting, while the queue tests
 * build LogMessage objects and call Write themselves; both hold the log mutex. After Init, a
 * buffering writer's lines are read directly only once Close has removed the flush item and
 * drained the queues. The console tests point a standard stream at a file and read that file after
 * shut-down.
 */
#include "foundation/log_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/console_writers.h"
#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "foundation/logging_test_util.h"

namespace kyx {
namespace {

// A writer that keeps what reaches its output.
class MemoryWriter : public LogWriter {
 public:
  MemoryWriter() : LogWriter(kLogWriterStdOut) {}
  // Read directly once no flush can run (after Close, or without buffering);
  // while the poll thread may flush, through Written.
  std::vector<std::string> lines;
  int batches = 0;

  // The lines written so far. The poll thread writes without the log mutex.
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> hold(linesMu_);
    return lines;
  }

 protected:
  bool OpenOutput() override { return true; }
  // An empty pointer, or a message whose text is null, is stored as the allocation-failed text,
  // because TextOf returns that in its place.
  bool WriteOutput(RCPtr<LogMessage> message) override {
    std::lock_guard<std::mutex> hold(linesMu_);
    lines.push_back(TextOf(message));
    return true;
  }
  bool CloseOutput() override { return true; }
  void EndBatch() override { ++batches; }

 private:
  std::mutex linesMu_;
};

// Writes one line through a logger's line builder, under the log mutex as
// the log call does.
void WriteLine(Logger* logger, LogWriter* writer, const char* function, int level,
               const char* format, ...) __attribute__((format(printf, 5, 6)));
// The mutex is needed because the call ends in FormatPrefix and Write, which change the writer's
// state without locking. The writer is passed in directly and need not have been added to the
// logger.
void WriteLine(Logger* logger, LogWriter* writer, const char* function, int level,
               const char* format, ...) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  va_list args;
  va_start(args, format);
  logger->WriteToWriter(writer, function, level, format, args);
  va_end(args);
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = new Logger("writer-test", "base");
    // Buffering is off by default, so a line is in the writer's list when WriteLine returns and
    // these tests need no wait.
    writer_ = new MemoryWriter();
    writer_->SetLogger(logger_.get());
    ASSERT_TRUE(writer_->Init());
  }
  void TearDown() override {
    // Closing first takes the flush item off the poll thread before Shutdown. Clearing the logger
    // then drops the writer's counted reference to it.
    writer_->Close();
    writer_->SetLogger(nullptr);
    LoggerManager::GetInstance().Shutdown();
  }
  RCPtr<Logger> logger_;
  RCPtr<MemoryWriter> writer_;
};

TEST_F(LogWriterTest, PrefixFormat) {
  WriteLine(logger_.get(), writer_.get(), "Channel::Init()", kLogInfo, "hello %d", 42);
  ASSERT_EQ(writer_->lines.size(), 1u);
  EXPECT_TRUE(MatchesShape(writer_->lines[0],
                           "####-##-## ##:##:##.### <%> [%] I Channel::Init(): hello 42\n"))
      << writer_->lines[0];
  // The stamp takes 23 characters and the blank and '<' two more, so the thread id starts at index
  // 25 and runs up to the '>'.
  std::string thread = writer_->lines[0].substr(25, writer_->lines[0].find('>') - 25);
  EXPECT_GE(thread.size(), 4u);
  char pid[16];
  snprintf(pid, sizeof(pid), "[%04X]", static_cast<unsigned>(getpid()));
  EXPECT_NE(writer_->lines[0].find(pid), std::string::npos);
}

TEST_F(LogWriterTest, LevelLetters) {
  const char* letters = "AEWIDTVN";
  for (int level = 0; level <= 7; ++level) {
    WriteLine(logger_.get(), writer_.get(), "F()", level, "x");
    std::string expected = std::string(" ") + letters[level] + " F(): x\n";
    const std::string& got = writer_->lines.back();
    EXPECT_EQ(got.substr(got.size() - expected.size()), expected);
  }
}

TEST_F(LogWriterTest, SeparatorOnThreadChangeOnly) {
  WriteLine(logger_.get(), writer_.get(), "A()", kLogInfo, "first");
  WriteLine(logger_.get(), writer_.get(), "A()", kLogInfo, "second");
  std::thread other([&] { WriteLine(logger_.get(), writer_.get(), "B()", kLogInfo, "other"); });
  other.join();
  ASSERT_EQ(writer_->lines.size(), 3u);
  const std::string separator = "---------------------------------------\n";
  // rfind with position 0 tries a match at the very start alone: it gives 0 when the line opens
  // with the separator and npos otherwise.
  EXPECT_NE(writer_->lines[0].rfind(separator, 0), 0u);
  EXPECT_NE(writer_->lines[1].rfind(separator, 0), 0u);
  EXPECT_EQ(writer_->lines[2].rfind(separator, 0), 0u);
}

TEST_F(LogWriterTest, EmptyFunctionNameIndentsUnderPreviousPrefix) {
  WriteLine(logger_.get(), writer_.get(), "Foo::Bar()", kLogInfo, "text");
  WriteLine(logger_.get(), writer_.get(), "", kLogInfo, "more");
  size_t prefix = writer_->lines[0].find("text");
  EXPECT_EQ(writer_->lines[1], std::string(prefix, ' ') + "more\n");
  // After a thread change the prefix follows a separator line; the
  // continuation lines up under the prefix, not under separator + prefix.
  std::thread other([&] {
    WriteLine(logger_.get(), writer_.get(), "Foo::Bar()", kLogInfo, "text");
    WriteLine(logger_.get(), writer_.get(), "", kLogInfo, "more");
  });
  other.join();
  ASSERT_EQ(writer_->lines.size(), 4u);
  const std::string& changed = writer_->lines[2];
  // The first line feed ends the separator, so the visible prefix begins just after it. find gives
  // an index into the whole text, and lineStart is taken off to get the width the continuation
  // must be indented by.
  size_t lineStart = changed.find('\n') + 1;
  ASSERT_EQ(changed.rfind("----", 0), 0u) << changed;
  size_t visible = changed.find("text") - lineStart;
  EXPECT_EQ(writer_->lines[3], std::string(visible, ' ') + "more\n");
}

TEST_F(LogWriterTest, LongMessageIsCutAndLineFeedNotDoubled) {
  std::string big(2000, 'x');
  WriteLine(logger_.get(), writer_.get(), "F()", kLogInfo, "%s", big.c_str());
  WriteLine(logger_.get(), writer_.get(), "F()", kLogInfo, "ends\n");
  // Prefix and cut message share 1023 characters and the added line feed makes 1024, so fewer than
  // 1023 of the 2000 letters survive.
  EXPECT_EQ(writer_->lines[0].size(), 1024u);
  EXPECT_EQ(writer_->lines[0].back(), '\n');
  EXPECT_EQ(writer_->lines[1].substr(writer_->lines[1].size() - 5), "ends\n");
  EXPECT_EQ(CountOf(writer_->lines[1], "\n"), 1u);
}

TEST_F(LogWriterTest, UtcStampsWhenLoggerUsesUtc) {
  RCPtr<MapSettingsReader> settings(new MapSettingsReader());
  // FormatPrefix asks the logger for its time zone on each line that has a function name, so the
  // setting takes effect on a writer that is already open.
  settings->strings["useLocalTime"] = "false";
  logger_->ApplySettings(settings);
  WriteLine(logger_.get(), writer_.get(), "F()", kLogInfo, "utc");
  EXPECT_TRUE(MatchesShape(writer_->lines.back(), "####-##-##T##:##:##.###Z <%> [%] I F(): utc\n"))
      << writer_->lines.back();
}

// Buffered lines wait for a flush; both slots are written in order and a
// full slot counts what it refused.
TEST(LogWriterQueueTest, FullQueueDropsAndReports) {
  RCPtr<Logger> logger(new Logger("queue-test", "base"));
  RCPtr<MemoryWriter> writer(new MemoryWriter());
  writer->SetLogger(logger.get());
  writer->SetBuffering(true);
  // Not Init: no flush item runs, as with a stalled poll thread. Lines are
  // handed over directly.
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    // With no swap the lines all go to one slot. Its limit is 15000, so numbers 0 to 14999 are
    // kept and the last call is refused and counted. Those lines and the one report make 15001
    // entries again.
    for (int i = 0; i < 15001; ++i) {
      std::string text = "line " + std::to_string(i) + "\n";
      writer->Write(RCPtr<LogMessage>(new LogMessage(text.data(), text.size())));
    }
  }
  EXPECT_TRUE(writer->lines.empty());
  writer->Close();
  ASSERT_EQ(writer->lines.size(), 15001u);
  EXPECT_EQ(writer->lines[0], "line 0\n");
  EXPECT_EQ(writer->lines[14999], "line 14999\n");
  EXPECT_EQ(writer->lines[15000], "\n******* Dropped 1 messages *******\n\n");
  writer->SetLogger(nullptr);
}

TEST(LogWriterQueueTest, DisabledWriterCountsAndReportsOnEnable) {
  RCPtr<MemoryWriter> writer(new MemoryWriter());
  ASSERT_TRUE(writer->Init());
  writer->SetEnabled(false);
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(writer->Write(RCPtr<LogMessage>(new LogMessage("x\n", 2))));
    }
  }
  writer->SetEnabled(true);
  // SetEnabled flushes on the calling thread before it returns, so the report is there without
  // waiting. Disabling wrote nothing, since no line had been queued or refused by then.
  ASSERT_EQ(writer->lines.size(), 1u);
  EXPECT_EQ(writer->lines[0], "\n******* Dropped 10 messages *******\n\n");
  writer->Close();
  LoggerManager::GetInstance().Shutdown();
}

TEST(LogWriterQueueTest, CloseWritesQueuedLinesAndDropsLaterOnes) {
  RCPtr<MemoryWriter> writer(new MemoryWriter());
  writer->SetBuffering(true);
  ASSERT_TRUE(writer->Init());
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    writer->Write(RCPtr<LogMessage>(new LogMessage("a\n", 2)));
    writer->Write(RCPtr<LogMessage>(new LogMessage("b\n", 2)));
  }
  writer->Close();
  // The result is the same whether the poll thread or Close wrote the lines, since both empty a
  // slot from its front.
  EXPECT_EQ(writer->lines, (std::vector<std::string>{"a\n", "b\n"}));
  std::lock_guard<QXMutex> hold(GetLogMutex());
  EXPECT_FALSE(writer->Write(RCPtr<LogMessage>(new LogMessage("c\n", 2))));
}

TEST(LogWriterQueueTest, NullTextWritesAllocationFailure) {
  RCPtr<MemoryWriter> writer(new MemoryWriter());
  ASSERT_TRUE(writer->Init());
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    // The empty pointer stands for a line that no memory could be had for. This writer does not
    // buffer, so the pointer reaches WriteOutput within the call.
    writer->Write(RCPtr<LogMessage>());
  }
  ASSERT_EQ(writer->lines.size(), 1u);
  EXPECT_EQ(writer->lines[0], "Failed to allocate memory for log message\n");
  writer->Close();
  LoggerManager::GetInstance().Shutdown();
}

// The flush item writes buffered lines on the poll thread, in batches.
TEST(LogWriterQueueTest, PollThreadFlushesBufferedLines) {
  RCPtr<MemoryWriter> writer(new MemoryWriter());
  writer->SetBuffering(true);
  // The interval is set before Init, which passes it on when it adds the flush item. With the
  // default of 1000 ms the test would take longer.
  writer->SetFlushInterval(20);
  ASSERT_TRUE(writer->Init());
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    writer->Write(RCPtr<LogMessage>(new LogMessage("queued\n", 7)));
  }
  // A bound against a hang, not a timing check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool flushed = false;
  while (!flushed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flushed = !writer->Written().empty();
  }
  EXPECT_TRUE(flushed);
  writer->Close();
  EXPECT_EQ(writer->lines, (std::vector<std::string>{"queued\n"}));
  LoggerManager::GetInstance().Shutdown();
}

// ProxyHost is a plain function with no object to keep results in, so it stores them here. The
// test clears the list first.
std::vector<std::string> gProxyReceived;

void ProxyHost(const char* name, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[1100];
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  gProxyReceived.push_back(std::string(name) + "|" + std::to_string(level) + "|" + text);
}

TEST(ProxyWriterTest, ForwardsNameLevelAndMessage) {
  std::vector<std::string>& received = gProxyReceived;
  received.clear();
  LogFunction host = &ProxyHost;
  RCPtr<Logger> logger(new Logger("proxy-test", "base"));
  RCPtr<ProxyWriter> writer(new ProxyWriter());
  ASSERT_TRUE(writer->Init());
  WriteLine(logger.get(), writer.get(), "Channel::Init()", kLogDebug, "no host");
  EXPECT_TRUE(received.empty());
  writer->SetHostLogFunction(host);
  WriteLine(logger.get(), writer.get(), "Channel::Init()", kLogDebug, "up %d", 1);
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    // Text without a proxy prefix is forwarded with an empty name, level 0 and its leading blanks
    // removed. The second line begins like a prefix but does not complete one, and it yields no
    // entry.
    writer->Write(RCPtr<LogMessage>(new LogMessage("  dropped text\n", 15)));
    writer->Write(RCPtr<LogMessage>(new LogMessage("@PROXY/3nothing\n", 16)));
  }
  EXPECT_EQ(received, (std::vector<std::string>{"Channel::Init()|4|up 1\n", "|0|dropped text\n"}));
  writer->Close();
  LoggerManager::GetInstance().Shutdown();
}

}  // namespace
}  // namespace kyx

namespace kyx {
namespace {

// Points a standard stream's descriptor at a file for the life of the object.
class RedirectedStream {
 public:
  RedirectedStream(FILE* stream, const std::string& path) : stream_(stream) {
    // Text already buffered belongs to the old target, so the stream is flushed before its
    // descriptor changes. After dup2 the descriptor refers to the file by itself, so closing the
    // FILE does not end the redirection.
    fflush(stream_);
    saved_ = dup(fileno(stream_));
    FILE* file = fopen(path.c_str(), "w");
    dup2(fileno(file), fileno(stream_));
    fclose(file);
  }
  ~RedirectedStream() {
    // Flushing before the descriptor is put back sends the remaining text to the file and not to
    // the real stream.
    fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
  }

 private:
  FILE* stream_;
  int saved_;
};

TEST(ConsoleWritersTest, StandardStreamsGetTheBaseLine) {
  ScratchDir dir;
  struct Case {
    LogWriterType type;
    FILE* stream;
  } cases[] = {{kLogWriterStdOut, stdout}, {kLogWriterStdErr, stderr}};
  for (const Case& c : cases) {
    RCPtr<Logger> logger = LoggerManager::CreateLogger("console", "base", true);
    ASSERT_TRUE(logger->AddWriter(c.type));
    std::string path = dir.File("stream-" + std::to_string(c.type));
    {
      // The order in this block matters: redirecting before Start catches the opening line with
      // the log level, and Shutdown before the closing brace lets the writer finish while the
      // stream still points at the file.
      RedirectedStream redirect(c.stream, path);
      ASSERT_TRUE(logger->Start());
      KYX_LOG(kLogWarn, "Console::Test()", "to the console %d", c.type);
      LoggerManager::GetInstance().Shutdown();
    }
    std::string text = ReadFile(path);
    EXPECT_NE(text.find(" W Console::Test(): to the console " + std::to_string(c.type) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" A Log Level: INFO"), std::string::npos);
  }
}

TEST(ConsoleWritersTest, DebuggerStreamWithoutDebuggerWritesNothing) {
  ScratchDir dir;
  RCPtr<Logger> logger = LoggerManager::CreateLogger("debugger", "base", true);
  ASSERT_TRUE(logger->AddWriter(kLogWriterDebug));
  std::string path = dir.File("stderr");
  {
    RedirectedStream redirect(stderr, path);
    ASSERT_TRUE(logger->Start());  // opens: the stream always can
    KYX_LOG(kLogWarn, "Debug::Test()", "unseen");
    LoggerManager::GetInstance().Shutdown();
  }
  // Only the test's own text is looked for, so other output on stderr does not fail the test.
  EXPECT_EQ(ReadFile(path).find("unseen"), std::string::npos);
}

}  // namespace
}  // namespace kyx
