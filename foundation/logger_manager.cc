#include "foundation/logger_manager.h"

#include <strings.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "foundation/console_writers.h"
#include "foundation/file_writer.h"
#include "foundation/no_destructor.h"
#include "foundation/process_utils.h"
#include "foundation/socket_writer.h"
#include "foundation/string_utils.h"
#include "foundation/system_error.h"
#include "platform/module.h"

namespace kyx {
namespace {

const char* TrueFalse(bool value) {
  return value ? "TRUE" : "FALSE";
}

// Reads a "TRUE"/"FALSE" string (any case); false when absent or other.
bool ReadTrueFalse(SettingsReader* reader, const char* key, bool* value) {
  std::string text;
  if (!reader->GetString(key, false, text, true)) return false;
  if (strcasecmp(text.c_str(), "TRUE") == 0) {
    *value = true;
    return true;
  }
  if (strcasecmp(text.c_str(), "FALSE") == 0) {
    *value = false;
    return true;
  }
  return false;
}

// Called by the log call with the log mutex held.
RCPtr<LoggerBase> DefaultLoggerSourceFn() {
  return LoggerManager::DefaultLoggerLocked();
}

// Builds one line for `writer` into buffer[kLogLineBufferSize]: its prefix,
// then the message cut to fit. Returns the length (at most 1023).
size_t FormatLine(LogWriter* writer, char* buffer, const char* functionName, int level,
                  const char* format, va_list args) {
  int prefix = writer->FormatPrefix(buffer, kLogLineBufferSize, functionName, level);
  if (prefix < 0) prefix = 0;
  if (prefix > kLogLineBufferSize - 1) prefix = kLogLineBufferSize - 1;
  buffer[prefix] = '\0';
  int room = kLogLineBufferSize - prefix;
  int written = vsnprintf(buffer + prefix, static_cast<size_t>(room), format, args);
  if (written < 0) {
    buffer[prefix] = '\0';
    written = 0;
  }
  if (written > room - 1) written = room - 1;
  return static_cast<size_t>(prefix + written);
}

}  // namespace

// ---------------------------------------------------------------------------
// Logger

Logger::Logger(const std::string& name, const std::string& baseName)
    : name_(name), baseName_(baseName) {}

Logger::~Logger() = default;

bool Logger::IsDefault() {
  return LoggerManager::GetDefaultLogger().get() == this;
}

bool Logger::AddRegistrySettings(const std::string& keyPath, RegistryHive hive) {
  if (keyPath.empty()) return false;
  RCPtr<SettingsReader> reader(new RegSettingsReader(this, keyPath, false, hive));
  std::lock_guard<QXMutex> hold(GetLogMutex());
  settingsReaders_.push_back(reader);
  return true;
}

RCPtr<LogWriter> Logger::AddWriter(LogWriterType type) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  if (started || !acceptsNewWriters_) return RCPtr<LogWriter>();
  if (writers_.count(type) != 0) return RCPtr<LogWriter>();
  RCPtr<LogWriter> writer;
  switch (type) {
    case kLogWriterDebug:
      writer = new DebugWriter();
      break;
    case kLogWriterFile:
      writer = new FileWriter();
      break;
    case kLogWriterProxy:
      writer = new ProxyWriter();
      break;
    case kLogWriterSocket:
      writer = new SocketWriter();
      break;
    case kLogWriterStdOut:
      writer = new StdOutWriter();
      break;
    case kLogWriterStdErr:
      writer = new StdErrWriter();
      break;
    default:
      return RCPtr<LogWriter>();
  }
  writer->SetLogger(this);
  writers_[type] = writer;
  return writer;
}

RCPtr<LogWriter> Logger::GetWriter(LogWriterType type) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  auto it = writers_.find(type);
  return it == writers_.end() ? RCPtr<LogWriter>() : it->second;
}

