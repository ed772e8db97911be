// File operations with retries. On Linux the only momentary hold is the
// exclusive share hold of file_io.cc (flock); EACCES is retried as the
// access-denied answer a Windows caller retries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/file_internal.h"
#include "lib/misc/err.h"
#include "lib/misc/hostinfo.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/misc/preference.h"
#include "lib/misc/w32util.h"
#include "lib/misc/win32u.h"
#include "lib/user/userlock.h"
#include "platform/process.h"

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// Seconds between 1601 and 1970, for Windows file times.
constexpr uint64_t kEpochDifference = 11644473600ull;

// Windows file times count 100-nanosecond units from 1601. The epoch shift is added in whole
// seconds before scaling, and nanoseconds are cut down to units: second 0 with 250 ns gives
// 116444736000000000 + 2.
uint64_t ToFileTime(const struct timespec& ts) {
  return (static_cast<uint64_t>(ts.tv_sec) + kEpochDifference) * 10000000ull +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace

namespace kyx::file {

namespace {
// Null means the real flock(). It is atomic because lockers on several threads may read it while a
// test swaps it.
std::atomic<FlockFunction> gFlock{nullptr};
}  // namespace

// Passing null puts the real flock() back, as the lock tests do when they finish.
void SetFlockForTesting(FlockFunction function) {
  gFlock.store(function);
}

// The pointer is loaded once into a local, so a swap between the null test and the call cannot
// lead to calling null.
int Flock(int fd, int operation) {
  FlockFunction function = gFlock.load();
  return function != nullptr ? function(fd, operation) : flock(fd, operation);
}

// Probes by trying for a shared hold without waiting: only another descriptor's exclusive hold
// answers EWOULDBLOCK. A file that cannot be opened, a symbolic link (O_NOFOLLOW) or a file system
// that refuses flock counts as not held, so the caller goes on and meets the real error itself.
// O_NONBLOCK keeps the open from hanging on a FIFO.
bool IsHeld(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // errno has to be read here, before close() can change it. Closing the descriptor also drops the
  // shared hold if the probe got it.
  bool held = Flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// PATH_MAX includes the terminating null, so with 4096 a path of 4095 characters passes and one of
// 4096 does not. strnlen stops at the limit however long the string is.
bool PathTooLong(const char* path) {
  return strnlen(path, PATH_MAX) >= PATH_MAX;
}

// Runs call until it succeeds, fails with something other than kHeld or EACCES, or the wait is
// used up. call returns 0, an errno value or kHeld. The result is 0 or an errno value, also left
// in errno; kHeld never leaves this function except through *held.
int RetryLoop(const char* functionName, const char* path, uint32_t msecMaxWaitTime, bool logExpiry,
              const std::function<int()>& call, bool* held) {
  uint32_t waited = 0;
  int err;
  for (;;) {
    err = call();
    // Tested after the call, so a wait of 0 still makes one attempt. Only the pauses count towards
    // the limit, not the time spent in call, and the last pause may overshoot it: with a limit of
    // 50, a first pause of 60 is followed by one more attempt and then the end.
    if (waited >= msecMaxWaitTime || (err != kHeld && err != EACCES)) break;
    waited += FileSleeper(10, 100);
  }
  // A wait of 0 is a plain single attempt, so its failure is not logged as an expiry.
  if (err != 0 && msecMaxWaitTime != 0 && waited >= msecMaxWaitTime && logExpiry) {
    const char* text = err == kHeld ? Err_CodeToString(32) : strerror(err);
    TOVA_Log("FILE: %s: Retry time expired (%u, %s); last error %s (%d)\n", functionName,
             msecMaxWaitTime, path, text, err == kHeld ? 32 : err);
  }
  // A hold is what Windows calls a sharing violation: access denied.
  if (held != nullptr) *held = err == kHeld;
  // Has to follow the log line and *held, which both still need to tell a hold from a real EACCES.
  if (err == kHeld) err = EACCES;
  // Set last because logging may have changed errno; on success this clears it.
  errno = err;
  return err;
}

}  // namespace kyx::file

using kyx::file::kHeld;
using kyx::file::RetryLoop;

// Translates a Windows error code to the nearest errno value. Code 32, which RetryLoop logs for a
// hold, becomes EACCES here just as a hold does there. Codes not listed are logged and become EIO,
// so a failure is never turned into 0.
int FileMapErrorToErrno(const char* functionName, uint32_t code) {
  int result;
  switch (code) {
    case 0:
      result = 0;
      break;
    case 1:
    case 12:
    case 87:
    case 123:
    case 160:
      result = EINVAL;
      break;
    case 2:
    case 3:
    case 303:
      result = ENOENT;
      break;
    case 4:
      result = EMFILE;
      break;
    case 5:
    case 32:
    case 82:
      result = EACCES;
      break;
    case 6:
      result = EBADF;
      break;
    case 8:
    case 14:
      result = ENOMEM;
      break;
    case 16:
    case 148:
      result = EBUSY;
      break;
    case 19:
      result = EROFS;
      break;
    case 27:
    case 29:
    case 30:
    case 31:
      result = EIO;
      break;
    case 50:
      result = ENOSYS;
      break;
    case 80:
    case 183:
      result = EEXIST;
      break;
    case 112:
      result = ENOSPC;
      break;
    case 145:
      result = ENOTEMPTY;
      break;
    case 206:
      result = ENAMETOOLONG;
      break;
    case 267:
      result = ENOTDIR;
      break;
    case 487:
      result = EFAULT;
      break;
    default:
      TOVA_Log("FILE: %s unmapped error code %d\n", functionName, static_cast<int>(code));
      result = EIO;
      break;
  }
  return result;
}

// With a null fileData this is just an existence check with retries. On failure fileData is left
// untouched.
int FileAttributesRetry(const char* path, uint32_t msecMaxWaitTime, FileData* fileData) {
  if (path == nullptr) return errno = EFAULT;
  struct stat st;
  int err = RetryLoop("FileAttributesRetry", path, msecMaxWaitTime, false,
                      [&] { return stat(path, &st) == 0 ? 0 : errno; });
  if (err != 0 || fileData == nullptr) return err;
  bool dir = S_ISDIR(st.st_mode);
  fileData->fileType = dir ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR;
  // The mode tells what the calling process may do, not the permission bits on disk: a regular
  // file it can read but not write gives 0666 & ~0222 = 0444.
  int32_t mode = dir ? 0777 : 0666;
  if (access(path, R_OK) != 0) mode &= ~0444;
  if (access(path, W_OK) != 0) mode &= ~0222;
  fileData->fileMode = mode;
  fileData->fileOwner = 0;
  fileData->fileAccessTime = ToFileTime(st.st_atim);
  fileData->fileCreationTime = ToFileTime(st.st_ctim);
  fileData->fileModificationTime = ToFileTime(st.st_mtim);
  fileData->fileSize = static_cast<uint64_t>(st.st_size);
  // A refused access() above leaves errno set although the call as a whole succeeded.
  errno = 0;
  return 0;
}

// Creates one level only, so a missing parent gives ENOENT. The mode argument is ignored: 0777 is
// asked for and the process umask reduces it.
int FileCreateDirectoryRetry(const char* path, int, uint32_t msecMaxWaitTime) {
  if (path == nullptr) return errno = EFAULT;
  if (kyx::file::PathTooLong(path)) return errno = ENAMETOOLONG;
  return RetryLoop("FileCreateDirectoryRetry", path, msecMaxWaitTime, true,
                   [&] { return mkdir(path, 0777) == 0 ? 0 : errno; });
}

int FileDeletionRetry(const char* path, bool, uint32_t msecMaxWaitTime) {
  if (path == nullptr) return errno = EFAULT;
  return RetryLoop("FileDeletionRetry", path, msecMaxWaitTime, true, [&] {
    // unlink() would succeed on a file that another descriptor holds, so the hold is looked for on
    // each attempt. Returning kHeld makes RetryLoop wait for it and report EACCES in the end.
    if (kyx::file::IsHeld(path)) return kHeld;
    return unlink(path) == 0 ? 0 : errno;
  });
}

int FileRemoveDirectoryRetry(const char* path, uint32_t msecMaxWaitTime) {
  if (path == nullptr) return errno = EFAULT;
  return RetryLoop("FileRemoveDirectoryRetry", path, msecMaxWaitTime, true,
                   [&] { return rmdir(path) == 0 ? 0 : errno; });
}

// Makes a single attempt. A held source is refused with EACCES, the same answer RetryLoop gives
// for a hold; the target is not probed.
int File_RenameRetry(const char* fromPath, const char* toPath, uint32_t) {
  if (fromPath == nullptr || toPath == nullptr) return errno = EFAULT;
  if (kyx::file::IsHeld(fromPath)) return errno = EACCES;
  return rename(fromPath, toPath) == 0 ? (errno = 0) : errno;
}

// Returns the number of names without "." and "..", or -1 on failure. With ids set, the caller
// gets a null-terminated array and must free each name and then the array; an empty directory
// gives 0 and an array holding just the null. *ids is null after a failure, so freeing it does no
// harm. The order is whatever readdir gives, not sorted.
int File_ListDirectory(const char* path, uint32_t msecMaxWaitTime, char*** ids) {
  if (ids != nullptr) *ids = nullptr;
  if (path == nullptr || !File_IsDirectory(path)) return -1;
  DIR* dir = nullptr;
  int err = RetryLoop("File_WalkDirectoryNext", path, msecMaxWaitTime, true, [&] {
    dir = opendir(path);
    return dir != nullptr ? 0 : errno;
  });
  if (dir == nullptr) {
    TOVA_Log("FILE: %s: Failed to find file. Error: %d\n", "File_WalkDirectoryNext", err);
    return -1;
  }
  std::vector<char*> names;
  errno = 0;
  bool failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each read because copying the previous name may have set it.
    errno = 0;
    struct dirent* e = readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        TOVA_Log("FILE: %s: FindNextFile failed. Error code: %d\n", "File_WalkDirectoryNext",
                 errno);
        TOVA_Log("FILE: %s: FindNextFile failure (%d) on (%s)\n", "FileListDirectoryRetry", errno,
                 path);
        failed = true;
      }
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.push_back(Util_SafeStrdup(e->d_name));
  }
  if (closedir(dir) != 0) {
    TOVA_Log("FILE: %s: FindClose failure (%d) on (%s)\n", "FileListDirectoryRetry", errno, path);
  }
  // A partial list is thrown away, so a caller never takes it for the whole directory.
  if (failed) {
    for (char* n : names) free(n);
    return -1;
  }
  int count = static_cast<int>(names.size());
  if (ids != nullptr) {
    auto** array = static_cast<char**>(Util_SafeMalloc((names.size() + 1) * sizeof(char*)));
    for (size_t i = 0; i < names.size(); i++) array[i] = names[i];
    array[names.size()] = nullptr;
    *ids = array;
  } else {
    for (char* n : names) free(n);
  }
  return count;
}

