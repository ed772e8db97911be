// TCP hand-overs through kyx-privd (connect, auth id, the daemon's
// acknowledgement, the socket in this process through the private
// library's client; the agent's request, made when its side channel is
// set up and before its client connects, is outside the timing) beside a plain loopback connect,
// accept and 8-byte echo, in one run. Both report their p99 latency per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/priv/side_channel_client.h"
#include "hosts/priv/testing/privd_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Guards gHanded, which the hand-over callback writes and the benchmark thread resets and reads.
std::mutex gMutex;
std::condition_variable gArrived;
int gHanded = -2;  // -2 nothing yet, -1 a null hand-over

// Keeps only the descriptor number, not the handover pointer. The benchmark loop closes that
// descriptor once it has taken the number.
void OnHandover(uint32_t, uint32_t, const kyx::platform::SocketHandover* handover) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHanded = handover != nullptr ? handover->fd : -1;
  gArrived.notify_all();
}

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
int Connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  if (connect(s, reinterpret_cast<struct sockaddr*>(&in), sizeof in) != 0) {
    close(s);
    return -1;
  }
  // Turns off Nagle's algorithm so that small writes are sent without waiting for earlier data to
  // be acknowledged.
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// TCP may split the data, so 8 bytes can arrive as 3 and then 5; the loop goes on until size is
// reached. End of file and errors both give false.
bool ReadAll(int fd, char* buf, size_t size) {
  for (size_t got = 0; got < size;) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Sorts the caller's vector in place. An empty one is left without counters, since there is no
// element to index.
void ReportP99(benchmark::State& state, std::vector<double>& latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  // The index stays below the size: 1000 samples give index 990, 50 give index 49, which is the
  // largest, and a single sample gives index 0.
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["median_us"] = latencies[latencies.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
}

void BM_PrivdHandover(benchmark::State& state) {
  kyx::priv::testing::PrivdProcess privd;
  std::string error;
  if (!privd.Start(KYX_PRIVD, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  kyx::priv::SideChannelClient client(privd.socketPath(), [](int, const std::string&) {});
  std::vector<double> latencies;
  uint32_t handle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    handle++;
    uint8_t secret[16] = {};
    // The handle fills the first four bytes, so each iteration has a different id within the 8
    // bytes that are later written to the socket.
    std::memcpy(secret, &handle, sizeof handle);
    secret[7] = 0x5a;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      // Reset before the request is made; otherwise the previous iteration's result would satisfy
      // the wait below at once.
      gHanded = -2;
    }
    if (client.RequestTcp(static_cast<uint32_t>(getpid()), handle, secret, 16, 10000, OnHandover) !=
        1) {
      state.SkipWithError("request refused");
      break;
    }
    state.ResumeTiming();
    // Each connection is timed separately because the library reports only averages, while a
    // percentile needs the single samples.
    auto start = Clock::now();
    int s = Connect(privd.port());
    char ack[8];
    if (s < 0 || write(s, secret, 8) != 8 || !ReadAll(s, ack, 8)) {
      state.SkipWithError("no acknowledgement");
      if (s >= 0) close(s);
      break;
    }
    int handed;
    {
      std::unique_lock<std::mutex> lock(gMutex);
      // The predicate also covers a callback that ran before this wait began, whose notification
      // would otherwise be missed. A null hand-over ends the wait too.
      gArrived.wait(lock, [] { return gHanded != -2; });
      handed = gHanded;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    close(s);
    // This process holds both its own client socket and the handed-over descriptor, so both are
    // closed in each iteration to keep descriptors from piling up.
    if (handed >= 0) close(handed);
  }
  ReportP99(state, latencies);
}
// Running for at least a second gathers enough samples for the p99 to mean something.
BENCHMARK(BM_PrivdHandover)->UseRealTime()->MinTime(1.0);

void BM_PlainConnectAcceptEcho(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  bind(listener, reinterpret_cast<struct sockaddr*>(&in), sizeof in);
  listen(listener, 128);
  // The port was left at zero for bind, so the kernel picked a free one, which is read back here.
  getsockname(listener, reinterpret_cast<struct sockaddr*>(&in), &len);
  const uint16_t port = ntohs(in.sin_port);
  // The server: accept, echo the 8 bytes, hand the socket to the "agent"
  // (here: close it), as kyx-privd does without the registry and SCM_RIGHTS.
  std::thread server([listener] {
    // Connections are served one at a time, and the loop ends when accept4 fails.
    for (;;) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char id[8];
      if (ReadAll(c, id, 8)) {
        if (write(c, id, 8) != 8) {
        }
      }
      close(c);
    }
  });
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = Clock::now();
    int s = Connect(port);
    char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char ack[8];
    if (s < 0 || write(s, id, 8) != 8 || !ReadAll(s, ack, 8)) {
      state.SkipWithError("no echo");
      if (s >= 0) close(s);
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    close(s);
  }
  // On Linux shutdown wakes the thread blocked in accept4 with an error, which close alone does
  // not do. It has to come before the join.
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
  ReportP99(state, latencies);
}
BENCHMARK(BM_PlainConnectAcceptEcho)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
