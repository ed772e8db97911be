// TLS on a connected TCP socket: blocking, or stepwise on the poll loop with
// each step waiting for the direction the TLS layer asks for.
#include "lib/asyncsocket/tcp_socket.h"
#include "lib/misc/log_hooks.h"
#include "lib/ssl/ssl_socket.h"
#include "lib/ssl/ssl_state.h"

namespace {

// Drives a TLS handshake on a connected socket, in one blocking call or in steps resumed by poll
// callbacks. A stepwise start stores the done callback and client data on the socket and runs the
// first step at once; a step that must wait registers itself with the poll loop and records the
// direction in sslPollFlags. A non-null done slot marks an operation as pending, and which slot it
// is tells connect from accept, both to a new request and to the removal of a waiting step.
void ConnectStepCallback(void* clientData);
void AcceptStepCallback(void* clientData);

SSL_CTX* ContextOr(ssl_ctx_st* ctx) {
  return ctx != nullptr ? ctx : SSL_GetDefaultContext();
}

// One step of the pending operation; when it must wait, it comes back when
// the socket is ready in the direction the TLS layer waits for.
void Step(AsyncTCPSocket* s, bool connect) {
  // Keeps s valid to the end of the step, even if the done callback closes the socket.
  AsyncSocketAddRef(s);
  int r = connect ? SSLSocket_ConnectStep(s->sslSock) : SSLSocket_AcceptStep(s->sslSock);
  // The step result is 0 to wait, 1 for success; anything else is a failure.
  if (r == 0) {
    const int32_t flag = SSLSocket_WantsRead(s->sslSock) ? POLL_FLAG_READ : POLL_FLAG_WRITE;
    if (AsyncTCPSocketPollAdd(s, true, flag, connect ? ConnectStepCallback : AcceptStepCallback,
                              0) == POLL_STATUS_SUCCESS) {
      s->sslPollFlags = flag;
    } else {
      AsyncSocketWarn(s, connect ? "failed to reinstall ssl connect callback!\n"
                                 : "failed to reinstall ssl accept callback!\n");
      // Turns a failed registration into a failed handshake; with no callback left to resume it,
      // the caller would otherwise never hear back.
      r = -1;
    }
  }
  if (r != 0) {
    AsyncSocketSslDoneCallback& slot = connect ? s->sslConnectFn : s->sslAcceptFn;
    AsyncSocketSslDoneCallback done = slot;
    // Cleared before the call, so the done callback runs once and may itself start another
    // operation without being refused.
    slot = nullptr;
    if (done != nullptr) done(r == 1, s, s->clientData);
  }
  AsyncSocketRelease(s);
}

void ConnectStepCallback(void* clientData) {
  auto* s = static_cast<AsyncTCPSocket*>(clientData);
  s->sslPollFlags = 0;  // a one-shot registration is gone once it ran
  Step(s, true);
}

void AcceptStepCallback(void* clientData) {
  auto* s = static_cast<AsyncTCPSocket*>(clientData);
  s->sslPollFlags = 0;
  Step(s, false);
}

bool AlreadyInitiated(AsyncTCPSocket* s) {
  if (s->sslConnectFn == nullptr && s->sslAcceptFn == nullptr) return false;
  AsyncSocketWarn(s, "An SSL operation was already initiated.\n");
  return true;
}

}  // namespace

bool AsyncTCPSocketSslConnectBlocking(AsyncSocket* asock, SSLPeerCheckParams* verifyParam,
                                      ssl_ctx_st* sslCtx) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  return SSLSocket_Connect(s->sslSock, verifyParam, ContextOr(sslCtx));
}

int AsyncTCPSocketSslConnectAsync(AsyncSocket* asock, SSLPeerCheckParams* verifyParam,
                                  ssl_ctx_st* sslCtx, AsyncSocketSslDoneCallback sslConnectFn,
                                  void* clientData) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (AlreadyInitiated(s)) return ASOCKERR_GENERIC;
  if (!SSLSocket_PrepareConnect(s->sslSock, verifyParam, ContextOr(sslCtx))) {
    // A failed preparation is reported twice, through the callback and the return value; a refusal
    // above only through the return value.
    sslConnectFn(false, s, clientData);
    return ASOCKERR_GENERIC;
  }
  s->sslConnectFn = sslConnectFn;
  s->clientData = clientData;
  // May finish the handshake and run the callback before this function returns; success here means
  // only that it started.
  Step(s, true);
  return ASOCKERR_SUCCESS;
}

bool AsyncTCPSocketSslAcceptBlocking(AsyncSocket* asock, ssl_ctx_st* sslCtx) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  return sslCtx != nullptr ? SSLSocket_Accept(s->sslSock, sslCtx)
                           : SSLSocket_AcceptDefault(s->sslSock);
}

int AsyncTCPSocketSslAcceptAsync(AsyncSocket* asock, ssl_ctx_st* sslCtx,
                                 AsyncSocketSslDoneCallback sslAcceptFn, void* clientData) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (AlreadyInitiated(s)) return ASOCKERR_GENERIC;
  if (!SSLSocket_PrepareAccept(s->sslSock, ContextOr(sslCtx))) {
    sslAcceptFn(false, s, clientData);
    return ASOCKERR_GENERIC;
  }
  s->sslAcceptFn = sslAcceptFn;
  s->clientData = clientData;
  Step(s, false);
  return ASOCKERR_SUCCESS;
}

// Needs the done slot still set, because the slot selects which callback was registered.
void AsyncTCPSocketRemoveSslStep(AsyncTCPSocket* s) {
  if (s->sslPollFlags != 0) {
    AsyncTCPSocketPollRemove(s, true, s->sslPollFlags,
                             s->sslConnectFn != nullptr ? ConnectStepCallback : AcceptStepCallback);
  }
  s->sslPollFlags = 0;
}
