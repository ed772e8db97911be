// A channel object's invoke -> reply round trip and its one-way request
// rate between two processes (this one a client Channel on the client
// host's table, endpoint_agent a Channel on libpcoip_vchan.so), beside a
// plain Unix-socket ping-pong and stream of the same payload bytes between
// the same two processes, in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "bench/support/bench_main.h"
#include "bench/support/hop_counters.h"
#include "bench/support/process_cpu.h"
#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "hosts/pcoip/client_host.h"
#include "platform/hop_trace.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/waitable.h"
#include "tests/channel_endpoint/endpoint_protocol.h"
#include "tests/support/agent_start.h"
#include "tests/support/bench_session.h"
#include "tests/support/message_pump.h"

namespace kyx {
namespace {

using namespace endpoint_test;

// One session is shared by the benchmarks through gSession: a channel in this process, a child
// process whose object pairs with the echo object, and a raw socket to the same child. Finished
// requests are counted in gCompleted; a benchmark works out the count it needs before sending,
// then pumps messages until it is reached. The raw runs send length-prefixed messages of the same
// payload size over the socket. The session must be connected before the first benchmark and is
// taken apart after the last.
constexpr uint32_t kSession = 11;
// Messages per iteration of the stream runs, which spreads the cost of the one closing round trip
// over 64 messages.
constexpr int kStreamBatch = 64;

// Filled step by step by StartSession; a null echo or channel and a rawFd of -1 tell StopSession
// which steps were not reached. The echo object is ended through the channel, not deleted here.
struct Session {
  testing::BenchSession bench;
  std::unique_ptr<Channel> channel;
  ChannelObj* echo = nullptr;
  platform::ChildProcess agent;
  int rawFd = -1;
};
Session* gSession = nullptr;

// Grows over the whole run and is not reset, so waits are relative to its value before the send.
// It is a plain int because the requests counted here complete on the owner thread; the bulk
// sender below has its own counter.
int gCompleted = 0;
void OnDone(void*, uint32_t, void*) {
  ++gCompleted;
}
// An abort counts as a completion too, so a wait ends when a request is dropped instead of running
// into its timeout.
void OnAbort(void*, uint32_t, bool, uint32_t) {
  ++gCompleted;
}
constexpr _KYXRPC_RequestCallback kCallback{1, &OnDone, &OnAbort};

// Takes an absolute count: with gCompleted at 10 and one request to send, the caller passes 11. It
// returns at once if the count is already reached. The deadline is checked between pumps, so it
// can be overrun by one pump.
bool PumpUntilCompleted(int count, int ms = 60000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (gCompleted < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    testing::PumpMessages(100);
  }
  return true;
}

// A context that was accepted belongs to the channel; a refused one is still ours and is deleted.
// The benchmarks ignore the result, because a request that was not sent shows up as a wait that
// times out.
bool Invoke(uint32_t command, const Variant* param, bool oneWay) {
  ChannelCtx* context = gSession->echo->CreateContext();
  context->SetCommand(command);
  if (param != nullptr) context->AppendParam(*param);
  // The callback is passed for one-way requests as well, which lets BM_ObjectOneWay count its
  // batch.
  if (oneWay) context->SetOps(kCtxOpNoReply, Variant(1u));
  if (gSession->echo->SendContextAsRequest(context, &kCallback, nullptr)) return true;
  delete context;
  return false;
}

// Returns false at the first step that fails and leaves what was built in the session, where
// StopSession can find it.
bool StartSession(Session* s) {
  if (!s->bench.Start("kyx_endpointbench_", PCOIP_VCHAN_LIBRARY, kSession)) return false;
  VChanInterface table;
  std::memcpy(&table, s->bench.host()->Table(), sizeof(table));
  PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(table, kSession);
  Channel::Channel_Init(&record, nullptr);
  s->channel = std::make_unique<Channel>("endpoint-bench");
  if (!s->channel->Init(kChannelName, 0) || s->channel->ThreadInitialize() == 0) return false;

  std::vector<std::string> argv = {ENDPOINT_AGENT, s->bench.StatusPath(), "bench",
                                   s->bench.RawPath()};
  if (!s->bench.Spawn(argv, &s->agent)) return false;
  // Must follow the spawn: the agent gets the raw path on its command line and is the side that
  // connects.
  s->rawFd = s->bench.AcceptRaw();
  if (s->rawFd < 0 || !s->channel->Create()) return false;
  _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
  if (!s->channel->CreateChannelObject(kEchoObject, &sink, nullptr, kScOptAnyThread, &s->echo)) {
    return false;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Creating the object is not enough, since the peer has to pair with it before requests can be
  // echoed. The loop pumps because this thread has to handle the messages that bring the state
  // forward.
  while (s->echo->GetObjectState() != kObjStateConnected) {
    if (std::chrono::steady_clock::now() > until) return false;
    testing::PumpMessages(10);
  }
  return true;
}

// Works on a session that was only partly started. The agent is asked to quit first, while the
// echo object still works, and the channel goes before the bench whose host table it was set up
// with.
void StopSession(Session* s) {
  if (s->echo != nullptr) {
    int want = gCompleted + 1;
    // Waits for an answer only if the request went out; otherwise the count would not move and the
    // full ten seconds would pass.
    if (Invoke(kCmdQuit, nullptr, false)) PumpUntilCompleted(want, 10000);
    s->agent.Wait(10000);
    s->channel->DestroyChannelObject(kEchoObject, true);
  }
  if (s->rawFd >= 0) close(s->rawFd);
  if (s->channel) {
    s->channel->Close();
    s->channel->Stop();
    s->channel->ThreadUninitialize();
    s->channel.reset();
  }
  // Covers a start that failed after the spawn but before the echo object existed, where the wait
  // above was skipped.
  s->agent.Wait(10000);
  s->bench.Stop();
}

Variant Payload(int64_t size, uint8_t fill) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size), fill);
  RpcBlob blob{static_cast<uint32_t>(size), bytes.data()};
  return Variant(&blob);
}

