/*
 * Finds the JEX library through the registry, loads it, initialises it for the process's session
 * and returns the channel table built over it. The state sits in one process-wide record behind a
 * recursive lock: a load fills it step by step, a failing step undoes the earlier ones, and an
 * unload runs the same undo helpers. The order matters: look up the entries, ask the version,
 * initialise, build the table; on the way back withdraw the table, uninitialise, free. Hub
 * connection reports take a separate path, from the library through the callback to an installed
 * hook.
 */
#include "backends/jex_loader.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "backends/jex_vchan_manager.h"
#include "backends/jex_vchan_table.h"
#include "foundation/log.h"
#include "foundation/no_destructor.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace kyx {

namespace {

constexpr char kLoadName[] = "LoadJEXChanEx()";

extern "C" {
// These signatures must agree with the library's exports: entries are found by name and cast, so
// nothing checks a mismatch.
typedef int32_t (*JexInitFn)(JexIntfVersion* version, uint32_t flag, JexApiTable* table);
typedef int32_t (*JexInitExFn)(JexIntfVersion* version, uint32_t mode, uint32_t session,
                               uint32_t reserved, JexHubConnectCallback callback,
                               JexApiTable* table);
typedef int32_t (*JexGetIntfVerFn)(JexIntfVersion* version);
typedef void (*JexUninitFn)(void);
}

// The module handle is what tells the other functions whether a library is loaded. The entry
// pointers lead into that module, so FreeLibraryLocked clears them together with it.
struct LoaderState {
  // Recursive because the table builder is handed JexCopyApiTable while LoadJEXChanEx still holds
  // the lock, and that callback locks again.
  std::recursive_mutex mu;
  platform::ModuleHandle module;
  JexInitFn init = nullptr;
  JexInitExFn initEx = nullptr;
  JexGetIntfVerFn getIntfVer = nullptr;
  JexUninitFn uninit = nullptr;  // set only once the library is initialised
  // Read by the adapter on the library's threads, so never under the lock.
  std::atomic<bool> hubMode{false};
  JexApiTable loaded{};  // what the library filled
};

LoaderState& L() {
  static NoDestructor<LoaderState> state;
  return *state;
}

// The default value of the key in the machine root; empty when absent or
// not a string.
std::string ReadLibraryPath(uint32_t access) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::RegistryRoot::kMachine, kJexLibraryKey, access, &key) !=
      platform::kErrorSuccess) {
    return std::string();
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue("", &type, &data) != platform::kErrorSuccess) return std::string();
  if (type != platform::kRegSz && type != platform::kRegExpandSz) return std::string();
  // The value arrives as raw UTF-16 bytes that may lack a terminator or carry several. Halving
  // drops an odd last byte, so 7 bytes give 3 units, and the resize below cuts at the first null
  // unit.
  std::u16string wide(data.size() / 2, u'\0');
  std::memcpy(wide.data(), data.data(), wide.size() * 2);
  wide.resize(std::u16string_view(wide.c_str()).size());
  std::string text;
  if (!platform::Utf16ToUtf8(wide, &text)) return std::string();
  return text;
}

template <class Fn>
Fn Symbol(platform::ModuleHandle module, const char* name) {
  return reinterpret_cast<Fn>(platform::FindSymbol(module, name));
}

// Frees the library and forgets its entries (under the lock).
void FreeLibraryLocked(LoaderState& s) {
  if (s.module) platform::UnloadModule(s.module);
  s.module = platform::ModuleHandle{};
  s.init = nullptr;
  s.initEx = nullptr;
  s.getIntfVer = nullptr;
  s.uninit = nullptr;
  s.hubMode = false;
}

// Must run before FreeLibraryLocked, because uninit points into the module. Clearing the pointer
// after the call keeps a repeated unload from uninitialising twice.
void UninitLocked(LoaderState& s) {
  // Entries answer "not ready" from here on, before the library goes.
  SetJexApi(nullptr);
  if (s.uninit != nullptr) {
    s.uninit();
    KYX_LOG(kLogInfo, "UnloadJEX()", "Call JEX_Uninit done.\n");
    s.uninit = nullptr;
  }
}

