// Security helpers for Linux identities, the per-user application-data
// folder, module lookups by address and file I/O with a time-out.
//
// Identities: the current user, the administrators (root) and the product's
// local group "__tarvex__" ("Tarvex User Group"). A safe directory is owned by
// the current user or root, is not a symbolic link, and is writable by no one
// else. Texts in and out are UTF-8; every function logs its refusals through
// TOVA_Log and may be called from any thread.

#ifndef KYX_LIB_MISC_W32UTIL_H_
#define KYX_LIB_MISC_W32UTIL_H_

#include <sys/types.h>

#include <cstdint>

// A security identity: a user or a group, by its numeric id. Handed out on
// the heap; the caller frees it with free().
struct W32UtilSid {
  enum Kind : uint32_t { kUser = 1, kGroup = 2 };
  Kind kind;
  uint32_t id;  // uid or gid
};

// The name of the product's local group, and how messages name it.
constexpr const char W32UTIL_TARVEX_GROUP[] = "__tarvex__";
constexpr const char W32UTIL_TARVEX_GROUP_DISPLAY[] = "Tarvex User Group";

// The calling process's effective user. *sid is null and false is returned
// on failure.
bool W32Util_GetCurrentUserSid(W32UtilSid** sid);

// The administrators: the user root.
bool W32Util_GetLocalAdminGroupSid(W32UtilSid** sid);

// The product's local group; false (logged) when the group does not exist.
bool W32Util_GetTarvexGroupSid(W32UtilSid** sid);

// Whether user `uid` is an administrator (root) or a member of the product's
// group. True when the check could be made (*isMember then holds the
// answer); false with a new error text in *errorText (caller frees) when not.
// useAsIs is kept for callers that pass it; a Linux identity has no linked
// token to look through.
bool W32Util_IsAdminOrGroupMember(uid_t uid, bool useAsIs, char** errorText, bool* isMember);

// True when path (trailing '/' and '\' ignored) is a directory, not a
// symbolic link (not followed), owned by the current user or root, and not
// writable by group or others. Each refusal is logged.
bool W32Util_IsDirectorySafe(const char* path);

// Creates path (trailing '/' and '\' ignored) as a directory that only the
// current user may use (mode 0700). True only when it was created. Keeps
// errno of the failed call.
bool W32Util_MakeSafeDirectory(const char* path);

// The product's folder "Tarvex" in the user's configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config), created when missing; a new
// string (caller frees) or null.
char* W32Util_GetAppDataPath();

// The file path of the module that contains address, or null.
char* W32Util_GetModulePathFromAddress(const void* address);

// Reads (writes) up to count bytes within timeoutMs milliseconds. True when
// the transfer completed; *transferred holds the bytes moved. On time-out
// false with errno ETIMEDOUT.
bool W32Util_ReadFileTimeout(int fd, void* buffer, uint32_t count, uint32_t* transferred,
                             uint32_t timeoutMs);
bool W32Util_WriteFileTimeout(int fd, const void* buffer, uint32_t count, uint32_t* transferred,
                              uint32_t timeoutMs);

// The value of environment variable name, or null when unset. The text
// belongs to a process-wide cache (never freed by the caller) and stays valid
// at least until the variable's value has changed twice. Keeps errno.
const char* Util_GetEnv(const char* name);

// A new string with $NAME chunks (letters, digits, underscores) replaced by
// the variable's value, or null. Unset variables: PID gives the process id,
// USER the user's name ("unknown" when it cannot be read); any other keeps
// the chunk as it stands and logs. A lone "$" stays; a leading "~" is not
// expanded. More than 100 chunks give null.
char* Util_ExpandString(const char* text);

#endif  // KYX_LIB_MISC_W32UTIL_H_
