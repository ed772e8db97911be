// Lines per second through the buffering file writer, beside spdlog's
// asynchronous file sink writing the same lines in the same run, and the
// cost of a log statement below the configured level.
//
// Both loggers write a prefixed line of the same length to their own file;
// each benchmark's time includes the final flush, so a line counts only
// once it reached the file.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "foundation/file_writer.h"
#include "foundation/log.h"
#include "foundation/logger_manager.h"

namespace {

constexpr const char kPayload[] = "channel object 12 state CONNECTED capability 0x00000f3b";

std::string ScratchFolder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/kyx-logbench-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp") + "/";
  }();
  return folder;
}

size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  size_t lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

void BM_KyxBufferedFileWriter(benchmark::State& state) {
  using namespace kyx;
  std::string folder = ScratchFolder() + "kyx/";
  std::string command = "rm -rf '" + folder + "' && mkdir -p '" + folder + "'";
  if (system(command.c_str()) != 0) state.SkipWithError("no scratch folder");
  RCPtr<Logger> logger = LoggerManager::CreateLogger("bench", "bench", true);
  RCPtr<LogWriter> writer = logger->AddWriter(kLogWriterFile);
  writer->SetConfig("folderPath", folder);
  writer->SetConfig("maxFileSizeMB", "0");  // one file, no rotation
  // Drained often enough that the bounded queue never drops a line.
  writer->SetFlushInterval(1);
  if (!logger->Start()) state.SkipWithError("logger did not start");
  int64_t n = 0;
  for (auto _ : state) {
    KYX_LOG(kLogInfo, "Bench::Run()", "line %lld %s", static_cast<long long>(n), kPayload);
    ++n;
  }
  LoggerManager::GetInstance().Shutdown();  // flushes everything queued
  state.SetItemsProcessed(n);
  std::string path = folder + "tarvex-bench-" + std::to_string(getpid()) + ".log";
  // Four start-up lines, and a banner when the file was there before.
  state.counters["written"] = static_cast<double>(CountLines(path));
}

void BM_SpdlogAsyncFileSink(benchmark::State& state) {
  std::string path = ScratchFolder() + "spdlog.log";
  unlink(path.c_str());
  spdlog::init_thread_pool(8192, 1);
  auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", path, true);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e <%t> [%P] %L Bench::Run(): %v");
  int64_t n = 0;
  for (auto _ : state) {
    logger->info("line {} {}", n, kPayload);
    ++n;
  }
  logger->flush();
  spdlog::drop_all();
  spdlog::shutdown();  // joins the worker after it drained the queue
  state.SetItemsProcessed(n);
  state.counters["written"] = static_cast<double>(CountLines(path));
}

// A statement whose level is off costs one test of gLogLevel.
void BM_BelowLevel(benchmark::State& state) {
  using namespace kyx;
  gLogLevel.store(kLogInfo);
  int64_t n = 0;
  for (auto _ : state) {
    KYX_LOG(kLogDebug, "Bench::Run()", "never formatted %lld", static_cast<long long>(n));
    benchmark::DoNotOptimize(n);
    ++n;
  }
  gLogLevel.store(0);
}

BENCHMARK(BM_KyxBufferedFileWriter)->Iterations(2000000)->UseRealTime();
BENCHMARK(BM_SpdlogAsyncFileSink)->Iterations(2000000)->UseRealTime();
BENCHMARK(BM_BelowLevel);

// Keeps the rates of the two file benchmarks to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double kyx = 0;
    double spd = 0;
    for (const auto& [name, rate] : rates_) {
      if (name.find("Kyx") != std::string::npos) kyx = rate;
      if (name.find("Spdlog") != std::string::npos) spd = rate;
    }
    if (kyx > 0 && spd > 0) {
      printf("\nlines/s: kyx %.0f, spdlog async %.0f, ratio kyx/spdlog %.2f\n", kyx, spd,
             kyx / spd);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::string command = "rm -rf '" + ScratchFolder() + "'";
  if (system(command.c_str()) != 0) return 1;
  return 0;
}
