// An FEC socket: one end of a reliable byte stream in UDP datagrams, with a
// TCP-like state machine (see fec_format.h for the datagram).
//
// Sockets live on an FEC host (fec_host.h): network input, timers and the
// deferred work run on its thread; the calls below may come from any thread.
// Every call takes the socket's recursive lock; a failing call returns -1
// (or null) and leaves a WinSock error code as the socket's last error (and
// the thread's). The socket's callbacks run with its lock held, on the host
// thread or inside the call that caused them: they should only schedule
// work.
//
// A socket is reference counted. FECSocketCreate and FECSocketDoAccept give
// the caller one reference, dropped with FECSocket_Release; the socket keeps
// itself alive while it is not CLOSED.
#ifndef KYX_LIB_UDPFEC_FEC_SOCKET_H_
#define KYX_LIB_UDPFEC_FEC_SOCKET_H_

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

struct FECHost;
struct FECSocket;

// The options a socket is made with, passed by value.
struct FECSocketOptions {
  uint32_t maxLowLevelPacketSize;  // largest datagram, bytes
  uint32_t maxWindowSize;          // rows per matrix, a power of 2
  uint32_t keepaliveSec;           // idle seconds before a keepalive row
  int32_t hmacAlgo;                // datagram HMAC digest: 0 SHA-1 .. 4 SHA-512
  uint32_t dscpIPv4;               // 0xFFFFFFFF: not set
  uint32_t dscpIPv6;               // 0xFFFFFFFF: not set
};
static_assert(sizeof(FECSocketOptions) == 24, "FECSocketOptions is 24 bytes");

inline constexpr uint32_t kFECDefaultPacketSize = 1200;
inline constexpr uint32_t kFECDefaultWindow = 512;
inline constexpr uint32_t kFECDefaultKeepaliveSec = 3600;
inline constexpr uint32_t kFECDscpUnset = 0xFFFFFFFF;
// The window fields of the header (count, wnd, heldRows, unaOffset) carry
// 10 bits: no larger window can be described on the wire.
inline constexpr uint32_t kFECMaxWindow = 512;
// A datagram must carry the 44-byte overhead and a chunk header with data.
inline constexpr uint32_t kFECMinPacketSize = 49;

// The defaults: 1200-byte datagrams, 512 rows, 3600 s keepalive, SHA-1, no
// DSCP.
void FECSocket_DefaultOptions(FECSocketOptions* options);

// Runs every check and logs each failed one as "Verifying socket option
// integrity: check [<text>] is false."; true when all pass. Beyond the
// format's own limits the checks refuse windows above 512, datagrams below
// 49 bytes and datagrams whose row size (size - 44) is not a multiple of 4,
// which the matrices could not hold.
bool FECSocketVerifyOptions(const FECSocketOptions* options);

// Socket states.
enum FECSocketState : uint32_t {
  FEC_UNINITIALIZED = 0,
  FEC_CLOSED = 1,
  FEC_LISTEN = 2,
  FEC_SYN_SENT = 3,
  FEC_SYN_RECEIVED = 4,
  FEC_ESTABLISHED = 5,
  FEC_CLOSE_WAIT = 6,
  FEC_LAST_ACK = 7,
  FEC_FIN_WAIT_1 = 8,
  FEC_FIN_WAIT_2 = 9,
  FEC_CLOSING = 10,
  FEC_TIME_WAIT = 11,
  FEC_PARENT = 12,
};
// "UNINITIALIZED" .. "PARENT"; a value above 12 stops the process.
const char* FECSocketStateName(uint32_t state);

// The address family of a socket address by its length: 16 is IPv4 (2), 28
// IPv6 (23); anything else is logged and gives 0.
int FECSocketGetAddrFamilyFromAddr(size_t addressLength);

// The initial packet number (low 32 bits of 8 random bytes) and row number
// (bits 32-53), drawn again until both are non-zero. False (both 0, logged)
// when the random source fails.
bool FECSocketChooseInitialSequenceNumbers(uint32_t* pktNumBase, uint32_t* iss);

// The application's callbacks: state changes, data to read, room to write,
// a connection to accept (listeners), the first close.
using FECSocketCallback = void (*)(FECSocket* socket, void* clientData);

// A socket on `host`, CLOSED, or null: a key above 32 bytes ("Key size
// exceeds max of 32!") or invalid options. `options` null: the defaults.
FECSocket* FECSocketCreate(FECHost* host, bool isListener, uint32_t tag, const uint8_t* key,
                           size_t keyLength, const FECSocketOptions* options);
