/*
 * Decides at load time whether the process is the PCoIP server, and writes or deletes the
 * library's two registry entries. The attach step keeps its decision in one atomic flag and
 * registers the queue messages in any other process. Registration and unregistration return 0 at
 * once without the client's key; otherwise both walk the same key table, go on after a failed
 * entry and report the first failure. The exports at the end turn an exception into a failure
 * code.
 */
#include "service/library_entry.h"

#include <strings.h>

#include <atomic>

#include "channel/async_queue.h"
#include "foundation/service_logger.h"
#include "kyxServiceHost.h"
#include "lib/misc/panic.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "service/interface_guard.h"

namespace kyx {
namespace {

using platform::ErrorCode;
using platform::RegistryKey;
using platform::RegistryRoot;

// Decided once at attach; read-only afterwards.
std::atomic<bool> gInPcoipServer{false};

// These are the codes of entry 0. RegisterService adds 16 per entry index, so kFailValue on entry
// 1 is reported as 0x80040213; a new reason has to fit into the low four bits.
constexpr uint32_t kFailKey = 0x80040200u;
constexpr uint32_t kFailModule = 0x80040201u;
constexpr uint32_t kFailPath = 0x80040202u;
constexpr uint32_t kFailValue = 0x80040203u;

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The library's file: libkyxService.so, or an installed library's
// versioned file (libkyxService.so.1.0.0) that the plain name links to.
bool IsServiceLibraryName(const std::string& name) {
  const std::string plain = kServiceLibraryFileName;
  if (name == plain) return true;
  // The length test keeps name[plain.size()] in range and asks for something after the dot, so
  // "libkyxService.so." is refused.
  if (name.size() <= plain.size() + 1 || name.compare(0, plain.size(), plain) != 0 ||
      name[plain.size()] != '.') {
    return false;
  }
  for (size_t i = plain.size() + 1; i < name.size(); ++i) {
    if ((name[i] < '0' || name[i] > '9') && name[i] != '.') return false;
  }
  return true;
}

// Any result but success counts as not installed, a missing key among them.
bool ClientInstalled() {
  RegistryKey guard;
  return RegistryKey::Open(RegistryRoot::kMachine, kClientInstalledKey, platform::kKeyRead,
                           &guard) == platform::kErrorSuccess;
}

uint32_t RegisterEntry(const char* keyPath, const std::string& modulePath) {
  RegistryKey key;
  if (RegistryKey::Create(RegistryRoot::kMachine, keyPath, platform::kKeyAllAccess, &key) !=
      platform::kErrorSuccess) {
    return kFailKey;
  }
  // The key is created before the path is checked, so a key failure takes precedence over a bad
  // path.
  if (modulePath.empty()) return kFailPath;
  if (!IsServiceLibraryName(BaseName(modulePath))) return kFailModule;
  std::u16string wide;
  if (!platform::Utf8ToUtf16(modulePath, &wide)) return kFailPath;
  std::vector<uint8_t> data;
  // The value holds UTF-16 with the low byte first: 'l' (0x006C) becomes 6C 00. The two zero bytes
  // after the loop end the string.
  for (char16_t c : wide) {
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return key.SetValue("dll", platform::kRegSz, data) == platform::kErrorSuccess ? 0 : kFailValue;
}

void Attach() {
  // The runtime libraries' fatal stop reaches the log through these.
  Panic_SetLogHooks(&PanicLogLine, &PanicShutdownLogging);
  OnLibraryAttach(platform::ExecutablePath());
}

platform::ModuleHooks gHooks(&Attach, nullptr);

}  // namespace

void OnLibraryAttach(const std::string& executablePath) {
  if (!executablePath.empty()) {
    std::string name = BaseName(executablePath);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
    gInPcoipServer.store(strcasecmp(name.c_str(), "pcoip_server_win32") == 0);
  }
  // Reads the stored flag, not this call's result: with an empty path the earlier decision counts,
  // which is false at first.
  if (!gInPcoipServer.load()) RegisterAsyncQueueMessages();
}

bool InPcoipServer() {
  return gInPcoipServer.load();
}

uint32_t RegisterService(const std::string& modulePath) {
  if (!ClientInstalled()) return 0;
  uint32_t result = 0;
  for (size_t i = 0; i < std::size(kRegistrationKeys); ++i) {
    uint32_t code = RegisterEntry(kRegistrationKeys[i], modulePath);
    if (code != 0 && result == 0) result = code + 16u * static_cast<uint32_t>(i);
  }
  return result;
}

uint32_t UnregisterService() {
  if (!ClientInstalled()) return 0;
  uint32_t result = 0;
  for (size_t i = 0; i < std::size(kRegistrationKeys); ++i) {
    RegistryKey root;
    ErrorCode err = RegistryKey::Open(RegistryRoot::kMachine, "", platform::kKeyAllAccess, &root);
    if (err == platform::kErrorSuccess) err = root.DeleteKey(kRegistrationKeys[i]);
    // A key that is already gone is no failure, so unregistering twice returns 0.
    if (err != platform::kErrorSuccess && err != platform::kErrorFileNotFound && result == 0) {
      result = kFailKey + 16u * static_cast<uint32_t>(i);
    }
  }
  return result;
}

}  // namespace kyx

// What a registration that ended in an exception reports: the code of a
// key that could not be written.
constexpr uint32_t kRegistrationFailed = 0x80040200u;

// The module path is looked up inside the guarded body, so an exception from that is caught too.
extern "C" uint32_t DllRegisterServer(void) {
  return kyx::CatchAll("DllRegisterServer()", kRegistrationFailed,
                       [] { return kyx::RegisterService(kyx::platform::CurrentModulePath()); });
}

extern "C" uint32_t DllUnregisterServer(void) {
  return kyx::CatchAll("DllUnregisterServer()", kRegistrationFailed,
                       [] { return kyx::UnregisterService(); });
}
