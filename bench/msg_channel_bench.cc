// Messages from a display-client member (jex-client's msg-send) to a
// multi-session server's onMsgChannelData on the server's own thread,
// beside the same messages received by a raw member of the same group
// through the JEX table in this agent process (the table the service
// loaded), in the same run: each message reaches both.
//
// Latency: one message at a time (the next once both heard it), from the
// write of its control line to each receiver's callback; p50 and p99.
// Rate: a stream of messages written at once; each receiver's rate from
// the first write to its last message.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/jex_api_table.h"
#include "bench/support/service_bench.h"
#include "foundation/session_utils.h"
#include "hosts/pcoip/testdata/child_process.h"
#include "kyxService.h"
#include "service/multi_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kyx::bench::Percentile;
using kyx::bench::SetMachineString;
using kyx::pcoip::testing::ChildProcess;

// Times how soon two receivers in this process hear messages that a child display client sends on
// request. Control lines go to the child's standard input; the callbacks note each arrival in a
// global Receiver by sequence number, while the benchmark thread polls atomics for handles and
// counts. The server must appear first, then the raw member opens, then the server's channel, then
// the client's, and only then are messages sent. Send and arrival times can be subtracted directly
// because both come from this process's steady clock.
constexpr int kLatencyRounds = 1000;
constexpr int kStream = 20000;

