/*
 * Translates system error codes into WinSock numbers and those numbers into English text. One
 * switch takes errno values and another takes resolver results, handing over to the errno switch
 * when the resolver blames a system call; the third looks up the wording. All three are pure
 * functions of their arguments: they neither read nor set errno or the thread's last socket error,
 * so storing the result is left to the caller.
 */
#include "platform/socket_error.h"

#include <netdb.h>

#include <cerrno>

namespace kyx::platform {

// Several errno values can share one number, so the original errno cannot be recovered from the
// result. For example, EMFILE (the process's descriptor limit) and ENFILE (the system's) both give
// 10024.
SocketError SocketErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kSocketOk;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where the two names have the same value, as on Linux, a second label would be a duplicate
    // case and would not compile, hence the guard.
    case EWOULDBLOCK:
#endif
    // A non-blocking connect that has just started reports EINPROGRESS, so a caller testing for
    // kSocketWouldBlock catches it too. A repeated connect during that time gives EALREADY, which
    // keeps its own number below.
    case EINPROGRESS:
      return kSocketWouldBlock;
    case EINTR:
      return kSocketInterrupted;
    case EBADF:
      return kSocketBadHandle;
    case EACCES:
    case EPERM:
      return kSocketAccessDenied;
    case EFAULT:
      return kSocketFault;
    case EINVAL:
      return kSocketInvalidArgument;
    case EMFILE:
    case ENFILE:
      return kSocketTooManyOpen;
    case EALREADY:
      return kSocketAlready;
    case ENOTSOCK:
      return kSocketNotSocket;
    case EMSGSIZE:
      return kSocketMessageSize;
    case ENOPROTOOPT:
      return kSocketBadOption;
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
      return kSocketFamilyNotSupported;
    case EADDRINUSE:
      return kSocketAddressInUse;
    case EADDRNOTAVAIL:
      return kSocketAddressNotAvailable;
    case ENETDOWN:
      return kSocketNetworkDown;
    case ENETUNREACH:
      return kSocketNetworkUnreachable;
    case ECONNABORTED:
      return kSocketConnectionAborted;
    case ECONNRESET:
      return kSocketConnectionReset;
    case ENOBUFS:
    // Memory shortage in a socket call is 10055 here, while the resolver's EAI_MEMORY becomes 8,
    // so a check for low memory has to look for both.
    case ENOMEM:
      return kSocketNoBuffers;
    case EISCONN:
      return kSocketIsConnected;
    case ENOTCONN:
      return kSocketNotConnected;
    case ESHUTDOWN:
      return kSocketShutDown;
    case ETIMEDOUT:
      return kSocketTimedOut;
    case ECONNREFUSED:
      return kSocketConnectionRefused;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return kSocketHostUnreachable;
    // This gives 232, outside the 10000 range of the other socket numbers, so a range test on the
    // result would miss it.
    case EPIPE:
      return kSocketPipeClosing;
    default:
      return kSocketSystemCallFailure;
  }
}

// The caller must copy errno straight after the resolver call, before another call can overwrite
// it. The copy matters only for EAI_SYSTEM: with ECONNREFUSED saved, that result gives 10061,
// while EAI_AGAIN gives 11002 whatever was saved.
SocketError SocketErrorFromResolver(int eai, int savedErrno) {
  switch (eai) {
    case 0:
      return kSocketOk;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    // The EAI_ADDRFAMILY and EAI_NODATA macros are not defined on every system, so each case
    // exists only where its macro does.
    case EAI_ADDRFAMILY:
#endif
      return kSocketHostNotFound;
    case EAI_AGAIN:
      return kSocketTryAgain;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return kSocketNoData;
#endif
    case EAI_SERVICE:
      return kSocketTypeNotFound;
    case EAI_FAMILY:
      return kSocketFamilyNotSupported;
    case EAI_MEMORY:
      return kSocketNotEnoughMemory;
    case EAI_BADFLAGS:
      return kSocketInvalidArgument;
    case EAI_SYSTEM:
      return SocketErrorFromErrno(savedErrno);
    // EAI_FAIL, the resolver's permanent failure, has no case of its own and arrives here, as does
    // any unlisted code.
    default:
      return kSocketNoRecovery;
  }
}

