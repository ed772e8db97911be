// The FEC transport with BBR beside the kernel's TCP (cubic and bbr) on the
// impaired-link bed (root: two network namespaces joined by the link
// emulator), the same bytes over the same link: 50 Mbit/s, 20 ms round
// trip, a queue of one BDP, loss 0, 1 and 5 % each way.
//   - bulk goodput over 64 MiB (or what arrives in 30 s); counters
//     over_cubic, over_bbr (FEC);
//   - one-way latency of 1 KiB messages sent at 5 Mbit/s for 3 s (both
//     namespaces share the monotonic clock): p50, p99, p99.9 in ms;
//     counters p99_over_cubic, p99_over_bbr (FEC);
//   - iperf3's TCP goodput through the same bed beside the bench's own TCP
//     (cubic) loop: if they differ by more than 10 % the anchor is wrong.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/impaired_bed.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/testing/bed_streams.h"
#include "tests/support/link_emulator/link_emulator.h"

namespace {

using kyx::testing::BedBulk;
using kyx::testing::BedClose;
using kyx::testing::BedEnds;
using kyx::testing::BedFecPair;
using kyx::testing::BedRead;
using kyx::testing::BedTcpPair;
using kyx::testing::BedWrite;
using kyx::testing::LinkEmulator;

// Runs each transport over the same emulated link and keeps its result in a map keyed by loss and
// transport, from which the FEC runs compute their ratios to TCP. This makes the order of
// registration part of the measurement: the TCP cases of a loss rate must finish before its FEC
// case. Every run opens its own connection on a fresh port and closes it at the end. The latency
// runs pace stamped messages from one thread and read them on another, and iperf3 runs as a
// separate client and server inside the two namespaces.
constexpr size_t kBulk = 64u << 20;
// TCP cubic at 5 % loss would need minutes for 64 MiB: a transfer stops
// there and its goodput is what arrived in this time.
constexpr double kBulkSeconds = 30;
constexpr double kIperfSeconds = 5;
constexpr size_t kMessage = 1024;
// 1024 * 8 / 5e6 gives 1.6384 ms between messages, so 3 seconds hold 1831 of them.
constexpr double kMessageInterval = kMessage * 8 / 5e6;  // 5 Mbit/s
constexpr double kLatencySeconds = 3;
// The values serve as benchmark arguments, as part of the map keys and as indexes into kKindNames,
// so the enum and the array must keep the same order.
enum Kind { kFec = 0, kCubic = 1, kBbr = 2 };
const char* const kKindNames[] = {"FEC+BBR", "TCP cubic", "TCP bbr"};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

LinkEmulator* Bed(int lossPercent, std::string* error) {
  return kyx::bench::ImpairedBed("kyxfvt", 1, lossPercent, error);
}

FECHost* Host() {
  // Created on the first FEC connection and shared by the later ones. It is not stopped before the
  // process exits.
  static FECHost* host = [] {
    FECHost* h = FECHost_Create("fecHost");
    FECHost_StartThread(h, "fecHostThread");
    return h;
  }();
  return host;
}

// Gets the bed for this loss rate and opens one connection of the given kind across it. On failure
// error holds either the bed's own message or "no connection". Callers pass ends to BedClose in
// both cases.
bool Connect(int loss, Kind kind, uint16_t port, BedEnds* ends, std::string* error) {
  LinkEmulator* bed = Bed(loss, error);
  if (bed == nullptr) return false;
  const bool ok = kind == kFec ? BedFecPair(*bed, Host(), port, ends)
                               : BedTcpPair(*bed, kind == kCubic ? "cubic" : "bbr", port, ends);
  if (!ok) *error = "no connection";
  return ok;
}

// Goodput is in bytes per second and p99 in milliseconds. An entry appears only once its run has
// produced a result.
std::map<std::pair<int, int>, double> gGoodput, gP99;
// Each connection and each iperf3 server takes the next number, so none has to reuse a port on
// which an earlier TCP connection may still be closing. A full run without repetitions uses 7000
// to 7020.
uint16_t gPort = 7000;

void BM_Bulk(benchmark::State& state) {
  const int loss = static_cast<int>(state.range(0));
  const Kind kind = static_cast<Kind>(state.range(1));
  BedEnds e;
  std::string error;
  if (!Connect(loss, kind, gPort++, &e, &error)) {
    state.SkipWithError(error.c_str());
    BedClose(&e);
    return;
  }
  for (auto _ : state) {
    size_t got = 0;
    // The transfer may stop at the time limit, so the rate is computed from got, the bytes that
    // arrived, and not from kBulk.
    const double seconds = BedBulk(e, kBulk, kBulkSeconds, &got);
    if (got == 0) {
      state.SkipWithError("nothing arrived");
      break;
    }
    state.SetIterationTime(seconds);
    const double rate = static_cast<double>(got) / seconds;
    state.counters["MiB"] = static_cast<double>(got) / (1 << 20);
    gGoodput[{loss, kind}] = rate;
    state.counters["Mbit"] = rate * 8 / 1e6;
    if (kind == kFec) {
      // Tests with count() first, because operator[] would insert a 0 for a TCP run that was
      // filtered out or failed, and the ratio would divide by it.
      if (gGoodput.count({loss, kCubic}))
        state.counters["over_cubic"] = rate / gGoodput[{loss, kCubic}];
      if (gGoodput.count({loss, kBbr})) state.counters["over_bbr"] = rate / gGoodput[{loss, kBbr}];
    }
  }
  state.SetLabel(std::string(kKindNames[kind]) + ", loss " + std::to_string(loss) + " %");
  BedClose(&e);
}

void BM_Latency(benchmark::State& state) {
  const int loss = static_cast<int>(state.range(0));
  const Kind kind = static_cast<Kind>(state.range(1));
  BedEnds e;
  std::string error;
  if (!Connect(loss, kind, gPort++, &e, &error)) {
    state.SkipWithError(error.c_str());
    BedClose(&e);
    return;
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    const int messages = static_cast<int>(kLatencySeconds / kMessageInterval);
    // Receives while the main thread keeps to its sending schedule. latencies belongs to this
    // thread until the join.
    std::thread reader([&] {
      std::vector<char> buf(kMessage);
      size_t have = 0;
      for (int got = 0; got < messages;) {
        const long n = BedRead(e, buf.data() + have, buf.size() - have);
        // -2 means that nothing is there yet, so the read is tried again after a short sleep. Any
        // other result of zero or less ends the reader.
        if (n == -2) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
        if (n <= 0) return;
        have += static_cast<size_t>(n);
        // Reads can return part of a message, so the stamp is used only once all 1024 bytes have
        // arrived.
        if (have < buf.size()) continue;
        double sentAt;
        memcpy(&sentAt, buf.data(), sizeof(sentAt));
        latencies.push_back(Now() - sentAt);
        have = 0;
        ++got;
      }
    });
    std::vector<char> message(kMessage, 'm');
    double next = Now();
    for (int i = 0; i < messages; ++i) {
      while (Now() < next) std::this_thread::sleep_for(std::chrono::microseconds(100));
      // Steps from the planned time, not the actual one, so after a delay the sender catches up
      // and the offered rate holds.
      next += kMessageInterval;
      // Stamped before the write, so any time the transport makes the writer wait is part of the
      // latency.
      const double stamp = Now();
      memcpy(message.data(), &stamp, sizeof(stamp));
      if (!BedWrite(e, message.data(), message.size())) break;
    }
    reader.join();
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // Picks the sample at the truncated position q * size and converts it to milliseconds. With
    // 1831 samples, p50 is index 915, p99 index 1812 and p99.9 index 1829. The min keeps the index
    // inside the list.
    auto at = [&](double q) {
      return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))] *
             1000;
    };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["p999_ms"] = at(0.999);
    gP99[{loss, kind}] = at(0.99);
    if (kind == kFec) {
      if (gP99.count({loss, kCubic}))
        state.counters["p99_over_cubic"] = at(0.99) / gP99[{loss, kCubic}];
      if (gP99.count({loss, kBbr})) state.counters["p99_over_bbr"] = at(0.99) / gP99[{loss, kBbr}];
    }
  }
  state.SetLabel(std::string(kKindNames[kind]) + ", loss " + std::to_string(loss) + " %");
  BedClose(&e);
}

