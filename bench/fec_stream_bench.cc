// FEC byte streams beside their anchors, in the same run:
//   - one-way goodput of 256 MiB between two processes on loopback (this
//     one sends, fec_peer receives), without a key and with HMAC-SHA-256,
//     beside a raw UDP stream of the same 1200-byte datagrams between the
//     same processes (one sendmsg and one recvmsg per datagram, paced by
//     the receiver's credits so that it never drops): the datagram path's
//     limit; counter fec_over_raw;
//   - goodput through the impairing relay at 0, 1 and 5 % loss each way
//     (1 ms one way), counter over_lossless;
//   - the delivery latency of 1 KiB messages sent every 2 ms through the
//     relay at 5 % loss (10 ms one way): p50, p99 and p99 over the relay's
//     round trip.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/ssl/ssl_loader.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/testing/line_process.h"
#include "tests/support/udp_impair_relay/udp_impair_relay.h"

namespace {

using kyx::platform::SocketAddress;
using kyx::testing::LineProcess;
using kyx::testing::LoopbackAddress;
using kyx::testing::SimLink;
using kyx::testing::UdpImpairRelay;

// Measures transfers by wall clock and turns them into rates, ratios and percentiles. One child
// process, started on first use, receives for the sending benchmarks, and its output lines are the
// only word they get of what arrived, so they must be read in the order they are printed. One FEC
// host thread drives the FEC sockets on this side. Rates pass between benchmarks through two
// globals, so a baseline has to run before the cases that are divided by it. The latency benchmark
// instead holds both ends itself, with a relay between them.
constexpr size_t kBulk = 256u << 20;
constexpr size_t kRelayed = 64u << 20;

// Reads the monotonic clock, so clock adjustments cannot make an interval negative. Stamps written
// by one thread can be compared with readings on another.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// fec_peer receiving FEC streams and raw datagrams, for the whole run.
struct Receiver {
  // Owned by the static in Get(), so the child stays available to every later benchmark.
  std::unique_ptr<LineProcess> process;
  // Stays 0 if the matching line of the child's output does not have the expected form.
  uint16_t fecPort = 0, rawPort = 0;

