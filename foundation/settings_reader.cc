/*
 * Reads typed values from one registry key and tells the owning logger when the key has changed.
 * The typed getters ask for type and size first, then fetch the data, and write to the caller's
 * variable only once everything has succeeded. A poll item on the logging thread arms the change
 * notification, waits for a burst to settle and hands the reader to its owner. Reads and polling
 * share the log mutex, which nested calls take again on the same thread, so it has to be
 * recursive.
 */
#include "foundation/settings_reader.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "platform/utf16.h"

namespace kyx {
namespace {

// Values of this many bytes or more read as absent.
constexpr uint32_t kMaxStringValueBytes = 1024;

// Re-read the settings this long after the last change of a burst.
constexpr uint32_t kSettleMs = 2000;

const char* HiveName(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::kLocalMachine:
      return "HKLM";
    case RegistryHive::kCurrentUser:
      return "HKCU";
    case RegistryHive::kClassesRoot:
      return "HKCR";
    case RegistryHive::kCurrentConfig:
      return "HKCC";
    default:
      return "";
  }
}

}  // namespace

RegSettingsReader::RegSettingsReader(Logger* owner, const std::string& keyPath, bool wow64,
                                     RegistryHive root)
    : keyPath_(keyPath), root_(root), wow64_(wow64), owner_(owner) {
  watcher_ = new PollRegWatcher(this);
  RCPtr<QXPollThread> thread = LoggerManager::GetInstance().GetPollThread();
  // Comes last because the poll thread may run the watcher at once, and its Poll uses the reader's
  // members. Without a poll thread the reader still reads but does not follow changes.
  if (thread) thread->AddItem(watcher_.get(), watcher_->GetChangeEvent(), 0);
}

RegSettingsReader::~RegSettingsReader() {
  // Done before taking the log mutex here, because a Poll that is still running needs that mutex
  // to finish.
  watcher_->RemoveFromPollThread(true);
  std::lock_guard<QXMutex> hold(GetLogMutex());
  key_.Close();
}

bool RegSettingsReader::OpenRegKey() {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  // A failed open is not remembered: the next call tries again, so a key created later is found.
  if (key_.is_open()) return true;
  uint32_t access = platform::kKeyRead | (wow64_ ? platform::kKeyWow64_32Key : 0);
  return OpenHiveKey(root_, keyPath_, access, &key_) == platform::kErrorSuccess;
}

bool RegSettingsReader::QueryValueInfo(const std::string& name, uint32_t* type, uint32_t* size,
                                       bool /*flag*/) {
  if (type == nullptr || size == nullptr) return false;
  if (!OpenRegKey()) return false;
  std::lock_guard<QXMutex> hold(GetLogMutex());
  return key_.QueryValue(name, type, nullptr, size) == platform::kErrorSuccess;
}

bool RegSettingsReader::QueryValue(const std::string& name, void* buffer, uint32_t size,
                                   bool /*flag*/) {
  if (buffer == nullptr) return false;
  if (!OpenRegKey()) return false;
  std::lock_guard<QXMutex> hold(GetLogMutex());
  uint32_t got = size;
  return key_.QueryValue(name, nullptr, buffer, &got) == platform::kErrorSuccess;
}

bool RegSettingsReader::GetString(const std::string& name, bool multiString, std::string& value,
                                  bool flag) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  uint32_t type = 0;
  uint32_t size = 0;
  if (!QueryValueInfo(name, &type, &size, flag)) return false;
  uint32_t wanted = multiString ? platform::kRegMultiSz : platform::kRegSz;
  // The size counts bytes with the terminator: 600 characters make 1202 bytes and are refused,
  // while "abc" makes 8.
  if (type != wanted || size >= kMaxStringValueBytes) return false;
  std::vector<uint8_t> data(size + 2, 0);
  // A value without data skips the read and yields an empty string with true, unlike an absent
  // value.
  if (size > 0 && !QueryValue(name, data.data(), size, flag)) return false;
  // The data are UTF-16LE code units; an odd last byte is not a character.
  std::u16string units;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  // Only one closing zero is dropped, so the zeros between the parts of a multi-string stay in the
  // text.
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  std::string text;
  if (!platform::Utf16ToUtf8(units, &text)) return false;
  value = text;
  return true;
}

