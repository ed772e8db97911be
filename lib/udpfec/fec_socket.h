// An FEC socket: one end of a reliable byte stream in UDP datagrams, with a
// TCP-like state machine (see fec_format.h for the datagram).
//
// This header holds what the socket's options, states and numbering are;
// the socket object and its calls build on it.
#ifndef KYX_LIB_UDPFEC_FEC_SOCKET_H_
#define KYX_LIB_UDPFEC_FEC_SOCKET_H_

#include <cstddef>
#include <cstdint>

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

#endif  // KYX_LIB_UDPFEC_FEC_SOCKET_H_