std::atomic<JexConnectHook> gConnectHook{nullptr};

}  // namespace

void SetJexConnectHook(JexConnectHook hook) {
  gConnectHook.store(hook);
}

void JexHubNodeConnectCB(void*, void*, uint8_t connect, uint64_t hubSession,
                         const char* serializedId, uint32_t hubPid) {
  // No exception may travel back into the library that made this call, so a throwing hook ends as
  // a log line.
  try {
    uint32_t platformSession;
    JexApiTable* api = JexApi();
    if (api != nullptr && api->GetPlatformSessionId != nullptr) {
      platformSession = api->GetPlatformSessionId(hubSession);
      KYX_LOG(kLogDebug, "JexHubNodeConnectCB()", "flurnId [%p] ==> platformSid [%d].\n",
              reinterpret_cast<void*>(static_cast<uintptr_t>(hubSession)),
              static_cast<int32_t>(platformSession));
    } else {
      platformSession = platform::CurrentSessionId();
    }
    // Only 1 is a connect; the log says what is reported.
    bool connected = connect == 1;
    KYX_LOG(kLogInfo, "JexHubNodeConnectCB()", "%sonnect hubpid=%d platformSid=%d flurnSid=%p\n",
            connected ? "C" : "Disc", static_cast<int32_t>(hubPid),
            static_cast<int32_t>(platformSession),
            reinterpret_cast<void*>(static_cast<uintptr_t>(hubSession)));
    // Loaded once into a local, so the null test and the call see the same pointer even if another
    // thread replaces the hook in between.
    JexConnectHook hook = gConnectHook.load();
    if (hook != nullptr) hook(platformSession, hubSession, serializedId, connected);
  } catch (...) {
    KYX_LOG(kLogError, "JexHubNodeConnectCB()", "JexHubNodeConnectCB caught exception\n");
  }
}

bool JexLibraryLoaded() {
  LoaderState& s = L();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  return static_cast<bool>(s.module);
}

uint32_t JexCopyApiTable(JexIntfVersion* version, JexApiTable* destination) {
  if (version == nullptr || destination == nullptr) return 1;
  LoaderState& s = L();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  // A caller may pass the loader's own table, which then needs no copy.
  if (destination != &s.loaded) *destination = s.loaded;
  return 0;
}

