/*
 * Thin wrappers over POSIX file calls that keep no state, so each answer holds only for the moment
 * of the call.
 */
#include "foundation/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kyx {
namespace FileUtils {

bool CreateEmptyFile(const std::string& path, bool truncate) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool RemoveFile(const std::string& path) {
  // unlink removes a symbolic link itself, while the stat calls below follow it, so a dangling
  // link can be removed although Exists denies it.
  if (unlink(path.c_str()) == 0) return true;
  return errno == ENOENT;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool IsFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool GetFileSize(const std::string& path, uint64_t* size) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
  return true;
}

}  // namespace FileUtils
}  // namespace kyx
