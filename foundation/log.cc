/*
 * Carries log lines from callers to a logger. The write functions differ only in which logger,
 * level test and error code they pass on; all end in WriteThrough, which holds the log mutex from
 * the look-up to the end of the write. The default logger is found through an installed function
 * pointer, and without one the line is dropped. FunctionTrace sits on top: it picks its logger
 * when the scope opens or when an exit message is set, and writes through WriteLogTo.
 */
#include "foundation/log.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "foundation/no_destructor.h"
#include "foundation/system_error.h"

namespace kyx {

std::atomic<int32_t> gLogLevel{kLogAlways};

namespace {

// Indexed by level, so the order must match the LogLevel enum; ParseLogLevel also returns the
// index as the level.
constexpr const char* kLevelNames[] = {"ALWAYS", "ERROR", "WARN",    "INFO",
                                       "DEBUG",  "TRACE", "VERBOSE", "NEVER"};

// The nesting depth of log calls in progress. Only changed under the log
// mutex, so it counts the nesting on the thread that holds it.
std::atomic<int32_t> gLogDepth{0};

// The installed source of the default logger.
std::atomic<DefaultLoggerSource> gDefaultLoggerSource{nullptr};

// Decrements the depth on every way out of a log call.
class DepthGuard {
 public:
  // fetch_add returns the old value, so the outermost call gets 1 and a call made from inside a
  // writer gets 2. The recursive mutex lets that nested call in, so the depth is what stops it.
  DepthGuard() : depth_(gLogDepth.fetch_add(1) + 1) {}
  ~DepthGuard() { gLogDepth.fetch_sub(1); }
  bool outermost() const { return depth_ == 1; }

 private:
  int32_t depth_;
};

// Kept apart from the code itself, so that an error code of 0 is still written as an error line.
enum class ErrorKind { kNone, kCode };

// A null `given` selects the default logger. With testLevel false the level is left to the
// caller's own test and to the logger.
void WriteThrough(const RCPtr<LoggerBase>* given, bool testLevel, ErrorKind kind, uint32_t code,
                  const char* functionName, int level, const char* format, va_list args) {
  if (format == nullptr) return;
  // Declared first and so released last: the depth is restored and the logger reference dropped
  // while the mutex is still held.
  std::lock_guard<QXMutex> hold(GetLogMutex());
  RCPtr<LoggerBase> logger = given != nullptr ? *given : GetDefaultLoggerBase();
  DepthGuard depth;
  if (!depth.outermost() || !logger) return;
  // With a logger at INFO (3), a WARN (2) line goes on and a DEBUG (4) line stops here.
  if (testLevel && (!logger->started || logger->level < level)) return;
  if (kind == ErrorKind::kCode) {
    logger->WriteWithError(code, functionName, level, format, args);
  } else {
    logger->Write(functionName, level, format, args);
  }
}

// Formats into a 512-byte trace buffer, cut at 511 characters.
void FormatTraceText(char (&buffer)[512], const char* format, va_list args) {
  int written = vsnprintf(buffer, sizeof(buffer), format, args);
  // After a failed format the buffer content cannot be relied on, so it becomes the empty text,
  // which for an exit message means none was set.
  if (written < 0) buffer[0] = '\0';
}

}  // namespace

const char* LogLevelName(int level) {
  // Keeps values outside 0..7 from indexing past the table.
  if (level < kLogAlways || level > kLogNever) return "UNKNOWN";
  return kLevelNames[level];
}

char LogLevelLetter(int level) {
  if (level < kLogAlways || level > kLogNever) return '?';
  return kLogLevelLetters[level];
}

bool ParseLogLevel(const char* text, int* level) {
  if (text == nullptr) return false;
  // Stops at VERBOSE, so NEVER cannot be chosen as a setting. "debug" matches at index 4 and gives
  // kLogDebug.
  for (int candidate = kLogAlways; candidate <= kLogVerbose; ++candidate) {
    if (strcasecmp(text, kLevelNames[candidate]) == 0) {
      // A null level is allowed and only tests whether the text is valid.
      if (level != nullptr) *level = candidate;
      return true;
    }
  }
  return false;
}

QXMutex& GetLogMutex() {
  // Never destroyed: lines may be logged from static destructors at exit.
  static NoDestructor<QXMutex> mutex(false, std::string());
  return *mutex;
}

// Takes no lock. A line already being written keeps its logger, because WriteThrough holds a
// counted pointer to it.
void SetDefaultLoggerSource(DefaultLoggerSource source) {
  gDefaultLoggerSource.store(source);
}

DefaultLoggerSource GetDefaultLoggerSource() {
  return gDefaultLoggerSource.load();
}

RCPtr<LoggerBase> GetDefaultLoggerBase() {
  // Loaded once, so that an uninstall between the null test and the call cannot lead to a call
  // through null.
  DefaultLoggerSource source = gDefaultLoggerSource.load();
  if (source == nullptr) return RCPtr<LoggerBase>();
  return source();
}

// Uses up the caller's va_list; the caller still has to call va_end and must not read further
// arguments from it.
void WriteLogV(const char* functionName, int level, const char* format, va_list args) {
  WriteThrough(nullptr, false, ErrorKind::kNone, 0, functionName, level, format, args);
}

void WriteLog(const char* functionName, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteThrough(nullptr, false, ErrorKind::kNone, 0, functionName, level, format, args);
  va_end(args);
}

void WriteLogWithLastError(const char* functionName, int level, const char* format, ...) {
  uint32_t code = LastErrorCode();  // before anything here can change errno
  va_list args;
  va_start(args, format);
  WriteThrough(nullptr, false, ErrorKind::kCode, code, functionName, level, format, args);
  va_end(args);
}

void WriteLogWithWSAError(const char* functionName, int level, const char* format, ...) {
  // Read before the mutex, the look-up and the formatting, any of which could replace the caller's
  // socket error.
  uint32_t code = LastSocketErrorCode();
  va_list args;
  va_start(args, format);
  WriteThrough(nullptr, false, ErrorKind::kCode, code, functionName, level, format, args);
  va_end(args);
}

void WriteLogWithErrorCode(uint32_t errorCode, const char* functionName, int level,
                           const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteThrough(nullptr, false, ErrorKind::kCode, errorCode, functionName, level, format, args);
  va_end(args);
}

void WriteLogTo(const RCPtr<LoggerBase>& logger, const char* functionName, int level,
                const char* format, ...) {
  // An empty pointer means no output here; it does not fall back to the default logger as
  // FunctionTrace does.
  if (!logger) return;
  va_list args;
  va_start(args, format);
  WriteThrough(&logger, false, ErrorKind::kNone, 0, functionName, level, format, args);
  va_end(args);
}

void LogCallback(const char* functionName, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Passes testLevel as true, since callers behind a function pointer do not go through KYX_LOG
  // and its level test.
  WriteThrough(nullptr, true, ErrorKind::kNone, 0, functionName, level, format, args);
  va_end(args);
}

namespace {

// The default logger, looked up under the log mutex as the source expects.
RCPtr<LoggerBase> GetLoggerForTrace() {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  return GetDefaultLoggerBase();
}

// Whether a logger admits a line of this level. Reads the logger's fields
// under the log mutex.
bool LoggerAdmits(const RCPtr<LoggerBase>& logger, int level) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  return logger->started && logger->level >= level;
}

}  // namespace

