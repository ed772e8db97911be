// File I/O through a small descriptor with its own result codes (module
// `fileIO`). Opening retries while another process holds the file, can take
// an advisory lock (file_lock.h) and can delete the file on close.
//
// Sharing: a file opened with FILEIO_OPEN_EXCLUSIVE_READ or _WRITE is held
// exclusively (flock) while open; opens of a held file fail as a sharing
// violation (FILEIO_CANCELLED once the wait is over) and deletions through
// FileDeletionRetry wait for it. A descriptor belongs to one thread at a time.
#ifndef KYX_LIB_FILE_FILE_IO_H_
#define KYX_LIB_FILE_FILE_IO_H_

#include <cstddef>
#include <cstdint>

struct FileLockToken;

struct FileIODescriptor {
  int fd;  // -1 when closed or invalid
  uint32_t flags;
  char* fileName;
  FileLockToken* lockToken;
};

enum FileIOResult : int32_t {
  FILEIO_SUCCESS = 0,
  FILEIO_CANCELLED = 1,
  FILEIO_ERROR = 2,
  FILEIO_OPEN_ERROR_EXIST = 3,
  FILEIO_LOCK_FAILED = 4,
  FILEIO_READ_ERROR_EOF = 5,
  FILEIO_FILE_NOT_FOUND = 6,
  FILEIO_NO_PERMISSION = 7,
  FILEIO_FILE_NAME_TOO_LONG = 8,
  FILEIO_WRITE_ERROR_FBIG = 9,
  FILEIO_WRITE_ERROR_NOSPC = 10,
  FILEIO_WRITE_ERROR_DQUOT = 11,
};
// The names used in logs and by callers.
inline constexpr FileIOResult FILEIO_OK = FILEIO_SUCCESS;
inline constexpr FileIOResult FILEIO_FAILED = FILEIO_ERROR;
inline constexpr FileIOResult FILEIO_ALREADY_EXISTS = FILEIO_OPEN_ERROR_EXIST;
inline constexpr FileIOResult FILEIO_LOCK_REFUSED = FILEIO_LOCK_FAILED;
inline constexpr FileIOResult FILEIO_END_OF_FILE = FILEIO_READ_ERROR_EOF;
inline constexpr FileIOResult FILEIO_NOT_FOUND = FILEIO_FILE_NOT_FOUND;
inline constexpr FileIOResult FILEIO_ACCESS_DENIED = FILEIO_NO_PERMISSION;
inline constexpr FileIOResult FILEIO_NAME_TOO_LONG = FILEIO_FILE_NAME_TOO_LONG;
inline constexpr FileIOResult FILEIO_FILE_TOO_LARGE = FILEIO_WRITE_ERROR_FBIG;
inline constexpr FileIOResult FILEIO_OUT_OF_RESOURCES = FILEIO_WRITE_ERROR_NOSPC;
inline constexpr FileIOResult FILEIO_QUOTA_EXCEEDED = FILEIO_WRITE_ERROR_DQUOT;

// Open flags.
inline constexpr uint32_t FILEIO_OPEN_READ = 0x1;
inline constexpr uint32_t FILEIO_OPEN_WRITE = 0x2;
inline constexpr uint32_t FILEIO_OPEN_WRITE_THROUGH = 0x4;
inline constexpr uint32_t FILEIO_OPEN_DELETE_ON_CLOSE = 0x8;
inline constexpr uint32_t FILEIO_OPEN_UNBUFFERED = 0x10;
inline constexpr uint32_t FILEIO_OPEN_LOCK = 0x20;
inline constexpr uint32_t FILEIO_OPEN_ASYNC = 0x40;
inline constexpr uint32_t FILEIO_OPEN_EXCLUSIVE_READ = 0x200;
inline constexpr uint32_t FILEIO_OPEN_EXCLUSIVE_WRITE = 0x400;
inline constexpr uint32_t FILEIO_OPEN_SEQUENTIAL = 0x800;
inline constexpr uint32_t FILEIO_OPEN_LOCK_MANDATORY = 0x2000;
inline constexpr uint32_t FILEIO_OPEN_APPEND = 0x20000;
inline constexpr uint32_t FILEIO_OPEN_SHARE_DELETE = 0x80000;
// Resolved lock bits (set by FileIOCreateRetry in place of 0x20 and 0x2000).
inline constexpr uint32_t FILEIO_OPEN_LOCK_ADVISORY_BIT = 0x100000;
inline constexpr uint32_t FILEIO_OPEN_LOCK_MANDATORY_BIT = 0x200000;

// Open actions.
enum FileIOOpenAction : int32_t {
  FILEIO_OPEN = 0,               // existing file
  FILEIO_OPEN_EMPTY = 1,         // existing file, truncated
  FILEIO_OPEN_CREATE = 2,        // open or create
  FILEIO_OPEN_CREATE_SAFE = 3,   // create new, fail when it exists
  FILEIO_OPEN_CREATE_EMPTY = 4,  // create or truncate
};

void FileIO_Invalidate(FileIODescriptor* fd);
bool FileIO_IsValid(const FileIODescriptor* fd);

// Opens path into *fd, retrying up to msecMaxWaitTime while the file is held.
FileIOResult FileIOCreateRetry(FileIODescriptor* fd, const char* path, uint32_t access,
                               FileIOOpenAction action, int mode, uint32_t msecMaxWaitTime);
FileIOResult FileIO_Open(FileIODescriptor* fd, const char* path, uint32_t access,
                         FileIOOpenAction action);

FileIOResult FileIO_Close(FileIODescriptor* fd);
FileIOResult FileIO_CloseAndUnlink(FileIODescriptor* fd);
// Reads/writes exactly size bytes (below 2^31; larger stops the process);
// *actual (optional) gets the count moved. A short read is
// FILEIO_END_OF_FILE.
FileIOResult FileIO_Read(FileIODescriptor* fd, void* buf, size_t size, size_t* actual);
FileIOResult FileIO_Write(FileIODescriptor* fd, const void* buf, size_t size, size_t* actual);
// The file's size, or -1.
int64_t FileIO_GetSize(const FileIODescriptor* fd);
FileIOResult FileIO_Access(const char* path, int mode);
FileIOResult FileIO_Lock(FileIODescriptor* fd, uint32_t access);
FileIOResult FileIO_Unlock(FileIODescriptor* fd);

// The result of an errno value after a read or write.
FileIOResult FileIOErrnoToResult(int err);

#endif  // KYX_LIB_FILE_FILE_IO_H_
