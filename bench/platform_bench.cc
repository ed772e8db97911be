// Platform layer against the raw kernel primitives of the same shape:
//   - event signal -> wake-up: a ping-pong between two threads over two
//     auto-reset events, beside the same ping-pong over two eventfds;
//   - thread message post -> dispatch: one thread posts to another thread's
//     hidden window, which pumps and dispatches, beside a pipe that carries
//     records of the same size to a reader that calls a function per record.
// After the runs it prints each pair's ratio (platform time / raw time).
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "platform/messages.h"
#include "platform/thread.h"
#include "platform/waitable.h"

namespace {

namespace p = kyx::platform;

// Each iteration is one full round trip: Set on ping wakes the peer and its Set on pong wakes this
// thread, so the reported time covers two signals and two wake-ups.
void BM_EventPingPong(benchmark::State& state) {
  p::Event ping(p::Event::Reset::kAuto), pong(p::Event::Reset::kAuto);
  std::atomic<bool> stop{false};
  p::Thread peer;
  p::Thread::Start(
      "pong",
      [&] {
        for (;;) {
          p::WaitForOne(ping.handle(), p::kInfinite);
          // The flag is tested only after a wake-up, so the peer notices it only when ping is
          // signalled once more after the timed loop.
          if (stop.load(std::memory_order_relaxed)) return;
          pong.Set();
        }
      },
      &peer);
  for (auto _ : state) {
    ping.Set();
    p::WaitForOne(pong.handle(), p::kInfinite);
  }
  // The flag must be stored before the last Set. In the other order the peer could wake, still
  // read false, answer on pong and wait again, and Join would never return.
  stop = true;
  ping.Set();
  peer.Join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_RawEventfdPingPong(benchmark::State& state) {
  // Without EFD_SEMAPHORE a read returns the whole counter and sets it back to zero, and it blocks
  // while the counter is zero. That makes an eventfd behave like an auto-reset event.
  const int ping = eventfd(0, EFD_CLOEXEC), pong = eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    uint64_t v;
    for (;;) {
      if (read(ping, &v, sizeof(v)) != sizeof(v)) return;
      if (stop.load(std::memory_order_relaxed)) return;
      // The read stored the counter in v, so v is set again to add exactly one to the other side.
      v = 1;
      if (write(pong, &v, sizeof(v)) != sizeof(v)) return;
    }
  });
  uint64_t v = 1;
  for (auto _ : state) {
    v = 1;
    if (write(ping, &v, sizeof(v)) != sizeof(v)) break;
    if (read(pong, &v, sizeof(v)) != sizeof(v)) break;
  }
  stop = true;
  v = 1;
  if (write(ping, &v, sizeof(v)) != sizeof(v)) state.SkipWithError("write");
  peer.join();
  close(ping);
  close(pong);
}
BENCHMARK(BM_RawEventfdPingPong)->UseRealTime();

// Both message benchmarks send this id. It has to differ from kQuitMessage, which the pipe reader
// takes as its signal to leave.
constexpr uint32_t kWork = p::kUserMessage + 1;
// Both dispatch paths add to this one counter, so their work per record is equal. Relaxed order is
// enough because no other data depends on it.
std::atomic<uint64_t> g_sink{0};

