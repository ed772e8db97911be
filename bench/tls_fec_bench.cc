// TLS over FEC beside plain FEC, in the same run, between this process and a
// copy of itself (started with --peer) on loopback: the peer sends 32 MiB on
// each connection (TLS listener or plain listener, both through
// AsyncSslSocket_Listen), read here through AsyncSslSocket_Connect with and
// without TLS. Beside them the ceiling: SSL_write into a memory BIO pair and
// SSL_read out of it in one process, with the contexts both ends use.
// Report: TLS/plain goodput (goal >= 0.8), and each beside the ceiling.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/private_folder.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/misc/preference.h"
#include "lib/pollDefault/poll.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/udpfec/fec_ssl_socket.h"
#include "lib/user/userlock.h"

namespace {

// Must stay a multiple of kChunk, because the loops below count in whole chunks: 33,554,432 /
// 65,536 = 512 sends for each connection.
constexpr size_t kBytes = 32 << 20;
constexpr size_t kChunk = 65536;

// Both processes: the settings folder, OpenSSL, the poll loop and the
// transport.
struct Runtime {
  // The loop thread keeps a pointer to this flag, so the Runtime must outlive that thread.
  std::atomic<bool> exit{false};
  std::thread loop;
  MXUserRecLock* lock = nullptr;
  AsyncSocketPollParams params{};
  // The poll implementation is installed before the thread that runs its loop, and the lock exists
  // before params, which hands it to the sockets.
  Runtime() {
    kyx::bench::PrivateFolder();
    Preference_Init();
    SSL_Init(nullptr, nullptr, nullptr);
    Poll_InstallDefault();
    // Goodput blocks its own thread while it waits for data, so the loop needs another one to go
    // on delivering callbacks.
    loop = std::thread([this] { Poll_RunLoop(true, &exit, POLL_CLASS_MAIN); });
    FECAsyncSocket_Init();
    lock = MXUser_CreateRecLock("tlsFecBench", 0);
    params = AsyncSocketPollParams{0, lock, POLL_CS_MAIN, nullptr};
  }
};
Runtime& Rt() {
  // Destroying it while the loop still runs would end the process through std::terminate, since
  // the thread member is never joined.
  static Runtime* rt = new Runtime;  // lives for the process
  return *rt;
}

// ----- the peer: two listeners; every accepted socket gets the 32 MiB.
std::vector<uint8_t>& Payload() {
  // Static, so the pointer given to AsyncSocket_Send stays valid after PeerAccept returns, however
  // long a send holds it.
  static std::vector<uint8_t> p(kChunk, 0x5a);
  return p;
}
void PeerError(int, AsyncSocket* s, void*) {
  AsyncSocket_Close(s);
}
// Queues the whole 32 MiB at once, as 512 sends without a completion callback. Nothing here closes
// the socket afterwards; that is left to PeerError, which is why the error handler is set before
// the first send.
void PeerAccept(AsyncSocket* s, void*) {
  AsyncSocket_SetErrorFn(s, PeerError, nullptr);
  for (size_t sent = 0; sent < kBytes; sent += kChunk) {
    AsyncSocket_Send(s, Payload().data(), static_cast<int>(kChunk), nullptr, nullptr);
  }
}
// Leaves the port at 0 so that the kernel picks a free one, then reads the choice back with
// getsockname; parallel runs therefore do not collide on a port.
int BoundUdp(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}
// The child's side of PeerProcess: makes a certificate, opens both listeners, reports their ports
// on stdout and then serves until its stdin closes. It returns only on failure, with 3 for the
// certificate and 4 for a listener.
int RunPeer() {
  const std::string& dir = kyx::bench::PrivateFolder();
  const std::string make = "cd '" + dir +
                           "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                           "/CN=localhost -keyout srv.key -out srv.cert >/dev/null 2>&1";
  if (system(make.c_str()) != 0) return 3;
  chmod((dir + "/srv.key").c_str(), 0600);
  // From here on, the relative names srv.key and srv.cert resolve to the files just made.
  std::filesystem::current_path(dir);
  Runtime& rt = Rt();
  int tlsPort = 0, plainPort = 0;
  const int tlsFd = BoundUdp(&tlsPort);
  const int plainFd = BoundUdp(&plainPort);
  int error = 0;
  // Both listeners are made under the lock that params carries, as Goodput does for its
  // connections.
  MXUser_AcquireRecLock(rt.lock);
  AsyncSocket* tls =
      AsyncSslSocket_Listen(tlsFd, PeerAccept, nullptr, &rt.params, true, nullptr, nullptr, &error);
  AsyncSocket* plain = AsyncSslSocket_Listen(plainFd, PeerAccept, nullptr, &rt.params, false,
                                             nullptr, nullptr, &error);
  MXUser_ReleaseRecLock(rt.lock);
  if (tls == nullptr || plain == nullptr) return 4;
  // Printed once both listeners exist, so the parent can connect as soon as it has the line. The
  // text must match the fscanf format in PeerProcess.
  printf("ports %d %d\n", tlsPort, plainPort);
  // Stdout is a pipe here and so fully buffered; without the flush the parent would wait in fscanf
  // for a line that never leaves this process.
  fflush(stdout);
  char line[64];
  // Input is thrown away; what counts is end of file, which comes when the benchmark process exits
  // and the write end of the pipe closes with it.
  while (fgets(line, sizeof(line), stdin) != nullptr) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  _exit(0);  // the run is over; the operating system takes the rest
}

// ----- the benchmark side.
struct PeerProcess {
  pid_t pid = -1;
  int in = -1;
  int tlsPort = 0, plainPort = 0;
  // Starts this same binary as the peer and blocks until it has reported its ports. Any failure
  // leaves tlsPort at 0, which Goodput tests for.
  PeerProcess() {
    // The peer's output runs through o and its input through i; in both, index 0 is the reading
    // end and index 1 the writing end.
    int o[2], i[2];
    if (pipe(o) != 0 || pipe(i) != 0) return;
    pid = fork();
    // Goodput has already started the poll thread by now, and fork copies only the calling thread,
    // so the child makes nothing but plain system calls until execl replaces it.
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(i[0], 0);
      // If the peer kept its copy of i[1], it would hold its own stdin open and never see end of
      // file.
      for (int fd : {o[0], o[1], i[0], i[1]}) close(fd);
      // The argument list gives argc == 2 with --peer at index 1, which is what main checks.
      execl("/proc/self/exe", "tls_fec_bench", "--peer", static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves the stdio buffers copied from the parent
      // unflushed.
      _exit(127);
    }
    // With this copy of the writing end closed, a peer that dies before printing gives fscanf an
    // end of file instead of an endless wait.
    close(o[1]);
    close(i[0]);
    in = i[1];
    FILE* f = fdopen(o[0], "r");
    // A partial line counts as failure too: "ports 5000" yields 1 rather than 2, and the 5000
    // already stored is reset to 0.
    if (f == nullptr || fscanf(f, "ports %d %d", &tlsPort, &plainPort) != 2)
      tlsPort = plainPort = 0;
  }
  ~PeerProcess() {
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};
// Started on first use, so a run of the ceiling benchmark alone starts no second process; both
// goodput benchmarks share the one peer.
PeerProcess& Peer() {
  static PeerProcess* p = new PeerProcess;
  return *p;
}

// State of one connection, shared between the socket callbacks, which update it, and Goodput,
// which waits on it. It lives on Goodput's stack, so the socket has to be closed before it goes
// out of scope.
struct Reader {
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  bool failed = false;
  uint8_t buf[65536];
};
// Counts the bytes and drops them. It asks for no further read, so the single
// AsyncSocket_RecvPartial in OnConnect serves the whole stream: at least 512 calls for 32 MiB
// through a 64 KiB buffer.
void OnRecv(void*, int len, AsyncSocket*, void* d) {
  auto* r = static_cast<Reader*>(d);
  std::lock_guard<std::mutex> g(r->mu);
  r->received += static_cast<size_t>(len);
  r->cv.notify_all();
}
// Wakes the waiting thread as well; a connection that broke early would otherwise leave Goodput
// waiting for bytes that never come.
void OnError(int, AsyncSocket*, void* d) {
  auto* r = static_cast<Reader*>(d);
  std::lock_guard<std::mutex> g(r->mu);
  r->failed = true;
  r->cv.notify_all();
}
void OnConnect(AsyncSocket* s, void* d) {
  auto* r = static_cast<Reader*>(d);
  AsyncSocket_SetErrorFn(s, OnError, r);
  AsyncSocket_RecvPartial(s, r->buf, sizeof(r->buf), OnRecv, r);
}

// Each iteration times a whole connection: connecting, the TLS handshake if asked for, 32 MiB of
// data and the close. Starting the runtime and the peer stays outside the loop.
void Goodput(benchmark::State& state, bool tls) {
  Runtime& rt = Rt();
  PeerProcess& peer = Peer();
  if (peer.tlsPort == 0) {
    state.SkipWithError("peer did not start");
    return;
  }
  for (auto _ : state) {
    Reader r;
    int error = 0;
    MXUser_AcquireRecLock(rt.lock);
    AsyncSocket* s = AsyncSslSocket_Connect(
        "127.0.0.1", static_cast<unsigned>(tls ? peer.tlsPort : peer.plainPort), OnConnect, &r, 0,
        &rt.params, tls, nullptr, nullptr, 0, nullptr, 0, nullptr, &error);
    // Set while the lock is still held, so that errors before OnConnect also reach the Reader.
    if (s != nullptr) AsyncSocket_SetErrorFn(s, OnError, &r);
    MXUser_ReleaseRecLock(rt.lock);
    if (s == nullptr) {
      state.SkipWithError("connect failed");
      return;
    }
    {
      std::unique_lock<std::mutex> l(r.mu);
      // The predicate is tested before sleeping, so a stream that ended before this point is not
      // missed.
      r.cv.wait(l, [&] { return r.received >= kBytes || r.failed; });
    }
    MXUser_AcquireRecLock(rt.lock);
    AsyncSocket_Close(s);
    MXUser_ReleaseRecLock(rt.lock);
    // Only a connection that failed gets here short of kBytes, because the wait ends on one
    // condition or the other.
    if (r.received < kBytes) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
void BM_Goodput_TlsOverFec(benchmark::State& state) {
  Goodput(state, true);
}
void BM_Goodput_PlainFec(benchmark::State& state) {
  Goodput(state, false);
}

// Moves what `from` wrote to `to`'s read BIO.
void Shuttle(BIO* from, BIO* to) {
  static uint8_t b[65536];
  // An empty memory BIO returns a value of 0 or less, which ends the loop. Memory BIOs grow as
  // needed, so the write takes all n bytes.
  for (int n; (n = ossl::BIO_read(from, b, sizeof(b))) > 0;) ossl::BIO_write(to, b, n);
}

// The same TLS work without sockets or FEC: one thread encrypts, moves the bytes between memory
// BIOs and decrypts.
void BM_Ceiling_MemoryBioPair(benchmark::State& state) {
  // Called for its side effects: SSL_Init has to run before the default contexts are made.
  Rt();
  const std::string& dir = kyx::bench::PrivateFolder();
  const std::string make = "cd '" + dir +
                           "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                           "/CN=localhost -keyout ceil.key -out ceil.cert >/dev/null 2>&1";
  if (system(make.c_str()) != 0) {
    state.SkipWithError("openssl failed");
    return;
  }
  SSL_CTX* serverCtx = SSL_DefaultContext();
  ossl::SSL_CTX_set_options(serverCtx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  ossl::SSL_CTX_use_certificate_file(serverCtx, (dir + "/ceil.cert").c_str(), SSL_FILETYPE_PEM);
  ossl::SSL_CTX_use_PrivateKey_file(serverCtx, (dir + "/ceil.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX* clientCtx = SSL_DefaultContext();
  SSL* server = ossl::SSL_new(serverCtx);
  SSL* client = ossl::SSL_new(clientCtx);
  BIO* sr = ossl::BIO_new(ossl::BIO_s_mem());
  BIO* sw = ossl::BIO_new(ossl::BIO_s_mem());
  BIO* cr = ossl::BIO_new(ossl::BIO_s_mem());
  BIO* cw = ossl::BIO_new(ossl::BIO_s_mem());
  // Each SSL takes over its two BIOs, so SSL_free at the end releases them too.
  ossl::SSL_set_bio(server, sr, sw);
  ossl::SSL_set_bio(client, cr, cw);
  bool sDone = false, cDone = false;
  // Output is moved after each step, even from an end that has just finished, since its last
  // flight may be what the other end still waits for.
  for (int i = 0; i < 100 && !(sDone && cDone); ++i) {
    if (!cDone) cDone = ossl::SSL_connect(client) == 1;
    Shuttle(cw, sr);
    if (!sDone) sDone = ossl::SSL_accept(server) == 1;
    Shuttle(sw, cr);
  }
  if (!(sDone && cDone)) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<uint8_t> chunk(kChunk, 0x5a), out(kChunk);
  for (auto _ : state) {
    for (size_t done = 0; done < kBytes; done += kChunk) {
      // A TLS record holds at most 16,384 bytes, so this becomes at least four records. The memory
      // BIO takes them all, with no peer to wait for.
      ossl::SSL_write(server, chunk.data(), static_cast<int>(kChunk));
      Shuttle(sw, cr);
      // SSL_read hands out at most one record per call, so a chunk takes four rounds or more; the
      // break prevents an endless loop when no data is left.
      for (size_t got = 0; got < kChunk;) {
        const int n = ossl::SSL_read(client, out.data(), static_cast<int>(kChunk));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  ossl::SSL_free(server);
  ossl::SSL_free(client);
  ossl::SSL_CTX_free(serverCtx);
  ossl::SSL_CTX_free(clientCtx);
}

}  // namespace

// Wall-clock time, because much of the work happens on the poll thread and in the peer, which this
// thread's CPU time would leave out. Four fixed iterations move 128 MiB.
BENCHMARK(BM_Goodput_TlsOverFec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_Goodput_PlainFec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_Ceiling_MemoryBioPair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// Written out instead of BENCHMARK_MAIN so that --peer is caught before the benchmark library
// parses the arguments.
int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--peer") == 0) return RunPeer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
