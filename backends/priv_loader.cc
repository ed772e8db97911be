#include "backends/priv_loader.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "backends/jex_loader.h"
#include "foundation/log.h"
#include "foundation/no_destructor.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace kyx {

namespace {

constexpr char kLoadName[] = "KyxservicePrivChanAPI::Load()";

extern "C" {
typedef void (*PrivInitFn)(LogFunction log);
typedef void (*PrivExitFn)(void);
typedef uint32_t (*PrivGetSideChannelFn)(uint32_t version, KyxSideChannelInterface* iface);
typedef uint32_t (*ShimGetJexFn)(VChanInterfaceEx* table);
}

struct PrivState {
  std::recursive_mutex mu;
  int32_t count = 0;
  bool shim = false;
  bool hubMode = false;
  platform::ModuleHandle module;
  PrivInitFn init = nullptr;
  PrivExitFn exit = nullptr;
  bool hasJexTable = false;
  VChanInterfaceEx jexTable{};
  bool hasSideChannel = false;
  KyxSideChannelInterface sideChannel{};
};

PrivState& P() {
  static NoDestructor<PrivState> state;
  return *state;
}

const char* Word(bool shim) {
  return shim ? "shim" : "priv";
}

std::string ReadInstallPath(uint32_t access) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::RegistryRoot::kMachine, kPrivInstallKey, access,
                                  &key) != platform::kErrorSuccess) {
    return std::string();
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(kPrivInstallValue, &type, &data) != platform::kErrorSuccess) {
    return std::string();
  }
  if (type != platform::kRegSz && type != platform::kRegExpandSz) return std::string();
  std::u16string wide(data.size() / 2, u'\0');
  std::memcpy(wide.data(), data.data(), wide.size() * 2);
  wide.resize(std::u16string_view(wide.c_str()).size());
  std::string text;
  if (!platform::Utf16ToUtf8(wide, &text)) return std::string();
  return text;
}

// Joins with exactly one separator (the install value may or may not end in
// one).
std::string Join(const std::string& first, const std::string& second) {
  if (!first.empty() && (first.back() == '/' || first.back() == '\\')) return first + second;
  return first + "/" + second;
}

// Loads <InstallPath>/x64/<file> into the state; false (logged) otherwise.
bool LoadModuleOf(PrivState& s, const char* file) {
  std::string folder = ReadInstallPath(platform::kKeyQueryValue);
  if (folder.empty()) {
    folder = ReadInstallPath(platform::kKeyQueryValue | platform::kKeyWow64_32Key);
  }
  if (folder.empty()) {
    KYX_LOG(kLogError, kLoadName, "Unable to query plugin directory via PalvoAgent.\n");
    return false;
  }
  std::string path = Join(Join(folder, "x64"), file);
  KYX_LOG(kLogInfo, kLoadName, "Load kyxservice from %s \n", path.c_str());
  // Code comes only from a file no other user could have placed.
  std::string resolved, why;
  if (!platform::IsTrustedModulePath(path, &resolved, &why)) {
    KYX_LOG(kLogError, kLoadName, "Failed to load \"%s\": 0x%x.\n", path.c_str(), 126u);
    KYX_LOG(kLogError, kLoadName, "Refused: %s\n", why.c_str());
    return false;
  }
  std::string reason;
  if (platform::LoadModule(resolved, &s.module, &reason) != platform::kErrorSuccess) {
    KYX_LOG(kLogError, kLoadName, "Failed to load \"%s\": 0x%x.\n", path.c_str(), 126u);
    s.module = platform::ModuleHandle{};
    return false;
  }
  return true;
}

template <class Fn>
Fn Symbol(platform::ModuleHandle module, const char* name) {
  return reinterpret_cast<Fn>(platform::FindSymbol(module, name));
}

}  // namespace

void KyxservicePrivChanAPI::Reset() {
  PrivState& s = P();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  // The JEX library goes with the private library that loaded it, so that
  // no retry initialises it twice.
  if (!s.shim) UnloadJEX();
  if (s.module) platform::UnloadModule(s.module);
  s.module = platform::ModuleHandle{};
  s.count = 0;
  s.init = nullptr;
  s.exit = nullptr;
  s.hasJexTable = false;
  s.jexTable = VChanInterfaceEx{};
  s.hasSideChannel = false;
  s.sideChannel = KyxSideChannelInterface{};
}

bool KyxservicePrivChanAPI::LoadAPIFromPriv(bool hubMode) {
  PrivState& s = P();
  if (!LoadModuleOf(s, kPrivLibrary)) return false;
  auto init = Symbol<PrivInitFn>(s.module, "KyxservicePriv_Init");
  auto exit = Symbol<PrivExitFn>(s.module, "KyxservicePriv_Exit");
  auto side = Symbol<PrivGetSideChannelFn>(s.module, "KyxservicePriv_GetSidechannelInterface");
  if (init == nullptr || exit == nullptr || side == nullptr) {
    KYX_LOG(kLogError, kLoadName, "APIs are incomplete %p %p %p.\n", reinterpret_cast<void*>(init),
            reinterpret_cast<void*>(exit), reinterpret_cast<void*>(side));
    Reset();
    return false;
  }
  s.init = init;
  s.exit = exit;
  KYX_LOG(kLogInfo, kLoadName, "KyxservicePriv Init\n");
  init(&LogCallback);
  if (VChanInterfaceEx* table = LoadJEXChanEx(hubMode); table != nullptr) {
    s.jexTable = *table;
    s.hasJexTable = true;
  }
  KyxSideChannelInterface iface{};
  uint8_t result = static_cast<uint8_t>(side(2, &iface));
  if (result != 1) {
    // Any answer but success fails the load and resets it, whatever the
    // value.
    KYX_LOG(kLogError, kLoadName, "Side channel interface not available [%u]\n", result);
    exit();
    Reset();
    return false;
  }
  s.sideChannel = iface;
  s.hasSideChannel = true;
  return true;
}

