// A connected socket handed from one process to another.
//
// Where a Windows service duplicates a socket into another process and the
// receiver rebuilds it from the protocol information, here the sending
// process passes the descriptor over a Unix-domain socket (SCM_RIGHTS) and
// the receiving process adopts the descriptor it got: from then on it owns
// it and closes it. The record says what kind of socket it is.
#ifndef KYX_PLATFORM_SOCKET_HANDOVER_H_
#define KYX_PLATFORM_SOCKET_HANDOVER_H_

#include <cstdint>

namespace kyx::platform {

struct SocketHandover {
  int32_t fd;        // the descriptor in the receiving process; -1 for none
  int32_t family;    // AF_INET, AF_INET6
  int32_t type;      // SOCK_STREAM, SOCK_DGRAM
  int32_t protocol;  // IPPROTO_TCP, IPPROTO_UDP
};
static_assert(sizeof(SocketHandover) == 16);

// Closes the descriptor a hand-over carries (for a hand-over nobody takes:
// a cancelled or unknown request). Nothing for a null record or -1.
void CloseSocketHandover(const SocketHandover* handover);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_SOCKET_HANDOVER_H_
