// Small file operations.
#ifndef KYX_FOUNDATION_FILE_UTILS_H_
#define KYX_FOUNDATION_FILE_UTILS_H_

#include <cstdint>
#include <string>

namespace kyx {
namespace FileUtils {

// Creates the file for reading and writing: new or emptied when truncate,
// else an existing file is left unchanged (and created when missing). The
// file is closed at once; a new file gets the default permissions (the
// process's umask). False when it cannot be created or opened.
bool CreateEmptyFile(const std::string& path, bool truncate);

// True when the file was deleted or does not exist afterwards.
bool RemoveFile(const std::string& path);

// The path names an existing file or folder.
bool Exists(const std::string& path);

// It exists and is not a folder.
bool IsFile(const std::string& path);

// The file's size into *size (which may be null); false when it cannot be
// read.
bool GetFileSize(const std::string& path, uint64_t* size);

}  // namespace FileUtils
}  // namespace kyx

#endif  // KYX_FOUNDATION_FILE_UTILS_H_
