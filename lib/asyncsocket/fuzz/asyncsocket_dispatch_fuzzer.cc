// The receive of the common part under a script of bytes: each command
// records a receive, delivers bytes, sets what the callback does next, or
// closes. The sanitizers catch a write past the receive's buffer (every
// buffer is a heap block of exactly its size) and any use after destroy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/asyncsocket/testing/memory_socket.h"
#include "lib/misc/testing/log_hooks_capture.h"

namespace {

struct State {
  enum Action : uint8_t { kNothing, kClose, kCancel, kRecordAnew } action = kNothing;
  std::vector<uint8_t*> buffers;  // every buffer a receive was recorded with
  uint8_t nextLen = 1;
  bool closed = false;
};

void OnError(int, AsyncSocket*, void*) {}

uint8_t* NewBuffer(State* st, size_t len) {
  auto* b = static_cast<uint8_t*>(malloc(len));
  st->buffers.push_back(b);
  return b;
}

void OnRecv(void* buf, int len, AsyncSocket* asock, void* data) {
  auto* st = static_cast<State*>(data);
  if (buf == nullptr || len <= 0) abort();
  switch (st->action) {
    case State::kNothing:
      break;
    case State::kClose:
      st->closed = true;
      AsyncSocket_Close(asock);
      break;
    case State::kCancel:
      AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr);
      break;
    case State::kRecordAnew:
      AsyncSocket_RecvPartial(asock, NewBuffer(st, st->nextLen), st->nextLen, OnRecv, st);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The capture keeps every line it is given; one input's lines are all a run
  // needs, and keeping them across inputs grows past the fuzzer's memory limit.
  kyx::testing::ClearCapturedLogLines();
  State st;
  int error = 0;
  AsyncSocket* s = kyx::testing::MemorySocketCreate(nullptr, &error);
  AsyncSocket_SetErrorFn(s, OnError, nullptr);
  // The script's own reference, so the socket can be asked after a close in a
  // callback; dropped at the end.
  AsyncSocketLock(s);
  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++];
    uint8_t arg = i < size ? data[i++] : 0;
    switch (op % 6) {
      case 0: {  // record a receive of arg % 32 + 1 bytes, partial or whole
        size_t len = arg % 32 + 1;
        if ((op & 0x80) != 0) {
          AsyncSocket_RecvPartial(s, NewBuffer(&st, len), static_cast<int>(len), OnRecv, &st);
        } else {
          AsyncSocketSetRecvBuf(s, NewBuffer(&st, len), static_cast<int>(len), false, OnRecv, &st);
        }
        break;
      }
      case 1: {  // deliver arg bytes of the script itself
        size_t n = arg <= size - i ? arg : size - i;
        kyx::testing::MemorySocketDeliver(s, data + i, n, nullptr);
        i += n;
        break;
      }
      case 2:
        st.action = static_cast<State::Action>(arg % 4);
        st.nextLen = static_cast<uint8_t>(arg / 4 % 16 + 1);
        break;
      case 3:
        if (AsyncSocket_Close(s) == 0) st.closed = true;
        break;
      case 4:
        AsyncSocket_CancelRecv(s, nullptr, nullptr, nullptr);
        break;
      default:
        AsyncSocket_GetState(s);
        break;
    }
  }
  if (!st.closed) AsyncSocket_Close(s);
  AsyncSocketUnlock(s);
  for (uint8_t* b : st.buffers) free(b);
  if (kyx::testing::MemorySocketsAlive() != 0) abort();
  return 0;
}
