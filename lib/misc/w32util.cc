// Security helpers, the application-data folder, module lookups and file
// I/O with a time-out, over POSIX.

#include "lib/misc/w32util.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "platform/module.h"

namespace {

// Takes the memory through Util_SafeMalloc rather than new, because holders of the result release
// it with free().
W32UtilSid* NewSid(W32UtilSid::Kind kind, uint32_t id) {
  auto* sid = static_cast<W32UtilSid*>(Util_SafeMalloc(sizeof(W32UtilSid)));
  sid->kind = kind;
  sid->id = id;
  return sid;
}

// Stops at one character, so "/" stays the root instead of turning into an empty path, while
// "/srv/x//" becomes "/srv/x". Stripping matters before lstat: with a trailing slash the system
// would resolve a symbolic link and report its target.
std::string StripTrailingSeparators(const char* path) {
  std::string p(path);
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

bool LookupGroup(const char* name, gid_t* gid, int* err) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  group grp;
  group* found = nullptr;
  int rc;
  // ERANGE means the record's strings did not fit in buf, so the lookup repeats with twice the
  // space. Any other result ends the loop.
  while ((rc = getgrnam_r(name, &grp, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // A missing entry is reported as rc 0 with a null result, not as an error; it becomes ENOENT so
  // that the caller gets a non-zero reason either way.
  if (rc != 0 || found == nullptr) {
    *err = rc != 0 ? rc : ENOENT;
    return false;
  }
  *gid = found->gr_gid;
  return true;
}

// Whether user uid belongs to group gid (as primary or supplementary group).
bool UserInGroup(uid_t uid, gid_t gid, int* err) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) {
    *err = rc != 0 ? rc : ENOENT;
    return false;
  }
  // The primary group comes from the passwd record, so a match here saves the supplementary
  // lookup.
  if (found->pw_gid == gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, getgrouplist returns -1 and stores the needed number in count.
  // The array grows to that number and the call is repeated.
  while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  // Leaves *err untouched: false with *err still 0 means "not a member", false with a non-zero
  // *err means the lookup failed. W32Util_IsAdminOrGroupMember relies on this difference.
  return false;
}

// Waits until fd reports one of the events or timeoutMs has passed. False leaves the reason in
// errno: ETIMEDOUT, or the error of poll itself.
bool WaitReady(int fd, short events, uint32_t timeoutMs) {
  // The deadline is fixed once, outside the loop, so a wait broken off by signals resumes with the
  // remaining time instead of starting over.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    // Hang-up and error conditions also make poll return a positive number, so true means only
    // that the following read or write has something to report, possibly an error.
    if (r > 0) return true;
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool W32Util_GetCurrentUserSid(W32UtilSid** sid) {
  *sid = NewSid(W32UtilSid::kUser, static_cast<uint32_t>(geteuid()));
  return true;
}

// Root is a user, not a group, hence kUser with uid 0.
bool W32Util_GetLocalAdminGroupSid(W32UtilSid** sid) {
  *sid = NewSid(W32UtilSid::kUser, 0);
  return true;
}

bool W32Util_GetTarvexGroupSid(W32UtilSid** sid) {
  *sid = nullptr;
  gid_t gid;
  int err = 0;
  if (!LookupGroup(W32UTIL_TARVEX_GROUP, &gid, &err)) {
    TOVA_Log("%s: LookupAccountNameW: %d\n", "W32Util_GetTarvexGroupSid", err);
    return false;
  }
  *sid = NewSid(W32UtilSid::kGroup, static_cast<uint32_t>(gid));
  return true;
}

bool W32Util_IsAdminOrGroupMember(uid_t uid, bool useAsIs, char** errorText, bool* isMember) {
  (void)useAsIs;
  *errorText = nullptr;
  *isMember = false;
  // Root is answered before the group lookup, so this case succeeds even on a host where the group
  // does not exist.
  if (uid == 0) {
    *isMember = true;
    return true;
  }
  W32UtilSid* group = nullptr;
  if (!W32Util_GetTarvexGroupSid(&group)) {
    *errorText =
        Str_Asprintf(nullptr, "Can't look up %s group: %d\n", W32UTIL_TARVEX_GROUP_DISPLAY, ENOENT);
    return false;
  }
  int err = 0;
  bool member = UserInGroup(uid, static_cast<gid_t>(group->id), &err);
  free(group);
  // A false answer alone is not a failure; only a non-zero err from UserInGroup shows that
  // membership could not be determined.
  if (!member && err != 0) {
    *errorText = Str_Asprintf(nullptr, "Unable to check %s group membership: %d\n",
                              W32UTIL_TARVEX_GROUP_DISPLAY, err);
    return false;
  }
  *isMember = member;
  return true;
}

bool W32Util_IsDirectorySafe(const char* path) {
  const char* fn = "W32Util_IsDirectorySafe";
  std::string p = StripTrailingSeparators(path);
  struct stat st;
  // lstat: a symbolic link is refused, never followed.
  if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    TOVA_Log("%s: Failed directory attributes check, \"%s\"\n", fn, p.c_str());
    return false;
  }
  // Root is accepted next to the current user because it can change the directory whatever the
  // mode bits say.
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    TOVA_Log("%s: Failed owner SID match, \"%s\"\n", fn, p.c_str());
    return false;
  }
  // One write bit for group or others is enough to refuse: 0770 fails on the group bit, while 0755
  // passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    TOVA_Log("%s: Failed permission check (writable by others), \"%s\"\n", fn, p.c_str());
    return false;
  }
  return true;
}

bool W32Util_MakeSafeDirectory(const char* path) {
  std::string p = StripTrailingSeparators(path);
  if (mkdir(p.c_str(), 0700) != 0) {
    // Saved before logging, since the log call may change errno, and put back afterwards for the
    // caller.
    int err = errno;
    TOVA_Log("%s: CreateDirectoryW failed: %d\n", "W32Util_MakeSafeDirectory", err);
    errno = err;
    return false;
  }
  return true;
}

char* W32Util_GetAppDataPath() {
  std::string base;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // Only an absolute path counts. An unset, empty or relative value falls through to HOME, which
  // must be absolute too, or the result is null.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') return nullptr;
    base = std::string(home) + "/.config";
  }
  int saved = errno;
  // Each mkdir creates one level, so base must exist before the folder below it can be made.
  // Results are ignored and errno is restored, so the returned path is no proof that the folder
  // exists.
  mkdir(base.c_str(), 0700);  // may exist already
  std::string path = base + "/Tarvex";
  mkdir(path.c_str(), 0700);  // may exist already
  errno = saved;
  return Util_SafeStrdup(path.c_str());
}