VChanInterfaceEx* LoadJEXChanEx(bool hubMode) {
  LoaderState& s = L();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  if (s.module) {
    // A second load would initialise the library twice.
    KYX_LOG(kLogError, kLoadName, "JEX library is already loaded\n");
    return nullptr;
  }
  s.uninit = nullptr;
  std::string path = ReadLibraryPath(platform::kKeyQueryValue);
  if (path.empty()) {
    // The 32-bit registry view is asked only when the first lookup gave no usable text, which
    // includes a value that is not a string.
    path = ReadLibraryPath(platform::kKeyQueryValue | platform::kKeyWow64_32Key);
  }
  if (path.empty()) {
    KYX_LOG(kLogError, kLoadName, "Lookup JEX path failed \n");
    return nullptr;
  }
  // Code is loaded only from a file that no other user could have placed.
  std::string resolved, why;
  if (!platform::IsTrustedModulePath(path, &resolved, &why)) {
    KYX_LOG(kLogError, kLoadName, "Loading [%s] Failed [%d 0x%x] \n", path.c_str(),
            static_cast<int32_t>(kJexLoadFailedCode), kJexLoadFailedCode);
    KYX_LOG(kLogError, kLoadName, "JEX library refused: %s\n", why.c_str());
    return nullptr;
  }
  std::string reason;
  // Loads the resolved path that the check gave back, while the log lines keep the text from the
  // registry.
  if (platform::LoadModule(resolved, &s.module, &reason) != platform::kErrorSuccess) {
    KYX_LOG(kLogError, kLoadName, "Loading [%s] Failed [%d 0x%x] \n", path.c_str(),
            static_cast<int32_t>(kJexLoadFailedCode), kJexLoadFailedCode);
    KYX_LOG(kLogDebug, kLoadName, "%s\n", reason.c_str());
    s.module = platform::ModuleHandle{};
    return nullptr;
  }
  KYX_LOG(kLogInfo, kLoadName, "Loading [%s] succeeded \n", path.c_str());

  s.init = Symbol<JexInitFn>(s.module, "JEX_Init");
  if (s.init != nullptr) KYX_LOG(kLogTrace, kLoadName, "Succeeded to load JEX_%s()\n", "Init");
  // Each lookup runs only if the one before it succeeded, so a single null test on the last entry
  // covers all four names. JEX_InitEx is therefore required even when hubMode is false.
  if (s.init != nullptr) s.initEx = Symbol<JexInitExFn>(s.module, "JEX_InitEx");
  if (s.initEx != nullptr) KYX_LOG(kLogTrace, kLoadName, "Succeeded to load JEX_%s()\n", "InitEx");
  if (s.initEx != nullptr) s.getIntfVer = Symbol<JexGetIntfVerFn>(s.module, "JEX_GetIntfVer");
  if (s.getIntfVer != nullptr) {
    KYX_LOG(kLogTrace, kLoadName, "Succeeded to load JEX_%s()\n", "GetIntfVer");
  }
  // Held in a local until initialisation succeeds: UninitLocked calls whatever s.uninit holds, and
  // a library that refused to initialise must not get that call.
  JexUninitFn uninit =
      s.getIntfVer != nullptr ? Symbol<JexUninitFn>(s.module, "JEX_Uninit") : nullptr;
  if (uninit == nullptr) {
    FreeLibraryLocked(s);
    return nullptr;
  }
  KYX_LOG(kLogTrace, kLoadName, "Succeeded to load JEX_%s()\n", "Uninit");

  JexIntfVersion version{0, 0};
  s.getIntfVer(&version);
  // Cleared on each load so that no entry of an earlier library survives; size and version are
  // filled in before the library sees the table.
  std::memset(&s.loaded, 0, sizeof(s.loaded));
  s.loaded.size = kJexApiTableSize;
  s.loaded.version = 2;
  KYX_LOG(kLogDebug, kLoadName, "JEX API version is [%d.%d].  Requesting version [%d.%d] \n",
          version.major, version.minor, 2, 0);
  version = JexIntfVersion{2, 0};

  uint32_t session = platform::CurrentSessionId();
  int32_t rc;
  // Set before the init call, so code running during that call already reads the right mode. A
  // failed init resets it through FreeLibraryLocked.
  s.hubMode = hubMode;
  if (hubMode) {
    // Session 0 passes 0xFFFFFFFF and another session, say 5, passes 0xFFFFFFFE; the session
    // number itself is not handed over.
    rc = s.initEx(&version, 2, session == 0 ? 0xFFFFFFFFu : 0xFFFFFFFEu, 0, JexHubNodeConnectCB,
                  &s.loaded);
  } else {
    rc = s.init(&version, session == 0 ? 1 : 0, &s.loaded);
  }
  if (rc != 0) {
    KYX_LOG(kLogError, kLoadName, "Loading [%s] Failed.  Could not initialize JEX [0x%x] \n",
            path.c_str(), static_cast<uint32_t>(rc));
    // Not initialised: nothing to uninitialise, and nothing keeps it.
    FreeLibraryLocked(s);
    return nullptr;
  }
  s.uninit = uninit;
  VChanInterfaceEx* table = jex_vchan_get_interface_ex(session, &version, JexCopyApiTable);
  // The library is initialised by now, so this failure needs both undo steps, unlike the ones
  // above.
  if (table == nullptr) {
    UninitLocked(s);
    FreeLibraryLocked(s);
    return nullptr;
  }
  JexVchanManager::SetAgentMode(true);
  return table;
}

// Reads the atomic without the lock, so a library thread never waits here for a load or unload in
// progress.
bool JexHubMode() {
  return L().hubMode.load();
}

// With nothing loaded, both helpers find null entries and an empty module and only reset the state
// again.
void UnloadJEX() {
  LoaderState& s = L();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  UninitLocked(s);
  FreeLibraryLocked(s);
}

}  // namespace kyx
