#include "hosts/pcoip/session_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kyx::pcoip {

uint32_t ProcessSessionId() {
  const char* text = std::getenv("KYX_SESSION_ID");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFul) return 1;
  return static_cast<uint32_t>(value);
}

std::vector<std::string> SessionFolderChain(uint32_t session_id) {
  const char* dir = std::getenv("KYX_PCOIP_SESSION_DIR");
  if (dir != nullptr && *dir != '\0') return {dir};
  std::string root = "/tmp/kyx-pcoip-" + std::to_string(getuid());
  return {root, root + "/session-" + std::to_string(session_id)};
}

std::string SessionFolder(uint32_t session_id) {
  return SessionFolderChain(session_id).back();
}

namespace {

bool CheckFolder(const std::string& path, bool create, std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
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

std::string BrokerSocketPath(const std::string& folder) {
  std::string path = folder + "/broker.sock";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
  return path;
}

}  // namespace kyx::pcoip
