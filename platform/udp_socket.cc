/*
 * Answers questions about a UDP descriptor and adjusts it through direct socket calls, each
 * function standing alone. The first two report failure through the thread's last socket error,
 * while the bind function returns its error number. Buffer limits come from the kernel's files
 * under /proc/sys.
 */
#include "platform/udp_socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

namespace kyx::platform {

namespace {

// Falls back when the file cannot be opened, holds no number, or gives a value outside 1 to 2^30 -
// 1. The upper bound also keeps the cast to int from losing bits.
int ReadLimit(const char* path, int fallback) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return fallback;
  long v = 0;
  const bool ok = fscanf(f, "%ld", &v) == 1;
  fclose(f);
  return ok && v > 0 && v < (1L << 30) ? static_cast<int>(v) : fallback;
}

}  // namespace

int UdpSocketProtocolInfo(SocketHandle s, SocketProtocolInfo* info) {
  int domain = 0, type = 0, protocol = 0;
  socklen_t len = sizeof(int);
  // getsockopt overwrites the length, so it is reset before each further call. `info` is filled
  // only after all three succeed and is unchanged on failure.
  if (getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
      getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &(len = sizeof(int))) != 0 ||
      getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &(len = sizeof(int))) != 0) {
    SetSocketLastError(SocketErrorFromErrno(errno));
    return -1;
  }
  info->family = domain == AF_INET ? kFamilyInet : domain == AF_INET6 ? kFamilyInet6 : domain;
  info->type = type;
  info->protocol = protocol;
  return 0;
}

int UdpSocketSetBuffer(SocketHandle s, int option, int bytes, int* granted, int* most) {
  const bool receive = option == kOptionReceiveBuffer;
  if (!receive && option != kOptionSendBuffer) {
    SetSocketLastError(kSocketBadOption);
    return -1;
  }
  const int name = receive ? SO_RCVBUF : SO_SNDBUF;
  if (setsockopt(s, SOL_SOCKET, name, &bytes, sizeof(bytes)) != 0) {
    SetSocketLastError(SocketErrorFromErrno(errno));
    return -1;
  }
  int value = 0;
  socklen_t len = sizeof(value);
  // Linux silently caps a request above its limit, so only reading back shows the real size. With
  // a limit of 212992, asking for 1000000 reads back 425984, and half of that is reported as
  // granted.
  if (getsockopt(s, SOL_SOCKET, name, &value, &len) != 0) {
    SetSocketLastError(SocketErrorFromErrno(errno));
    return -1;
  }
  *granted = value / 2;
  *most = ReadLimit(receive ? "/proc/sys/net/core/rmem_max" : "/proc/sys/net/core/wmem_max", bytes);
  return 0;
}

SocketError UdpSocketBindInRange(SocketHandle s, const SocketAddress& address, uint16_t first,
                                 uint32_t count) {
  // The last port is first + count - 1: from 65000, a count of 536 ends at 65535 and is accepted,
  // while 537 is refused.
  if (count == 0 || first + count - 1 > 65535) return kSocketInvalidArgument;
  SocketError last = kSocketAddressInUse;
  for (uint32_t i = 0; i < count; ++i) {
    // Each try works on a copy, so the caller's address keeps its own port, which is ignored here.
    SocketAddress a = address;
    const uint16_t port = htons(static_cast<uint16_t>(first + i));
    if (a.family() == kFamilyInet) {
      reinterpret_cast<sockaddr_in*>(a.get())->sin_port = port;
    } else if (a.family() == kFamilyInet6) {
      reinterpret_cast<sockaddr_in6*>(a.get())->sin6_port = port;
    } else {
      return kSocketFamilyNotSupported;
    }
    if (bind(s, a.get(), a.length) == 0) return kSocketOk;
    last = SocketErrorFromErrno(errno);
    // A port that is taken or needs privileges moves the search on to the next one; any other
    // error ends it at once.
    if (errno != EADDRINUSE && errno != EACCES) return last;
  }
  return last;
}

}  // namespace kyx::platform
