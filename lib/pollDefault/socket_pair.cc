// Poll_SocketPair: a connected pair of local sockets, used by the poll
// threads for signalling.
//
// A stream pair is made over a loopback listener; the accepted connection is
// checked to come from our own first socket, so that another local process
// that connects to the listener first is never taken for our peer. A datagram
// pair is connected both ways, so that neither socket accepts datagrams from
// anyone but the other.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "lib/misc/log_hooks.h"
#include "lib/pollDefault/poll.h"
#include "platform/loopback_accept.h"

namespace {

constexpr int kInvalidSocket = -1;
// How many strangers an accept may turn away before it gives up.
constexpr int kMaxStrangers = 16;
// How long an accept waits for our own connection to arrive.
constexpr int kAcceptWaitMs = 5000;

void CloseKeepingErrno(int fd) {
  if (fd < 0) return;
  int saved = errno;
  close(fd);
  errno = saved;
}

// Creates the two sockets of `family`, binds the second to the loopback
// address, listens (stream) and connects the first to it. Returns the second
// socket and puts the first into *first; -1 on failure (the first is left to
// the caller).
int StartConnectingFamily(int family, bool stream, int* first) {
  const char* fn = "PollSocketPairStartConnecting";
  int type = (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
  *first = socket(family, type, 0);
  if (*first < 0) {
    TOVA_Log("%s: Could not create inet socket.\n", fn);
    return kInvalidSocket;
  }
  int second = socket(family, type, 0);
  if (second < 0) {
    TOVA_Log("%s: Could not create second inet socket.\n", fn);
    return kInvalidSocket;
  }
  sockaddr_storage addr{};
  socklen_t addrLen;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    addrLen = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrLen = sizeof(sockaddr_in);
  }
  const char* failure = nullptr;
  if (bind(second, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    failure = "%s: Could not bind socket.\n";
  } else if (stream && listen(second, 1) != 0) {
    failure = "%s: Could not listen on a socket.\n";
  } else if (getsockname(second, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) {
    failure = "%s: getsockname() failed.\n";
  } else if (connect(*first, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    failure = "%s: Could not connect to a local socket.\n";
  }
  if (failure != nullptr) {
    TOVA_Log(failure, fn);
    CloseKeepingErrno(second);
    return kInvalidSocket;
  }
  return second;
}

// IPv6 loopback first; where the machine has no usable IPv6 loopback, IPv4.
int PollSocketPairStartConnecting(bool stream, int* first) {
  int second = StartConnectingFamily(AF_INET6, stream, first);
  if (second >= 0) return second;
  CloseKeepingErrno(*first);
  *first = kInvalidSocket;
  return StartConnectingFamily(AF_INET, stream, first);
}

void RefuseStranger(void*, const sockaddr_storage&, socklen_t) {
  TOVA_Warning("%s: Refused a connection that did not come from our own socket.\n",
               "Poll_SocketPair");
}

// Accepts connections on listener until one comes from `expected` (our own
// first socket's address); strangers are closed. -1 on failure.
int AcceptOwnPeer(int listener, const sockaddr_storage& expected, socklen_t expectedLen) {
  return kyx::platform::AcceptExpectedPeer(listener, expected, expectedLen, kMaxStrangers,
                                           kAcceptWaitMs, RefuseStranger, nullptr);
}

}  // namespace

int Poll_SocketPair(bool qelm, bool stream, int fds[2]) {
  fds[0] = kInvalidSocket;
  fds[1] = kInvalidSocket;
  int bound = kInvalidSocket;  // the second socket; the listener of a stream pair
  bool ok = false;
  if (qelm) {
    // No QELM device exists on this system: such a pair cannot be made.
    errno = EAFNOSUPPORT;
  } else {
    bound = PollSocketPairStartConnecting(stream, &fds[0]);
  }
  if (bound >= 0) {
    sockaddr_storage firstAddr{};
    socklen_t firstLen = sizeof firstAddr;
    if (getsockname(fds[0], reinterpret_cast<sockaddr*>(&firstAddr), &firstLen) == 0) {
      if (stream) {
        fds[1] = AcceptOwnPeer(bound, firstAddr, firstLen);
        if (fds[1] < 0) TOVA_Log("%s: Could not accept on a local socket.\n", "Poll_SocketPair");
        ok = fds[1] >= 0;
      } else {
        // The bound socket is the second; connect it back to the first.
        fds[1] = bound;
        ok = connect(fds[1], reinterpret_cast<sockaddr*>(&firstAddr), firstLen) == 0;
      }
    }
  }
  if (ok) {
    if (stream) close(bound);
    return 0;
  }
  int err = errno;
  const char* text = strerrordesc_np(err);
  TOVA_Warning("%s: Error creating a %s socket pair: %d/%s\n", "Poll_SocketPair",
               qelm ? "qelm" : "inet", err, text != nullptr ? text : "");
  CloseKeepingErrno(fds[0]);
  if (fds[1] != bound) CloseKeepingErrno(fds[1]);
  CloseKeepingErrno(bound);
  fds[0] = kInvalidSocket;
  fds[1] = kInvalidSocket;
  errno = err;
  return -1;
}
