// Named settings (text, 32-bit number, boolean) from one source, and the
// registry source that watches its key for changes.
//
// A Logger (logger_manager.h) applies every reader's settings when it starts
// and again whenever the reader reports a change. RegSettingsReader reads one
// registry key through a handle it opens once and keeps; its watcher, a poll
// item on the logging poll thread, arms the registry's change notification
// and, 2000 ms after the last change of a burst, hands the reader back to its
// owner (Logger::ApplySettings).
//
// Threads: reads run on the thread that applies the settings (the one that
// starts the logger, and the logging poll thread after a change); both hold
// the log mutex. Reading never logs; only arming the notification does.
#ifndef KYX_FOUNDATION_SETTINGS_READER_H_
#define KYX_FOUNDATION_SETTINGS_READER_H_

#include <cstdint>
#include <string>

#include "foundation/poll_thread.h"
#include "foundation/qx_event.h"
#include "foundation/rc_object.h"
#include "foundation/registry_value.h"
#include "platform/registry.h"

namespace kyx {

class Logger;

// The abstract source of named settings. The final bool of the getters is
// passed as true by every caller and has no effect.
class SettingsReader : public RCObject {
 public:
  // The registry reader returns false; nothing calls it.
  virtual bool IsVolatile() { return false; }
  // The kind of source ("RegistryReader"); used as the function name of the
  // settings change lines.
  virtual const char* GetName() = 0;
  // A string value (a multi-string when multiString) of under 1024 bytes,
  // without its terminating zero, into `value`. False, leaving `value`
  // unchanged, when absent, of another type or too large.
  virtual bool GetString(const std::string& name, bool multiString, std::string& value,
                         bool flag) = 0;
  // A 32-bit number. False, leaving *value unchanged, when absent or of
  // another type; value must not be null.
  virtual bool GetDword(const std::string& name, uint32_t* value, bool flag) = 0;
  // A string "true" or "false" in any case; any other text or type reads as
  // absent (false, *value unchanged).
  virtual bool GetBool(const std::string& name, bool* value, bool flag) = 0;
  // Where the named value is read from, for log lines.
  virtual std::string& Describe(std::string& out, const std::string& name) = 0;

 protected:
  ~SettingsReader() override = default;
};

class RegSettingsReader : public SettingsReader {
 public:
  // Reads `keyPath` below `root`. Starts watching the key at once: the
  // watcher goes onto the logging poll thread (started when needed) with a
  // time-out of 0, so that its first run arms the notification. `owner`
  // (not owned) receives the reader after every change; it may be null.
  RegSettingsReader(Logger* owner, const std::string& keyPath, bool wow64, RegistryHive root);

  const char* GetName() override { return "RegistryReader"; }
  bool GetString(const std::string& name, bool multiString, std::string& value, bool flag) override;
  bool GetDword(const std::string& name, uint32_t* value, bool flag) override;
  bool GetBool(const std::string& name, bool* value, bool flag) override;
  // "HKLM\<key path>\<name>" (HKCU, HKCR, HKCC; an empty hive name for any
  // other root), at most 255 characters; with the WOW64 flag a key path that
  // starts with "software\" shows "WOW6432Node\" after those 9 characters.
  std::string& Describe(std::string& out, const std::string& name) override;

  // Opens the key on first use and keeps it; true when it is open.
  virtual bool OpenRegKey();
  // The value's type and data size. Both pointers must be set.
  virtual bool QueryValueInfo(const std::string& name, uint32_t* type, uint32_t* size, bool flag);
  // Up to `size` bytes of the value's data into `buffer`.
  virtual bool QueryValue(const std::string& name, void* buffer, uint32_t size, bool flag);

  // The owner is told nothing more after this (its shut-down calls it).
  void DetachOwner() { owner_ = nullptr; }

  // The watcher: the poll item "RegWatcher" whose event the registry's
  // change notification sets.
  class PollRegWatcher : public QXPollItem {
   public:
    explicit PollRegWatcher(RegSettingsReader* reader);
    // Arms the notification once for a change of a value of the key itself
    // (not of its subkeys). Logs "OpenRegKey() failed" or
    // "RegNotifyChangeKeyValue(0x%p) failed" and returns false on failure.
    bool Init();
    // First run (time-out 0): arm. Event: re-arm and wait 2000 ms more. Time
    // out of the 2000 ms: re-apply the owner's settings. Holds the log mutex.
    bool Poll(bool timedOut) override;
    QXEvent* GetChangeEvent() { return &changeEvent_; }

   private:
    friend class RegSettingsReader;
    RegSettingsReader* reader_;  // owns this watcher
    QXEvent changeEvent_;
  };

 protected:
  // Takes the watcher out of the poll thread (waiting if it runs), then
  // closes the key.
  ~RegSettingsReader() override;

 private:
  std::string keyPath_;
  RegistryHive root_;
  bool wow64_;
  RCPtr<PollRegWatcher> watcher_;
  platform::RegistryKey key_;
  Logger* owner_;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_SETTINGS_READER_H_