char* W32Util_GetModulePathFromAddress(const void* address) {
  std::string path = kyx::platform::ModulePathOf(address);
  return path.empty() ? nullptr : Util_SafeStrdup(path.c_str());
}

bool W32Util_ReadFileTimeout(int fd, void* buffer, uint32_t count, uint32_t* transferred,
                             uint32_t timeoutMs) {
  *transferred = 0;
  if (!WaitReady(fd, POLLIN, timeoutMs)) return false;
  ssize_t n;
  // Makes one successful read, repeated only when a signal interrupts it. Fewer bytes than count
  // still give true, and true with 0 bytes means end of file.
  do {
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *transferred = static_cast<uint32_t>(n);
  return true;
}

bool W32Util_WriteFileTimeout(int fd, const void* buffer, uint32_t count, uint32_t* transferred,
                              uint32_t timeoutMs) {
  *transferred = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto* p = static_cast<const char*>(buffer);
  // One deadline covers the whole transfer: with 1000 ms allowed and 300 ms used by the first
  // chunk, the next wait gets at most 700 ms. On failure *transferred keeps the bytes already
  // written; a count of 0 succeeds without waiting.
  while (*transferred < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (!WaitReady(fd, POLLOUT, static_cast<uint32_t>(left > 0 ? left : 0))) return false;
    ssize_t n = write(fd, p + *transferred, count - *transferred);
    if (n < 0) {
      // The descriptor may stop accepting data between the wait and the write; the loop then waits
      // again within the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    *transferred += static_cast<uint32_t>(n);
  }
  return true;
}
