/*
 * Turns a path string into a registry read and the raw data into text. ParseRegistryPath splits
 * the path into hive, key and value name, OpenHiveKey maps the hive to a machine or user store,
 * and ValueText converts the bytes by their type. RegistryValue runs these steps in order and
 * stops at the first failure; the remaining readers are thin wrappers that choose the root, the
 * view or how a failure is reported.
 */
#include "foundation/registry_value.h"

#include <strings.h>

#include <cstdio>
#include <vector>

#include "foundation/process_utils.h"
#include "foundation/string_utils.h"
#include "platform/utf16.h"

namespace kyx {
namespace {

struct HiveName {
  const char* longName;
  const char* shortName;
  RegistryHive hive;
};

constexpr HiveName kHiveNames[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", RegistryHive::kLocalMachine},
    {"HKEY_CURRENT_USER", "HKCU", RegistryHive::kCurrentUser},
    {"HKEY_CLASSES_ROOT", "HKCR", RegistryHive::kClassesRoot},
    {"HKEY_CURRENT_CONFIG", "HKCC", RegistryHive::kCurrentConfig},
    {"HKEY_USERS", "HKU", RegistryHive::kUsers},
};

// Paths may use either separator, but the stores are opened with backslashes. The key is taken by
// value, so the caller's string is unchanged.
std::string PlatformKeyPath(std::string key) {
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  return key;
}

// Joins byte pairs, low byte first, up to the first zero unit: 41 00 42 00 00 00 gives "AB". An
// odd last byte is ignored, data without a terminator is read to its end, and a failed conversion
// gives an empty text.
std::string Utf16BytesToText(const std::vector<uint8_t>& data) {
  std::u16string wide;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    wide.push_back(c);
  }
  std::string text;
  if (!platform::Utf16ToUtf8(wide, &text)) return std::string();
  return text;
}

// Data shorter than the requested width counts as zero in the upper bytes, so 10 27 gives 0x2710 =
// 10000. Widening each byte before the shift keeps the upper half of a QWORD.
uint64_t LittleEndian(const std::vector<uint8_t>& data, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes && i < data.size(); ++i) value |= uint64_t{data[i]} << (8 * i);
  return value;
}

std::string ValueText(uint32_t type, const std::vector<uint8_t>& data) {
  switch (type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
    case platform::kRegMultiSz:
      return Utf16BytesToText(data);
    case platform::kRegBinary: {
      std::string text;
      // Two hex digits and the terminator need three of these four bytes.
      char byte[4];
      for (size_t i = 0; i < data.size(); ++i) {
        snprintf(byte, sizeof(byte), "%02x", data[i]);
        if (i != 0) text += ' ';
        text += byte;
      }
      return text;
    }
    case platform::kRegDword:
      // The cast to a signed type makes FF FF FF FF read as -1, not 4294967295.
      return StringUtils::Format("%d", static_cast<int32_t>(LittleEndian(data, 4)));
    case platform::kRegQword:
      return StringUtils::Format("%lld", static_cast<long long>(LittleEndian(data, 8)));
    default:
      return std::string();
  }
}

}  // namespace

RegistryHive ParseRegistryHive(const std::string& element) {
  // Whole-word match: a prefix such as "HK", or an empty element, names no
  // hive.
  for (const HiveName& name : kHiveNames) {
    if (strcasecmp(element.c_str(), name.longName) == 0 ||
        strcasecmp(element.c_str(), name.shortName) == 0) {
      return name.hive;
    }
  }
  return RegistryHive::kNone;
}

