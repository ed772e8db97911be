// Shared libraries (modules): loading, symbols, and where code lives.
#ifndef KYX_PLATFORM_MODULE_H_
#define KYX_PLATFORM_MODULE_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kyx::platform {

// An opaque loaded-module reference; null when empty.
struct ModuleHandle {
  void* value = nullptr;
  explicit operator bool() const { return value != nullptr; }
  friend bool operator==(ModuleHandle, ModuleHandle) = default;
};

// Loads the shared library at the absolute path `path` (never searched for
// along a search path) and resolves all its symbols now. Loading the same
// library again returns the same module and adds one to its count.
// Errors: kErrorInvalidParameter for a relative or empty path;
// kErrorModNotFound when it cannot be loaded (the loader's reason goes to
// *reason when not null).
ErrorCode LoadModule(std::string_view path, ModuleHandle* out, std::string* reason = nullptr);

// The library already loaded in this process whose file name or shared-object
// name is `name` (no '/'), with one more count on it (drop it with
// UnloadModule). Never loads a library: kErrorModNotFound when none is
// loaded, kErrorInvalidParameter for an empty name or one holding '/'.
ErrorCode FindLoadedModule(std::string_view name, ModuleHandle* out);

// Whether `path` names a library that only root or this account could have
// put there: an absolute path whose real file and every folder above it are
// owned by root or the effective user and writable by no one else (a
// root-owned sticky folder such as /tmp may be writable by all: nobody can
// rename or replace another's entry there). On success `*resolved` is the
// real path, the one to load: links on the way to it were not checked and
// could be turned elsewhere before the load. On refusal `*why` says which
// rule failed, naming the offending path.
bool IsTrustedModulePath(const std::string& path, std::string* resolved, std::string* why);

// The address of symbol `name` in `module`, or null (with kErrorProcNotFound
// in *error when not null).
void* FindSymbol(ModuleHandle module, std::string_view name, ErrorCode* error = nullptr);

// Drops one count of `module`; the library is unloaded when the count
// reaches zero. kErrorInvalidHandle for a null module.
ErrorCode UnloadModule(ModuleHandle module);

// The absolute path of the module (executable or shared library) that
// contains `address`; empty when none does.
std::string ModulePathOf(const void* address);

// The absolute path of the module that contains the platform layer, i.e.
// of the library or program that the caller was linked into.
std::string CurrentModulePath();

// The absolute path of the running executable.
std::string ExecutablePath();

// What a library does when it is attached to and detached from a process.
// Declare one object of static storage duration in the library:
//   static ModuleHooks hooks(&OnAttach, &OnDetach);
// `attach` runs when the library is loaded (before its loader returns),
// `detach` when it is unloaded or the process ends. Either may be null.
class ModuleHooks {
 public:
  ModuleHooks(void (*attach)(), void (*detach)());
  ~ModuleHooks();
  ModuleHooks(const ModuleHooks&) = delete;
  ModuleHooks& operator=(const ModuleHooks&) = delete;

 private:
  void (*detach_)();
};

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_MODULE_H_
