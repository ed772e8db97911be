// The log call, the log levels and the scope tracer.
//
// Every class-based part of the service logs through WriteLog (or its error
// variants) and opens most operations with a FunctionTrace. The call writes
// through the default logger. The logger manager (logger_manager.h) owns
// that logger and plugs it in here through SetDefaultLoggerSource; until it
// does, and again after it has shut down, there is no default logger,
// gLogLevel is 0 and every line is dropped.
//
// Callers' contract: test the line's level against gLogLevel before calling
// WriteLog, so that nothing is formatted for a level that is off; KYX_LOG
// does that. The function name is the literal name of the calling function
// ("Class::Method()" in the class layer); format and arguments follow printf.
#ifndef KYX_FOUNDATION_LOG_H_
#define KYX_FOUNDATION_LOG_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "foundation/qx_mutex.h"
#include "foundation/rc_object.h"

namespace kyx {

// A line is written when its level is not above the logger's level.
enum LogLevel : int32_t {
  kLogAlways = 0,
  kLogError = 1,
  kLogWarn = 2,
  kLogInfo = 3,
  kLogDebug = 4,
  kLogTrace = 5,
  kLogVerbose = 6,
  kLogNever = 7,
};

// The letters a log line carries, indexed by level.
inline constexpr char kLogLevelLetters[] = "AEWIDTVN";

// "ALWAYS" .. "NEVER" for 0..7; "UNKNOWN" for any other value.
const char* LogLevelName(int level);

// The letter of a level ('A' .. 'N'); '?' outside 0..7.
char LogLevelLetter(int level);

// Parses a level setting: "ALWAYS" to "VERBOSE" in any letter case. "NEVER",
// any other text and null give false and leave *level untouched.
bool ParseLogLevel(const char* text, int* level);

// The process-wide copy of the default logger's level while that logger is
// started, 0 at all other times. Written only under the log mutex (by the
// logger manager and the default logger); read by callers without a lock.
extern std::atomic<int32_t> gLogLevel;

// True when a line of this level passes the callers' test.
inline bool LogLevelOn(int level) {
  return gLogLevel.load(std::memory_order_relaxed) >= level;
}

// The process-wide recursive log mutex, created on first use (safe against
// concurrent first calls) and never destroyed. It guards all logging state:
// the manager, its loggers, their writers and settings; the logging poll
// thread uses it as its lock.
QXMutex& GetLogMutex();

// What the log call needs of a logger. The logger manager's Logger derives
// from it. `started` and `level` are read and written under the log mutex.
class LoggerBase : public RCObject {
 public:
  // Only a started logger writes anything.
  bool started = false;
  // The logger's level (INFO at creation).
  int32_t level = kLogInfo;

  // Writes one line to every open writer if the logger is started and
  // `level` is not above its level. Called with the log mutex held.
  virtual void Write(const char* functionName, int level, const char* format, va_list args) = 0;

  // The same line with "; (%d) %s" and the code's system text
  // (SystemErrorText of foundation/system_error.h) appended. Called with the log
  // mutex held.
  virtual void WriteWithError(uint32_t errorCode, const char* functionName, int level,
                              const char* format, va_list args) = 0;

 protected:
  ~LoggerBase() override = default;
};

// Returns the default logger, or an empty pointer when there is none. The
// log call calls it with the log mutex held.
using DefaultLoggerSource = RCPtr<LoggerBase> (*)();

// Installs the function through which the log call finds the default logger
// (null uninstalls). The logger manager installs it when it is created.
void SetDefaultLoggerSource(DefaultLoggerSource source);

// The function installed now (null when none is).
DefaultLoggerSource GetDefaultLoggerSource();

// The default logger now (empty when no source is installed or the source
// has none).
RCPtr<LoggerBase> GetDefaultLoggerBase();

// Writes one line through the default logger. Holds the log mutex from the
// look-up until the line has reached every writer. A log call made on the
// same thread while a line is being written (from inside a writer) returns
// without writing. Reports nothing to the caller.
void WriteLog(const char* functionName, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void WriteLogV(const char* functionName, int level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// The same line with the calling thread's last error code (LastErrorCode)
// and its system text appended.
void WriteLogWithLastError(const char* functionName, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The same with the thread's last socket error (LastSocketErrorCode).
void WriteLogWithWSAError(const char* functionName, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The same with the given error code (a registry result, for example).
void WriteLogWithErrorCode(uint32_t errorCode, const char* functionName, int level,
                           const char* format, ...) __attribute__((format(printf, 4, 5)));

// WriteLog through the given logger instead of the default one (an empty
// pointer writes nothing).
void WriteLogTo(const RCPtr<LoggerBase>& logger, const char* functionName, int level,
                const char* format, ...) __attribute__((format(printf, 4, 5)));

// The log entry handed to outside libraries as a function pointer. Unlike
// WriteLog it tests the level itself: it writes only when the default logger
// is started and its level is not below `level`.
using LogFunction = void (*)(const char* functionName, int level, const char* format, ...);
void LogCallback(const char* functionName, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Traces one scope: "Enter" when it opens and "Exit" when it closes, at its
// trace level, and an exit message set during the scope at its own level
// ("Exit - <message>" when the trace level is on, the message alone when it
// is off). Whether it traces is decided at construction. Lives on one
// thread's stack.
class FunctionTrace {
 public:
  // `functionName` must outlive the scope (a string literal). An empty
  // logger means the default logger. `format` must not be null: "" gives
  // the plain "Enter" line, anything else "Enter - <text>" (cut at 511
  // characters).
  // (No printf attribute: "" is the common plain form.)
  FunctionTrace(int level, const char* functionName, RCPtr<LoggerBase> logger, const char* format,
                ...);
  FunctionTrace(const FunctionTrace&) = delete;
  FunctionTrace& operator=(const FunctionTrace&) = delete;
  virtual ~FunctionTrace();

  // Records the line the exit will carry and its level (cut at 511
  // characters). Ignored when that level is off; a later call replaces an
  // earlier one.
  void SetExitMessage(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  const char* functionName_;
  char exitMessage_[512];
  int level_;
  int exitLevel_;
  RCPtr<LoggerBase> logger_;
};

}  // namespace kyx

// Logs one line when its level is on: KYX_LOG(kLogError, "Foo::Bar()", "x=%d\n", x).
#define KYX_LOG(level, functionName, ...)                                              \
  do {                                                                                 \
    if (::kyx::LogLevelOn(level)) ::kyx::WriteLog(functionName, (level), __VA_ARGS__); \
  } while (0)

// The same for WriteLogWithLastError.
#define KYX_LOG_LAST_ERROR(level, functionName, ...)                    \
  do {                                                                  \
    if (::kyx::LogLevelOn(level))                                       \
      ::kyx::WriteLogWithLastError(functionName, (level), __VA_ARGS__); \
  } while (0)

// The same for WriteLogWithErrorCode.
#define KYX_LOG_ERROR_CODE(code, level, functionName, ...)                      \
  do {                                                                          \
    if (::kyx::LogLevelOn(level))                                               \
      ::kyx::WriteLogWithErrorCode((code), functionName, (level), __VA_ARGS__); \
  } while (0)

#endif  // KYX_FOUNDATION_LOG_H_
