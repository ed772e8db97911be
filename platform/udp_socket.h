// Tuning of the UDP descriptors the transport sends on: protocol facts of an
// application's descriptor, buffer sizes as the system grants them, and
// binding inside a port range.
//
// Conventions as in platform/socket.h (WinSock numbers as last errors).
#ifndef KYX_PLATFORM_UDP_SOCKET_H_
#define KYX_PLATFORM_UDP_SOCKET_H_

#include <cstdint>

#include "platform/socket.h"

namespace kyx::platform {

// What a descriptor is: family (kFamilyInet, kFamilyInet6, or the system's
// number for another), socket type (kSocketStream, kSocketDatagram, ...) and
// protocol (IPPROTO_UDP 17, ...).
struct SocketProtocolInfo {
  int family;
  int type;
  int protocol;
};
// 0, or -1 when the descriptor is not a socket.
int UdpSocketProtocolInfo(SocketHandle s, SocketProtocolInfo* info);

// Asks for a send or receive buffer (kOptionSendBuffer, kOptionReceiveBuffer)
// of `bytes` and reports what the system granted (Linux stores and reports
// twice the usable size; *granted is the usable size) and the most it grants
// (net.core.wmem_max / rmem_max, or `bytes` when unknown). 0 or -1.
int UdpSocketSetBuffer(SocketHandle s, int option, int bytes, int* granted, int* most);

// Binds to `address` with the first free port of [first, first + count).
// Linux keeps no persistent reservations: the range is tried in order.
// 0, or the WinSock number of the last failure (kSocketAddressInUse when
// every port is taken; kSocketInvalidArgument for an empty range or one
// past port 65535).
SocketError UdpSocketBindInRange(SocketHandle s, const SocketAddress& address, uint16_t first,
                                 uint32_t count);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_UDP_SOCKET_H_
