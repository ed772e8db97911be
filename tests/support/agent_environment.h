// The private world of an agent application run in a test or benchmark
// process (the service loaded there): a temporary folder holding the
// registry roots, the session folders, the install folder with the private
// service library where the loader looks, and the service's registry
// settings for the sample plugin. Environment variables it sets are unset
// again when it goes, with the folder.
#ifndef KYX_TESTS_SUPPORT_AGENT_ENVIRONMENT_H_
#define KYX_TESTS_SUPPORT_AGENT_ENVIRONMENT_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/registry.h"
#include "platform/utf16.h"

namespace kyx::testing {

// Writes `text` as a REG_SZ value (UTF-16 with its terminator) under the
// machine root, making the key as needed. False, with *error saying why,
// when the text is not UTF-8 or the registry refuses.
inline bool SetMachineString(const std::string& key, const std::string& name,
                             const std::string& text, std::string* error) {
  platform::RegistryKey k;
  if (platform::RegistryKey::Create(platform::RegistryRoot::kMachine, key, platform::kKeyAllAccess,
                                    &k) != 0) {
    *error = "cannot create key " + key;
    return false;
  }
  std::u16string wide;
  if (!platform::Utf8ToUtf16(text, &wide)) {
    *error = "not UTF-8: " + text;
    return false;
  }
  std::vector<uint8_t> bytes((wide.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
  if (k.SetValue(name, platform::kRegSz, bytes) != 0) {
    *error = "cannot set " + key + "\\" + name;
    return false;
  }
  return true;
}

class AgentEnvironment {
 public:
  struct Options {
    const char* pattern = "/tmp/kyx-agent-XXXXXX";  // mkdtemp's
    std::string privLibrary;                        // copied to install/x64
    std::string samplePlugin;                       // the Sample plugin's Dll
    std::string jexLibrary;     // non-empty: its registry entry and a JEX session folder
    bool pcoipSession = false;  // a PCoIP session folder
    bool logs = false;          // the service logs to <folder>/logs
  };

  AgentEnvironment() = default;
  AgentEnvironment(const AgentEnvironment&) = delete;
  AgentEnvironment& operator=(const AgentEnvironment&) = delete;
  ~AgentEnvironment() {
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
    for (const std::string& name : set_) unsetenv(name.c_str());
  }

  // False, with *error saying why, when a step fails.
  bool Start(const Options& options, std::string* error) {
    std::string pattern = options.pattern;
    if (mkdtemp(pattern.data()) == nullptr) {
      *error = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    folder_ = pattern;
    for (const char* sub :
         {"/jex", "/pcoip", "/machine", "/user", "/install", "/install/x64", "/logs"}) {
      if (mkdir((folder_ + sub).c_str(), 0700) != 0) {
        *error = "mkdir " + folder_ + sub + ": " + std::strerror(errno);
        return false;
      }
    }
    Set("KYX_REGISTRY_MACHINE_ROOT", folder_ + "/machine");
    Set("KYX_REGISTRY_USER_ROOT", folder_ + "/user");
    if (!options.jexLibrary.empty()) Set("KYX_JEX_SESSION_DIR", folder_ + "/jex");
    if (options.pcoipSession) Set("KYX_PCOIP_SESSION_DIR", folder_ + "/pcoip");
    std::error_code copyError;
    if (!std::filesystem::copy_file(options.privLibrary,
                                    folder_ + "/install/x64/libkyxServicePriv.so", copyError)) {
      *error = "copy " + options.privLibrary + ": " + copyError.message();
      return false;
    }
    if (!SetMachineString("Software\\Tarvex, Inc.\\Tarvex WZN\\PalvoAgent", "InstallPath",
                          folder_ + "/install/", error) ||
        !SetMachineString("SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\Plugins\\Sample", "Dll",
                          options.samplePlugin, error)) {
      return false;
    }
    if (!options.jexLibrary.empty() &&
        !SetMachineString("Software\\Tarvex, Inc.\\Tarvex Flurn\\jex\\lib\\x64\\", "",
                          options.jexLibrary, error)) {
      return false;
    }
    if (options.logs && !SetMachineString("SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService",
                                          "logDirectory", folder_ + "/logs", error)) {
      return false;
    }
    return true;
  }

  const std::string& folder() const { return folder_; }
  // Sets an environment variable that is unset again when this goes.
  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }

 private:
  std::string folder_;
  std::vector<std::string> set_;
};

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_AGENT_ENVIRONMENT_H_