// An empty logger_ after construction means the default logger was off for this level or absent.
// The destructor then writes nothing, unless SetExitMessage finds a logger in the meantime.
FunctionTrace::FunctionTrace(int level, const char* functionName, RCPtr<LoggerBase> logger,
                             const char* format, ...)
    : functionName_(functionName), level_(level), exitLevel_(level), logger_(std::move(logger)) {
  // Set before any return, because the destructor reads an empty first character as "no exit
  // message".
  exitMessage_[0] = '\0';
  if (!logger_) {
    if (!LogLevelOn(level_)) return;
    logger_ = GetLoggerForTrace();
    if (!logger_) return;
  }
  // Leaves logger_ set, so an exit message at a level that passes can still be written.
  if (!LoggerAdmits(logger_, level_)) return;
  if (format == nullptr || format[0] == '\0') {
    WriteLogTo(logger_, functionName_, level_, "Enter\n");
    return;
  }
  char text[512];
  va_list args;
  va_start(args, format);
  FormatTraceText(text, format, args);
  va_end(args);
  // The finished text goes in as an argument, so a percent sign in it is not taken as a format
  // again.
  WriteLogTo(logger_, functionName_, level_, "Enter - %s", text);
}

// Can start output for a scope whose trace level is off. With gLogLevel at 3 and a trace level of
// 5 the constructor leaves logger_ empty; an exit message at level 1 then fetches the default
// logger, and the destructor writes the message without "Exit - ".
void FunctionTrace::SetExitMessage(int level, const char* format, ...) {
  if (format == nullptr) return;
  if (!logger_) {
    if (!LogLevelOn(level)) return;
    logger_ = GetLoggerForTrace();
    if (!logger_) return;
  } else if (!LoggerAdmits(logger_, level)) {
    return;
  }
  // Changed only after the level has passed, so an ignored call leaves an earlier message and its
  // level in place.
  exitLevel_ = level;
  va_list args;
  va_start(args, format);
  FormatTraceText(exitMessage_, format, args);
  va_end(args);
}

FunctionTrace::~FunctionTrace() {
  if (!logger_) return;
  bool started = false;
  int current = kLogAlways;
  {
    // Takes one consistent copy of both fields. They are read anew at exit, so a level changed
    // during the scope decides what is written.
    std::lock_guard<QXMutex> hold(GetLogMutex());
    started = logger_->started;
    current = logger_->level;
  }
  if (!started) return;
  if (exitMessage_[0] == '\0') {
    if (level_ <= current) WriteLogTo(logger_, functionName_, level_, "Exit\n");
    return;
  }
  if (exitLevel_ > current) return;
  if (level_ <= current) {
    WriteLogTo(logger_, functionName_, exitLevel_, "Exit - %s", exitMessage_);
  } else {
    WriteLogTo(logger_, functionName_, exitLevel_, "%s", exitMessage_);
  }
}

}  // namespace kyx
