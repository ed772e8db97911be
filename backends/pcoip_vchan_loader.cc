/*
 * Finds a vchan library on disk, loads it and turns it into a filled PCoIPVChanAPI record, and
 * later takes that record apart again. Load works in stages: settle on a path, check it, load the
 * module, obtain a function table, register the application, and only then copy the finished
 * record out. What it learned on the way (the init flavour, exit registration, session and module
 * handle) stays in the record, because Unload picks its matching calls from those fields. Both
 * hold one process-wide lock from start to end.
 */
#include "backends/pcoip_vchan_loader.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/no_destructor.h"
#include "foundation/qx_mutex.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace kyx {

namespace {

constexpr char kLoadName[] = "PCoIPVChanAPI::Load()";
constexpr char kUnloadName[] = "PCoIPVChanAPI::Unload()";

// Serialises every load and unload of every record.
QXMutex& LoaderMutex() {
  // Built on first use and never destroyed, so an unload that runs late in process exit still
  // finds a live mutex.
  static NoDestructor<QXMutex> mutex;
  return *mutex;
}

extern "C" {
// These must agree with the library's exports exactly, since Symbol casts a bare address to them.
// The forms with a 2 in their name work per session; of the two registration calls only
// RegisterOnExit2Fn returns a number to unregister by.
typedef void (*GetInterfaceFn)(uint32_t version, VChanInterface* table);
typedef void (*GetInterfaceExFn)(uint32_t version, VChanInterfaceEx* table);
typedef int32_t (*AppInit2Fn)(uint32_t session);
typedef int32_t (*AppInitFn)(void);
typedef int32_t (*AppExit2Fn)(uint32_t session);
typedef int32_t (*AppExitFn)(void);
typedef uint32_t (*RegisterOnExit2Fn)(PCoIPVChanExitCallback callback, uint32_t session);
typedef void (*RegisterOnExitFn)(PCoIPVChanExitCallback callback, uint32_t reserved);
typedef void (*UnregisterOnExit2Fn)(uint32_t registration);
typedef void (*UnregisterOnExitFn)(PCoIPVChanExitCallback callback);
}

// The sixteen entry points, in the slot order of the session-less table.
constexpr const char* kEntryNames[16] = {
    "pcoip_vchan_register_connect_cback",
    "pcoip_vchan_unregister_connect_cback",
    "pcoip_vchan_open",
    "pcoip_vchan_open_reject",
    "pcoip_vchan_close",
    "pcoip_vchan_send_dgram",
    "pcoip_vchan_send",
    "pcoip_vchan_recv_dgram",
    "pcoip_vchan_recv",
    "pcoip_vchan_get_num_rx_dgrams",
    "pcoip_vchan_get_num_rx_bytes",
    "pcoip_vchan_get_info",
    "pcoip_vchan_get_connect_state",
    "pcoip_vchan_get_state_by_name",
    "pcoip_vchan_get_max_dgram_size",
    "pcoip_vchan_log_msg",
};

// Null when the module does not export the name, which callers use to choose between newer and
// older entry points.
template <class Fn>
Fn Symbol(platform::ModuleHandle module, const char* name) {
  return reinterpret_cast<Fn>(platform::FindSymbol(module, name));
}

// Reads a string value from the machine root; empty when absent or not a
// string. `access` may carry the 32-bit-view flag.
std::string ReadMachineString(const char* keyPath, const char* valueName, uint32_t access) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::RegistryRoot::kMachine, keyPath, access, &key) !=
      platform::kErrorSuccess) {
    return std::string();
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(valueName, &type, &data) != platform::kErrorSuccess) return std::string();
  // An expandable string is taken as stored: variables in it are not expanded here.
  if (type != platform::kRegSz && type != platform::kRegExpandSz) return std::string();
  // The value arrives as bytes holding UTF-16 units; an odd last byte is dropped. Six bytes
  // holding '/', 'a' and a terminator make three units, and the resize below cuts them to two.
  std::u16string wide(data.size() / 2, u'\0');
  std::memcpy(wide.data(), data.data(), wide.size() * 2);
  wide.resize(std::u16string_view(wide.c_str()).size());  // up to the first zero
  std::string text;
  if (!platform::Utf16ToUtf8(wide, &text)) return std::string();
  return text;
}