platform::ErrorCode OpenHiveKey(RegistryHive hive, const std::string& key, uint32_t access,
                                platform::RegistryKey* out) {
  std::string path = PlatformKeyPath(key);
  switch (hive) {
    case RegistryHive::kLocalMachine:
      return platform::RegistryKey::Open(platform::RegistryRoot::kMachine, path, access, out);
    case RegistryHive::kCurrentUser:
      return platform::RegistryKey::Open(platform::RegistryRoot::kUser, path, access, out);
    case RegistryHive::kClassesRoot: {
      std::string classes = "Software\\Classes\\" + path;
      platform::ErrorCode result =
          platform::RegistryKey::Open(platform::RegistryRoot::kUser, classes, access, out);
      // Only a key missing from the user's store leads to the machine's store. Another failure,
      // such as denied access, is returned as it is, so a user key that exists but cannot be
      // opened is not hidden by the machine's.
      if (result != platform::kErrorFileNotFound) return result;
      return platform::RegistryKey::Open(platform::RegistryRoot::kMachine, classes, access, out);
    }
    case RegistryHive::kCurrentConfig:
      return platform::RegistryKey::Open(
          platform::RegistryRoot::kMachine,
          "System\\CurrentControlSet\\Hardware Profiles\\Current\\" + path, access, out);
    case RegistryHive::kUsers:
      return platform::kErrorFileNotFound;
    case RegistryHive::kNone:
      break;
  }
  return platform::kErrorInvalidParameter;
}

bool ParseRegistryPath(RegistryHive root, const char* path, RegistryHive* hive, std::string* key,
                       std::string* valueName) {
  if (path == nullptr) return false;
  std::string rest(path);
  RegistryHive chosen = root;
  // With an explicit root the whole path lies below that hive, and a leading "HKLM" would be
  // treated as an ordinary key element.
  if (root == RegistryHive::kNone) {
    size_t separator = rest.find_first_of("/\\");
    if (separator == std::string::npos) return false;
    chosen = ParseRegistryHive(rest.substr(0, separator));
    if (chosen == RegistryHive::kNone) return false;
    rest = rest.substr(separator + 1);
  }
  size_t last = rest.find_last_of("/\\");
  // The outputs are written only after the checks above, so a false return leaves them untouched.
  // For "HKLM\SOFTWARE\App\level" rest is now "SOFTWARE\App\level" and the key becomes
  // "SOFTWARE\App"; for "HKLM\level" the key is empty, meaning the hive's own root.
  if (hive != nullptr) *hive = chosen;
  if (key != nullptr) *key = last == std::string::npos ? std::string() : rest.substr(0, last);
  if (valueName != nullptr) *valueName = StringUtils::GetFileName(rest);
  return true;
}

namespace StringUtils {

bool RegistryValue(RegistryHive root, const char* path, bool wow32, std::string* value) {
  RegistryHive hive = RegistryHive::kNone;
  std::string key;
  std::string valueName;
  if (!ParseRegistryPath(root, path, &hive, &key, &valueName)) return false;
  uint32_t access = platform::kKeyQueryValue | (wow32 ? platform::kKeyWow64_32Key : 0);
  platform::RegistryKey opened;
  if (OpenHiveKey(hive, key, access, &opened) != platform::kErrorSuccess) return false;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (opened.QueryValue(valueName, &type, &data) != platform::kErrorSuccess) return false;
  // A value of an unhandled type still returns true with an empty text, so this result can tell it
  // from a value that could not be read. On failure *value keeps its old content.
  if (value != nullptr) *value = ValueText(type, data);
  return true;
}

std::string GetRegistryValue(const char* path) {
  return GetRegistryValue(RegistryHive::kNone, path);
}

std::string GetRegistryValue(RegistryHive root, const char* path) {
  std::string value;
  // An unreadable value and an empty one look the same to the caller here; use RegistryValue where
  // the difference matters.
  if (!RegistryValue(root, path, false, &value)) return std::string();
  return value;
}

bool RegistryValueWow64(const char* path, std::string* value) {
  // The view follows the process: the 32-bit flag is added only when IsWow64 reports true.
  return RegistryValue(RegistryHive::kNone, path, ProcessUtils::IsWow64(), value);
}

std::string GetRegistryValueWow64(const char* path) {
  std::string value;
  if (!RegistryValueWow64(path, &value)) return std::string();
  return value;
}

}  // namespace StringUtils
}  // namespace kyx
