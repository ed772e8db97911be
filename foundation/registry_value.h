// Reading a registry value named by one path string.
//
// A path names a value as hive, key and value name separated by '\' or '/':
// "HKLM\SOFTWARE\Tarvex, Inc.\Tarvex WZN\logLevel". The first element is
// the hive, by its long or short name in any letter case, matched as a
// whole word ("HKEY_LOCAL_MACHINE" or "HKLM", "HKEY_CURRENT_USER" or "HKCU",
// "HKEY_CLASSES_ROOT" or "HKCR", "HKEY_CURRENT_CONFIG" or "HKCC",
// "HKEY_USERS" or "HKU"); what lies between it and the last separator is
// the key; the part after the last separator is the value name (empty: the
// key's default value).
#ifndef KYX_FOUNDATION_REGISTRY_VALUE_H_
#define KYX_FOUNDATION_REGISTRY_VALUE_H_

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/registry.h"

namespace kyx {

// The registry hives a path can name. kNone: take the hive from the path.
enum class RegistryHive {
  kNone,
  kLocalMachine,   // the machine store
  kCurrentUser,    // the calling user's store
  kClassesRoot,    // "Software\Classes" of the user's store, then the machine's
  kCurrentConfig,  // "System\CurrentControlSet\Hardware Profiles\Current" of the machine store
  kUsers,          // other users' stores: not reachable here (opens fail with 2)
};

// The hive an element names as a whole word (any letter case); kNone when
// it names none (also for an empty element).
RegistryHive ParseRegistryHive(const std::string& element);

// Opens `key` (elements separated by '\' or '/') below a hive.
// kErrorFileNotFound when it does not exist (always for kUsers),
// kErrorInvalidParameter for kNone; otherwise the platform's result.
platform::ErrorCode OpenHiveKey(RegistryHive hive, const std::string& key, uint32_t access,
                                platform::RegistryKey* out);

// Splits `path` into key and value name; with root kNone the hive comes from
// the first element (false when there is no separator or no hive of that
// name). *hive receives the hive to open.
bool ParseRegistryPath(RegistryHive root, const char* path, RegistryHive* hive, std::string* key,
                       std::string* valueName);

namespace StringUtils {

// Reads the value that `path` names (below `root`, or below the hive the
// path begins with when root is kNone; with the 32-bit view when wow32) and
// converts it to text into *value: strings (1, 2, 7) up to their first zero
// (no expansion; the first string of a multi-string); binary (3) as
// lower-case hex bytes separated by blanks ("0a ff"); DWORD (4) and QWORD
// (11) as signed decimals; any other type as an empty text. False when the
// path names no hive, the key or value cannot be read. A null value only
// tests that the value can be read.
bool RegistryValue(RegistryHive root, const char* path, bool wow32, std::string* value);

// The value as text, empty when it cannot be read (64-bit view).
std::string GetRegistryValue(const char* path);
std::string GetRegistryValue(RegistryHive root, const char* path);

// The same with the 32-bit view when the process runs under WOW64 (never
// here: a native process reads its own view).
std::string GetRegistryValueWow64(const char* path);
bool RegistryValueWow64(const char* path, std::string* value);

}  // namespace StringUtils
}  // namespace kyx

#endif  // KYX_FOUNDATION_REGISTRY_VALUE_H_
