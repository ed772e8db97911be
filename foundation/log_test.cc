/*
 * Checks what log calls hand to a logger: which lines pass the level test, which text, function
 * name and level arrive, and what is dropped. Apart from the level-name test and the test without
 * a logger, each test installs a ScopedCaptureLogger at a chosen level, makes its log calls and
 * reads back the captured lines. The tests of trace output put the FunctionTrace in an inner
 * block, because the exit line is written when the object is destroyed.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "foundation/log_capture_test_util.h"

namespace kyx {
namespace {

TEST(LogLevelTest, NamesLettersAndParsing) {
  struct Case {
    int level;
    const char* name;
    char letter;
  } cases[] = {{0, "ALWAYS", 'A'},  {1, "ERROR", 'E'},   {2, "WARN", 'W'},    {3, "INFO", 'I'},
               {4, "DEBUG", 'D'},   {5, "TRACE", 'T'},   {6, "VERBOSE", 'V'}, {7, "NEVER", 'N'},
               {8, "UNKNOWN", '?'}, {-1, "UNKNOWN", '?'}};
  for (const Case& c : cases) {
    EXPECT_STREQ(LogLevelName(c.level), c.name) << c.level;
    EXPECT_EQ(LogLevelLetter(c.level), c.letter) << c.level;
  }
  // The start value -5 is no level, so it shows whether the parser stored a result. Parsing
  // ignores case but wants a whole name, so "INF" fails. NEVER can be printed but not parsed, and
  // a refused or null text leaves -5 in place.
  int level = -5;
  EXPECT_TRUE(ParseLogLevel("verbose", &level));
  EXPECT_EQ(level, 6);
  EXPECT_TRUE(ParseLogLevel("Always", &level));
  EXPECT_EQ(level, 0);
  level = -5;
  EXPECT_FALSE(ParseLogLevel("NEVER", &level));
  EXPECT_FALSE(ParseLogLevel("INF", &level));
  EXPECT_FALSE(ParseLogLevel(nullptr, &level));
  EXPECT_EQ(level, -5);
}

TEST(LogTest, WithoutALoggerLinesAreDroppedQuietly) {
  // This test needs the state before a logger is installed. At level 0 the ALWAYS lines below
  // still pass the level test, so the calls really reach the point where no logger exists.
  EXPECT_EQ(gLogLevel.load(), 0);
  EXPECT_TRUE(LogLevelOn(kLogAlways));
  EXPECT_FALSE(LogLevelOn(kLogDebug));
  WriteLog("LogTest", kLogAlways, "dropped %d\n", 1);
  WriteLogWithLastError("LogTest", kLogAlways, "dropped\n");
  LogCallback("LogTest", kLogAlways, "dropped\n");
  FunctionTrace trace(kLogAlways, "LogTest", nullptr, "");
  trace.SetExitMessage(kLogAlways, "still nothing");
}

// The argument of a DEBUG line must not even be evaluated when DEBUG is off.
TEST(LogTest, MacroSkipsLinesThatAreOff) {
  ScopedCaptureLogger capture(kLogInfo);
  int evaluated = 0;
  KYX_LOG(kLogDebug, "LogTest", "%d\n", ++evaluated);
  KYX_LOG(kLogInfo, "LogTest", "%d\n", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(capture->Lines().size(), 1u);
  EXPECT_EQ(capture->Lines()[0].text, "1\n");
  EXPECT_EQ(capture->Lines()[0].function, "LogTest");
}

TEST(LogTest, UnstartedLoggerWritesNothing) {
  ScopedCaptureLogger capture(kLogVerbose);
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    capture->started = false;
  }
  WriteLog("LogTest", kLogAlways, "x\n");
  EXPECT_TRUE(capture->Lines().empty());
}

// A writer that logs while it writes: the nested line is dropped, the outer
// one written once.
TEST(LogTest, NestedLineFromAWriterIsDropped) {
  ScopedCaptureLogger capture(kLogInfo);
  capture->onWrite = [] { WriteLog("Nested", kLogAlways, "nested\n"); };
  WriteLog("Outer", kLogError, "outer\n");
  // The hook is cleared so that the next call adds one line only. That line shows the block on
  // nested logging ends with the outer call; otherwise the count would stay at 1.
  capture->onWrite = nullptr;
  std::vector<CapturedLine> lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "outer\n");
  WriteLog("Again", kLogError, "again\n");
  EXPECT_EQ(capture->Lines().size(), 2u);
}

TEST(LogTest, ErrorVariantsAppendTheCodeOnTheSameLine) {
  ScopedCaptureLogger capture(kLogInfo);
  // The code in the line is a Windows error number and not the errno value: EACCES comes out as 5,
  // and ECONNREFUSED below as 10061.
  errno = EACCES;
  WriteLogWithLastError("LogTest", kLogError, "open failed\n");
  WriteLogWithErrorCode(2, "LogTest", kLogError, "query %s\n", "x");
  errno = ECONNREFUSED;
  WriteLogWithWSAError("LogTest", kLogError, "connect failed");
  std::vector<CapturedLine> lines = capture->Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The wording after the code is left unchecked. The message's own line feed must be gone, or the
  // code would start a new line.
  EXPECT_EQ(lines[0].text.rfind("open failed; (5) ", 0), 0u) << lines[0].text;
  EXPECT_EQ(lines[0].text.find('\n'), std::string::npos);
  EXPECT_EQ(lines[1].text.rfind("query x; (2) ", 0), 0u) << lines[1].text;
  EXPECT_EQ(lines[2].text.rfind("connect failed; (10061) ", 0), 0u) << lines[2].text;
}

TEST(LogTest, LogCallbackTestsTheLevelItself) {
  ScopedCaptureLogger capture(kLogInfo);
  LogCallback("Lib", kLogDebug, "off\n");
  LogCallback("Lib", kLogInfo, "on\n");
  ASSERT_EQ(capture->Lines().size(), 1u);
  EXPECT_EQ(capture->Lines()[0].text, "on\n");
}

TEST(LogTest, WriteLogToUsesTheGivenLogger) {
  ScopedCaptureLogger capture(kLogInfo);
  RCPtr<CaptureLogger> other(new CaptureLogger);
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    other->started = true;
    other->level = kLogVerbose;
  }
  WriteLogTo(other, "F", kLogVerbose, "to other\n");
  WriteLogTo(nullptr, "F", kLogAlways, "to nobody\n");
  EXPECT_TRUE(capture->Lines().empty());
  ASSERT_EQ(other->Lines().size(), 1u);
  EXPECT_EQ(other->Lines()[0].text, "to other\n");
}

struct TraceCase {
  const char* name;
  int loggerLevel;
  const char* enterFormat;
  int exitLevel;  // -1: no exit message
  const char* exitMessage;
  std::vector<std::pair<int, std::string>> expected;
};

// googletest finds this function by its argument type and shows the case name in a failure instead
// of the bytes of the struct.
void PrintTo(const TraceCase& c, std::ostream* out) {
  *out << c.name;
}

class FunctionTraceTest : public testing::TestWithParam<TraceCase> {};

TEST_P(FunctionTraceTest, WritesTheSpecifiedLines) {
  const TraceCase& c = GetParam();
  ScopedCaptureLogger capture(c.loggerLevel);
  {
    FunctionTrace trace(kLogTrace, "Foo::Bar()", nullptr, c.enterFormat);
    if (c.exitLevel >= 0) trace.SetExitMessage(c.exitLevel, "%s", c.exitMessage);
  }
  std::vector<CapturedLine> lines = capture->Lines();
  ASSERT_EQ(lines.size(), c.expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].function, "Foo::Bar()");
    EXPECT_EQ(lines[i].level, c.expected[i].first) << i;
    EXPECT_EQ(lines[i].text, c.expected[i].second) << i;
  }
}

// At INFO the trace lines are off, yet an ERROR exit message is still written, without "Exit - "
// in front. At TRACE the same message becomes the exit line and carries its own level 1 in place
// of 5. An exit message whose level is off gives way to the plain Exit line when the scope traces,
// and to nothing when it does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, FunctionTraceTest,
    testing::Values(TraceCase{"InfoNoExitMessage", kLogInfo, "", -1, "", {}},
                    TraceCase{
                        "InfoErrorExit", kLogInfo, "", kLogError, "failed\n", {{1, "failed\n"}}},
                    TraceCase{"InfoDebugExitIgnored", kLogInfo, "", kLogDebug, "x\n", {}},
                    TraceCase{"TracePlain", kLogTrace, "", -1, "", {{5, "Enter\n"}, {5, "Exit\n"}}},
                    TraceCase{"TraceWithTexts",
                              kLogTrace,
                              "id=7",
                              kLogError,
                              "failed\n",
                              {{5, "Enter - id=7"}, {1, "Exit - failed\n"}}},
                    TraceCase{"TraceVerboseExitOff",
                              kLogTrace,
                              "",
                              kLogVerbose,
                              "x",
                              {{5, "Enter\n"}, {5, "Exit\n"}}}),
    [](const testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

TEST(FunctionTraceCutTest, ExitMessageIsCutAt511) {
  ScopedCaptureLogger capture(kLogInfo);
  std::string longText(600, 'x');
  {
    FunctionTrace trace(kLogTrace, "F", nullptr, "");
    trace.SetExitMessage(kLogError, "%s", longText.c_str());
  }
  ASSERT_EQ(capture->Lines().size(), 1u);
  EXPECT_EQ(capture->Lines()[0].text, std::string(511, 'x'));
}

// Whether a scope traces is decided when it opens.
TEST(FunctionTraceCutTest, RaisingTheLevelDuringTheScopeAddsNoExitLine) {
  ScopedCaptureLogger capture(kLogInfo);
  {
    FunctionTrace trace(kLogTrace, "F", nullptr, "");
    // INFO is 3 and the trace level 5, so the scope opens untraced. At VERBOSE, 6, a fresh level
    // test at the closing brace would pass and write an Exit that has no Enter.
    capture.SetLevel(kLogVerbose);
  }
  EXPECT_TRUE(capture->Lines().empty());
}

}  // namespace
}  // namespace kyx
