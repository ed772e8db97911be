// A 64-byte echo round trip over a TCP asynchronous-socket pair whose
// callbacks run on the RUVO poll thread, beside plain blocking loopback
// sockets echoed by a thread, in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "bench/support/tcp_loopback.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/pollDefault/poll.h"
#include "lib/user/userlock.h"
#include "sidechannel/ruvo_socket.h"

namespace {

// State of one side of the connection. Between callbacks got stays from 0 to 63, counting the
// bytes of the current message already in buf.
struct End {
  AsyncSocket* sock = nullptr;
  char buf[64];
  char out[64];
  int got = 0;
  std::atomic<uint32_t> rounds{0};
};

void NoError(int, AsyncSocket*, void*) {}

// The echo end: every 64 bytes go back.
void OnEchoRecv(void*, int len, AsyncSocket* sock, void* data) {
  auto* e = static_cast<End*>(data);
  e->got += len;
  if (e->got == 64) {
    // The answer is sent from its own buffer, so the next receive into buf cannot change bytes
    // that are still being sent.
    std::memcpy(e->out, e->buf, 64);
    AsyncSocket_Send(sock, e->out, 64, nullptr, nullptr);
    e->got = 0;
  }
  // Asks only for what is missing: after 40 bytes the next request is for 24 at offset 40, so buf
  // never overruns. After a full message got is 0 again, so the request is never for zero bytes.
  AsyncSocket_RecvPartial(sock, e->buf + e->got, 64 - e->got, OnEchoRecv, e);
}

// The asking end: a whole answer ends the round.
void OnAnswerRecv(void*, int len, AsyncSocket* sock, void* data) {
  auto* e = static_cast<End*>(data);
  e->got += len;
  if (e->got == 64) {
    e->got = 0;
    // Release pairs with the acquire wait in the benchmark loop, and the notify wakes the thread
    // sleeping there.
    e->rounds.fetch_add(1, std::memory_order_release);
    e->rounds.notify_one();
  }
  AsyncSocket_RecvPartial(sock, e->buf + e->got, 64 - e->got, OnAnswerRecv, e);
}

void BM_RuvoPollThreadEcho(benchmark::State& state) {
  Poll_InstallDefault();
  if (kyx::RuvoSocketInit(false) != 0) {
    state.SkipWithError("RuvoSocketInit failed");
    Poll_Exit();
    return;
  }
  MXUserRecLock* lock = MXUser_CreateRecLock("ruvoPollBench", 0);
  AsyncSocketPollParams params{0, lock, POLL_CS_MAIN, nullptr};
  int fds[2];
  kyx::bench::LoopbackPair(fds);
  End asker, echo;
  // Both sockets were given this lock in their parameters, and it is held until both have their
  // error handlers and first receives in place.
  MXUser_AcquireRecLock(lock);
  int error = 0;
  asker.sock = AsyncSocket_AttachToFd(fds[0], &params, &error);
  echo.sock = AsyncSocket_AttachToFd(fds[1], &params, &error);
  AsyncSocket_SetErrorFn(asker.sock, NoError, nullptr);
  AsyncSocket_SetErrorFn(echo.sock, NoError, nullptr);
  AsyncSocket_RecvPartial(echo.sock, echo.buf, 64, OnEchoRecv, &echo);
  AsyncSocket_RecvPartial(asker.sock, asker.buf, 64, OnAnswerRecv, &asker);
  MXUser_ReleaseRecLock(lock);
  static char request[64] = {};
  for (auto _ : state) {
    // Read before sending. If it were read afterwards, the answer might already have been counted,
    // and the wait would sleep for a change that never comes.
    uint32_t before = asker.rounds.load(std::memory_order_acquire);
    MXUser_AcquireRecLock(lock);
    AsyncSocket_Send(asker.sock, request, 64, nullptr, nullptr);
    MXUser_ReleaseRecLock(lock);
    // The wait happens outside the lock, so work that needs the lock can go on while this thread
    // sleeps.
    asker.rounds.wait(before, std::memory_order_acquire);
  }
  MXUser_AcquireRecLock(lock);
  AsyncSocket_Close(asker.sock);
  AsyncSocket_Close(echo.sock);
  MXUser_ReleaseRecLock(lock);
  kyx::RuvoSocketExit();
  // Destroyed only after both sockets are closed and the socket layer has shut down, since the
  // sockets were set up with this lock.
  MXUser_DestroyRecLock(lock);
  Poll_Exit();
}
BENCHMARK(BM_RuvoPollThreadEcho)->UseRealTime();

void BM_PlainBlockingEcho(benchmark::State& state) {
  kyx::bench::RawPingPong(state);
}
BENCHMARK(BM_PlainBlockingEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
