// Writing a TCP socket: the send slot, the send callback and the queue
// writer.
#include <cstdlib>

#include "lib/asyncsocket/tcp_socket.h"
#include "lib/misc/err.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"

using kyx::platform::SocketLastError;

namespace {

// Before any byte moved on a socket, a write that would block is retried
// after this long instead of waiting for write readiness.
constexpr int64_t kSendRetryUs = 100000;

}  // namespace

// Appends the send at the tail and returns; buf is kept by pointer, not copied, so it must stay
// valid until sendFn reports it. Only a send that finds the queue empty and no callback registered
// starts the writing, either at once (low-latency mode) or from the poll loop.
int AsyncTCPSocketSend(AsyncSocket* asock, void* buf, int len, AsyncSocketSendCallback sendFn,
                       void* clientData) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (buf == nullptr || len <= 0) {
    TOVA_Warning("SOCKET Send called with invalid arguments!buffer: %p length: %d\n", buf, len);
    return ASOCKERR_INVAL;
  }
  if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
    AsyncSocketWarn(s, "send called but state is not connected!\n");
    return ASOCKERR_NOTCONNECTED;
  }
  auto* entry = static_cast<AsyncTCPSendEntry*>(Util_SafeCalloc(1, sizeof(AsyncTCPSendEntry)));
  entry->buf = buf;
  entry->len = static_cast<uint32_t>(len);
  entry->sendFn = sendFn;
  entry->clientData = clientData;
  bool wasEmpty = s->sendQueue == nullptr;
  if (wasEmpty) {
    s->sendQueue = entry;
  } else {
    s->sendQueueTail->next = entry;
  }
  s->sendQueueTail = entry;
  // The send ahead of this one, or the callback already registered, will reach it. Starting
  // another writer here would register the callback twice.
  if (!wasEmpty || s->sendCbRegistered) return ASOCKERR_SUCCESS;  // taken in turn

  if (s->sendLowLatencyMode) {
    ++s->inlineSendDepth;
    s->sendFn(s);
    --s->inlineSendDepth;
    return ASOCKERR_SUCCESS;
  }
  // The first attempt is a zero-delay timer, not a wait for write readiness, so the write happens
  // on the poll loop.
  if (AsyncTCPSocketPollAdd(s, false, 0, s->sendFn, 0) != POLL_STATUS_SUCCESS) {
    if (s->sendQueue == entry) {
      s->sendQueue = nullptr;
      s->sendQueueTail = nullptr;
      free(entry);
    }
    return ASOCKERR_POLL;
  }
  s->sendCbRegistered = 1;
  s->sendCbIsTimer = 1;
  return ASOCKERR_SUCCESS;
}

void AsyncTCPSocketSendCallback(void* clientData) {
  auto* s = static_cast<AsyncTCPSocket*>(clientData);
  // Completion callbacks and the error handler may close the socket; this reference keeps s valid
  // until the release at the end.
  AsyncSocketAddRef(s);
  // Cleared before writing, so that a completion callback which sends into an emptied queue can
  // register the callback again. The test for !sendCbRegistered below then avoids a second
  // registration.
  s->sendCbRegistered = 0;
  s->sendCbIsTimer = 0;
  int r = AsyncTCPSocketWriteBuffers(s);
  // ASOCKERR_CLOSED means the owner closed the socket in its own callback, so it is not reported
  // back as an error.
  if (r != ASOCKERR_SUCCESS && r != ASOCKERR_CLOSED) {
    AsyncSocketHandleError(s, r);
  } else if (s->sendQueue != nullptr && !s->sendCbRegistered &&
             s->state == ASYNCSOCKET_STATE_CONNECTED) {
    PollStatus rc;
    if (!s->ioDone) {
      rc = AsyncTCPSocketPollAdd(s, false, 0, s->sendFn, kSendRetryUs);
      s->sendCbIsTimer = 1;
    } else {
      rc = AsyncTCPSocketPollAdd(s, true, POLL_FLAG_WRITE, s->sendFn, 0);
    }
    if (rc == POLL_STATUS_SUCCESS) {
      s->sendCbRegistered = 1;
    } else {
      // Full poll tables must not stop the host: the owner hears of it and
      // closes, which completes the queue.
      s->sendCbIsTimer = 0;
      AsyncSocketWarn(s, "failed to register send callback!\n");
      AsyncSocketHandleError(s, ASOCKERR_POLL);
    }
  }
  AsyncSocketRelease(s);
}

// Writes from the head until the queue empties, the socket would block, an error occurs or a
// callback closes the socket. Success can therefore leave entries queued; the send callback then
// registers itself again.
int AsyncTCPSocketWriteBuffers(AsyncTCPSocket* s) {
  if (s->sendQueue == nullptr) return ASOCKERR_SUCCESS;
  if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
    AsyncSocketWarn(s, "write buffers on a disconnected socket!\n");
    return ASOCKERR_GENERIC;
  }
  AsyncSocketAddRef(s);
  int result = ASOCKERR_SUCCESS;
  while (s->sendQueue != nullptr && s->state == ASYNCSOCKET_STATE_CONNECTED) {
    AsyncTCPSendEntry* head = s->sendQueue;
    // Resumes a partial write: with len 1000 and headSent 300, it offers the 700 bytes from buf +
    // 300.
    int n = SSLSocket_Write(s->sslSock, static_cast<uint8_t*>(head->buf) + s->headSent,
                            head->len - s->headSent);
    if (n > 0) {
      s->headSent += static_cast<uint32_t>(n);
      s->sendWouldBlock = 0;
      s->ioDone = 1;
      if (s->headSent == head->len) {
        // The entry is unlinked, copied and freed before its callback runs. That callback may send
        // or close, and must find a queue that no longer holds the finished entry.
        s->sendQueue = head->next;
        if (s->sendQueue == nullptr) s->sendQueueTail = nullptr;
        s->headSent = 0;
        AsyncTCPSendEntry done = *head;
        free(head);
        if (done.sendFn != nullptr) {
          done.sendFn(done.buf, static_cast<int>(done.len), s, done.clientData);
        }
        if (s->state == ASYNCSOCKET_STATE_CLOSED) {
          AsyncSocketLog(s, "owner closed connection in send callback\n");
          result = ASOCKERR_CLOSED;
          break;
        }
      }
    } else if (n < 0) {
      int err = SocketLastError();
      // Not a failure: result stays success and headSent keeps its place for the next attempt.
      if (err == kyx::platform::kSocketWouldBlock) {
        s->sendWouldBlock = 1;
      } else {
        AsyncSocketLog(s, "send error %d: %s\n", err,
                       Err_CodeToString(static_cast<Err_Number>(err)));
        s->lastError = static_cast<uint32_t>(err);
        // A peer that went away is told apart from other failures; the system's own code stays in
        // lastError.
        result =
            err == kyx::platform::kSocketPipeClosing || err == kyx::platform::kSocketConnectionReset
                ? ASOCKERR_REMOTE_DISCONNECT
                : ASOCKERR_GENERIC;
      }
      break;
    } else {
      NOT_REACHED();  // a write of a non-empty buffer never reports 0
    }
  }
  AsyncSocketRelease(s);
  return result;
}

// Reports that a write would have blocked, not that the queue holds entries; the next write that
// moves bytes clears it.
bool AsyncTCPSocketSendsPending(AsyncSocket* asock) {
  return static_cast<AsyncTCPSocket*>(asock)->sendWouldBlock != 0;
}