void Logger::ApplySettings(RCPtr<SettingsReader> reader) {
  if (!reader) return;
  std::lock_guard<QXMutex> hold(GetLogMutex());
  ApplyGeneralSettings(reader.get());
  ApplyWriterSettings(reader.get(), kLogWriterFile, "logEnabled", "FILE");
  ApplyWriterSettings(reader.get(), kLogWriterSocket, "logToSyslog", "SOCKET");
  ApplyWriterSettings(reader.get(), kLogWriterDebug, "logToDebugView", "DEBUG");
  ApplyWriterSettings(reader.get(), kLogWriterStdOut, "logToStdout", "STDOUT");
  ApplyWriterSettings(reader.get(), kLogWriterStdErr, "logToStderr", "STDERR");
}

void Logger::ApplyGeneralSettings(SettingsReader* reader) {
  const char* source = reader->GetName();
  std::string described;
  levelSource_ = reader->Describe(described, "logLevel");

  int newLevel = level;
  std::string text;
  bool haveLevel =
      reader->GetString("logLevel", false, text, true) && ParseLogLevel(text.c_str(), &newLevel);
  if (!haveLevel && started) newLevel = kLogInfo;
  if (newLevel != level) {
    level = newLevel;
    // gLogLevel follows the default logger only while it is started.
    if (started && IsDefault()) gLogLevel.store(level);
    WriteLog(source, kLogAlways, "%s changed to %s", "logLevel", LogLevelName(level));
  }

  bool localTime = useLocalTime_;
  if (!ReadTrueFalse(reader, "useLocalTime", &localTime) && started) localTime = true;
  if (localTime != useLocalTime_) {
    useLocalTime_ = localTime;
    WriteLog(source, kLogAlways, "%s changed to %s", "useLocalTime", TrueFalse(localTime));
  }

  bool buffering = true;
  bool haveBuffering = ReadTrueFalse(reader, "enableBuffering", &buffering);
  if (haveBuffering || started) {
    if (!haveBuffering) buffering = true;
    // A copy: changing a writer's buffering may wait for its flush with the
    // log mutex given up, and the map may change meanwhile.
    std::map<int, RCPtr<LogWriter>> writers = writers_;
    for (auto& [type, writer] : writers) {
      if (writer->IsBuffering() == buffering) continue;
      writer->SetBuffering(buffering);
      WriteLog(source, kLogAlways, "%s changed to %s", "enableBuffering", TrueFalse(buffering));
    }
  }
}

void Logger::ApplyWriterSettings(SettingsReader* reader, LogWriterType type, const char* key,
                                 const char* tag) {
  const char* source = reader->GetName();
  RCPtr<LogWriter> writer = GetWriter(type);
  if (!writer && !acceptsNewWriters_) return;
  bool enabled = false;
  if (reader->GetBool(key, &enabled, true)) {
    if (enabled && !writer) writer = AddWriter(type);
    if (writer && writer->IsEnabled() != enabled) {
      if (enabled) writer->SetEnabled(true);
      // Written while the writer is enabled, so it reaches that writer in
      // both directions.
      if (started) {
        WriteLog(source, kLogAlways, "%s - %s changed to %s", tag, key, TrueFalse(enabled));
      }
      if (!enabled) writer->SetEnabled(false);
    }
  }
  if (!writer) return;

  if (type == kLogWriterFile) {
    std::string folder;
    if (!started && reader->GetString("logDirectory", false, folder, true)) {
      writer->SetConfig("folderPath", folder);
    }
    static constexpr const char* kLimits[][2] = {{"logMaxDaysKept", "maxDaysKept"},
                                                 {"logMaxFileSizeMB", "maxFileSizeMB"},
                                                 {"logMaxRollingFiles", "maxRollingFiles"}};
    for (const auto& limit : kLimits) {
      uint32_t value = 0;
      if (!reader->GetDword(limit[0], &value, true)) continue;
      std::string current;
      writer->GetConfig(limit[1], current);
      if (strtoul(current.c_str(), nullptr, 10) == value) continue;
      char text[16];
      snprintf(text, sizeof(text), "%u", value);
      writer->SetConfig(limit[1], text);
      if (started) WriteLog(source, kLogAlways, "FILE - %s changed to %u", limit[0], value);
    }
  } else if (type == kLogWriterSocket && !started) {
    std::string address;
    if (reader->GetString("logRemoteAddress", false, address, true)) {
      writer->SetConfig("remoteAddress", address);
    }
    uint32_t port = 0;
    if (reader->GetDword("logRemotePort", &port, true)) {
      char text[16];
      snprintf(text, sizeof(text), "%u", port);
      writer->SetConfig("remotePort", text);
    }
  }
}

