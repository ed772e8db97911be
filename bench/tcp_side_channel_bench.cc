// One-way throughput between the sample plugin (in pcoip-client) and the
// sample agent over a TCP side channel handed over by kyx-privd: 64 KiB
// one-way requests on Bulk's side channel, and the same payloads written raw
// on the switched socket with both ends switched, beside plain loopback TCP
// between the same two processes (kyx-sample-agent --bench 1 runs all three
// in one agent process and prints their rates). Once with the integrity
// check off at both ends, once with it on. Counters: MiB/s of each road and
// the ratios to plain TCP.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/service_bench.h"
#include "hosts/pcoip/testdata/child_process.h"

namespace {

namespace fs = std::filesystem;
using kyx::bench::SetMachineString;
using kyx::pcoip::testing::ChildProcess;

constexpr int kMessages = 2000;  // 125 MiB each road
constexpr uint32_t kSize = 65536;
const char kService[] = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService";

// A private folder and registry, kyx-privd on a free port and pcoip-client
// naming it as the sample's listener; stopped when the run ends.
struct Road {
  std::string folder;
  std::unique_ptr<ChildProcess> privd;
  std::unique_ptr<ChildProcess> host;
  bool ready = false;

  Road() {
    char tmpl[] = "/tmp/kyx-tcpscbench-XXXXXX";
    folder = mkdtemp(tmpl);
    for (const char* sub : {"/machine", "/user", "/session", "/logs"}) {
      mkdir((folder + sub).c_str(), 0700);
    }
    setenv("KYX_REGISTRY_MACHINE_ROOT", (folder + "/machine").c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", (folder + "/user").c_str(), 1);
    setenv("KYX_PCOIP_SESSION_DIR", (folder + "/session").c_str(), 1);
    setenv("KYX_PRIV_SOCKET", (folder + "/privd.sock").c_str(), 1);
    setenv("KYX_SESSION_ID", "1", 1);
    SetMachineString(kService, "logDirectory", folder + "/logs");
    SetMachineString(std::string(kService) + "\\Plugins\\Sample", "Dll", KYX_SAMPLE_PLUGIN);
    SetMachineString("SOFTWARE\\Teradici\\Client\\VChan\\Plugins\\kyxService", "dll",
                     KYX_SERVICE_LIBRARY);
    SetMachineString("Software\\Teradici\\PCoIP", "AgentDLL", KYX_PCOIP_AGENT_DLL);
    SetMachineString("Software\\Tarvex, Inc.\\Tarvex WZN\\PalvoAgent", "InstallPath",
                     KYX_PRIV_INSTALL_PATH);
    privd = std::make_unique<ChildProcess>(
        std::vector<std::string>{KYX_PRIVD, "--socket", folder + "/privd.sock", "--port", "0"});
    std::string line;
    if (!privd->WaitLine("listening on 127.0.0.1:", 30000, &line)) return;
    const std::string port = line.substr(line.rfind(':') + 1);
    host = std::make_unique<ChildProcess>(std::vector<std::string>{
        PCOIP_CLIENT, "--args", "VChan.Sample.listener,127.0.0.1:" + port});
    ready = host->WaitLine("pcoip-client: ready", 30000);
  }
  ~Road() {
    if (host != nullptr) {
      host->WriteLine("quit");
      host->CloseStdin();
      if (host->Wait(30000) == -1) {
        host->Kill(SIGKILL);
        host->Wait(-1);
      }
    }
    if (privd != nullptr) {
      privd->Kill(SIGTERM);
      if (privd->Wait(30000) == -1) {
        privd->Kill(SIGKILL);
        privd->Wait(-1);
      }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Road& TheRoad() {
  static Road road;
  return road;
}

// MiB/s from "agent: bench <road>: N messages of B bytes one way in T s,
// X MiB/s"; 0 when the line did not come.
double Rate(ChildProcess& agent, const std::string& road) {
  std::string line;
  if (!agent.WaitLine("agent: bench " + road + ": ", 120000, &line)) return 0;
  size_t at = line.rfind(", ");
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + 2);
}

void BM_TcpSideChannel(benchmark::State& state) {
  Road& road = TheRoad();
  if (!road.ready) {
    state.SkipWithError("kyx-privd or pcoip-client did not start");
    return;
  }
  const char* integrity = state.range(0) != 0 ? "true" : "false";
  for (const char* key : {"SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\Plugins\\Sample",
                          "SOFTWARE\\Tarvex, Inc.\\Tarvex Sample"}) {
    SetMachineString(key, "dataIntegrityCheckEnabled", integrity);
  }
  for (auto _ : state) {
    ChildProcess agent(std::vector<std::string>{
        KYX_SAMPLE_AGENT, "--calls", "5", "--timeout", "60", "--side-channel", "tcp", "--bench",
        "1", "--blobs", std::to_string(kMessages), "--blob-size", std::to_string(kSize)});
    const double plain = Rate(agent, "plain tcp");
    const double objects = plain > 0 ? Rate(agent, "objects") : 0;
    const double stream = objects > 0 ? Rate(agent, "stream data") : 0;
    const int status = agent.Wait(60000);
    if (stream <= 0 || status != 0) {
      state.SkipWithError(("the agent's bench failed:\n" + agent.Transcript()).c_str());
      if (status == -1) {
        agent.Kill(SIGKILL);
        agent.Wait(-1);
      }
      break;
    }
    state.counters["plain_MiBps"] = plain;
    state.counters["objects_MiBps"] = objects;
    state.counters["stream_MiBps"] = stream;
    state.counters["objects_vs_plain"] = objects / plain;
    state.counters["stream_vs_plain"] = stream / plain;
    state.SetIterationTime(static_cast<double>(kSize) * kMessages / (1024.0 * 1024.0) / objects);
  }
  state.SetLabel(state.range(0) != 0 ? "integrity on" : "integrity off");
}

BENCHMARK(BM_TcpSideChannel)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