bool KyxservicePrivChanAPI::LoadAPIFromShim() {
  PrivState& s = P();
  if (!LoadModuleOf(s, kPrivShimLibrary)) return false;
  auto init = Symbol<PrivInitFn>(s.module, "KyxIEUtilPrivShim_Init");
  auto exit = Symbol<PrivExitFn>(s.module, "KyxIEUtilPrivShim_Exit");
  auto side = Symbol<PrivGetSideChannelFn>(s.module, "KyxIEUtilPrivShim_GetSidechannelInterface");
  auto jex = Symbol<ShimGetJexFn>(s.module, "KyxIEUtilPrivShim_GetJexChannelInterface");
  if (init == nullptr || exit == nullptr || side == nullptr) {
    KYX_LOG(kLogError, kLoadName, "APIs are incomplete %p %p %p.\n", reinterpret_cast<void*>(init),
            reinterpret_cast<void*>(exit), reinterpret_cast<void*>(side));
    Reset();
    return false;
  }
  s.init = init;
  s.exit = exit;
  KYX_LOG(kLogInfo, kLoadName, "KyxservicePriv(Shim) Init\n");
  init(&LogCallback);
  KyxSideChannelInterface iface{};
  uint8_t result = static_cast<uint8_t>(side(1, &iface));
  if (jex == nullptr) {
    // A shim without the entry serves no JEX channels; the rest of it works.
    KYX_LOG(kLogError, kLoadName, "Shim has no JEX channel interface\n");
  } else {
    VChanInterfaceEx table{};
    if ((jex(&table) & 0xFF) != 0) {
      s.jexTable = table;
      s.hasJexTable = true;
    }
  }
  if (result != 1) {
    KYX_LOG(kLogError, kLoadName, "Side channel interface not available [%u]\n", result);
    exit();
    Reset();
    return false;
  }
  s.sideChannel = iface;
  s.hasSideChannel = true;
  return true;
}

bool KyxservicePrivChanAPI::Load(bool* loaded, bool shimRoute, bool hubMode) {
  PrivState& s = P();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  KYX_LOG(kLogDebug, kLoadName, "Load kyxservicePriv APIs refCnt=%d\n", s.count);
  bool taken = false;
  if (s.count < 1) {
    s.hubMode = hubMode;
    s.shim = shimRoute;
    bool ok = shimRoute ? LoadAPIFromShim() : LoadAPIFromPriv(hubMode);
    if (ok) {
      s.count = 1;
      s.shim = shimRoute;
      s.hubMode = hubMode;
      taken = true;
      KYX_LOG(kLogInfo, kLoadName, "Loading %s dll ok.\n", Word(shimRoute));
    } else {
      KYX_LOG(kLogError, kLoadName, "Loading %s dll failed.\n", Word(shimRoute));
    }
    if (loaded != nullptr) *loaded = ok;
  } else if (shimRoute != s.shim) {
    KYX_LOG(kLogError, kLoadName, "Loading %s dll, but only one type of APIs supported\n",
            Word(shimRoute));
  } else if (hubMode != s.hubMode) {
    KYX_LOG(kLogError, kLoadName, "ServerInit and MultiServerInit could not be mixed.\n");
  } else {
    ++s.count;
    taken = true;
    if (loaded != nullptr) *loaded = true;
    KYX_LOG(kLogInfo, kLoadName, "Use already loaded %s dll\n", Word(shimRoute));
  }
  return taken;
}

bool KyxservicePrivChanAPI::Unload(bool* loaded) {
  PrivState& s = P();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  const char* name = "KyxservicePrivChanAPI::Unload()";
  KYX_LOG(kLogDebug, name, "Unload kyxservicePriv APIs refCnt = %d\n", s.count);
  if (s.count < 1) {
    // Nothing held: the count never goes below zero.
    return true;
  }
  if (--s.count == 0) {
    if (s.exit != nullptr) {
      if (!s.shim) {
        KYX_LOG(kLogInfo, name, "Unload JEX APIs\n");
        UnloadJEX();
      }
      KYX_LOG(kLogDebug, name, "kyxservicePriv exit.\n");
      s.exit();
    }
    Reset();
    if (loaded != nullptr) *loaded = false;
  }
  KYX_LOG(kLogDebug, name, "refCnt = %d\n", s.count);
  return true;
}

bool KyxservicePrivChanAPI::GetJexTable(VChanInterfaceEx* table) {
  PrivState& s = P();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  if (!s.hasJexTable || table == nullptr) return false;
  *table = s.jexTable;
  return true;
}

bool KyxservicePrivChanAPI::GetSideChannelInterface(KyxSideChannelInterface* iface) {
  PrivState& s = P();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  if (!s.hasSideChannel || iface == nullptr) return false;
  *iface = s.sideChannel;
  return true;
}

const KyxSideChannelInterface* KyxservicePrivChanAPI::SideChannelInterface() {
  PrivState& s = P();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  return s.hasSideChannel ? &s.sideChannel : nullptr;
}

int32_t KyxservicePrivChanAPI::RefCount() {
  PrivState& s = P();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  return s.count;
}

bool KyxservicePrivChanAPI::IsLoaded() {
  PrivState& s = P();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  return s.count > 0;
}

bool KyxservicePrivChanAPI::ShimRoute() {
  PrivState& s = P();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  return s.shim;
}

}  // namespace kyx