bool Logger::Start() {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  if (started) return true;
  std::list<RCPtr<SettingsReader>> readers = settingsReaders_;
  for (const RCPtr<SettingsReader>& reader : readers) ApplySettings(reader);
  int opened = 0;
  std::map<int, RCPtr<LogWriter>> writers = writers_;
  for (auto& [type, writer] : writers) {
    if (writer->Init()) ++opened;
  }
  if (opened == 0) return false;
  if (IsDefault()) gLogLevel.store(level);
  started = true;
  acceptsNewWriters_ = false;
  LogStartupInfo();
  return true;
}

void Logger::DetachInto(std::vector<RCPtr<LogWriter>>* writers,
                        std::vector<RCPtr<SettingsReader>>* readers) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  for (auto& [type, writer] : writers_) writers->push_back(writer);
  writers_.clear();
  for (RCPtr<SettingsReader>& reader : settingsReaders_) {
    if (auto* registry = dynamic_cast<RegSettingsReader*>(reader.get())) registry->DetachOwner();
    readers->push_back(reader);
  }
  settingsReaders_.clear();
}

bool Logger::Shutdown() {
  std::vector<RCPtr<LogWriter>> writers;
  std::vector<RCPtr<SettingsReader>> readers;
  DetachInto(&writers, &readers);
  for (const RCPtr<LogWriter>& writer : writers) writer->Close();
  return true;
}

void Logger::Write(const char* functionName, int lineLevel, const char* format, va_list args) {
  if (!started || lineLevel > level) return;
  for (auto& [type, writer] : writers_) {
    va_list copy;
    va_copy(copy, args);
    WriteToWriter(writer.get(), functionName, lineLevel, format, copy);
    va_end(copy);
  }
}

void Logger::Log(const char* functionName, int lineLevel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(functionName, lineLevel, format, args);
  va_end(args);
}

void Logger::WriteToWriter(LogWriter* writer, const char* functionName, int lineLevel,
                           const char* format, va_list args) {
  if (!writer->IsOpen()) return;
  char buffer[kLogLineBufferSize];
  size_t length = FormatLine(writer, buffer, functionName, lineLevel, format, args);
  writer->Write(writer->NewMessage(buffer, length));
}

void Logger::WriteWithError(uint32_t errorCode, const char* functionName, int lineLevel,
                            const char* format, va_list args) {
  if (!started || lineLevel > level) return;
  std::string systemText = SystemErrorText(errorCode);
  const char* errorText = systemText.empty() ? "(null)" : systemText.c_str();
  for (auto& [type, writer] : writers_) {
    if (!writer->IsOpen()) continue;
    char buffer[kLogLineBufferSize];
    va_list copy;
    va_copy(copy, args);
    size_t length = FormatLine(writer.get(), buffer, functionName, lineLevel, format, copy);
    va_end(copy);
    if (length > 0 && buffer[length - 1] == '\n') buffer[--length] = '\0';
    int written = snprintf(buffer + length, sizeof(buffer) - length, "; (%d) %s",
                           static_cast<int32_t>(errorCode), errorText);
    if (written > 0) {
      length += static_cast<size_t>(written);
      if (length > sizeof(buffer) - 1) length = sizeof(buffer) - 1;
    }
    writer->Write(writer->NewMessage(buffer, length));
  }
}

