// The FEC asynchronous socket's pumps: the FEC socket's callbacks schedule
// them from the host thread, and they read, write, accept and report on the
// poll thread; and the slots that feed them (receive, send, close, cancel).
#include <algorithm>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/udpfec/fec_async_socket_internal.h"
#include "lib/udpfec/fec_format.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/user/userlock.h"
#include "platform/socket.h"

namespace {

// Carries events from the FEC socket to the owner's callbacks. A FEC callback, or a call that
// leaves work behind, registers a pump with the poll loop, at most once at a time thanks to an
// atomic mark per pump. The pump clears its mark, then works until the FEC socket has no more to
// give or take. Owner callbacks may close the socket, so each pump holds a reference meanwhile and
// its loop tests fecSocket again every round. Closing silences the FEC callbacks, removes
// registered pumps, hands back queued sends and only then lets the FEC socket go.
void RecvPump(void* clientData);
void SendPump(void* clientData);
void StatePump(void* clientData);
void AcceptPump(void* clientData);

// Registers `pump` unless its mark says it is registered already.
void Schedule(FECAsyncSocket* s, std::atomic<uint8_t>* mark, PollerFunction pump) {
  // The exchange tests and sets in one step, so of several threads arriving together one registers
  // the pump and the others rely on that run.
  if (mark->exchange(1) != 0) return;
  if (Poll_AddCallback(s->pollParams.classSet, 0, pump, s, POLL_REALTIME, 0, s->pollParams.lock) !=
      POLL_STATUS_SUCCESS) {
    // Without this the mark would stay set with nothing registered, and no later event could
    // schedule the pump again.
    mark->store(0);
    AsyncSocketWarn(s, "%s: failed to register a poll callback\n", "FECAsyncSocketSchedule");
  }
}

void Unschedule(FECAsyncSocket* s, std::atomic<uint8_t>* mark, PollerFunction pump) {
  // A pump that has already started has cleared its mark, so it is neither removed nor stopped
  // here.
  if (mark->exchange(0) == 1) {
    Poll_RemoveCallback(s->pollParams.classSet, 0, pump, s, POLL_REALTIME);
  }
}

FECAsyncSocket* Owner(void* clientData) {
  return static_cast<FECAsyncSocket*>(clientData);
}

// Whether decoded bytes wait to be read. Under the FEC socket's lock.
bool HasUnread(FECSocket* fs) {
  FECSocketScope scope(fs);
  return fs->deliveryFill > 0 || FECSeqLT(fs->rcvDelivered, fs->rcvNxt);
}

void ReportRemoteClose(FECAsyncSocket* s) {
  // Both RecvPump and StatePump can find the end of the stream; the flag lets the owner hear of it
  // once. It is set before the handler runs, since the handler may close the socket.
  if (s->remoteCloseReported) return;
  s->remoteCloseReported = 1;
  AsyncSocketHandleError(s, ASOCKERR_REMOTE_DISCONNECT);
}

void RecvPump(void* clientData) {
  FECAsyncSocket* s = Owner(clientData);
  // Cleared before reading: bytes that arrive during the loop then schedule another run. Cleared
  // at the end, it would swallow their event.
  s->recvScheduled.store(0);
  if (s->state != ASYNCSOCKET_STATE_CONNECTED || s->fecSocket == nullptr) return;
  AsyncSocketAddRef(s);
  // Tells FECAsyncSocketRecv, when called from a receive callback, that this loop will go on with
  // the new buffer and no further pump is needed.
  s->inRecvPump = 1;
  int error = ASOCKERR_SUCCESS;
  while (s->recvBuf != nullptr && s->recvFn != nullptr && s->fecSocket != nullptr) {
    // Asks only for what the buffer still lacks: with recvLen 100 and recvPos 40, at most 60
    // bytes.
    const int n = FECSocket_Recv(s->fecSocket, s->recvBuf + s->recvPos,
                                 s->recvLen - static_cast<uint32_t>(s->recvPos));
    if (n == 0) {
      error = ASOCKERR_REMOTE_DISCONNECT;
      break;
    }
    if (n < 0) {
      // Would-block is no error: the loop ends quietly and the readable callback brings the pump
      // back.
      if (kyx::platform::SocketLastError() != kyx::platform::kSocketWouldBlock) {
        error = ASOCKERR_GENERIC;
      }
      break;
    }
    s->recvPos += n;
    int dispatchError = ASOCKERR_SUCCESS;
    const bool stop = AsyncSocketDispatchRecvCallback(s, &dispatchError);
    // Only these two codes are passed on to the owner; after any other, stop alone decides whether
    // reading goes on.
    if (dispatchError == ASOCKERR_GENERIC || dispatchError == ASOCKERR_REMOTE_DISCONNECT) {
      error = dispatchError;
      break;
    }
    if (stop) break;
  }
  // Reset before the error is reported, so that a receive posted from the error handler schedules
  // its own pump.
  s->inRecvPump = 0;
  if (error == ASOCKERR_REMOTE_DISCONNECT) {
    ReportRemoteClose(s);
  } else if (error != ASOCKERR_SUCCESS) {
    AsyncSocketHandleError(s, error);
  }
  // Comes last, because this may be the final reference if a callback closed the socket.
  AsyncSocketRelease(s);
}

// Unlinks the entry from any place in the list, moving head or tail when it stood at an end. The
// data buffer is not freed; it goes back to the owner through the send callback.
void FreeEntry(FECAsyncSocket* s, FECAsyncSendEntry* e) {
  if (e->prev != nullptr) {
    e->prev->next = e->next;
  } else {
    s->sendHead = e->next;
  }
  if (e->next != nullptr) {
    e->next->prev = e->prev;
  } else {
    s->sendTail = e->prev;
  }
  delete e;
}

void SendPump(void* clientData) {
  FECAsyncSocket* s = Owner(clientData);
  s->sendScheduled.store(0);
  if (s->state != ASYNCSOCKET_STATE_CONNECTED || s->fecSocket == nullptr) return;
  AsyncSocketAddRef(s);
  while (s->sendHead != nullptr && s->fecSocket != nullptr) {
    FECAsyncSendEntry* e = s->sendHead;
    // An entry whose bytes FECAsyncSocketSend already handed over in full is here only for its
    // callback.
    if (e->taken < e->len) {
      int err = 0;
      const int n = FECSocket_Send(s->fecSocket, e->buf + e->taken,
                                   static_cast<size_t>(e->len - e->taken), &err);
      if (n < 0) {
        // The entry stays queued after an error; its callback comes from
        // FECAsyncSocketCancelCallbacks when the socket is closed.
        if (err != kyx::platform::kSocketWouldBlock) AsyncSocketHandleError(s, ASOCKERR_GENERIC);
        break;
      }
      // If 600 of 1000 bytes are taken, the pump stops here and the next run offers the 400 from
      // buf + 600.
      e->taken += n;
      if (e->taken < e->len) break;  // the writable callback brings the pump back
    }
    // Copied out, and the entry unlinked, before the callback: it may queue another send or close
    // the socket, which changes this same list.
    AsyncSocketSendCallback fn = e->sendFn;
    void* buf = e->buf;
    const int len = e->len;
    void* data = e->clientData;
    FreeEntry(s, e);
    if (fn != nullptr) fn(buf, len, s, data);
  }
  AsyncSocketRelease(s);
}

void StatePump(void* clientData) {
  FECAsyncSocket* s = Owner(clientData);
  s->stateScheduled.store(0);
  if (s->fecSocket == nullptr) return;
  AsyncSocketAddRef(s);
  // Read once, so that both steps below act on the same state even if the connection moves on
  // meanwhile.
  const FECSocketState fecState = FECSocket_GetState(s->fecSocket);
  // The range relies on the order of the enum's values. FEC_CLOSED is handled in the switch, so a
  // connection already closed by now is reported as a failed connect.
  if (fecState >= FEC_ESTABLISHED && fecState <= FEC_TIME_WAIT &&
      (s->state == ASYNCSOCKET_STATE_CONNECTING || s->state == ASYNCSOCKET_STATE_LISTEN)) {
    // Established, perhaps already closing: the owner hears of the
    // connection first, whatever happened since.
    s->state = ASYNCSOCKET_STATE_CONNECTED;
    // Sends queued while connecting go out now.
    if (s->sendHead != nullptr) FECAsyncSocketScheduleSendPump(s);
    AsyncSocketConnectCallback cb = s->connectCb;
    // Cleared before the call, so it runs once; a connectCb still set later means that the
    // connection was never reported.
    s->connectCb = nullptr;
    if (cb != nullptr) cb(s, s->connectData);
  }
  switch (fecState) {
    case FEC_UNINITIALIZED:
      NOT_REACHED();
    case FEC_CLOSED:
      // Still waiting for the connect: the owner gets ASOCKERR_CONNECT. Otherwise the connection
      // had been up and its end is reported as a remote close, unless the owner has cancelled or
      // closed.
      if (s->connectCb != nullptr) {
        s->connectCb = nullptr;
        AsyncSocketHandleError(s, ASOCKERR_CONNECT);
      } else if (s->state != ASYNCSOCKET_STATE_CB_CANCELLED &&
                 s->state != ASYNCSOCKET_STATE_CLOSED) {
        ReportRemoteClose(s);
      }
      break;
    case FEC_LISTEN:
    case FEC_SYN_SENT:
    case FEC_SYN_RECEIVED:
      s->state = ASYNCSOCKET_STATE_CONNECTING;
      break;
    case FEC_ESTABLISHED:
      break;
    case FEC_CLOSE_WAIT:
      // The peer's FIN can overtake bytes not read yet: the owner hears of
      // the close at the end of the stream, not before.
      if (s->state == ASYNCSOCKET_STATE_CONNECTED) {
        // The state test above also keeps out a socket that the connect callback has just closed,
        // whose fecSocket is null. With bytes unread, RecvPump reports the close when it reads 0;
        // if no receive is posted, that waits for the next FECAsyncSocketRecv.
        if (HasUnread(s->fecSocket)) {
          FECAsyncSocketScheduleRecvPump(s);
        } else {
          ReportRemoteClose(s);
        }
      }
      break;
    case FEC_LAST_ACK:
    case FEC_FIN_WAIT_1:
    case FEC_FIN_WAIT_2:
    case FEC_CLOSING:
    case FEC_TIME_WAIT:
      break;
    case FEC_PARENT:
      s->state = ASYNCSOCKET_STATE_LISTEN;
      break;
  }
  AsyncSocketRelease(s);
}

void AcceptPump(void* clientData) {
  FECAsyncSocket* s = Owner(clientData);
  s->acceptScheduled.store(0);
  if (s->fecSocket == nullptr) return;
  AsyncSocketAddRef(s);
  FECSocket* child = nullptr;
  // Takes every connection waiting, not just one: three that arrive before the pump runs share a
  // single registration.
  while (s->fecSocket != nullptr && FECSocketDoAccept(s->fecSocket, &child) == 0) {
    auto* c = static_cast<FECAsyncSocket*>(FECAsyncSocketWrap(child, &s->pollParams));
    if (c == nullptr) {
      AsyncSocketWarn(s, "%s: FECAsyncSocketWrap failed\n", "FECAsyncSocketAcceptPump");
      // Without a wrapper nobody else would end the child, so it is closed and released here, and
      // the loop goes on to the next.
      FECSocketDoClose(child);
      FECSocket_Release(child);
      continue;
    }
    // The listener's accept callback becomes the child's connect callback, so StatePump reports
    // accepted and outgoing connections the same way. The pump is scheduled at once because the
    // child may be established already, with no further state change to come.
    c->connectCb = s->acceptCb;
    c->connectData = s->acceptData;
    FECAsyncSocketScheduleStatePump(c);
  }
  AsyncSocketRelease(s);
}

}  // namespace