// Makes path absolute and tidies it by text alone: the path need not exist and links are not
// followed, so ".." after a symbolic link drops the link's name. Null or empty gives the current
// directory. Returns a new string, or null when the directory cannot be read or the result is too
// long.
char* File_FullPath(const char* path) {
  std::string input = path != nullptr ? path : "";
  std::string full;
  if (input.empty() || input[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      TOVA_Warning("FILE: %s:  _wfullpath failed on (%s): %d\n", "File_FullPath", input.c_str(),
                   errno);
      return nullptr;
    }
    full = std::string(cwd) + "/" + input;
  } else {
    full = input;
  }
  // Lexical clean-up: "." and empty elements go, ".." drops its parent.
  std::vector<std::string> parts;
  size_t i = 0;
  // The "<=" lets the last element through when no slash follows it. "/a//./b/../c" keeps a, skips
  // the empty element and ".", adds b, drops it at "..", adds c, and gives "/a/c".
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      // ".." at the root has nothing to drop and is ignored, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  if (out.size() >= PATH_MAX) {
    TOVA_Warning("FILE: %s:  _wfullpath failed on (%s): %d\n", "File_FullPath", input.c_str(),
                 ENAMETOOLONG);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return Util_SafeStrdup(out.c_str());
}

// Cuts after the last separator, which stays with the directory: "/a/b" gives "/a/" and "b", "b"
// gives "" and "b", "/a/" gives "/a/" and "". Outputs passed as null are skipped, the others are
// new strings for the caller to free. path must not be null.
void File_SplitName(const char* path, char** volume, char** directory, char** base) {
  std::string p = path;
  size_t cut = 0;
  for (size_t i = 0; i < p.size(); i++) {
    if (IsSeparator(p[i])) cut = i + 1;
  }
  if (volume != nullptr) *volume = Util_SafeStrdup("");
  if (directory != nullptr) *directory = Util_SafeStrdup(p.substr(0, cut).c_str());
  if (base != nullptr) *base = Util_SafeStrdup(p.substr(cut).c_str());
}