// Joins two path parts with one '/' between them; an empty first part gives
// the bare second part.
std::string JoinPath(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  // Either kind of slash counts as a separator already present: "/opt/" and "x64" give "/opt/x64",
  // with no second slash.
  if (first.back() == '/' || first.back() == '\\') return first + second;
  return first + "/" + second;
}

// The directory part of a file path: up to (not including) the last '/' or
// '\'; empty when there is none.
std::string DirectoryOf(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  // "/opt/a/b.so" has its last slash at 6 and gives "/opt/a". For "/b.so" that slash is at 0, so
  // the result is empty, just as for a bare file name.
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// The full path of the library to load, or empty (logged) when none may be
// loaded.
std::string FindLibrary(bool shimRoute) {
  const char* keyPath = shimRoute ? kShimAgentKey : kPCoIPAgentKey;
  const char* valueName = shimRoute ? kShimAgentValue : kPCoIPAgentValue;
  const char* file = shimRoute ? kShimLibrary : kPCoIPVChanLibrary;
  std::string value = ReadMachineString(keyPath, valueName, platform::kKeyQueryValue);
  if (value.empty()) {
    // Second try in the 32-bit registry view, made whenever the first gave no usable text, whether
    // the value was absent, empty or of another type.
    value =
        ReadMachineString(keyPath, valueName, platform::kKeyQueryValue | platform::kKeyWow64_32Key);
  }
  if (value.empty()) {
    KYX_LOG(kLogDebug, kLoadName, "Loading of %s unsuccessful (agent not installed)\n", file);
    return std::string();
  }
  // The shim's value is already a folder, while the other one names a file whose folder is wanted.
  std::string folder = shimRoute ? value : DirectoryOf(value);
  // Code is only ever loaded from an absolute folder: a relative one would
  // depend on the current directory of whichever process loads the service.
  if (folder.empty() || folder.front() != '/') {
    KYX_LOG(kLogDebug, kLoadName,
            "Loading of %s refused: install folder '%s' from HKLM\\%s\\%s is not absolute\n", file,
            folder.c_str(), keyPath, valueName);
    return std::string();
  }
  return JoinPath(JoinPath(folder, kPCoIPArchFolder), file);
}

// The entries the channel core calls; a table without them cannot carry a
// channel.
template <class Table>
const char* MissingCoreEntry(const Table& t) {
  // Works for both table types because they share these field names. Entries not tested here, such
  // as send_dgram or log_msg, may still be null in a table that passes.
  if (t.register_connect_cback == nullptr) return "register_connect_cback";
  if (t.unregister_connect_cback == nullptr) return "unregister_connect_cback";
  if (t.open == nullptr) return "open";
  if (t.close == nullptr) return "close";
  if (t.send == nullptr) return "send";
  if (t.recv == nullptr) return "recv";
  if (t.get_num_rx_bytes == nullptr) return "get_num_rx_bytes";
  if (t.get_info == nullptr) return "get_info";
  if (t.get_connect_state == nullptr) return "get_connect_state";
  return nullptr;
}

}  // namespace

