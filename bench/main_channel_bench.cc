// Round-trip latency and one-way throughput of the main channel between two
// processes (this one on the client host's table, main_channel_agent on
// libpcoip_vchan.so), beside a plain Unix-socket ping-pong and stream of the
// same payloads between the same two processes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel_connection.h"
#include "hosts/pcoip/client_host.h"
#include "platform/process.h"
#include "tests/main_channel/test_owner.h"
#include "tests/support/agent_start.h"
#include "tests/support/bench_session.h"

namespace kyx {
namespace {


constexpr char kChannelName[] = "RPC#main";  // the agent opens this name
constexpr uint32_t kSession = 9;
constexpr int kStreamBatch = 64;

struct Session {
  testing::BenchSession bench;
  std::unique_ptr<testing::TestOwner> owner;
  std::unique_ptr<ChannelConnection> connection;
  platform::ChildProcess agent;
  int rawFd = -1;

  std::mutex mu;
  std::condition_variable cv;
  uint64_t replies = 0;
};

Session* gSession = nullptr;

bool StartSession(Session* s) {
  if (!s->bench.Start("kyx_mainbench_", PCOIP_VCHAN_LIBRARY, kSession)) return false;
  VChanInterface table;
  std::memcpy(&table, s->bench.host()->Table(), sizeof(table));
  s->owner = std::make_unique<testing::TestOwner>(PCoIPVChanAPI::FromTable(table, kSession));
  s->owner->onMessage = [s](std::unique_ptr<ChannelCtx>) {
    std::lock_guard<std::mutex> lock(s->mu);
    ++s->replies;
    s->cv.notify_all();
  };
  s->connection =
      std::make_unique<ChannelConnection>(s->owner.get(), kChannelName, kConnectionTypeVChan);
  s->connection->Init("");
  std::vector<std::string> argv = {MAIN_CHANNEL_AGENT, s->bench.StatusPath(), "bench",
                                   s->bench.RawPath()};
  if (!s->bench.Spawn(argv, &s->agent)) return false;
  s->rawFd = s->bench.AcceptRaw();
  if (s->rawFd < 0) return false;
  if (!s->connection->Connect(kChannelName, vchan::kCfgPrioMed | vchan::kCfgGenRecvRdy, 1)) {
    return false;
  }
  return s->owner->WaitChannelState(kChannelStateConnected);
}

void StopSession(Session* s) {
  if (s->connection) {
    s->connection->Send(testing::MakeMessage(testing::kCmdQuit, 0, {}));
    s->agent.Wait(10000);
    s->connection->CloseChannel(1, 0);
    s->connection->Shutdown();
    s->connection.reset();
  }
  if (s->rawFd >= 0) close(s->rawFd);
  s->agent.Wait(10000);
  s->owner.reset();
  s->bench.Stop();
}

// Waits until `count` replies have arrived in all.
void WaitReplies(Session* s, uint64_t count) {
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->replies >= count; });
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  Session* s = gSession;
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  uint32_t seq = 0;
  for (auto _ : state) {
    uint64_t want;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      want = s->replies + 1;
    }
    s->connection->Send(testing::MakeMessage(testing::kCmdData, seq++, payload));
    WaitReplies(s, want);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

void BM_RawRoundTrip(benchmark::State& state) {
  Session* s = gSession;
  std::vector<uint8_t> message(static_cast<size_t>(state.range(0)) + 1, 0xAB);
  message[0] = 'P';
  std::vector<uint8_t> back(message.size());
  uint32_t length = static_cast<uint32_t>(message.size());
  for (auto _ : state) {
    testing::WriteFull(s->rawFd, &length, sizeof(length));
    testing::WriteFull(s->rawFd, message.data(), message.size());
    uint32_t got = 0;
    testing::ReadFull(s->rawFd, &got, sizeof(got));
    testing::ReadFull(s->rawFd, back.data(), got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_RawRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

// One-way: a batch of messages, then one synchronising request whose reply
// says the agent has taken them all.
void BM_ChannelStream(benchmark::State& state) {
  Session* s = gSession;
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xCD);
  uint32_t seq = 0;
  for (auto _ : state) {
    uint64_t want;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      want = s->replies + 1;
    }
    for (int i = 0; i < kStreamBatch; ++i) {
      s->connection->Send(testing::MakeMessage(testing::kCmdAgent, seq++, payload));
    }
    s->connection->Send(testing::MakeMessage(testing::kCmdSync, seq++, {}));
    WaitReplies(s, want);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBatch * state.range(0));
}
BENCHMARK(BM_ChannelStream)->Arg(64)->Arg(65536)->UseRealTime();

void BM_RawStream(benchmark::State& state) {
  Session* s = gSession;
  std::vector<uint8_t> message(static_cast<size_t>(state.range(0)) + 1, 0xCD);
  message[0] = 'S';
  uint32_t length = static_cast<uint32_t>(message.size());
  uint8_t sync[5];
  uint32_t one = 1;
  std::memcpy(sync, &one, 4);
  sync[4] = 'Y';
  for (auto _ : state) {
    for (int i = 0; i < kStreamBatch; ++i) {
      testing::WriteFull(s->rawFd, &length, sizeof(length));
      testing::WriteFull(s->rawFd, message.data(), message.size());
    }
    testing::WriteFull(s->rawFd, sync, sizeof(sync));
    uint8_t answer[5];
    testing::ReadFull(s->rawFd, answer, sizeof(answer));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBatch * state.range(0));
}
BENCHMARK(BM_RawStream)->Arg(64)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace kyx

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kyx::Session session;
  kyx::gSession = &session;
  if (!kyx::StartSession(&session)) {
    std::fprintf(stderr, "main_channel_bench: cannot set up the session\n");
    kyx::StopSession(&session);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kyx::StopSession(&session);
  return 0;
}
