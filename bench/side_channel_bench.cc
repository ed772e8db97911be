// Throughput and round trip of a PCoIP side channel between two processes
// (this one the client end on the client host's table, side_channel_agent
// the agent end on libpcoip_vchan.so), beside a plain Unix-socket stream and
// ping-pong of the same payloads between the same two processes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_main.h"
#include "channel/channel_ctx.h"
#include "channel/variant.h"
#include "platform/process.h"
#include "sidechannel/side_channel_connection.h"
#include "sidechannel/testing/loopback_vchan.h"
#include "tests/side_channel/side_channel_messages.h"
#include "tests/support/agent_start.h"
#include "tests/support/bench_session.h"

namespace kyx {
namespace {

constexpr uint32_t kSession = 11;
// With 65536-byte payloads, one iteration of either stream benchmark moves 64 * 65536 bytes, 4
// MiB, in one direction.
constexpr int kStreamBatch = 64;

// State shared by the set-up, the benchmarks and the receive callback. mu guards replies alone;
// next is changed without it, so contexts must be built on one thread at a time.
struct Session {
  testing::BenchSession bench;
  std::unique_ptr<testing::RecordingChannel> channel;
  RCPtr<SideChannelConnection> connection;
  platform::ChildProcess agent;
  int rawFd = -1;
  std::mutex mu;
  std::condition_variable cv;
  // Running total over the whole session, not reset between benchmarks, so each wait is for a
  // value relative to the count before it.
  uint64_t replies = 0;
  uint32_t next = 1;
};

// Benchmark functions receive just a State, so this pointer is how they reach the session that
// main owns.
Session* gSession = nullptr;

// Each call takes a fresh request id from next, starting at 1. The const_cast is there because the
// blob's data pointer is not const.
ChannelCtx* Blob(Session* s, uint32_t command, const std::vector<uint8_t>& bytes) {
  auto* context = new ChannelCtx();
  context->SetType(kCtxTypeRequest);
  context->SetObjectAndRequestId(testing::kSideChannelTestObject, s->next++);
  context->SetCommand(command);
  RpcBlob blob{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
  context->AppendParam(Variant(&blob));
  return context;
}

bool StartSession(Session* s) {
  if (!s->bench.Start("kyx_sidebench_", PCOIP_VCHAN_LIBRARY, kSession)) return false;
  std::vector<std::string> argv = {SIDE_CHANNEL_AGENT, s->bench.StatusPath(), "bench",
                                   s->bench.RawPath()};
  if (!s->bench.Spawn(argv, &s->agent)) return false;
  s->rawFd = s->bench.AcceptRaw();
  if (s->rawFd < 0) return false;
  std::string line, name;
  SharedSecret secret;
  // The agent may not have created or filled the status file yet. A missing or empty file gives an
  // empty line, and the loop tries again after 10 ms, up to 2000 times, so for at least 20
  // seconds.
  for (int i = 0; i < 2000; ++i) {
    FILE* f = std::fopen(s->bench.StatusPath().c_str(), "r");
    char buffer[256] = {};
    if (f != nullptr) {
      if (std::fgets(buffer, sizeof buffer, f) == nullptr) buffer[0] = '\0';
      std::fclose(f);
    }
    line = buffer;
    if (testing::ParseReadyLine(line, &name, &secret)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (name.empty()) return false;
  s->channel = std::make_unique<testing::RecordingChannel>(3);
  s->channel->keepReceived = false;
  // Installed before Connect so that no reply goes uncounted. The count changes under mu before
  // the notify, so a waiter cannot check the old count and then sleep through the wake-up.
  s->channel->onReceive = [s](ChannelCtx*) {
    std::lock_guard<std::mutex> lock(s->mu);
    ++s->replies;
    s->cv.notify_all();
  };
  s->channel->SetSharedSecret(secret);
  VChanInterface table;
  std::memcpy(&table, s->bench.host()->Table(), sizeof(table));
  PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(table, kSession);
  s->connection =
      CreateSideChannelConnection(s->channel.get(), testing::kSideChannelTestName, "RPC#sidechan",
                                  kSideChannelPcoip, 0x8, &record, nullptr, nullptr);
  // Handles, open configuration and the name from the agent's ready line are all set before
  // Connect. The object handle is the one Blob puts in its requests.
  s->connection->SetSideChannelHandle(4);
  s->connection->SetObjectHandle(testing::kSideChannelTestObject);
  s->connection->SetOpenConfig(kSideChannelCfgPrioMedEvent);
  s->connection->SetPcoipName(name);
  if (!s->connection->Connect() || !s->connection->SendSharedSecret(&secret)) return false;
  WipeSecret(&secret);
  // Success is reported once the channel has recorded a connection, so that the benchmarks do not
  // start on a side channel still being set up.
  return s->channel->WaitFor([](testing::RecordingChannel& c) { return !c.connected.empty(); },
                             30000);
}

// Copes with a session that was only partly started. Both transports are closed before the wait
// for the agent, and the connection is dropped before the channel because it was created with a
// raw pointer to it.
void StopSession(Session* s) {
  if (s->connection != nullptr) s->connection->Close();
  if (s->rawFd >= 0) close(s->rawFd);
  s->agent.Wait(10000);
  s->connection = nullptr;
  s->channel.reset();
  s->bench.Stop();
}

// The count is tested before sleeping, so a reply that arrived between Send and this call ends the
// wait at once.
void WaitReplies(Session* s, uint64_t count) {
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->replies >= count; });
}

uint64_t Replies(Session* s) {
  std::lock_guard<std::mutex> lock(s->mu);
  return s->replies;
}

void BM_SideChannelRoundTrip(benchmark::State& state) {
  Session* s = gSession;
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  for (auto _ : state) {
    // Read before Send: with 7 replies so far, want is 8. Read afterwards, the count might already
    // include this reply, and the wait would be for a ninth.
    uint64_t want = Replies(s) + 1;
    s->connection->Send(Blob(s, testing::kBenchEcho, payload));
    WaitReplies(s, want);
  }
  // Payload is counted in both directions, 128 bytes per iteration for Arg(64).
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
// The thread sleeps while the reply is on its way, so CPU time would leave out most of the round
// trip.
BENCHMARK(BM_SideChannelRoundTrip)->Arg(64)->UseRealTime();

void BM_RawRoundTrip(benchmark::State& state) {
  Session* s = gSession;
  // One byte longer than the payload for the leading tag: Arg(64) sends a length of 65, then 'P'
  // and 64 bytes. Tag and length are left out of the bytes reported, as framing is for the side
  // channel.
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
BENCHMARK(BM_RawRoundTrip)->Arg(64)->UseRealTime();

// One way: a batch of MiniRPC blobs, then one request whose reply says the
// agent has taken them all.
void BM_SideChannelStream(benchmark::State& state) {
  Session* s = gSession;
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xCD);
  const std::vector<uint8_t> none;
  for (auto _ : state) {
    // Just one more reply is expected for the whole batch, from the sync request. A reply to a
    // stream blob would end the wait too early.
    uint64_t want = Replies(s) + 1;
    for (int i = 0; i < kStreamBatch; ++i) {
      s->connection->Send(Blob(s, testing::kBenchStream, payload));
    }
    s->connection->Send(Blob(s, testing::kBenchSync, none));
    WaitReplies(s, want);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBatch * state.range(0));
}
BENCHMARK(BM_SideChannelStream)->Arg(65536)->UseRealTime();

void BM_RawStream(benchmark::State& state) {
  Session* s = gSession;
  std::vector<uint8_t> message(static_cast<size_t>(state.range(0)) + 1, 0xCD);
  message[0] = 'S';
  uint32_t length = static_cast<uint32_t>(message.size());
  // Framed like the data messages: a four-byte length of 1 in host byte order, then the tag 'Y'.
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
    // Without waiting for this answer, the loop would time writes into the socket buffer rather
    // than their arrival at the agent.
    testing::ReadFull(s->rawFd, answer, sizeof(answer));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBatch * state.range(0));
}
BENCHMARK(BM_RawStream)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace kyx

int main(int argc, char** argv) {
  // Lives in main so that it outlasts the benchmarks and the stop callback, which use it by
  // pointer and reference.
  kyx::Session session;
  kyx::gSession = &session;
  return kyx::bench::RunBenchmarksBetween(
      argc, argv, "side_channel_bench", [&] { return kyx::StartSession(&session); },
      [&] { kyx::StopSession(&session); });
}
