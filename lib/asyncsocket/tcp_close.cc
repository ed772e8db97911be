// Closing a TCP socket and cancelling its callbacks.
#include <cstdlib>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/asyncsocket/tcp_socket.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"

// Tears a TCP socket down once; a second close only warns and returns ASOCKERR_CLOSED. A socket
// with listener4 or listener6 closes those parts and is done, while any other may flush first,
// then drops the poll callbacks its old state implies and shuts down or closes its stream. State
// turns CLOSED before callbacks are cancelled, so the send callbacks run by
// AsyncTCPSocketCancelCallbacks already find the socket closed. That function also works alone and
// leaves a connected socket in CB_CANCELLED, which a later close accepts.
int AsyncTCPSocketClose(AsyncSocket* asock) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (s->state == ASYNCSOCKET_STATE_CLOSED) {
    AsyncSocketWarn(s, "%s() called on already closed asock!\n", "AsyncTCPSocketClose");
    return ASOCKERR_CLOSED;
  }
  if (s->listener4 != nullptr || s->listener6 != nullptr) {
    s->state = ASYNCSOCKET_STATE_CLOSED;
    for (AsyncTCPSocket** l : {&s->listener4, &s->listener6}) {
      if (*l == nullptr) continue;
      AsyncTCPSocket* part = *l;
      *l = nullptr;
      // Both links are cut before the part closes, so neither socket can reach the other through
      // them while AsyncSocket_Close runs.
      part->parentListener = nullptr;
      AsyncSocket_Close(part);
    }
    AsyncSocketCloseRelease(s);
    return ASOCKERR_SUCCESS;
  }
  if (s->flushOnCloseMs != 0 && s->state == ASYNCSOCKET_STATE_CONNECTED && !s->errorReported &&
      s->vt->flush != nullptr) {
    int r = s->vt->flush(s, static_cast<int>(s->flushOnCloseMs));
    if (r != ASOCKERR_SUCCESS) {
      AsyncSocketWarn(s, "AsyncTCPSocket_Flush failed: %s. Closing now.\n",
                      AsyncSocket_ErrorText(r));
    }
  }
  uint32_t old = s->state;
  // Stored before the clean-up: AsyncTCPSocketCancelCallbacks would turn a state of CONNECTED into
  // CB_CANCELLED.
  s->state = ASYNCSOCKET_STATE_CLOSED;
  switch (old) {
    case ASYNCSOCKET_STATE_LISTEN:
      AsyncTCPSocketRemoveAccept(s);
      break;
    case ASYNCSOCKET_STATE_CONNECTING:
      // A pending connect waits on a write poll, one that finished at once on a zero-delay timer.
      // If the first removal finds nothing, the timer is tried.
      if (!AsyncTCPSocketPollRemove(s, true, POLL_FLAG_WRITE, AsyncTCPSocketConnectCallback)) {
        AsyncTCPSocketPollRemove(s, false, 0, AsyncTCPSocketConnectCallback);
      }
      break;
    case ASYNCSOCKET_STATE_CONNECTED:
      AsyncTCPSocketCancelCallbacks(s);
      break;
    case ASYNCSOCKET_STATE_CB_CANCELLED:
      break;
    default:
      NOT_REACHED();
  }
  AsyncTCPSocketRemoveConnectCheck(s);
  AsyncTCPSocketRemoveSslStep(s);
  if (s->waiters > 0) {
    // A thread waits on fd with its own reference: wake it now, and leave
    // closing fd to the last reference, so it never waits on a number the
    // system has handed out again.
    kyx::platform::SocketShutdown(s->fd, kyx::platform::kShutdownBoth);
  } else if (s->sslSock != nullptr) {
    SSLSocket_Close(s->sslSock);
    s->sslSock = nullptr;
    s->fd = -1;
  }
  // A descriptor that arrived but was never fetched with AsyncTCPSocketTakePassedFd still belongs
  // to the socket.
  if (s->passedFd != -1) {
    kyx::platform::SocketClose(s->passedFd);
    s->passedFd = -1;
  }
  AsyncSocketCloseRelease(s);
  return ASOCKERR_SUCCESS;
}

int AsyncTCPSocketCancelCallbacks(AsyncSocket* asock) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (s->state == ASYNCSOCKET_STATE_CONNECTED) s->state = ASYNCSOCKET_STATE_CB_CANCELLED;
  if (s->recvTimerRegistered) {
    AsyncTCPSocketPollRemove(s, false, 0, AsyncTCPSocketRecvTimerCallback);
    s->recvTimerRegistered = 0;
  }
  if (s->recvCbRegistered) {
    AsyncTCPSocketPollRemove(s, true, POLL_FLAG_READ | POLL_FLAG_PERIODIC, s->recvFn);
    s->recvCbRegistered = 0;
    s->recvBuf = nullptr;
  }
  if (s->sendCbRegistered) {
    if (s->sendCbIsTimer) {
      AsyncTCPSocketPollRemove(s, false, 0, s->sendFn);
    } else {
      AsyncTCPSocketPollRemove(s, true, POLL_FLAG_WRITE, s->sendFn);
    }
    s->sendCbRegistered = 0;
    s->sendCbIsTimer = 0;
  }
  // Every queued send is completed in order with what of it went out.
  AsyncSocketAddRef(s);
  // Each entry is unlinked, copied and freed before its callback runs, so the callback meets a
  // consistent queue. headSent counts for the head alone: with 30 bytes of the first of three
  // entries sent, the callbacks get 30, 0 and 0.
  while (s->sendQueue != nullptr) {
    AsyncTCPSendEntry* head = s->sendQueue;
    s->sendQueue = head->next;
    if (s->sendQueue == nullptr) s->sendQueueTail = nullptr;
    int sent = static_cast<int>(s->headSent);
    s->headSent = 0;
    AsyncTCPSendEntry done = *head;
    free(head);
    if (done.sendFn != nullptr) done.sendFn(done.buf, sent, s, done.clientData);
  }
  AsyncSocketRelease(s);
  return ASOCKERR_SUCCESS;
}