// The result points to a string literal, so it stays valid for the life of the program and must
// not be freed. Code 0 has no case and gives null like an unknown number, so test the result
// before printing it. A constant added to the header needs a case here as well, or its text will
// be null.
const char* SocketErrorText(uint32_t code) {
  switch (code) {
    case kSocketNotEnoughMemory:
      return "Not enough memory resources are available to process this command.";
    case kSocketPipeClosing:
      return "The pipe is being closed.";
    case kSocketInterrupted:
      return "A blocking operation was interrupted by a call to WSACancelBlockingCall.";
    case kSocketBadHandle:
      return "The file handle supplied is not valid.";
    case kSocketAccessDenied:
      return "An attempt was made to access a socket in a way forbidden by its access "
             "permissions.";
    case kSocketFault:
      return "The system detected an invalid pointer address in attempting to use a pointer "
             "argument in a call.";
    case kSocketInvalidArgument:
      return "An invalid argument was supplied.";
    case kSocketTooManyOpen:
      return "Too many open sockets.";
    // Also the text for a connect still under way, since EINPROGRESS maps to this number.
    case kSocketWouldBlock:
      return "A non-blocking socket operation could not be completed immediately.";
    case kSocketAlready:
      return "An operation was attempted on a non-blocking socket that already had an "
             "operation in progress.";
    case kSocketNotSocket:
      return "An operation was attempted on something that is not a socket.";
    case kSocketMessageSize:
      return "A message sent on a datagram socket was larger than the internal message buffer "
             "or some other network limit, or the buffer used to receive a datagram into was "
             "smaller than the datagram itself.";
    case kSocketBadOption:
      return "An unknown, invalid, or unsupported option or level was specified in a getsockopt "
             "or setsockopt call.";
    case kSocketFamilyNotSupported:
      return "An address incompatible with the requested protocol was used.";
    case kSocketAddressInUse:
      return "Only one usage of each socket address (protocol/network address/port) is normally "
             "permitted.";
    case kSocketAddressNotAvailable:
      return "The requested address is not valid in its context.";
    case kSocketNetworkDown:
      return "A socket operation encountered a dead network.";
    case kSocketNetworkUnreachable:
      return "A socket operation was attempted to an unreachable network.";
    case kSocketConnectionAborted:
      return "An established connection was aborted by the software in your host machine.";
    case kSocketConnectionReset:
      return "An existing connection was forcibly closed by the remote host.";
    case kSocketNoBuffers:
      return "An operation on a socket could not be performed because the system lacked "
             "sufficient buffer space or because a queue was full.";
    case kSocketIsConnected:
      return "A connect request was made on an already connected socket.";
    case kSocketNotConnected:
      return "A request to send or receive data was disallowed because the socket is not "
             "connected and (when sending on a datagram socket using a sendto call) no address "
             "was supplied.";
    case kSocketShutDown:
      return "A request to send or receive data was disallowed because the socket had already "
             "been shut down in that direction with a previous shutdown call.";
    case kSocketTimedOut:
      return "A connection attempt failed because the connected party did not properly respond "
             "after a period of time, or established connection failed because connected host "
             "has failed to respond.";
    case kSocketConnectionRefused:
      return "No connection could be made because the target machine actively refused it.";
    case kSocketHostUnreachable:
      return "A socket operation was attempted to an unreachable host.";
    case kSocketSystemCallFailure:
      return "A system call that should never fail has failed.";
    // Reached for a bad port or service name, because EAI_SERVICE maps to this number.
    case kSocketTypeNotFound:
      return "The specified class was not found.";
    case kSocketHostNotFound:
      return "No such host is known.";
    case kSocketTryAgain:
      return "This is usually a temporary error during hostname resolution and means that the "
             "local server did not receive a response from an authoritative server.";
    case kSocketNoRecovery:
      return "A non-recoverable error occurred during a database lookup.";
    case kSocketNoData:
      return "The requested name is valid, but no data of the requested type was found.";
    default:
      return nullptr;
  }
}

}  // namespace kyx::platform