void FECAsyncSocketScheduleRecvPump(FECAsyncSocket* s) {
  Schedule(s, &s->recvScheduled, RecvPump);
}
void FECAsyncSocketScheduleSendPump(FECAsyncSocket* s) {
  Schedule(s, &s->sendScheduled, SendPump);
}
void FECAsyncSocketScheduleStatePump(FECAsyncSocket* s) {
  Schedule(s, &s->stateScheduled, StatePump);
}
void FECAsyncSocketScheduleAcceptPump(FECAsyncSocket* s) {
  Schedule(s, &s->acceptScheduled, AcceptPump);
}

// The FEC callbacks must be silenced before this, or one of them could register a pump again right
// after its removal.
void FECAsyncSocketCancelPumps(FECAsyncSocket* s) {
  Unschedule(s, &s->recvScheduled, RecvPump);
  Unschedule(s, &s->sendScheduled, SendPump);
  Unschedule(s, &s->acceptScheduled, AcceptPump);
  Unschedule(s, &s->stateScheduled, StatePump);
}

// Like the three callbacks after it, this only schedules and leaves the work to the poll loop. A
// null clientData, which FECAsyncSocketCancelCallbacks sets, makes it do nothing.
void FECAsyncSocketReadableCb(FECSocket*, void* clientData) {
  if (clientData != nullptr) FECAsyncSocketScheduleRecvPump(Owner(clientData));
}
void FECAsyncSocketWritableCb(FECSocket*, void* clientData) {
  if (clientData != nullptr) FECAsyncSocketScheduleSendPump(Owner(clientData));
}
void FECAsyncSocketStateCb(FECSocket*, void* clientData) {
  if (clientData != nullptr) FECAsyncSocketScheduleStatePump(Owner(clientData));
}
void FECAsyncSocketAcceptCb(FECSocket*, void* clientData) {
  if (clientData != nullptr) FECAsyncSocketScheduleAcceptPump(Owner(clientData));
}

