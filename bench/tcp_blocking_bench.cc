// The TCP socket's blocking calls (the side channels' read thread) beside raw
// blocking sockets on the same kind of loopback connection, in one run:
//   - a 64-byte ping-pong through RecvPartialBlocking/SendBlocking (goal:
//     within 1.2x of raw);
//   - a 64 KiB stream (goal: at least 0.9x of raw).
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/pollDefault/poll.h"
#include "lib/user/userlock.h"
#include "platform/socket.h"

namespace {

using namespace kyx::platform;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kStream = 16u << 20;

void LoopbackPair(int fds[2]) {
  int l = SocketCreate(kFamilyInet, kSocketStream);
  SocketAddress a;
  SocketResolve("127.0.0.1", "0", kFamilyInet, true, &a, nullptr);
  SocketBind(l, a);
  SocketListen(l, 1);
  SocketLocalAddress(l, &a);
  fds[0] = SocketCreate(kFamilyInet, kSocketStream);
  SocketConnect(fds[0], a);
  fds[1] = SocketAccept(l, nullptr);
  SocketClose(l);
  int one = 1;
  for (int i = 0; i < 2; ++i) SocketSetOption(fds[i], kLevelTcp, kOptionTcpNoDelay, &one, 4);
}

void NoError(int, AsyncSocket*, void*) {}

// Two attached sockets with their own locks (no poll loop is needed for
// blocking calls).
struct Pair {
  MXUserRecLock* la = MXUser_CreateRecLock("benchA", 0);
  MXUserRecLock* lb = MXUser_CreateRecLock("benchB", 0);
  AsyncSocket* a;
  AsyncSocket* b;
  Pair() {
    int fds[2];
    LoopbackPair(fds);
    AsyncSocketPollParams pa{0, la, POLL_CS_MAIN, nullptr}, pb{0, lb, POLL_CS_MAIN, nullptr};
    int error;
    a = AsyncSocket_AttachToFd(fds[0], &pa, &error);
    b = AsyncSocket_AttachToFd(fds[1], &pb, &error);
    AsyncSocket_SetErrorFn(a, NoError, nullptr);
    AsyncSocket_SetErrorFn(b, NoError, nullptr);
  }
  ~Pair() {
    AsyncSocket_Close(a);
    AsyncSocket_Close(b);
    MXUser_DestroyRecLock(la);
    MXUser_DestroyRecLock(lb);
  }
};

void BM_BlockingPingPong(benchmark::State& state) {
  Pair p;
  std::thread echo([&] {
    char buf[64];
    for (;;) {
      int got = 0, sent = 0;
      if (AsyncSocket_RecvPartialBlocking(p.b, buf, 64, &got, -1) != 0) break;
      if (AsyncSocket_SendBlocking(p.b, buf, got, &sent, -1) != 0) break;
    }
  });
  char buf[64] = {};
  for (auto _ : state) {
    int n = 0;
    AsyncSocket_SendBlocking(p.a, buf, 64, &n, -1);
    for (int got = 0; got < 64; got += n) {
      AsyncSocket_RecvPartialBlocking(p.a, buf + got, 64 - got, &n, -1);
    }
  }
  SocketShutdown(AsyncSocket_GetFd(p.a), kShutdownBoth);
  echo.join();
}
BENCHMARK(BM_BlockingPingPong)->UseRealTime();

void BM_RawPingPong(benchmark::State& state) {
  int fds[2];
  LoopbackPair(fds);
  std::thread echo([&] {
    char buf[64];
    for (;;) {
      int n = SocketRecv(fds[1], buf, 64, 0);
      if (n <= 0) break;
      SocketSend(fds[1], buf, static_cast<size_t>(n), 0);
    }
  });
  char buf[64] = {};
  for (auto _ : state) {
    SocketSend(fds[0], buf, 64, 0);
    for (int got = 0; got < 64;) got += SocketRecv(fds[0], buf + got, 64 - got, 0);
  }
  SocketShutdown(fds[0], kShutdownBoth);
  echo.join();
  SocketClose(fds[0]);
  SocketClose(fds[1]);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

void BM_BlockingStream(benchmark::State& state) {
  Pair p;
  std::vector<char> out(kChunk, 'x');
  uint64_t total = 0;
  for (auto _ : state) {
    std::thread reader([&] {
      std::vector<char> in(kChunk);
      for (size_t got = 0; got < kStream;) {
        int n = 0;
        if (AsyncSocket_RecvPartialBlocking(p.b, in.data(), kChunk, &n, -1) != 0) break;
        got += static_cast<size_t>(n);
      }
    });
    for (size_t sent = 0; sent < kStream; sent += kChunk) {
      int n = 0;
      AsyncSocket_SendBlocking(p.a, out.data(), kChunk, &n, -1);
    }
    reader.join();
    total += kStream;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_BlockingStream)->UseRealTime();

void BM_RawStream(benchmark::State& state) {
  int fds[2];
  LoopbackPair(fds);
  std::vector<char> out(kChunk, 'x');
  uint64_t total = 0;
  for (auto _ : state) {
    std::thread reader([&] {
      std::vector<char> in(kChunk);
      for (size_t got = 0; got < kStream;) {
        int n = SocketRecv(fds[1], in.data(), kChunk, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    for (size_t sent = 0; sent < kStream; sent += kChunk) {
      for (size_t off = 0; off < kChunk;) {
        int n = SocketSend(fds[0], out.data() + off, kChunk - off, 0);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    reader.join();
    total += kStream;
  }
  SocketClose(fds[0]);
  SocketClose(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_RawStream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
