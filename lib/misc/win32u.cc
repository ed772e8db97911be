// The system-call wrappers over the platform layer and POSIX.

#include "lib/misc/win32u.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/hostinfo.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/process.h"

namespace {

// Restores errno when it leaves scope: the wrapped call's error survives the
// wrapper's own clean-up.
class KeepErrno {
 public:
  // Holds the value found on entry, so a wrapper that never calls Capture leaves errno as its
  // caller had it.
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  // Must directly follow the wrapped call, before logging or freeing can change errno. An error
  // that the wrapper sets itself also needs it, or the destructor would overwrite that error with
  // the older value.
  void Capture() { saved_ = errno; }

 private:
  int saved_;
};

}  // namespace

bool Win32U_CreateDirectory(const char* path, const mode_t* mode) {
  KeepErrno keep;
  bool ok = mkdir(path, mode != nullptr ? *mode : 0777) == 0;
  keep.Capture();
  return ok;
}

char* Win32U_FormatMessage(uint32_t flags, const void* source, uint32_t messageId,
                           uint32_t languageId, const void* arguments) {
  (void)source;
  // These checks stop the process instead of returning null, because null already means that no
  // text exists for messageId.
  VERIFY((flags & WIN32U_FORMAT_MESSAGE_ALLOCATE_BUFFER) == 0);
  VERIFY((flags & WIN32U_FORMAT_MESSAGE_FROM_STRING) == 0);
  VERIFY(arguments == nullptr);
  VERIFY(languageId == 0 || languageId == 0x400 || languageId == 0x409);
  KeepErrno keep;
  std::string text = kyx::platform::ErrorText(messageId);
  return text.empty() ? nullptr : Util_SafeStrdup(text.c_str());
}

uint32_t Win32U_GetFileAttributes(const char* path) {
  KeepErrno keep;
  struct stat st;
  if (lstat(path, &st) != 0) {
    // Captured before the log line is built, so the lstat error is what the caller sees whatever
    // logging does to errno.
    keep.Capture();
    TOVA_Log("%s: GetFileAttributesExW(\"%s\", ...) failed, error: %u\n",
             "Win32U_GetFileAttributes", path, kyx::platform::ErrorFromErrno(errno));
    return WIN32U_INVALID_FILE_ATTRIBUTES;
  }
  uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= WIN32U_FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) attributes |= WIN32U_FILE_ATTRIBUTE_REPARSE_POINT;
  // Looks at the owner's write bit alone, not at what the caller may do: a 0444 file is read-only
  // even for root.
  if ((st.st_mode & S_IWUSR) == 0) attributes |= WIN32U_FILE_ATTRIBUTE_READONLY;
  // Hidden follows the dot-file convention on the last path component: "/home/x/.cache" is hidden,
  // "/home/.x/cache" is not. The entries "." and ".." are excluded, and a path ending in '/' has
  // an empty last component and is not hidden.
  const char* base = strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  if (base[0] == '.' && strcmp(base, ".") != 0 && strcmp(base, "..") != 0) {
    attributes |= WIN32U_FILE_ATTRIBUTE_HIDDEN;
  }
  // NORMAL is reported only when no other bit applies, so it never appears combined with one and
  // the result is never 0.
  return attributes != 0 ? attributes : WIN32U_FILE_ATTRIBUTE_NORMAL;
}

char* Win32U_GetModuleFileName(const void* address) {
  KeepErrno keep;
  std::string path =
      address == nullptr ? kyx::platform::ExecutablePath() : kyx::platform::ModulePathOf(address);
  if (path.empty()) {
    errno = ENOENT;
    keep.Capture();
    return nullptr;
  }
  return Util_SafeStrdup(path.c_str());
}

FILE* Win32U_fopen(const char* path, const char* mode) {
  KeepErrno keep;
  // PATH_MAX counts the terminating null, so the longest accepted path has PATH_MAX - 1 bytes.
  // strnlen stops at the limit instead of scanning a much longer string.
  if (strnlen(path, PATH_MAX) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    keep.Capture();
    return nullptr;
  }
  FILE* f = fopen(path, mode);
  keep.Capture();
  return f;
}

