/*
 * Builds the paths of the machine-wide, product and user data folders. The machine-wide base comes
 * from the registry value if AppDataPathValue can read it, otherwise from the environment or the
 * built-in default; the maker's and product's folders are then added and created. Each step passes
 * a null up when a folder is unavailable. The registry path is cached under the product-state
 * lock, which each ProductState call releases before it returns, so these calls never nest it.
 */
#include "lib/misc/app_data.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/misc/w32util.h"
#include "lib/string/str.h"
#include "lib/user/userlock.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

constexpr char kProductName[] = "Tarvex Orlenta Qiro";
constexpr char kMakerFolder[] = "Tarvex";
constexpr char kDefaultCommonAppData[] = "/etc/kyxservice";

// The product key's path, built once under the product-state lock.
std::atomic<MXUserRWLock*> gProductStateLock{nullptr};
char* gRegistryPath = nullptr;

MXUserRWLock* ProductStateLock() {
  return MXUser_CreateRWLockOnce(&gProductStateLock, "productStateLock", 0xFF000000);
}

std::string AppDataPathValue() {
  using kyx::platform::RegistryKey;
  RegistryKey key;
  // Any failure from here on, a wrong value type included, gives an empty string, which makes the
  // caller fall back to the environment.
  if (RegistryKey::Open(kyx::platform::RegistryRoot::kMachine, ProductState_GetRegistryPath(),
                        kyx::platform::kKeyRead | kyx::platform::kKeyWow64_32Key,
                        &key) != kyx::platform::kErrorSuccess) {
    return "";
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue("AppDataPath", &type, &data) != kyx::platform::kErrorSuccess ||
      (type != kyx::platform::kRegSz && type != kyx::platform::kRegExpandSz)) {
    return "";
  }
  // Registry strings are UTF-16, two bytes a unit, and an odd last byte is dropped: 5 bytes give 2
  // units. Stored terminators are stripped below, as they would otherwise end up inside the path.
  std::u16string wide(data.size() / 2, u'\0');
  memcpy(wide.data(), data.data(), wide.size() * 2);
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  std::string text;
  if (!kyx::platform::Utf16ToUtf8(wide, &text)) return "";
  return text;
}

}  // namespace

const char* ProductState_GetName() {
  MXUserRWLock* lock = ProductStateLock();
  MXUser_AcquireForRead(lock);
  const char* name = kProductName;
  MXUser_ReleaseRWLock(lock);
  return name;
}

const char* ProductState_GetFolderName() {
  return ProductState_GetName();
}

const char* ProductState_GetRegistryPath() {
  MXUserRWLock* lock = ProductStateLock();
  // The write lock is taken even for reading, since the first caller builds the string. It is not
  // freed or replaced afterwards, so the pointer stays good once the lock is released.
  MXUser_AcquireForWrite(lock);
  if (gRegistryPath == nullptr) {
    gRegistryPath = Str_SafeAsprintf(nullptr, "SOFTWARE\\Tarvex, Inc.\\%s", kProductName);
  }
  const char* path = gRegistryPath;
  MXUser_ReleaseRWLock(lock);
  return path;
}

char* Util_GetCommonAppDataPath() {
  std::string base = AppDataPathValue();
  if (base.empty()) {
    const char* env = getenv("KYX_COMMON_APPDATA_DIR");
    base = (env != nullptr && env[0] != '\0') ? env : kDefaultCommonAppData;
    // Only the fallback base is ensured here; a base named by the registry value goes straight to
    // the maker's folder.
    if (!File_EnsureDirectory(base.c_str())) return nullptr;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string folder = base + "/" + kMakerFolder;
  if (!File_EnsureDirectory(folder.c_str())) return nullptr;
  return Util_SafeStrdup(folder.c_str());
}

char* Util_GetCommonAppDataFilePath(const char* fileName) {
  char* folder = Util_GetCommonAppDataPath();
  // One test serves two cases: a missing folder returns null, and a null fileName hands the folder
  // string itself to the caller.
  if (folder == nullptr || fileName == nullptr) return folder;
  char* path = Str_SafeAsprintf(nullptr, "%s/%s", folder, fileName);
  free(folder);
  return path;
}

char* Util_GetProductAppDataFilePath(const char* fileName) {
  char* folder = Util_GetCommonAppDataPath();
  if (folder == nullptr) return nullptr;
  char* product = Str_SafeAsprintf(nullptr, "%s/%s", folder, ProductState_GetFolderName());
  free(folder);
  // The folder string is already freed here, so product is the one string left to free on failure.
  if (!File_EnsureDirectory(product)) {
    free(product);
    return nullptr;
  }
  if (fileName == nullptr) return product;
  char* path = Str_SafeAsprintf(nullptr, "%s/%s", product, fileName);
  free(product);
  return path;
}

char* Util_GetUserAppDataFilePath(const char* fileName) {
  char* folder = W32Util_GetAppDataPath();
  if (folder == nullptr || fileName == nullptr) return folder;
  char* path = File_PathJoin(folder, fileName);
  free(folder);
  return path;
}
