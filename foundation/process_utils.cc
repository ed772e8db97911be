/*
 * Answers questions about the running process and its system (module paths, product version, OS
 * text, session) and loads plugin libraries. The queries are independent of each other, except
 * that the product version is given only for the path that GetModulePath reports for this module.
 * The OS text is built once from os-release and uname and then served from a function-local
 * static. Plugin loading takes up to two attempts: a plain load, then one made while dependencies
 * found in the library's own folder are held loaded.
 */
#include "foundation/process_utils.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "foundation/elf_needed.h"
#include "foundation/log.h"
#include "foundation/registry_value.h"
#include "foundation/string_utils.h"
#include "platform/module.h"
#include "platform/process.h"

#ifndef KYX_VERSION_TEXT
#error "the build defines the product version"
#endif

namespace kyx {
namespace ProcessUtils {
namespace {

// The value of one os-release field, unquoted; empty when absent.
std::string OsReleaseField(const char* field) {
  // The first file that opens decides: when it lacks the field the result is empty, and the second
  // file is not consulted.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    std::string prefix = std::string(field) + "=";
    while (std::getline(in, line)) {
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      std::string value = line.substr(prefix.size());
      // The size check keeps a value that is a single quote character from being treated as a
      // quoted pair. Backslash escapes inside the quotes stay as they are.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    return std::string();
  }
  return std::string();
}

std::string ComputeOSDescription() {
  std::string text = OsReleaseField("PRETTY_NAME");
  if (text.empty()) text = OsReleaseField("NAME");
  if (text.empty()) text = "Linux unknown";
  struct utsname names;
  bool haveNames = uname(&names) == 0;
  text += ", Version ";
  if (haveNames) text += names.release;
  if (haveNames && names.version[0] != '\0') {
    text += ", Build ";
    text += names.version;
  }
  text += ", ";
  // This is the pointer size of this build, so a 32-bit build reports "32-bit" even on a 64-bit
  // kernel.
  text += sizeof(void*) == 8 ? "64-bit" : "32-bit";
  return text;
}

bool IsAbsolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

}  // namespace

std::string GetModulePath(bool thisLibrary) {
  if (thisLibrary) {
    // Static storage places the variable in the module's image; the address of an ordinary local
    // would point into the stack and identify no module.
    static const char anchor = 0;  // an address inside this module
    return platform::ModulePathOf(&anchor);
  }
  return platform::ExecutablePath();
}

std::string GetProductVersion(const std::string& path) {
  if (path.empty()) return std::string();
  std::string self = GetModulePath(true);
  // The comparison is by exact text, so another spelling of the same file, such as a relative path
  // or a symlink, yields an empty string.
  if (self.empty() || path != self) return std::string();
  return StringUtils::Format("%s (%d.%d.%d.%d)", KYX_VERSION_TEXT, KYX_VERSION_MAJOR,
                             KYX_VERSION_MINOR, KYX_VERSION_PATCH, KYX_VERSION_TWEAK);
}

std::string GetOSDescription() {
  // Initialised on the first call, once even with concurrent callers; later changes to os-release
  // are not seen by this process.
  static const std::string description = ComputeOSDescription();
  return description;
}

bool GetOSVersionValue(const char* name, std::string* value) {
  if (name == nullptr) return false;
  std::string path = std::string("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\") + name;
  return StringUtils::RegistryValueWow64(path.c_str(), value);
}

uint32_t GetSessionID(bool /*useThreadToken*/, uint32_t sessionId) {
  // 0xFFFFFFFF asks for the current session; every other value, 0 included, is handed back
  // unchanged.
  if (sessionId != 0xFFFFFFFFu) return sessionId;
  return platform::CurrentSessionId();
}

bool IsWow64() {
  return false;
}

platform::ModuleHandle LoadPlugin(const char* path, int logLevel) {
  // Intermediate messages use the larger of the two level numbers; only the failure of the second
  // attempt is logged at logLevel itself.
  int detailLevel = std::max(logLevel, static_cast<int>(kLogDebug));
  if (!IsAbsolute(path)) {
    // A relative name would be looked up along a search path that others
    // may control: only absolute paths are loaded.
    KYX_LOG(detailLevel, "ProcessUtils::LoadPlugin()",
            "LoadLibrary(\"%s\") refused: not an absolute path\n", path ? path : "(null)");
    return platform::ModuleHandle();
  }
  platform::ModuleHandle module;
  platform::ErrorCode error = platform::LoadModule(path, &module);
  if (error == platform::kErrorSuccess) return module;
  KYX_LOG_ERROR_CODE(error, detailLevel, "ProcessUtils::LoadPlugin()", "LoadLibrary(\"%s\") failed",
                     path);

  // Second attempt: dependencies that sit beside the library are loaded
  // first, by their absolute paths, so the library resolves them.
  std::string folder = StringUtils::GetDirectory(path);
  // These handles stay open across the second attempt, since closing one earlier could unload the
  // dependency before the library binds to it.
  std::vector<platform::ModuleHandle> dependencies;
  for (const std::string& name : ReadNeededLibraries(path)) {
    // An entry with a slash is already a path, so it is not looked up in the folder.
    if (name.find('/') != std::string::npos) continue;
    std::string candidate = folder + "/" + name;
    struct stat info;
    // stat follows symlinks, so a link such as libx.so.1 to a regular file qualifies.
    if (stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A dependency is code too: the same rules as for the library itself.
    std::string trusted;
    std::string why;
    if (!platform::IsTrustedModulePath(candidate, &trusted, &why)) {
      KYX_LOG(detailLevel, "ProcessUtils::LoadPlugin()", "Dependency %s refused: %s\n",
              candidate.c_str(), why.c_str());
      continue;
    }
    platform::ModuleHandle dependency;
    // Loads the path the check returned, not candidate. A failure here is not fatal, as the second
    // attempt decides the outcome.
    if (platform::LoadModule(trusted, &dependency) == platform::kErrorSuccess) {
      dependencies.push_back(dependency);
    }
  }
  // Runs even when no dependency was loaded, and its error replaces that of the first attempt.
  error = platform::LoadModule(path, &module);
  // The library holds its own references to what it needs now.
  for (platform::ModuleHandle dependency : dependencies) platform::UnloadModule(dependency);
  if (error == platform::kErrorSuccess) return module;
  KYX_LOG_ERROR_CODE(error, logLevel, "ProcessUtils::LoadPlugin()", "LoadLibraryEx(\"%s\") failed",
                     path);
  const char* searchPath = getenv("PATH");
  KYX_LOG(detailLevel, "ProcessUtils::LoadPlugin()", "PATH=%s\n", searchPath ? searchPath : "");
  return platform::ModuleHandle();
}

}  // namespace ProcessUtils
}  // namespace kyx
