// How long a channel object waits for its side channel: from
// ChannelObj_RequestSideChannel until both ends' sinks are in state 4
// (SIDE_CHANNEL_CONNECTED), for a RUVO side channel through the Flurn
// session's gateway and for a TCP side channel handed over by kyx-privd,
// set up in turn between the same processes in the same run.
//
// jex-client hosts the sample plugin in a Flurn session with its RUVO
// gateway and names kyx-privd's listener to it; this process is the agent
// application (libkyxService.so loaded here, the private service library
// giving it UDP sockets and TCP connections through kyx-privd). Each round
// starts the service, pairs a fresh "Bulk" with the plugin's, tells the
// plugin which side channel to ask for (the plugin asks first, as the
// sample agent does), asks here, and waits for both ends: its own sink here,
// the plugin's "sample: Bulk side channel connected" line on jex-client's
// output (read by a thread of its own, timed on arrival).
//
// Reported per type: the median and 90th percentile of the agent's request
// to both ends connected ("both"), and of the agent's request to its own
// sink's state 4 ("agent"); ruvo_over_tcp is the ratio of the medians of
// "both".
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/service_bench.h"
#include "hosts/pcoip/testdata/child_process.h"
#include "hosts/priv/testing/privd_process.h"
#include "kyxService.h"
#include "kyxServiceAgent.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kyx::bench::Percentile;
using kyx::bench::SetMachineString;
using kyx::pcoip::testing::ChildProcess;

constexpr int kFlurnSession = 7;
constexpr uint32_t kBulkStart = 1;

struct Tables {
  KYXService_ChannelInterface_V3 channel{};
  KYXRPC_ChannelObjectInterface_V4 object{};
  KYXRPC_ChannelContextInterface_V2 context{};
  KYXRPC_VariantInterface_V1 variant{};
};

struct Bulk {
  Tables* t = nullptr;
  int32_t state = -1;
  Clock::time_point connectedAt;
  bool replied = false;
  uint32_t code = 99;
};

void OnState(void* user, KYXRPC_ChannelObj* object) {
  auto* bulk = static_cast<Bulk*>(user);
  bulk->state = bulk->t->object.ChannelObj_GetObjectState(object);
  if (bulk->state == KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED) bulk->connectedAt = Clock::now();
}
void OnInvoke(void*, KYXRPC_ChannelCtx*, KYXRPC_ChannelObj*) {}
void OnDone(void* user, uint32_t, KYXRPC_ChannelCtx* reply) {
  auto* bulk = static_cast<Bulk*>(user);
  bulk->code = bulk->t->context.Context_GetReturnCode(reply);
  bulk->replied = true;
}
void OnAbort(void* user, uint32_t, KYX_BOOL, uint32_t) {
  static_cast<Bulk*>(user)->replied = true;
}

// The processes of the run: kyx-privd, jex-client with the sample plugin,
// and the service loaded into this process.
class Road {
 public:
  bool Start(std::string* error) {
    char tmpl[] = "/tmp/kyx-scsetup-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return Fail(error, "no folder");
    folder_ = tmpl;
    for (const char* sub : {"/jex", "/machine", "/user", "/install", "/install/x64", "/logs"}) {
      mkdir((folder_ + sub).c_str(), 0700);
    }
    setenv("KYX_JEX_SESSION_DIR", (folder_ + "/jex").c_str(), 1);
    setenv("KYX_REGISTRY_MACHINE_ROOT", (folder_ + "/machine").c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", (folder_ + "/user").c_str(), 1);
    setenv("KYX_SESSION_ID", "1", 1);
    unsetenv("KYX_JEX_FLURN_SESSION");
    fs::copy_file(KYX_PRIV_LIBRARY, folder_ + "/install/x64/libkyxServicePriv.so");
    SetMachineString("Software\\Tarvex, Inc.\\Tarvex WZN\\PalvoAgent", "InstallPath",
                     folder_ + "/install/");
    SetMachineString("Software\\Tarvex, Inc.\\Tarvex Flurn\\jex\\lib\\x64\\", "", JEX_LIBRARY);
    SetMachineString("SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\Plugins\\Sample", "Dll",
                     KYX_SAMPLE_PLUGIN);
    SetMachineString("SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService", "logDirectory",
                     folder_ + "/logs");
    if (!privd_.Start(KYX_PRIVD, error)) return false;
    setenv("KYX_PRIV_SOCKET", privd_.socketPath().c_str(), 1);
    client_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        JEX_CLIENT, "--service", KYX_SERVICE_LIBRARY, "--flurn", std::to_string(kFlurnSession),
        "--ruvo-gateway", "--ruvo-port", "0", "--args",
        "VChan.Sample.listener,127.0.0.1:" + std::to_string(privd_.port())});
    if (!client_->WaitLine("jex-client: ready flurn=" + std::to_string(kFlurnSession))) {
      return Fail(error, "jex-client did not start");
    }
    service_ = dlopen(KYX_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (service_ == nullptr) return Fail(error, dlerror());
    init_ = reinterpret_cast<decltype(&KYXService_ServerInit)>(
        dlsym(service_, "KYXService_ServerInit"));
    exit_ = reinterpret_cast<decltype(&KYXService_ServerExit)>(
        dlsym(service_, "KYXService_ServerExit"));
    if (init_ == nullptr || exit_ == nullptr) return Fail(error, "no start-up entries");
    return true;
  }

