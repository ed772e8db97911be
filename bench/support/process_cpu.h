// CPU time that a two-process benchmark costs: this process and its peer
// process together (every thread of both, spinning ones included), reported
// per operation beside the wall time.
#ifndef KYX_BENCH_SUPPORT_PROCESS_CPU_H_
#define KYX_BENCH_SUPPORT_PROCESS_CPU_H_

#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>

namespace kyx::bench {

class TwoProcessCpu {
 public:
  // Starts counting now; `peer` is the other process.
  explicit TwoProcessCpu(pid_t peer) {
    if (clock_getcpuclockid(peer, &peer_clock_) != 0) peer_ok_ = false;
    self_start_ = Read(CLOCK_PROCESS_CPUTIME_ID);
    peer_start_ = peer_ok_ ? Read(peer_clock_) : 0;
  }

  // Sets counter `name` to the CPU microseconds of both processes per
  // `units` (iterations, MiB, ...), and `name`_self to this process's share.
  void Report(benchmark::State& state, double units, const std::string& name) const {
    const double self_us = static_cast<double>(Read(CLOCK_PROCESS_CPUTIME_ID) - self_start_) / 1e3;
    const double peer_us =
        peer_ok_ ? static_cast<double>(Read(peer_clock_) - peer_start_) / 1e3 : 0;
    if (units <= 0) return;
    state.counters[name] = benchmark::Counter((self_us + peer_us) / units);
    state.counters[name + "_self"] = benchmark::Counter(self_us / units);
  }

 private:
  static int64_t Read(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  clockid_t peer_clock_{};
  bool peer_ok_ = true;
  int64_t self_start_ = 0;
  int64_t peer_start_ = 0;
};

inline constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace kyx::bench

#endif  // KYX_BENCH_SUPPORT_PROCESS_CPU_H_
