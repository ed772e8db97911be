// Loopback TCP for the socket benchmarks: a connected pair and the raw
// blocking ping-pong each of them is measured beside.
#ifndef KYX_BENCH_SUPPORT_TCP_LOOPBACK_H_
#define KYX_BENCH_SUPPORT_TCP_LOOPBACK_H_

#include <benchmark/benchmark.h>

#include <thread>

#include "platform/socket.h"

namespace kyx::bench {

// A connected IPv4 loopback TCP pair with no-delay on both ends: fds[0]
// connected, fds[1] accepted. The caller closes both.
inline void LoopbackPair(int fds[2]) {
  using namespace kyx::platform;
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

// 64-byte requests, each echoed by a thread, over blocking sockets on a
// fresh loopback pair: one round trip per iteration.
inline void RawPingPong(::benchmark::State& state) {
  using namespace kyx::platform;
  int fds[2];
  LoopbackPair(fds);
  std::thread echo([&] {
    char buf[64];
    for (;;) {
      int n = SocketRecv(fds[1], buf, sizeof(buf), 0);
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

}  // namespace kyx::bench

#endif  // KYX_BENCH_SUPPORT_TCP_LOOPBACK_H_