void FECSocket_AddRef(FECSocket* socket);
// Drops one reference; the last one frees the socket.
void FECSocket_Release(FECSocket* socket);

// Active open to the first of `addresses` (each with its port replaced by
// `port` unless that is 0) for which a descriptor can be made, or over the
// application's descriptor `fd` (-1: a new one). 0, or -1 with WSAEBADF (not
// CLOSED) or WSAECONNABORTED.
int FECSocketDoConnect(FECSocket* socket, const kyx::platform::SocketAddress* addresses,
                       size_t count, uint16_t port, int fd);
// Passive open on a new descriptor bound to the first of `addresses` that
// can be bound; in a port range; on the application's bound descriptor. 0,
// or -1 with WSAEBADF (not CLOSED), WSAEADDRNOTAVAIL (nothing bound),
// WSAEINVAL (an unusable descriptor) or the bind error.
int FECSocket_Listen(FECSocket* socket, const kyx::platform::SocketAddress* addresses,
                     size_t count);
int FECSocket_ListenInPortRange(FECSocket* socket, const kyx::platform::SocketAddress* addresses,
                                size_t count, uint16_t firstPort, uint32_t portCount);
int FECSocket_ListenOnFd(FECSocket* socket, int fd);
// The next established connection of a listener (the caller gets its
// reference). -1 with WSAEINVAL (not a listener), WSAEWOULDBLOCK (none
// waits) or WSAECONNABORTED (only dead ones waited, now gone).
int FECSocketDoAccept(FECSocket* parent, FECSocket** child);
// Closes: handshakes end at once (a half-open child is reset), an
// established connection closes gracefully. Always 0.
int FECSocketDoClose(FECSocket* socket);
// Sends RST and moves to CLOSED with `reason`.
void FECSocketResetAndClose(FECSocket* socket, const char* reason);

// Bytes into the stream: how many were taken, or -1 with *error
// WSAENOTCONN (not established), WSAEBADF (send side shut) or
// WSAEWOULDBLOCK (no room; writableCb reports room later). Length 0 gives 0.
// TrySend fails with WSAEWOULDBLOCK at once when another thread holds the
// socket.
int FECSocket_Send(FECSocket* socket, const void* bytes, size_t length, int* error);
int FECSocket_TrySend(FECSocket* socket, const void* bytes, size_t length, int* error);
// Bytes out of the stream in order: how many, 0 at its end, or -1
// (WSAEWOULDBLOCK: none yet; WSAENOTCONN; WSAEFAULT).
int FECSocket_Recv(FECSocket* socket, void* buffer, size_t length);

int FECSocket_GetLocalAddr(FECSocket* socket, kyx::platform::SocketAddress* address);
// The peer (for a listener, its own bound address). 0.
int FECSocket_GetRemoteAddr(FECSocket* socket, kyx::platform::SocketAddress* address);
FECSocketState FECSocket_GetState(FECSocket* socket);
int FECSocket_GetLastError(FECSocket* socket);
int FECSocket_GetSerial(FECSocket* socket);
// ESTABLISHED only (else -1 with WSAENOTCONN): bandwidth-delay product in
// bytes, RTT and its variance in ms, bytes not yet sent, bytes in flight,
// loss rate in percent.
int FECSocket_GetStats(FECSocket* socket, int* bdpBytes, int* rttMs, int* rttVarMs,
                       int* unsentBytes, int* outstandingBytes, double* lossPercent);
// A DSCP value below 64 for the socket's address family, applied through
// the host; 0xFFFFFFFF is ignored (false), anything else refused ("Invalid
// DSCP value to set:0x%x"). Whether it was applied.
bool FECSocket_SetDscp(FECSocket* socket, uint32_t value);
uint32_t FECSocket_GetDscp(FECSocket* socket);

void FECSocket_SetStateCb(FECSocket* socket, FECSocketCallback cb);
void FECSocket_SetReadableCb(FECSocket* socket, FECSocketCallback cb);
void FECSocket_SetWritableCb(FECSocket* socket, FECSocketCallback cb);
void FECSocket_SetAcceptCb(FECSocket* socket, FECSocketCallback cb);
void FECSocket_SetCloseCb(FECSocket* socket, FECSocketCallback cb);
void FECSocket_SetClientData(FECSocket* socket, void* clientData);
void* FECSocket_GetClientData(FECSocket* socket);

#endif  // KYX_LIB_UDPFEC_FEC_SOCKET_H_
