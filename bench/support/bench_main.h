// The main() of a benchmark program whose benchmarks share a set-up made
// once for the whole run (a session, its host and agents).
#ifndef KYX_BENCH_SUPPORT_BENCH_MAIN_H_
#define KYX_BENCH_SUPPORT_BENCH_MAIN_H_

#include <benchmark/benchmark.h>

#include <cstdio>

namespace kyx::bench {

// Runs the benchmarks the command line names between `start()` (false: the
// set-up failed) and `stop()`, which runs on both roads. The exit status for
// main: 1 when the set-up failed ("<program>: cannot set up the session").
template <typename Start, typename Stop>
int RunBenchmarksBetween(int argc, char** argv, const char* program, Start start, Stop stop) {
  benchmark::Initialize(&argc, argv);
  if (!start()) {
    std::fprintf(stderr, "%s: cannot set up the session\n", program);
    stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop();
  return 0;
}

}  // namespace kyx::bench

#endif  // KYX_BENCH_SUPPORT_BENCH_MAIN_H_
