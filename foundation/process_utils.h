// Questions about the running process that the start-up log and the
// loaders ask.
//
// Every question answers with an empty text, false, 0xFFFFFFFF or a null
// module on failure; only GetSessionID and LoadPlugin log.
#ifndef KYX_FOUNDATION_PROCESS_UTILS_H_
#define KYX_FOUNDATION_PROCESS_UTILS_H_

#include <cstdint>
#include <string>

#include "platform/module.h"

namespace kyx {
namespace ProcessUtils {

// The full path of the module this code is linked into (thisLibrary) or of
// the process's executable; empty on failure.
std::string GetModulePath(bool thisLibrary);

// "<product version> (<a>.<b>.<c>.<d>)" for this library's own file (its
// version constants); empty for an empty path or any other file, which
// carries no version information here.
std::string GetProductVersion(const std::string& path);

// The operating system, computed once: "<pretty name>, Version <kernel
// release>, Build <kernel version>, 64-bit" (from os-release and uname;
// "Linux unknown" when os-release names nothing).
std::string GetOSDescription();

// Reads "HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\<name>" from the
// registry store into *value; false when absent.
bool GetOSVersionValue(const char* name, std::string* value);

// sessionId unchanged unless it is 0xFFFFFFFF; otherwise the session id of
// the process (threads carry no token of their own here, so useThreadToken
// changes nothing).
uint32_t GetSessionID(bool useThreadToken = false, uint32_t sessionId = 0xFFFFFFFFu);

// Whether a 32-bit process runs on a 64-bit system: never here.
bool IsWow64();

// Loads the shared library at the absolute `path`. A relative or empty path
// is refused with a line at max(logLevel, DEBUG) ("LoadLibrary(\"%s\")
// refused: not an absolute path") and null. A failed load logs
// "LoadLibrary(\"%s\") failed" at max(logLevel, DEBUG), tries once more
// after loading the dependencies it finds in the library's own folder,
// and on a second failure logs "LoadLibraryEx(\"%s\") failed" at logLevel
// and "PATH=%s" at max(logLevel, DEBUG) and returns null. The caller
// unloads the module with platform::UnloadModule.
platform::ModuleHandle LoadPlugin(const char* path, int logLevel);

}  // namespace ProcessUtils
}  // namespace kyx

#endif  // KYX_FOUNDATION_PROCESS_UTILS_H_
