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

#include "bench/support/private_folder.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/pollDefault/poll.h"
#include "lib/ssl/ssl_state.h"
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
    const std::string& dir = kyx::bench::PrivateFolder();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench"
        " -keyout '" +
        dir + "/k.pem' -out '" + dir + "/c.pem' >/dev/null 2>&1";
    if (system(make.c_str()) != 0) abort();
    // The raw ends write through OpenSSL's own socket BIO.
    signal(SIGPIPE, SIG_IGN);
    SSL_Init(nullptr, nullptr, nullptr);
    auto* x = new Tls;
    x->client = SSL_DefaultContext();
    x->server = SSL_DefaultContext();
    SSL_CTX_use_certificate_file(x->server, (dir + "/c.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(x->server, (dir + "/k.pem").c_str(), SSL_FILETYPE_PEM);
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
