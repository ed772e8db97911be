// Connecting a TCP socket: resolution, the attempts per family, the connect
// completion and its periodic check.
#include <cstdlib>
#include <string>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/asyncsocket/tcp_socket.h"
#include "lib/misc/err.h"
#include "lib/misc/log_hooks.h"
#include "lib/user/userlock.h"

using kyx::platform::SocketAddress;
using kyx::platform::SocketLastError;

namespace {

// Opens a TCP connection by trying IPv4, then IPv6, and returns the first socket whose connect has
// finished or is under way. ConnectToAddress registers AsyncTCPSocketConnectCallback for the
// completion, so even an immediate success reaches connectFn through a poll callback. A pending
// connect also gets ConnectCheckCallback every 500000 microseconds, half a second, to catch a
// socket error that the write poll has not delivered. Both callbacks act on the connect only in
// state CONNECTING and finish it through AsyncTCPSocketConnectInternal.
constexpr int64_t kConnectCheckUs = 500000;

const char* FamilyText(int family) {
  return family == kyx::platform::kFamilyInet ? "IPv4" : "IPv6";
}

// Resolves host and port for family; 0, or the WinSock error.
int Resolve(const char* host, unsigned int port, int family, SocketAddress* address,
            std::string* text) {
  // Ports end at 65535. A larger one fails for both families before any lookup, so
  // AsyncSocket_Connect reports it as ASOCKERR_ADDRUNRESV.
  if (port >= 65536) {
    TOVA_Log("SOCKET port number requested (%d) is out of range.\n", static_cast<int>(port));
    return kyx::platform::kSocketTypeNotFound;
  }
  int err = kyx::platform::SocketResolve(host, std::to_string(port).c_str(), family, false, address,
                                         text);
  if (err != 0) {
    TOVA_Log("SOCKET getaddrinfo failed for host %s: %s\n", host,
             Err_CodeToString(static_cast<Err_Number>(err)));
  }
  return err;
}

// Gives up a socket that was never handed out: its stream closes fd.
void Abandon(AsyncTCPSocket* s) {
  // Called with s locked, so the lock, if the poll parameters have one, is given back before s is
  // destroyed.
  MXUserRecLock* lock = s->pollParams.lock;
  SSLSocket_Close(s->sslSock);
  s->sslSock = nullptr;
  if (lock != nullptr) MXUser_ReleaseRecLock(lock);
  AsyncTCPSocketDestroy(s);
}

void ConnectCheckCallback(void* clientData);

AsyncTCPSocket* ConnectToAddress(const SocketAddress& address, AsyncSocketConnectCallback connectFn,
                                 void* clientData, const AsyncSocketPollParams* pollParams,
                                 int* error) {
  int fd = kyx::platform::SocketCreate(address.family(), kyx::platform::kSocketStream);
  if (fd == kyx::platform::kInvalidSocket) {
    int err = SocketLastError();
    TOVA_Warning("SOCKET failed to create socket, error %d: %s\n", err,
                 Err_CodeToString(static_cast<Err_Number>(err)));
    *error = ASOCKERR_CONNECT;
    return nullptr;
  }
  SSLSocket* stream = SSLSocket_Create(fd, false);
  AsyncTCPSocket* s = AsyncTCPSocketWrap(stream, fd, pollParams, error);
  if (s == nullptr) {
    SSLSocket_Close(stream);
    kyx::platform::SocketClose(fd);
    return nullptr;
  }
  AsyncSocketLock(s);
  // Would-block means the connect has started and goes on in the background; any other error is
  // final for this address.
  if (kyx::platform::SocketConnect(fd, address) != 0 &&
      SocketLastError() != kyx::platform::kSocketWouldBlock) {
    int err = SocketLastError();
    TOVA_Log("SOCKET connect failed, error %d: %s\n", err,
             Err_CodeToString(static_cast<Err_Number>(err)));
    *error =
        err == kyx::platform::kSocketNetworkUnreachable ? ASOCKERR_NETUNREACH : ASOCKERR_CONNECT;
    Abandon(s);
    return nullptr;
  }
  bool pending = SocketLastError() == kyx::platform::kSocketWouldBlock;
  kyx::platform::SetSocketLastError(0);
  // State, callback and address are in place before anything is registered, because the poll
  // callbacks read them.
  s->state = ASYNCSOCKET_STATE_CONNECTING;
  s->connectFn = connectFn;
  s->clientData = clientData;
  s->remoteAddr = address;
  PollStatus rc;
  if (pending) {
    rc = AsyncTCPSocketPollAdd(s, true, POLL_FLAG_WRITE, AsyncTCPSocketConnectCallback, 0);
    if (rc == POLL_STATUS_SUCCESS) {
      rc = AsyncTCPSocketPollAdd(s, false, POLL_FLAG_PERIODIC, ConnectCheckCallback,
                                 kConnectCheckUs);
      if (rc == POLL_STATUS_SUCCESS) {
        // Non-null marks the periodic check as registered; AsyncTCPSocketRemoveConnectCheck goes
        // by it.
        s->connectCheckFn = AsyncTCPSocketConnectCallback;
      } else {
        TOVA_Log("failed to register periodic error check\n");
        // The write poll must go too, or it could fire on s after Abandon has destroyed it.
        AsyncTCPSocketPollRemove(s, true, POLL_FLAG_WRITE, AsyncTCPSocketConnectCallback);
      }
    }
  } else {
    rc = AsyncTCPSocketPollAdd(s, false, 0, AsyncTCPSocketConnectCallback, 0);
  }
  if (rc != POLL_STATUS_SUCCESS) {
    TOVA_Warning("failed to register callback in connect!\n");
    *error = ASOCKERR_POLL;
    Abandon(s);
    return nullptr;
  }
  AsyncSocketUnlock(s);
  *error = ASOCKERR_SUCCESS;
  return s;
}

// How far an attempt got: a failed connect outranks a failed resolution.
int Progress(int error) {
  return error == ASOCKERR_ADDRUNRESV ? 0 : 1;
}

// While the connect is pending: a pending error ends the wait, and the
// completion reports it.
void ConnectCheckCallback(void* clientData) {
  auto* s = static_cast<AsyncTCPSocket*>(clientData);
  AsyncSocketAddRef(s);
  int pendingError = 0;
  if (s->state == ASYNCSOCKET_STATE_CONNECTING) {
    int value = 0, len = sizeof(value);
    // Reading this option also clears the error in the socket, so the value has to be kept and
    // passed on.
    if (kyx::platform::SocketGetOption(s->fd, kyx::platform::kLevelSocket,
                                       kyx::platform::kOptionError, &value, &len) != 0) {
      pendingError = SocketLastError();
    } else {
      pendingError = value;
    }
    if (pendingError == 0) {
      AsyncSocketRelease(s);
      return;  // still connecting
    }
    s->lastError = static_cast<uint32_t>(pendingError);
    TOVA_Log("Connection failed: %s\n", Err_CodeToString(static_cast<Err_Number>(pendingError)));
    // Removed before the failure is reported, so the write poll can't complete the same connect
    // again.
    AsyncTCPSocketPollRemove(s, true, POLL_FLAG_WRITE, AsyncTCPSocketConnectCallback);
  }
  // Also reached once the socket has left CONNECTING. A successful connect does not remove the
  // check itself; the next run finds the new state and ends it here.
  AsyncTCPSocketPollRemove(s, false, POLL_FLAG_PERIODIC, ConnectCheckCallback);
  s->connectCheckFn = nullptr;
  if (pendingError != 0) {
    // The error goes in as an argument: with 0 the function would read the option again, find it
    // cleared and take the connect for a success.
    if (AsyncTCPSocketConnectInternal(s, pendingError) != ASOCKERR_SUCCESS) {
      AsyncSocketHandleError(s, ASOCKERR_GENERIC);
    }
  }
  AsyncSocketRelease(s);
}

}  // namespace