bool PCoIPVChanAPI::Load(PCoIPVChanAPI* record, uint32_t sessionId,
                         PCoIPVChanExitCallback exitCallback, bool shimRoute,
                         const char* libraryPath) {
  std::lock_guard<QXMutex> lock(LoaderMutex());
  FunctionTrace trace(kLogTrace, kLoadName, nullptr, "session ID = %d",
                      static_cast<int32_t>(sessionId));
  if (record == nullptr) return false;

  // A caller's path skips the registry lookup but not the path check below.
  std::string named = libraryPath != nullptr ? std::string(libraryPath) : FindLibrary(shimRoute);
  if (named.empty()) return false;
  // The library runs inside every agent: it is loaded only from where no
  // other user could have replaced it, and by the path that was checked.
  std::string path;
  std::string why;
  if (!platform::IsTrustedModulePath(named, &path, &why)) {
    // The stat only picks the log text, telling a file that is not there from one that was
    // refused; the answer is false either way.
    struct stat st;
    if (stat(named.c_str(), &st) != 0) {
      KYX_LOG(kLogDebug, kLoadName, "Loading of %s unsuccessful\n", named.c_str());
    } else {
      KYX_LOG(kLogDebug, kLoadName, "Loading of %s refused: %s\n", named.c_str(), why.c_str());
    }
    return false;
  }

  platform::ModuleHandle module;
  std::string reason;
  bool loaded = platform::LoadModule(path, &module, &reason) == platform::kErrorSuccess;
  KYX_LOG(kLogDebug, kLoadName, "Loading of %s %ssuccessful\n", path.c_str(), loaded ? "" : "un");
  if (!loaded) return false;

  // Fill a copy; the caller's record changes only on success.
  PCoIPVChanAPI result;
  Reset(&result);
  // Every failure from here on must leave through this, or the module stays loaded. It does not
  // undo an application registration, so it fits only the steps up to a successful init.
  auto fail = [&] {
    platform::UnloadModule(module);
    return false;
  };

  if (auto getEx = Symbol<GetInterfaceExFn>(module, "pcoip_vchan_get_interface_ex")) {
    // Zeroed first so that a slot the library leaves unfilled reads as null and is caught by
    // MissingCoreEntry.
    std::memset(static_cast<void*>(&result.vchanEx), 0, sizeof(result.vchanEx));
    getEx(1, &result.vchanEx);
    result.sessionAware = true;
    if (const char* missing = MissingCoreEntry(result.vchanEx)) {
      KYX_LOG(kLogDebug, kLoadName, "pcoip_vchan_get_interface_ex() gave no %s entry\n", missing);
      return fail();
    }
  } else if (auto get = Symbol<GetInterfaceFn>(module, "pcoip_vchan_get_interface")) {
    std::memset(static_cast<void*>(&result.vchan), 0, sizeof(result.vchan));
    get(1, &result.vchan);
    if (const char* missing = MissingCoreEntry(result.vchan)) {
      KYX_LOG(kLogDebug, kLoadName, "pcoip_vchan_get_interface() gave no %s entry\n", missing);
      return fail();
    }
  } else {
    // Slots 1-16 follow the version word, 8 bytes apart.
    void* slots[16];
    // Stricter than the table routes: all sixteen names must resolve, not just the core ones.
    for (size_t i = 0; i < 16; ++i) {
      slots[i] = platform::FindSymbol(module, kEntryNames[i]);
      if (slots[i] == nullptr) {
        KYX_LOG(kLogDebug, kLoadName, "function %s not found\n", kEntryNames[i]);
        return fail();
      }
    }
    // With 8-byte pointers this puts the sixteenth slot at 8 + 15 * 8 = 128, where the last copied
    // address has to land. Adding or removing a slot before log_msg stops the build instead of
    // shifting the entries.
    static_assert(offsetof(VChanInterface, log_msg) == 8 + 15 * sizeof(void*));
    std::memcpy(
        reinterpret_cast<char*>(&result.vchan) + offsetof(VChanInterface, register_connect_cback),
        slots, sizeof(slots));
  }

  // The resolved number is what gets stored, so Unload later names the same session to the library
  // even if the caller passed all ones.
  uint32_t session = sessionId == 0xFFFFFFFF ? platform::CurrentSessionId() : sessionId;

  uint32_t initVersion = 0;
  if (auto init2 = Symbol<AppInit2Fn>(module, "pcoip_vchan_plugin_app_init2")) {
    // The library's init and exit calls answer zero for failure, the reverse of the platform calls
    // above.
    if (init2(session) == 0) {
      KYX_LOG(kLogDebug, kLoadName, "pcoip_vchan_plugin_app_init2(%d) failed\n",
              static_cast<int32_t>(session));
      return fail();
    }
    initVersion = 2;
  } else if (auto init = Symbol<AppInitFn>(module, "pcoip_vchan_plugin_app_init")) {
    if (init() == 0) {
      KYX_LOG(kLogDebug, kLoadName, "pcoip_vchan_plugin_app_init() failed\n");
      return fail();
    }
    initVersion = 1;
  } else {
    KYX_LOG(kLogDebug, kLoadName, "pcoip_vchan_plugin_app_init() not found\n");
    return fail();
  }

  // Exit notification is optional: without the entry this stays 0 and Load still succeeds. Nothing
  // after the init can fail, so no path has to take the application registration back.
  uint32_t exitRegistration = 0;
  if (initVersion == 2) {
    // The flavour follows the init that was used. A library with init2 but no onexit2 entry gets
    // no registration; the older call is not tried.
    if (auto reg2 = Symbol<RegisterOnExit2Fn>(module, "pcoip_vchan_register_onexit2")) {
      exitRegistration = reg2(exitCallback, session);
    }
  } else if (auto reg = Symbol<RegisterOnExitFn>(module, "pcoip_vchan_register_onexit")) {
    // No number comes back here, so Unload has to unregister by the callback itself, which is why
    // the record keeps it.
    reg(exitCallback, 0);
  }

  result.sessionId = session;
  result.initVersion = initVersion;
  result.exitRegistration = exitRegistration;
  // The record now owns the loaded module, and Unload releases it.
  result.module = module.value;
  result.exitCallback = exitCallback;
  *record = result;
  return true;
}

