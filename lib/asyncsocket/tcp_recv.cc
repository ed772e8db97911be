// Reading a TCP socket: the receive slot, the read callbacks and their
// registration, the read loop, cancelling a receive and passed descriptors.
#include "lib/asyncsocket/tcp_socket.h"
#include "lib/misc/err.h"
#include "lib/misc/log_hooks.h"

using kyx::platform::SocketLastError;

// Reads a TCP socket into its one receive slot and dispatches the slot's callback as data comes
// in. AsyncTCPSocketRecv makes sure a periodic read poll is registered, then sets the slot; the
// poll and timer callbacks here both go through RunReadLoop to AsyncTCPSocketFillRecvBuffer. The
// registered flags make repeated registration harmless, so a receive callback can set up the next
// receive, and inRecvLoop then holds back the timer because the loop itself reads on. Receiving a
// descriptor takes the same path with passFdMode set, and the descriptor waits in passedFd until
// it is taken.
int AsyncTCPSocketRegisterRecvCb(AsyncTCPSocket* s) {
  if (!s->recvCbRegistered) {
    if (AsyncTCPSocketPollAdd(s, true, POLL_FLAG_READ | POLL_FLAG_PERIODIC, s->recvFn, 0) !=
        POLL_STATUS_SUCCESS) {
      AsyncSocketWarn(s, "failed to install recv callback!\n");
      return ASOCKERR_POLL;
    }
    s->recvCbRegistered = 1;
  }
  // Bytes the TLS layer already decrypted announce themselves with no
  // read-ready event: a timer reads them.
  if (SSLSocket_Pending(s->sslSock) > 0 && !s->inRecvLoop && !s->recvTimerRegistered) {
    AsyncSocketLog(s, "installing recv RTime poll callback\n");
    if (AsyncTCPSocketPollAdd(s, false, 0, AsyncTCPSocketRecvTimerCallback, 0) !=
        POLL_STATUS_SUCCESS) {
      return ASOCKERR_POLL;
    }
    s->recvTimerRegistered = 1;
  }
  return ASOCKERR_SUCCESS;
}

int AsyncTCPSocketRecv(AsyncSocket* asock, void* buf, int len, uint8_t partial,
                       AsyncSocketRecvCallback cb, void* cbData) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  // A read can fail long after this call has returned, so a socket without an error handler is
  // refused.
  if (s->errorFn == nullptr) {
    AsyncSocketWarn(s, "%s: no registered error handler!\n", "AsyncTCPSocketRecv");
    return ASOCKERR_INVAL;
  }
  if (buf == nullptr || cb == nullptr || len <= 0) {
    TOVA_Warning("SOCKET Recv called with invalid arguments!\n");
    return ASOCKERR_INVAL;
  }
  if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
    AsyncSocketWarn(s, "recv called but state is not connected!\n");
    return ASOCKERR_NOTCONNECTED;
  }
  // During a blocking receive, only a receive callback running inside the read loop may set a new
  // one.
  if (s->blockingRecvDepth > 0 && !s->inRecvLoop) {
    AsyncSocketWarn(s, "Recv called while a blocking recv is pending.\n");
    return ASOCKERR_INVAL;
  }
  // Done before the slot is set, so a failed registration leaves the slot as it was.
  int r = AsyncTCPSocketRegisterRecvCb(s);
  if (r != ASOCKERR_SUCCESS) return r;
  return AsyncSocketSetRecvBuf(s, buf, len, partial != 0, cb, cbData);
}

int AsyncTCPSocketFillRecvBuffer(AsyncTCPSocket* s) {
  // The periodic poll can fire while no receive is set; nothing is read then and the data stays in
  // the socket.
  if (s->recvBuf == nullptr) return ASOCKERR_SUCCESS;
  AsyncSocketAddRef(s);
  s->inRecvLoop = 1;
  int result = ASOCKERR_SUCCESS;
  size_t want = s->recvLen - static_cast<uint32_t>(s->recvPos);
  for (;;) {
    int n;
    if (s->passFdMode) {
      int fd = -1;
      n = SSLSocket_ReadWithFd(s->sslSock, s->recvBuf + s->recvPos, want, &fd);
      // A read that brings no descriptor leaves fd at -1 and must not wipe out one that came with
      // an earlier part.
      if (fd != -1) s->passedFd = fd;
    } else {
      n = SSLSocket_Read(s->sslSock, s->recvBuf + s->recvPos, want);
    }
    if (n < 0) {
      int err = SocketLastError();
      // Would-block just means there is nothing more to read now: the loop ends with
      // ASOCKERR_SUCCESS and the slot keeps its progress.
      if (err != kyx::platform::kSocketWouldBlock) {
        AsyncSocketLog(s, "recv error %d: %s\n", err,
                       Err_CodeToString(static_cast<Err_Number>(err)));
        s->lastError = static_cast<uint32_t>(err);
        // A reset peer is a disconnected peer, as on the write side.
        result = err == kyx::platform::kSocketConnectionReset ? ASOCKERR_REMOTE_DISCONNECT
                                                              : ASOCKERR_GENERIC;
      }
      break;
    }
    if (n == 0) {
      AsyncSocketLog(s, "recv detected client closed connection\n");
      result = ASOCKERR_REMOTE_DISCONNECT;
      break;
    }
    s->recvPos += n;
    s->ioDone = 1;
    int error = ASOCKERR_SUCCESS;
    // When this returns true the loop stops before it touches the stream again; the callback may
    // have closed the socket, which sets sslSock to null.
    if (AsyncSocketDispatchRecvCallback(s, &error)) {
      result = error;
      break;
    }
    // A plain connection reads once per read-ready event; only bytes the
    // TLS layer already holds are read on.
    int pending = SSLSocket_Pending(s->sslSock);
    // With recvLen 100 and 40 bytes read, room is 60: if the TLS layer holds 25 the next read asks
    // for 25, if it holds 80 for 60, and if it holds none the loop ends.
    size_t room = s->recvLen - static_cast<uint32_t>(s->recvPos);
    want = room < static_cast<size_t>(pending > 0 ? pending : 0)
               ? room
               : static_cast<size_t>(pending > 0 ? pending : 0);
    if (want == 0 || s->recvBuf == nullptr) break;
  }
  s->inRecvLoop = 0;
  AsyncSocketRelease(s);
  return result;
}

