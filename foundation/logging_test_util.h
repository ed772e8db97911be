// Shared pieces of the logging tests: a scratch folder, a settings source
// held in memory, registry roots of the test's own, file reading.
#ifndef KYX_FOUNDATION_LOGGING_TEST_UTIL_H_
#define KYX_FOUNDATION_LOGGING_TEST_UTIL_H_

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logger_manager.h"
#include "foundation/settings_reader.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace kyx {

// A folder of its own under the temporary folder, removed with everything
// in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/kyx-logtest-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array. If it
    // fails, path_ stays empty and the destructor removes nothing.
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::string command = "rm -rf '" + path_ + "'";
      if (system(command.c_str()) != 0) {
      }
    }
  }
  // A copy would delete the folder while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // The folder with a trailing '/', as the writers' folderPath.
  std::string Folder() const { return path_ + "/"; }

  // Names come in the order readdir gives, which is not sorted. Subfolders are listed but not
  // entered, and a folder that cannot be opened gives an empty list.
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }

 private:
  std::string path_;
};

// Reads in binary mode, so line ends arrive unchanged. A file that cannot be opened gives an empty
// string, the same as an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
inline bool FileExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
inline size_t CountOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Matches `text` against a shape: '#' one decimal digit, '%' one or more
// upper-case hex digits, '*' any run of characters (shortest first), any
// other character itself.
inline bool MatchesShape(const char* text, const char* shape) {
  // The shape must cover the whole text, not just its start.
  if (*shape == '\0') return *text == '\0';
  if (*shape == '*') {
    // Tries each remaining tail, the empty one included, until the rest of the shape fits.
    for (const char* at = text;; ++at) {
      if (MatchesShape(at, shape + 1)) return true;
      if (*at == '\0') return false;
    }
  }
  if (*shape == '%') {
    const char* at = text;
    // Takes one more digit each round and tries the rest, so a digit can be left for what follows:
    // with "1AB" and "%B", taking "1" fails and taking "1A" leaves "B", which fits.
    while ((*at >= '0' && *at <= '9') || (*at >= 'A' && *at <= 'F')) {
      ++at;
      if (MatchesShape(at, shape + 1)) return true;
    }
    return false;
  }
  // Comes after the '*' case, since '*' may still match at the end of the text while '#' and plain
  // characters need one.
  if (*text == '\0') return false;
  if (*shape == '#') return *text >= '0' && *text <= '9' && MatchesShape(text + 1, shape + 1);
  return *text == *shape && MatchesShape(text + 1, shape + 1);
}
inline bool MatchesShape(const std::string& text, const std::string& shape) {
  return MatchesShape(text.c_str(), shape.c_str());
}

// Settings held in memory: strings and DWORDs by name.
class MapSettingsReader : public SettingsReader {
 public:
  const char* GetName() override { return "MapReader"; }
  // A missing name returns false and leaves value as it was, so the caller's default survives.
  bool GetString(const std::string& name, bool, std::string& value, bool) override {
    auto it = strings.find(name);
    if (it == strings.end()) return false;
    value = it->second;
    return true;
  }
  bool GetDword(const std::string& name, uint32_t* value, bool) override {
    auto it = dwords.find(name);
    if (it == dwords.end()) return false;
    *value = it->second;
    return true;
  }
  // Looks in strings, not in dwords, and knows four spellings only. Others, such as "True" or "1",
  // are reported like a missing name.
  bool GetBool(const std::string& name, bool* value, bool) override {
    auto it = strings.find(name);
    if (it == strings.end()) return false;
    if (it->second == "true" || it->second == "TRUE") {
      *value = true;
      return true;
    }
    if (it->second == "false" || it->second == "FALSE") {
      *value = false;
      return true;
    }
    return false;
  }
  std::string& Describe(std::string& out, const std::string& name) override {
    out = "map\\" + name;
    return out;
  }

  std::map<std::string, std::string> strings;
  std::map<std::string, uint32_t> dwords;
};

// Points both registry roots at folders of the test's own for its lifetime.
class TestRegistry {
 public:
  TestRegistry() {
    setenv("KYX_REGISTRY_MACHINE_ROOT", (dir_.path() + "/machine").c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", (dir_.path() + "/user").c_str(), 1);
    mkdir((dir_.path() + "/machine").c_str(), 0700);
    mkdir((dir_.path() + "/user").c_str(), 0700);
  }
  // Removes the variables and does not restore earlier values, so do not nest two of these
  // objects. The body runs before dir_ is destroyed, so the roots stop pointing at the folder
  // before it is deleted.
  ~TestRegistry() {
    unsetenv("KYX_REGISTRY_MACHINE_ROOT");
    unsetenv("KYX_REGISTRY_USER_ROOT");
  }
  const std::string& path() const { return dir_.path(); }

  static platform::ErrorCode SetString(const std::string& key, const std::string& name,
                                       const std::string& value) {
    std::u16string wide;
    platform::Utf8ToUtf16(value, &wide);
    // The terminating null is part of the stored data. With the low byte first, "A" becomes 41 00
    // 00 00.
    wide.push_back(u'\0');
    std::vector<uint8_t> data;
    for (char16_t unit : wide) {
      data.push_back(static_cast<uint8_t>(unit & 0xFF));
      data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return Set(key, name, platform::kRegSz, data);
  }
  static platform::ErrorCode SetDword(const std::string& key, const std::string& name,
                                      uint32_t value) {
    // Low byte first: 2000 (0x7D0) is stored as D0 07 00 00.
    std::vector<uint8_t> data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(value >> 16),
                                 static_cast<uint8_t>(value >> 24)};
    return Set(key, name, platform::kRegDword, data);
  }
  // Writes below the machine root only. If the key cannot be created, that error is returned and
  // no value is written.
  static platform::ErrorCode Set(const std::string& key, const std::string& name, uint32_t type,
                                 const std::vector<uint8_t>& data) {
    platform::RegistryKey opened;
    platform::ErrorCode result = platform::RegistryKey::Create(
        platform::RegistryRoot::kMachine, key, platform::kKeyAllAccess, &opened);
    if (result != platform::kErrorSuccess) return result;
    return opened.SetValue(name, type, data);
  }

 private:
  ScratchDir dir_;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_LOGGING_TEST_UTIL_H_
