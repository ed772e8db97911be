// Stream and datagram sockets of the platform layer, shaped like the WinSock
// calls the socket code was written against.
//
// Conventions of every call below:
//   - A failing call returns -1 (or kInvalidSocket, or a non-zero error) and
//     leaves a WinSock number (platform/socket_error.h) as the calling
//     thread's last socket error (SocketLastError). A successful call leaves
//     the last error as it was, as WinSock does.
//   - Address families use the WinSock numbers kFamilyInet (2) and
//     kFamilyInet6 (23); socket addresses themselves are the system's own
//     (struct sockaddr_in / sockaddr_in6), held in a SocketAddress.
//   - Every socket is close-on-exec, so a host's child programs never inherit
//     one, and no call ever raises SIGPIPE: a send to a reset connection
//     fails with kSocketConnectionReset or kSocketPipeClosing instead. The
//     process's signal dispositions are never touched.
//   - Any thread may call any function; a socket may be used by several
//     threads as the system allows.
#ifndef KYX_PLATFORM_SOCKET_H_
#define KYX_PLATFORM_SOCKET_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket_error.h"

namespace kyx::platform {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

inline constexpr int kFamilyUnspecified = 0;
inline constexpr int kFamilyInet = 2;    // IPv4
inline constexpr int kFamilyInet6 = 23;  // IPv6

inline constexpr int kSocketStream = 1;
inline constexpr int kSocketDatagram = 2;

// Option levels and names in the WinSock numbering (SocketSetOption and
// SocketGetOption). Values are 4-byte integers unless said otherwise.
inline constexpr int kLevelSocket = 0xFFFF;  // 65535
inline constexpr int kLevelTcp = 6;
inline constexpr int kLevelIpv6 = 41;
inline constexpr int kOptionReuseAddress = 0x0004;
inline constexpr int kOptionLinger = 0x0080;  // value: SocketLinger
inline constexpr int kOptionSendBuffer = 0x1001;
inline constexpr int kOptionReceiveBuffer = 0x1002;
inline constexpr int kOptionError = 0x1007;  // get only: the pending error as a WinSock number
inline constexpr int kOptionTcpNoDelay = 1;  // level kLevelTcp
inline constexpr int kOptionIpv6Only = 27;   // level kLevelIpv6

// The value of kOptionLinger, laid out as WinSock's.
struct SocketLinger {
  uint16_t onoff;
  uint16_t seconds;
};

// shutdown directions.
inline constexpr int kShutdownReceive = 0;
inline constexpr int kShutdownSend = 1;
inline constexpr int kShutdownBoth = 2;

// A socket address of either family, with its length.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // kFamilyInet, kFamilyInet6, or kFamilyUnspecified for anything else.
  int family() const;
  // The port in host order, 0 for a family without one.
  uint16_t port() const;
};

// The calling thread's last socket error, and setting it (the TLS layer sets
// it for its own refusals, as WinSock callers expect).
SocketError SocketLastError();
void SetSocketLastError(SocketError error);

// In WSAStartup's place: nothing needs starting here. Returns 0.
int SocketStartup();

// A new socket of `family` (kFamilyInet or kFamilyInet6) and `type`
// (kSocketStream or kSocketDatagram), blocking, close-on-exec. Returns
// kInvalidSocket on failure (kSocketFamilyNotSupported for another family).
SocketHandle SocketCreate(int family, int type);

// Closes the socket. 0, or -1 (kSocketBadHandle for one that is not open).
int SocketClose(SocketHandle s);

// Switches non-blocking mode on or off (ioctlsocket FIONBIO). 0 or -1.
int SocketSetNonBlocking(SocketHandle s, bool nonBlocking);

// Starts or makes a connection. On a non-blocking socket a connection that
// is under way fails with kSocketWouldBlock; its outcome is read later with
// kOptionError. 0 or -1.
int SocketConnect(SocketHandle s, const SocketAddress& address);

int SocketBind(SocketHandle s, const SocketAddress& address);
int SocketListen(SocketHandle s, int backlog);

// Accepts one connection; the new socket is close-on-exec and blocking.
// `peer` (may be null) receives the peer's address. kInvalidSocket on
// failure (kSocketWouldBlock when none waits on a non-blocking listener).
SocketHandle SocketAccept(SocketHandle s, SocketAddress* peer);