  ~Road() {
    if (client_ != nullptr) {
      client_->CloseStdin();
      client_->Wait(30000);
    }
    client_.reset();
    privd_.Stop();
    for (const char* name : {"KYX_JEX_SESSION_DIR", "KYX_REGISTRY_MACHINE_ROOT",
                             "KYX_REGISTRY_USER_ROOT", "KYX_PRIV_SOCKET", "KYX_SESSION_ID"}) {
      unsetenv(name);
    }
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // One round with a side channel of `type`: the times from the agent's
  // request to its own state 4 and to both ends' state 4, in milliseconds.
  bool Round(uint32_t type, double* agentMs, double* bothMs, std::string* error) {
    KYXService_QueryInterfaceInfo qi = {};
    KYXService_Channel* handle = nullptr;
    if (!init_("Sample", &qi, &handle)) return Fail(error, "KYXService_ServerInit failed");
    const uint64_t before = type == KYX_SIDECHANNEL_RUVO ? GatewayUp() : 0;
    bool ok = RoundOnChannel(qi, type, agentMs, bothMs, error);
    // A RUVO round that went to PCoIP would time the wrong side channel.
    if (ok && type == KYX_SIDECHANNEL_RUVO && GatewayUp() <= before) {
      ok = Fail(error, "the RUVO side channel sent nothing through the gateway");
    }
    if (!exit_()) ok = Fail(error, "KYXService_ServerExit failed");
    return ok;
  }

 private:
  // The datagrams jex-client's gateway relayed from the client so far.
  uint64_t GatewayUp() {
    client_->WriteLine("ruvo-counts");
    std::string line;
    if (!client_->WaitLine("jex-client: ruvo-counts", 10000, &line)) return 0;
    size_t at = line.find(" up=");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 4));
  }

  static bool Fail(std::string* error, const std::string& what) {
    *error = what;
    return false;
  }

  bool RoundOnChannel(const KYXService_QueryInterfaceInfo& qi, uint32_t type, double* agentMs,
                      double* bothMs, std::string* error) {
    static const GUID kChannel = IID_KYXService_ChannelInterface_V3;
    static const GUID kObject = IID_KYXRPC_ChannelObjectInterface_V4;
    static const GUID kContext = IID_KYXRPC_ChannelContextInterface_V2;
    static const GUID kVariant = IID_KYXRPC_VariantInterface_V1;
    static const KYXRPC_RequestCallback kCallback = {1, OnDone, OnAbort};
    Tables t;
    if (!qi.QueryInterface(&kChannel, &t.channel) || !qi.QueryInterface(&kObject, &t.object) ||
        !qi.QueryInterface(&kContext, &t.context) || !qi.QueryInterface(&kVariant, &t.variant)) {
      return Fail(error, "a table is missing");
    }
    auto pumpUntil = [&](auto done, int seconds) {
      auto end = Clock::now() + std::chrono::seconds(seconds);
      while (!done() && Clock::now() < end) t.channel.Channel_TimedPoll(1);
      return done();
    };
    if (t.channel.Channel_GetSessionType() != KYX_SESSION_TYPE_FLURN) {
      return Fail(error, "not in the Flurn session");
    }
    // A connect made before the session's connection is reported is refused
    // (the channel stays DISCONNECTED): ask again until it is pending.
    if (!pumpUntil(
            [&] {
              int32_t channelState = t.channel.Channel_GetChannelState();
              if (channelState == KYX_STATE_CONNECTED) return true;
              if (channelState != KYX_STATE_PENDING) t.channel.Channel_Connect();
              return false;
            },
            30)) {
      return Fail(error, "the channel did not connect");
    }
    // The plugin's Bulk first: its announcement tells this end the client's
    // version, without which an agent's object offers no RUVO.
    if (!pumpUntil(
            [&] {
              return t.object.ChannelObj_GetObjectStateByName("Bulk") == KYX_OBJECT_STATE_PEER_ONLY;
            },
            30)) {
      return Fail(error, "the plugin's Bulk was not announced");
    }
    Bulk bulk;
    bulk.t = &t;
    _KYXRPC_ObjectNotifySink sink = {1, OnInvoke, OnState};
    KYXRPC_ChannelObj* object = nullptr;
    // Both ends' objects must offer RUVO for a RUVO request to try it; the
    // sample plugin's Bulk offers it in a Flurn session.
    const uint32_t options = type == KYX_SIDECHANNEL_RUVO ? KYX_OBJECT_OPTION_RUVO : 0;
    if (!t.object.Channel_CreateChannelObject("Bulk", &sink, &bulk, options, &object)) {
      return Fail(error, "no Bulk object");
    }
    bool ok = pumpUntil([&] { return bulk.state == KYX_OBJECT_STATE_CONNECTED; }, 30);
    if (!ok) Fail(error, "the plugin's Bulk did not appear");
    // The plugin's connected line, timed as it arrives.
    std::atomic<bool> pluginUp{false};
    Clock::time_point pluginAt;
    std::thread reader;
    Clock::time_point requested;
    if (ok) {
      reader = std::thread([&] {
        if (client_->WaitLine("sample: Bulk side channel connected", 30000)) {
          pluginAt = Clock::now();
          pluginUp = true;
        }
      });
      KYXRPC_ChannelCtx* start = nullptr;
      ok = t.object.ChannelObj_CreateContext(object, &start);
      if (ok) {
        t.context.Context_SetCommand(start, kBulkStart);
        _KYX_RPC_VARIANT param = {};
        t.variant.Variant_SetUI4(&param, type);
        t.context.Context_AppendParam(start, &param);
        ok = t.object.ChannelObj_Invoke(object, start, &kCallback, &bulk);
        if (!ok) t.object.ChannelObj_DestroyContext(start);
      }
      ok = ok && pumpUntil([&] { return bulk.replied; }, 30) && bulk.code == 0;
      if (!ok) Fail(error, "the plugin refused the side channel");
    }
    if (ok) {
      requested = Clock::now();
      ok = t.object.ChannelObj_RequestSideChannel(object, type, nullptr);
      if (!ok) Fail(error, "ChannelObj_RequestSideChannel failed");
    }
    if (ok) {
      ok = pumpUntil(
          [&] { return bulk.state == KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED && pluginUp.load(); },
          30);
      if (!ok) {
        Fail(error, "no side channel on both ends (agent state " + std::to_string(bulk.state) +
                        ", plugin " + (pluginUp ? "connected" : "not connected") + ")");
      }
    }
    if (reader.joinable()) reader.join();
    if (ok) {
      auto ms = [&](Clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - requested).count();
      };
      *agentMs = ms(bulk.connectedAt);
      *bothMs = ms(std::max(bulk.connectedAt, pluginAt));
    }
    t.object.Channel_DestroyChannelObject(object);
    return ok;
  }

  std::string folder_;
  kyx::priv::testing::PrivdProcess privd_;
  std::unique_ptr<ChildProcess> client_;
  void* service_ = nullptr;
  decltype(&KYXService_ServerInit) init_ = nullptr;
  decltype(&KYXService_ServerExit) exit_ = nullptr;
};

