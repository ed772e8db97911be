// TCP sockets on the poll loop beside raw blocking sockets, on loopback, in
// one run:
//   - throughput: 64 KiB sends and 64 KiB partial receives between two
//     AsyncSockets vs. blocking send/recv between two threads (goal 0.8x);
//   - a 64-byte request/response round trip, with and without low-latency
//     mode, vs. a blocking ping-pong (goals: within 1.5x, 1.2x in low-latency
//     mode).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/tcp_loopback.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/pollDefault/poll.h"
#include "lib/user/userlock.h"
#include "platform/socket.h"

namespace {

using namespace kyx::platform;
using kyx::bench::LoopbackPair;

// Measures throughput and round-trip time of two AsyncSockets driven by a poll loop thread, and
// the same loads over blocking sockets. The benchmark thread queues sends, the receive callbacks
// add to a Signal, and the benchmark thread sleeps until the count reaches its target. The loop
// must be set up before sockets are attached, so AsyncPair calls TheLoop first. Both sockets of a
// pair share one lock, which also covers the refill of the throughput run's send budget.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kStream = 16u << 20;  // bytes per throughput iteration
constexpr int kInFlight = 16;

// The poll loop on a thread of its own, for the process's whole run.
struct Loop {
  std::atomic<bool> exit{false};
  std::thread thread;
  Loop() {
    Poll_InstallDefault();
    thread = std::thread([this] { Poll_RunLoop(true, &exit, POLL_CLASS_MAIN); });
  }
  ~Loop() {
    exit = true;
    // A loop waiting for events would not notice exit by itself; the empty callback gives it
    // something to run, so that the join can end.
    Poll_AddCallback(
        POLL_CS_MAIN, 0, [](void*) {}, nullptr, POLL_REALTIME, 0, nullptr);
    thread.join();
    Poll_Exit();
  }
};

Loop& TheLoop() {
  static Loop loop;
  return loop;
}

// The count only grows, so a Bump that comes before WaitFor is not lost. Waiters pass running
// totals: the second 16 MiB iteration waits for 32 MiB.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  uint64_t count = 0;
  void Bump(uint64_t n) {
    std::lock_guard<std::mutex> g(m);
    count += n;
    cv.notify_all();
  }
  void WaitFor(uint64_t target) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return count >= target; });
  }
};

void NoError(int, AsyncSocket*, void*) {}

struct AsyncPair {
  MXUserRecLock* lock = MXUser_CreateRecLock("tcpBench", 0);
  AsyncSocket* a = nullptr;
  AsyncSocket* b = nullptr;
  AsyncPair() {
    TheLoop();
    int fds[2];
    LoopbackPair(fds);
    AsyncSocketPollParams params{0, lock, POLL_CS_MAIN, nullptr};
    int error;
    a = AsyncSocket_AttachToFd(fds[0], &params, &error);
    b = AsyncSocket_AttachToFd(fds[1], &params, &error);
    AsyncSocket_SetErrorFn(a, NoError, nullptr);
    AsyncSocket_SetErrorFn(b, NoError, nullptr);
  }
  ~AsyncPair() {
    AsyncSocket_Close(a);
    AsyncSocket_Close(b);
    MXUser_DestroyRecLock(lock);
  }
};

// --- throughput

struct Stream {
  AsyncSocket* sender;
  std::vector<char> out = std::vector<char>(kChunk, 'x');
  std::vector<char> in = std::vector<char>(kChunk);
  size_t toSend = 0;
  Signal received;
};

// toSend holds the bytes of the iteration not yet queued, in whole chunks. Each finished send
// queues one more chunk with the same callback, so the number in flight holds steady until toSend
// is 0 and then runs down.
void StreamSent(void*, int, AsyncSocket* asock, void* data) {
  auto* st = static_cast<Stream*>(data);
  if (st->toSend == 0) return;
  st->toSend -= kChunk;
  AsyncSocket_Send(asock, st->out.data(), kChunk, StreamSent, st);
}

// Armed once, before the first iteration, and relied on for all later data. A partial receive may
// bring less than kChunk, so it adds len instead of counting calls.
void StreamRecv(void*, int len, AsyncSocket*, void* data) {
  static_cast<Stream*>(data)->received.Bump(static_cast<uint64_t>(len));
}

