// The service's own log set-up.
//
// InitServiceLogger creates and starts the default logger "log" (base name
// "kyxService") with the settings of the machine key
// "SOFTWARE\Tarvex, Inc.\Tarvex KYXService" (watched and re-applied on
// change) and one file writer named "kyxService-<role>": "Client" on the
// client side, the executable's name (a leading "tarvex", then "qiro", then
// "-" cut) or "Server" on the server side. Later calls while that logger
// exists change nothing but are counted: each is balanced by one
// ShutdownLogger (logger_manager.h), and the last one ends logging.
//
// The two log hooks of the runtime libraries (lib/misc/log_hooks.h) are
// defined beside it.
#ifndef KYX_FOUNDATION_SERVICE_LOGGER_H_
#define KYX_FOUNDATION_SERVICE_LOGGER_H_

#include <string>

namespace kyx {

// The service's settings key below the machine root.
inline constexpr const char kServiceRegistryKey[] = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService";

// Sets up the service's logging for the server side (true) or the client
// side (false). Called by the host entry points and the agent start-up,
// which serialise it with ShutdownLogger. Never fails the caller: without a
// usable log folder the service runs without a log.
void InitServiceLogger(bool serverSide);

// The role name of the server side for an executable path (exposed for
// tests): the file name without folder and extension, with a leading
// "tarvex", then "qiro", then "-" cut (each compared without regard to case,
// each at most once); "Server" when nothing is left.
std::string ServerRoleName(const std::string& executablePath);

// The two hooks of the fatal-stop routine (Panic_SetLogHooks of
// lib/misc/panic.h), for the start-up code to register: the first writes the
// message as one line at level ALWAYS under "Panic"; the second shuts
// logging down at once, whoever else still uses it (the process is about to
// end). Both are safe from any thread, the logging poll thread and a thread
// inside a log call included.
void PanicLogLine(const char* message);
void PanicShutdownLogging();

}  // namespace kyx

#endif  // KYX_FOUNDATION_SERVICE_LOGGER_H_