// recv and send. Return the byte count (0 from SocketRecv: the peer closed
// its side) or -1. `flags` are the system's MSG_* flags; SocketSend always
// adds MSG_NOSIGNAL. A length above INT_MAX is cut to INT_MAX.
int SocketRecv(SocketHandle s, void* buffer, size_t length, int flags);
int SocketSend(SocketHandle s, const void* buffer, size_t length, int flags);

// Datagram forms. `from` (may be null) receives the sender's address.
int SocketSendTo(SocketHandle s, const void* buffer, size_t length, int flags,
                 const SocketAddress& to);
int SocketRecvFrom(SocketHandle s, void* buffer, size_t length, int flags, SocketAddress* from);

// shutdown with kShutdownReceive, kShutdownSend or kShutdownBoth. 0 or -1.
int SocketShutdown(SocketHandle s, int how);

// setsockopt/getsockopt in the WinSock numbering above. Any other level or
// option fails with kSocketBadOption, and a value of the wrong size with
// kSocketFault. For a get, *length is the size of `value` on entry and the
// size written on return. kOptionError gives the pending error as a WinSock
// number and clears it. 0 or -1.
int SocketSetOption(SocketHandle s, int level, int option, const void* value, int length);
int SocketGetOption(SocketHandle s, int level, int option, void* value, int* length);

// getsockname and getpeername. 0 or -1.
int SocketLocalAddress(SocketHandle s, SocketAddress* address);
int SocketPeerAddress(SocketHandle s, SocketAddress* address);

// Resolves `host` (UTF-8 name or numeric address) and `port` (decimal text,
// 0-65535) for `family` (kFamilyInet, kFamilyInet6, or kFamilyUnspecified
// for either), stream sockets, as a passive (bind) address when `passive`.
// On success returns 0 and the first result of the family in *address, and,
// when `text` is given, that address as WSAAddressToString writes it
// ("127.0.0.1:9427", "[::1]:9427"). On failure returns the WinSock number
// (11001-11004 from the resolver, kSocketTypeNotFound for a bad port) without
// touching the thread's last error or the outputs.
SocketError SocketResolve(const char* host, const char* port, int family, bool passive,
                          SocketAddress* address, std::string* text);

// Every address of `host` (UTF-8 name or numeric address; null: the
// loopback address, or with `passive` the wildcard addresses) and `port`
// (decimal text, 0-65535; null: port 0) of `family` (kFamilyUnspecified for
// both) for sockets of `type` (kSocketStream or kSocketDatagram), in the
// resolver's order. 0 with at least one address in *addresses, or the
// WinSock number of the failure (as SocketResolve) with *addresses empty.
SocketError SocketResolveAll(const char* host, const char* port, int family, int type, bool passive,
                             std::vector<SocketAddress>* addresses);

// The text WSAAddressToString writes for an address: "a.b.c.d:port" and
// "[v6%scope]:port", without ":port" when the port is 0. Empty for an
// address of another family.
std::string SocketAddressToString(const SocketAddress& address);

// The numeric host of an address (getnameinfo with a numeric host):
// "127.0.0.1", "::1". 0, or the WinSock number of the failure.
SocketError SocketNumericHost(const SocketAddress& address, std::string* host);

// ---------------------------------------------------------------------------
// Waiting for sockets, with select's contract.

// A set of at most kSocketSetSize distinct sockets, as WinSock's fd_set.
inline constexpr int kSocketSetSize = 64;
struct SocketSet {
  uint32_t count = 0;
  SocketHandle sockets[kSocketSetSize];

  // Adds s unless it is in the set already. False when the set is full.
  bool Add(SocketHandle s);
  bool Contains(SocketHandle s) const;
  void Clear() { count = 0; }
};

// Waits until a socket of `read` is readable (data, end of stream, a pending
// connection or an error), a socket of `write` is writable (a connect
// finished successfully, room to send), or a socket of `except` has an
// exceptional condition (a failed connect or another pending error, urgent
// data). Any set may be null. `timeoutMs` of 0 polls, negative waits without
// limit. Each given set is reduced to its ready sockets.
// Returns the number of ready entries over the three sets, 0 after the
// time-out (all sets emptied), or -1: kSocketInterrupted when a signal
// interrupted the wait (the sets are unchanged), kSocketInvalidArgument when
// the sets name more than kSocketSetSize distinct sockets together or none
// at all, kSocketBadHandle for a socket that is not open.
// Built on poll(2), so descriptors of any number work.
int SocketWait(SocketSet* read, SocketSet* write, SocketSet* except, int timeoutMs);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_SOCKET_H_