void BM_AsyncThroughput(benchmark::State& state) {
  AsyncPair p;
  Stream st;
  st.sender = p.a;
  AsyncSocket_RecvPartial(p.b, st.in.data(), kChunk, StreamRecv, &st);
  uint64_t target = 0;
  for (auto _ : state) {
    target += kStream;
    // Taken so that the budget and the first batch are set as one step. The batch is 16 x 64 KiB =
    // 1 MiB, which leaves 15 MiB, or 240 chunks, for StreamSent.
    MXUser_AcquireRecLock(p.lock);
    // kInFlight sends queued; each completion queues the next.
    st.toSend = kStream - kInFlight * kChunk;
    for (int i = 0; i < kInFlight; ++i)
      AsyncSocket_Send(p.a, st.out.data(), kChunk, StreamSent, &st);
    MXUser_ReleaseRecLock(p.lock);
    st.received.WaitFor(target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(target));
}
// Wall time, because the benchmark thread mostly sleeps while the loop thread moves the data.
BENCHMARK(BM_AsyncThroughput)->UseRealTime();

void BM_RawThroughput(benchmark::State& state) {
  int fds[2];
  LoopbackPair(fds);
  std::atomic<uint64_t> target{0};
  std::atomic<bool> stop{false};
  Signal received;
  std::thread reader([&] {
    std::vector<char> in(kChunk);
    while (!stop) {
      int n = SocketRecv(fds[1], in.data(), kChunk, 0);
      if (n <= 0) break;
      received.Bump(static_cast<uint64_t>(n));
    }
  });
  std::vector<char> out(kChunk, 'x');
  uint64_t total = 0;
  for (auto _ : state) {
    total += kStream;
    for (size_t sent = 0; sent < kStream; sent += kChunk) {
      for (size_t off = 0; off < kChunk;) {
        int n = SocketSend(fds[0], out.data() + off, kChunk - off, 0);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    // A finished send only means that the kernel took the bytes; the iteration ends when the
    // reader has them all.
    received.WaitFor(total);
  }
  stop = true;
  // The reader may be blocked in SocketRecv, where it cannot see stop; the shutdown makes that
  // call return.
  SocketShutdown(fds[0], kShutdownBoth);
  reader.join();
  SocketClose(fds[0]);
  SocketClose(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_RawThroughput)->UseRealTime();

// --- round trip

struct PingPong {
  AsyncSocket* server;
  char serverBuf[64];
  char clientBuf[64];
  char request[64] = {};
  Signal replies;
};

// Echoes straight from the receive buffer. The client sends its next request only after the reply,
// so nothing overwrites the buffer meanwhile.
void ServerRecv(void* buf, int len, AsyncSocket* asock, void*) {
  AsyncSocket_Send(asock, buf, len, nullptr, nullptr);
}

void ClientRecv(void*, int, AsyncSocket*, void* data) {
  static_cast<PingPong*>(data)->replies.Bump(1);
}

void RunPingPong(benchmark::State& state, bool lowLatency) {
  AsyncPair p;
  PingPong pp;
  pp.server = p.b;
  AsyncSocket_SetSendLowLatencyMode(p.a, lowLatency);
  AsyncSocket_SetSendLowLatencyMode(p.b, lowLatency);
  AsyncSocket_RecvPartial(p.b, pp.serverBuf, 64, ServerRecv, &pp);
  AsyncSocket_RecvPartial(p.a, pp.clientBuf, 64, ClientRecv, &pp);
  uint64_t n = 0;
  for (auto _ : state) {
    AsyncSocket_Send(p.a, pp.request, 64, nullptr, nullptr);
    pp.replies.WaitFor(++n);
  }
}

void BM_AsyncRoundTrip(benchmark::State& state) {
  RunPingPong(state, false);
}
BENCHMARK(BM_AsyncRoundTrip)->UseRealTime();
void BM_AsyncRoundTripLowLatency(benchmark::State& state) {
  RunPingPong(state, true);
}
BENCHMARK(BM_AsyncRoundTripLowLatency)->UseRealTime();

void BM_RawRoundTrip(benchmark::State& state) {
  kyx::bench::RawPingPong(state);
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