void Win32U_Perror(const char* message) {
  KeepErrno keep;
  perror(message);
}

char* Win32U_GetComputerNameEx(int nameFormat) {
  if (nameFormat == WIN32U_COMPUTER_NAME_PHYSICAL_DNS_FULLY_QUALIFIED) return Hostinfo_HostName();
  char name[1024];
  if (gethostname(name, sizeof name) != 0) return nullptr;
  // A name cut to fit may come back without a terminator, so the last byte is forced to null
  // before the string is searched or copied.
  name[sizeof name - 1] = '\0';
  // The short form ends at the first dot: "build7.example.org" gives "build7". Formats other than
  // the two named ones get the name as gethostname reports it.
  if (nameFormat == WIN32U_COMPUTER_NAME_PHYSICAL_DNS_HOSTNAME) {
    char* dot = strchr(name, '.');
    if (dot != nullptr) *dot = '\0';
  }
  return Util_SafeStrdup(name);
}

// The two results differ by the terminator. For "/tmp/" a size query returns 6, the buffer size to
// allocate, and the copying call returns 5.
uint32_t Win32U_GetTempPath(uint32_t bufferSize, char* buffer) {
  std::string path = kyx::platform::TempFolder();
  if (path.empty()) return 0;
  if (buffer != nullptr && bufferSize != 0) {
    VERIFY(Str_Strcpy(buffer, path.c_str(), bufferSize) != nullptr);
    return static_cast<uint32_t>(strlen(buffer));
  }
  return static_cast<uint32_t>(path.size() + 1);
}

// *size counts the terminator both times, unlike the copying result of Win32U_GetTempPath: for a
// name of four letters it is 5 after the query and 5 after the copy.
bool Win32U_GetUserName(char* buffer, uint32_t* size) {
  std::string name = kyx::platform::CurrentUserName();
  if (buffer != nullptr && *size != 0) {
    VERIFY(Str_Strcpy(buffer, name.c_str(), *size) != nullptr);
    *size = static_cast<uint32_t>(strlen(buffer) + 1);
    return true;
  }
  *size = static_cast<uint32_t>(name.size() + 1);
  // The size query ends here too, so false with ENOBUFS is the expected first step of a
  // query-then-copy sequence.
  errno = ENOBUFS;
  return false;
}

int Win32U_MessageBox(const void* owner, const char* text, const char* caption, uint32_t style) {
  (void)owner;
  (void)style;
  fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
  return 1;
}

kyx::platform::ModuleHandle Win32U_LoadLibrary(const char* path) {
  KeepErrno keep;
  kyx::platform::ModuleHandle module;
  kyx::platform::ErrorCode err = kyx::platform::LoadModule(path, &module);
  if (err != kyx::platform::kErrorSuccess) {
    // Only the invalid-parameter code has its own errno; every other loader failure is folded into
    // ENOENT, so callers cannot tell a missing library from one that failed to load.
    errno = err == kyx::platform::kErrorInvalidParameter ? EINVAL : ENOENT;
    keep.Capture();
    return {};
  }
  return module;
}

uint32_t Win32U_RegCreateKeyEx(kyx::platform::RegistryRoot root, const char* subkey,
                               uint32_t access, kyx::platform::RegistryKey* key,
                               uint32_t* disposition) {
  bool created = false;
  kyx::platform::ErrorCode err =
      kyx::platform::RegistryKey::Create(root, subkey, access, key, &created);
  // disposition is written on success only; after a failure the caller's variable keeps its old
  // value.
  if (err == kyx::platform::kErrorSuccess && disposition != nullptr) {
    *disposition = created ? WIN32U_REG_CREATED_NEW_KEY : WIN32U_REG_OPENED_EXISTING_KEY;
  }
  return err;
}

uint32_t Win32U_RegOpenKeyEx(kyx::platform::RegistryRoot root, const char* subkey, uint32_t access,
                             kyx::platform::RegistryKey* key) {
  // The store's code is the return value itself; this wrapper does not translate it into errno.
  return kyx::platform::RegistryKey::Open(root, subkey, access, key);
}