  static Receiver& Get() {
    static Receiver r;
    // Starts the child on the first call only. Its first two lines must be consumed here, in this
    // order, or SendStream would read one of them where it expects "accepted". For "listening
    // 40001" the prefix is 10 characters, so substr(10) leaves "40001".
    if (!r.process) {
      r.process = std::make_unique<LineProcess>(
          KYX_FEC_PEER, std::vector<std::string>{"recv", "127.0.0.1", "0", "raw"});
      std::string l = r.process->ReadLine();
      if (l.rfind("listening ", 0) == 0) r.fecPort = static_cast<uint16_t>(std::stoi(l.substr(10)));
      l = r.process->ReadLine();
      if (l.rfind("raw ", 0) == 0) r.rawPort = static_cast<uint16_t>(std::stoi(l.substr(4)));
    }
    return r;
  }
};

FECHost* Host() {
  // The initialiser runs once, on the first call, and later calls share the same host and thread.
  // OpenSSL is loaded before any socket exists because FEC sockets here are created through
  // Host(). The host is never stopped, so it lasts until the process exits.
  static FECHost* host = [] {
    SSLLoadSharedLibraries(nullptr);  // the HMAC's OpenSSL
    FECHost* h = FECHost_Create("fecHost");
    FECHost_StartThread(h, "fecHostThread");
    return h;
  }();
  return host;
}

// Polls once per millisecond until the state equals the wanted one exactly. A socket that moves on
// to some other state, such as closed, is not noticed early: the call then runs to its deadline
// and returns false.
bool WaitFor(FECSocket* s, FECSocketState state, double seconds) {
  const double end = Now() + seconds;
  while (FECSocket_GetState(s) != state) {
    if (Now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Connects to `port`, writes n bytes and closes; the receiver's line
// reports the end. Seconds from the connect's completion to that line, or
// a negative value on failure.
double SendStream(uint16_t port, size_t n, bool key) {
  FECSocketOptions o;
  FECSocket_DefaultOptions(&o);
  o.hmacAlgo = 2;
  static const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  // Without a key both the pointer and the length are zero, so the two cases differ in nothing
  // else.
  FECSocket* c = FECSocketCreate(Host(), false, 0, key ? kKey : nullptr, key ? 32 : 0, &o);
  const SocketAddress to = LoopbackAddress(port);
  if (c == nullptr || FECSocketDoConnect(c, &to, 1, 0, -1) != 0 ||
      !WaitFor(c, FEC_ESTABLISHED, 10)) {
    return -1;
  }
  Receiver& r = Receiver::Get();
  // The child must have reported the connection before the clock starts, which keeps connection
  // setup out of the measured time. It also leaves "received" as the next line to read.
  if (r.process->ReadLine() != "accepted") return -1;
  // Built once, outside the timed part, from a fixed seed, so each transfer sends the same 64 KiB
  // pattern repeatedly.
  static const std::string chunk = [] {
    std::mt19937 rng(5);
    std::string s(65536, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    return s;
  }();
  const double start = Now();
  size_t sent = 0, at = 0;
  while (sent < n) {
    int error = 0;
    // Limits the write to what is left of the chunk and of the transfer. With at = 60000, want is
    // at most 5536; if all of it is taken, at wraps to 0.
    const size_t want = std::min(chunk.size() - at, n - sent);
    const int taken = FECSocket_Send(c, chunk.data() + at, want, &error);
    if (taken > 0) {
      sent += static_cast<size_t>(taken);
      at = (at + static_cast<size_t>(taken)) % chunk.size();
      continue;
    }
    // This one code means try again later, and any other ends the transfer as failed. The short
    // sleep keeps the retry from spinning.
    if (error != 10035) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  FECSocketDoClose(c);
  FECSocket_Release(c);
  // Waiting for the receiver's line makes the time cover delivery of the last bytes, not just
  // their acceptance by Send. The line must carry the full count n, so a short transfer yields -1
  // instead of a rate.
  const std::string line = r.process->ReadLine(300);
  if (line.rfind("received " + std::to_string(n), 0) != 0) return -1;
  return Now() - start;
}

// Bytes per second, written by the raw stream and by the 0 % relay run. Benchmarks run in
// registration order, so both are set before they are used. If a filter leaves a baseline out, its
// value stays 0 and the ratio counter is omitted.
double gRawRate = 0, gLosslessRate = 0;

void BM_RawUdpStream(benchmark::State& state) {
  Receiver& r = Receiver::Get();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const SocketAddress to = LoopbackAddress(r.rawPort);
  // Connecting the UDP socket lets send and recv work without addresses and makes the kernel drop
  // datagrams from other senders.
  connect(fd, to.get(), to.length);
  std::vector<char> datagram(1200, 'r');
  for (auto _ : state) {
    // Rounds down: 268435456 / 1200 gives 223696 datagrams, 256 bytes short of kBulk, so
    // "delivered" stays just under 1 even when nothing is lost.
    const uint64_t count = kBulk / datagram.size();
    uint64_t sent = 0, credit = 0;
    const double start = Now();
    while (sent < count) {
      // At most 256 datagrams beyond what the receiver reported.
      if (sent - credit < 256) {
        iovec v{datagram.data(), datagram.size()};
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        if (sendmsg(fd, &m, 0) == static_cast<ssize_t>(datagram.size())) ++sent;
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      // With the window full, the sender sleeps until a credit arrives. Credits are running
      // totals, so keeping the maximum means that a late, smaller one cannot shrink the window.
      if (poll(&p, 1, 100) > 0) {
        uint64_t c = 0;
        if (recv(fd, &c, sizeof(c), 0) == sizeof(c)) credit = std::max(credit, c);
      }
    }
    uint64_t received = 0;
    // The end mark is itself a datagram and may be lost, so it is sent again until a total comes
    // back. Credits still queued are read and passed over: they are at most 223696, while a total
    // of 187 or more datagrams is at least 224400 bytes.
    while (received == 0) {
      const char end = 'e';
      send(fd, &end, 1, 0);
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, 200) > 0) {
        uint64_t v = 0;
        const ssize_t n = recv(fd, &v, sizeof(v), 0);
        // Credits are counts of datagrams, the answer a count of bytes.
        if (n == sizeof(v) && v > count) received = v;
      }
    }
    const double seconds = Now() - start;
    state.SetIterationTime(seconds);
    gRawRate = static_cast<double>(received) / seconds;
    state.counters["delivered"] = static_cast<double>(received) / static_cast<double>(kBulk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  close(fd);
}
BENCHMARK(BM_RawUdpStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FecStream(benchmark::State& state) {
  const bool key = state.range(0) != 0;
  for (auto _ : state) {
    const double seconds = SendStream(Receiver::Get().fecPort, kBulk, key);
    if (seconds <= 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(seconds);
    // Both rates are in bytes per second, so 1.0 would mean that FEC matches the raw datagram
    // path.
    if (gRawRate > 0) state.counters["fec_over_raw"] = kBulk / seconds / gRawRate;
  }
  state.SetLabel(key ? "HMAC-SHA-256" : "no key");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_FecStream)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_FecThroughRelay(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  SimLink link;
  link.delay = 0.001;
  link.loss = loss;
  UdpImpairRelay relay;
  std::string error;
  // The same link settings apply in both directions, so acknowledgements suffer the loss too, and
  // a 1 ms delay makes a 2 ms round trip. The relay lives until the function returns and so
  // outlasts the transfer.
  if (!relay.StartOnLoopback(Receiver::Get().fecPort, link, link, 3, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const double seconds = SendStream(relay.port(), kRelayed, false);
    if (seconds <= 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(seconds);
    const double rate = kRelayed / seconds;
    // The 0 % case is registered first and sets the baseline, which makes its own ratio exactly 1.
    if (loss == 0) gLosslessRate = rate;
    if (gLosslessRate > 0) state.counters["over_lossless"] = rate / gLosslessRate;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRelayed));
}
BENCHMARK(BM_FecThroughRelay)
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Both ends in this process (one clock), the relay between them.
void BM_FecMessageLatency(benchmark::State& state) {
  SimLink link;
  link.delay = 0.01;
  link.loss = 0.05;
  FECSocket* l = FECSocketCreate(Host(), true, 0, nullptr, 0, nullptr);
  const SocketAddress any = LoopbackAddress(0);
  FECSocket_Listen(l, &any, 1);
  SocketAddress bound;
  // The listener asked for port 0, so the port it really got is read back for the relay to forward
  // to.
  FECSocket_GetRemoteAddr(l, &bound);
  UdpImpairRelay relay;
  std::string error;
  relay.StartOnLoopback(bound.port(), link, link, 9, &error);
  FECSocket* c = FECSocketCreate(Host(), false, 0, nullptr, 0, nullptr);
  const SocketAddress to = LoopbackAddress(relay.port());
  FECSocketDoConnect(c, &to, 1, 0, -1);
  FECSocket* server = nullptr;
  const double until = Now() + 10;
  // Accepting does not block here, so it is polled for up to 10 seconds. server stays null if no
  // connection comes.
  while (FECSocketDoAccept(l, &server) != 0 && Now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (server == nullptr || !WaitFor(c, FEC_ESTABLISHED, 10)) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    const int messages = 2500;  // 5 s at one per 2 ms (4 Mbit/s)
    // Reads on its own thread so that the paced sender never delays a receive. Only this thread
    // touches latencies until the join, so no lock is needed.
    std::thread reader([&] {
      std::vector<char> buf(1024);
      size_t have = 0;
      for (int got = 0; got < messages;) {
        const int n = FECSocket_Recv(server, buf.data() + have, buf.size() - have);
        if (n <= 0) {
          if (FECSocket_GetState(server) == FEC_CLOSED) return;
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
        // The stream keeps no message boundaries, so bytes are gathered until a full 1024 are
        // there. Only then is the stamp at the front read.
        have += static_cast<size_t>(n);
        if (have < buf.size()) continue;
        double sentAt;
        memcpy(&sentAt, buf.data(), sizeof(sentAt));
        latencies.push_back(Now() - sentAt);
        have = 0;
        ++got;
      }
    });
    std::vector<char> message(1024, 'm');
    double next = Now();
    for (int i = 0; i < messages; ++i) {
      while (Now() < next) std::this_thread::sleep_for(std::chrono::microseconds(100));
      // Advances a fixed schedule instead of adding to the current time, so one late message does
      // not lower the average rate.
      next += 0.002;
      // Taken before the first Send attempt, so time spent waiting for the socket to accept the
      // message counts as latency.
      const double stamp = Now();
      memcpy(message.data(), &stamp, sizeof(stamp));
      size_t at = 0;
      while (at < message.size()) {
        int e = 0;
        const int n = FECSocket_Send(c, message.data() + at, message.size() - at, &e);
        if (n > 0) {
          at += static_cast<size_t>(n);
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    }
    reader.join();
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    const double rtt = 2 * link.delay;
    const double p50 = latencies[latencies.size() / 2];
    // With all 2500 samples this is index 2475 of the sorted list, and the median is index 1250.
    const double p99 = latencies[latencies.size() * 99 / 100];
    state.counters["p50_ms"] = p50 * 1000;
    state.counters["p99_ms"] = p99 * 1000;
    // The round trip is 20 ms, so a p99 of 30 ms gives 1.5. The one-way delay alone already
    // accounts for 0.5.
    state.counters["p99_over_rtt"] = p99 / rtt;
  }
  for (FECSocket* s : {c, server}) {
    FECSocketResetAndClose(s, "bench");
    FECSocketDoClose(s);
    FECSocket_Release(s);
  }
  FECSocketDoClose(l);
  FECSocket_Release(l);
  // The relay is a local and still exists during this pause, so packets from the closing sockets
  // can still pass through it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_FecMessageLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
