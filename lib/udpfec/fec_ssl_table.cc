// The TLS-over-FEC table: its own receive, send, flush and close, and the
// slots it forwards to its transport.
#include "lib/misc/log_hooks.h"
#include "lib/udpfec/fec_ssl_socket_internal.h"

namespace {

// Presents a TLS layer and the FEC socket under it as one AsyncSocket: the owner passes plaintext
// through these slots, and `transport` carries the ciphertext. A forwarding slot typically refuses
// when this socket is closed, asks With for a transport that implements the same slot, and calls
// it with the transport, not this socket, as its first argument. Receiving and cancelling a
// receive act on this layer's own record, while a flush goes through both layers in turn. The
// downcast is unchecked, so the slots may be called only on an AsyncSslSocket.
AsyncSslSocket* Ssl(AsyncSocket* asock) {
  return static_cast<AsyncSslSocket*>(asock);
}

bool Closed(AsyncSocket* asock) {
  return asock->state == ASYNCSOCKET_STATE_CLOSED;
}

// The transport when it has `slot`, else null.
template <typename Slot>
AsyncSocket* With(AsyncSocket* asock, Slot AsyncSocketVTable::*slot) {
  AsyncSocket* t = Ssl(asock)->transport;
  // Tests the transport's own table, since a slot there may be null just as many are in the table
  // below. The transport is returned rather than the function, because callers need it again as
  // the argument of the call.
  return t != nullptr && t->vt->*slot != nullptr ? t : nullptr;
}

int SetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, const void* value,
              uint32_t valueLen) {
  // A closed socket or a missing transport logs a warning and gives ASOCKERR_CLOSED. A transport
  // that is there but lacks the slot gives ASOCKERR_INVAL from the last line, without a log line.
  if (Closed(asock) || Ssl(asock)->transport == nullptr) {
    TOVA_Warning(
        "faSSL: %s: Option layer [%d], option [%d] is not set because transport socket does not "
        "exist or not yet connected.\n",
        "AsyncSslSocketSetOption", static_cast<int>(layer), static_cast<int>(option));
    return ASOCKERR_CLOSED;
  }
  AsyncSocket* t = With(asock, &AsyncSocketVTable::setOption);
  return t != nullptr ? t->vt->setOption(t, layer, option, value, valueLen) : ASOCKERR_INVAL;
}

int GetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, void* value, int32_t* valueLen) {
  // Fails in the same two ways as SetOption; in both, `value` and `valueLen` are left unwritten.
  if (Closed(asock) || Ssl(asock)->transport == nullptr) {
    TOVA_Warning(
        "faSSL: %s: Option layer [%d], option [%d] is not obtained because transport socket does "
        "not exist or not yet connected.\n",
        "AsyncSslSocketGetOption", static_cast<int>(layer), static_cast<int>(option));
    return ASOCKERR_CLOSED;
  }
  AsyncSocket* t = With(asock, &AsyncSocketVTable::getOption);
  return t != nullptr ? t->vt->getOption(t, layer, option, value, valueLen) : ASOCKERR_INVAL;
}

int GetLastError(AsyncSocket* asock) {
  // The state check comes first, so a closed socket reports ASOCKERR_CLOSED whatever error its
  // transport last had.
  if (Closed(asock)) return ASOCKERR_CLOSED;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::getLastError);
  return t != nullptr ? t->vt->getLastError(t) : ASOCKERR_INVAL;
}

int GetFd(AsyncSocket* asock) {
  if (Closed(asock)) return -1;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::getFd);
  // Closed and "no descriptor to be had" both come back as -1, so callers cannot tell them apart
  // here.
  return t != nullptr ? t->vt->getFd(t) : -1;
}

int GetRemoteIPStr(AsyncSocket* asock, char** ipStr) {
  if (Closed(asock)) return ASOCKERR_CLOSED;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::getRemoteIPStr);
  return t != nullptr ? t->vt->getRemoteIPStr(t, ipStr) : ASOCKERR_INVAL;
}

int GetINETIPStr(AsyncSocket* asock, int family, char** ipStr) {
  if (Closed(asock)) return ASOCKERR_CLOSED;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::getINETIPStr);
  return t != nullptr ? t->vt->getINETIPStr(t, family, ipStr) : ASOCKERR_INVAL;
}

int GetPort(AsyncSocket* asock) {
  if (Closed(asock)) return -1;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::getPort);
  // An open socket whose transport cannot answer gives 2147483647, not the -1 of a closed one, so
  // a test for a negative port catches only the closed case.
  return t != nullptr ? t->vt->getPort(t) : 0x7fffffff;
}

int SetCloseOptions(AsyncSocket* asock, uint32_t flushOnCloseMs, AsyncSocketCloseCallback closeCb) {
  // The only forwarder here without a closed check: the options reach the transport whatever state
  // this socket is in.
  AsyncSocket* t = With(asock, &AsyncSocketVTable::setCloseOptions);
  return t != nullptr ? t->vt->setCloseOptions(t, flushOnCloseMs, closeCb) : ASOCKERR_INVAL;
}