// Does nothing when no check is registered, so AsyncTCPSocketClose can call it whatever the old
// state was.
void AsyncTCPSocketRemoveConnectCheck(AsyncTCPSocket* s) {
  if (s->connectCheckFn != nullptr) {
    AsyncTCPSocketPollRemove(s, false, POLL_FLAG_PERIODIC, ConnectCheckCallback);
    s->connectCheckFn = nullptr;
  }
}

// A pendingError of 0 means "not known yet" and makes the function ask the socket. Each failure
// returns ASOCKERR_GENERIC with the state unchanged and leaves the error handling to the caller;
// lastError is set only when the connect itself failed, not when a query did.
int AsyncTCPSocketConnectInternal(AsyncTCPSocket* s, int pendingError) {
  if (pendingError == 0) {
    int value = 0, len = sizeof(value);
    if (kyx::platform::SocketGetOption(s->fd, kyx::platform::kLevelSocket,
                                       kyx::platform::kOptionError, &value, &len) != 0) {
      int err = SocketLastError();
      TOVA_Warning("SOCKET getsockopt for connect on fd %d failed with error %d : %s\n", s->fd, err,
                   Err_CodeToString(static_cast<Err_Number>(err)));
      return ASOCKERR_GENERIC;
    }
    pendingError = value;
  }
  if (pendingError != 0) {
    s->lastError = static_cast<uint32_t>(pendingError);
    return ASOCKERR_GENERIC;
  }
  if (kyx::platform::SocketLocalAddress(s->fd, &s->localAddr) != 0) {
    int err = SocketLastError();
    TOVA_Warning("SOCKET getsockname for connect on fd %d failed with error %d: %s\n", s->fd, err,
                 Err_CodeToString(static_cast<Err_Number>(err)));
    return ASOCKERR_GENERIC;
  }
  // Set before connectFn runs, so that connectFn can start a receive: AsyncTCPSocketRecv refuses a
  // socket that is not CONNECTED.
  s->state = ASYNCSOCKET_STATE_CONNECTED;
  s->connectFn(s, s->clientData);
  return ASOCKERR_SUCCESS;
}

