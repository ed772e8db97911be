/*
 * Opens, reads, writes, measures and closes files through a FileIODescriptor, turning errno values
 * into FileIOResult codes. An open first takes the optional lock file through FileIO_Lock, then
 * opens the path and places a flock hold on the descriptor inside RetryLoop, so that a file held
 * elsewhere is tried again until the wait runs out. The descriptor owns its copy of the name and
 * its lock token from a successful open until FileIO_Close, which gives up both. A failed open
 * leaves the descriptor invalid with nothing to release.
 */
#include "lib/file/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/file/file.h"
#include "lib/file/file_internal.h"
#include "lib/file/file_lock.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"

// Only overwrites the fields and releases nothing, so the name must be freed, the lock token given
// back and the handle closed beforehand, or they leak.
void FileIO_Invalidate(FileIODescriptor* fd) {
  fd->fd = -1;
  fd->flags = 0;
  fd->fileName = nullptr;
  fd->lockToken = nullptr;
}

bool FileIO_IsValid(const FileIODescriptor* fd) {
  return fd->fd >= 0;
}

// Serves the read and write loops; FileIOCreateRetry has its own mapping, which differs in places:
// EROFS gives FILEIO_ACCESS_DENIED there but FILEIO_FAILED here. Zero maps to FILEIO_OK, so a
// caller that knows its call failed must guard against that result.
FileIOResult FileIOErrnoToResult(int err) {
  switch (err) {
    case 0:
      return FILEIO_OK;
    case ENOENT:
      return FILEIO_NOT_FOUND;
    case EACCES:
    case EPERM:
      return FILEIO_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS:
      return FILEIO_OUT_OF_RESOURCES;
    case ENOSPC:
      return FILEIO_OUT_OF_RESOURCES;
    case EDQUOT:
      return FILEIO_QUOTA_EXCEEDED;
    case EFBIG:
      return FILEIO_FILE_TOO_LARGE;
    case ENAMETOOLONG:
      return FILEIO_NAME_TOO_LONG;
    case EEXIST:
      return FILEIO_ALREADY_EXISTS;
    case ECANCELED:
    case EINTR:
      return FILEIO_CANCELLED;
    case EWOULDBLOCK:
      return FILEIO_LOCK_REFUSED;
    default:
      return FILEIO_FAILED;
  }
}

// Needs fd->fileName set, since the lock is taken by name before any handle exists. A mandatory
// request is refused outright, and without the advisory bit the call succeeds and leaves the token
// null, which FileIO_Unlock accepts as nothing to do.
FileIOResult FileIO_Lock(FileIODescriptor* fd, uint32_t access) {
  if ((access & FILEIO_OPEN_LOCK_MANDATORY_BIT) != 0) return FILEIO_LOCK_REFUSED;
  if ((access & FILEIO_OPEN_LOCK_ADVISORY_BIT) == 0) return FILEIO_OK;
  int err = 0;
  // The second argument is true when write access was not asked for.
  fd->lockToken =
      FileLock_Lock(fd->fileName, (access & FILEIO_OPEN_WRITE) == 0, 3500, &err, nullptr);
  if (fd->lockToken != nullptr) return FILEIO_OK;
  TOVA_Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", fd->fileName, strerror(err));
  switch (err) {
    case EROFS:
      return FILEIO_LOCK_REFUSED;
    case ENOENT:
      return FILEIO_NOT_FOUND;
    case EACCES:
      return FILEIO_ACCESS_DENIED;
    case ENAMETOOLONG:
      return FILEIO_NAME_TOO_LONG;
    default:
      return FILEIO_FAILED;
  }
}

FileIOResult FileIO_Unlock(FileIODescriptor* fd) {
  FileIOResult result = FILEIO_OK;
  if (fd->lockToken != nullptr) {
    int err = 0;
    if (!FileLock_Unlock(fd->lockToken, &err, nullptr)) {
      TOVA_Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", fd->fileName, strerror(err));
      result = FILEIO_FAILED;
    }
    // Cleared even when unlocking failed, so a second call does not pass the same token again.
    fd->lockToken = nullptr;
  }
  return result;
}

namespace {

// Logged once per process: on such a file system every open would say it.
void ReportHoldUnavailable(const char* path, int err) {
  // The atomic exchange lets exactly one caller see false, even when several threads get here
  // together.
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  TOVA_Log("FILE: %s: no share hold on '%s' (%s); files here are opened without one.\n",
           "FileIOCreateRetry", path, strerror(err));
}

}  // namespace

