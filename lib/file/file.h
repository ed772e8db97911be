// File operations of the runtime (module `file`): UTF-8 paths, errno results,
// and retries while another process briefly holds a file.
//
// A "hold" is the Linux counterpart of a Windows sharing violation: a file
// opened through FileIO without sharing (file_io.h) carries an exclusive
// advisory hold (flock) that other opens and deletions respect. The retrying
// operations try again, every 10 to 100 ms up to their maximum wait (0: one
// attempt), while the call fails because of such a hold or with EACCES;
// any other outcome ends the loop. Separators are '/' and '\'. Every
// function keeps errno intact across its own clean-up and may be called from
// any thread. Log lines go through TOVA_Log unless noted.
#ifndef KYX_LIB_FILE_FILE_H_
#define KYX_LIB_FILE_FILE_H_

#include <sys/types.h>

#include <cstdint>

// Filled by FileAttributesRetry.
struct FileData {
  uint64_t fileAccessTime;  // Windows file times: 100 ns units since 1601
  uint64_t fileCreationTime;
  uint64_t fileModificationTime;
  uint64_t fileSize;
  int32_t fileType;   // 0 file, 1 directory
  int32_t fileMode;   // 0777-style permission bits the caller has
  int32_t fileOwner;  // always 0
};
static_assert(sizeof(FileData) == 48);

inline constexpr int32_t FILE_TYPE_REGULAR = 0;
inline constexpr int32_t FILE_TYPE_DIRECTORY = 1;

// The Windows-style error code of a failed call and its errno translation.
int FileMapErrorToErrno(const char* functionName, uint32_t windowsError);

// Retrying operations; results are errno values (0 success).
int FileAttributesRetry(const char* path, uint32_t msecMaxWaitTime, FileData* fileData);
int FileCreateDirectoryRetry(const char* path, int mode, uint32_t msecMaxWaitTime);
int FileDeletionRetry(const char* path, bool handleLink, uint32_t msecMaxWaitTime);
int FileRemoveDirectoryRetry(const char* path, uint32_t msecMaxWaitTime);
// Renames, replacing an existing destination; one attempt.
int File_RenameRetry(const char* fromPath, const char* toPath, uint32_t msecMaxWaitTime);

// The names in directory ("." and ".." left out) in *ids (a new array of new
// strings; free each and the array), or only the count when ids is null.
// -1 on failure.
int File_ListDirectory(const char* path, uint32_t msecMaxWaitTime, char*** ids);

// A new absolute, normalised path (symbolic links not resolved), or null.
char* File_FullPath(const char* path);
// Splits path into volume (always "" here), directory (with its trailing
// separator) and base; each output optional, new strings.
void File_SplitName(const char* path, char** volume, char** directory, char** base);
// A new copy without trailing separators (one character always kept).
char* File_StripSlashes(const char* path);
// dir without trailing separators, '/', name without leading separators.
char* File_PathJoin(const char* dir, const char* name);

bool File_IsDirectory(const char* path);
bool File_Exists(const char* path);
// True when the directory exists afterwards (created when missing).
bool File_EnsureDirectory(const char* path);
// 0 when deleted or absent, -1 otherwise.
int File_UnlinkIfExists(const char* path);
// True for a path on a network file system (NFS, CIFS, ...).
bool File_IsRemote(const char* path);
// True when the calling process may write into directory path.
bool FileIsWritableDir(const char* path);

// The user's private temporary folder "<tmp>/tarvex-<user>" (mode 0700,
// checked safe), the same on every call while it stays valid; a new string
// or null. With usePreference the preference "tmpDirectory" may name the base.
char* File_GetSafeTmpDir(bool usePreference);

// Sleeps a random time between the bounds (ms) and returns it.
uint32_t FileSleeper(uint32_t msecMinSleepTime, uint32_t msecMaxSleepTime);
uint32_t FileSimpleRandom();

#endif  // KYX_LIB_FILE_FILE_H_
