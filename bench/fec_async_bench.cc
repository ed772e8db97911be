// FEC connections through the asynchronous-socket adapter beside the FEC
// socket calls used directly, in the same run, against fec_async_peer in
// another process:
//   - goodput: the peer sends 32 MiB (in 64 KiB sends) on each connection,
//     read here through the adapter's receive pump or with FECSocket_Recv on
//     the readable callback;
//   - round trip: 64 bytes to the peer's echo and back, through the adapter
//     (low-latency sends, receive callback) or FECSocket_Send/_Recv;
//   - the same round trip through the TCP asynchronous socket to an echo
//     thread on loopback.
// Report: Adapter/Direct goodput (goal >= 0.9), round trip (goal <= 1.2),
// Adapter/TCP round trip (goal <= 2).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/pollDefault/poll.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/user/userlock.h"
#include "platform/socket.h"

namespace {

// Measures FEC stream throughput and 64-byte round trips, once through AsyncSocket callbacks and
// once through FECSocket calls, with a TCP round trip as a third reference. Peer processes supply
// the remote FEC ends, and one Runtime supplies the poll thread, the lock and the host for direct
// sockets. AsyncSocket callbacks record progress in a Waiter, on which the benchmark thread
// sleeps; its own AsyncSocket calls are made with the runtime's lock held. Direct turns socket
// callbacks into a wake-up count and then reads the socket itself.
constexpr size_t kGoodputBytes = 32 << 20;

// fec_async_peer in a process of its own, for the whole run.
struct Peer {
  pid_t pid = -1;
  int in = -1, out = -1;
  // Stays 0 if the peer could not be started or did not announce a port.
  int port = 0;
  // Starts the peer with its stdin and stdout on pipes, then blocks until it has printed a line or
  // closed its output. A line of "listening 40123" gives port 40123.
  explicit Peer(const std::string& mode) {
    int o[2], i[2];
    if (pipe(o) != 0 || pipe(i) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(i[0], 0);
      // The child must drop its copy of the write end of its own stdin, or it would not see end of
      // file when the parent closes that pipe.
      for (int fd : {o[0], o[1], i[0], i[1]}) close(fd);
      execl(KYX_FEC_ASYNC_PEER, KYX_FEC_ASYNC_PEER, "listen", "127.0.0.1", "0", mode.c_str(),
            static_cast<char*>(nullptr));
      // Leaves a failed exec without running the exit handlers or flushing the stdio buffers
      // copied from the parent.
      _exit(127);
    }
    // With the parent's copy of the write end closed, the read below sees end of file if the child
    // dies before announcing itself.
    close(o[1]);
    close(i[0]);
    out = o[0];
    in = i[1];
    char line[128] = {0};
    // The loop stores at most 127 characters, so the zeroed last byte still ends the string. A
    // stored newline does no harm, since atoi stops there.
    size_t n = 0;
    while (n + 1 < sizeof(line) && read(out, line + n, 1) == 1 && line[n] != '\n') ++n;
    if (strncmp(line, "listening ", 10) == 0) port = atoi(line + 10);
  }
  ~Peer() {
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

// The poll loop (class 0) and the transport, started once.
struct Runtime {
  std::atomic<bool> exit{false};
  std::thread loop;
  MXUserRecLock* lock = nullptr;
  AsyncSocketPollParams params{};
  FECHost* directHost = nullptr;
  Runtime() {
    // The poll implementation has to be installed before the new thread enters the loop, and the
    // lock has to exist before params takes its pointer.
    Poll_InstallDefault();
    loop = std::thread([this] { Poll_RunLoop(true, &exit, POLL_CLASS_MAIN); });
    FECAsyncSocket_Init();
    lock = MXUser_CreateRecLock("fecAsyncBench", 0);
    params = AsyncSocketPollParams{0, lock, POLL_CS_MAIN, nullptr};
    directHost = FECHost_Create("fecBenchHost");
    FECHost_StartThread(directHost, "fecBenchHostThread");
  }
};
// The object is never deleted: its loop thread is still joinable, and destroying a joinable
// std::thread ends the program through std::terminate.
Runtime& Rt() {
  static Runtime* rt = new Runtime;  // lives for the process
  return *rt;
}
Peer& Sender() {
  // The mode string carries the byte count, here "send:33554432", so the peer is told the same
  // total that the goodput checks compare with.
  static Peer* p = new Peer("send:" + std::to_string(kGoodputBytes));
  return *p;
}
Peer& Echo() {
  static Peer* p = new Peer("echo");
  return *p;
}

// What an adapter socket's callbacks tell the benchmark thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false, ended = false;
  // A running total over the life of the connection; the bytes in buf are overwritten and not
  // examined.
  size_t received = 0;
  uint8_t buf[65536];
  // The change and the notification both happen under the mutex. A Waiter lives on the benchmark's
  // stack, so the woken thread must not be able to return and destroy cv while notify_all is still
  // using it.
  void Notify(const std::function<void()>& change) {
    std::lock_guard<std::mutex> g(mu);
    change();
    cv.notify_all();
  }
  template <typename F>
  void WaitUntil(F done) {
    // The condition is tested under the mutex before sleeping, so an event that came before this
    // call is still seen.
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, done);
  }
};

void OnRecv(void*, int len, AsyncSocket*, void* d) {
  auto* w = static_cast<Waiter*>(d);
  w->Notify([&] { w->received += static_cast<size_t>(len); });
}
// Closes the socket itself and then sets ended, so code that finds ended set must not close it
// again. The goodput benchmark also relies on this callback to learn that the stream is over.
void OnError(int, AsyncSocket* s, void* d) {
  auto* w = static_cast<Waiter*>(d);
  AsyncSocket_Close(s);
  w->Notify([&] { w->ended = true; });
}
// The error and receive callbacks are in place before connected is announced, so a benchmark that
// starts sending at once cannot miss the reply. This one receive request serves the whole
// connection; OnRecv does not renew it.
void OnConnect(AsyncSocket* s, void* d) {
  auto* w = static_cast<Waiter*>(d);
  AsyncSocket_SetErrorFn(s, OnError, w);
  AsyncSocket_SetSendLowLatencyMode(s, true);
  AsyncSocket_RecvPartial(s, w->buf, sizeof(w->buf), OnRecv, w);
  w->Notify([&] { w->connected = true; });
}

// Gives up the lock before waiting, so that the loop thread can take it to deliver the callbacks.
// A connection that fails after the call returned still yields a non-null pointer, with w->ended
// set and the socket already closed by OnError.
AsyncSocket* AdapterConnect(int port, Waiter* w) {
  Runtime& rt = Rt();
  int error = 0;
  MXUser_AcquireRecLock(rt.lock);
  AsyncSocket* s = FECAsyncSocketConnect(-1, "127.0.0.1", static_cast<unsigned>(port), OnConnect, w,
                                         0, &rt.params, 0, nullptr, 0, nullptr, &error);
  MXUser_ReleaseRecLock(rt.lock);
  if (s != nullptr) w->WaitUntil([&] { return w->connected || w->ended; });
  return s;
}

// A direct FEC socket; the readable callback counts wake-ups.
struct Direct {
  FECSocket* s = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t wakeups = 0;
  static void OnReadable(FECSocket*, void* d) {
    auto* self = static_cast<Direct*>(d);
    std::lock_guard<std::mutex> g(self->mu);
    ++self->wakeups;
    self->cv.notify_all();
  }
  bool Connect(int port) {
    s = FECSocketCreate(Rt().directHost, false, 0, nullptr, 0, nullptr);
    FECSocket_SetClientData(s, this);
    FECSocket_SetReadableCb(s, OnReadable);
    // State changes count as wake-ups too, so a reader waiting for data also notices the close.
    FECSocket_SetStateCb(s, OnReadable);
    kyx::platform::SocketAddress a;
    kyx::platform::SocketResolve("127.0.0.1", std::to_string(port).c_str(),
                                 kyx::platform::kFamilyInet, false, &a, nullptr);
    if (FECSocketDoConnect(s, &a, 1, 0, -1) != 0) return false;
    while (FECSocket_GetState(s) != FEC_ESTABLISHED) {
      if (FECSocket_GetState(s) == FEC_CLOSED) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }
  // Reads into buf; 0 at the end of the stream. Waits for the callback.
  int Read(uint8_t* buf, size_t len) {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> g(mu);
        // The count is taken before the receive attempt. Data arriving between a failed receive
        // and the wait changes wakeups, so the wait ends at once instead of sleeping through it.
        seen = wakeups;
      }
      const int n = FECSocket_Recv(s, buf, len);
      if (n >= 0) return n;
      // A failed receive on an open socket means waiting; on a closed one it is reported as the
      // end of the stream.
      if (FECSocket_GetState(s) == FEC_CLOSED) return 0;
      std::unique_lock<std::mutex> l(mu);
      // The 5 ms limit makes the loop look at the socket again even if no callback comes.
      cv.wait_for(l, std::chrono::milliseconds(5), [&] { return wakeups != seen; });
    }
  }
  void Close() {
    // The socket outlives this object while it closes.
    FECSocket_SetReadableCb(s, nullptr);
    FECSocket_SetStateCb(s, nullptr);
    FECSocket_SetClientData(s, nullptr);
    FECSocketDoClose(s);
    FECSocket_Release(s);
    s = nullptr;
  }
};