void AsyncTCPSocketConnectCallback(void* clientData) {
  auto* s = static_cast<AsyncTCPSocket*>(clientData);
  // connectFn or the error handling may close the socket; this reference keeps s valid until the
  // end of the callback.
  AsyncSocketAddRef(s);
  if (s->state == ASYNCSOCKET_STATE_CONNECTING) {
    int r = AsyncTCPSocketConnectInternal(s, 0);
    if (r != ASOCKERR_SUCCESS) AsyncSocketHandleError(s, r);
  }
  AsyncSocketRelease(s);
}

AsyncSocket* AsyncSocket_Connect(const char* hostname, unsigned int port,
                                 AsyncSocketConnectCallback connectFn, void* clientData,
                                 uint32_t /*flags*/, const AsyncSocketPollParams* pollParams,
                                 int* outError) {
  int error = ASOCKERR_SUCCESS;
  AsyncTCPSocket* s = nullptr;
  if (connectFn == nullptr || hostname == nullptr) {
    TOVA_Warning("SOCKET invalid arguments to connect!\n");
    error = ASOCKERR_INVAL;
  } else {
    // Starts below both ranks, so the first failure is recorded. If the IPv4 connect fails (1) and
    // IPv6 does not resolve (0), 0 >= 1 is false and the IPv4 error stays; if both connects fail
    // (1 and 1), the IPv6 error is reported.
    int best = -1;
    for (int family : {kyx::platform::kFamilyInet, kyx::platform::kFamilyInet6}) {
      SocketAddress address;
      std::string text;
      int attemptError;
      if (Resolve(hostname, port, family, &address, &text) != 0) {
        TOVA_Log("SOCKET Failed to resolve %s address '%s' and port %u\n", FamilyText(family),
                 hostname, port);
        attemptError = ASOCKERR_ADDRUNRESV;
      } else {
        TOVA_Log("SOCKET creating new %s socket, connecting to %s (%s)\n", FamilyText(family),
                 text.empty() ? "(Unknown)" : text.c_str(), hostname);
        s = ConnectToAddress(address, connectFn, clientData, pollParams, &attemptError);
        // Settles the family even while the connect is still pending. A failure after this point
        // goes to the error handling of the socket, not to outError, and IPv6 is not tried any
        // more.
        if (s != nullptr) break;
        TOVA_Warning("SOCKET %s connection attempt failed: %s\n", FamilyText(family),
                     AsyncSocket_MsgError(attemptError));
      }
      // The later attempt's error wins unless the earlier one got further.
      if (Progress(attemptError) >= best) {
        best = Progress(attemptError);
        error = attemptError;
      }
    }
  }
  if (outError != nullptr) *outError = s != nullptr ? ASOCKERR_SUCCESS : error;
  return s;
}
