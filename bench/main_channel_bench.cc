// Round-trip latency and one-way throughput of the main channel between two
// processes (this one on the client host's table, main_channel_agent on
// libpcoip_vchan.so), beside a plain Unix-socket ping-pong and stream of the
// same payloads between the same two processes. The JEX road runs the same
// messages over JEX (this process on the display client's table,
// jex_main_channel_agent on libkyxjex.so, both sending without blocking).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/jex_loader.h"
#include "backends/jex_vchan_manager.h"
#include "backends/jex_vchan_table.h"
#include "backends/pcoip_vchan_loader.h"
#include "bench/support/hop_counters.h"
#include "bench/support/process_cpu.h"
#include "channel/channel_connection.h"
#include "hosts/jex/client_host.h"
#include "hosts/pcoip/client_host.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "tests/main_channel/test_owner.h"
#include "tests/support/agent_start.h"
#include "tests/support/bench_session.h"

namespace kyx {
namespace {

// Brings up two sessions before any benchmark runs, one on each channel road, and leaves them in
// the globals gSession and gJex for the benchmark functions. A channel benchmark sends through a
// ChannelConnection, then blocks until the owner's onMessage callback, which counts replies under
// the session's mutex, has raised the count to a target read before the send. The raw benchmarks
// talk to the first session's agent over rawFd with plain blocking reads and writes. Teardown
// sends the quit message while the channel still exists, then releases the connection before the
// owner it points to.
constexpr char kChannelName[] = "RPC#main";  // the agent opens this name
constexpr uint32_t kSession = 9;
// Messages per iteration of the stream benchmarks. The byte totals multiply by it: at 65536 bytes
// one iteration counts 64 * 65536 = 4194304 bytes.
constexpr int kStreamBatch = 64;

// The connection is built on the raw pointer of owner, so it has to be released first; StopSession
// keeps that order.
struct Session {
  testing::BenchSession bench;
  std::unique_ptr<testing::TestOwner> owner;
  std::unique_ptr<ChannelConnection> connection;
  platform::ChildProcess agent;
  int rawFd = -1;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It is not reset between benchmarks, so a waiter compares it with a target
  // derived from its current value, not with a fixed number.
  uint64_t replies = 0;
};

Session* gSession = nullptr;

// The JEX road: the display client's host in this process, the agent child
// on libkyxjex.so.
struct JexSession {
  std::string folder;
  std::unique_ptr<jex::JexClientHost> host;
  PCoIPVChanAPI record{};
  uint32_t listener = 0;
  // Atomic because the connect callback raises it while StartJexSession polls it without taking
  // mu.
  std::atomic<int> peerOpens{0};
  std::unique_ptr<testing::TestOwner> owner;
  std::unique_ptr<ChannelConnection> connection;
  platform::ChildProcess agent;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t replies = 0;
};

JexSession* gJex = nullptr;

// Gives GetApi the signature that jex_vchan_get_interface expects. The cast joins two separate
// types named JexApiTable and relies on their having the same layout.
uint32_t HostApi(void*, JexApiTable* table) {
  return jex::JexClientHost::GetApi(nullptr, reinterpret_cast<::JexApiTable*>(table));
}

// Installed as the plugin lookup, so that it answers yes for the benchmark's own channel name and
// no for others. The name must not be null, since strcmp reads it.
bool MainChannelOnly(const char* name) {
  return std::strcmp(name, kChannelName) == 0;
}

// The context is the JexSession passed at registration. Other events leave the counter alone, so
// it tells that a peer has opened at some time, not that one is open now.
void OnJexConnect(void* context, uint32_t, int32_t event, void*) {
  if (event == vchan::kConnectEventOpen) ++static_cast<JexSession*>(context)->peerOpens;
}

// The steps depend on their order: the session folder and the registry value are set before the
// host starts, and the connect listener is registered before the agent is spawned, so its open
// event cannot slip by. A false return can leave the session half built; the caller still hands it
// to StopJexSession, which tests the connection, listener, host and folder before using them.
bool StartJexSession(JexSession* s) {
  char pattern[] = "/tmp/kyx_jexbench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  s->folder = pattern;
  // The last argument replaces a value inherited from the environment, so the run works in its own
  // new folder.
  setenv("KYX_JEX_SESSION_DIR", s->folder.c_str(), 1);
  unsetenv("KYX_JEX_FLURN_SESSION");
  platform::RegistryKey key;
  if (platform::RegistryKey::Create(platform::RegistryRoot::kMachine, kJexLibraryKey,
                                    platform::kKeyAllAccess, &key) != platform::kErrorSuccess) {
    return false;
  }
  std::u16string wide;
  platform::Utf8ToUtf16(JEX_LIBRARY, &wide);
  // Room for the UTF-16 text and a two-byte terminator. A path of 20 code units gives (20 + 1) * 2
  // = 42 bytes; the copy fills the first 40 and the zeros left over end the string.
  std::vector<uint8_t> bytes((wide.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
  if (key.SetValue("", platform::kRegSz, bytes) != platform::kErrorSuccess) return false;
  s->host = std::make_unique<jex::JexClientHost>(jex::JexClientHost::Options{});
  std::string error;
  if (!s->host->Start(&error)) return false;
  VChanInterface* table = jex_vchan_get_interface(nullptr, HostApi);
  if (table == nullptr) return false;
  s->record = PCoIPVChanAPI::FromTable(*table, 0xFFFFFFFFu);
  JexVchanManager::SetPluginLookup(MainChannelOnly);
  s->host->ConnectSession();
  if (CallVChanRegisterConnectCback(&s->record, "", OnJexConnect, s, &s->listener) != 0) {
    return false;
  }
  s->owner = std::make_unique<testing::TestOwner>(s->record, 1);
  // The content of the message is ignored and it is freed on return; its arrival alone releases a
  // waiter. The count changes under the mutex, so a waiter cannot miss it between testing its
  // condition and going to sleep.
  s->owner->onMessage = [s](std::unique_ptr<ChannelCtx>) {
    std::lock_guard<std::mutex> lock(s->mu);
    ++s->replies;
    s->cv.notify_all();
  };
  // Nothing in this function creates the last path, because the JEX road has no raw benchmark
  // beside it.
  std::vector<std::string> argv = {JEX_MAIN_CHANNEL_AGENT, s->folder + "/status", "bench",
                                   s->folder + "/no-raw-peer"};
  if (platform::ChildProcess::Spawn(argv, {}, &s->agent) != platform::kErrorSuccess) return false;
  // Allows 3000 * 10 ms, about 30 seconds plus the polling overhead, for the agent to open its
  // side. Connect is tried only after that.
  for (int i = 0; i < 3000 && s->peerOpens.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (s->peerOpens.load() == 0) return false;
  s->connection =
      std::make_unique<ChannelConnection>(s->owner.get(), kChannelName, kConnectionTypeVChan);
  s->connection->Init(kChannelName);
  if (!s->connection->Connect(kChannelName, vchan::kCfgPrioMed | vchan::kCfgGenRecvRdy, 1)) {
    return false;
  }
  // A true result from Connect is not yet taken as a usable channel; the benchmarks may send once
  // the owner has seen the connected state.
  return s->owner->WaitChannelState(kChannelStateConnected);
}

// Quit goes out first, while the channel can still carry it, and the agent gets time to leave
// before this side closes. The listener is removed before the host stops.
void StopJexSession(JexSession* s) {
  if (s->connection) {
    s->connection->Send(testing::MakeMessage(testing::kCmdQuit, 0, {}));
    s->agent.Wait(10000);
    s->connection->CloseChannel(1, 0);
    s->connection->Shutdown();
    s->connection.reset();
  }
  // When no connection was made, for example because the peer never opened, this is the only wait
  // for the agent.
  s->agent.Wait(10000);
  s->owner.reset();
  if (s->listener != 0) CallVChanUnregisterConnectCback(&s->record, s->listener);
  if (s->host) s->host->Stop();
  if (!s->folder.empty()) {
    std::string cmd = "rm -rf '" + s->folder + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
}

// One message is in flight at a time. The factor 2 in the byte total counts the payload in both
// directions, which relies on the reply being as long as the request.
void JexRoundTrip(benchmark::State& state) {
  JexSession* s = gJex;
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  uint32_t seq = 0;
  for (auto _ : state) {
    uint64_t want;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      // Read before the send, so a reply that comes in before the wait starts already satisfies
      // the condition. With 7 replies so far the target is 8.
      want = s->replies + 1;
    }
    s->connection->Send(testing::MakeMessage(testing::kCmdData, seq++, payload));
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait(lock, [&] { return s->replies >= want; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

// An iteration sends 65 messages but waits for a single further reply. That relies on the agent
// answering kCmdSync and leaving the kCmdAgent messages unanswered; otherwise the wait would end
// early.
void JexStream(benchmark::State& state) {
  JexSession* s = gJex;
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
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait(lock, [&] { return s->replies >= want; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBatch * state.range(0));
}

// The agent is spawned before AcceptRaw, which needs it to connect to the raw path, and the raw
// link is in place before the channel connects.
bool StartSession(Session* s) {
  if (!s->bench.Start("kyx_mainbench_", PCOIP_VCHAN_LIBRARY, kSession)) return false;
  VChanInterface table;
  // A byte copy into the type that FromTable takes. The host's table must have the same layout and
  // at least this size.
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
  // Closed before the second wait, so an agent still reading the raw socket can see the end of the
  // stream and leave.
  if (s->rawFd >= 0) close(s->rawFd);
  s->agent.Wait(10000);
  s->owner.reset();
  s->bench.Stop();
}

// Waits until `count` replies have arrived in all.
void WaitReplies(Session* s, uint64_t count) {
  // The wait has no time limit, so the caller must have sent something the agent answers. The
  // condition is tested again after each wake-up, which covers spurious ones.
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->replies >= count; });
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  Session* s = gSession;
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  uint32_t seq = 0;
  bench::TwoProcessCpu cpu(static_cast<pid_t>(s->agent.pid()));
  for (auto _ : state) {
    uint64_t want;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      want = s->replies + 1;
    }
    s->connection->Send(testing::MakeMessage(testing::kCmdData, seq++, payload));
    WaitReplies(s, want);
  }
  // The second argument is the amount of work in the unit the counter names: round trips here, MiB
  // in the stream benchmarks.
  cpu.Report(state, static_cast<double>(state.iterations()), "cpu_us_per_rt");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

// The same round trip with every hand-off marked (bench/support/hop_counters.h):
// where its time goes, hop by hop.
void BM_ChannelRoundTripHops(benchmark::State& state) {
  Session* s = gSession;
  // SkipWithError does not leave the function, so the return is needed to keep the loop from
  // running without a record.
  if (!platform::hop_trace::IsAttached()) {
    state.SkipWithError("no hop record");
    return;
  }
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  uint32_t seq = 0;
  bench::HopCounters hops;
  for (auto _ : state) {
    uint64_t want;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      want = s->replies + 1;
    }
    // The target is read before this mark, so taking the mutex for it stays outside the measured
    // trip.
    hops.Begin();
    s->connection->Send(testing::MakeMessage(testing::kCmdData, seq++, payload));
    WaitReplies(s, want);
    hops.End();
  }
  hops.Report(state);
}
BENCHMARK(BM_ChannelRoundTripHops)->Arg(64)->UseRealTime();

void BM_RawRoundTrip(benchmark::State& state) {
  Session* s = gSession;
  // One byte more than the payload, for the leading letter. A range of 64 therefore sends a length
  // field of 65, while the byte total still counts 64.
  std::vector<uint8_t> message(static_cast<size_t>(state.range(0)) + 1, 0xAB);
  message[0] = 'P';
  std::vector<uint8_t> back(message.size());
  uint32_t length = static_cast<uint32_t>(message.size());
  bench::TwoProcessCpu cpu(static_cast<pid_t>(s->agent.pid()));
  for (auto _ : state) {
    // The length goes out in the machine's own byte order, which suits two processes on one host.
    testing::WriteFull(s->rawFd, &length, sizeof(length));
    testing::WriteFull(s->rawFd, message.data(), message.size());
    uint32_t got = 0;
    testing::ReadFull(s->rawFd, &got, sizeof(got));
    // The buffer is as large as the request, so the reply must not be longer than what was sent.
    testing::ReadFull(s->rawFd, back.data(), got);
  }
  cpu.Report(state, static_cast<double>(state.iterations()), "cpu_us_per_rt");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_RawRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

// One-way: a batch of messages, then one synchronising request whose reply
// says the agent has taken them all.
void BM_ChannelStream(benchmark::State& state) {
  Session* s = gSession;
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xCD);
  uint32_t seq = 0;
  bench::TwoProcessCpu cpu(static_cast<pid_t>(s->agent.pid()));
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
  // With 1048576 bytes to the MiB, an iteration at 65536 bytes is 4 MiB of work. The empty sync
  // message adds nothing.
  cpu.Report(state,
             static_cast<double>(state.iterations()) * kStreamBatch * state.range(0) / bench::kMiB,
             "cpu_us_per_MiB");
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
  // A whole frame built by hand: a four-byte length of 1, then the one-byte body. It goes out in a
  // single write.
  std::memcpy(sync, &one, 4);
  sync[4] = 'Y';
  bench::TwoProcessCpu cpu(static_cast<pid_t>(s->agent.pid()));
  for (auto _ : state) {
    for (int i = 0; i < kStreamBatch; ++i) {
      testing::WriteFull(s->rawFd, &length, sizeof(length));
      testing::WriteFull(s->rawFd, message.data(), message.size());
    }
    testing::WriteFull(s->rawFd, sync, sizeof(sync));
    // The answer must be exactly five bytes, or the next iteration would start reading in the
    // middle of a frame. Its content is not looked at.
    uint8_t answer[5];
    testing::ReadFull(s->rawFd, answer, sizeof(answer));
  }
  cpu.Report(state,
             static_cast<double>(state.iterations()) * kStreamBatch * state.range(0) / bench::kMiB,
             "cpu_us_per_MiB");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBatch * state.range(0));
}
BENCHMARK(BM_RawStream)->Arg(64)->Arg(65536)->UseRealTime();

void BM_JexRoundTrip(benchmark::State& state) {
  JexRoundTrip(state);
}
BENCHMARK(BM_JexRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

void BM_JexStream(benchmark::State& state) {
  JexStream(state);
}
BENCHMARK(BM_JexStream)->Arg(64)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace kyx

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both sessions live on main's stack and the globals merely point to them, so no benchmark may
  // run outside this function's lifetime.
  kyx::Session session;
  kyx::gSession = &session;
  if (!kyx::StartSession(&session)) {
    std::fprintf(stderr, "main_channel_bench: cannot set up the session\n");
    kyx::StopSession(&session);
    return 1;
  }
  kyx::JexSession jex;
  kyx::gJex = &jex;
  if (!kyx::StartJexSession(&jex)) {
    std::fprintf(stderr, "main_channel_bench: cannot set up the JEX session\n");
    // The JEX session started second and is stopped first, here as at the normal end.
    kyx::StopJexSession(&jex);
    kyx::StopSession(&session);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kyx::StopJexSession(&jex);
  kyx::StopSession(&session);
  return 0;
}