// Invoke -> the peer's object echoes the blob -> done callback on this
// (the owner) thread.
void BM_ObjectRoundTrip(benchmark::State& state) {
  Variant payload = Payload(state.range(0), 0xAB);
  bench::TwoProcessCpu cpu(static_cast<pid_t>(gSession->agent.pid()));
  for (auto _ : state) {
    int want = gCompleted + 1;
    Invoke(kCmdEcho, &payload, false);
    if (!PumpUntilCompleted(want)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  cpu.Report(state, static_cast<double>(state.iterations()), "cpu_us_per_rt");
  // Counted twice because the payload travels both ways: an argument of 65536 gives 131072 bytes
  // per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
// Real time is used because this thread spends much of a round trip waiting for the other process,
// which its own CPU time would not show.
BENCHMARK(BM_ObjectRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

// The same round trip with every hand-off marked (bench/support/hop_counters.h):
// where its time goes, hop by hop.
void BM_ObjectRoundTripHops(benchmark::State& state) {
  if (!platform::hop_trace::IsAttached()) {
    state.SkipWithError("no hop record");
    return;
  }
  Variant payload = Payload(state.range(0), 0xAB);
  bench::HopCounters hops;
  for (auto _ : state) {
    int want = gCompleted + 1;
    hops.Begin();
    Invoke(kCmdEcho, &payload, false);
    if (!PumpUntilCompleted(want)) {
      state.SkipWithError("no reply");
      break;
    }
    hops.End();
  }
  hops.Report(state);
}
BENCHMARK(BM_ObjectRoundTripHops)->Arg(64)->UseRealTime();

// 64-byte round trips on the echo object while another dispatcher thread of
// the same channel sends one-way requests of a 63 MiB blob (the largest that
// fits one frame), one after the other; Arg 0 runs them alone for the
// comparison. The blob is encoded outside the channel lock, so the small
// calls wait for the bytes ahead of them on the wire only, not for the
// encode.
void BM_SmallCallsBesideLargeBlob(benchmark::State& state) {
  // Shared by both threads, hence atomic. The counter named done inside the thread is a plain int,
  // as it relies on its callbacks running while that same thread pumps.
  std::atomic<bool> stop{false};
  std::atomic<int> blobs{0};
  std::thread bulk;
  if (state.range(0) != 0) {
    bulk = std::thread([&] {
      Channel* channel = gSession->channel.get();
      // This thread joins the channel itself and creates its own object, so its completions are
      // not mixed into gCompleted.
      if (channel->ThreadInitialize() == 0) return;
      _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
      ChannelObj* object = nullptr;
      if (channel->CreateChannelObject(kAgentExtraObject, &sink, nullptr, 0, &object)) {
        // A run after the first makes the object again: the peer pairs
        // with it once it has heard of it.
        for (int i = 0; i < 1000 && object->GetObjectState() != kObjStateConnected; ++i) {
          testing::PumpMessages(5);
        }
        // Built once, 63 x 1048576 = 66060288 bytes, and appended to each request, so filling the
        // blob is not repeated.
        Variant big = Payload((63 << 20), 0xEE);
        int done = 0;
        _KYXRPC_RequestCallback callback{
            1, [](void* d, uint32_t, void*) { ++*static_cast<int*>(d); },
            [](void* d, uint32_t, bool, uint32_t) { ++*static_cast<int*>(d); }};
        while (!stop.load()) {
          ChannelCtx* context = object->CreateContext();
          context->SetCommand(kCmdCount);
          context->AppendParam(big);
          context->SetOps(kCtxOpNoReply, Variant(1u));
          // One more than the completions so far, so a single blob is under way at a time.
          int want = done + 1;
          if (!object->SendContextAsRequest(context, &callback, &done)) {
            delete context;
            break;
          }
          while (done < want && !stop.load()) testing::PumpMessages(5);
          // Counted even when stop cut the wait short. With 4 done and a fifth sent, blobs becomes
          // 5 and the loop below pumps until done is 5 too. Without that, a late callback would
          // write to done after it had gone out of scope.
          ++blobs;
        }
        while (done < blobs.load()) testing::PumpMessages(5);
        channel->DestroyChannelObject(kAgentExtraObject, true);
      }
      channel->ThreadUninitialize();
    });
  }
  Variant payload = Payload(64, 0xAB);
  for (auto _ : state) {
    int want = gCompleted + 1;
    Invoke(kCmdEcho, &payload, false);
    if (!PumpUntilCompleted(want)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  // Reached after a failed wait too, because the loop breaks and does not return. The flag must be
  // set before the join, or the sender would go on, and a thread still joinable at the end of the
  // function would terminate the program.
  stop.store(true);
  if (bulk.joinable()) bulk.join();
  // Read after the join, so it is final. It is 0 for Arg 0, and otherwise shows whether the large
  // requests really ran beside the small ones.
  state.counters["blobs"] = blobs.load();
}
BENCHMARK(BM_SmallCallsBesideLargeBlob)->Arg(0)->Arg(1)->UseRealTime()->MinTime(3.0);

void BM_RawRoundTrip(benchmark::State& state) {
  Session* s = gSession;
  // One byte more than the payload, for the command letter in front: 64 bytes of payload make a
  // length of 65 and 69 bytes on the socket with the prefix.
  std::vector<uint8_t> message(static_cast<size_t>(state.range(0)) + 1, 0xAB);
  message[0] = 'P';
  std::vector<uint8_t> back(message.size());
  uint32_t length = static_cast<uint32_t>(message.size());
  bench::TwoProcessCpu cpu(static_cast<pid_t>(s->agent.pid()));
  for (auto _ : state) {
    testing::WriteFull(s->rawFd, &length, sizeof(length));
    testing::WriteFull(s->rawFd, message.data(), message.size());
    uint32_t got = 0;
    testing::ReadFull(s->rawFd, &got, sizeof(got));
    // Reads as many bytes as the peer announced into a buffer of the sent size, so the echo must
    // not be longer than the message.
    testing::ReadFull(s->rawFd, back.data(), got);
  }
  cpu.Report(state, static_cast<double>(state.iterations()), "cpu_us_per_rt");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_RawRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

// A batch of one-way requests (each completes once its frame is written),
// then one request whose reply says the peer has taken them all.
void BM_ObjectOneWay(benchmark::State& state) {
  Variant payload = Payload(state.range(0), 0xCD);
  bench::TwoProcessCpu cpu(static_cast<pid_t>(gSession->agent.pid()));
  for (auto _ : state) {
    // 64 one-way requests plus the closing one: from a count of 100 the wait ends at 165.
    int want = gCompleted + kStreamBatch + 1;
    for (int i = 0; i < kStreamBatch; ++i) Invoke(kCmdCount, &payload, true);
    Invoke(kCmdStats, nullptr, false);
    if (!PumpUntilCompleted(want)) {
      state.SkipWithError("not completed");
      break;
    }
  }
  // Cost per payload volume, not per call: at 65536 bytes an iteration carries 64 x 65536 bytes,
  // or 4 MiB. The closing request is left out here and in the item count.
  cpu.Report(state,
             static_cast<double>(state.iterations()) * kStreamBatch * state.range(0) / bench::kMiB,
             "cpu_us_per_MiB");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kStreamBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBatch * state.range(0));
}
BENCHMARK(BM_ObjectOneWay)->Arg(64)->Arg(65536)->UseRealTime();

void BM_RawStream(benchmark::State& state) {
  Session* s = gSession;
  std::vector<uint8_t> message(static_cast<size_t>(state.range(0)) + 1, 0xCD);
  message[0] = 'S';
  uint32_t length = static_cast<uint32_t>(message.size());
  uint8_t sync[5];
  uint32_t one = 1;
  // The sync message is a frame of its own: a 4-byte length of 1 in host byte order, then the
  // letter, 5 bytes in all.
  std::memcpy(sync, &one, 4);
  sync[4] = 'Y';
  bench::TwoProcessCpu cpu(static_cast<pid_t>(s->agent.pid()));
  for (auto _ : state) {
    for (int i = 0; i < kStreamBatch; ++i) {
      testing::WriteFull(s->rawFd, &length, sizeof(length));
      testing::WriteFull(s->rawFd, message.data(), message.size());
    }
    testing::WriteFull(s->rawFd, sync, sizeof(sync));
    uint8_t answer[5];
    // The socket keeps order, so the answer to the sync message means the peer has read the batch
    // ahead of it. Without this wait the run would time little more than filling the socket
    // buffer.
    testing::ReadFull(s->rawFd, answer, sizeof(answer));
  }
  cpu.Report(state,
             static_cast<double>(state.iterations()) * kStreamBatch * state.range(0) / bench::kMiB,
             "cpu_us_per_MiB");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kStreamBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBatch * state.range(0));
}
BENCHMARK(BM_RawStream)->Arg(64)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace kyx

// The session lives on this stack frame, which outlasts the benchmarks, and both lambdas refer to
// it. gSession is set before the run because the benchmark functions reach the session through it.
int main(int argc, char** argv) {
  kyx::Session session;
  kyx::gSession = &session;
  return kyx::bench::RunBenchmarksBetween(
      argc, argv, "channel_endpoint_bench", [&] { return kyx::StartSession(&session); },
      [&] { kyx::StopSession(&session); });
}