void BM_Goodput_Adapter(benchmark::State& state) {
  const int port = Sender().port;
  for (auto _ : state) {
    // A fresh connection per pass, because the peer sends its 32 MiB once on each; connecting is
    // therefore part of the measured time.
    Waiter w;
    AsyncSocket* s = AdapterConnect(port, &w);
    if (s == nullptr) {
      state.SkipWithError("connect failed");
      return;
    }
    w.WaitUntil([&] { return w.ended; });
    if (w.received != kGoodputBytes) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGoodputBytes));
}

void BM_Goodput_Direct(benchmark::State& state) {
  const int port = Sender().port;
  static uint8_t buf[65536];
  for (auto _ : state) {
    Direct d;
    if (!d.Connect(port)) {
      state.SkipWithError("connect failed");
      return;
    }
    size_t total = 0;
    for (int n; (n = d.Read(buf, sizeof(buf))) > 0;) total += static_cast<size_t>(n);
    d.Close();
    if (total != kGoodputBytes) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGoodputBytes));
}

void BM_RoundTrip64_Adapter(benchmark::State& state) {
  Waiter w;
  AsyncSocket* s = AdapterConnect(Echo().port, &w);
  static uint8_t ping[64];
  Runtime& rt = Rt();
  for (auto _ : state) {
    // The total is cumulative, so the goal moves with it: after three round trips it is 192, and
    // the fourth waits for 256.
    const size_t target = w.received + 64;
    MXUser_AcquireRecLock(rt.lock);
    AsyncSocket_Send(s, ping, 64, nullptr, nullptr);
    MXUser_ReleaseRecLock(rt.lock);
    w.WaitUntil([&] { return w.received >= target || w.ended; });
  }
  MXUser_AcquireRecLock(rt.lock);
  // Tested under the runtime's lock, because OnError has already closed the socket when ended is
  // set.
  if (!w.ended) AsyncSocket_Close(s);
  MXUser_ReleaseRecLock(rt.lock);
}