// One character is always kept, so "/" stays "/" while "/a//" becomes "/a".
char* File_StripSlashes(const char* path) {
  std::string p = path;
  while (p.size() > 1 && IsSeparator(p.back())) p.pop_back();
  return Util_SafeStrdup(p.c_str());
}

// Joins with exactly one slash: "/a/" and "/b" give "/a/b". A dir of "/" is trimmed to nothing
// first, so it gives "/b" and not "//b".
char* File_PathJoin(const char* dir, const char* name) {
  std::string d = dir;
  while (!d.empty() && IsSeparator(d.back())) d.pop_back();
  const char* n = name;
  while (IsSeparator(*n)) n++;
  return Util_SafeStrdup((d + "/" + n).c_str());
}

bool File_IsDirectory(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool File_Exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

bool File_EnsureDirectory(const char* path) {
  // Creating first and looking only at EEXIST means that two lockers making the same directory at
  // once both succeed.
  int err = FileCreateDirectoryRetry(path, 0777, 0);
  if (err == 0) return true;
  if (err == EEXIST) {
    if (File_IsDirectory(path)) return true;
    errno = ENOTDIR;
  }
  return false;
}

// A missing file counts as success. There is no wait, so a held file fails at once with -1 and
// errno EACCES.
int File_UnlinkIfExists(const char* path) {
  int err = FileDeletionRetry(path, false, 0);
  return (err == 0 || err == ENOENT) ? 0 : -1;
}

// Two leading slashes or backslashes mark a network path without asking the system; otherwise the
// file system type decides. For a missing "/a/b/c" the loop tries "/a/b", "/a" and then "/". A
// relative path that runs out of slashes is reported as local.
bool File_IsRemote(const char* path) {
  if (path == nullptr) return false;
  if (strncmp(path, "//", 2) == 0 || strncmp(path, "\\\\", 2) == 0) return true;
  struct statfs fs;
  std::string probe = path;
  // A path that does not exist yet is judged by its nearest existing parent.
  while (statfs(probe.c_str(), &fs) != 0) {
    size_t cut = probe.find_last_of('/');
    if (cut == std::string::npos || probe == "/") return false;
    // A cut at 0 means the parent is the root, which must stay "/" because an empty path would
    // fail.
    probe = cut == 0 ? "/" : probe.substr(0, cut);
  }
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x00C36400:  // Ceph
      return true;
    default:
      return false;
  }
}

