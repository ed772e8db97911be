// The logger manager and its loggers.
//
// A process has one LoggerManager (created on first use, never destroyed;
// shut-down empties it). It owns the named loggers, knows the default logger
// that WriteLog (log.h) writes through, and owns the logging poll thread
// "Logger" (thread "QXPoll-Logger"), whose lock is the log mutex: writers
// flush there, old log files are deleted there, registry settings are
// watched there.
//
// A Logger has a level, a clock for its time stamps, at most one writer of
// each LogWriterType and a list of settings readers whose settings it applies
// at start and again whenever a reader reports a change. Settings keys (read
// from each reader in this order):
//   "logLevel" (level name), "useLocalTime" and "enableBuffering" ("TRUE"/
//   "FALSE"), "logEnabled", "logDirectory", "logMaxDaysKept",
//   "logMaxFileSizeMB", "logMaxRollingFiles" (file writer), "logToSyslog",
//   "logRemoteAddress", "logRemotePort" (syslog writer), "logToDebugView",
//   "logToStdout", "logToStderr". Booleans are "true"/"false" in any case,
//   numbers DWORD values; a value of another type reads as absent.
//
// Threads: every operation takes the log mutex itself (it is recursive);
// Write, Log, WriteToWriter and WriteWithError expect the caller to hold it.
// Shut-down detaches everything under the mutex and closes the writers
// outside it.
#ifndef KYX_FOUNDATION_LOGGER_MANAGER_H_
#define KYX_FOUNDATION_LOGGER_MANAGER_H_

#include <cstdarg>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/log_writer.h"
#include "foundation/no_destructor.h"
#include "foundation/poll_thread.h"
#include "foundation/rc_object.h"
#include "foundation/settings_reader.h"

namespace kyx {

// How long shut-down waits for the logging poll thread to end.
inline constexpr uint32_t kLoggerShutdownWaitMs = 5000;

class Logger : public LoggerBase {
 public:
  Logger(const std::string& name, const std::string& baseName);

  // Creates a registry settings reader for `keyPath` below `hive`, which
  // watches the key and calls ApplySettings with itself after every change.
  // False for an empty path.
  bool AddRegistrySettings(const std::string& keyPath, RegistryHive hive);

  // A new writer of `type`, owned by this logger, not yet opened. Empty
  // after the start, for a type already present or outside 0 to 5.
  RCPtr<LogWriter> AddWriter(LogWriterType type);
  RCPtr<LogWriter> GetWriter(LogWriterType type);

  // Applies one reader (general, file, syslog, debugger, stdout, stderr
  // settings in this order). An empty reader does nothing.
  void ApplySettings(RCPtr<SettingsReader> reader);

  // Applies every reader, opens every writer and, when at least one opened,
  // starts the logger and writes the four start-up lines. False (logger not
  // started; a later call may try again) when no writer opened.
  bool Start();

  // Takes the writers and readers out of the logger and closes the writers
  // (outside the mutex). Returns true.
  bool Shutdown();

  // Caller holds the log mutex.
  void Write(const char* functionName, int level, const char* format, va_list args) override;
  void WriteWithError(uint32_t errorCode, const char* functionName, int level, const char* format,
                      va_list args) override;
  void Log(const char* functionName, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void WriteToWriter(LogWriter* writer, const char* functionName, int level, const char* format,
                     va_list args);

  const char* GetLevelName() const { return LogLevelName(level); }
  void LogStartupInfo();

  const std::string& GetName() const { return name_; }
  const std::string& GetBaseName() const { return baseName_; }
  bool UsesLocalTime() const { return useLocalTime_; }
  bool AcceptsNewWriters() const { return acceptsNewWriters_; }
  const std::string& GetLevelSource() const { return levelSource_; }

 protected:
  ~Logger() override;

 private:
  friend class LoggerManager;
  // Moves the writers and readers out of the logger (readers forget it).
  void DetachInto(std::vector<RCPtr<LogWriter>>* writers,
                  std::vector<RCPtr<SettingsReader>>* readers);
  void ApplyGeneralSettings(SettingsReader* reader);
  void ApplyWriterSettings(SettingsReader* reader, LogWriterType type, const char* key,
                           const char* tag);
  bool IsDefault();

  std::map<int, RCPtr<LogWriter>> writers_;
  std::list<RCPtr<SettingsReader>> settingsReaders_;
  const std::string name_;
  const std::string baseName_;
  std::string levelSource_;
  bool useLocalTime_ = true;
  bool acceptsNewWriters_ = true;
};

class LoggerManager {
 public:
  // The singleton, created on first use (safe against concurrent first
  // uses).
  static LoggerManager& GetInstance();

