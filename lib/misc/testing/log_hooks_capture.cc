/*
 * Stands in for the logging layer in tests: both log hooks format their text and append it with a
 * level to one list in memory, which the query functions search. One mutex guards the list, so
 * tests may log from several threads.
 */
#include "lib/misc/testing/log_hooks_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "lib/misc/log_hooks.h"

namespace kyx::testing {
namespace {

// Built on first use, so a log call during static initialisation finds it ready.
std::mutex& CaptureLock() {
  static std::mutex lock;
  return lock;
}

std::vector<CapturedLine>& Lines() {
  static std::vector<CapturedLine> lines;
  return lines;
}

void Capture(int level, const char* format, va_list args) {
  char text[1024];
  // Longer text is cut to 1023 characters plus the terminator.
  vsnprintf(text, sizeof text, format, args);
  if (text[0] == '\0') {
    return;
  }
  std::lock_guard<std::mutex> hold(CaptureLock());
  Lines().push_back({level, text});
}

}  // namespace

std::vector<CapturedLine> CapturedLogLines() {
  std::lock_guard<std::mutex> hold(CaptureLock());
  // The copy is made before the lock is released.
  return Lines();
}

void ClearCapturedLogLines() {
  std::lock_guard<std::mutex> hold(CaptureLock());
  Lines().clear();
}

bool Logged(const std::string& text, int level) {
  std::lock_guard<std::mutex> hold(CaptureLock());
  for (const CapturedLine& line : Lines()) {
    if (line.text.find(text) != std::string::npos && (level < 0 || line.level == level)) {
      return true;
    }
  }
  return false;
}

int CountLogged(const std::string& text) {
  std::lock_guard<std::mutex> hold(CaptureLock());
  int n = 0;
  for (const CapturedLine& line : Lines()) {
    if (line.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace kyx::testing

void TOVA_Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  kyx::testing::Capture(4, format, args);
  va_end(args);
}

void TOVA_Warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The prefix is tested on the format, not on the finished text.
  kyx::testing::Capture(strncmp(format, "socket", 6) == 0 ? 4 : 2, format, args);
  va_end(args);
}
