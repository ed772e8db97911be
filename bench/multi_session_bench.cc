// One multi-session agent process serving 1, 2 and 4 Flurn sessions beside
// the same number of single-session agent processes (kyx-sample-agent), in
// the same run and against the same jex-clients hosting the sample plugin:
// the aggregate rate of 64-byte echo calls, and for the multi-session
// process the time from a session's connect report (the JEX hub's) to the
// application's onServerThreadStarted on the new server's thread (p50 and
// p99 over display clients linked again and again).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/jex_loader.h"
#include "bench/support/service_bench.h"
#include "hosts/pcoip/testdata/child_process.h"
#include "kyxService.h"
#include "service/multi_server.h"
#include "tests/support/agent_environment.h"

namespace {

using Clock = std::chrono::steady_clock;
using kyx::bench::Percentile;
using kyx::pcoip::testing::ChildProcess;

// Both benchmarks use this count: the servers of the multi-session process loop over it, the
// separate agents get it as --calls, and both iteration times are worked out from it.
constexpr int kCalls = 2000;
constexpr uint32_t kPayload = 64;
// One start is waited for per session and round, so the percentiles rest on about 25, 50 and 100
// samples for 1, 2 and 4 sessions. With 25 samples the p99 is close to the slowest start.
constexpr int kRelinkRounds = 25;

// A private folder, registry and the libraries where the service looks.
kyx::testing::AgentEnvironment& Env() {
  static kyx::testing::AgentEnvironment env;
  // The initializer of a function-local static runs once, so the environment is started by
  // whichever benchmark comes first and shared by the later ones.
  static const bool started = [] {
    kyx::testing::AgentEnvironment::Options options;
    options.pattern = "/tmp/kyx-multibench-XXXXXX";
    options.privLibrary = KYX_PRIV_LIBRARY;
    options.samplePlugin = KYX_SAMPLE_PLUGIN;
    options.jexLibrary = JEX_LIBRARY;
    std::string error;
    if (!env.Start(options, &error)) {
      std::fprintf(stderr, "multi_session_bench: %s\n", error.c_str());
    }
    return true;
  }();
  (void)started;
  return env;
}

std::vector<std::unique_ptr<ChildProcess>> StartDisplayClients(int sessions) {
  std::vector<std::unique_ptr<ChildProcess>> clients;
  // Flurn numbers begin at 1, and each client must print its ready line before the next one is
  // spawned.
  for (int n = 1; n <= sessions; ++n) {
    clients.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        JEX_CLIENT, "--service", KYX_SERVICE_LIBRARY, "--flurn", std::to_string(n)}));
    clients.back()->WaitLine("jex-client: ready flurn=" + std::to_string(n));
  }
  return clients;
}

void StopDisplayClients(std::vector<std::unique_ptr<ChildProcess>>& clients) {
  // Every stdin is closed before the first wait, so the clients shut down side by side and not one
  // after another.
  for (auto& client : clients) client->CloseStdin();
  for (auto& client : clients) client->Wait(30000);
  clients.clear();
}

// --- The multi-session process ---

struct Tables {
  KYXService_ChannelInterface_V3 channel{};
  KYXRPC_ChannelObjectInterface_V2 object{};
  KYXRPC_ChannelContextInterface_V2 context{};
  KYXRPC_VariantInterface_V1 variant{};
} gTables;

// Shared by the hub's report hook, the servers' threads and the benchmark thread. Each access to a
// field holds the mutex, and no thread may hold it across an echo run or a wait.
struct Run {
  std::mutex mutex;
  bool echo = true;
  std::vector<double> rates;                       // calls per second of each server
  // An entry set back to the epoch has already been matched to a server and is skipped from then
  // on.
  std::map<uint64_t, Clock::time_point> reported;  // hub session -> connect report
  std::map<uint64_t, uint64_t> hubOfServer;        // server -> hub session
  std::vector<double> startLatencies;              // microseconds
  // Counts every server thread start, with or without an echo run. The re-link rounds compare it
  // with an earlier reading.
  int started = 0;
} gRun;

