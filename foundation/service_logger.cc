#include "foundation/service_logger.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "foundation/process_utils.h"
#include "foundation/string_utils.h"

namespace kyx {
namespace {

constexpr const char kServiceLoggerName[] = "log";
constexpr const char kServiceBaseName[] = "kyxService";
constexpr uint32_t kServiceFlushIntervalMs = 1000;
// The longest "filename" setting the set-up writes.
constexpr size_t kMaxFileNameBase = 259;

// Cuts `prefix` from the front of `name` when it is there (any case).
void CutPrefix(std::string* name, const char* prefix) {
  size_t length = strlen(prefix);
  if (name->size() >= length && strncasecmp(name->c_str(), prefix, length) == 0) {
    name->erase(0, length);
  }
}

}  // namespace

std::string ServerRoleName(const std::string& executablePath) {
  if (executablePath.empty()) return "Server";
  std::string name = StringUtils::GetBaseName(executablePath);
  CutPrefix(&name, "tarvex");
  CutPrefix(&name, "qiro");
  CutPrefix(&name, "-");
  return name.empty() ? "Server" : name;
}

void InitServiceLogger(bool serverSide) {
  // Every call is one user, balanced by one ShutdownLogger, whether or not it
  // set logging up: the client and agent roles may share a process.
  std::lock_guard<std::mutex> setup(LoggerManager::GetInstance().ServiceSetupMutex());
  AddServiceLoggerUser();
  RCPtr<Logger> logger = LoggerManager::CreateLogger(kServiceLoggerName, kServiceBaseName, true);
  if (!logger) return;  // already set up: the first caller's role names the file
  logger->AddRegistrySettings(kServiceRegistryKey, RegistryHive::kLocalMachine);
  RCPtr<LogWriter> writer = logger->AddWriter(kLogWriterFile);
  if (!writer) return;
  writer->SetFlushInterval(kServiceFlushIntervalMs);
  std::string role =
      serverSide ? ServerRoleName(ProcessUtils::GetModulePath(false)) : std::string("Client");
  std::string fileName = std::string(kServiceBaseName) + "-" + role;
  if (fileName.size() > kMaxFileNameBase) fileName.resize(kMaxFileNameBase);
  writer->SetConfig("filename", fileName);
  logger->Start();  // without a usable log folder the service runs without a log
}

void PanicLogLine(const char* message) {
  if (message == nullptr) return;
  WriteLog("Panic", kLogAlways, "%s", message);
}

void PanicShutdownLogging() {
  LoggerManager::GetInstance().Shutdown();
}

}  // namespace kyx
