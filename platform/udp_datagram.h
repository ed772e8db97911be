// One-datagram send and receive with packet information, the calls the UDP
// transport puts every datagram through (WSASendMsg and WSARecvMsg in the
// shape the transport was written against).
//
// Conventions as in platform/socket.h: a failing call returns -1 and leaves
// a WinSock number as the thread's last socket error.
#ifndef KYX_PLATFORM_UDP_DATAGRAM_H_
#define KYX_PLATFORM_UDP_DATAGRAM_H_

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace kyx::platform {

// A DSCP value meaning "not set".
inline constexpr uint32_t kDscpUnset = 0xFFFFFFFF;

// Where a datagram arrived, or which local address a reply leaves from: the
// local address (its port is ignored) and the interface index.
struct DatagramLocal {
  SocketAddress address;
  uint32_t interfaceIndex = 0;
};

// One piece of a gather send.
struct DatagramPiece {
  const void* data;
  size_t length;
};

// Sends the pieces as one datagram to `to` (an empty address, length 0, for
// a connected socket). With `source` naming a specified local address the
// datagram carries it as packet information (IP_PKTINFO / IPV6_PKTINFO:
// address and interface index), so that it leaves from the address the peer
// used, and, when `dscp` is neither 0 nor kDscpUnset, a TOS / traffic class
// of dscp << 2. Without a source, or with the unspecified address (0.0.0.0,
// ::), no control data goes along. Returns the bytes sent, or -1:
// kSocketWouldBlock when the socket's buffer is full, another number for
// any other failure.
int DatagramSend(SocketHandle s, const DatagramPiece* pieces, size_t count, const SocketAddress& to,
                 const DatagramLocal* source, uint32_t dscp);

// Receives one datagram into `buffer`. `from` (may be null) gets the sender,
// `local` (may be null) the address and interface it arrived on when packet
// information is switched on (else it is left empty). A datagram longer than
// `capacity` is consumed and reported as kSocketMessageSize, never as a
// shorter one. Returns the datagram's length, or -1 (kSocketWouldBlock when
// none waits on a non-blocking socket).
int DatagramReceive(SocketHandle s, void* buffer, size_t capacity, SocketAddress* from,
                    DatagramLocal* local);

// Switches reporting of packet information on for a datagram socket of
// `family` (kFamilyInet or kFamilyInet6; an IPv6 socket also reports it for
// IPv4 datagrams it receives). 0 or -1.
int DatagramEnablePacketInfo(SocketHandle s, int family);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_UDP_DATAGRAM_H_
