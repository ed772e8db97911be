// The runtime libraries' wrappers of the system's file, module, name and
// message calls. Texts in and out are UTF-8; texts handed back are new heap
// strings that the caller frees with free(), or null.
//
// A wrapper marked "keeps errors" leaves errno as the wrapped call set it,
// although it frees memory afterwards. Every function may be called from any
// thread.

#ifndef KYX_LIB_MISC_WIN32U_H_
#define KYX_LIB_MISC_WIN32U_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "platform/module.h"
#include "platform/registry.h"

// Returned by Win32U_GetFileAttributes when the path cannot be read.
constexpr uint32_t WIN32U_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
// File attribute bits.
constexpr uint32_t WIN32U_FILE_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t WIN32U_FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t WIN32U_FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t WIN32U_FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t WIN32U_FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// Message formatting flags and languages Win32U_FormatMessage accepts.
constexpr uint32_t WIN32U_FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
constexpr uint32_t WIN32U_FORMAT_MESSAGE_FROM_STRING = 0x400;
constexpr uint32_t WIN32U_FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;

// Name formats of Win32U_GetComputerNameEx.
constexpr int WIN32U_COMPUTER_NAME_PHYSICAL_DNS_HOSTNAME = 5;
constexpr int WIN32U_COMPUTER_NAME_PHYSICAL_DNS_FULLY_QUALIFIED = 7;

// Creates a directory with mode (null: 0777, less the umask). Keeps errors.
bool Win32U_CreateDirectory(const char* path, const mode_t* mode);

// The text of system error `messageId`, or null. The flags must not ask for
// an allocated buffer (0x100) nor a message from a string (0x400), the
// arguments must be null, and the language 0, 0x400 or 0x409: anything else
// is a fatal stop. Keeps errors.
char* Win32U_FormatMessage(uint32_t flags, const void* source, uint32_t messageId,
                           uint32_t languageId, const void* arguments);

// The attributes of path (a symbolic link is reported as a reparse point,
// not followed), or WIN32U_INVALID_FILE_ATTRIBUTES after logging the
// failure. Keeps errors.
uint32_t Win32U_GetFileAttributes(const char* path);

// The path of the module that contains `address`, or of the executable when
// address is null; null when there is none. Keeps errors.
char* Win32U_GetModuleFileName(const void* address);

// fopen(path, mode). A path longer than the system's path limit is refused
// with ENAMETOOLONG and creates nothing. Keeps errors.
FILE* Win32U_fopen(const char* path, const char* mode);

// perror(message). Keeps errors.
void Win32U_Perror(const char* message);

// The host's name in the given format (the fully qualified or the short
// one), or null.
char* Win32U_GetComputerNameEx(int nameFormat);

// The temporary folder (ending with '/'). With a buffer and a non-zero size
// it is copied into buffer (a copy that does not fit is a fatal stop) and
// the number of bytes copied is returned; otherwise the length plus one.
// 0 when the folder cannot be read.
uint32_t Win32U_GetTempPath(uint32_t bufferSize, char* buffer);

// The user's name. With a buffer and a non-zero *size it is copied (a copy
// that does not fit is a fatal stop), *size is set to the bytes copied plus
// one and true is returned; otherwise *size is set to the length plus one,
// errno to ENOBUFS and false is returned.
bool Win32U_GetUserName(char* buffer, uint32_t* size);

// There is no desktop here: the text and caption go to standard error and
// the answer is OK (1).
int Win32U_MessageBox(const void* owner, const char* text, const char* caption, uint32_t style);

// Loads the shared library at the absolute path; a null module and errno
// ENOENT (EINVAL for a relative path) when it cannot be loaded. Keeps errors.
kyx::platform::ModuleHandle Win32U_LoadLibrary(const char* path);

// Creation dispositions of Win32U_RegCreateKeyEx.
constexpr uint32_t WIN32U_REG_CREATED_NEW_KEY = 1;
constexpr uint32_t WIN32U_REG_OPENED_EXISTING_KEY = 2;

// Opens or creates subkey below root in the registry store (platform
// layer); the result is the store's error number (0 success). disposition
// may be null. Reserved, class, options and security are not used here.
uint32_t Win32U_RegCreateKeyEx(kyx::platform::RegistryRoot root, const char* subkey,
                               uint32_t access, kyx::platform::RegistryKey* key,
                               uint32_t* disposition);

// Opens the existing subkey below root; 2 when it does not exist.
uint32_t Win32U_RegOpenKeyEx(kyx::platform::RegistryRoot root, const char* subkey, uint32_t access,
                             kyx::platform::RegistryKey* key);

#endif  // KYX_LIB_MISC_WIN32U_H_