int FECAsyncSocketRecv(AsyncSocket* asock, void* buf, int len, uint8_t partial,
                       AsyncSocketRecvCallback cb, void* cbData) {
  auto* s = static_cast<FECAsyncSocket*>(asock);
  if (s->state == ASYNCSOCKET_STATE_CB_CANCELLED || s->state == ASYNCSOCKET_STATE_CLOSED ||
      s->fecSocket == nullptr) {
    return ASOCKERR_INVAL;
  }
  const int r = AsyncSocketSetRecvBuf(s, buf, len, partial != 0, cb, cbData);
  // Bytes may have arrived before the buffer was posted, with no new readable callback to announce
  // them, so a pump is scheduled now.
  if (r == ASOCKERR_SUCCESS && !s->inRecvPump) FECAsyncSocketScheduleRecvPump(s);
  return r;
}

int FECAsyncSocketSend(AsyncSocket* asock, void* buf, int len, AsyncSocketSendCallback sendFn,
                       void* clientData) {
  auto* s = static_cast<FECAsyncSocket*>(asock);
  if (s->state == ASYNCSOCKET_STATE_CB_CANCELLED || s->state == ASYNCSOCKET_STATE_CLOSED ||
      s->fecSocket == nullptr) {
    return ASOCKERR_INVAL;
  }
  if (buf == nullptr || len <= 0) {
    AsyncSocketWarn(s, "Send called with invalid arguments!\n");
    return ASOCKERR_INVAL;
  }
  int taken = 0;
  // Tried directly only when nothing is queued; otherwise these bytes would overtake earlier ones.
  if (s->sendHead == nullptr) {
    // Never waits for the FEC socket: a busy one takes nothing now and the
    // pump sends it.
    const int n = FECSocket_TrySend(s->fecSocket, buf, static_cast<size_t>(len), nullptr);
    // A failure counts as nothing taken; the pump tries the send again and reports a lasting
    // error.
    taken = std::max(n, 0);
  }
  // In low-latency mode sendFn runs before this call returns, so the caller must be ready for it.
  // In the normal mode a buffer taken in full is queued too, and its callback comes from the pump.
  if (taken == len && s->sendLowLatencyMode) {
    if (sendFn != nullptr) sendFn(buf, len, s, clientData);
    return ASOCKERR_SUCCESS;
  }
  // The entry keeps the caller's pointer, not a copy, so buf must stay valid until sendFn is
  // called.
  auto* e = new FECAsyncSendEntry{
      s->sendTail, nullptr, sendFn, clientData, static_cast<uint8_t*>(buf), len, taken};
  if (s->sendTail != nullptr) {
    s->sendTail->next = e;
  } else {
    s->sendHead = e;
  }
  s->sendTail = e;
  // While still connecting, this run ends without sending; StatePump schedules another once the
  // connection is up.
  FECAsyncSocketScheduleSendPump(s);
  return ASOCKERR_SUCCESS;
}

