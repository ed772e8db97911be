// Calls of a TCP socket that do their work on the caller's thread: flush,
// blocking receive and send, one message, the wait for a connection.
#include "lib/asyncsocket/tcp_socket.h"
#include "lib/misc/err.h"
#include "lib/misc/log_hooks.h"
#include "platform/clock.h"

using kyx::platform::SocketLastError;

namespace {

// Milliseconds left until deadline (negative timeout: no limit, -1).
int Left(int timeoutMs, uint64_t deadline) {
  // A passed deadline gives 0 and not a wrapped unsigned difference. With deadline 5000, a clock
  // of 4900 gives 100 and a clock of 5001 gives 0.
  if (timeoutMs < 0) return -1;
  uint64_t now = kyx::platform::MonotonicMs();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Shared loop of the blocking receive and send: try the transfer, and wait in AsyncTCPSocketPoll
// only when it would block. Data already at hand is therefore returned even with a timeout of 0.
// *done is reset once the arguments and state have passed, and holds the bytes moved so far even
// when an error is returned.
int BlockingIo(AsyncTCPSocket* s, bool recv, bool partial, void* buf, int len, int* done,
               int timeoutMs) {
  if (buf == nullptr || len <= 0) {
    TOVA_Warning("SOCKET Recv called with invalid arguments!\n");
    return ASOCKERR_INVAL;
  }
  if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
    AsyncSocketWarn(s, "recv called but state is not connected!\n");
    return ASOCKERR_NOTCONNECTED;
  }
  int count = 0;
  if (done != nullptr) *done = 0;
  uint64_t deadline =
      kyx::platform::MonotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
  const char* what = recv ? "recv" : "send";
  for (;;) {
    uint8_t* at = static_cast<uint8_t*>(buf) + count;
    size_t rest = static_cast<size_t>(len - count);
    int n = recv ? SSLSocket_Read(s->sslSock, at, rest) : SSLSocket_Write(s->sslSock, at, rest);
    if (n > 0) {
      count += n;
      s->ioDone = 1;
      if (done != nullptr) *done = count;
      // With len 16 and 5 bytes read, a partial receive returns now with 5; a whole receive goes
      // round again for the other 11. A send always continues until len is reached.
      if (count == len || (recv && partial)) return ASOCKERR_SUCCESS;
      continue;
    }
    if (n == 0) {
      AsyncSocketLog(s, "blocking %s detected peer closed connection\n", what);
      return ASOCKERR_REMOTE_DISCONNECT;
    }
    int err = SocketLastError();
    // Any error but would-block ends the call. A reset or broken connection is reported like an
    // orderly close by the peer, and other errors as ASOCKERR_GENERIC.
    if (err != kyx::platform::kSocketWouldBlock) {
      s->lastError = static_cast<uint32_t>(err);
      AsyncSocketWarn(s, "blocking %s error %d: %s\n", what, err,
                      Err_CodeToString(static_cast<Err_Number>(err)));
      return err == kyx::platform::kSocketConnectionReset ||
                     err == kyx::platform::kSocketPipeClosing
                 ? ASOCKERR_REMOTE_DISCONNECT
                 : ASOCKERR_GENERIC;
    }
    // The deadline is looked at only when no progress was possible, so a transfer that keeps
    // moving can run past its timeout.
    if (timeoutMs >= 0 && kyx::platform::MonotonicMs() >= deadline) return ASOCKERR_TIMEOUT;
    int r = AsyncTCPSocketPoll(s, recv, Left(timeoutMs, deadline), nullptr);
    if (r != ASOCKERR_SUCCESS) return r;
    // The socket may have been closed by someone else during the wait, so the state is checked
    // before the stream is used again.
    if (s->state != ASYNCSOCKET_STATE_CONNECTED) return ASOCKERR_CLOSED;
  }
}

}  // namespace