namespace {

void RunReadLoop(AsyncTCPSocket* s) {
  // The read loop drops its own reference before it returns, so this one keeps s valid for
  // AsyncSocketHandleError.
  AsyncSocketAddRef(s);
  int r = AsyncTCPSocketFillRecvBuffer(s);
  if (r == ASOCKERR_GENERIC || r == ASOCKERR_REMOTE_DISCONNECT) AsyncSocketHandleError(s, r);
  AsyncSocketRelease(s);
}

}  // namespace

void AsyncTCPSocketRecvCallback(void* clientData) {
  RunReadLoop(static_cast<AsyncTCPSocket*>(clientData));
}

void AsyncTCPSocketRemoveRecvCallbacks(AsyncTCPSocket* s) {
  if (s->recvCbRegistered) {
    AsyncTCPSocketPollRemove(s, true, POLL_FLAG_READ | POLL_FLAG_PERIODIC, s->recvFn);
    s->recvCbRegistered = 0;
  }
  if (s->recvTimerRegistered) {
    AsyncTCPSocketPollRemove(s, false, 0, AsyncTCPSocketRecvTimerCallback);
    s->recvTimerRegistered = 0;
  }
}

void AsyncTCPSocketRecvTimerCallback(void* clientData) {
  auto* s = static_cast<AsyncTCPSocket*>(clientData);
  s->recvTimerRegistered = 0;  // a one-shot timer is gone once it ran
  RunReadLoop(s);
}

int AsyncTCPSocketCancelRecv(AsyncSocket* asock, int* partialRecvd, void** recvBuf,
                             AsyncSocketRecvCallback* recvFn, uint8_t force) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
    TOVA_Warning("SOCKET Failed to cancel request on disconnected socket!\n");
    return ASOCKERR_INVAL;
  }
  if (s->blockingRecvDepth > 0 && !s->inRecvLoop) {
    TOVA_Warning("SOCKET Cannot cancel request while a blocking recv is pending.\n");
    return ASOCKERR_INVAL;
  }
  // Without force, a queued or registered send blocks the cancel; with force the receive is
  // cancelled and the sends go on untouched.
  if (!force && (s->sendQueue != nullptr || s->sendCbRegistered)) {
    TOVA_Warning("SOCKET Can't cancel request as socket has send operation pending.\n");
    return ASOCKERR_INVAL;
  }
  // The callbacks go first, so nothing reads into the buffer once it is handed back to the caller.
  AsyncTCPSocketRemoveRecvCallbacks(s);
  AsyncSocketTakeRecv(s, partialRecvd, recvBuf, recvFn);
  if (s->passedFd != -1) {
    kyx::platform::SocketClose(s->passedFd);
    s->passedFd = -1;
  }
  s->passFdMode = 0;
  return ASOCKERR_SUCCESS;
}

int AsyncTCPSocketRecvPassedFd(AsyncSocket* asock, void* buf, int len, AsyncSocketRecvCallback cb,
                               void* cbData) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (s->errorFn == nullptr) {
    AsyncSocketWarn(s, "%s: no registered error handler!\n", "AsyncTCPSocketRecvPassedFd");
    return ASOCKERR_INVAL;
  }
  // Closes a leftover from an earlier receive, so that AsyncTCPSocketTakePassedFd can't return it
  // as the result of this one.
  if (s->passedFd != -1) {
    kyx::platform::SocketClose(s->passedFd);
    s->passedFd = -1;
  }
  // Set before the receive starts, and taken back if it is refused, so that later plain receives
  // do not look for a descriptor.
  s->passFdMode = 1;
  int r = AsyncTCPSocketRecv(s, buf, len, 0, cb, cbData);
  if (r != ASOCKERR_SUCCESS) s->passFdMode = 0;
  return r;
}

int AsyncTCPSocketTakePassedFd(AsyncSocket* asock) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
    TOVA_Warning("SOCKET Failed to receive fd on disconnected socket!\n");
    return -1;
  }
  // Ownership moves to the caller: with passedFd back at -1, close and cancel leave the descriptor
  // alone. Calling again without a new receive returns -1.
  int fd = s->passedFd;
  s->passedFd = -1;
  s->passFdMode = 0;
  return fd;
}
