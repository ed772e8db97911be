/*
 * Locates the overlay service library through the machine registry, checks its path, opens it and
 * resolves its two entry points. Load either completes all of these steps or leaves the module
 * without a handle, and the destructor closes what a successful Load opened.
 */
#include "hosts/overlay/loader.h"

#include <dlfcn.h>

#include <vector>

#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace kyx::overlay_host {

bool RegisteredOverlayService(std::string* path) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(platform::RegistryRoot::kMachine, kOverlayHostKey,
                                  platform::kKeyRead, &key) != 0) {
    return false;
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue("dll", &type, &data) != 0 ||
      (type != platform::kRegSz && type != platform::kRegExpandSz) || data.size() % 2 != 0) {
    return false;
  }
  std::u16string wide;
  // The value holds little-endian UTF-16, so bytes 0x41 0x00 give "A". Stored strings may include
  // their terminator, hence the stop at the first zero unit.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    wide.push_back(c);
  }
  return platform::Utf16ToUtf8(wide, path);
}

bool ServiceModule::Load(std::string* why) {
  if (!RegisteredOverlayService(&path_) || path_.empty()) {
    *why = "no service library registered under the machine's overlay host key";
    return false;
  }
  std::string resolved, untrusted;
  if (!platform::IsTrustedModulePath(path_, &resolved, &untrusted)) {
    *why = "refused service library \"" + path_ + "\": " + untrusted;
    return false;
  }
  // Opens the resolved path that the check returned, not the registered text.
  void* handle = dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    *why = "cannot open \"" + resolved + "\": " + (error != nullptr ? error : "unknown");
    return false;
  }
  // POSIX: a data pointer from dlsym converts to a function pointer.
  *reinterpret_cast<void**>(&init) = dlsym(handle, "KYXOverlayHostPlugin_Init");
  *reinterpret_cast<void**>(&exit) = dlsym(handle, "KYXOverlayHostPlugin_Exit");
  if (init == nullptr || exit == nullptr) {
    // Cleared before the library is closed, since a pointer that was found would otherwise refer
    // to unloaded code.
    init = nullptr;
    exit = nullptr;
    dlclose(handle);
    *why = "\"" + resolved + "\" lacks KYXOverlayHostPlugin_Init or KYXOverlayHostPlugin_Exit";
    return false;
  }
  handle_ = handle;
  return true;
}

ServiceModule::~ServiceModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace kyx::overlay_host
