#include "lib/misc/panic.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/string/bsd_vsnprintf.h"

namespace {

// The registered log hooks and the guard of the one fatal stop that runs the
// whole sequence: the process-wide state of Panic, all atomics.
std::atomic<PanicWriteLogFn> gWriteLog{nullptr};
std::atomic<PanicShutdownLoggerFn> gShutdownLogger{nullptr};
std::atomic<bool> gStopping{false};
thread_local bool tInPanic = false;

constexpr size_t kMessageSize = 2048;
constexpr char kTitle[] = "Tarvex KYX Service";
// How long a second, concurrent stop waits for the first to end the process.
constexpr auto kConcurrentStopWait = std::chrono::seconds(10);

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) {
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The stand-in for the message box: one line on standard error.
void ShowMessage(const char* message) {
  size_t length = strlen(message);
  WriteAll(STDERR_FILENO, kTitle, sizeof(kTitle) - 1);
  WriteAll(STDERR_FILENO, ": ", 2);
  WriteAll(STDERR_FILENO, message, length);
  if (length == 0 || message[length - 1] != '\n') {
    WriteAll(STDERR_FILENO, "\n", 1);
  }
}

}  // namespace

void Panic_SetLogHooks(PanicWriteLogFn writeLog, PanicShutdownLoggerFn shutdownLogger) {
  gWriteLog.store(writeLog);
  gShutdownLogger.store(shutdownLogger);
}

void Panic(const char* format, ...) {
  // On the stack, not the heap: the stop for a failed allocation must not
  // need one.
  char message[kMessageSize] = {};
  char* out = message;
  va_list args;
  va_start(args, format);
  bsd_vsnprintf(&out, sizeof message, format, args);
  va_end(args);
  message[kMessageSize - 1] = '\0';

  if (tInPanic) {
    // A log hook stopped again: report what we can and end now.
    ShowMessage(message);
    abort();
  }
  tInPanic = true;

  if (gStopping.exchange(true)) {
    // Another thread is already stopping the process; it ends it.
    ShowMessage(message);
    std::this_thread::sleep_for(kConcurrentStopWait);
    abort();
  }

  // The log line goes out before logging is shut down, or it would be lost.
  if (PanicWriteLogFn writeLog = gWriteLog.load()) {
    writeLog(message);
  }
  if (PanicShutdownLoggerFn shutdownLogger = gShutdownLogger.load()) {
    shutdownLogger();
  }
  ShowMessage(message);
  abort();
}
