/*
 * Maps a WinSock-style socket interface onto Linux sockets: constants are translated to native
 * ones, the system call is made, and a failure becomes a stored error code. A failed socket call
 * leaves its reason in a per-thread last error that success does not clear, so it has meaning only
 * right after a failure. The resolver functions instead return their error and leave that value
 * alone. Waiting runs on poll but behaves like select, narrowing the caller's sets to the sockets
 * that are ready.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kyx::platform {
namespace {

// Kept per thread, so a failure in one thread cannot replace the reason another is about to read.
thread_local SocketError tLastError = kSocketOk;

// Takes errno as an argument so that it is read directly after the failed call, and returns -1 so
// that callers can record and return in one statement.
int Fail(int err) {
  tLastError = SocketErrorFromErrno(err);
  return -1;
}

// -1 means an unknown family and is distinct from AF_UNSPEC, which is a valid answer. The
// resolvers accept AF_UNSPEC; SocketCreate has to refuse both.
int NativeFamily(int family) {
  switch (family) {
    case kFamilyInet:
      return AF_INET;
    case kFamilyInet6:
      return AF_INET6;
    case kFamilyUnspecified:
      return AF_UNSPEC;
    default:
      return -1;
  }
}

// Byte counts are returned as int, so a longer request is cut to 2147483647 bytes. The caller then
// sees a short count, which it must handle for stream sockets anyway.
size_t ClampLength(size_t length) {
  return length > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : length;
}

// The system's level and name for a WinSock pair; false when not supported.
bool NativeOption(int level, int option, int* nativeLevel, int* nativeOption) {
  // The level may be written even when the option turns out to be unknown, so the outputs count
  // only after a true result.
  if (level == kLevelSocket) {
    *nativeLevel = SOL_SOCKET;
    switch (option) {
      case kOptionReuseAddress:
        *nativeOption = SO_REUSEADDR;
        return true;
      case kOptionLinger:
        *nativeOption = SO_LINGER;
        return true;
      case kOptionSendBuffer:
        *nativeOption = SO_SNDBUF;
        return true;
      case kOptionReceiveBuffer:
        *nativeOption = SO_RCVBUF;
        return true;
      // Listed so that it can be read; SocketSetOption turns it away itself.
      case kOptionError:
        *nativeOption = SO_ERROR;
        return true;
      default:
        return false;
    }
  }
  if (level == kLevelTcp && option == kOptionTcpNoDelay) {
    *nativeLevel = IPPROTO_TCP;
    *nativeOption = TCP_NODELAY;
    return true;
  }
  if (level == kLevelIpv6 && option == kOptionIpv6Only) {
    *nativeLevel = IPPROTO_IPV6;
    *nativeOption = IPV6_V6ONLY;
    return true;
  }
  return false;
}

// A decimal port text of 0-65535, nothing else.
bool ParsePort(const char* port, uint16_t* value) {
  // A sign, a space or an empty text is refused, while leading zeros are accepted: "0080" gives
  // 80. On failure the output is left alone.
  if (port == nullptr || *port == '\0') return false;
  uint32_t v = 0;
  for (const char* p = port; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    // Testing after each digit keeps v small however long the text is: at most 65535 goes into the
    // next step, giving no more than 655359, so the sum cannot overflow.
    if (v > 65535) return false;
  }
  *value = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int SocketAddress::family() const {
  switch (storage.ss_family) {
    case AF_INET:
      return kFamilyInet;
    case AF_INET6:
      return kFamilyInet6;
    default:
      return kFamilyUnspecified;
  }
}

// The port is stored in network byte order and converted here. 0 comes back both for an unset port
// and for a family that is not IP.
uint16_t SocketAddress::port() const {
  switch (storage.ss_family) {
    case AF_INET:
      return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    case AF_INET6:
      return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    default:
      return 0;
  }
}

SocketError SocketLastError() {
  return tLastError;
}
void SetSocketLastError(SocketError error) {
  tLastError = error;
}

// Linux sockets need no setup per process, so there is nothing to do or to fail.
int SocketStartup() {
  return 0;
}

SocketHandle SocketCreate(int family, int type) {
  int native = NativeFamily(family);
  // A socket needs one definite family, so unspecified is refused here although it is fine for
  // resolving.
  if (native == -1 || native == AF_UNSPEC) {
    tLastError = kSocketFamilyNotSupported;
    return kInvalidSocket;
  }
  int nativeType;
  if (type == kSocketStream) {
    nativeType = SOCK_STREAM;
  } else if (type == kSocketDatagram) {
    nativeType = SOCK_DGRAM;
  } else {
    tLastError = kSocketInvalidArgument;
    return kInvalidSocket;
  }
  // The close-on-exec flag is set in the same call, which leaves no moment in which another
  // thread's fork and exec could pass the descriptor on. Protocol 0 picks the default, TCP for
  // streams and UDP for datagrams.
  int s = socket(native, nativeType | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(errno);
  return s;
}

int SocketClose(SocketHandle s) {
  // A close that is interrupted still releases the descriptor on Linux;
  // retrying could close one another thread has just been given.
  if (close(s) != 0 && errno != EINTR) return Fail(errno);
  return 0;
}

int SocketSetNonBlocking(SocketHandle s, bool nonBlocking) {
  // The present flags are read first so that only O_NONBLOCK changes; the second call is left out
  // when it is already as wanted.
  int flags = fcntl(s, F_GETFL);
  if (flags < 0) return Fail(errno);
  int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(s, F_SETFL, wanted) != 0) return Fail(errno);
  return 0;
}

// On a non-blocking socket this usually returns -1 with an in-progress error. SocketWait then
// gives the outcome: the write set on success, the except set on failure.
int SocketConnect(SocketHandle s, const SocketAddress& address) {
  if (connect(s, address.get(), address.length) != 0) return Fail(errno);
  return 0;
}

int SocketBind(SocketHandle s, const SocketAddress& address) {
  if (bind(s, address.get(), address.length) != 0) return Fail(errno);
  return 0;
}

int SocketListen(SocketHandle s, int backlog) {
  if (listen(s, backlog) != 0) return Fail(errno);
  return 0;
}

SocketHandle SocketAccept(SocketHandle s, SocketAddress* peer) {
  SocketAddress local;
  SocketAddress* out = peer != nullptr ? peer : &local;
  // The length goes in as the buffer's capacity and comes back as the address's size, so it must
  // be reset for each use of the struct.
  out->length = sizeof(out->storage);
  int r;
  do {
    // Flags of the listening socket are not inherited on Linux, so an accepted socket starts out
    // blocking even when the listener is not.
    r = accept4(s, out->get(), &out->length, SOCK_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(errno);
  return r;
}

// The flags go to the system untranslated. On a stream, 0 for a nonzero length means the peer has
// finished sending. An interrupted call is reported as an error, not retried as in SocketAccept.
int SocketRecv(SocketHandle s, void* buffer, size_t length, int flags) {
  ssize_t n = recv(s, buffer, ClampLength(length), flags);
  if (n < 0) return Fail(errno);
  return static_cast<int>(n);
}

int SocketSend(SocketHandle s, const void* buffer, size_t length, int flags) {
  // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which ends the
  // process by default; with it the call fails with an ordinary error.
  ssize_t n = send(s, buffer, ClampLength(length), flags | MSG_NOSIGNAL);
  if (n < 0) return Fail(errno);
  return static_cast<int>(n);
}

int SocketSendTo(SocketHandle s, const void* buffer, size_t length, int flags,
                 const SocketAddress& to) {
  ssize_t n = sendto(s, buffer, ClampLength(length), flags | MSG_NOSIGNAL, to.get(), to.length);
  if (n < 0) return Fail(errno);
  return static_cast<int>(n);
}

int SocketRecvFrom(SocketHandle s, void* buffer, size_t length, int flags, SocketAddress* from) {
  SocketAddress local;
  SocketAddress* out = from != nullptr ? from : &local;
  out->length = sizeof(out->storage);
  // A datagram longer than the buffer is cut, and the result is the number of bytes copied, not
  // its full size.
  ssize_t n = recvfrom(s, buffer, ClampLength(length), flags, out->get(), &out->length);
  if (n < 0) return Fail(errno);
  return static_cast<int>(n);
}

int SocketShutdown(SocketHandle s, int how) {
  int native;
  switch (how) {
    case kShutdownReceive:
      native = SHUT_RD;
      break;
    case kShutdownSend:
      native = SHUT_WR;
      break;
    case kShutdownBoth:
      native = SHUT_RDWR;
      break;
    default:
      tLastError = kSocketInvalidArgument;
      return -1;
  }
  if (shutdown(s, native) != 0) return Fail(errno);
  return 0;
}

int SocketSetOption(SocketHandle s, int level, int option, const void* value, int length) {
  int nativeLevel, nativeOption;
  // The pending error can only be read, so setting it counts as a bad option even though the
  // translation knows it.
  if (!NativeOption(level, option, &nativeLevel, &nativeOption) || option == kOptionError) {
    tLastError = kSocketBadOption;
    return -1;
  }
  if (value == nullptr) {
    tLastError = kSocketFault;
    return -1;
  }
  // Option numbers are assigned separately for each level, so the number alone does not identify
  // linger.
  if (nativeOption == SO_LINGER && level == kLevelSocket) {
    if (length < static_cast<int>(sizeof(SocketLinger))) {
      tLastError = kSocketFault;
      return -1;
    }
    SocketLinger l;
    // Copied because the caller's pointer need not be aligned for the struct.
    memcpy(&l, value, sizeof(l));
    linger native{l.onoff != 0 ? 1 : 0, l.seconds};
    if (setsockopt(s, SOL_SOCKET, SO_LINGER, &native, sizeof(native)) != 0) return Fail(errno);
    return 0;
  }
  int v;
  // The remaining options take an int. A shorter value, such as a one-byte flag, is refused; of a
  // longer one only the first int is used.
  if (length < static_cast<int>(sizeof(v))) {
    tLastError = kSocketFault;
    return -1;
  }
  memcpy(&v, value, sizeof(v));
  if (setsockopt(s, nativeLevel, nativeOption, &v, sizeof(v)) != 0) return Fail(errno);
  return 0;
}

// length goes in as the capacity of value and comes out as the number of bytes written. A capacity
// that is too small fails without writing anything.
int SocketGetOption(SocketHandle s, int level, int option, void* value, int* length) {
  int nativeLevel, nativeOption;
  if (!NativeOption(level, option, &nativeLevel, &nativeOption)) {
    tLastError = kSocketBadOption;
    return -1;
  }
  if (value == nullptr || length == nullptr) {
    tLastError = kSocketFault;
    return -1;
  }
  if (nativeOption == SO_LINGER && level == kLevelSocket) {
    if (*length < static_cast<int>(sizeof(SocketLinger))) {
      tLastError = kSocketFault;
      return -1;
    }
    linger native{};
    socklen_t n = sizeof(native);
    if (getsockopt(s, SOL_SOCKET, SO_LINGER, &native, &n) != 0) return Fail(errno);
    // The system's int fields are narrowed to 16 bits, and any nonzero on-flag becomes 1.
    SocketLinger l{static_cast<uint16_t>(native.l_onoff != 0),
                   static_cast<uint16_t>(native.l_linger)};
    memcpy(value, &l, sizeof(l));
    *length = sizeof(l);
    return 0;
  }
  int v = 0;
  if (*length < static_cast<int>(sizeof(v))) {
    tLastError = kSocketFault;
    return -1;
  }
  socklen_t n = sizeof(v);
  if (getsockopt(s, nativeLevel, nativeOption, &v, &n) != 0) return Fail(errno);
  // The system gives the pending error as an errno number, so it is translated to the codes
  // callers compare with. Reading it also clears it in the socket, so it should be read once and
  // kept.
  if (nativeLevel == SOL_SOCKET && nativeOption == SO_ERROR) v = SocketErrorFromErrno(v);
  memcpy(value, &v, sizeof(v));
  *length = sizeof(v);
  return 0;
}

// After a bind to port 0 this is how the port chosen by the system is learned.
int SocketLocalAddress(SocketHandle s, SocketAddress* address) {
  address->length = sizeof(address->storage);
  if (getsockname(s, address->get(), &address->length) != 0) return Fail(errno);
  return 0;
}

int SocketPeerAddress(SocketHandle s, SocketAddress* address) {
  address->length = sizeof(address->storage);
  if (getpeername(s, address->get(), &address->length) != 0) return Fail(errno);
  return 0;
}

// Returns the first usable address. address and text are written only on success, and the port is
// required: null fails as kSocketTypeNotFound.
SocketError SocketResolve(const char* host, const char* port, int family, bool passive,
                          SocketAddress* address, std::string* text) {
  uint16_t portValue;
  // Only the validity matters here; getaddrinfo reads the port from the text again.
  if (!ParsePort(port, &portValue)) return kSocketTypeNotFound;
  int native = NativeFamily(family);
  if (native == -1) return kSocketFamilyNotSupported;
  addrinfo hints{};
  hints.ai_family = native;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // The passive flag has an effect only with a null host, where it selects the wildcard address
  // for binding and not loopback.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host, port, &hints, &list);
  // errno goes along because one resolver code, EAI_SYSTEM, only says that the real reason is
  // there.
  if (rc != 0) return SocketErrorFromResolver(rc, errno);
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
        (native == AF_UNSPEC || ai->ai_family == native) &&
        ai->ai_addrlen <= sizeof(address->storage)) {
      chosen = ai;
      break;
    }
  }
  if (chosen == nullptr) {
    freeaddrinfo(list);
    return kSocketHostNotFound;
  }
  *address = SocketAddress{};
  // The length was checked while choosing, so the copy fits. It has to come before freeaddrinfo,
  // since chosen points into the list.
  memcpy(&address->storage, chosen->ai_addr, chosen->ai_addrlen);
  address->length = chosen->ai_addrlen;
  freeaddrinfo(list);
  if (text != nullptr) *text = SocketAddressToString(*address);
  return kSocketOk;
}

SocketError SocketResolveAll(const char* host, const char* port, int family, int type, bool passive,
                             std::vector<SocketAddress>* addresses) {
  // Cleared first, so a failed call leaves an empty list and no addresses from an earlier one.
  addresses->clear();
  uint16_t portValue;
  if (port != nullptr && !ParsePort(port, &portValue)) return kSocketTypeNotFound;
  int native = NativeFamily(family);
  if (native == -1) return kSocketFamilyNotSupported;
  addrinfo hints{};
  hints.ai_family = native;
  // Any type other than datagram is looked up as a stream; unlike SocketCreate, this does not
  // refuse unknown types.
  hints.ai_socktype = type == kSocketDatagram ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = (port != nullptr ? AI_NUMERICSERV : 0) | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  // getaddrinfo needs a host or a service; port 0 stands for "no service".
  int rc =
      getaddrinfo(host, port != nullptr ? port : (host == nullptr ? "0" : nullptr), &hints, &list);
  if (rc != 0) return SocketErrorFromResolver(rc, errno);
  // The resolver's order is kept, so callers can try the addresses from the front in its order of
  // preference.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
        ai->ai_addrlen <= sizeof(SocketAddress::storage)) {
      SocketAddress a;
      memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
      a.length = ai->ai_addrlen;
      addresses->push_back(a);
    }
  }
  freeaddrinfo(list);
  return addresses->empty() ? kSocketHostNotFound : kSocketOk;
}

// A port of 0 is left out, and a family other than the two IP ones gives an empty string.
std::string SocketAddressToString(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN + 16];
  std::string out;
  if (address.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host)) == nullptr) return out;
    out = host;
    if (in->sin_port != 0) out += ":" + std::to_string(ntohs(in->sin_port));
  } else if (address.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host)) == nullptr) return out;
    out = host;
    // The scope is written as a number and goes inside the brackets, which are added only when a
    // port follows, because the host's own colons would run into the port's.
    if (in6->sin6_scope_id != 0) out += "%" + std::to_string(in6->sin6_scope_id);
    if (in6->sin6_port != 0) out = "[" + out + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return out;
}

SocketError SocketNumericHost(const SocketAddress& address, std::string* host) {
  char buf[NI_MAXHOST];
  // The numeric flag avoids a name lookup, so this does not wait for a name server. Unlike
  // SocketAddressToString, it leaves the port out.
  int rc = getnameinfo(address.get(), address.length, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) return SocketErrorFromResolver(rc, errno);
  *host = buf;
  return kSocketOk;
}

bool SocketSet::Add(SocketHandle s) {
  // Looking for a duplicate before checking for room means that adding a member again succeeds
  // even when the set is full. SocketWait depends on each socket being in a set once.
  if (Contains(s)) return true;
  if (count >= static_cast<uint32_t>(kSocketSetSize)) return false;
  sockets[count++] = s;
  return true;
}

bool SocketSet::Contains(SocketHandle s) const {
  for (uint32_t i = 0; i < count; ++i) {
    if (sockets[i] == s) return true;
  }
  return false;
}

// Sockets that are not ready are removed from the caller's sets, so these must be filled again
// before the next wait. The result adds up all sets, so a socket ready for both reading and
// writing counts twice; 0 means the time ran out.
int SocketWait(SocketSet* read, SocketSet* write, SocketSet* except, int timeoutMs) {
  // One poll entry per distinct socket, with the events of all three sets;
  // where[k][i] is the entry of socket i of set k.
  SocketSet* sets[3] = {read, write, except};
  static constexpr short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
  pollfd fds[kSocketSetSize];
  // The entries are indexes into fds, so one byte is enough only while kSocketSetSize is at most
  // 256.
  uint8_t where[3][kSocketSetSize];
  nfds_t n = 0;
  bool valid = true;
  for (int k = 0; k < 3 && valid; ++k) {
    const SocketSet* set = sets[k];
    if (set == nullptr) continue;
    // count bounds every index into sockets and where, so it is checked before the first use.
    if (set->count > static_cast<uint32_t>(kSocketSetSize)) {
      valid = false;
      break;
    }
    // A set holds each socket once, so the first set needs no search.
    bool first = n == 0;
    for (uint32_t i = 0; i < set->count; ++i) {
      // With read {5, 7} and write {7}, the read pass makes entries 0 and 1. The write pass then
      // finds 7 at entry 1, adds POLLOUT to its events and stores where[1][0] = 1.
      nfds_t j = first ? n : 0;
      while (j < n && fds[j].fd != set->sockets[i]) ++j;
      if (j == n) {
        // The limit applies to the distinct sockets of all three sets together, not to each set.
        if (n == static_cast<nfds_t>(kSocketSetSize)) {
          valid = false;
          break;
        }
        fds[n++] = pollfd{set->sockets[i], 0, 0};
      }
      fds[j].events |= kEvents[k];
      where[k][i] = static_cast<uint8_t>(j);
    }
  }
  // Waiting on nothing is an error, as in WinSock's select, so this cannot be used as a sleep.
  if (!valid || n == 0) {
    tLastError = kSocketInvalidArgument;
    return -1;
  }
  int rc = poll(fds, n, timeoutMs < 0 ? -1 : timeoutMs);
  if (rc < 0) return Fail(errno);
  int ready = 0;
  for (int k = 0; k < 3; ++k) {
    SocketSet* set = sets[k];
    if (set == nullptr) continue;
    uint32_t kept = 0;
    // After a timeout rc is 0, so the loop is skipped and each set is emptied.
    for (uint32_t i = 0; i < set->count && rc > 0; ++i) {
      short r = fds[where[k][i]].revents;
      // poll itself succeeds when a descriptor is not open and only marks its entry; the whole
      // call is failed here, as select would do.
      if (r & POLLNVAL) {
        tLastError = kSocketBadHandle;
        return -1;
      }
      // An error or hang-up makes a read return at once, so it counts as
      // readable; a socket with a pending error (a failed connect) is not
      // writable but exceptional, as select reports it.
      bool isReady = k == 0   ? (r & (POLLIN | POLLHUP | POLLERR)) != 0
                     : k == 1 ? (r & POLLOUT) != 0 && (r & POLLERR) == 0
                              : (r & (POLLPRI | POLLERR)) != 0;
      // Compacts in place: kept never passes i, so no unread entry is overwritten. If 7 and 9 of
      // {5, 7, 9} are ready, the set becomes {7, 9} with a count of 2.
      if (isReady) set->sockets[kept++] = set->sockets[i];
    }
    set->count = kept;
    ready += static_cast<int>(kept);
  }
  return ready;
}

}  // namespace kyx::platform
