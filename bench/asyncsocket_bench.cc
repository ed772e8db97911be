// The socket library's fixed costs beside what they wrap, in one run:
//   - the platform wait on 64 sockets with one ready vs. poll(2) on the same
//     descriptors (goal: at least 0.9x its rate);
//   - a public call (lock, reference, table slot, unlock) vs. a direct call
//     of the same slot (goal: at least 0.8x).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/asyncsocket/testing/memory_socket.h"
#include "lib/user/userlock.h"
#include "platform/socket.h"

namespace {

struct SixtyFour {
  std::vector<int> ours, theirs;
  SixtyFour() {
    for (int i = 0; i < 64; ++i) {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      ours.push_back(sv[0]);
      theirs.push_back(sv[1]);
    }
    (void)!write(theirs[40], "x", 1);  // one stays readable for the whole run
  }
  ~SixtyFour() {
    for (int fd : ours) close(fd);
    for (int fd : theirs) close(fd);
  }
};

void BM_PlatformWait64(benchmark::State& state) {
  SixtyFour fds;
  kyx::platform::SocketSet all;
  for (int fd : fds.ours) all.Add(fd);
  for (auto _ : state) {
    kyx::platform::SocketSet r = all;
    int n = kyx::platform::SocketWait(&r, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlatformWait64);

void BM_RawPoll64(benchmark::State& state) {
  SixtyFour fds;
  for (auto _ : state) {
    pollfd p[64];
    for (int i = 0; i < 64; ++i) p[i] = pollfd{fds.ours[i], POLLIN, 0};
    int n = poll(p, 64, 0);
    int found = -1;
    for (int i = 0; i < 64 && n > 0; ++i) {
      if (p[i].revents & POLLIN) {
        found = i;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPoll64);

// A socket as the product makes them: with a recursive poll lock.
struct LockedSocket {
  MXUserRecLock* lock = MXUser_CreateRecLock("asockBench", 0);
  AsyncSocket* asock = nullptr;
  LockedSocket() {
    AsyncSocketPollParams params{0, lock, POLL_CS_MAIN, nullptr};
    int error = 0;
    asock = kyx::testing::MemorySocketCreate(&params, &error);
  }
  ~LockedSocket() {
    AsyncSocket_Close(asock);
    MXUser_DestroyRecLock(lock);
  }
};

void BM_PublicCall(benchmark::State& state) {
  LockedSocket s;
  for (auto _ : state) benchmark::DoNotOptimize(AsyncSocket_GetFd(s.asock));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublicCall);

void BM_DirectSlot(benchmark::State& state) {
  LockedSocket s;
  // The owner's own lock around the slot, as the caller of a slot holds it.
  for (auto _ : state) {
    MXUser_AcquireRecLock(s.lock);
    benchmark::DoNotOptimize(s.asock->vt->getFd(s.asock));
    MXUser_ReleaseRecLock(s.lock);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectSlot);

}  // namespace

BENCHMARK_MAIN();
