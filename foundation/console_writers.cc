/*
 * Passes finished log lines to standard error, standard output or a host's callback. The stream
 * writers print the text as it stands, while the proxy writer works in two steps: FormatPrefix
 * packs level and function name into the front of the line, and WriteOutput takes them apart again
 * for the host.
 */
#include "foundation/console_writers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kyx {
namespace {

// Whether a debugger (a tracer) is attached to the process now.
bool DebuggerAttached() {
  // The "e" flag closes the descriptor on exec, so child processes do not inherit it.
  FILE* status = fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  bool attached = false;
  while (fgets(line, sizeof(line), status) != nullptr) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      attached = strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  fclose(status);
  return attached;
}

// Flushes after each line so that it does not wait in the stdio buffer.
bool WriteStream(FILE* stream, const char* text) {
  bool ok = fputs(text, stream) >= 0;
  fflush(stream);
  return ok;
}

}  // namespace

bool DebugWriter::OpenOutput() {
  attached_ = DebuggerAttached();
  return true;
}

bool DebugWriter::WriteOutput(RCPtr<LogMessage> message) {
  // Without a debugger the line is dropped, which still counts as success.
  if (attached_) WriteStream(stderr, TextOf(message));
  return true;
}

bool StdOutWriter::WriteOutput(RCPtr<LogMessage> message) {
  WriteStream(stdout, TextOf(message));
  return true;
}

bool StdErrWriter::WriteOutput(RCPtr<LogMessage> message) {
  WriteStream(stderr, TextOf(message));
  return true;
}

// Level 2 and "Run" give "@PROXY/2Run/". The level takes a single character, so it has to lie
// between 0 and 9.
int ProxyWriter::FormatPrefix(char* buffer, int size, const char* functionName, int level) {
  if (buffer == nullptr || size < 1) return 0;
  int length =
      snprintf(buffer, static_cast<size_t>(size), "%s%c%s%c", "@PROXY/",
               static_cast<char>('0' + level), functionName != nullptr ? functionName : "", '/');
  if (length < 0) return 0;
  // snprintf reports the length it wanted; a cut prefix holds only size - 1 characters.
  return length < size ? length : size - 1;
}

bool ProxyWriter::WriteOutput(RCPtr<LogMessage> message) {
  LogFunction host = hostLogFunction_;
  if (host == nullptr) return false;
  const char* text = TextOf(message);
  static constexpr char kMarker[] = "@PROXY/";
  constexpr size_t kMarkerLength = sizeof(kMarker) - 1;
  if (strncmp(text, kMarker, kMarkerLength) == 0) {
    // Without a level character, `name` would start beyond the terminator.
    if (text[kMarkerLength] == '\0') return false;
    int level = text[kMarkerLength] - '0';
    const char* name = text + kMarkerLength + 1;
    const char* end = strchr(name, '/');
    if (end == nullptr) return false;
    std::string functionName(name, static_cast<size_t>(end - name));
    // The message is an argument, not the format, so percent signs in it stay literal.
    host(functionName.c_str(), level, "%s", end + 1);
    return true;
  }
  while (*text == ' ') ++text;
  host("", 0, "%s", text);
  return true;
}

bool ProxyWriter::CloseOutput() {
  hostLogFunction_ = nullptr;
  return true;
}

}  // namespace kyx
