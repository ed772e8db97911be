// RUVO socket channels beside TCP socket channels on the impaired-link bed
// (root: two network namespaces joined by the link emulator; 50 Mbit/s,
// 20 ms round trip, a queue of one BDP, loss 0, 1 and 5 % each way), both
// driven through the socket-channel table from namespace a to b:
//   - goodput of 64 KiB frames over 64 MiB (or what arrived in 30 s);
//     counter over_tcp (RUVO);
//   - one-way latency of 64-byte contexts sent every 2 ms for 3 s (both
//     namespaces share the monotonic clock): p50 and p99 in ms; counter
//     p99_over_tcp (RUVO).
// The RUVO pair is an FEC connection between UDP sockets made inside the
// namespaces (tests/support/ruvo_pair); the TCP pair a TCP client channel
// connecting from namespace a and a TCP server channel to which the bench
// hands the connection it accepted in namespace b, as the private service
// library would.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/priv_sidechannel.h"
#include "bench/support/impaired_bed.h"
#include "lib/pollDefault/poll.h"
#include "platform/testing/registry_roots.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/tcp_channel.h"
#include "tests/support/link_emulator/link_emulator.h"
#include "tests/support/ruvo_pair.h"

namespace kyx {
namespace {

using testing::LinkEmulator;

constexpr uint64_t kBulk = 64u << 20;
constexpr uint32_t kFrame = 64 * 1024;
// TCP at 5 % loss needs minutes for 64 MiB: a transfer stops here and its
// goodput is what arrived.
constexpr uint32_t kBulkMs = 30000;
constexpr size_t kContext = 64;
constexpr double kContextInterval = 0.002;
constexpr double kLatencySeconds = 3;

enum Kind { kTcp = 0, kRuvo = 1 };
const char* const kKindNames[] = {"TCP socket channel", "RUVO socket channel"};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

LinkEmulator* Bed(int lossPercent, std::string* error) {
  return kyx::bench::ImpairedBed("kyxrsc", 11, lossPercent, error);
}

std::unique_ptr<testing::RuvoPairEnd> gEnd;

testing::RuvoPairEnd& RuvoEnd() {
  if (gEnd == nullptr) gEnd = std::make_unique<testing::RuvoPairEnd>();
  return *gEnd;
}

// A socket made inside a namespace of the bed.
struct MakeSocket {
  int type;
  uint16_t bindPort;  // 0: not bound
  int fd = -1;
  static void Run(void* self) {
    auto* m = static_cast<MakeSocket*>(self);
    m->fd = socket(AF_INET, m->type | SOCK_CLOEXEC, 0);
    if (m->fd < 0 || m->bindPort == 0) return;
    int one = 1;
    setsockopt(m->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m->bindPort);
    inet_pton(AF_INET, "198.18.0.2", &a.sin_addr);
    if (bind(m->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (m->type == SOCK_STREAM && listen(m->fd, 4) != 0)) {
      close(m->fd);
      m->fd = -1;
    }
  }
};

int SocketIn(const LinkEmulator& bed, bool inA, int type, uint16_t port) {
  MakeSocket m{type, port};
  if (!bed.RunIn(inA, MakeSocket::Run, &m)) return -1;
  return m.fd;
}

// The private service library's part for the TCP server channel: it waits
// for nothing; the bench hands the connection over itself.
uint8_t RequestTcp(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, KyxSideChannelCallback) {
  return 1;
}
uint8_t CancelTcp(uint32_t, uint32_t) {
  return 1;
}
const KyxSideChannelInterface kIface{1, 0, RequestTcp, CancelTcp, nullptr};

// The two ends of one pair: a sends, b receives.
struct Pair {
  uint32_t a = 0, b = 0;
  std::string nameB;
  bool ok = false;
  void Close() {
    if (a != 0) asock_chan_close(a, 1, 0);
    if (b != 0) asock_chan_close(b, 1, 0);
    a = b = 0;
  }
};

struct TcpClientOpen {
  std::string name;
  uint32_t handle = 0;
  int32_t result = -1;
  static void Run(void* self) {
    auto* o = static_cast<TcpClientOpen*>(self);
    o->result = OpenTcpClientChannel(o->name, testing::ChannelEvents::Callback, o, &o->handle);
  }
};

bool TcpPair(LinkEmulator& bed, uint16_t port, Pair* p, std::string* error) {
  TcpBaseChannel::InitializeAsyncSocket();
  const int listener = SocketIn(bed, false, SOCK_STREAM, port);
  if (listener < 0) {
    *error = "no TCP listener";
    return false;
  }
  const std::string base = "198.18.0.2:" + std::to_string(port);
  uint8_t secret[16] = {};
  static int serverContext;
  p->nameB = base + "_1_2";
  if (OpenTcpServerChannel(p->nameB, &kIface, secret, 60000, testing::ChannelEvents::Callback,
                           &serverContext, &p->b) != 0) {
    close(listener);
    *error = "server open";
    return false;
  }
  TcpClientOpen open{base + "_1_1"};
  bed.RunIn(true, TcpClientOpen::Run, &open);
  p->a = open.handle;
  const int fd = open.result == 0 ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (fd < 0) {
    *error = "no TCP connection";
    return false;
  }
  platform::SocketHandover handover{fd, AF_INET, SOCK_STREAM, IPPROTO_TCP};
  TcpSideChannelConnectionCB(static_cast<uint32_t>(getpid()), p->b, &handover);
  return p->ok = true;
}

bool RuvoPair(LinkEmulator& bed, uint16_t port, Pair* p, std::string* error) {
  testing::RuvoPairEnd& end = RuvoEnd();
  const int listenFd = SocketIn(bed, false, SOCK_DGRAM, port);
  const int connectFd = SocketIn(bed, true, SOCK_DGRAM, 0);
  if (listenFd < 0 || connectFd < 0 || !end.ListenOn(listenFd, error)) {
    if (error->empty()) *error = "no UDP sockets";
    return false;
  }
  AsyncSocket* client = end.ConnectOn(connectFd, "198.18.0.2", port, 10000, error);
  AsyncSocket* server = client != nullptr ? end.Accept(10000) : nullptr;
  if (server == nullptr) {
    if (error->empty()) *error = "no FEC connection";
    return false;
  }
  std::string nameA;
  void* context = nullptr;
  if (end.OpenChannel(false, client, &p->a, &nameA, &context) != 0 ||
      end.OpenChannel(true, server, &p->b, &p->nameB, &context) != 0) {
    *error = "open";
    return false;
  }
  return p->ok = true;
}

uint16_t gPort = 7300;
std::map<std::pair<int, int>, double> gGoodput, gP99;

bool Connect(int loss, Kind kind, Pair* p, std::string* error) {
  LinkEmulator* bed = Bed(loss, error);
  if (bed == nullptr) return false;
  const uint16_t port = gPort++;
  return kind == kRuvo ? RuvoPair(*bed, port, p, error) : TcpPair(*bed, port, p, error);
}

void BM_Goodput(benchmark::State& state) {
  const int loss = static_cast<int>(state.range(0));
  const Kind kind = static_cast<Kind>(state.range(1));
  Pair p;
  std::string error;
  if (!Connect(loss, kind, &p, &error)) {
    state.SkipWithError(error.c_str());
    p.Close();
    return;
  }
  LinkEmulator* bed = Bed(loss, &error);
  const uint64_t forwardedBefore = bed->CountersAToB().forwarded.load();
  const uint64_t lostBefore = bed->CountersAToB().lost.load();
  for (auto _ : state) {
    std::thread sender([&] { testing::SendStream(p.a, 41, kBulk, kFrame, kBulkMs); });
    const double start = Now();
    testing::StreamResult got = testing::ReceiveStream(p.b, p.nameB, 41, kBulk, kBulkMs);
    const double seconds = Now() - start;
    // The sender gives up at its own deadline.
    sender.join();
    if (got.bytes == 0) {
      state.SkipWithError(("nothing arrived: " + got.error).c_str());
      break;
    }
    if (!got.ok && got.error != "timed out") {
      state.SkipWithError(got.error.c_str());
      break;
    }
    state.SetIterationTime(seconds);
    const double rate = static_cast<double>(got.bytes) / seconds;
    gGoodput[{loss, kind}] = rate;
    state.counters["MiB"] = static_cast<double>(got.bytes) / (1 << 20);
    state.counters["Mbit"] = rate * 8 / 1e6;
    // What crossed the bed towards the receiver: the transfer did.
    state.counters["bed_packets"] =
        static_cast<double>(bed->CountersAToB().forwarded.load() - forwardedBefore);
    state.counters["bed_lost"] = static_cast<double>(bed->CountersAToB().lost.load() - lostBefore);
    if (kind == kRuvo && gGoodput.count({loss, kTcp})) {
      state.counters["over_tcp"] = rate / gGoodput[{loss, kTcp}];
    }
  }
  state.SetLabel(std::string(kKindNames[kind]) + ", loss " + std::to_string(loss) + " %");
  p.Close();
}

void BM_Latency(benchmark::State& state) {
  const int loss = static_cast<int>(state.range(0));
  const Kind kind = static_cast<Kind>(state.range(1));
  Pair p;
  std::string error;
  if (!Connect(loss, kind, &p, &error)) {
    state.SkipWithError(error.c_str());
    p.Close();
    return;
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    const int contexts = static_cast<int>(kLatencySeconds / kContextInterval);
    std::thread reader([&] {
      uint8_t buf[kContext];
      uint32_t have = 0;
      const double end = Now() + kLatencySeconds + 30;
      for (int got = 0; got < contexts && Now() < end;) {
        uint32_t n = 0;
        const int32_t r = asock_chan_recv(p.b, buf + have, kContext - have, &n, 0);
        if (r == vchan::kEmpty) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
        if (r != vchan::kSuccess) return;
        have += n;
        if (have < kContext) continue;
        double sentAt;
        std::memcpy(&sentAt, buf, sizeof sentAt);
        latencies.push_back(Now() - sentAt);
        have = 0;
        ++got;
      }
    });
    uint8_t context[kContext] = {};
    double next = Now();
    for (int i = 0; i < contexts; ++i) {
      while (Now() < next) std::this_thread::sleep_for(std::chrono::microseconds(100));
      next += kContextInterval;
      const double stamp = Now();
      std::memcpy(context, &stamp, sizeof stamp);
      uint32_t done = 0;
      while (done < kContext) {
        uint32_t sent = 0;
        const int32_t r = asock_chan_send(p.a, context + done, kContext - done, &sent, 0);
        done += sent;
        if (r == vchan::kFull)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        else if (r != vchan::kSuccess)
          break;
      }
    }
    reader.join();
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    auto at = [&](double q) {
      return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))] *
             1000;
    };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    gP99[{loss, kind}] = at(0.99);
    if (kind == kRuvo && gP99.count({loss, kTcp})) {
      state.counters["p99_over_tcp"] = at(0.99) / gP99[{loss, kTcp}];
    }
  }
  state.SetLabel(std::string(kKindNames[kind]) + ", loss " + std::to_string(loss) + " %");
  p.Close();
}

void Register() {
  for (int loss : {0, 1, 5}) {
    for (int kind : {kTcp, kRuvo}) {
      benchmark::RegisterBenchmark("BM_Goodput", BM_Goodput)
          ->Args({loss, kind})
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
    for (int kind : {kTcp, kRuvo}) {
      benchmark::RegisterBenchmark("BM_Latency", BM_Latency)
          ->Args({loss, kind})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace
}  // namespace kyx

int main(int argc, char** argv) {
  // The machine store the side channels read: a folder of the run's own.
  char pattern[] = "/tmp/kyx-ruvo-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  kyx::testing::UseRegistryRootsIn(folder);
  Poll_InstallDefault();
  kyx::Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kyx::gEnd.reset();
  Poll_Exit();
  kyx::testing::DropRegistryRoots();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
