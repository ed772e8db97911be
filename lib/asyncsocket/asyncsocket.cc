// The public calls, the reference counting and the common part of every
// asynchronous socket.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/misc/log_hooks.h"
#include "lib/user/userlock.h"

namespace {

// Ids are drawn by every thread that creates a socket; the first socket of
// the process gets 1.
std::atomic<uint32_t> gNextId{1};

constexpr uint32_t kLowLatencyLayer = 66535;  // the library's own option layer
constexpr uint32_t kLowLatencyOption = 0;

// Writes "SOCKET <id> (<fd>) " and the message in one hook call, so the line
// is never split by another thread's output.
void LogLine(bool warning, AsyncSocket* asock, const char* format, va_list args) {
  // A longer message is cut to 1023 characters; vsnprintf still ends it with a NUL.
  char message[1024];
  vsnprintf(message, sizeof(message), format, args);
  int fd = -1;
  uint32_t id = 0;
  if (asock != nullptr) {
    id = asock->id;
    // Calls the table entry directly, not AsyncSocket_GetFd: that one takes the lock and a
    // reference, and dropping that reference on a socket whose count is already 0 would destroy it
    // a second time.
    if (asock->vt != nullptr && asock->vt->getFd != nullptr) fd = asock->vt->getFd(asock);
  }
  if (warning) {
    TOVA_Warning("SOCKET %d (%d) %s", static_cast<int>(id), fd, message);
  } else {
    TOVA_Log("SOCKET %d (%d) %s", static_cast<int>(id), fd, message);
  }
}

}  // namespace

// A null socket is accepted here and in AsyncSocketWarn; the line then shows id 0 and descriptor
// -1.
void AsyncSocketLog(AsyncSocket* asock, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(false, asock, format, args);
  va_end(args);
}

void AsyncSocketWarn(AsyncSocket* asock, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(true, asock, format, args);
  va_end(args);
}

// Reads the field directly, with no lock and no null check, whereas AsyncSocket_GetState asks the
// back end under the lock.
int AsyncSocketGetState(AsyncSocket* asock) {
  return static_cast<int>(asock->state);
}

int AsyncSocketInitBase(AsyncSocket* asock, const AsyncSocketPollParams* pollParams,
                        const AsyncSocketVTable* vtable) {
  // Refused before any field is written, so a failed call leaves the socket as it was.
  if (pollParams != nullptr && pollParams->iPoll != nullptr) {
    TOVA_Warning("SOCKET outside poll interfaces are not supported\n");
    return ASOCKERR_INVAL;
  }
  asock->id = gNextId.fetch_add(1, std::memory_order_relaxed);
  // The creator's reference; the socket lives until this one and those added later are dropped.
  asock->refCount = 1;
  asock->vt = vtable;
  if (pollParams != nullptr) {
    asock->pollParams = *pollParams;
  } else {
    // Without parameters there is no lock, so AsyncSocketLock only counts and gives no exclusion
    // between threads.
    asock->pollParams = AsyncSocketPollParams{0, nullptr, POLL_CS_MAIN, nullptr};
  }
  return ASOCKERR_SUCCESS;
}

void AsyncSocketAddRef(AsyncSocket* asock) {
  ++asock->refCount;
}

// Takes no lock. When the count reaches 0 the socket is destroyed at once, so the caller must not
// touch it afterwards unless it holds another reference.
void AsyncSocketRelease(AsyncSocket* asock) {
  if (--asock->refCount == 0) asock->vt->destroy(asock);
}

void AsyncSocketLock(AsyncSocket* asock) {
  if (asock->pollParams.lock != nullptr) MXUser_AcquireRecLock(asock->pollParams.lock);
  // The reference keeps the socket alive while the call runs, even if a callback closes it.
  // Example: the count goes from 1 to 2 here, a close drops it to 1, and AsyncSocketUnlock brings
  // it to 0 and destroys the socket.
  ++asock->refCount;
}

void AsyncSocketUnlock(AsyncSocket* asock) {
  // The lock belongs to the poll parameters, not to the socket, so it is
  // still there to release after the count is read.
  MXUserRecLock* lock = asock->pollParams.lock;
  // The outcome is kept in a local because the socket may be changed by another thread once the
  // lock is released. Destroying comes after the release, so this call's hold on the lock does not
  // extend over it.
  bool last = --asock->refCount == 0;
  if (lock != nullptr) MXUser_ReleaseRecLock(lock);
  if (last) asock->vt->destroy(asock);
}

void AsyncSocketCloseRelease(AsyncSocket* asock) {
  AsyncSocketRelease(asock);
}

void AsyncSocketHandleError(AsyncSocket* asock, int asockErr) {
  // Set before the handler or the close runs, so code reached from either already sees that the
  // error was reported.
  asock->errorReported = 1;
  if (asock->errorFn != nullptr) {
    asock->errorFn(asockErr, asock, asock->errorData);
  } else {
    // With no handler an error closes the socket. A caller that goes on using it afterwards needs
    // a reference of its own.
    AsyncSocket_Close(asock);
  }
}

AsyncSocketPollParams* AsyncSocketGetPollParams(AsyncSocket* asock) {
  // Points at the socket's own copy, valid as long as the socket. Its lock must not be replaced
  // between AsyncSocketLock and AsyncSocketUnlock, since each reads the pointer anew.
  return &asock->pollParams;
}

