// The FEC host beside its anchors, in the same run:
//   - dispatch (readable descriptor to callback) with 1, 16 and 256 busy
//     descriptors vs a plain poll(2) loop over them in one thread;
//   - timer insert and fire with 16 and 256 timers pending vs std::multimap
//     (which also keeps equal deadlines in order);
//   - wake-up latency from another thread's FECHost_AddTimer at now to the
//     callback vs an eventfd ping between two threads.
// Each pair reports items per second (or time per wake-up).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "lib/udpfec/fec_host.h"

namespace {

constexpr int kDispatches = 20000;

// n UDP sockets, each holding one datagram that nobody reads: always readable.
std::vector<int> BusySockets(int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fds.push_back(fd);
  }
  return fds;
}

// The dispatching thread counts a batch down by itself; the measuring thread
// hands out a batch and waits on a flag written once at its end, so no cache
// line bounces between them per call.
std::atomic<int64_t> gRequest{0};
std::atomic<bool> gBatchDone{false};
void CountCall(void*, int) {
  static thread_local int64_t remaining = 0;
  if (remaining == 0) {
    remaining = gRequest.exchange(0, std::memory_order_acq_rel);
    if (remaining == 0) return;
  }
  if (--remaining == 0) gBatchDone.store(true, std::memory_order_release);
}

void RunBatch() {
  gBatchDone.store(false, std::memory_order_relaxed);
  gRequest.store(kDispatches, std::memory_order_release);
}

void BM_Dispatch_Host(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<int> fds = BusySockets(n);
  FECHost* host = FECHost_Create("benchHost");
  FECHost_StartThread(host, "fecHostThread");
  for (int fd : fds) FECHost_WatchFd(host, fd, nullptr, CountCall);
  for (auto _ : state) {
    RunBatch();
    while (!gBatchDone.load(std::memory_order_acquire)) {
    }
  }
  for (int fd : fds) FECHost_WatchFd(host, fd, nullptr, nullptr);
  FECHost_StopThread(host);
  FECHost_Destroy(host);
  for (int fd : fds) close(fd);
  state.SetItemsProcessed(state.iterations() * kDispatches);
}
BENCHMARK(BM_Dispatch_Host)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

void BM_Dispatch_Poll(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<int> fds = BusySockets(n);
  std::vector<pollfd> set;
  for (auto _ : state) {
    RunBatch();
    while (!gBatchDone.load(std::memory_order_acquire)) {
      set.clear();
      for (int fd : fds) set.push_back({fd, POLLIN, 0});
      poll(set.data(), set.size(), 1000);
      for (const pollfd& p : set) {
        if (p.revents & POLLIN) CountCall(nullptr, p.fd);
      }
    }
  }
  for (int fd : fds) close(fd);
  state.SetItemsProcessed(state.iterations() * kDispatches);
}
BENCHMARK(BM_Dispatch_Poll)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

std::atomic<int64_t> gFired{0};
void CountFire(void*) {
  gFired.fetch_add(1, std::memory_order_relaxed);
}

constexpr int kTimers = 1000;

void BM_Timers_Host(benchmark::State& state) {
  FECHost* host = FECHost_Create("benchHost");
  FECHost_StartThread(host, "fecHostThread");
  static int pendingTag;
  for (int i = 0; i < state.range(0); ++i) {
    FECHost_AddTimer(host, CountFire, &pendingTag, 1e9 + i);
  }
  for (auto _ : state) {
    const int64_t start = gFired.load();
    const double now = FECHost_Now();
    for (int i = 0; i < kTimers; ++i) FECHost_AddTimer(host, CountFire, nullptr, now);
    while (gFired.load(std::memory_order_relaxed) - start < kTimers) {
    }
  }
  while (FECHost_CancelTimer(host, CountFire, &pendingTag)) {
  }
  FECHost_StopThread(host);
  FECHost_Destroy(host);
  state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_Timers_Host)->Arg(16)->Arg(256)->UseRealTime();

void BM_Timers_Multimap(benchmark::State& state) {
  std::multimap<double, std::pair<void (*)(void*), void*>> timers;
  for (int i = 0; i < state.range(0); ++i)
    timers.emplace(1e9 + i, std::make_pair(CountFire, nullptr));
  for (auto _ : state) {
    const double now = FECHost_Now();
    for (int i = 0; i < kTimers; ++i) timers.emplace(now, std::make_pair(CountFire, nullptr));
    for (int i = 0; i < kTimers; ++i) {
      auto it = timers.begin();
      auto t = it->second;
      timers.erase(it);
      t.first(t.second);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_Timers_Multimap)->Arg(16)->Arg(256)->UseRealTime();

std::atomic<bool> gWoken{false};
void Woken(void*) {
  gWoken.store(true, std::memory_order_release);
}

void BM_Wakeup_Host(benchmark::State& state) {
  FECHost* host = FECHost_Create("benchHost");
  FECHost_StartThread(host, "fecHostThread");
  for (auto _ : state) {
    gWoken = false;
    FECHost_AddTimer(host, Woken, nullptr, FECHost_Now());
    while (!gWoken.load(std::memory_order_acquire)) {
    }
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the thread wait again
    state.ResumeTiming();
  }
  FECHost_StopThread(host);
  FECHost_Destroy(host);
}
BENCHMARK(BM_Wakeup_Host)->UseRealTime();

void BM_Wakeup_Eventfd(benchmark::State& state) {
  const int efd = eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    uint64_t v;
    while (read(efd, &v, sizeof(v)) == sizeof(v) && !stop)
      gWoken.store(true, std::memory_order_release);
  });
  for (auto _ : state) {
    gWoken = false;
    const uint64_t one = 1;
    if (write(efd, &one, sizeof(one)) != sizeof(one)) state.SkipWithError("write");
    while (!gWoken.load(std::memory_order_acquire)) {
    }
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
  }
  stop = true;
  const uint64_t one = 1;
  (void)!write(efd, &one, sizeof(one));
  waiter.join();
  close(efd);
}
BENCHMARK(BM_Wakeup_Eventfd)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
