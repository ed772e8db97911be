/*
 * Implements an AsyncSocket whose incoming bytes come from a direct call instead of the network.
 * Creation fills zeroed storage and attaches a constant vtable. A receive posted through that
 * table stays pending in the common socket fields until a delivery copies bytes into it and
 * dispatches the callback. A process-wide atomic count goes up on successful creation and down on
 * destruction, so a test can look for leaked sockets.
 */
#include "lib/asyncsocket/testing/memory_socket.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace kyx::testing {
namespace {

std::atomic<int> gAlive{0};

struct MemorySocket : AsyncSocket {};

int MemGetFd(AsyncSocket*) {
  return kMemorySocketFd;
}

int MemRecv(AsyncSocket* asock, void* buf, int len, uint8_t partial, AsyncSocketRecvCallback cb,
            void* cbData) {
  return AsyncSocketSetRecvBuf(asock, buf, len, partial != 0, cb, cbData);
}

// A second close returns ASOCKERR_CLOSED before the release, so this path calls
// AsyncSocketCloseRelease once per socket.
int MemClose(AsyncSocket* asock) {
  if (asock->state == ASYNCSOCKET_STATE_CLOSED) return ASOCKERR_CLOSED;
  asock->state = ASYNCSOCKET_STATE_CLOSED;
  AsyncSocketTakeRecv(asock, nullptr, nullptr, nullptr);
  AsyncSocketCloseRelease(asock);
  return ASOCKERR_SUCCESS;
}

int MemCancelRecv(AsyncSocket* asock, int* partialRecvd, void** recvBuf,
                  AsyncSocketRecvCallback* recvFn, uint8_t) {
  if (asock->state != ASYNCSOCKET_STATE_CONNECTED) return ASOCKERR_INVAL;
  AsyncSocketTakeRecv(asock, partialRecvd, recvBuf, recvFn);
  return ASOCKERR_SUCCESS;
}

void MemDestroy(AsyncSocket* asock) {
  // Poison the common part so a use after destroy shows under the sanitizers
  // and in plain builds alike.
  memset(static_cast<void*>(asock), 0xDD, sizeof(MemorySocket));
  ::operator delete(asock);
  gAlive.fetch_sub(1);
}

constexpr AsyncSocketVTable kMemoryVTable = [] {
  AsyncSocketVTable vt{};
  vt.getState = AsyncSocketGetState;
  vt.getFd = MemGetFd;
  vt.recv = MemRecv;
  vt.close = MemClose;
  vt.cancelRecv = MemCancelRecv;
  vt.destroy = MemDestroy;
  return vt;
}();

}  // namespace

AsyncSocket* MemorySocketCreate(const AsyncSocketPollParams* params, int* error, uint32_t state) {
  void* storage = ::operator new(sizeof(MemorySocket));
  // No constructor runs, so this zero fill gives the fields their starting values; MemDestroy
  // likewise frees the raw storage without a destructor.
  memset(storage, 0, sizeof(MemorySocket));
  auto* asock = static_cast<MemorySocket*>(storage);
  *error = AsyncSocketInitBase(asock, params, &kMemoryVTable);
  if (*error != ASOCKERR_SUCCESS) {
    ::operator delete(storage);
    return nullptr;
  }
  asock->state = state;
  gAlive.fetch_add(1);
  return asock;
}

int MemorySocketDeliver(AsyncSocket* asock, const uint8_t* data, size_t length, size_t* consumed) {
  size_t taken = 0;
  int error = ASOCKERR_SUCCESS;
  AsyncSocketLock(asock);
  // Tested again after each piece because the callback may close the socket or leave no receive
  // pending.
  while (taken < length && asock->recvBuf != nullptr &&
         asock->state == ASYNCSOCKET_STATE_CONNECTED) {
    // With recvLen 8, recvPos 5 and 10 bytes left, room is 3, so 3 bytes are copied before the
    // dispatch.
    size_t room = asock->recvLen - static_cast<uint32_t>(asock->recvPos);
    size_t n = std::min(room, length - taken);
    memcpy(asock->recvBuf + asock->recvPos, data + taken, n);
    asock->recvPos += static_cast<int32_t>(n);
    taken += n;
    if (AsyncSocketDispatchRecvCallback(asock, &error)) break;
  }
  AsyncSocketUnlock(asock);
  if (consumed != nullptr) *consumed = taken;
  return error;
}

int MemorySocketsAlive() {
  return gAlive.load();
}

}  // namespace kyx::testing