FileIOResult FileIOCreateRetry(FileIODescriptor* fd, const char* path, uint32_t access,
                               FileIOOpenAction action, int mode, uint32_t msecMaxWaitTime) {
  FileIO_Invalidate(fd);
  if (path == nullptr) {
    errno = EFAULT;
    return FILEIO_FAILED;
  }
  fd->fileName = Util_SafeStrdup(path);
  // FileIO_Lock tests the _BIT forms, so the two request flags are translated before it is called.
  if ((access & FILEIO_OPEN_LOCK) != 0) access |= FILEIO_OPEN_LOCK_ADVISORY_BIT;
  if ((access & FILEIO_OPEN_LOCK_MANDATORY) != 0) access |= FILEIO_OPEN_LOCK_MANDATORY_BIT;
  access &= ~(FILEIO_OPEN_LOCK | FILEIO_OPEN_LOCK_MANDATORY);
  // The lock comes before the open, so creating or truncating the file already happens under it.
  // From here each failure path has to unlock, then free the name (the unlock warning prints it),
  // then invalidate.
  FileIOResult locked = FileIO_Lock(fd, access);
  if (locked != FILEIO_OK) {
    free(fd->fileName);
    FileIO_Invalidate(fd);
    return locked;
  }
  if (kyx::file::PathTooLong(path)) {
    FileIO_Unlock(fd);
    free(fd->fileName);
    FileIO_Invalidate(fd);
    errno = ENAMETOOLONG;
    return FILEIO_NAME_TOO_LONG;
  }
  int flags = O_CLOEXEC;
  bool read = (access & FILEIO_OPEN_READ) != 0;
  bool write = (access & FILEIO_OPEN_WRITE) != 0;
  // With neither read nor write asked for, the file is opened read-only.
  flags |= (read && write) ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
  if (write && (access & FILEIO_OPEN_APPEND) != 0) flags |= O_APPEND;
  if ((access & FILEIO_OPEN_WRITE_THROUGH) != 0) flags |= O_DSYNC;
  switch (action) {
    case FILEIO_OPEN:
      break;
    case FILEIO_OPEN_EMPTY:
      flags |= O_TRUNC;
      break;
    case FILEIO_OPEN_CREATE:
      flags |= O_CREAT;
      break;
    case FILEIO_OPEN_CREATE_SAFE:
      flags |= O_CREAT | O_EXCL;
      break;
    case FILEIO_OPEN_CREATE_EMPTY:
      flags |= O_CREAT | O_TRUNC;
      break;
  }
  // Without read or write sharing the file is held exclusively while open.
  bool exclusive = (access & (FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE)) != 0;
  (void)mode;
  // Set only once open, hold and truncation are all through; the lambda closes its own handle on
  // each failure, so the error path below has none to close.
  int handle = -1;
  bool held = false;
  int openFlags = flags & ~O_TRUNC;  // truncation waits until the hold test has passed
  int err = kyx::file::RetryLoop(
      "FileIOCreateRetry", path, msecMaxWaitTime, true,
      [&]() -> int {
        int h = open(path, openFlags, 0666);
        if (h < 0) return errno;
        // The file exists now (this call may have made it): a retry after
        // a hold opens it again rather than failing on O_EXCL.
        openFlags &= ~(O_CREAT | O_EXCL);
        // LOCK_NB makes a conflict fail at once, leaving the waiting to RetryLoop and its time
        // limit. Closing the handle before returning kHeld means each attempt starts with a fresh
        // open.
        if (kyx::file::Flock(h, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
          const int e = errno;
          if (e == EWOULDBLOCK) {
            close(h);
            return kyx::file::kHeld;
          }
          // Not another process's hold: a file system whose locks cannot
          // serve this descriptor (NFS refuses a shared hold on one not open
          // for reading, EBADF) or that has none (ENOLCK, EOPNOTSUPP). The
          // hold only keeps other opens of this library out; the file is
          // used without it, as where sharing is not enforced.
          ReportHoldUnavailable(path, e);
        }
        if ((flags & O_TRUNC) != 0 && ftruncate(h, 0) != 0) {
          int e = errno;
          close(h);
          return e;
        }
        handle = h;
        return 0;
      },
      &held);
  if (err != 0) {
    FileIO_Unlock(fd);
    free(fd->fileName);
    FileIO_Invalidate(fd);
    FileIOResult result;
    // RetryLoop reports a hold as EACCES, so this test must come before the errno tests; otherwise
    // a busy file would come back as FILEIO_ACCESS_DENIED. The caller sees FILEIO_CANCELLED with
    // errno EACCES.
    if (held) {
      TOVA_Log(
          "%s: CreateFileW() returned ERROR_SHARING_VIOLATION, failing with "
          "FILEIO_CANCELLED.\n",
          "FileIOCreateRetry");
      result = FILEIO_CANCELLED;
    } else if (err == ENOENT || err == ENOTDIR) {
      result = FILEIO_NOT_FOUND;
    } else if (err == EACCES || err == EPERM || err == EROFS) {
      result = FILEIO_ACCESS_DENIED;
    } else if (err == EEXIST) {
      result = FILEIO_ALREADY_EXISTS;
    } else if (err == ENAMETOOLONG) {
      result = FILEIO_NAME_TOO_LONG;
    } else {
      TOVA_Warning("%s: Unrecognized error code: %u\n", "FileIOCreateRetry",
                   static_cast<unsigned>(err));
      result = FILEIO_FAILED;
    }
    // Restored last because unlocking, freeing and logging may have changed it.
    errno = err;
    return result;
  }
  fd->fd = handle;
  fd->flags = access;
  return FILEIO_OK;
}

FileIOResult FileIO_Open(FileIODescriptor* fd, const char* path, uint32_t access,
                         FileIOOpenAction action) {
  return FileIOCreateRetry(fd, path, access, action, 0666, 0);
}

FileIOResult FileIO_Close(FileIODescriptor* fd) {
  if (fd->fd < 0) return FILEIO_FAILED;
  FileIOResult result = FILEIO_OK;
  int err = 0;
  if ((fd->flags & FILEIO_OPEN_DELETE_ON_CLOSE) != 0 && fd->fileName != nullptr) {
    // Removes the name while the handle, its hold and the lock are still in place. A failure here
    // does not change the result.
    unlink(fd->fileName);
  }
  if (close(fd->fd) != 0) {
    err = errno;
    result = FILEIO_FAILED;
  }
  // Unlocks only after the handle is closed, the reverse of the order in FileIOCreateRetry.
  FileIO_Unlock(fd);
  free(fd->fileName);
  FileIO_Invalidate(fd);
  // Reports the errno of close, or 0 on success, whatever the clean-up above left there.
  errno = err;
  return result;
}

FileIOResult FileIO_CloseAndUnlink(FileIODescriptor* fd) {
  // Copied first because FileIO_Close frees the descriptor's name.
  char* name = fd->fileName != nullptr ? Util_SafeStrdup(fd->fileName) : nullptr;
  FileIOResult result = FileIO_Close(fd);
  if (name != nullptr && unlink(name) != 0 && result == FILEIO_OK) result = FILEIO_FAILED;
  free(name);
  return result;
}

// Loops over short reads until size bytes have arrived. With 30 bytes left and size 100, the first
// read may give 30 and the next 0: the result is FILEIO_END_OF_FILE with *actual 30, so the count
// matters even when the result is not FILEIO_OK. A size of 0 returns FILEIO_OK without reading.
FileIOResult FileIO_Read(FileIODescriptor* fd, void* buf, size_t size, size_t* actual) {
  VERIFY(size < 0x80000000u);
  size_t done = 0;
  FileIOResult result = FILEIO_OK;
  while (done < size) {
    ssize_t n = read(fd->fd, static_cast<char*>(buf) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = FileIOErrnoToResult(errno);
      if (result == FILEIO_OK) result = FILEIO_FAILED;
      break;
    }
    if (n == 0) {
      result = FILEIO_END_OF_FILE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (actual != nullptr) *actual = done;
  return result;
}

// Continues after a partial write from the first unwritten byte. On an error *actual still tells
// how many bytes went out before it.
FileIOResult FileIO_Write(FileIODescriptor* fd, const void* buf, size_t size, size_t* actual) {
  VERIFY(size < 0x80000000u);
  size_t done = 0;
  FileIOResult result = FILEIO_OK;
  while (done < size) {
    ssize_t n = write(fd->fd, static_cast<const char*>(buf) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = FileIOErrnoToResult(errno);
      if (result == FILEIO_OK) result = FILEIO_FAILED;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (actual != nullptr) *actual = done;
  return result;
}

int64_t FileIO_GetSize(const FileIODescriptor* fd) {
  struct stat st;
  if (fd->fd < 0 || fstat(fd->fd, &st) != 0) return -1;
  return st.st_size;
}

FileIOResult FileIO_Access(const char* path, int mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return FILEIO_FAILED;
  }
  struct stat st;
  if (stat(path, &st) != 0) return FILEIO_FAILED;
  // A directory passes whatever the mode, and without bit 0x2 (write) existence is enough; read
  // permission is not tested.
  if (S_ISDIR(st.st_mode) || (mode & 0x2) == 0 || access(path, W_OK) == 0) return FILEIO_OK;
  return FILEIO_FAILED;
}
