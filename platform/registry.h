// The registry: a persistent store of keys and typed values under two roots.
//
// kMachine holds the machine's settings (default folder
// /etc/kyxservice/registry, or $KYX_REGISTRY_MACHINE_ROOT); kUser the
// calling user's (default $XDG_CONFIG_HOME/kyxservice/registry, with
// ~/.config when XDG_CONFIG_HOME is unset, or $KYX_REGISTRY_USER_ROOT). The
// environment is read at every open, so a test can point each case at its
// own folder.
//
// Key paths are names separated by '\'; names compare without regard to
// ASCII case and keep the case they were created with. Empty path elements
// are ignored ("A\B\" is "A\B"); the empty path is the root itself. Value
// names compare the same way; the empty name is the key's default value.
// Value data are bytes; strings (kRegSz, kRegExpandSz, kRegMultiSz) are
// UTF-16LE, normally with their terminating zero(s) included, and are kept
// byte for byte. 32- and 64-bit views are one store.
//
// Writes by several threads and processes are serialised by a lock file and
// land atomically (a write either happened completely or not at all).
//
// Writing into kMachine, and into kUser's "Software\Policies" subtree, is
// refused with kErrorAccessDenied unless the caller runs as root. (A private
// machine root given by $KYX_REGISTRY_MACHINE_ROOT whose folder belongs to
// the caller is the caller's own and may be written by it: that is how tests
// build their stores.) A store that someone other than its owner (and root)
// could write is refused for reading and writing with kErrorAccessDenied.
//
// A store file that cannot be parsed gives kErrorBadDb on every operation
// and is never overwritten; DescribeStoreProblem tells where it is broken.
//
// Results are the error numbers of platform/error.h: kErrorSuccess,
// kErrorFileNotFound (no such key or value), kErrorAccessDenied,
// kErrorInvalidHandle (key not open), kErrorInvalidParameter,
// kErrorMoreData, kErrorNoMoreItems, kErrorKeyDeleted (the open key was
// deleted), kErrorBadDb.
#ifndef KYX_PLATFORM_REGISTRY_H_
#define KYX_PLATFORM_REGISTRY_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/waitable.h"

namespace kyx::platform {

enum class RegistryRoot { kMachine, kUser };

// Value types.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// Access masks (the 32-bit-view flag is accepted and has no effect).
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;
inline constexpr uint32_t kKeyWow64_32Key = 0x0200;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;

// Change-notification filters.
inline constexpr uint32_t kNotifyChangeName = 0x1;     // subkeys added or removed
inline constexpr uint32_t kNotifyChangeLastSet = 0x4;  // values set or deleted

// Limits: a key name element of at most 255 bytes, a value name of at most
// 16383 bytes, value data of at most 1 MiB.
inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;
inline constexpr size_t kMaxValueSize = 1u << 20;

// The folder that holds `root`'s store now (after the environment).
std::string RegistryRootPath(RegistryRoot root);

// Empty when `root`'s store is readable; otherwise a sentence naming the
// file and what is wrong with it (for a person to read).
std::string DescribeStoreProblem(RegistryRoot root);

// An open key. Movable, not copyable; closing (destruction or Close) also
// cancels the change notifications armed on it.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey();
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens the existing key `path` below `root` with `access`.
  // kErrorFileNotFound when it does not exist.
  static ErrorCode Open(RegistryRoot root, std::string_view path, uint32_t access,
                        RegistryKey* out);
  // Opens `path`, creating it and any missing parents. *created (when not
  // null) tells whether the key was new. Needs write access to the store.
  static ErrorCode Create(RegistryRoot root, std::string_view path, uint32_t access,
                          RegistryKey* out, bool* created = nullptr);
  // The same, relative to this key.
  ErrorCode OpenSubKey(std::string_view path, uint32_t access, RegistryKey* out) const;
  ErrorCode CreateSubKey(std::string_view path, uint32_t access, RegistryKey* out,
                         bool* created = nullptr) const;

  bool is_open() const { return open_; }
  RegistryRoot root() const { return root_; }
  // The key's path below its root as it was opened (elements joined by '\').
  const std::string& path() const { return path_; }
  void Close();

  // Reads value `name`. type and size may be null; data may be null only
  // with size (then *size receives the data size). With data, *size is the
  // buffer size on entry and the data size on return; a buffer too small
  // gives kErrorMoreData with the needed size in *size (and nothing copied).
  ErrorCode QueryValue(std::string_view name, uint32_t* type, void* data, uint32_t* size) const;
  // The whole value into *type and *data.
  ErrorCode QueryValue(std::string_view name, uint32_t* type, std::vector<uint8_t>* data) const;
  // Creates or replaces value `name`. Needs kKeySetValue.
  ErrorCode SetValue(std::string_view name, uint32_t type, std::span<const uint8_t> data);
  ErrorCode DeleteValue(std::string_view name);
  // Deletes subkey `path`, which must have no subkeys of its own
  // (kErrorAccessDenied otherwise).
  ErrorCode DeleteKey(std::string_view path);
  // Deletes subkey `path` with everything below it.
  ErrorCode DeleteTree(std::string_view path);

  // The name of subkey number `index` in case-insensitive name order;
  // kErrorNoMoreItems past the last one.
  ErrorCode EnumKey(uint32_t index, std::string* name) const;
  // Value number `index` in the order the values were first set;
  // kErrorNoMoreItems past the last one. type and data may be null.
  ErrorCode EnumValue(uint32_t index, std::string* name, uint32_t* type,
                      std::vector<uint8_t>* data) const;

  // Sets `event` once, the next time the key changes as `filter` says
  // (kNotifyChangeName, kNotifyChangeLastSet, or both), counting changes in
  // its subkeys when `subtree`, whichever process made them; also when the
  // key is deleted. The request is used up when it fires; arm it again for
  // the next change. kErrorInvalidHandle when `event` is not an event.
  ErrorCode NotifyChange(bool subtree, uint32_t filter, Handle event);

 private:
  bool open_ = false;
  RegistryRoot root_ = RegistryRoot::kMachine;
  std::string path_;
  uint32_t access_ = 0;
  uint64_t id_ = 0;  // names this key's notification requests
};

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_REGISTRY_H_
