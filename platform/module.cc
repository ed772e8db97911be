/*
 * Wraps the dynamic loader and maps code addresses back to files on disk. A handle from LoadModule
 * or FindLoadedModule holds one loader count, serves FindSymbol lookups and is given back through
 * UnloadModule. LoadModule does not run the ownership check of IsTrustedModulePath itself; a
 * caller who wants it calls that first and loads the resolved path. ModuleHooks ties two callbacks
 * to the lifetime of one object.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kyx::platform {

ErrorCode LoadModule(std::string_view path, ModuleHandle* out, std::string* reason) {
  if (out == nullptr || path.empty() || path[0] != '/') return kErrorInvalidParameter;
  const std::string p(path);
  // Clears any older loader message, so that the text read after a failure belongs to this load.
  dlerror();
  void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    if (reason) {
      const char* e = dlerror();
      *reason = e ? e : "cannot load";
    }
    return kErrorModNotFound;
  }
  out->value = h;
  return kErrorSuccess;
}

ErrorCode FindLoadedModule(std::string_view name, ModuleHandle* out) {
  if (out == nullptr || name.empty() || name.find('/') != std::string_view::npos) {
    return kErrorInvalidParameter;
  }
  const std::string n(name);
  dlerror();
  // RTLD_NOLOAD: the dynamic loader matches loaded objects by file name and
  // by DT_SONAME, and opens nothing new.
  void* h = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!h) return kErrorModNotFound;
  out->value = h;
  return kErrorSuccess;
}

bool IsTrustedModulePath(const std::string& path, std::string* resolved, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "not an absolute path";
    return false;
  }
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) {
    *why = "cannot be resolved";
    return false;
  }
  std::string current = real;
  uid_t me = geteuid();
  // Climbs from the real file to the root, checking each step: /opt/a/x.so, /opt/a, /opt, then /
  // itself, which must pass too before success is reported.
  for (;;) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) {
      *why = "cannot be examined: " + current;
      return false;
    }
    bool stickyRootFolder = S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_uid != 0 && st.st_uid != me) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyRootFolder)) {
      *why = "writable by other users: " + current;
      return false;
    }
    if (current == "/") {
      *resolved = real;
      return true;
    }
    size_t slash = current.find_last_of('/');
    // A slash at index 0 means the parent is the root; substr(0, 0) would give an empty string and
    // miss the end test.
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

void* FindSymbol(ModuleHandle module, std::string_view name, ErrorCode* error) {
  if (!module) {
    if (error) *error = kErrorInvalidHandle;
    return nullptr;
  }
  const std::string n(name);
  dlerror();
  void* sym = dlsym(module.value, n.c_str());
  // *error is written only on failure, so callers test the returned pointer first.
  if (!sym && error) *error = kErrorProcNotFound;
  return sym;
}

ErrorCode UnloadModule(ModuleHandle module) {
  if (!module) return kErrorInvalidHandle;
  return dlclose(module.value) == 0 ? kErrorSuccess : kErrorInvalidHandle;
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  std::string path = info.dli_fname;
  // The main program is reported by the name it was started with.
  char resolved[PATH_MAX];
  // realpath takes a relative name from the current folder; a bare name that does not resolve
  // there falls back to /proc/self/exe.
  if (realpath(path.c_str(), resolved)) return resolved;
  if (path.find('/') == std::string::npos) return ExecutablePath();
  return path;
}

std::string CurrentModulePath() {
  return ModulePathOf(reinterpret_cast<const void*>(&CurrentModulePath));
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  // readlink adds no terminator, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

ModuleHooks::ModuleHooks(void (*attach)(), void (*detach)()) : detach_(detach) {
  if (attach) attach();
}

ModuleHooks::~ModuleHooks() {
  if (detach_) detach_();
}

}  // namespace kyx::platform
