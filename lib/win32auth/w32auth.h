// Opening a file through the authorization service (module `w32auth`).
//
// W32Auth_OpenSecurable opens a file that the calling process may not be
// allowed to open itself. A process that belongs to the privileged group
// (root or the product group, lib/misc/w32util.h) opens it directly; any
// other, or one whose direct open fails other than "not found", asks the
// authorization service on its Unix socket, which checks the caller's
// credentials, opens the file and passes the descriptor back. The service
// must run as root or as the calling user; any other listener is refused.
//
// Socket: $KYX_AUTHSVC_SOCKET, default /run/kyxservice/tarvex-tessdpipe.
// Request (at most 499 bytes):
//   "opensecurable<path>|<type> <access> <share> <disposition> <flags> <pid>"
// Reply (at most 499 bytes): "TOKEN <hex>" with exactly one descriptor
// attached, or "ERROR <text>".
// Any thread may call it; each call uses its own connection.
#ifndef KYX_LIB_WIN32AUTH_W32AUTH_H_
#define KYX_LIB_WIN32AUTH_W32AUTH_H_

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t W32AUTH_SECURABLE_FILE = 2155;
inline constexpr uint32_t W32AUTH_SECURABLE_FILE_ALT = 2156;

// Windows-style access, share and disposition values of the request.
inline constexpr uint32_t W32AUTH_GENERIC_READ = 0x80000000u;
inline constexpr uint32_t W32AUTH_GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t W32AUTH_FILE_SHARE_READ = 0x1;
inline constexpr uint32_t W32AUTH_FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t W32AUTH_FILE_SHARE_DELETE = 0x4;
inline constexpr uint32_t W32AUTH_OPEN_EXISTING = 3;
inline constexpr uint32_t W32AUTH_FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t W32AUTH_FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;

inline constexpr size_t W32AUTH_MAX_MESSAGE = 499;

// The socket path now (after the environment).
const char* W32Auth_SocketPath();

// An open descriptor (caller closes), or -1 with errno set: ENOENT (file
// not found / no service), EACCES (refused), EIO (service failure), EBUSY.
int W32Auth_OpenSecurable(uint32_t type, const char* path, uint32_t access, uint32_t shareMode,
                          uint32_t creationDisposition, uint32_t flagsAndAttributes);

// Sends one request on a connected socket and reads the reply. 0 with *fdOut
// set, or 3 with a failure text in message (messageSize bytes).
int W32AuthSendRequest(char* message, size_t messageSize, int socketFd, uint32_t type,
                       const char* path, uint32_t access, uint32_t shareMode,
                       uint32_t creationDisposition, uint32_t flagsAndAttributes, int* fdOut);

#endif  // KYX_LIB_WIN32AUTH_W32AUTH_H_
