// The tests' log capture hands logging back as it found it: a default logger
// that lives on in the process (a logger manager's) logs again, at its own
// level, once a capture ends.
#include "channel/testing/captured_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kyx {
namespace {

// A logger that keeps each formatted line in memory, so a test can see exactly what reached it.
class Recorder : public LoggerBase {
 public:
  void Write(const char*, int, const char* format, va_list args) override {
    // Longer lines are cut at 255 characters, which is ample for these tests.
    char text[256];
    std::vsnprintf(text, sizeof(text), format, args);
    lines.push_back(text);
  }
  // Drops the error code and name and records only the text.
  void WriteWithError(uint32_t, const char* name, int lineLevel, const char* format,
                      va_list args) override {
    Write(name, lineLevel, format, args);
  }
  std::vector<std::string> lines;
};

// Created once on first use. The extra reference keeps the count above zero while the RCPtrs
// handed out by RecorderSource come and go.
Recorder* TheRecorder() {
  static Recorder* recorder = [] {
    auto* r = new Recorder;
    r->AddRef();  // lives for the process
    r->started = true;
    r->level = kLogDebug;
    return r;
  }();
  return recorder;
}
RCPtr<LoggerBase> RecorderSource() {
  return RCPtr<LoggerBase>(TheRecorder());
}
// Yields no logger; the test only compares its address.
RCPtr<LoggerBase> OtherSource() {
  return RCPtr<LoggerBase>();
}

class CapturedLogTest : public ::testing::Test {
 protected:
  // The recorder outlives each test, so its lines are cleared first. Source and level change
  // together under the log mutex.
  void SetUp() override {
    std::lock_guard<QXMutex> lock(GetLogMutex());
    TheRecorder()->lines.clear();
    SetDefaultLoggerSource(&RecorderSource);
    gLogLevel.store(kLogDebug);
  }
  void TearDown() override {
    std::lock_guard<QXMutex> lock(GetLogMutex());
    SetDefaultLoggerSource(nullptr);
    gLogLevel.store(0);
  }
};

TEST_F(CapturedLogTest, TheLoggerBeforeTheCaptureLogsAgainAtItsLevel) {
  {
    testing::CapturedLog log;
    // Trace passes the outer capture.
    WriteLog("Test", kLogTrace, "captured");
    EXPECT_TRUE(log.Contains("captured"));
    {
      testing::CapturedLog inner(kLogDebug);
      WriteLog("Test", kLogDebug, "inner");
    }
    WriteLog("Test", kLogDebug, "still captured");
    EXPECT_TRUE(log.Contains("still captured")) << "the inner capture gave the outer one back";
  }
  EXPECT_EQ(GetDefaultLoggerSource(), &RecorderSource);
  EXPECT_EQ(gLogLevel.load(), kLogDebug);
  if (LogLevelOn(kLogDebug)) WriteLog("Test", kLogDebug, "after");
  // Exactly one line: nothing written during either capture leaked to the recorder.
  EXPECT_EQ(TheRecorder()->lines, std::vector<std::string>{"after"});
}

TEST_F(CapturedLogTest, WithoutALoggerBeforeNothingLogsAfter) {
  // Undoes SetUp, so the capture starts with no source and level 0.
  SetDefaultLoggerSource(nullptr);
  gLogLevel.store(0);
  { testing::CapturedLog log; }
  EXPECT_EQ(GetDefaultLoggerSource(), nullptr);
  EXPECT_EQ(gLogLevel.load(), 0);
}

TEST_F(CapturedLogTest, ALoggerInstalledDuringTheCaptureStays) {
  {
    testing::CapturedLog log;
    // Declared after `log`, so the mutex is released before the capture ends.
    std::lock_guard<QXMutex> lock(GetLogMutex());
    SetDefaultLoggerSource(&OtherSource);
    gLogLevel.store(kLogWarn);
  }
  // The capture must put back the earlier source only if its own is still installed.
  EXPECT_EQ(GetDefaultLoggerSource(), &OtherSource);
  EXPECT_EQ(gLogLevel.load(), kLogWarn);
}

}  // namespace
}  // namespace kyx
