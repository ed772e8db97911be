// Socket error numbers of the platform layer.
//
// The socket code above this layer was written against WinSock, so the
// platform's socket calls (platform/socket.h) report WinSock numbers: a failed
// call leaves one of the numbers below as the calling thread's last socket
// error, and callers compare with these constants and log them with
// Err_CodeToString (lib/misc/err.h), which knows their English texts.
//
// The mapping from errno and from resolver results is here, so every part of
// the platform layer that talks to sockets (stream and datagram) reports the
// same number for the same condition.
#ifndef KYX_PLATFORM_SOCKET_ERROR_H_
#define KYX_PLATFORM_SOCKET_ERROR_H_

#include <cstdint>

namespace kyx::platform {

using SocketError = int32_t;

inline constexpr SocketError kSocketOk = 0;
inline constexpr SocketError kSocketNotEnoughMemory = 8;
inline constexpr SocketError kSocketPipeClosing = 232;  // EPIPE: the pipe is being closed
inline constexpr SocketError kSocketInterrupted = 10004;
inline constexpr SocketError kSocketBadHandle = 10009;
inline constexpr SocketError kSocketAccessDenied = 10013;
inline constexpr SocketError kSocketFault = 10014;
inline constexpr SocketError kSocketInvalidArgument = 10022;
inline constexpr SocketError kSocketTooManyOpen = 10024;
inline constexpr SocketError kSocketWouldBlock = 10035;  // also "in progress" for a connect
inline constexpr SocketError kSocketAlready = 10037;
inline constexpr SocketError kSocketNotSocket = 10038;
inline constexpr SocketError kSocketMessageSize = 10040;
inline constexpr SocketError kSocketBadOption = 10042;
inline constexpr SocketError kSocketFamilyNotSupported = 10047;
inline constexpr SocketError kSocketAddressInUse = 10048;
inline constexpr SocketError kSocketAddressNotAvailable = 10049;
inline constexpr SocketError kSocketNetworkDown = 10050;
inline constexpr SocketError kSocketNetworkUnreachable = 10051;
inline constexpr SocketError kSocketConnectionAborted = 10053;
inline constexpr SocketError kSocketConnectionReset = 10054;
inline constexpr SocketError kSocketNoBuffers = 10055;
inline constexpr SocketError kSocketIsConnected = 10056;
inline constexpr SocketError kSocketNotConnected = 10057;
inline constexpr SocketError kSocketShutDown = 10058;
inline constexpr SocketError kSocketTimedOut = 10060;
inline constexpr SocketError kSocketConnectionRefused = 10061;
inline constexpr SocketError kSocketHostUnreachable = 10065;
inline constexpr SocketError kSocketSystemCallFailure = 10107;  // errno without a better match
inline constexpr SocketError kSocketTypeNotFound = 10109;       // a port that is not one
inline constexpr SocketError kSocketHostNotFound = 11001;
inline constexpr SocketError kSocketTryAgain = 11002;
inline constexpr SocketError kSocketNoRecovery = 11003;
inline constexpr SocketError kSocketNoData = 11004;

// The WinSock number for errno value `err` of a failed socket call (0 for 0).
// EAGAIN, EWOULDBLOCK and EINPROGRESS all give kSocketWouldBlock; an errno
// without a closer match gives kSocketSystemCallFailure.
SocketError SocketErrorFromErrno(int err);

// The WinSock number for a getaddrinfo/getnameinfo result `eai` (0 for 0);
// EAI_SYSTEM uses `savedErrno`.
SocketError SocketErrorFromResolver(int eai, int savedErrno);

// The English text of a socket error number, as the system words it, or null
// when `code` is none of the numbers above. platform::ErrorText uses it.
const char* SocketErrorText(uint32_t code);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_SOCKET_ERROR_H_