void Logger::LogStartupInfo() {
  std::string modulePath = ProcessUtils::GetModulePath(true);
  std::string version = ProcessUtils::GetProductVersion(modulePath);
  std::string versionText = version.empty() ? "No version information" : "version=" + version;
  Log(modulePath.empty() ? "Logger::LogStartupInfo" : modulePath.c_str(), kLogAlways, "%s%s\n",
      versionText.c_str(), ", buildtype=release/x64");

  char session[32];
  snprintf(session, sizeof(session), ", sessionId=%d",
           static_cast<int32_t>(ProcessUtils::GetSessionID(false, 0xFFFFFFFFu)));
  Log("OS Version", kLogAlways, "%s%s\n", ProcessUtils::GetOSDescription().c_str(), session);

  // The other clock than the prefixes': UTC when the log runs on local time.
  Log("Time Zone", kLogAlways, "%s, %s time is %s\n", StringUtils::GetTimeZoneText().c_str(),
      useLocalTime_ ? "UTC" : "Local", StringUtils::GetTimeStamp(useLocalTime_).c_str());
  Log("Log Level", kLogAlways, "%s (read from %s)\n", GetLevelName(), levelSource_.c_str());
}

// ---------------------------------------------------------------------------
// LoggerManager

namespace {
// Set once the manager exists: the exit hook must not create one.
std::atomic<bool> gManagerCreated{false};

void WritePendingAtExit() {
  if (!gManagerCreated.load()) return;
  // At exit() the calling thread's thread-local state, on which the log
  // mutex's owner tracking stands, has already ended: the lines are written
  // from a short-lived thread of its own.
  std::thread([] { LoggerManager::GetInstance().WriteAllPending(); }).join();
}

// Runs at exit() and when the library is unloaded, whichever comes first.
platform::ModuleHooks gWritePendingHooks(nullptr, &WritePendingAtExit);
}  // namespace

LoggerManager& LoggerManager::GetInstance() {
  static NoDestructor<LoggerManager> manager;
  gManagerCreated.store(true);
  return *manager;
}

void LoggerManager::WriteAllPending() {
  // A thread that ended the process while it held the mutex never lets go:
  // then the lines stay unwritten rather than the exit hanging.
  QXMutex& mutex = GetLogMutex();
  if (!mutex.Lock(kLoggerShutdownWaitMs)) return;
  for (auto& [name, logger] : loggers_) {
    for (auto& [type, writer] : logger->writers_) {
      if (writer) writer->WritePending();
    }
  }
  mutex.Unlock();
}

LoggerManager::LoggerManager() : pollThread_(new QXPollThread("Logger")) {
  pollThread_->SetExternalMutex(&GetLogMutex());
  SetDefaultLoggerSource(&DefaultLoggerSourceFn);
}

LoggerManager::~LoggerManager() = default;

RCPtr<Logger> LoggerManager::CreateLogger(const std::string& name, const std::string& baseName,
                                          bool makeDefault) {
  return GetInstance().AddLogger(name, baseName, makeDefault);
}

RCPtr<Logger> LoggerManager::GetDefaultLogger() {
  LoggerManager& manager = GetInstance();
  std::lock_guard<QXMutex> hold(GetLogMutex());
  return manager.defaultLogger_;
}

RCPtr<LoggerBase> LoggerManager::DefaultLoggerLocked() {
  return RCPtr<LoggerBase>(GetInstance().defaultLogger_.get());
}

RCPtr<Logger> LoggerManager::AddLogger(const std::string& name, const std::string& baseName,
                                       bool makeDefault) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  if (name.empty() || loggers_.count(name) != 0) return RCPtr<Logger>();
  RCPtr<Logger> logger(new Logger(name, baseName));
  loggers_[name] = logger;
  if (makeDefault) SetDefaultLogger(logger);
  return logger;
}

bool LoggerManager::SetDefaultLogger(RCPtr<Logger> logger) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  defaultLogger_ = logger;
  gLogLevel.store(logger && logger->started ? logger->level : 0);
  return true;
}

RCPtr<Logger> LoggerManager::FindLogger(const std::string& name) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  auto it = loggers_.find(name);
  return it == loggers_.end() ? RCPtr<Logger>() : it->second;
}

bool LoggerManager::HasLogger(const std::string& name) {
  return static_cast<bool>(FindLogger(name));
}