// The time is stored before the report is passed on, so the entry exists by the time the forwarded
// report can lead to a new server thread. The lock is released before the forward, which leaves
// that thread free to take it. Disconnects are forwarded untimed.
void TimedHubReport(uint32_t platformSession, uint64_t hubSession, const char* serializedId,
                    bool connected) {
  if (connected) {
    std::lock_guard<std::mutex> hold(gRun.mutex);
    gRun.reported[hubSession] = Clock::now();
  }
  kyx::JexConnectCB(platformSession, hubSession, serializedId, connected);
}

// State of one invoke, handed to the callbacks as user data. An abort has its own flag so that it
// ends the wait at once and can still be told from an answer.
struct Call {
  bool done = false;
  bool aborted = false;
};
void OnDone(void* userData, uint32_t, KYXRPC_ChannelCtx*) {
  static_cast<Call*>(userData)->done = true;
}
void OnAbort(void* userData, uint32_t, KYX_BOOL, uint32_t) {
  static_cast<Call*>(userData)->aborted = true;
}
void OnInvoke(void*, KYXRPC_ChannelCtx*, KYXRPC_ChannelObj*) {}
void OnState(void*, KYXRPC_ChannelObj*) {}

// Tests the condition before polling, so a condition that already holds costs no poll. The
// deadline is checked only between polls, so the wait can overrun by about one poll.
template <class Done>
bool PumpUntil(Done done, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    gTables.channel.Channel_TimedPoll(10);
  }
  return true;
}