void BM_MessagePostDispatch(benchmark::State& state) {
  std::atomic<uint64_t> dispatched{0};
  p::Event ready(p::Event::Reset::kManual);
  // The pump thread fills this in, and it may be read here only after ready has been signalled.
  p::WindowId window;
  p::Thread pump;
  p::Thread::Start(
      "pump",
      [&] {
        // The window is created on the pump thread itself, which then runs the Get loop for it.
        // The callback captures locals of this function by reference, which holds because the
        // thread is joined before they go out of scope.
        p::CreateHiddenWindow(
            [&](p::WindowId, uint32_t, uint64_t wparam, int64_t) -> int64_t {
              g_sink.fetch_add(wparam, std::memory_order_relaxed);
              // Release pairs with the acquire load in the drain loop after the timed section.
              dispatched.fetch_add(1, std::memory_order_release);
              return 0;
            },
            nullptr, 0, &window);
        // Signalled after the window id is stored, so the posting thread never uses an unset id.
        ready.Set();
        p::Message m;
        while (p::Get(&m) > 0) p::Dispatch(m);
      },
      &pump);
  p::WaitForOne(ready.handle(), p::kInfinite);
  uint64_t posted = 0;
  // The timer covers the posts while the pump works alongside. The wait for the remaining
  // dispatches comes after the loop, when timing has ended.
  for (auto _ : state) {
    p::PostToWindow(window, kWork, 1, 0);
    ++posted;
  }
  while (dispatched.load(std::memory_order_acquire) < posted) std::this_thread::yield();
  // The quit message goes to the thread, not the window, and only after the drain, so the posted
  // count and the dispatched count already agree when the pump ends.
  p::PostToThread(pump.id(), p::kQuitMessage, 0, 0);
  pump.Join();
  state.SetItemsProcessed(static_cast<int64_t>(posted));
}
BENCHMARK(BM_MessagePostDispatch)->UseRealTime();

void BM_RawPipePostDispatch(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::atomic<uint64_t> dispatched{0};
  auto dispatch = [&](const p::Message& m) {
    g_sink.fetch_add(m.wparam, std::memory_order_relaxed);
    dispatched.fetch_add(1, std::memory_order_release);
  };
  std::thread reader([&] {
    p::Message m;
    for (;;) {
      // Pipe writes up to PIPE_BUF bytes are atomic, so a record within that size arrives whole. A
      // short read, an error or end of file ends the reader.
      if (read(fds[0], &m, sizeof(m)) != sizeof(m)) return;
      if (m.id == p::kQuitMessage) return;
      dispatch(m);
    }
  });
  uint64_t posted = 0;
  // The reader uses only id and wparam, so the window id is a filler. The wparam of 1 matches what
  // the window benchmark posts.
  p::Message m{p::WindowId{1}, kWork, 1, 0};
  for (auto _ : state) {
    // A full pipe blocks this write, so a slow reader holds the writer back.
    if (write(fds[1], &m, sizeof(m)) != sizeof(m)) break;
    ++posted;
  }
  while (dispatched.load(std::memory_order_acquire) < posted) std::this_thread::yield();
  // The quit record travels through the same pipe and therefore arrives behind the work records.
  m.id = p::kQuitMessage;
  if (write(fds[1], &m, sizeof(m)) != sizeof(m)) state.SkipWithError("write");
  reader.join();
  close(fds[0]);
  close(fds[1]);
  state.SetItemsProcessed(static_cast<int64_t>(posted));
}
BENCHMARK(BM_RawPipePostDispatch)->UseRealTime();

// Keeps each run's time per iteration so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregate rows such as means are skipped, as are runs without iterations, which would divide
  // by zero. The key is the bare function name, without suffixes such as real_time, so main can
  // look it up directly. A later run of the same function replaces the earlier value.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        per_iteration_[run.run_name.function_name] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints nothing when either benchmark did not run, for instance because of a filter, or when
  // the raw time is not positive. Stored times are in seconds: 0.000003 against 0.000002 prints a
  // ratio of 1.50 with 3000 ns and 2000 ns.
  void PrintRatio(const char* what, const char* ours, const char* raw) const {
    auto a = per_iteration_.find(ours), b = per_iteration_.find(raw);
    if (a == per_iteration_.end() || b == per_iteration_.end() || b->second <= 0) return;
    std::printf("%s: platform / raw = %.2f (%.0f ns vs %.0f ns per operation)\n", what,
                a->second / b->second, a->second * 1e9, b->second * 1e9);
  }

 private:
  std::map<std::string, double> per_iteration_;
};

}  // namespace

// Written out instead of using BENCHMARK_MAIN because the reporter must outlive the runs to print
// the ratios from what it collected.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("event signal -> wake-up", "BM_EventPingPong", "BM_RawEventfdPingPong");
  reporter.PrintRatio("message post -> dispatch", "BM_MessagePostDispatch",
                      "BM_RawPipePostDispatch");
  benchmark::Shutdown();
  return 0;
}