uint32_t AsyncSocket_GetId(AsyncSocket* asock) {
  if (asock == nullptr) return ASOCKERR_INVAL;
  // Needs no lock: the id is set once in AsyncSocketInitBase. The error code for null comes back
  // converted to unsigned.
  return asock->id;
}

int AsyncSocket_GetState(AsyncSocket* asock) {
  // The pattern of the public calls that go through the table: a null socket or an operation the
  // back end lacks is refused before the lock is touched, and the result is saved before the
  // unlock, which may destroy the socket.
  if (asock == nullptr || asock->vt->getState == nullptr) return ASOCKERR_INVAL;
  AsyncSocketLock(asock);
  int r = asock->vt->getState(asock);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_SetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, const void* value,
                          uint32_t valueLen) {
  if (asock == nullptr || asock->vt->setOption == nullptr) return ASOCKERR_INVAL;
  AsyncSocketLock(asock);
  int r = asock->vt->setOption(asock, layer, option, value, valueLen);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_SetSendLowLatencyMode(AsyncSocket* asock, bool enable) {
  uint8_t on = enable ? 1 : 0;
  // The flag is a local byte, so the back end has to read it during the call and not keep the
  // pointer.
  return AsyncSocket_SetOption(asock, kLowLatencyLayer, kLowLatencyOption, &on, sizeof(on));
}

int AsyncSocket_GetFd(AsyncSocket* asock) {
  // Failure is -1 here and in AsyncSocket_GetPort, not ASOCKERR_INVAL as in the other calls.
  if (asock == nullptr || asock->vt->getFd == nullptr) return -1;
  AsyncSocketLock(asock);
  int r = asock->vt->getFd(asock);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_GetPort(AsyncSocket* asock) {
  if (asock == nullptr || asock->vt->getPort == nullptr) return -1;
  AsyncSocketLock(asock);
  int r = asock->vt->getPort(asock);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_RecvPartial(AsyncSocket* asock, void* buf, int len, AsyncSocketRecvCallback recvFn,
                            void* clientData) {
  if (asock == nullptr || asock->vt->recv == nullptr) return ASOCKERR_INVAL;
  AsyncSocketLock(asock);
  // If the back end runs recvFn before returning, the callback runs under this lock. The lock is
  // recursive, so it may call back into these functions on the same thread.
  int r = asock->vt->recv(asock, buf, len, 1, recvFn, clientData);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_RecvPartialBlocking(AsyncSocket* asock, void* buf, int len, int* received,
                                    int timeoutMs) {
  if (asock == nullptr || asock->vt->recvPartialBlocking == nullptr) return ASOCKERR_INVAL;
  AsyncSocketLock(asock);
  // The lock is already held when the wait begins; as long as the back end keeps it, other threads
  // using the same lock wait too.
  int r = asock->vt->recvPartialBlocking(asock, buf, len, received, timeoutMs);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_Send(AsyncSocket* asock, void* buf, int len, AsyncSocketSendCallback sendFn,
                     void* clientData) {
  if (asock == nullptr || asock->vt->send == nullptr) return ASOCKERR_INVAL;
  AsyncSocketLock(asock);
  int r = asock->vt->send(asock, buf, len, sendFn, clientData);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_SendBlocking(AsyncSocket* asock, void* buf, int len, int* sent, int timeoutMs) {
  if (asock == nullptr || asock->vt->sendBlocking == nullptr) return ASOCKERR_INVAL;
  AsyncSocketLock(asock);
  int r = asock->vt->sendBlocking(asock, buf, len, sent, timeoutMs);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_Close(AsyncSocket* asock) {
  if (asock == nullptr || asock->vt->close == nullptr) return ASOCKERR_INVAL;
  AsyncSocketLock(asock);
  // The reference taken above outlasts the back end's close, so the final destroy can happen no
  // earlier than the unlock.
  int r = asock->vt->close(asock);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_CancelRecv(AsyncSocket* asock, int* partialRecvd, void** recvBuf,
                           AsyncSocketRecvCallback* recvFn) {
  if (asock == nullptr || asock->vt->cancelRecv == nullptr) return ASOCKERR_INVAL;
  AsyncSocketLock(asock);
  int r = asock->vt->cancelRecv(asock, partialRecvd, recvBuf, recvFn, 0);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_WaitForConnection(AsyncSocket* asock, int timeoutMs) {
  if (asock == nullptr || asock->vt->waitForConnection == nullptr) return ASOCKERR_INVAL;
  AsyncSocketLock(asock);
  int r = asock->vt->waitForConnection(asock, timeoutMs);
  AsyncSocketUnlock(asock);
  return r;
}

int AsyncSocket_SetErrorFn(AsyncSocket* asock, AsyncSocketErrorHandler errorFn, void* clientData) {
  if (asock == nullptr) return ASOCKERR_INVAL;
  AsyncSocketLock(asock);
  // Handler and data change together under the lock, so a reader holding it does not pair one
  // handler with another's data. A null handler restores closing on error.
  asock->errorFn = errorFn;
  asock->errorData = clientData;
  AsyncSocketUnlock(asock);
  return ASOCKERR_SUCCESS;
}