// A private folder, registry and the libraries where the service looks.
struct Environment {
  std::string folder;
  // Has to run before the client is spawned and the service is initialised, since it sets up the
  // variables, registry values and library copy meant for them.
  Environment() {
    char tmpl[] = "/tmp/kyx-msgbench-XXXXXX";
    folder = mkdtemp(tmpl);
    // mkdir makes one level at a time, so "/install" must stand before "/install/x64".
    for (const char* sub : {"/jex", "/machine", "/user", "/install", "/install/x64"}) {
      mkdir((folder + sub).c_str(), 0700);
    }
    setenv("KYX_JEX_SESSION_DIR", (folder + "/jex").c_str(), 1);
    setenv("KYX_REGISTRY_MACHINE_ROOT", (folder + "/machine").c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", (folder + "/user").c_str(), 1);
    fs::copy_file(KYX_PRIV_LIBRARY, folder + "/install/x64/libkyxServicePriv.so");
    SetMachineString("Software\\Tarvex, Inc.\\Tarvex WZN\\PalvoAgent", "InstallPath",
                     folder + "/install/");
    SetMachineString("Software\\Tarvex, Inc.\\Tarvex Flurn\\jex\\lib\\x64\\", "", JEX_LIBRARY);
    SetMachineString("SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\Plugins\\Sample", "Dll",
                     KYX_SAMPLE_PLUGIN);
  }
  ~Environment() {
    // With an error code, remove_all reports a file system failure there instead of throwing,
    // which from a destructor would end the program.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// The arrival time of each message (by its sequence number) at one
// receiver.
struct Receiver {
  std::mutex mutex;
  std::vector<Clock::time_point> at;
  // Atomic so that the benchmark thread can poll it without taking the mutex that guards the
  // times.
  std::atomic<int> count{0};

  // Call it when no message is still on its way, or a late one would count towards the new round.
  // A default time point marks a number not heard yet.
  void Reset(size_t n) {
    std::lock_guard<std::mutex> hold(mutex);
    at.assign(n, Clock::time_point());
    count = 0;
  }
  void Heard(const void* data, uint64_t size) {
    // Taken before the parsing and the lock, so neither adds to the measured latency.
    const auto now = Clock::now();
    // The data comes with a size and need not end in a zero, which strtoul requires. "17" gives
    // 17; text without digits gives 0.
    std::string text(static_cast<const char*>(data), size);
    size_t seq = std::strtoul(text.c_str(), nullptr, 10);
    std::lock_guard<std::mutex> hold(mutex);
    if (seq < at.size()) at[seq] = now;
    // Raised after the time is stored, and also when the number is out of range, so it counts
    // arrivals and not distinct messages.
    ++count;
  }
};
Receiver gServer;
Receiver gRaw;
std::atomic<uint64_t> gServerChannel{0};
std::atomic<uint64_t> gRawMember{0};

// The server's application.
std::atomic<uint64_t> gFlurnServer{0};
// Keeps the handle of a Flurn server and accepts other protocols without noting them. Zero in
// gFlurnServer means that none has connected yet.
KYX_BOOL OnConnected(uint64_t, uint32_t protocol, uint64_t server) {
  if (protocol == KYX_SERVER_PROTOCOL_FLURN) gFlurnServer = server;
  return KYX_TRUE;
}
void OnThreadStarted(uint64_t, uint64_t, void**) {}
void OnStopped(uint64_t, uint64_t) {}
void OnThreadExited(uint64_t, void*, uint64_t) {}
// The initialisers are positional, so their order must follow the members of the struct.
const _KYXService_ServerNotifySink kServerSink = {nullptr, OnConnected, OnStopped, OnThreadStarted,
                                                  OnThreadExited};
void OnMsgOpened(uint64_t, uint64_t channel) {
  gServerChannel = channel;
}
void OnMsgData(uint64_t, uint64_t, uint64_t, const void* data, uint64_t size) {
  gServer.Heard(data, size);
}
const _KYXService_MsgChannelSink kMsgSink = {nullptr, OnMsgOpened, nullptr, OnMsgData};

// The raw member, on the library's own thread.
void RawReceive(uint64_t, uint64_t, uint64_t, const void* data, uint64_t size, void*) {
  gRaw.Heard(data, size);
}
// On a failed open the member stays 0, and the benchmark's wait runs out after its 30 seconds.
void RawOpen(uint64_t, uint32_t status, uint64_t member, void*) {
  if (status == 0) gRawMember = member;
}
const kyx::JexMsgChannelCallbacks kRawCallbacks = {2, RawReceive, RawOpen};

template <class Predicate>
bool WaitFor(Predicate predicate, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  // Yielding instead of sleeping keeps the timer's granularity out of the pace of the messages, at
  // the price of a busy core. The condition is tested before the deadline, so a late success still
  // counts.
  while (!predicate()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<double> Latencies(Receiver& r, const std::vector<Clock::time_point>& sent) {
  std::lock_guard<std::mutex> hold(r.mutex);
  std::vector<double> out;
  for (size_t i = 0; i < sent.size() && i < r.at.size(); ++i) {
    // Numbers never heard are left out, so the result can be shorter than the list of sends. A
    // message sent at 1000 us and heard at 1250 us adds 250.
    if (r.at[i].time_since_epoch().count() != 0)
      out.push_back(std::chrono::duration<double, std::micro>(r.at[i] - sent[i]).count());
  }
  return out;
}

// The latest arrival counts, whatever its number: 20000 messages with the last one 0.5 s after the
// start give 40000 per second. If nothing arrived, last stays at start and the rate is 0 instead
// of a division by zero.
double Rate(Receiver& r, Clock::time_point start, int n) {
  std::lock_guard<std::mutex> hold(r.mutex);
  Clock::time_point last = start;
  for (const auto& t : r.at) last = std::max(last, t);
  double seconds = std::chrono::duration<double>(last - start).count();
  return seconds > 0 ? n / seconds : 0;
}

void BM_DisplayClientToServerBesideRawMember(benchmark::State& state) {
  // Declared first and so destroyed last, after the client whose files lie in its folder.
  Environment env;
  auto client = std::make_unique<ChildProcess>(
      std::vector<std::string>{JEX_CLIENT, "--service", KYX_SERVICE_LIBRARY, "--flurn", "1"});
  if (!client->WaitLine("jex-client: ready flurn=1")) {
    state.SkipWithError("jex-client did not start");
    return;
  }
  KYXService_QueryInterfaceInfo qi{};
  uint64_t multi = 0;
  KYXService_ServerInterface_V1 t{};
  static const GUID kServer = IID_KYXService_ServerInterface_V1;
  if (!KYXService_MultiServerInit(0xFFFFFFFFu, "Sample", nullptr, &qi, &multi) ||
      !qi.QueryInterface(&kServer, &t)) {
    state.SkipWithError("KYXService_MultiServerInit failed");
    return;
  }
  uint64_t sinkHandle = 0;
  t.Server_RegisterServerNotifySink(0, &kServerSink, multi, &sinkHandle);
  // For failures once the server is initialised, which must shut it down and let the client end;
  // the earlier ones return directly. It returns void, so the callers can write it in their return
  // statement.
  auto fail = [&](const char* why) {
    state.SkipWithError(why);
    KYXService_MultiServerExit(multi, nullptr);
    client->CloseStdin();
    client->Wait(30000);
  };
  if (!WaitFor([] { return gFlurnServer.load() != 0; }, 60)) return fail("no Flurn server");
  // The raw member joins first: its callback runs before the service's for
  // every message.
  uint64_t hub = 0;
  {
    auto server = kyx::MultiServer::FindByHandle(multi);
    // Looks for the tracked session whose handle is the Flurn server's. Without a match hub stays
    // 0, and the check below ends the run.
    for (const auto& [unique, s] : server->TrackedSessions()) {
      uint32_t windows = 0;
      if (s == gFlurnServer) kyx::SessionUtils::LookupUniqueSid(unique, &windows, &hub);
    }
  }
  kyx::JexApiTable* api = kyx::JexApi();
  if (hub == 0 || api == nullptr || api->OpenMsgChannel == nullptr) return fail("no hub session");
  kyx::JexMsgChannelOpenParams params{};
  params.version = 2;
  std::strcpy(params.name, "bench");
  std::strcpy(params.featureName, "kyx-sample");
  uint64_t raw = 0;
  // A zero result is not enough: the member counts as open once RawOpen has reported its handle.
  if (api->OpenMsgChannel(hub, &params, &kRawCallbacks, nullptr, &raw) != 0 ||
      !WaitFor([] { return gRawMember.load() != 0; }, 30)) {
    return fail("raw open failed");
  }
  if (!t.Server_OpenMsgChannel(0, gFlurnServer, "bench", &kMsgSink) ||
      !WaitFor([] { return gServerChannel.load() != 0; }, 30)) {
    return fail("server open failed");
  }
  // The sender joins last, so both receivers are already members when the first message goes out.
  client->WriteLine("msg-open bench kyx-sample");
  if (!client->WaitLine("jex-client: msg-opened bench ")) return fail("jex-client open failed");

  for (auto _ : state) {
    // One at a time.
    gServer.Reset(kLatencyRounds);
    gRaw.Reset(kLatencyRounds);
    std::vector<Clock::time_point> sent(kLatencyRounds);
    for (int i = 0; i < kLatencyRounds; ++i) {
      sent[i] = Clock::now();
      client->WriteLine("msg-send bench all " + std::to_string(i));
      // The test is for equality, so a duplicate that pushes a count past i + 1 ends in the
      // timeout just as a missing message does.
      if (!WaitFor([&] { return gServer.count == i + 1 && gRaw.count == i + 1; }, 30)) {
        return fail("a message was lost");
      }
    }
    std::vector<double> server = Latencies(gServer, sent);
    std::vector<double> rawLat = Latencies(gRaw, sent);
    // A stream.
    gServer.Reset(kStream);
    gRaw.Reset(kStream);
    std::string lines;
    // The lines are joined before the clock starts and handed over in one call, so building them
    // and writing them singly stay out of the rate.
    for (int i = 0; i < kStream; ++i) lines += "msg-send bench all " + std::to_string(i) + "\n";
    const auto start = Clock::now();
    client->WriteLine(lines);
    if (!WaitFor([&] { return gServer.count == kStream && gRaw.count == kStream; }, 120)) {
      return fail("the stream lost messages");
    }
    const double serverRate = Rate(gServer, start, kStream);
    const double rawRate = Rate(gRaw, start, kStream);
    state.counters["server_msgs_per_s"] = serverRate;
    state.counters["raw_msgs_per_s"] = rawRate;
    state.counters["rate_ratio"] = rawRate > 0 ? serverRate / rawRate : 0;
    state.counters["server_p50_us"] = Percentile(server, 0.5);
    state.counters["server_p99_us"] = Percentile(server, 0.99);
    state.counters["raw_p50_us"] = Percentile(rawLat, 0.5);
    state.counters["raw_p99_us"] = Percentile(rawLat, 0.99);
    const double rawP99 = Percentile(rawLat, 0.99);
    state.counters["p99_ratio"] = rawP99 > 0 ? Percentile(server, 0.99) / rawP99 : 0;
    // Covers the stream and the evaluation after it, not the one-at-a-time rounds.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Both members close before the server exits. The client's input is closed last, and it then has
  // 30000 in the wait's unit to leave.
  t.Server_CloseMsgChannel(gServerChannel);
  api->CloseMsgChannel(raw);
  KYXService_MultiServerExit(multi, nullptr);
  client->CloseStdin();
  client->Wait(30000);
}

// One iteration already carries 1000 single messages and a stream of 20000, so it is not repeated.
BENCHMARK(BM_DisplayClientToServerBesideRawMember)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
