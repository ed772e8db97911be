/*
 * Vets a chain of folders in order, stopping at the first that fails, and reads a socket peer's
 * identity from the kernel. When creating, mkdir makes one level only, so a parent must precede
 * its child.
 */
#include "hosts/common/owner_folder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kyx::hosts {

namespace {

bool CheckFolder(const std::string& path, bool create, std::string* error) {
  struct stat st;
  // stat would follow a link and report its target, and the link test below could never match.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    // EEXIST means something else made the entry first; the second lstat puts it through the same
    // checks.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = path + ": cannot create: " + std::strerror(errno);
      return false;
    }
    if (lstat(path.c_str(), &st) != 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    *error = path + ": is a symbolic link";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + ": not a folder";
    return false;
  }
  if (st.st_uid != getuid()) {
    *error = path + ": owned by another user";
    return false;
  }
  // The mask covers group and other bits: 0700 leaves 0, 0750 leaves 050 and fails.
  if ((st.st_mode & 077) != 0) {
    *error = path + ": open to other users (mode must be 0700)";
    return false;
  }
  return true;
}

}  // namespace

bool PrepareFolders(const std::vector<std::string>& chain, bool create, std::string* error) {
  for (const std::string& path : chain) {
    if (!CheckFolder(path, create, error)) return false;
  }
  return true;
}

bool PeerCredentials(int fd, uint32_t* uid, uint32_t* pid) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return false;
  }
  *uid = static_cast<uint32_t>(cred.uid);
  *pid = static_cast<uint32_t>(cred.pid);
  return true;
}

}  // namespace kyx::hosts
