// TLS sockets beside OpenSSL's own calls on loopback TCP, TLS 1.2 with
// ECDHE-RSA-AES128-GCM-SHA256: bulk 64 KiB writes and reads through
// SSLSocket_Write/Read beside SSL_write/SSL_read, and stepwise handshakes
// (SSLSocket_ConnectStep/AcceptStep) beside an SSL_connect/SSL_accept loop on
// the same contexts. The benchmark links OpenSSL; the loader uses that copy.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_certificate.h"
#include "lib/ssl/ssl_socket.h"
#include "lib/ssl/ssl_state.h"

namespace {

constexpr char kCipher[] = "ECDHE-RSA-AES128-GCM-SHA256";
// Four full TLS records, at 16,384 bytes of data each.
constexpr size_t kBlock = 64 * 1024;

// Shared by all benchmarks here and never freed: one context for each role, and a listener that
// stays open so that each Connect can reuse its port.
struct Contexts {
  SSL_CTX* client = nullptr;
  SSL_CTX* server = nullptr;
  int listener = -1;
  int port = 0;
};

Contexts& Get() {
  static Contexts* c = [] {
    kyx::bench::BenchCertificate();
    // The raw ends write through OpenSSL's own socket BIO, which can raise
    // SIGPIPE when the other end has gone.
    signal(SIGPIPE, SIG_IGN);
    SSL_Init(nullptr, nullptr, nullptr);
    auto* x = new Contexts;
    x->client = SSL_DefaultContext();
    // A context of its own, because only the server side is given the certificate.
    x->server = SSL_DefaultContext();
    for (SSL_CTX* ctx : {x->client, x->server}) {
      SSL_CTX_set_cipher_list(ctx, kCipher);
      // The cipher list governs TLS 1.2 and older. Without this cap the ends could settle on TLS
      // 1.3, which picks from a separate list of suites.
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    }
    kyx::bench::UseBenchCertificate(x->server);
    x->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port was left at 0, so bind takes a free one and getsockname tells which.
    if (bind(x->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(x->listener, 64) != 0 ||
        getsockname(x->listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      abort();
    }
    x->port = ntohs(a.sin_port);
    return x;
  }();
  return *c;
}

// A connected loopback pair: *client and *server.
void Connect(int* client, int* server) {
  Contexts& x = Get();
  *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(x.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns before accept4 has run, because the kernel completes the connection into the listen
  // backlog; that lets one thread make both ends. Pairs are made one at a time, so the accept
  // below gets this client.
  if (connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  *server = accept4(x.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (*server < 0) abort();
  const int one = 1;
  // Keeps Nagle's algorithm from holding back small handshake messages while earlier data is
  // unacknowledged.
  setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The raw server end on its own thread: sinks (or sources) 64 KiB records
// until the client closes or `stop` is set.
class RawServer {
 public:
  // Takes over fd, which the destructor closes. The handshake runs on the new thread, so the
  // constructor returns at once and the caller must then connect the client end.
  RawServer(int fd, bool source) : fd_(fd) {
    ssl_ = SSL_new(Get().server);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free will not close it.
    SSL_set_fd(ssl_, fd);
    thread_ = std::thread([this, source] {
      if (SSL_accept(ssl_) != 1) abort();
      std::vector<char> buffer(kBlock, 'q');
      // The flag is only looked at between calls; a thread blocked inside SSL_read or SSL_write is
      // released by the shutdown in the destructor.
      while (!stop_) {
        const int r =
            source ? SSL_write(ssl_, buffer.data(), kBlock) : SSL_read(ssl_, buffer.data(), kBlock);
        if (r <= 0) break;
      }
    });
  }
  // The order matters: the flag and the shutdown get the thread out of its loop, the join waits
  // until it no longer uses ssl_, and only then are the SSL and the descriptor released.
  ~RawServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    SSL_free(ssl_);
    close(fd_);
    // Failed calls leave entries in the error queue of the thread they ran on; this empties the
    // queue of the benchmark's thread before the next benchmark uses it.
    ERR_clear_error();
  }

 private:
  int fd_;
  SSL* ssl_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_WriteSSLSocket(benchmark::State& state) {
  int c, s;
  Connect(&c, &s);
  RawServer server(s, false);
  SSLSocket* sock = SSLSocket_Create(c, true);
  if (!SSLSocket_Connect(sock, nullptr, Get().client)) abort();
  std::vector<char> block(kBlock, 'w');
  for (auto _ : state) {
    size_t done = 0;
    // A write may take less than it was offered, so the loop resumes at done: after 16,384 bytes,
    // the next call offers the remaining 49,152.
    while (done < kBlock) {
      const int w = SSLSocket_Write(sock, block.data() + done, kBlock - done);
      if (w <= 0) abort();
      done += static_cast<size_t>(w);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  SSLSocket_Close(sock);
}
BENCHMARK(BM_WriteSSLSocket)->UseRealTime();

void BM_WriteRaw(benchmark::State& state) {
  int c, s;
  Connect(&c, &s);
  RawServer server(s, false);
  SSL* ssl = SSL_new(Get().client);
  SSL_set_fd(ssl, c);
  if (SSL_connect(ssl) != 1) abort();
  std::vector<char> block(kBlock, 'w');
  for (auto _ : state) {
    // The whole block has to go in one call here, where the SSLSocket variant loops for the rest.
    if (SSL_write(ssl, block.data(), kBlock) != static_cast<int>(kBlock)) abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(c);
}
BENCHMARK(BM_WriteRaw)->UseRealTime();

void BM_ReadSSLSocket(benchmark::State& state) {
  int c, s;
  Connect(&c, &s);
  // A source: it keeps writing until the socket buffers are full and then waits for the reader, so
  // data is normally ready when a read starts.
  RawServer server(s, true);
  SSLSocket* sock = SSLSocket_Create(c, true);
  if (!SSLSocket_Connect(sock, nullptr, Get().client)) abort();
  std::vector<char> block(kBlock);
  for (auto _ : state) {
    size_t done = 0;
    while (done < kBlock) {
      const int r = SSLSocket_Read(sock, block.data() + done, kBlock - done);
      if (r <= 0) abort();
      done += static_cast<size_t>(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  SSLSocket_Close(sock);
}
BENCHMARK(BM_ReadSSLSocket)->UseRealTime();

void BM_ReadRaw(benchmark::State& state) {
  int c, s;
  Connect(&c, &s);
  RawServer server(s, true);
  SSL* ssl = SSL_new(Get().client);
  SSL_set_fd(ssl, c);
  if (SSL_connect(ssl) != 1) abort();
  std::vector<char> block(kBlock);
  for (auto _ : state) {
    size_t done = 0;
    // One SSL_read returns at most one record's data, 16,384 bytes, so a block takes at least four
    // rounds.
    while (done < kBlock) {
      const int r = SSL_read(ssl, block.data() + done, static_cast<int>(kBlock - done));
      if (r <= 0) abort();
      done += static_cast<size_t>(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(c);
}
BENCHMARK(BM_ReadRaw)->UseRealTime();

void SetNonBlocking(int fd) {
  // Reads the flags first so that those already set are kept.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Both ends stepped in turn on one thread, each step when it can go on.
void BM_HandshakeStepwise(benchmark::State& state) {
  for (auto _ : state) {
    int c, s;
    // Each iteration makes a fresh TCP pair inside the timed loop; the raw variant does the same,
    // so both figures carry that cost.
    Connect(&c, &s);
    // With blocking sockets the first step would wait for an answer from the other end, which this
    // same thread has yet to run.
    SetNonBlocking(c);
    SetNonBlocking(s);
    SSLSocket* client = SSLSocket_Create(c, true);
    SSLSocket* server = SSLSocket_Create(s, true);
    if (!SSLSocket_PrepareConnect(client, nullptr, Get().client) ||
        !SSLSocket_PrepareAccept(server, Get().server)) {
      abort();
    }
    int cr = 0, sr = 0;
    // A step returns 0 while it has to wait, a negative value on failure and a positive one when
    // done. An end that is done is not stepped again while the other catches up.
    while (cr == 0 || sr == 0) {
      if (cr == 0) cr = SSLSocket_ConnectStep(client);
      if (sr == 0) sr = SSLSocket_AcceptStep(server);
      if (cr < 0 || sr < 0) abort();
    }
    SSLSocket_Close(client);
    SSLSocket_Close(server);
  }
  // kIsRate divides the count by the elapsed time: 500 iterations in 0.25 s are reported as 2,000
  // per second.
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeStepwise)->UseRealTime();

void BM_HandshakeRaw(benchmark::State& state) {
  for (auto _ : state) {
    int c, s;
    Connect(&c, &s);
    SetNonBlocking(c);
    SetNonBlocking(s);
    SSL* client = SSL_new(Get().client);
    SSL* server = SSL_new(Get().server);
    SSL_set_fd(client, c);
    SSL_set_fd(server, s);
    int cr = 0, sr = 0;
    while (cr != 1 || sr != 1) {
      if (cr != 1) {
        cr = SSL_connect(client);
        // Waiting for the peer's next message is the one reason accepted for an unfinished call;
        // any other result aborts, including a full send buffer.
        if (cr != 1 && SSL_get_error(client, cr) != SSL_ERROR_WANT_READ) abort();
      }
      if (sr != 1) {
        sr = SSL_accept(server);
        if (sr != 1 && SSL_get_error(server, sr) != SSL_ERROR_WANT_READ) abort();
      }
    }
    SSL_shutdown(client);
    SSL_shutdown(server);
    SSL_free(client);
    SSL_free(server);
    // Needed besides SSL_free, because SSL_set_fd did not pass on ownership of the descriptors.
    close(c);
    close(s);
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeRaw)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
