// The TCP socket's table, its creation around an OS socket, its poll
// registrations and its destruction.
#include "lib/asyncsocket/tcp_socket.h"

#include <cstdlib>
#include <new>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/misc/err.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"

using kyx::platform::SocketLastError;

// One table shared by the sockets AsyncTCPSocketWrap creates. It starts value-initialized, so a
// slot not assigned here is null.
const AsyncSocketVTable kAsyncTCPSocketVTable = [] {
  AsyncSocketVTable vt{};
  vt.getState = AsyncSocketGetState;
  vt.setOption = AsyncTCPSocketSetOption;
  vt.getOption = AsyncTCPSocketGetOption;
  vt.getLastError = AsyncTCPSocketGetLastError;
  vt.getFd = AsyncTCPSocketGetFd;
  vt.getRemoteIPStr = AsyncTCPSocketGetRemoteIPStr;
  vt.getINETIPStr = AsyncTCPSocketGetINETIPStr;
  vt.getPort = AsyncTCPSocketGetPort;
  vt.setCloseOptions = AsyncTCPSocketSetCloseOptions;
  vt.sslConnectBlocking = AsyncTCPSocketSslConnectBlocking;
  vt.sslConnectAsync = AsyncTCPSocketSslConnectAsync;
  vt.sslAcceptBlocking = AsyncTCPSocketSslAcceptBlocking;
  vt.sslAcceptAsync = AsyncTCPSocketSslAcceptAsync;
  vt.recv = AsyncTCPSocketRecv;
  vt.recvPassedFd = AsyncTCPSocketRecvPassedFd;
  vt.takePassedFd = AsyncTCPSocketTakePassedFd;
  vt.send = AsyncTCPSocketSend;
  vt.sendsPending = AsyncTCPSocketSendsPending;
  vt.close = AsyncTCPSocketClose;
  vt.cancelRecv = AsyncTCPSocketCancelRecv;
  vt.cancelCallbacks = AsyncTCPSocketCancelCallbacks;
  vt.getLocalQelmAddr = AsyncTCPSocketGetLocalQelmAddr;
  vt.getRemoteQelmAddr = AsyncTCPSocketGetRemoteQelmAddr;
  vt.flush = AsyncTCPSocketFlush;
  vt.recvBlocking = AsyncTCPSocketRecvBlocking;
  vt.recvPartialBlocking = AsyncTCPSocketRecvPartialBlocking;
  vt.sendBlocking = AsyncTCPSocketSendBlocking;
  vt.doOneMsg = AsyncTCPSocketDoOneMsg;
  vt.waitForConnection = AsyncTCPSocketWaitForConnection;
  vt.waitForReadable = AsyncTCPSocketWaitForReadable;
  vt.destroy = AsyncTCPSocketDestroy;
  return vt;
}();

// info counts only for a timer, as its delay; a socket registration passes fd in its place. The
// socket itself is the callback's client data.
PollStatus AsyncTCPSocketPollAdd(AsyncTCPSocket* s, bool socket, PollFlags flags, PollerFunction f,
                                 intptr_t info) {
  flags |= s->pollParams.flags;
  if (socket) flags |= POLL_FLAG_SOCKET;
  return Poll_AddCallback(s->pollParams.classSet, flags, f, s, socket ? POLL_DEVICE : POLL_REALTIME,
                          socket ? s->fd : info, s->pollParams.lock);
}

// Pass the same socket choice, flags and function as when adding: they select the device or
// realtime kind and identify the registration.
bool AsyncTCPSocketPollRemove(AsyncTCPSocket* s, bool socket, PollFlags flags, PollerFunction f) {
  flags |= s->pollParams.flags;
  if (socket) flags |= POLL_FLAG_SOCKET;
  return Poll_RemoveCallback(s->pollParams.classSet, flags, f, s,
                             socket ? POLL_DEVICE : POLL_REALTIME);
}

// The steps that can fail come first, and the stream's close flag is set last. A failure therefore
// leaves fd in the caller's hands.
AsyncTCPSocket* AsyncTCPSocketWrap(SSLSocket* stream, int fd,
                                   const AsyncSocketPollParams* pollParams, int* error) {
  // The writer depends on a would-block error to stop. On a blocking descriptor a full send buffer
  // would hold up the poll thread, with the socket's lock held.
  if (kyx::platform::SocketSetNonBlocking(fd, true) != 0) {
    int err = SocketLastError();
    TOVA_Warning("SOCKET failed to make fd %d non-blocking!: %d, %s\n", fd, err,
                 Err_CodeToString(static_cast<Err_Number>(err)));
    *error = ASOCKERR_GENERIC;
    return nullptr;
  }
  void* storage = Util_SafeCalloc(1, sizeof(AsyncTCPSocket));
  // Built in calloc storage, which is why AsyncTCPSocketDestroy calls the destructor and free
  // instead of delete.
  auto* s = new (storage) AsyncTCPSocket();
  int rc = AsyncSocketInitBase(s, pollParams, &kAsyncTCPSocketVTable);
  if (rc != ASOCKERR_SUCCESS) {
    free(storage);
    *error = rc;
    return nullptr;
  }
  s->fd = fd;
  // Zero is a valid descriptor number, so the zeroed storage cannot stand for "none" here.
  s->passedFd = -1;
  s->sslSock = stream;
  s->state = ASYNCSOCKET_STATE_CONNECTED;
  // Registrations go through these stored pointers, so adding and removing can name the same
  // function.
  s->sendFn = AsyncTCPSocketSendCallback;
  s->recvFn = AsyncTCPSocketRecvCallback;
  // From here on, closing the stream closes fd as well.
  SSLSocket_SetCloseOnShutdown(stream);
  return s;
}

// Closing the stream also closes fd, because the wrap set its close flag.
void AsyncTCPSocketDestroy(AsyncSocket* asock) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (s->sslSock != nullptr) SSLSocket_Close(s->sslSock);  // left by a close during a wait
  s->~AsyncTCPSocket();
  free(s);
}

// Gives 0 or 1; the startup call's own error value is not passed on.
int AsyncSocket_Init() {
  return kyx::platform::SocketStartup() == 0 ? 0 : 1;
}

// Takes an already connected descriptor, so no connect callback is involved. On success the socket
// owns fd; on failure the caller still does. outError may be null.
AsyncSocket* AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams* pollParams,
                                    int* outError) {
  int error = ASOCKERR_SUCCESS;
  SSLSocket* stream = SSLSocket_Create(fd, false);
  AsyncTCPSocket* s = AsyncTCPSocketWrap(stream, fd, pollParams, &error);
  if (s == nullptr) {
    SSLSocket_Close(stream);  // its close flag is clear: fd stays open
    if (outError != nullptr) *outError = error;
    return nullptr;
  }
  // The peer, for the address queries; a socket whose peer is gone already
  // still attaches and finds out at its first read.
  kyx::platform::SocketPeerAddress(fd, &s->remoteAddr);
  if (outError != nullptr) *outError = ASOCKERR_SUCCESS;
  return s;
}