// iperf3 (cubic) through the same bed, beside the bench's own TCP loop.
void BM_Iperf3(benchmark::State& state) {
  const int loss = static_cast<int>(state.range(0));
  std::string error;
  LinkEmulator* bed = Bed(loss, &error);
  if (bed == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const std::string port = std::to_string(gPort++);
    const std::string server = "timeout 30 ip netns exec " + bed->NamespaceB() +
                               " iperf3 -s -1 -B 198.18.0.2 -p " + port + " >/dev/null 2>&1 &";
    // The trailing & puts the server in the background, so this status only says that the shell
    // ran, not that the server is listening.
    if (std::system(server.c_str()) != 0) {
      state.SkipWithError("iperf3 server");
      return;
    }
    std::string out;
    // The client may start before the server listens, and its output then has no "sum_received".
    // It is run again after 100 ms, up to 20 times, and out is cleared so that only the last
    // attempt is parsed.
    for (int attempt = 0; attempt < 20 && out.find("sum_received") == std::string::npos;
         ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      FILE* p =
          popen(("timeout 30 ip netns exec " + bed->NamespaceA() + " iperf3 -c 198.18.0.2 -p " +
                 port + " -C cubic -n " + std::to_string(kBulk) + " -J 2>/dev/null")
                    .c_str(),
                "r");
      if (p == nullptr) break;
      out.clear();
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    const size_t at = out.rfind("\"sum_received\"");
    // The report also carries a sender's rate, so the search starts at the receiver's summary. The
    // key with its quotes and colon is 18 characters long, hence the + 18 below, and strtod skips
    // any space before the number.
    const size_t rateAt = at == std::string::npos ? at : out.find("\"bits_per_second\":", at);
    if (rateAt == std::string::npos) {
      state.SkipWithError("no iperf3 report");
      return;
    }
    const double bits = std::strtod(out.c_str() + rateAt + 18, nullptr);
    // Manual timing needs a value, and this one is a constant. The measured result is the Mbit
    // counter, taken from iperf3's own report.
    state.SetIterationTime(kIperfSeconds);
    state.counters["Mbit"] = bits / 1e6;
    if (gGoodput.count({loss, kCubic})) {
      // The stored goodput is in bytes per second and iperf3 reports bits, hence the factor 8. A
      // value near 1 means that the two TCP measurements agree.
      state.counters["loop_over_iperf3"] = gGoodput[{loss, kCubic}] * 8 / bits;
    }
  }
  state.SetLabel("loss " + std::to_string(loss) + " %");
}

void Register() {
  // Registered at run time so that the runs are grouped by loss rate. Within a group both TCP
  // kinds come before FEC, which needs their results, and iperf3 follows the cubic bulk run it is
  // compared with.
  for (int loss : {0, 1, 5}) {
    for (int kind : {kCubic, kBbr, kFec}) {
      benchmark::RegisterBenchmark("BM_Bulk", BM_Bulk)
          ->Args({loss, kind})
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_Iperf3", BM_Iperf3)
        ->Arg(loss)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (int kind : {kCubic, kBbr, kFec}) {
      benchmark::RegisterBenchmark("BM_Latency", BM_Latency)
          ->Args({loss, kind})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the flags are parsed, so even listing the benchmarks needs root.
  if (geteuid() != 0) {
    fprintf(stderr, "fec_vs_tcp_bench needs root (network namespaces)\n");
    return 1;
  }
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