// Also true for buffers taken in full whose callbacks have not run yet.
bool FECAsyncSocketSendsPending(AsyncSocket* asock) {
  return static_cast<FECAsyncSocket*>(asock)->sendHead != nullptr;
}

int FECAsyncSocketCancelRecv(AsyncSocket* asock, int* partialRecvd, void** recvBuf,
                             AsyncSocketRecvCallback* recvFn, uint8_t /*force*/) {
  // Gives back the posted receive only; queued sends stay, and the force argument has no effect.
  AsyncSocketTakeRecv(asock, partialRecvd, recvBuf, recvFn);
  return ASOCKERR_SUCCESS;
}

int FECAsyncSocketCancelCallbacks(AsyncSocket* asock) {
  auto* s = static_cast<FECAsyncSocket*>(asock);
  if (s->state == ASYNCSOCKET_STATE_CONNECTED) s->state = ASYNCSOCKET_STATE_CB_CANCELLED;
  if (FECSocket* fs = s->fecSocket; fs != nullptr) {
    // Each setter waits for the FEC socket's lock, which its callbacks hold:
    // once they return no callback of the host thread can schedule a pump.
    FECSocket_SetStateCb(fs, nullptr);
    FECSocket_SetReadableCb(fs, nullptr);
    FECSocket_SetWritableCb(fs, nullptr);
    FECSocket_SetAcceptCb(fs, nullptr);
    FECSocket_SetCloseCb(fs, nullptr);
    FECSocket_SetClientData(fs, nullptr);
  }
  FECAsyncSocketCancelPumps(s);
  AsyncSocketAddRef(s);
  while (FECAsyncSendEntry* e = s->sendHead) {
    AsyncSocketSendCallback fn = e->sendFn;
    void* buf = e->buf;
    const int taken = e->taken;
    void* data = e->clientData;
    FreeEntry(s, e);
    // Reports the bytes handed over, not the length: a send of 1000 with 600 taken gets 600. This
    // is the owner's chance to free the buffer.
    if (fn != nullptr) fn(buf, taken, s, data);
  }
  AsyncSocketRelease(s);
  return ASOCKERR_SUCCESS;
}

int FECAsyncSocketClose(AsyncSocket* asock) {
  auto* s = static_cast<FECAsyncSocket*>(asock);
  if (s->state == ASYNCSOCKET_STATE_CLOSED) return ASOCKERR_CLOSED;
  // Set before the callbacks below, so that a send, receive or second close made from one of them
  // is refused.
  s->state = ASYNCSOCKET_STATE_CLOSED;
  FECAsyncSocketCancelCallbacks(s);
  if (FECSocket* fs = s->fecSocket; fs != nullptr) {
    s->fecSocket = nullptr;
    // After the transport's stop the FEC socket is already ended.
    if (FECAsyncSocketUntrack(fs)) FECSocketDoClose(fs);
    FECSocket_Release(fs);
  }
  // Comes last, since s may be gone after it.
  AsyncSocketCloseRelease(s);
  return ASOCKERR_SUCCESS;
}
