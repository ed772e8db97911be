/*
 * Passes one datagram per call to sendmsg or recvmsg, with the local address and interface
 * travelling beside the data as control records. A receive can fill a DatagramLocal once
 * DatagramEnablePacketInfo has been called on the socket, and that same value can go back into
 * DatagramSend as the source of a reply. Calls interrupted by a signal are repeated, and other
 * system errors that are reported go through Fail. Apart from the thread's last socket error,
 * nothing is kept between calls.
 */
#include "platform/udp_datagram.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace kyx::platform {

namespace {

// Bounds the iovec array that DatagramSend keeps on its stack. A ninth piece makes the call fail
// before anything is sent.
constexpr size_t kMaxPieces = 8;

// An address of any other family, an empty one included, counts as unspecified. DatagramSend
// relies on this: past this check, a source that is not IPv4 must be IPv6.
bool IsUnspecified(const SocketAddress& a) {
  if (a.family() == kFamilyInet) {
    return reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (a.family() == kFamilyInet6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr);
  }
  return true;
}

// Takes errno as an argument so that it is read before another call can change it. The fixed -1
// lets callers return the result directly.
int Fail(int err) {
  SetSocketLastError(SocketErrorFromErrno(err));
  return -1;
}

}  // namespace

int DatagramSend(SocketHandle s, const DatagramPiece* pieces, size_t count, const SocketAddress& to,
                 const DatagramLocal* source, uint32_t dscp) {
  if (count > kMaxPieces) {
    SetSocketLastError(kSocketInvalidArgument);
    return -1;
  }
  iovec iov[kMaxPieces];
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(pieces[i].data);
    iov[i].iov_len = pieces[i].length;
  }
  msghdr msg{};
  // A connected socket has its peer already, so an empty address becomes a null name. The cast
  // only satisfies msghdr's non-const field; sendmsg does not write to the name.
  msg.msg_name = to.length > 0 ? const_cast<sockaddr*>(to.get()) : nullptr;
  msg.msg_namelen = to.length;
  msg.msg_iov = iov;
  msg.msg_iovlen = count;

  // Sized for the larger IPv6 record plus one int, so the IPv4 pair fits as well. On 64-bit Linux
  // that is 40 + 24 = 64 bytes, of which IPv4 uses at most 32 + 24 = 56.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
  // CMSG_NXTHDR may read the length field of the header it steps to, so the bytes there must not
  // be leftovers from the stack.
  memset(control, 0, sizeof(control));
  if (source != nullptr && !IsUnspecified(source->address)) {
    msg.msg_control = control;
    // The full size comes first because the CMSG macros check against it for room; it is cut to
    // the bytes really used once the records are written.
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    size_t used = 0;
    const bool mark = dscp != 0 && dscp != kDscpUnset;
    // The mark is the DSCP in the upper six bits of the TOS / traffic class.
    const int tos = static_cast<int>((dscp << 2) & 0xFF);
    if (source->address.family() == kFamilyInet) {
      in_pktinfo info{};
      info.ipi_ifindex = static_cast<int>(source->interfaceIndex);
      info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(source->address.get())->sin_addr;
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(info));
      memcpy(CMSG_DATA(c), &info, sizeof(info));
      used += CMSG_SPACE(sizeof(info));
      if (mark) {
        c = CMSG_NXTHDR(&msg, c);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_TOS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &tos, sizeof(tos));
        used += CMSG_SPACE(sizeof(int));
      }
    } else {
      in6_pktinfo info{};
      info.ipi6_ifindex = source->interfaceIndex;
      info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(source->address.get())->sin6_addr;
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(info));
      memcpy(CMSG_DATA(c), &info, sizeof(info));
      used += CMSG_SPACE(sizeof(info));
      if (mark) {
        c = CMSG_NXTHDR(&msg, c);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_TCLASS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &tos, sizeof(tos));
        used += CMSG_SPACE(sizeof(int));
      }
    }
    // Unused space must not be passed on, since the kernel would parse it as a further record. An
    // unmarked IPv4 send on 64-bit Linux ends with 32 here.
    msg.msg_controllen = used;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = sendmsg(s, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return Fail(errno);
  }
}

int DatagramReceive(SocketHandle s, void* buffer, size_t capacity, SocketAddress* from,
                    DatagramLocal* local) {
  iovec iov{buffer, capacity};
  SocketAddress peer;
  msghdr msg{};
  msg.msg_name = peer.get();
  // Goes in as the room available and comes back as the size of the sender's address, which is why
  // peer.length is set only after the call.
  msg.msg_namelen = sizeof(peer.storage);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[256];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  for (;;) {
    n = recvmsg(s, &msg, 0);
    if (n >= 0) break;
    if (errno != EINTR) return Fail(errno);
  }
  // recvmsg returns just the bytes it copied, so this flag is the only sign of a cut datagram.
  // `from` and `local` are left untouched on this path.
  if (msg.msg_flags & MSG_TRUNC) {
    // The rest of the datagram is gone: what is in the buffer is not it.
    SetSocketLastError(kSocketMessageSize);
    return -1;
  }
  peer.length = msg.msg_namelen;
  if (from != nullptr) *from = peer;
  if (local != nullptr) {
    *local = DatagramLocal{};
    // The search does not stop at a match: if several packet information records arrive, the last
    // one decides the length and the interface.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof(info));
        auto* a = reinterpret_cast<sockaddr_in*>(local->address.get());
        a->sin_family = AF_INET;
        a->sin_addr = info.ipi_addr;
        local->address.length = sizeof(sockaddr_in);
        local->interfaceIndex = static_cast<uint32_t>(info.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof(info));
        auto* a = reinterpret_cast<sockaddr_in6*>(local->address.get());
        a->sin6_family = AF_INET6;
        a->sin6_addr = info.ipi6_addr;
        local->address.length = sizeof(sockaddr_in6);
        local->interfaceIndex = info.ipi6_ifindex;
      }
    }
  }
  return static_cast<int>(n);
}

int DatagramEnablePacketInfo(SocketHandle s, int family) {
  const int on = 1;
  if (family == kFamilyInet) {
    if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) return Fail(errno);
    return 0;
  }
  if (family == kFamilyInet6) {
    if (setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) != 0) return Fail(errno);
    // IPv4 datagrams reaching a dual-stack socket report through IP_PKTINFO;
    // an IPv6-only socket refuses it, which changes nothing.
    (void)setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    return 0;
  }
  SetSocketLastError(kSocketFamilyNotSupported);
  return -1;
}

}  // namespace kyx::platform
