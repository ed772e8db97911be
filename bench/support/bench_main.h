// The main() of a benchmark program whose benchmarks share a set-up made
// once for the whole run (a session, its host and agents), made before the
// first benchmark or by the first that needs it.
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

// For benchmarks whose session starts with the first benchmark that needs
// it: the session `*session`, made and started with `start` on the first
// call. When it does not start, the benchmark `state` is skipped with an
// error and null comes back.
template <typename S>
S* StartSessionOnce(S** session, bool (*start)(S*), benchmark::State& state) {
  if (*session == nullptr) {
    *session = new S;
    if (!start(*session)) {
      state.SkipWithError("session did not start");
      return nullptr;
    }
  }
  return *session;
}

// main's body for those benchmarks: runs them, then stops and frees a
// session that was made.
template <typename S>
int RunBenchmarksThenStop(int argc, char** argv, S** session, void (*stop)(S*)) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (*session != nullptr) {
    stop(*session);
    delete *session;
    *session = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace kyx::bench

#endif  // KYX_BENCH_SUPPORT_BENCH_MAIN_H_
