/*
 * Maps a Windows session id to a folder, a Flurn session number to a socket path in that folder,
 * and such a path to a connected stream socket. The name parser is the inverse of the path
 * builder, so a listing reports a socket only under a name the builder could have made. No folder
 * is created or checked for its owner here; callers get the chain for that. The environment is
 * read again on each call and nothing is cached.
 */
#include "hosts/jex/jex_folder.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hosts/common/owner_folder.h"
#include "platform/process.h"

namespace kyx::jex {

namespace {
constexpr int kDisplayClientSendTimeoutSec = 5;
}  // namespace

uint32_t WindowsSessionId() {
  return platform::CurrentSessionId();
}

std::vector<std::string> SessionFolderChain(uint32_t windows_session) {
  const char* dir = std::getenv("KYX_JEX_SESSION_DIR");
  if (dir != nullptr && *dir != '\0') return {dir};
  std::string root = platform::TempFolder() + "kyx-jex-" + std::to_string(getuid());
  return {root, root + "/wsession-" + std::to_string(windows_session)};
}

std::string SessionFolder(uint32_t windows_session) {
  return SessionFolderChain(windows_session).back();
}

std::string FlurnSocketPath(const std::string& folder, uint32_t n) {
  std::string path = folder + "/flurn-" + std::to_string(n) + ".sock";
  // The terminating zero must fit too, hence >=: with Linux's 108-byte sun_path, 107 characters
  // pass and 108 give the empty string.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
  return path;
}

bool ParseFlurnSocketName(const std::string& file_name, uint32_t* n) {
  static constexpr char kPrefix[] = "flurn-";
  static constexpr char kSuffix[] = ".sock";
  const size_t prefix = sizeof(kPrefix) - 1, suffix = sizeof(kSuffix) - 1;
  if (file_name.size() <= prefix + suffix || file_name.compare(0, prefix, kPrefix) != 0 ||
      file_name.compare(file_name.size() - suffix, suffix, kSuffix) != 0) {
    return false;
  }
  std::string digits = file_name.substr(prefix, file_name.size() - prefix - suffix);
  // Ten digits are enough for any uint32_t and cannot overflow the 64-bit sum. 4294967296 also has
  // ten, so it passes here and fails the range test below.
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return false;
  *n = static_cast<uint32_t>(value);
  return true;
}

std::vector<uint32_t> ListFlurnSessions(const std::string& folder) {
  std::vector<uint32_t> found;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    uint32_t n = 0;
    if (!ParseFlurnSocketName(entry->d_name, &n)) continue;
    struct stat st;
    std::string path = folder + "/" + entry->d_name;
    // lstat does not follow links, so a symbolic link with a fitting name is left out even when it
    // points to a socket.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) found.push_back(n);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

int ConnectDisplayClient(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  uint32_t uid = 0, pid = 0;
  // The uid is compared after connect because the peer's credentials exist only on a connected
  // socket.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      !hosts::PeerCredentials(fd, &uid, &pid) || uid != getuid()) {
    close(fd);
    return -1;
  }
  timeval tv{kDisplayClientSendTimeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

}  // namespace kyx::jex