// Each iteration sets up a RUVO and a TCP side channel, their order
// alternating; the iteration's time is the RUVO round's (both ends).
void BM_RuvoBesideTcp(benchmark::State& state) {
  Road road;
  std::string error;
  if (!road.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> ruvoBoth, ruvoAgent, tcpBoth, tcpAgent;
  int round = 0;
  for (auto _ : state) {
    double ruvo[2] = {0, 0}, tcp[2] = {0, 0};
    bool ok;
    if (round++ % 2 == 0) {
      ok = road.Round(KYX_SIDECHANNEL_RUVO, &ruvo[0], &ruvo[1], &error) &&
           road.Round(KYX_SIDECHANNEL_TCP, &tcp[0], &tcp[1], &error);
    } else {
      ok = road.Round(KYX_SIDECHANNEL_TCP, &tcp[0], &tcp[1], &error) &&
           road.Round(KYX_SIDECHANNEL_RUVO, &ruvo[0], &ruvo[1], &error);
    }
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
    ruvoAgent.push_back(ruvo[0]);
    ruvoBoth.push_back(ruvo[1]);
    tcpAgent.push_back(tcp[0]);
    tcpBoth.push_back(tcp[1]);
    state.SetIterationTime(ruvo[1] / 1000.0);
  }
  state.counters["ruvo_both_p50_ms"] = Percentile(ruvoBoth, 0.5);
  state.counters["ruvo_both_p90_ms"] = Percentile(ruvoBoth, 0.9);
  state.counters["ruvo_agent_p50_ms"] = Percentile(ruvoAgent, 0.5);
  state.counters["tcp_both_p50_ms"] = Percentile(tcpBoth, 0.5);
  state.counters["tcp_both_p90_ms"] = Percentile(tcpBoth, 0.9);
  state.counters["tcp_agent_p50_ms"] = Percentile(tcpAgent, 0.5);
  const double tcp = Percentile(tcpBoth, 0.5);
  state.counters["ruvo_over_tcp"] = tcp > 0 ? Percentile(ruvoBoth, 0.5) / tcp : 0;
}

BENCHMARK(BM_RuvoBesideTcp)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