// Writes out the send queue on the caller's thread, waiting for the socket to become writable
// before each round. An empty queue succeeds without waiting, and a negative timeout waits without
// limit.
int AsyncTCPSocketFlush(AsyncSocket* asock, int timeoutMs) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (s == nullptr) {
    TOVA_Warning("SOCKET Flush called with invalid arguments!\n");
    return ASOCKERR_INVAL;
  }
  if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
    AsyncSocketWarn(s, "flush called but state is not connected!\n");
    return ASOCKERR_INVAL;
  }
  uint64_t deadline =
      kyx::platform::MonotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
  // Keeps the socket valid for the queue check after the loop, whatever happens during the waits
  // and writes.
  AsyncSocketAddRef(s);
  int result = ASOCKERR_SUCCESS;
  while (s->sendQueue != nullptr) {
    if (timeoutMs >= 0 && kyx::platform::MonotonicMs() >= deadline) break;
    int r = AsyncTCPSocketPoll(s, false, Left(timeoutMs, deadline), nullptr);
    // A timeout leaves result at success; the check after the loop turns it into ASOCKERR_TIMEOUT
    // only if something is still queued.
    if (r == ASOCKERR_TIMEOUT) break;
    if (r != ASOCKERR_SUCCESS) {
      AsyncSocketWarn(s, "flush failed\n");
      result = r;
      break;
    }
    r = AsyncTCPSocketWriteBuffers(s);
    if (r != ASOCKERR_SUCCESS) {
      result = r;
      break;
    }
  }
  if (result == ASOCKERR_SUCCESS && s->sendQueue != nullptr) {
    AsyncSocketWarn(s, "flush timed out\n");
    result = ASOCKERR_TIMEOUT;
  }
  AsyncSocketRelease(s);
  return result;
}

int AsyncTCPSocketRecvBlocking(AsyncSocket* asock, void* buf, int len, int* received,
                               int timeoutMs) {
  return BlockingIo(static_cast<AsyncTCPSocket*>(asock), true, false, buf, len, received,
                    timeoutMs);
}

int AsyncTCPSocketRecvPartialBlocking(AsyncSocket* asock, void* buf, int len, int* received,
                                      int timeoutMs) {
  return BlockingIo(static_cast<AsyncTCPSocket*>(asock), true, true, buf, len, received, timeoutMs);
}

int AsyncTCPSocketSendBlocking(AsyncSocket* asock, void* buf, int len, int* sent, int timeoutMs) {
  return BlockingIo(static_cast<AsyncTCPSocket*>(asock), false, false, buf, len, sent, timeoutMs);
}

// Does one poll and, if the socket is ready, one round of writing or reading on the caller's
// thread. The read side takes the receive callback away first and puts it back afterwards.
int AsyncTCPSocketDoOneMsg(AsyncSocket* asock, uint8_t read, int timeoutMs) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (!read) {
    int r = AsyncTCPSocketPoll(s, false, timeoutMs, nullptr);
    if (r == ASOCKERR_SUCCESS) return AsyncTCPSocketWriteBuffers(s);
    if (r == ASOCKERR_GENERIC) {
      AsyncSocketWarn(s, "%s: failed to poll on the socket during write.\n",
                      "AsyncTCPSocketDoOneMsg");
    }
    return r;
  }
  // A receive callback that calls back in here arrives with the flag set. Reading now would nest a
  // second reader in the same receive buffer, so it is turned away.
  if (s->inRecvLoop) {
    AsyncSocketLog(s, "busy: another thread in recv loop\n");
    return ASOCKERR_BUSY;
  }
  AsyncSocketAddRef(s);
  // The read callbacks stay away while this thread reads.
  AsyncTCPSocketRemoveRecvCallbacks(s);
  // Raised for just the wait and the read, and lowered before the callback is registered again.
  ++s->blockingRecvDepth;
  int r = AsyncTCPSocketPoll(s, true, timeoutMs, nullptr);
  if (r == ASOCKERR_SUCCESS) {
    r = AsyncTCPSocketFillRecvBuffer(s);
  } else if (r == ASOCKERR_GENERIC) {
    AsyncSocketWarn(s, "%s: failed to poll on the socket during read.\n", "AsyncTCPSocketDoOneMsg");
  }
  --s->blockingRecvDepth;
  // A closed socket, a failed read or a socket with no receive recorded gets no callback back. A
  // timeout counts as harmless here.
  if (s->state != ASYNCSOCKET_STATE_CLOSED && (r == ASOCKERR_SUCCESS || r == ASOCKERR_TIMEOUT) &&
      s->recvBuf != nullptr) {
    TOVA_Log("SOCKET reregister recvCb after DoOneMsg (ref %d)\n", static_cast<int>(s->refCount));
    int rr = AsyncTCPSocketRegisterRecvCb(s);
    if (rr != ASOCKERR_SUCCESS) r = rr;
    if (r != ASOCKERR_SUCCESS) s->recvBuf = nullptr;
  }
  AsyncSocketRelease(s);
  return r;
}