void BM_RoundTrip64_Direct(benchmark::State& state) {
  Direct d;
  if (!d.Connect(Echo().port)) {
    state.SkipWithError("connect failed");
    return;
  }
  uint8_t ping[64] = {0}, pong[64];
  for (auto _ : state) {
    int err = 0;
    FECSocket_Send(d.s, ping, 64, &err);
    // A stream may return the echo in pieces, say 40 bytes and then 24, so reading goes on until
    // 64 have come back.
    for (size_t got = 0; got < 64;) {
      const int n = d.Read(pong + got, 64 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  d.Close();
}

// A blocking TCP echo on a thread of this process.
struct TcpEcho {
  int listener = -1, port = 0;
  std::thread t;
  TcpEcho() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, 4);
    socklen_t len = sizeof(a);
    // The bind left the port at 0 for the kernel to choose; this call fetches the chosen one for
    // the client.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      for (int c; (c = accept(listener, nullptr, nullptr)) >= 0;) {
        int one = 1;
        // Without this, Nagle's algorithm could hold back small echoes and inflate the round trip.
        setsockopt(c, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof(one));
        std::thread([c] {
          char b[4096];
          for (ssize_t n; (n = recv(c, b, sizeof(b), 0)) > 0;)
            send(c, b, static_cast<size_t>(n), 0);
          close(c);
        }).detach();
      }
    });
    t.detach();
  }
};

void BM_RoundTrip64_Tcp(benchmark::State& state) {
  static TcpEcho* echo = new TcpEcho;
  Runtime& rt = Rt();
  Waiter w;
  int error = 0;
  MXUser_AcquireRecLock(rt.lock);
  AsyncSocket* s = AsyncSocket_Connect("127.0.0.1", static_cast<unsigned>(echo->port), OnConnect,
                                       &w, 0, &rt.params, &error);
  MXUser_ReleaseRecLock(rt.lock);
  if (s == nullptr) {
    state.SkipWithError("connect failed");
    return;
  }
  w.WaitUntil([&] { return w.connected || w.ended; });
  uint32_t one = 1;
  MXUser_AcquireRecLock(rt.lock);
  AsyncSocket_SetOption(s, 6, 1, &one, 4);
  MXUser_ReleaseRecLock(rt.lock);
  static uint8_t ping[64];
  for (auto _ : state) {
    const size_t target = w.received + 64;
    MXUser_AcquireRecLock(rt.lock);
    AsyncSocket_Send(s, ping, 64, nullptr, nullptr);
    MXUser_ReleaseRecLock(rt.lock);
    w.WaitUntil([&] { return w.received >= target || w.ended; });
  }
  MXUser_AcquireRecLock(rt.lock);
  if (!w.ended) AsyncSocket_Close(s);
  MXUser_ReleaseRecLock(rt.lock);
}

}  // namespace

// Wall-clock time is needed because most of the work is done on other threads and in the peer,
// where this thread's CPU time would not show it. Five passes move 160 MiB.
BENCHMARK(BM_Goodput_Adapter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Goodput_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RoundTrip64_Adapter)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoundTrip64_Direct)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoundTrip64_Tcp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