bool FileIsWritableDir(const char* path) {
  // Creating entries in a directory needs both write and search permission.
  return File_IsDirectory(path) && access(path, W_OK | X_OK) == 0;
}

namespace {

std::atomic<MXUserExclLock*> gRandomLock{nullptr};
RandomTT800State* gRandomState = nullptr;  // guarded by gRandomLock

std::atomic<MXUserExclLock*> gTmpDirLock{nullptr};
char* gSafeTmpDir = nullptr;  // guarded by gTmpDirLock

// A directory only we can use: safe when it exists, else created safe.
bool AcceptSafeDirectory(const std::string& path) {
  if (File_Exists(path.c_str())) return W32Util_IsDirectorySafe(path.c_str());
  // The second check covers a directory that another process created between the existence test
  // and our attempt: making it fails, yet it may still pass.
  return W32Util_MakeSafeDirectory(path.c_str()) || W32Util_IsDirectorySafe(path.c_str());
}

// Replaces a leading "~" with HOME, expands the string and trims trailing slashes: "~/tmp/" with
// HOME "/home/a" gives "/home/a/tmp". Returns "" when expansion fails, which FileGetTmpDir skips.
std::string ExpandCandidate(const char* candidate) {
  std::string text = candidate;
  if (!text.empty() && text[0] == '~') {
    const char* home = Util_GetEnv("HOME");
    text = std::string(home != nullptr ? home : "") + text.substr(1);
  }
  char* expanded = Util_ExpandString(text.c_str());
  if (expanded == nullptr) return "";
  std::string out = expanded;
  free(expanded);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Candidates are tried in order, the preference before the system's temporary path, and the first
// writable directory wins. Returns "" when none will do.
std::string FileGetTmpDir(bool usePreference) {
  std::vector<std::string> candidates;
  if (usePreference) {
    char* pref = Preference_GetString(nullptr, "tmpDirectory");
    if (pref != nullptr) {
      candidates.push_back(pref);
      free(pref);
    }
  }
  char tmp[PATH_MAX];
  if (Win32U_GetTempPath(sizeof tmp, tmp) != 0) candidates.push_back(tmp);
  for (const std::string& c : candidates) {
    std::string expanded = ExpandCandidate(c.c_str());
    if (!expanded.empty() && FileIsWritableDir(expanded.c_str())) return expanded;
  }
  TOVA_Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
  return "";
}

}  // namespace

uint32_t FileSimpleRandom() {
  MXUserExclLock* lock =
      MXUser_CreateExclLockOnce(&gRandomLock, "fileSimpleRandomLock", 0xFF000000);
  MXUser_AcquireExclLock(lock);
  if (gRandomState == nullptr) {
    // Seeded once with the process id, so that processes contending for one file do not pause in
    // step. Threads share the one sequence.
    gRandomState = Random_TT800Seed(kyx::platform::CurrentProcessId());
  }
  uint32_t value = Random_TT800Next(gRandomState);
  MXUser_ReleaseExclLock(lock);
  return value;
}

// Sleeps a random time between the two limits and returns the length chosen, which RetryLoop adds
// to its total. The minimum must not exceed the maximum, since the unsigned difference would wrap.
// With 10 and 100, a random value of 2147483648 gives 0.5 and a pause of 10 + 45 = 55.
uint32_t FileSleeper(uint32_t msecMinSleepTime, uint32_t msecMaxSleepTime) {
  uint32_t pause = msecMinSleepTime;
  if (msecMaxSleepTime != msecMinSleepTime) {
    float r = static_cast<float>(FileSimpleRandom()) / 4294967296.0f;
    pause = msecMinSleepTime +
            static_cast<uint32_t>(r * static_cast<float>(msecMaxSleepTime - msecMinSleepTime));
  }
  uint32_t left = pause;
  while (left > 0) {
    // Slices keep the microsecond count well within int32_t: 2000 ms is slept as 900, 900 and 200.
    uint32_t slice = left > 900 ? 900 : left;
    Hostinfo_SleepMicroseconds(static_cast<int32_t>(slice * 1000));
    left -= slice;
  }
  return pause;
}

// Returns a new string for the caller to free, or null on failure. The lock is held throughout, so
// concurrent callers settle on one directory. FileSimpleRandom takes its own lock inside this one,
// so code holding gRandomLock must not call here.
char* File_GetSafeTmpDir(bool usePreference) {
  MXUserExclLock* lock = MXUser_CreateExclLockOnce(&gTmpDirLock, "getSafeTmpDirLock", 0xF0007086);
  MXUser_AcquireExclLock(lock);
  char* result = nullptr;
  // The remembered directory is checked again on each call, as it may have been removed or changed
  // since; if removed, it is made again. While it passes, usePreference has no effect.
  if (gSafeTmpDir != nullptr && AcceptSafeDirectory(gSafeTmpDir)) {
    result = Util_SafeStrdup(gSafeTmpDir);
    MXUser_ReleaseExclLock(lock);
    return result;
  }
  std::string base = FileGetTmpDir(usePreference);
  char user[256];
  uint32_t userSize = sizeof user;
  std::string found;
  if (base.empty()) {
    TOVA_Warning("%s: FileGetTmpDir failed.\n", "File_GetSafeTmpDir");
  } else if (!Win32U_GetUserName(user, &userSize)) {
    TOVA_Warning("%s: GetUserName failed.\n", "File_GetSafeTmpDir");
  } else {
    std::string first = base + "/tarvex-" + user;
    if (AcceptSafeDirectory(first)) {
      found = first;
    } else {
      char** names = nullptr;
      int n = File_ListDirectory(base.c_str(), 0, &names);
      std::string prefix = std::string("tarvex-") + user + "-";
      for (int i = 0; i < n; i++) {
        // Once one is found the rest are no longer tested, but the loop runs on because each name
        // must be freed. If the listing failed, n is -1 and names is null, so nothing happens
        // here.
        if (found.empty() && strncmp(names[i], prefix.c_str(), prefix.size()) == 0) {
          std::string candidate = base + "/" + names[i];
          if (File_IsDirectory(candidate.c_str()) && AcceptSafeDirectory(candidate)) {
            found = candidate;
          }
        }
        free(names[i]);
      }
      free(names);
      // Reached only when neither the fixed name nor an existing suffixed directory was accepted.
      // The limit ends the search where no directory can be created at all.
      for (int attempt = 0; found.empty() && attempt < 251; attempt++) {
        std::string candidate = prefix + std::to_string(FileSimpleRandom());
        candidate = base + "/" + candidate;
        // Names that already exist are passed over, since here a new directory is wanted.
        if (!File_Exists(candidate.c_str()) && AcceptSafeDirectory(candidate)) found = candidate;
      }
      if (found.empty()) {
        TOVA_Warning(
            "%s: Failed to create a safe temporary directory, path \"%s\". The maximum number of "
            "attempts was exceeded.\n",
            "FileCreateSafeTmpDir", base.c_str());
      }
    }
  }
  if (!found.empty()) {
    // Callers only ever get copies, so the old string can be freed here while the lock is held.
    free(gSafeTmpDir);
    gSafeTmpDir = Util_SafeStrdup(found.c_str());
    result = Util_SafeStrdup(found.c_str());
  }
  MXUser_ReleaseExclLock(lock);
  return result;
}