bool RegSettingsReader::GetDword(const std::string& name, uint32_t* value, bool flag) {
  if (value == nullptr) return false;
  std::lock_guard<QXMutex> hold(GetLogMutex());
  uint32_t type = 0;
  uint32_t size = 0;
  if (!QueryValueInfo(name, &type, &size, flag)) return false;
  if (type != platform::kRegDword || size != sizeof(uint32_t)) return false;
  // The bytes are joined lowest first whatever the machine's own order: 2A 00 00 00 gives 42.
  uint8_t data[4] = {};
  if (!QueryValue(name, data, sizeof(data), flag)) return false;
  *value = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
           (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
  return true;
}

bool RegSettingsReader::GetBool(const std::string& name, bool* value, bool flag) {
  if (value == nullptr) return false;
  std::string text;
  if (!GetString(name, false, text, flag)) return false;
  if (strcasecmp(text.c_str(), "true") == 0) {
    *value = true;
    return true;
  }
  if (strcasecmp(text.c_str(), "false") == 0) {
    *value = false;
    return true;
  }
  return false;
}

std::string& RegSettingsReader::Describe(std::string& out, const std::string& name) {
  char path[256];
  // The 9 characters include the backslash, so "Software\X" becomes "Software\WOW6432Node\X" with
  // the caller's spelling of the prefix kept.
  if (wow64_ && strncasecmp(keyPath_.c_str(), "software\\", 9) == 0) {
    snprintf(path, sizeof(path), "%.*sWOW6432Node\\%s", 9, keyPath_.c_str(), keyPath_.c_str() + 9);
  } else {
    snprintf(path, sizeof(path), "%s", keyPath_.c_str());
  }
  // At most 255 characters, as the service's own descriptions are.
  std::string text = std::string(HiveName(root_)) + "\\" + path + "\\" + name;
  if (text.size() > 255) text.resize(255);
  // Assigned only when complete, so `out` and `name` may be the same string.
  out = text;
  return out;
}

RegSettingsReader::PollRegWatcher::PollRegWatcher(RegSettingsReader* reader)
    : QXPollItem("RegWatcher"), reader_(reader), changeEvent_(false, false) {}

// One call covers one notification, so Poll has to call this again after each event or later
// changes would go unnoticed.
bool RegSettingsReader::PollRegWatcher::Init() {
  if (!reader_->OpenRegKey()) {
    KYX_LOG(kLogError, "RegSettingsReader::PollRegWatcher::Init()", "OpenRegKey() failed");
    return false;
  }
  platform::ErrorCode result;
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    result =
        reader_->key_.NotifyChange(false, platform::kNotifyChangeLastSet, changeEvent_.GetHandle());
  }
  if (result != platform::kErrorSuccess) {
    KYX_LOG_ERROR_CODE(result, kLogError, "RegSettingsReader::PollRegWatcher::Init()",
                       "RegNotifyChangeKeyValue(0x%p) failed", static_cast<void*>(&changeEvent_));
    return false;
  }
  return true;
}

// The time-out doubles as the state: 0 means not armed yet, 2000 ms a burst in progress, infinite
// idle. Each event restarts the 2000 ms, so changes at 0, 0.5 and 1.5 s lead to one re-application
// at about 3.5 s.
bool RegSettingsReader::PollRegWatcher::Poll(bool timedOut) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  uint32_t timeout = GetTimeoutMS();
  if (timedOut && timeout != 0) {
    // The burst of changes has settled: re-apply. The owner is cleared
    // (under this mutex) before the reader can be released.
    if (reader_->owner_ != nullptr) {
      reader_->owner_->ApplySettings(RCPtr<SettingsReader>(reader_));
    }
    // No arming is needed here, because the event that began the wait already re-armed the
    // notification.
    SetTimeoutMS(kQXInfinite, true);
    return true;
  }
  if (timedOut) {
    SetTimeoutMS(kQXInfinite, true);
    return Init();
  }
  SetTimeoutMS(kSettleMs, true);
  return Init();
}

}  // namespace kyx