void PCoIPVChanAPI::Unload(PCoIPVChanAPI* record, bool frameworkExited) {
  std::lock_guard<QXMutex> lock(LoaderMutex());
  if (record == nullptr) return;
  FunctionTrace trace(kLogTrace, kUnloadName, nullptr, "session ID = %d",
                      static_cast<int32_t>(record->sessionId));
  platform::ModuleHandle module{record->module};
  if (module && !frameworkExited) {
    if (record->initVersion == 2) {
      // Teardown mirrors Load in reverse: the exit registration ends first, then the
      // application's.
      if (auto unreg2 = Symbol<UnregisterOnExit2Fn>(module, "pcoip_vchan_unregister_onexit2")) {
        unreg2(record->exitRegistration);
      }
      if (auto exit2 = Symbol<AppExit2Fn>(module, "pcoip_vchan_plugin_app_exit2")) {
        // A failure is only logged; the module is still freed and the record reset.
        if (exit2(record->sessionId) == 0) {
          KYX_LOG(kLogDebug, kUnloadName, "pcoip_vchan_plugin_app_exit2(%d) failed\n",
                  static_cast<int32_t>(record->sessionId));
        }
      } else {
        KYX_LOG(kLogDebug, kUnloadName, "pcoip_vchan_plugin_app_exit2() not found\n");
      }
    } else {
      if (auto unreg = Symbol<UnregisterOnExitFn>(module, "pcoip_vchan_unregister_onexit")) {
        unreg(record->exitCallback);
      }
      if (auto exit1 = Symbol<AppExitFn>(module, "pcoip_vchan_plugin_app_exit")) {
        if (exit1() == 0) KYX_LOG(kLogDebug, kUnloadName, "pcoip_vchan_plugin_app_exit() failed\n");
      } else {
        KYX_LOG(kLogDebug, kUnloadName, "pcoip_vchan_plugin_app_exit() not found\n");
      }
    }
  }
  // This comes after the calls above, which run code inside the module. Once it is unloaded the
  // addresses in the record's table may point at nothing, so the record is reset at once.
  if (module) platform::UnloadModule(module);
  Reset(record);
}

}  // namespace kyx
