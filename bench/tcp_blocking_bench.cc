// The TCP socket's blocking calls (the side channels' read thread) beside raw
// blocking sockets on the same kind of loopback connection, in one run:
//   - a 64-byte ping-pong through RecvPartialBlocking/SendBlocking (goal:
//     within 1.2x of raw);
//   - a 64 KiB stream (goal: at least 0.9x of raw);
//   - a TLS stream after SslConnectAsync/SslAcceptAsync on the poll loop,
//     beside SSL_write/SSL_read on the same contexts (goal: 0.85x).
// The benchmark links OpenSSL for the raw TLS ends; the loader uses that copy.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_certificate.h"
#include "bench/support/tcp_loopback.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/pollDefault/poll.h"
#include "lib/ssl/ssl_state.h"
#include "lib/user/userlock.h"
#include "platform/socket.h"

namespace {

using namespace kyx::platform;
using kyx::bench::LoopbackPair;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kStream = 16u << 20;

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
  kyx::bench::RawPingPong(state);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// kStream bytes an iteration from p.a to a reader thread on p.b, through
// SendBlocking and RecvPartialBlocking.
void StreamThrough(benchmark::State& state, Pair& p) {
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

void BM_BlockingStream(benchmark::State& state) {
  Pair p;
  StreamThrough(state, p);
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

// TLS 1.2 contexts for both ends (the server with a certificate of this
// run), and the poll loop the stepwise set-up runs on.
struct Tls {
  SSL_CTX* client = nullptr;
  SSL_CTX* server = nullptr;
  std::atomic<bool> exit{false};
  std::thread loop;
};

Tls& GetTls() {
  static Tls* t = [] {
    kyx::bench::BenchCertificate();
    // The raw ends write through OpenSSL's own socket BIO.
    signal(SIGPIPE, SIG_IGN);
    SSL_Init(nullptr, nullptr, nullptr);
    auto* x = new Tls;
    x->client = SSL_DefaultContext();
    x->server = SSL_DefaultContext();
    kyx::bench::UseBenchCertificate(x->server);
    Poll_InstallDefault();
    x->loop = std::thread([x] { Poll_RunLoop(true, &x->exit, POLL_CLASS_MAIN); });
    x->loop.detach();
    return x;
  }();
  return *t;
}

void Done(bool ok, AsyncSocket*, void* data) {
  static_cast<std::atomic<int>*>(data)->fetch_add(ok ? 1 : 1000);
}

void BM_TlsStream(benchmark::State& state) {
  Tls& tls = GetTls();
  Pair p;
  std::atomic<int> done{0};
  AsyncSocketLock(p.b);
  p.b->vt->sslAcceptAsync(p.b, tls.server, Done, &done);
  AsyncSocketUnlock(p.b);
  AsyncSocketLock(p.a);
  p.a->vt->sslConnectAsync(p.a, nullptr, tls.client, Done, &done);
  AsyncSocketUnlock(p.a);
  while (done.load() < 2) std::this_thread::yield();
  if (done.load() != 2) abort();
  StreamThrough(state, p);
}
BENCHMARK(BM_TlsStream)->UseRealTime();

void BM_RawTlsStream(benchmark::State& state) {
  Tls& tls = GetTls();
  int fds[2];
  LoopbackPair(fds);
  SSL* client = SSL_new(tls.client);
  SSL* server = SSL_new(tls.server);
  SSL_set_fd(client, fds[0]);
  SSL_set_fd(server, fds[1]);
  std::thread accept([&] { SSL_accept(server); });
  if (SSL_connect(client) != 1) abort();
  accept.join();
  std::vector<char> out(kChunk, 'x');
  uint64_t total = 0;
  for (auto _ : state) {
    std::thread reader([&] {
      std::vector<char> in(kChunk);
      for (size_t got = 0; got < kStream;) {
        const int n = SSL_read(server, in.data(), kChunk);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    for (size_t sent = 0; sent < kStream; sent += kChunk) {
      if (SSL_write(client, out.data(), kChunk) <= 0) break;
    }
    reader.join();
    total += kStream;
  }
  SSL_free(client);
  SSL_free(server);
  SocketClose(fds[0]);
  SocketClose(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_RawTlsStream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