RCPtr<QXPollThread> LoggerManager::GetPollThread() {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  // Not during a shut-down: it stops this scheduler on purpose, and a line
  // written meanwhile (a rotation) must not start it again.
  if (shuttingDown_ > 0) return pollThread_;
  if (!pollThread_->IsRunning() ||
      (pollThread_->IsStopping() && !pollThread_->IsSchedulerThread())) {
    pollThread_->StartScheduler();
  }
  return pollThread_;
}

void LoggerManager::AddUser() {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  ++serviceUsers_;
}

bool LoggerManager::DropUser() {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  if (serviceUsers_ > 0) --serviceUsers_;
  return serviceUsers_ == 0;
}

void LoggerManager::Shutdown() {
  RCPtr<QXPollThread> thread;
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    thread = pollThread_;
    ++shuttingDown_;
  }
  struct EndOfShutdown {
    int& count;
    ~EndOfShutdown() {
      std::lock_guard<QXMutex> hold(GetLogMutex());
      --count;
    }
  } endOfShutdown{shuttingDown_};
  const bool onPollThread = thread->IsSchedulerThread();
  // Gives up the caller's hold on the log mutex while it waits, so that a
  // scheduler blocked on the mutex can see the stop request.
  const bool stopped = thread->StopScheduler(kLoggerShutdownWaitMs);
  // When the scheduler is still busy (it did not stop in time, or this is
  // its own thread), a poll item may be running on one of the writers: take
  // the items out without waiting and keep every object alive for now.
  const bool safeToRelease = stopped && !onPollThread;
  thread->RemoveAllItems(safeToRelease);

  std::map<std::string, RCPtr<Logger>> loggers;
  std::vector<RCPtr<Logger>> released;
  RCPtr<QXPollThread> ended;
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    // A scheduler that has ended is joined with its object: the next use
    // gets a fresh poll thread.
    if (safeToRelease) {
      ended = pollThread_;
      pollThread_ = new QXPollThread("Logger");
      pollThread_->SetExternalMutex(&GetLogMutex());
    }
    loggers.swap(loggers_);
    defaultLogger_ = nullptr;
    gLogLevel.store(0);
    if (safeToRelease) released.swap(deferred_);
  }

  std::vector<RCPtr<LogWriter>> writers;
  std::vector<RCPtr<SettingsReader>> readers;
  for (auto& [name, logger] : loggers) {
    std::vector<RCPtr<LogWriter>> ownWriters;
    logger->DetachInto(&ownWriters, &readers);
    // A writer whose flush may still run on the busy scheduler is not
    // closed under it. On the scheduler's own thread closing is safe: the
    // flush up the stack has taken its line out before writing it.
    if (stopped || onPollThread) {
      for (const RCPtr<LogWriter>& writer : ownWriters) writer->Close();
    }
    writers.insert(writers.end(), ownWriters.begin(), ownWriters.end());
  }
  if (!safeToRelease) {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    for (auto& [name, logger] : loggers) deferred_.push_back(logger);
    for (const RCPtr<LogWriter>& writer : writers) deferredWriters_.push_back(writer);
    for (const RCPtr<SettingsReader>& reader : readers) deferredReaders_.push_back(reader);
    return;
  }
  // Objects kept by an earlier shut-down are released here too.
  std::vector<RCPtr<LogWriter>> oldWriters;
  std::vector<RCPtr<SettingsReader>> oldReaders;
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    oldWriters.swap(deferredWriters_);
    oldReaders.swap(deferredReaders_);
  }
  for (const RCPtr<LogWriter>& writer : oldWriters) {
    if (writer->IsOpen()) writer->Close();
  }
}

void AddServiceLoggerUser() {
  LoggerManager::GetInstance().AddUser();
}

void ShutdownLogger() {
  LoggerManager& manager = LoggerManager::GetInstance();
  std::lock_guard<std::mutex> setup(manager.ServiceSetupMutex());
  if (!manager.DropUser()) return;
  manager.Shutdown();
}

}  // namespace kyx
