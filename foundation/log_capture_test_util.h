// A logger for tests: keeps every line it is handed, installed as the
// default logger for the life of the fixture object.
#ifndef KYX_FOUNDATION_LOG_CAPTURE_TEST_UTIL_H_
#define KYX_FOUNDATION_LOG_CAPTURE_TEST_UTIL_H_

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/system_error.h"

namespace kyx {

// One captured line. Text from Write keeps its line feed; text from WriteWithError has none before
// the error suffix.
struct CapturedLine {
  std::string function;
  int level;
  std::string text;
};

// The lines have their own mutex, so a test can read them without taking the log mutex.
class CaptureLogger : public LoggerBase {
 public:
  void Write(const char* functionName, int lineLevel, const char* format, va_list args) override {
    if (!started || lineLevel > level) return;
    char buffer[1024];
    vsnprintf(buffer, sizeof(buffer), format, args);
    Keep(functionName, lineLevel, buffer);
    // Runs after Keep has released linesMutex_, so the hook may call Lines() without deadlock.
    if (onWrite) onWrite();
  }
  void WriteWithError(uint32_t code, const char* functionName, int lineLevel, const char* format,
                      va_list args) override {
    if (!started || lineLevel > level) return;
    char buffer[1024];
    vsnprintf(buffer, sizeof(buffer), format, args);
    std::string text(buffer);
    // Drops one line feed so the suffix joins the text: "open failed\n" with code 2 becomes "open
    // failed; (2) " and the system text.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    text += "; (" + std::to_string(static_cast<int32_t>(code)) + ") " + SystemErrorText(code);
    Keep(functionName, lineLevel, text);
  }

  // Returns a copy, which stays valid while other threads add lines.
  std::vector<CapturedLine> Lines() {
    std::lock_guard<std::mutex> hold(linesMutex_);
    return lines_;
  }
  bool HasText(const std::string& text) {
    for (const CapturedLine& line : Lines()) {
      // Compares the whole text, including any line feed.
      if (line.text == text) return true;
    }
    return false;
  }

  void (*onWrite)() = nullptr;

 private:
  void Keep(const char* functionName, int lineLevel, const std::string& text) {
    std::lock_guard<std::mutex> hold(linesMutex_);
    // A null function name is stored as empty, since std::string cannot be built from null.
    lines_.push_back({functionName ? functionName : "", lineLevel, text});
  }

  std::mutex linesMutex_;
  std::vector<CapturedLine> lines_;
};

// Installs a started CaptureLogger at `level` as the default logger and
// sets gLogLevel as the logger manager would; undoes both at the end.
class ScopedCaptureLogger {
 public:
  // The logger is complete and stored in Current() before the source is installed. Use one
  // instance at a time, because Current() is shared.
  explicit ScopedCaptureLogger(int level) {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    logger_ = new CaptureLogger;
    logger_->started = true;
    logger_->level = level;
    Current() = logger_;
    gLogLevel.store(level);
    SetDefaultLoggerSource(&Source);
  }
  ~ScopedCaptureLogger() {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    SetDefaultLoggerSource(nullptr);
    gLogLevel.store(0);
    Current() = nullptr;
  }
  CaptureLogger* operator->() { return logger_.get(); }
  RCPtr<CaptureLogger> get() { return logger_; }
  // Changes both copies together: callers test gLogLevel, the logger tests its own level.
  void SetLevel(int level) {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    logger_->level = level;
    gLogLevel.store(level);
  }

 private:
  // Static because the source is a plain function pointer and cannot carry an object.
  static RCPtr<CaptureLogger>& Current() {
    static RCPtr<CaptureLogger> current;
    return current;
  }
  static RCPtr<LoggerBase> Source() { return Current(); }

  RCPtr<CaptureLogger> logger_;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_LOG_CAPTURE_TEST_UTIL_H_
