// The environment cache and the expansion of environment variables in file
// names.

#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/misc/w32util.h"
#include "platform/process.h"

namespace {

// Name -> {current value, previous value}. Entries are never removed; a value
// is freed only once it has been replaced twice, so a text handed out stays
// valid across one change. One lock guards the table.
struct EnvValues {
  char* current = nullptr;
  char* previous = nullptr;
};

std::mutex gEnvLock;
std::unordered_map<std::string, EnvValues>* gEnvCache = nullptr;  // guarded by gEnvLock

constexpr int kMaxChunks = 100;

}  // namespace

const char* Util_GetEnv(const char* name) {
  int saved = errno;
  const char* value = getenv(name);
  errno = saved;
  if (value == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(gEnvLock);
  if (gEnvCache == nullptr) gEnvCache = new std::unordered_map<std::string, EnvValues>;
  EnvValues& entry = (*gEnvCache)[name];
  if (entry.current != nullptr && strcmp(entry.current, value) == 0) return entry.current;
  free(entry.previous);
  entry.previous = entry.current;
  entry.current = Util_SafeStrdup(value);
  return entry.current;
}

char* Util_ExpandString(const char* text) {
  if (text[0] != '~' && strchr(text, '$') == nullptr) return Util_SafeStrdup(text);
  // Cut into chunks: "$" + name characters, or anything up to the next "$".
  std::vector<std::string> chunks;
  for (const char* p = text; *p != '\0';) {
    const char* start = p;
    if (*p == '$') {
      ++p;
      while (*p != '\0' && (isalnum(static_cast<unsigned char>(*p)) || *p == '_')) ++p;
    } else {
      while (*p != '\0' && *p != '$') ++p;
    }
    chunks.emplace_back(start, p);
  }
  if (chunks.size() > kMaxChunks) {
    TOVA_Log("%s: Filename \"%s\" has too many chunks.\n", "Util_ExpandString", text);
    return nullptr;
  }
  std::string out;
  for (const std::string& chunk : chunks) {
    if (chunk.size() < 2 || chunk[0] != '$') {
      out += chunk;
      continue;
    }
    std::string name = chunk.substr(1);
    const char* value = Util_GetEnv(name.c_str());
    if (value != nullptr) {
      out += value;
    } else if (strcasecmp(name.c_str(), "PID") == 0) {
      out += std::to_string(kyx::platform::CurrentProcessId());
    } else if (strcasecmp(name.c_str(), "USER") == 0) {
      std::string user = kyx::platform::CurrentUserName();
      out += user.empty() ? "unknown" : user;
    } else {
      TOVA_Log("Environment variable '%s' not defined in '%s'.\n", name.c_str(), text);
      out += chunk;
    }
  }
  return Util_SafeStrdup(out.c_str());
}
