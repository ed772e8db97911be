/*
 * Turns a caller's request text into an open descriptor for a file below an allowed folder. The
 * steps run in order: ParseRequest splits and vets the text, ResolveAllowedPath turns its path
 * into a link-free one and checks where it lies, and OpenBeneathAllowed opens that result with the
 * flags OpenFlags derives from the access mask. The folder test is made in both path steps, since
 * the second needs the part of the path below the folder. No request state is kept here between
 * calls, and a step that fails leaves its reason in *why.
 */
#include "hosts/authsvc/request.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/win32auth/w32auth.h"

namespace kyx::authsvc {

namespace {

bool ParseInt(const std::string& field, int64_t* out) {
  if (field.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno, so an older value must be cleared first. A stray
  // character leaves end short of the terminator, which refuses "12x".
  errno = 0;
  long long v = strtoll(field.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseRequest(const std::string& text, Request* request, std::string* why) {
  static const std::string kVerb = "opensecurable";
  // Searching backwards from position 0 makes this a prefix test. A NUL is refused because the C
  // calls that later take the path would stop at it and see a shorter one.
  if (text.rfind(kVerb, 0) != 0 || text.find('\0') != std::string::npos) {
    *why = "unknown request";
    return false;
  }
  size_t bar = text.rfind('|');
  // The verb has 13 characters, so a bar at index 13 means an empty path.
  if (bar == std::string::npos || bar <= kVerb.size()) {
    *why = "malformed request";
    return false;
  }
  request->path = text.substr(kVerb.size(), bar - kVerb.size());
  std::vector<std::string> fields;
  std::string rest = text.substr(bar + 1);
  size_t i = 0;
  // The <= gives a trailing space its own empty field: "1 2 " yields "1", "2" and "". Doubled
  // spaces also yield empty fields, so they fail on the count or in ParseInt.
  while (i <= rest.size()) {
    size_t j = rest.find(' ', i);
    if (j == std::string::npos) j = rest.size();
    fields.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  int64_t v[6];
  if (fields.size() != 6) {
    *why = "malformed request";
    return false;
  }
  for (int k = 0; k < 6; k++) {
    if (!ParseInt(fields[static_cast<size_t>(k)], &v[k])) {
      *why = "malformed request";
      return false;
    }
  }
  request->type = static_cast<int32_t>(v[0]);
  // Masks arrive as signed decimals; going through int32_t keeps their bits, so -2147483648
  // becomes 0x80000000.
  request->access = static_cast<uint32_t>(static_cast<int32_t>(v[1]));
  request->share = static_cast<uint32_t>(static_cast<int32_t>(v[2]));
  request->disposition = static_cast<int32_t>(v[3]);
  request->flags = static_cast<uint32_t>(static_cast<int32_t>(v[4]));
  request->pid = static_cast<int32_t>(v[5]);
  if (request->type != static_cast<int32_t>(W32AUTH_SECURABLE_FILE) &&
      request->type != static_cast<int32_t>(W32AUTH_SECURABLE_FILE_ALT)) {
    *why = "unsupported securable type";
    return false;
  }
  // Both sharing bits must be set, while further bits are let through: 7 passes, 4 does not.
  // open(2) keeps no other process out, so exclusive use could not be granted.
  uint32_t rw = W32AUTH_FILE_SHARE_READ | W32AUTH_FILE_SHARE_WRITE;
  if (request->disposition != static_cast<int32_t>(W32AUTH_OPEN_EXISTING) ||
      (request->share & rw) != rw || (request->flags & W32AUTH_FILE_FLAG_DELETE_ON_CLOSE) != 0) {
    *why = "unsupported open mode";
    return false;
  }
  // OpenFlags would turn a mask with neither bit into a read-only open, so such a request has to
  // end here.
  if ((request->access & (W32AUTH_GENERIC_READ | W32AUTH_GENERIC_WRITE)) == 0) {
    *why = "no access asked for";
    return false;
  }
  return true;
}

bool ResolveAllowedPath(const std::string& path, const std::vector<std::string>& allowedDirs,
                        std::string* resolved, std::string* why) {
  // A relative path would be resolved against the service's own working directory, not the
  // caller's.
  if (path.empty() || path[0] != '/') {
    *why = "the path must be absolute";
    return false;
  }
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) {
    *why = strerror(errno);
    return false;
  }
  std::string r = real;
  for (const std::string& dir : allowedDirs) {
    // The character after the prefix must be a slash, or "/a/bc" would count as below "/a/b". The
    // size test refuses the folder itself. For "/" the prefix already ends in the slash.
    if (r.size() > dir.size() + 1 && r.compare(0, dir.size(), dir) == 0 &&
        (dir == "/" || r[dir.size()] == '/')) {
      *resolved = r;
      return true;
    }
  }
  *why = "the path is outside the folders this service opens";
  return false;
}

int OpenFlags(uint32_t access) {
  bool read = (access & W32AUTH_GENERIC_READ) != 0;
  bool write = (access & W32AUTH_GENERIC_WRITE) != 0;
  // O_NONBLOCK keeps the open from waiting on a FIFO, since the file type is known only once the
  // descriptor exists. O_NOCTTY stops a terminal from becoming the controlling one.
  int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  flags |= (read && write) ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
  return flags;
}

namespace {

// The same beneath `dirFd` by one O_NOFOLLOW open per component.
int WalkBeneath(int dirFd, const std::string& relative, int flags) {
  // The loop closes current in each round, so it works on a duplicate and leaves dirFd to the
  // caller.
  int current = dup(dirFd);
  if (current < 0) return -1;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    std::string part =
        relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A ".." would climb out of the folder. EXDEV is what openat2 gives for an escape, so both
    // ways lead to the same message.
    if (part.empty() || part == "." || part == "..") {
      close(current);
      errno = EXDEV;
      return -1;
    }
    const bool last = slash == std::string::npos;
    // For "user/key.pem", "user" is opened only as an anchor for the next step, and "key.pem" gets
    // the caller's flags.
    int next =
        openat(current, part.c_str(),
               last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int saved = errno;
    close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    current = next;
    start = slash + 1;
  }
}

}  // namespace

int OpenBeneathAllowed(const std::string& resolved, const std::vector<std::string>& allowedDirs,
                       int flags, std::string* why) {
  for (const std::string& dir : allowedDirs) {
    const bool below = resolved.size() > dir.size() + 1 &&
                       resolved.compare(0, dir.size(), dir) == 0 &&
                       (dir == "/" || resolved[dir.size()] == '/');
    if (!below) continue;
    const std::string relative = resolved.substr(dir == "/" ? 1 : dir.size() + 1);
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
      *why = strerror(errno);
      return -1;
    }
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
    // Only a kernel without openat2 leads to the walk; any other failure, such as a link met on
    // the way, is final.
    if (fd < 0 && errno == ENOSYS) fd = WalkBeneath(dirFd, relative, flags);
    const int saved = errno;
    close(dirFd);
    if (fd < 0) {
      *why = saved == ELOOP || saved == EXDEV ? "the path changed under the service (a link)"
                                              : strerror(saved);
      return -1;
    }
    return fd;
  }
  *why = "the path is outside the folders this service opens";
  return -1;
}

}  // namespace kyx::authsvc