int Flush(AsyncSocket* asock, int timeoutMs) {
  if (Closed(asock)) return ASOCKERR_CLOSED;
  // The TLS layer goes first, because the transport can flush only bytes it has already been
  // handed. A failure here is returned and the transport is not flushed. `timeoutMs` bounds the
  // transport's part alone.
  const int r = AsyncSslSocketFlush(Ssl(asock));
  if (r != ASOCKERR_SUCCESS) return r;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::flush);
  return t != nullptr ? t->vt->flush(t, timeoutMs) : ASOCKERR_INVAL;
}

int Recv(AsyncSocket* asock, void* buf, int len, uint8_t partial, AsyncSocketRecvCallback cb,
         void* cbData) {
  if (Closed(asock)) return ASOCKERR_CLOSED;
  const int r = AsyncSocketSetRecvBuf(asock, buf, len, partial != 0, cb, cbData);
  // The buffer must be recorded before the pump runs, so that the pump finds somewhere to deliver.
  // The result tells only whether the receive was accepted, not whether data has come.
  if (r == ASOCKERR_SUCCESS) AsyncSslSocketReadPump(Ssl(asock));
  return r;
}

bool SendsPending(AsyncSocket* asock) {
  if (Closed(asock)) return false;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::sendsPending);
  // Answers for the transport's queue alone; with no transport, or one without the slot, nothing
  // counts as pending.
  return t != nullptr && t->vt->sendsPending(t);
}

int GetStats(AsyncSocket* asock, AsyncSocketNetworkStats* stats) {
  if (Closed(asock)) return ASOCKERR_CLOSED;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::getStats);
  return t != nullptr ? t->vt->getStats(t, stats) : ASOCKERR_INVAL;
}

// Only the receive the owner recorded is taken out: the transport's
// ciphertext receive stays, or nothing would ever arrive again.
int CancelRecv(AsyncSocket* asock, int* partialRecvd, void** recvBuf,
               AsyncSocketRecvCallback* recvFn, uint8_t) {
  // On a closed socket the out parameters are left untouched, so read them only after success. The
  // unnamed last argument is ignored.
  if (Closed(asock)) return ASOCKERR_CLOSED;
  AsyncSocketTakeRecv(asock, partialRecvd, recvBuf, recvFn);
  return ASOCKERR_SUCCESS;
}

int CancelCallbacks(AsyncSocket* asock) {
  if (Closed(asock)) return ASOCKERR_CLOSED;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::cancelCallbacks);
  return t != nullptr ? t->vt->cancelCallbacks(t) : ASOCKERR_INVAL;
}

int GetLocalQelmAddr(AsyncSocket* asock, uint32_t* cid, uint32_t* port) {
  if (Closed(asock)) return ASOCKERR_CLOSED;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::getLocalQelmAddr);
  return t != nullptr ? t->vt->getLocalQelmAddr(t, cid, port) : ASOCKERR_INVAL;
}

int GetRemoteQelmAddr(AsyncSocket* asock, uint32_t* cid, uint32_t* port) {
  if (Closed(asock)) return ASOCKERR_CLOSED;
  AsyncSocket* t = With(asock, &AsyncSocketVTable::getRemoteQelmAddr);
  return t != nullptr ? t->vt->getRemoteQelmAddr(t, cid, port) : ASOCKERR_INVAL;
}

}  // namespace

// The entries are positional and must follow the field order of AsyncSocketVTable. Slots 3, 4 and
// 7 share one signature, so swapping GetLastError and GetFd, say, would still compile. A null
// entry is an operation this socket does not offer; callers have to test for it, as With does for
// the transport's table.
const AsyncSocketVTable kAsyncSslSocketVTable = {
    AsyncSocketGetState,    // 0
    SetOption,              // 1
    GetOption,              // 2
    GetLastError,           // 3
    GetFd,                  // 4
    GetRemoteIPStr,         // 5
    GetINETIPStr,           // 6
    GetPort,                // 7
    SetCloseOptions,        // 8
    nullptr,                // 9
    nullptr,                // 10
    nullptr,                // 11
    nullptr,                // 12
    Flush,                  // 13
    Recv,                   // 14
    nullptr,                // 15
    nullptr,                // 16
    AsyncSslSocketSend,     // 17
    SendsPending,           // 18
    GetStats,               // 19
    AsyncSslSocketClose,    // 20
    CancelRecv,             // 21
    CancelCallbacks,        // 22
    GetLocalQelmAddr,       // 23
    GetRemoteQelmAddr,      // 24
    nullptr,                // 25
    nullptr,                // 26
    nullptr,                // 27
    nullptr,                // 28
    nullptr,                // 29
    nullptr,                // 30
    nullptr,                // 31
    nullptr,                // 32
    nullptr,                // 33
    nullptr,                // 34
    nullptr,                // 35
    nullptr,                // 36
    AsyncSslSocketDestroy,  // 37
};
