// The two hooks through which the runtime libraries log. They live in a file
// of their own so that a test of a runtime library can link its capturing
// hooks beside the rest of the foundation archive.
#include "lib/misc/log_hooks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"

namespace {

// Formats a library's message into a line-sized buffer and logs it when
// the level is on; an empty message or a failed format logs nothing.
void LogLibraryMessage(int level, const char* format, va_list args) {
  if (format == nullptr) return;
  char buffer[1024];
  int length = vsnprintf(buffer, sizeof(buffer), format, args);
  if (length < 1 || !kyx::LogLevelOn(level)) return;
  kyx::WriteLog("TOVA_Log()", level, "%s", buffer);
}

}  // namespace

void TOVA_Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLibraryMessage(kyx::kLogDebug, format, args);
  va_end(args);
}

void TOVA_Warning(const char* format, ...) {
  // The socket libraries' routine warnings stay at DEBUG.
  int level =
      (format != nullptr && strncmp(format, "socket", 6) == 0) ? kyx::kLogDebug : kyx::kLogWarn;
  va_list args;
  va_start(args, format);
  LogLibraryMessage(level, format, args);
  va_end(args);
}
