// The pending receive of the common part: recording it, handing it out, and
// delivering it to its callback.
#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/misc/log_hooks.h"

int AsyncSocketSetRecvBuf(AsyncSocket* asock, void* buf, int len, bool partial,
                          AsyncSocketRecvCallback cb, void* cbData) {
  if (asock->errorFn == nullptr) {
    AsyncSocketWarn(asock, "%s: no registered error handler!\n", "AsyncSocketSetRecvBuf");
    return ASOCKERR_INVAL;
  }
  if (buf == nullptr || cb == nullptr || len <= 0) {
    AsyncSocketWarn(asock, "Recv called with invalid arguments!\n");
    return ASOCKERR_INVAL;
  }
  if (asock->state != ASYNCSOCKET_STATE_CONNECTED) {
    AsyncSocketWarn(asock, "recv called but state is not connected!\n");
    return ASOCKERR_NOTCONNECTED;
  }
  if (asock->recvBuf != nullptr && asock->recvPos != 0) {
    AsyncSocketWarn(asock, "Recv called -- partially read buffer discarded.\n");
  }
  asock->recvBuf = static_cast<uint8_t*>(buf);
  asock->recvFn = cb;
  asock->recvLen = static_cast<uint32_t>(len);
  asock->recvPos = 0;
  asock->recvPartial = partial ? 1 : 0;
  asock->recvData = cbData;
  return ASOCKERR_SUCCESS;
}

void AsyncSocketTakeRecv(AsyncSocket* asock, int* recvPos, void** recvBuf,
                         AsyncSocketRecvCallback* recvFn) {
  if (recvPos != nullptr) *recvPos = asock->recvPos;
  if (recvBuf != nullptr) *recvBuf = asock->recvBuf;
  if (recvFn != nullptr) *recvFn = asock->recvFn;
  asock->recvBuf = nullptr;
  asock->recvFn = nullptr;
  asock->recvPos = 0;
  asock->recvLen = 0;
}

bool AsyncSocketDispatchRecvCallback(AsyncSocket* asock, int* error) {
  *error = ASOCKERR_SUCCESS;
  if (asock->recvPos != static_cast<int32_t>(asock->recvLen) && !asock->recvPartial) {
    return false;
  }
  // The buffer is out of the socket during the call, so a receive the
  // callback records is told apart from the one being delivered.
  uint8_t* buf = asock->recvBuf;
  asock->recvBuf = nullptr;
  asock->recvFn(buf, asock->recvPos, asock, asock->recvData);

  if (asock->state == ASYNCSOCKET_STATE_CLOSED) {
    AsyncSocketLog(asock, "owner closed connection in recv callback\n");
    *error = ASOCKERR_CLOSED;
    return true;
  }
  if (asock->recvFn == nullptr && asock->recvLen == 0) {
    return true;  // cancelled by the owner
  }
  if (asock->recvPos > 0) {
    // No new receive was recorded: the same one stays armed and the next
    // bytes go to the start of its buffer.
    asock->recvPos = 0;
    asock->recvBuf = buf;
  }
  return false;
}