// On a server's thread: pair Echo, then kCalls echo calls of kPayload bytes
// (what kyx-sample-agent --payload 64 measures). Calls per second, 0 on a
// failure.
double EchoRate() {
  if (!PumpUntil(
          [] {
            // The condition also drives the connection: in any state but connected or pending it
            // asks for a connect again, so a failed attempt is retried until the 30 seconds are
            // up.
            int32_t state = gTables.channel.Channel_GetChannelState();
            if (state == KYX_STATE_CONNECTED) return true;
            if (state != KYX_STATE_PENDING) gTables.channel.Channel_Connect();
            return false;
          },
          30)) {
    return 0;
  }
  ::_KYXRPC_ObjectNotifySink sink = {1, OnInvoke, OnState};
  KYXRPC_ChannelObj* echo = nullptr;
  if (!gTables.object.Channel_CreateChannelObject("Echo", &sink, nullptr, 0, &echo)) return 0;
  if (!PumpUntil(
          [&] {
            return gTables.object.ChannelObj_GetObjectState(echo) == KYX_OBJECT_STATE_CONNECTED;
          },
          30)) {
    return 0;
  }
  std::vector<uint8_t> bytes(kPayload);
  // The product wraps at 256: byte 8 is 248 and byte 9 is 279 - 256 = 23.
  for (uint32_t i = 0; i < kPayload; ++i) bytes[i] = static_cast<uint8_t>(i * 31u);
  RpcBlob blob = {kPayload, bytes.data()};
  _KYX_RPC_VARIANT param{};
  gTables.variant.Variant_SetBlob(&param, &blob);
  static const KYXRPC_RequestCallback kCallback = {1, OnDone, OnAbort};
  // The clock starts after the connect, the object's creation and the building of the parameter,
  // so only the calls themselves are measured.
  auto start = Clock::now();
  // One call is outstanding at a time, each with a context of its own, so the result is a rate of
  // round trips: 2000 calls in 0.5 s give 4000 per second.
  for (int i = 0; i < kCalls; ++i) {
    KYXRPC_ChannelCtx* context = nullptr;
    if (!gTables.object.ChannelObj_CreateContext(echo, &context)) return 0;
    gTables.context.Context_SetNamedCommand(context, "echo");
    gTables.context.Context_AppendParam(context, &param);
    Call call;
    if (!gTables.object.ChannelObj_Invoke(echo, context, &kCallback, &call)) {
      // A refused invoke leaves the context with this function, which has to destroy it. After an
      // accepted one the loop does not touch the context again.
      gTables.object.ChannelObj_DestroyContext(context);
      return 0;
    }
    // The pump also succeeds on an abort, hence the second test. One aborted or late call makes
    // the whole run count as 0.
    if (!PumpUntil([&] { return call.done || call.aborted; }, 30) || !call.done) return 0;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  gTables.variant.Variant_Clear(&param);
  gTables.object.Channel_DestroyChannelObject(echo);
  return kCalls / seconds;
}

KYX_BOOL OnConnected(uint64_t, uint32_t, uint64_t) {
  return KYX_TRUE;
}
void OnThreadStarted(uint64_t, uint64_t server, void**) {
  // Read before the lock is taken, so time spent waiting for the mutex does not enter the latency.
  const auto now = Clock::now();
  bool echo;
  {
    std::lock_guard<std::mutex> hold(gRun.mutex);
    ++gRun.started;
    echo = gRun.echo;
    // The newest report not yet matched is this server's (one per re-link
    // round and session, and the rounds wait for every server).
    for (auto it = gRun.reported.rbegin(); it != gRun.reported.rend(); ++it) {
      // The walk goes from the highest hub session number down: with 5 matched and 3 and 4 open,
      // this server takes 4 and the next one 3. If no entry is open, the start is counted but adds
      // no latency.
      if (it->second.time_since_epoch().count() == 0) continue;
      gRun.startLatencies.push_back(
          std::chrono::duration<double, std::micro>(now - it->second).count());
      it->second = Clock::time_point();
      gRun.hubOfServer[server] = it->first;
      break;
    }
  }
  if (!echo) return;
  // Runs on the server's own thread with the mutex released, so the servers make their calls at
  // the same time.
  double rate = EchoRate();
  std::lock_guard<std::mutex> hold(gRun.mutex);
  // A failed run adds its 0 as well, because the benchmark waits for one entry per session.
  gRun.rates.push_back(rate);
}
void OnStopped(uint64_t, uint64_t) {}
void OnThreadExited(uint64_t, void*, uint64_t) {}
const _KYXService_ServerNotifySink kSink = {nullptr, OnConnected, OnStopped, OnThreadStarted,
                                            OnThreadExited};

// For the benchmark thread, which sleeps between tests and polls no channel. Predicates that need
// the mutex take it inside, so it is free for the servers' threads during each sleep.
template <class Predicate>
bool WaitFor(Predicate predicate, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!predicate()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void BM_OneMultiSessionProcess(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  Env();
  auto clients = StartDisplayClients(sessions);
  {
    // The global state outlives each run, so what the runs for 1, 2 and 4 sessions left behind
    // must be cleared before new servers can start.
    std::lock_guard<std::mutex> hold(gRun.mutex);
    gRun.echo = true;
    gRun.rates.clear();
    gRun.reported.clear();
    gRun.startLatencies.clear();
    gRun.started = 0;
  }
  KYXService_QueryInterfaceInfo qi{};
  uint64_t handle = 0;
  if (!KYXService_MultiServerInit(0xFFFFFFFFu, "Sample", nullptr, &qi, &handle)) {
    state.SkipWithError("KYXService_MultiServerInit failed");
    StopDisplayClients(clients);
    return;
  }
  static const GUID kChannel = IID_KYXService_ChannelInterface_V3;
  static const GUID kObject = IID_KYXRPC_ChannelObjectInterface_V2;
  static const GUID kContext = IID_KYXRPC_ChannelContextInterface_V2;
  static const GUID kVariant = IID_KYXRPC_VariantInterface_V1;
  // The tables have to be complete before the callback is registered below, since a server's
  // thread uses them as soon as it starts.
  qi.QueryInterface(&kChannel, &gTables.channel);
  qi.QueryInterface(&kObject, &gTables.object);
  qi.QueryInterface(&kContext, &gTables.context);
  qi.QueryInterface(&kVariant, &gTables.variant);
  // Reports from now on are timed.
  kyx::SetJexConnectHook(&TimedHubReport);
  auto multi = kyx::MultiServer::FindByHandle(handle);
  WaitFor([&] { return static_cast<int>(multi->TrackedSessions().size()) == sessions; }, 30);
  for (auto _ : state) {
    multi->RegisterServerCallback(0, &kSink);
    WaitFor(
        [&] {
          std::lock_guard<std::mutex> hold(gRun.mutex);
          // The rates are cleared before the loop and not inside it, and echo is switched off at
          // its end, so this condition relies on the single iteration set at registration.
          return static_cast<int>(gRun.rates.size()) == sessions;
        },
        120);
    double total = 0;
    {
      std::lock_guard<std::mutex> hold(gRun.mutex);
      for (double rate : gRun.rates) total += rate;
      // From here on new servers only report their start. Dropping the latencies gathered so far
      // keeps the first links out of the percentiles, which cover the re-links alone.
      gRun.echo = false;
      gRun.startLatencies.clear();
    }
    state.counters["calls_per_s"] = total;
    // The time is derived from the summed rate: two servers at 4000 and 5000 calls per second give
    // 4000 / 9000, about 0.44 s. A total of 0 is replaced by 1 to avoid dividing by zero.
    state.SetIterationTime(static_cast<double>(kCalls) * sessions / (total > 0 ? total : 1));
  }
  // Connect report to thread start: every display client's link cut again
  // and again; the hub links it as a new session each time.
  for (int round = 0; round < kRelinkRounds; ++round) {
    int before;
    {
      std::lock_guard<std::mutex> hold(gRun.mutex);
      // Read before the links are cut, so that a server which starts at once is still counted as
      // new.
      before = gRun.started;
    }
    for (auto& client : clients) client->WriteLine("drop-agent 0");
    WaitFor(
        [&] {
          std::lock_guard<std::mutex> hold(gRun.mutex);
          // A round ends when as many servers have started as there are sessions. The matching in
          // OnThreadStarted depends on this, as reports of two rounds would otherwise mix.
          return gRun.started >= before + sessions;
        },
        30);
  }
  {
    std::lock_guard<std::mutex> hold(gRun.mutex);
    state.counters["start_p50_us"] = Percentile(gRun.startLatencies, 0.5);
    state.counters["start_p99_us"] = Percentile(gRun.startLatencies, 0.99);
  }
  // Gives up this function's reference before the multi-server is shut down by its handle.
  multi = nullptr;
  KYXService_MultiServerExit(handle, nullptr);
  StopDisplayClients(clients);
}

// --- Separate single-session agent processes ---

void BM_SeparateAgentProcesses(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  Env();
  auto clients = StartDisplayClients(sessions);
  for (auto _ : state) {
    std::vector<std::unique_ptr<ChildProcess>> agents;
    for (int n = 1; n <= sessions; ++n) {
      // The child inherits the variable at spawn, so it is set anew before each agent and removed
      // after the last, which keeps it from reaching processes started later.
      setenv("KYX_JEX_FLURN_SESSION", std::to_string(n).c_str(), 1);
      agents.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{KYX_SAMPLE_AGENT, "--calls", std::to_string(kCalls), "--payload",
                                   std::to_string(kPayload)}));
    }
    unsetenv("KYX_JEX_FLURN_SESSION");
    double total = 0;
    // All agents are already running when the first output is read, so their measurements overlap
    // as those of the servers in one process do.
    for (auto& agent : agents) {
      std::string line;
      if (!agent->WaitLine("agent: throughput:", 120000, &line)) {
        state.SkipWithError("an agent gave no throughput line");
        break;
      }
      int calls = 0;
      unsigned bytes = 0;
      double seconds = 0;
      // Only a line with all three values and a positive time counts: 2000 calls in 0.5 s add
      // 4000.
      if (std::sscanf(line.c_str(), "agent: throughput: %d echo calls of %u bytes in %lf s", &calls,
                      &bytes, &seconds) == 3 &&
          seconds > 0) {
        total += calls / seconds;
      }
      agent->Wait(60000);
    }
    state.counters["calls_per_s"] = total;
    state.SetIterationTime(static_cast<double>(kCalls) * sessions / (total > 0 ? total : 1));
  }
  StopDisplayClients(clients);
}

// The work runs once per session count, and the reported time is the one handed to
// SetIterationTime, so process starts and re-links stay out of it.
BENCHMARK(BM_OneMultiSessionProcess)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime();
BENCHMARK(BM_SeparateAgentProcesses)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
