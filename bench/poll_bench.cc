// The default poll loop's dispatch rates beside a bare loop doing the same
// work in the same run:
//   - timer fire: a set of one-shot timers, each re-arming itself when it
//     fires, dispatched by Poll_RunLoop passes vs. a bare loop over a binary
//     heap of due times;
//   - socket readiness: a periodic read callback on a local socket pair that
//     reads the byte and sends the next one, vs. a bare epoll loop doing the
//     same read-and-send.
// Each pair reports items per second; the ratio is bare/default.

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "lib/pollDefault/poll.h"
#include "platform/clock.h"

namespace {

constexpr int kTimers = 64;

int64_t NowUs() {
  return static_cast<int64_t>(kyx::platform::MonotonicNs() / 1000);
}

// ---------------------------------------------------------------------------
// Timers.

int64_t gFires = 0;

void CountFire(void*) {
  ++gFires;
}

// Keeps every pass from waiting: a periodic timer with period 0 is always
// due, so the loop's wait is 0.
void KeepAlive(void*) {}

// One iteration: kTimers one-shot timers become due, one pass fires them.
void BM_DefaultLoopTimerFire(benchmark::State& state) {
  Poll_InstallDefault();
  gFires = 0;
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, KeepAlive, nullptr, POLL_REALTIME, 0, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i) {
      Poll_AddCallback(POLL_CS_MAIN, 0, CountFire, nullptr, POLL_REALTIME, 0, nullptr);
    }
    Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
  }
  state.SetItemsProcessed(gFires);
  Poll_Exit();
}
BENCHMARK(BM_DefaultLoopTimerFire)->UseRealTime();

// The same work over a bare binary heap of due times, with a lock taken
// around each registration and each call as a poll loop must.
struct BareTimer {
  int64_t due;
  void (*fn)(void*);
  void* data;
  bool operator>(const BareTimer& o) const { return due > o.due; }
};
using BareHeap = std::priority_queue<BareTimer, std::vector<BareTimer>, std::greater<>>;

void BM_BareLoopTimerFire(benchmark::State& state) {
  BareHeap heap;
  std::mutex lock;
  gFires = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i) {
      std::lock_guard<std::mutex> hold(lock);
      heap.push({NowUs(), CountFire, nullptr});
    }
    std::unique_lock<std::mutex> hold(lock);
    int64_t now = NowUs();
    while (!heap.empty() && heap.top().due <= now) {
      BareTimer t = heap.top();
      heap.pop();
      hold.unlock();
      t.fn(t.data);
      hold.lock();
    }
  }
  state.SetItemsProcessed(gFires);
}
BENCHMARK(BM_BareLoopTimerFire)->UseRealTime();

// ---------------------------------------------------------------------------
// Socket readiness.

struct PingPong {
  int fds[2];
  int64_t dispatches = 0;
};

void ReadAndSendNext(void* data) {
  auto* p = static_cast<PingPong*>(data);
  char byte;
  if (recv(p->fds[1], &byte, 1, 0) == 1) {
    ++p->dispatches;
    (void)!send(p->fds[0], &byte, 1, 0);
  }
}

void BM_DefaultLoopSocketDispatch(benchmark::State& state) {
  Poll_InstallDefault();
  PingPong p;
  Poll_SocketPair(false, true, p.fds);
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ,
                   ReadAndSendNext, &p, POLL_DEVICE, p.fds[1], nullptr);
  (void)!send(p.fds[0], "x", 1, 0);
  for (auto _ : state) Poll_RunLoop(false, nullptr, POLL_CLASS_MAIN);
  state.SetItemsProcessed(p.dispatches);
  Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ,
                      ReadAndSendNext, &p, POLL_DEVICE);
  Poll_Exit();
  close(p.fds[0]);
  close(p.fds[1]);
}
// Wall-clock rates: the default loop hands each readiness report across two
// threads, so CPU time of the benchmark thread alone would flatter it.
BENCHMARK(BM_DefaultLoopSocketDispatch)->UseRealTime();

void BM_BareEpollSocketDispatch(benchmark::State& state) {
  PingPong p;
  Poll_SocketPair(false, true, p.fds);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &p;
  epoll_ctl(ep, EPOLL_CTL_ADD, p.fds[1], &ev);
  (void)!send(p.fds[0], "x", 1, 0);
  for (auto _ : state) {
    epoll_event got[8];
    int n = epoll_wait(ep, got, 8, 1000);
    for (int i = 0; i < n; ++i) ReadAndSendNext(got[i].data.ptr);
  }
  state.SetItemsProcessed(p.dispatches);
  close(ep);
  close(p.fds[0]);
  close(p.fds[1]);
}
BENCHMARK(BM_BareEpollSocketDispatch)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
