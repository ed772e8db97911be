// A default logger for tests that keeps every line it is given, so a test can
// check what was logged. Installing it raises the process's log level; the
// destructor puts back the default logger and the level that were there
// before (a logger manager that lives on in the process keeps logging for
// the tests after this one). When something else installed a logger
// meanwhile, that one stays.
#ifndef KYX_CHANNEL_TESTING_CAPTURED_LOG_H_
#define KYX_CHANNEL_TESTING_CAPTURED_LOG_H_

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace kyx::testing {

class CapturedLog {
 public:
  explicit CapturedLog(int level = kLogTrace) {
    std::lock_guard<QXMutex> lock(GetLogMutex());
    previousSource_ = GetDefaultLoggerSource();
    Sink()->started = true;
    Sink()->level = level;
    SetDefaultLoggerSource(&Source);
    gLogLevel.store(level);
  }
  ~CapturedLog() {
    std::lock_guard<QXMutex> lock(GetLogMutex());
    if (GetDefaultLoggerSource() == &Source) {
      SetDefaultLoggerSource(previousSource_);
      // The level of that logger as it is now: a logger manager may have
      // made or ended its default logger meanwhile.
      RCPtr<LoggerBase> restored = GetDefaultLoggerBase();
      gLogLevel.store(restored != nullptr && restored->started ? restored->level : 0);
    }
    std::lock_guard<std::mutex> guard(Sink()->mutex);
    Sink()->lines.clear();
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line so far, as "<function>|<text>".
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(Sink()->mutex);
    return Sink()->lines;
  }
  // Whether some line's text contains `text`.
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(Sink()->mutex);
    Sink()->lines.clear();
  }

 private:
  DefaultLoggerSource previousSource_ = nullptr;

  class Logger : public LoggerBase {
   public:
    void Write(const char* functionName, int lineLevel, const char* format, va_list args) override {
      if (!started || lineLevel > level) return;
      char text[1024];
      std::vsnprintf(text, sizeof(text), format, args);
      std::lock_guard<std::mutex> guard(mutex);
      lines.push_back(std::string(functionName ? functionName : "") + "|" + text);
    }
    void WriteWithError(uint32_t, const char* functionName, int lineLevel, const char* format,
                        va_list args) override {
      Write(functionName, lineLevel, format, args);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };

  static Logger* Sink() {
    static Logger* logger = [] {
      auto* l = new Logger;
      l->AddRef();  // lives for the process
      return l;
    }();
    return logger;
  }
  static RCPtr<LoggerBase> Source() { return RCPtr<LoggerBase>(Sink()); }
};

}  // namespace kyx::testing

#endif  // KYX_CHANNEL_TESTING_CAPTURED_LOG_H_