// Completes a pending connect or accepts one client on the caller's thread. A connected socket
// succeeds at once, and any state other than connecting or listening gives ASOCKERR_GENERIC.
int AsyncTCPSocketWaitForConnection(AsyncSocket* asock, int timeoutMs) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (s->state == ASYNCSOCKET_STATE_CONNECTED) return ASOCKERR_SUCCESS;
  if (s->state != ASYNCSOCKET_STATE_CONNECTING && s->state != ASYNCSOCKET_STATE_LISTEN) {
    return ASOCKERR_GENERIC;
  }
  AsyncSocketAddRef(s);
  int r;
  if (s->state == ASYNCSOCKET_STATE_CONNECTING) {
    // The completion runs here, on this thread; the poll loop's copies go.
    if (!AsyncTCPSocketPollRemove(s, true, POLL_FLAG_WRITE, AsyncTCPSocketConnectCallback)) {
      AsyncTCPSocketPollRemove(s, false, 0, AsyncTCPSocketConnectCallback);
    }
    AsyncTCPSocketRemoveConnectCheck(s);
    // After a timeout this branch does not restore the callbacks, so the socket stays in the
    // connecting state until it is waited on again or closed.
    r = AsyncTCPSocketPoll(s, false, timeoutMs, nullptr);
    if (r == ASOCKERR_SUCCESS) r = AsyncTCPSocketConnectInternal(s, 0);
  } else {
    AsyncTCPSocketRemoveAccept(s);
    uint64_t deadline =
        kyx::platform::MonotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      // For a listener on both families, the poll names the child that has a client waiting, and
      // the accept must go to that one.
      AsyncTCPSocket* ready = nullptr;
      r = AsyncTCPSocketPoll(s, true, Left(timeoutMs, deadline), &ready);
      if (r != ASOCKERR_SUCCESS) break;
      r = AsyncTCPSocketAcceptInternal(ready);
      // A failed or refused accept does not end the wait; the loop tries again with the time left.
      // A listener closed by its connect callback does end it.
      if (r == ASOCKERR_SUCCESS || s->state == ASYNCSOCKET_STATE_CLOSED) break;
      AsyncSocketWarn(s, "wait for connection: accept failed\n");
      if (timeoutMs >= 0 && kyx::platform::MonotonicMs() >= deadline) {
        r = ASOCKERR_TIMEOUT;
        break;
      }
    }
    // The accept callback goes back even after a timeout. A failure to register is reported only
    // if the wait itself succeeded, so an earlier error is not hidden.
    if (s->state != ASYNCSOCKET_STATE_CLOSED &&
        AsyncTCPSocketRegisterAccept(s) != ASOCKERR_SUCCESS && r == ASOCKERR_SUCCESS) {
      r = ASOCKERR_POLL;
    }
  }
  AsyncSocketRelease(s);
  return r;
}