  // A new logger entered under `name` (made the default logger when asked);
  // empty when the name is empty or taken.
  static RCPtr<Logger> CreateLogger(const std::string& name, const std::string& baseName,
                                    bool makeDefault);
  // The default logger, or empty.
  static RCPtr<Logger> GetDefaultLogger();
  // The same for a caller that holds the log mutex (the log call).
  static RCPtr<LoggerBase> DefaultLoggerLocked();

  RCPtr<Logger> AddLogger(const std::string& name, const std::string& baseName, bool makeDefault);
  // Sets the default logger and gLogLevel (its level when started, else 0).
  bool SetDefaultLogger(RCPtr<Logger> logger);
  RCPtr<Logger> FindLogger(const std::string& name);
  bool HasLogger(const std::string& name);

  // The logging poll thread, its scheduler started when it is not running.
  RCPtr<QXPollThread> GetPollThread();

  // Writes the buffered lines of every writer now (WritePending), under the
  // log mutex. Runs when the process exits and when the library is
  // unloaded, so that no line is lost by a caller that never shut logging
  // down; logging stays up.
  void WriteAllPending();

  // Stops the poll thread (waiting at most kLoggerShutdownWaitMs, with the
  // caller's hold on the log mutex given up meanwhile), removes its items,
  // empties the manager (gLogLevel 0) and shuts every logger down outside
  // the mutex. Safe from any thread, also from the poll thread itself (from
  // a writer or a fatal stop): objects whose code may still be on the
  // calling stack are kept until the next shut-down from another thread.
  void Shutdown();

  // The count of InitServiceLogger users (AddServiceLoggerUser,
  // ShutdownLogger). DropUser returns true when none is left.
  void AddUser();
  bool DropUser();

  // Held across InitServiceLogger and across the last user's drop and
  // shut-down, so that a new user never sets up against a logger that a
  // pending shut-down then removes. Taken before the log mutex.
  std::mutex& ServiceSetupMutex() { return serviceSetupMutex_; }

  virtual ~LoggerManager();

 private:
  friend class NoDestructor<LoggerManager>;
  LoggerManager();

  RCPtr<Logger> defaultLogger_;
  std::map<std::string, RCPtr<Logger>> loggers_;
  RCPtr<QXPollThread> pollThread_;
  // Loggers detached by a shut-down that could not safely release them yet.
  std::vector<RCPtr<Logger>> deferred_;
  std::vector<RCPtr<LogWriter>> deferredWriters_;
  std::vector<RCPtr<SettingsReader>> deferredReaders_;
  int serviceUsers_ = 0;
  std::mutex serviceSetupMutex_;
  // Shut-downs in progress (under the log mutex).
  int shuttingDown_ = 0;
};

// Registers one more user of the service's logging (InitServiceLogger does).
void AddServiceLoggerUser();

// Ends one user's logging: when it was the last user (or there was none
// counted), LoggerManager::Shutdown on the singleton. Every exit path of the
// service and the fatal-error routine call it.
void ShutdownLogger();

}  // namespace kyx

#endif  // KYX_FOUNDATION_LOGGER_MANAGER_H_
