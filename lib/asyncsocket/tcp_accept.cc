// Listening TCP sockets: creation, the accept routine and its callback.
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/asyncsocket/tcp_socket.h"
#include "lib/misc/err.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"

using kyx::platform::SocketAddress;
using kyx::platform::SocketLastError;

namespace {

// Queue length handed to SocketListen for each listening socket, so the two sockets of a
// both-families listener have a queue each.
constexpr int kBacklog = 128;

// True for an IPv6 address that begins with ten zero bytes and then FF FF, the form an IPv4 client
// takes on a dual-stack socket. A plain AF_INET peer returns false before the cast, since its
// storage does not hold a sockaddr_in6.
bool IsMappedV4(const SocketAddress& a) {
  if (a.storage.ss_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(in6->sin6_addr.s6_addr, kPrefix, sizeof(kPrefix)) == 0;
}

// The listener the owner knows: a per-family socket reports to its parent.
AsyncTCPSocket* Owner(AsyncTCPSocket* l) {
  return l->parentListener != nullptr ? l->parentListener : l;
}

void AcceptCallback(void* clientData) {
  auto* l = static_cast<AsyncTCPSocket*>(clientData);
  AsyncTCPSocket* owner = Owner(l);
  // The connect callback runs inside the accept and may close the listener. This reference keeps
  // the owner valid for the error report that follows.
  AsyncSocketAddRef(owner);
  int r = AsyncTCPSocketAcceptInternal(l);
  // A spurious wakeup comes back as ASOCKERR_GENERIC and stops here; only a failed or refused
  // accept reaches the owner's error handler.
  if (r == ASOCKERR_ACCEPT) AsyncSocketHandleError(owner, r);
  AsyncSocketRelease(owner);
}

// A listening socket of its own fd in state 0 (not yet registered).
AsyncTCPSocket* NewListener(int fd, AsyncSocketConnectCallback connectFn, void* clientData,
                            const AsyncSocketPollParams* pollParams, int* error) {
  SSLSocket* stream = SSLSocket_Create(fd, false);
  AsyncTCPSocket* l = AsyncTCPSocketWrap(stream, fd, pollParams, error);
  if (l == nullptr) {
    // Only the stream is given up here. The descriptor stays open, and callers must close it when
    // they get null.
    SSLSocket_Close(stream);
    return nullptr;
  }
  l->state = ASYNCSOCKET_STATE_LISTEN;
  l->connectFn = connectFn;
  l->clientData = clientData;
  return l;
}

// A bound, listening OS socket for address; -1 with *error.
int OpenListening(const SocketAddress& address, bool v6Only, int* error) {
  int fd = kyx::platform::SocketCreate(address.family(), kyx::platform::kSocketStream);
  if (fd == -1) {
    *error = ASOCKERR_LISTEN;
    return -1;
  }
  int one = 1;
  kyx::platform::SocketSetOption(fd, kyx::platform::kLevelSocket,
                                 kyx::platform::kOptionReuseAddress, &one, sizeof(one));
  // The option has to be set before the bind. With v6Only on, an IPv4 socket can hold the same
  // port beside this one, which the both-families listener needs.
  if (address.family() == kyx::platform::kFamilyInet6) {
    int v = v6Only ? 1 : 0;
    kyx::platform::SocketSetOption(fd, kyx::platform::kLevelIpv6, kyx::platform::kOptionIpv6Only,
                                   &v, sizeof(v));
  }
  if (kyx::platform::SocketBind(fd, address) != 0) {
    // Read at once, because the logging and the close below could replace the last error.
    int err = SocketLastError();
    TOVA_Warning("SOCKET could not bind listening socket, error %d: %s\n", err,
                 Err_CodeToString(static_cast<Err_Number>(err)));
    *error = err == kyx::platform::kSocketAddressInUse ? ASOCKERR_BINDADDRINUSE : ASOCKERR_BIND;
    kyx::platform::SocketClose(fd);
    return -1;
  }
  if (kyx::platform::SocketListen(fd, kBacklog) != 0) {
    int err = SocketLastError();
    TOVA_Warning("SOCKET could not listen, error %d: %s\n", err,
                 Err_CodeToString(static_cast<Err_Number>(err)));
    *error = ASOCKERR_LISTEN;
    kyx::platform::SocketClose(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Takes one connection from l, wraps it as a connected socket and hands it to the owner's
// connectFn, which from then on has the new socket. Both the poll callback and
// AsyncTCPSocketWaitForConnection come through here, so the callback runs on whichever thread
// accepted. Nothing of l is touched after connectFn returns.
int AsyncTCPSocketAcceptInternal(AsyncTCPSocket* l) {
  SocketAddress peer;
  int fd = kyx::platform::SocketAccept(l->fd, &peer);
  if (fd == kyx::platform::kInvalidSocket) {
    int err = SocketLastError();
    // Another accept may have taken the connection first, or the client may have gone. This is no
    // listener failure, so lastError stays as it was and the code differs from ASOCKERR_ACCEPT.
    if (err == kyx::platform::kSocketWouldBlock) {
      AsyncSocketWarn(l, "spurious accept notification\n");
      return ASOCKERR_GENERIC;
    }
    l->lastError = static_cast<uint32_t>(err);
    AsyncSocketWarn(l, "accept failed on fd %d, error %d: %s\n", l->fd, err,
                    Err_CodeToString(static_cast<Err_Number>(err)));
    return ASOCKERR_ACCEPT;
  }
  // A listener opened with dualStack lets IPv4 clients in under mapped addresses. They are closed
  // before any socket object exists, so connectFn never sees them.
  if (IsMappedV4(peer)) {
    AsyncSocketWarn(
        l, "accept rejected on fd %d due to a IPv4-mapped IPv6 remote connection address.\n",
        l->fd);
    kyx::platform::SocketClose(fd);
    return ASOCKERR_ACCEPT;
  }
  int error = ASOCKERR_SUCCESS;
  SSLSocket* stream = SSLSocket_Create(fd, false);
  AsyncTCPSocket* s = AsyncTCPSocketWrap(stream, fd, &l->pollParams, &error);
  if (s == nullptr) {
    SSLSocket_Close(stream);
    kyx::platform::SocketClose(fd);
    return ASOCKERR_ACCEPT;
  }
  // Addresses, state and the send and receive functions are all filled in before connectFn, which
  // may use the socket straight away.
  s->remoteAddr = peer;
  kyx::platform::SocketLocalAddress(fd, &s->localAddr);
  s->state = ASYNCSOCKET_STATE_CONNECTED;
  s->sendFn = l->sendFn;
  s->recvFn = l->recvFn;
  // The new socket takes its poll parameters and functions from the per-family listener, but the
  // callback and its data come from the parent if there is one.
  AsyncTCPSocket* owner = Owner(l);
  owner->connectFn(s, owner->clientData);
  return ASOCKERR_SUCCESS;
}

// Installs the accept callback on the socket itself if it has a descriptor, otherwise on its IPv4
// and IPv6 children. Listeners already registered are skipped, so a repeated call is harmless. A
// failure returns at once and leaves an earlier child registered, with its flag set.
int AsyncTCPSocketRegisterAccept(AsyncTCPSocket* s) {
  AsyncTCPSocket* parts[2] = {s->listener4, s->listener6};
  if (s->fd != -1) {
    parts[0] = s;
    parts[1] = nullptr;
  }
  for (AsyncTCPSocket* l : parts) {
    if (l == nullptr || l->recvCbRegistered) continue;
    if (AsyncTCPSocketPollAdd(l, true, POLL_FLAG_READ | POLL_FLAG_PERIODIC, AcceptCallback, 0) !=
        POLL_STATUS_SUCCESS) {
      AsyncSocketWarn(l, "failed to install listen accept callback!\n");
      return ASOCKERR_POLL;
    }
    l->recvCbRegistered = 1;  // for a listener: the accept callback
  }
  return ASOCKERR_SUCCESS;
}

// Undoes AsyncTCPSocketRegisterAccept for the socket and both children. A parent without a
// descriptor never has the flag set and is passed over. The poll flags must match those used to
// register.
void AsyncTCPSocketRemoveAccept(AsyncTCPSocket* s) {
  for (AsyncTCPSocket* l : {s, s->listener4, s->listener6}) {
    if (l == nullptr || !l->recvCbRegistered) continue;
    AsyncTCPSocketPollRemove(l, true, POLL_FLAG_READ | POLL_FLAG_PERIODIC, AcceptCallback);
    l->recvCbRegistered = 0;
  }
}

// Opens a listener for one address, or for all addresses of both families when address is null.
// Port 0 lets the system choose. On failure the result is null and *error holds the reason.
AsyncSocket* AsyncTCPSocket_Listen(const char* address, unsigned int port,
                                   AsyncSocketConnectCallback connectFn, void* clientData,
                                   const AsyncSocketPollParams* pollParams, int* error,
                                   bool dualStack) {
  int dummy;
  // Later steps write through error freely, so a null pointer is swapped for a local.
  if (error == nullptr) error = &dummy;
  if (connectFn == nullptr || port > 65535) {
    TOVA_Warning("SOCKET invalid arguments to listen!\n");
    *error = ASOCKERR_INVAL;
    return nullptr;
  }
  std::string portText = std::to_string(port);
  if (address != nullptr) {
    SocketAddress a;
    if (kyx::platform::SocketResolve(address, portText.c_str(), kyx::platform::kFamilyUnspecified,
                                     true, &a, nullptr) != 0) {
      *error = ASOCKERR_ADDRUNRESV;
      return nullptr;
    }
    // dualStack matters only for an IPv6 address; OpenListening ignores the flag for IPv4.
    int fd = OpenListening(a, !dualStack, error);
    if (fd == -1) return nullptr;
    AsyncTCPSocket* l = NewListener(fd, connectFn, clientData, pollParams, error);
    if (l == nullptr) {
      kyx::platform::SocketClose(fd);
      return nullptr;
    }
    AsyncSocketLock(l);
    *error = AsyncTCPSocketRegisterAccept(l);
    if (*error != ASOCKERR_SUCCESS) {
      AsyncSocketUnlock(l);
      AsyncSocket_Close(l);
      return nullptr;
    }
    AsyncSocketUnlock(l);
    return l;
  }
  // Every address of both families: a parent without an fd of its own, over
  // an IPv4 and an IPv6-only socket on one port.
  SocketAddress a4, a6;
  kyx::platform::SocketResolve(nullptr, portText.c_str(), kyx::platform::kFamilyInet, true, &a4,
                               nullptr);
  int fd4 = OpenListening(a4, true, error);
  if (fd4 == -1) return nullptr;
  SocketAddress bound;
  // The port is read back because port 0 was resolved by the bind. If IPv4 got 40001, the IPv6
  // socket is then bound to 40001 too, and fails if that port is taken there.
  kyx::platform::SocketLocalAddress(fd4, &bound);
  kyx::platform::SocketResolve(nullptr, std::to_string(bound.port()).c_str(),
                               kyx::platform::kFamilyInet6, true, &a6, nullptr);
  int fd6 = OpenListening(a6, true, error);
  if (fd6 == -1) {
    kyx::platform::SocketClose(fd4);
    return nullptr;
  }
  AsyncTCPSocket* l4 = NewListener(fd4, connectFn, clientData, pollParams, error);
  AsyncTCPSocket* l6 =
      l4 != nullptr ? NewListener(fd6, connectFn, clientData, pollParams, error) : nullptr;
  // If l4 exists it owns fd4 and is closed as a socket; otherwise fd4 is still a bare descriptor.
  // No listener took fd6 in either case.
  if (l6 == nullptr) {
    if (l4 != nullptr)
      AsyncSocket_Close(l4);
    else
      kyx::platform::SocketClose(fd4);
    kyx::platform::SocketClose(fd6);
    return nullptr;
  }
  void* storage = Util_SafeCalloc(1, sizeof(AsyncTCPSocket));
  auto* parent = new (storage) AsyncTCPSocket();
  AsyncSocketInitBase(parent, pollParams, &kAsyncTCPSocketVTable);  // checked by NewListener
  parent->fd = -1;
  parent->passedFd = -1;
  parent->state = ASYNCSOCKET_STATE_LISTEN;
  parent->connectFn = connectFn;
  parent->clientData = clientData;
  parent->sendFn = AsyncTCPSocketSendCallback;
  parent->recvFn = AsyncTCPSocketRecvCallback;
  parent->listener4 = l4;
  parent->listener6 = l6;
  // The links must be in place before registration, since an accept may follow at once and Owner
  // would otherwise return the child.
  l4->parentListener = parent;
  l6->parentListener = parent;
  AsyncSocketLock(parent);
  *error = AsyncTCPSocketRegisterAccept(parent);
  AsyncSocketUnlock(parent);
  if (*error != ASOCKERR_SUCCESS) {
    AsyncSocket_Close(parent);
    return nullptr;
  }
  return parent;
}
