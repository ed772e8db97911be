// The in-process relays beside direct calls of the same callbacks: a
// broadcast to 1 and 64 observers of one name, a Quilo send to 1 and 16
// sinks (the first or the last one accepting), each beside a plain loop over
// function pointers; and broadcasts from eight threads to eight names beside
// one thread (the per-thread rates should stay flat).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "kyxService.h"
#include "service/observers.h"
#include "service/query_interface.h"

namespace {

std::atomic<uint64_t> gSink{0};

KYX_BOOL Observe(void* userData, const char*, void* arg2, void*) {
  // A little work that cannot be optimised away, the same on both roads.
  *static_cast<uint64_t*>(userData) += reinterpret_cast<uintptr_t>(arg2);
  return KYX_TRUE;
}

int gPayload;

void BM_Broadcast(benchmark::State& state) {
  const int observers = static_cast<int>(state.range(0));
  std::vector<uint64_t> counters(static_cast<size_t>(observers));
  std::vector<int32_t> ids;
  for (int i = 0; i < observers; ++i) {
    ids.push_back(kyx::KYX_RegisterObserver("bench", &counters[static_cast<size_t>(i)], Observe));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(kyx::KYX_Broadcast("bench", &gPayload, &gPayload));
  }
  for (int32_t id : ids) kyx::KYX_UnregisterObserver(id);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(64);

void BM_Broadcast_DirectCalls(benchmark::State& state) {
  const int observers = static_cast<int>(state.range(0));
  std::vector<uint64_t> counters(static_cast<size_t>(observers));
  struct Entry {
    void* userData;
    KYX_ObserverCallback callback;
  };
  std::vector<Entry> entries;
  for (int i = 0; i < observers; ++i) {
    entries.push_back({&counters[static_cast<size_t>(i)], Observe});
  }
  benchmark::DoNotOptimize(entries.data());
  for (auto _ : state) {
    for (const Entry& entry : entries)
      entry.callback(entry.userData, "Unknown", &gPayload, &gPayload);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Broadcast_DirectCalls)->Arg(1)->Arg(64);

// Eight names, one per thread: each thread broadcasts to its own.
void BM_Broadcast_OwnName(benchmark::State& state) {
  static std::vector<int32_t> ids;
  struct alignas(64) Counter {
    uint64_t value;
  };
  static Counter counters[8];
  char name[] = "nameX";
  name[4] = static_cast<char>('0' + state.thread_index());
  if (state.thread_index() == 0) {
    for (int i = 0; i < 8; ++i) {
      char other[] = "nameX";
      other[4] = static_cast<char>('0' + i);
      ids.push_back(kyx::KYX_RegisterObserver(other, &counters[i].value, Observe));
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(kyx::KYX_Broadcast(name, &gPayload, &gPayload));
  if (state.thread_index() == 0) {
    for (int32_t id : ids) kyx::KYX_UnregisterObserver(id);
    ids.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Broadcast_OwnName)->Threads(1)->Threads(8)->UseRealTime();

struct SinkState {
  bool accept;
  uint64_t count;
};

KYX_BOOL SinkSend(void* context, void* a1, void*, uint32_t) {
  auto* sink = static_cast<SinkState*>(context);
  sink->count += reinterpret_cast<uintptr_t>(a1);
  return sink->accept ? KYX_TRUE : KYX_FALSE;
}

// range(0): sinks; range(1): 1 when the first one walked (the newest)
// accepts, 0 when only the last one (the oldest) does.
void BM_QuiloSend(benchmark::State& state) {
  const int sinks = static_cast<int>(state.range(0));
  const bool firstAccepts = state.range(1) != 0;
  KYXQuilo_ClientInterface_V1 table{};
  const GUID id = IID_KYXQuilo_ClientInterface_V1;
  kyx::KYXService_QueryInterface(&id, &table);
  void* handle = nullptr;
  KYXClientPluginSendRecord send{};
  KYXQuiloPlugin_Init(nullptr, nullptr, &handle, &send);
  std::vector<SinkState> states(static_cast<size_t>(sinks));
  const KYXClientSinkRecord record = {nullptr, SinkSend};
  for (int i = 0; i < sinks; ++i) {
    // Registered first = walked last.
    states[static_cast<size_t>(i)].accept = firstAccepts ? i == sinks - 1 : i == 0;
    table.QuiloClient_RegisterSink(&states[static_cast<size_t>(i)], &record, nullptr);
  }
  for (auto _ : state) benchmark::DoNotOptimize(send.Send(handle, &gPayload, nullptr, 1));
  KYXQuiloPlugin_Exit();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuiloSend)->Args({1, 1})->Args({16, 1})->Args({16, 0});

void BM_QuiloSend_DirectCalls(benchmark::State& state) {
  const int sinks = static_cast<int>(state.range(0));
  const bool firstAccepts = state.range(1) != 0;
  std::vector<SinkState> states(static_cast<size_t>(sinks));
  struct Entry {
    void* context;
    KYXClientSink_SendFn send;
  };
  std::vector<Entry> entries;
  // Newest first, as the plugin walks them.
  for (int i = sinks - 1; i >= 0; --i) {
    states[static_cast<size_t>(i)].accept = firstAccepts ? i == sinks - 1 : i == 0;
    entries.push_back({&states[static_cast<size_t>(i)], SinkSend});
  }
  benchmark::DoNotOptimize(entries.data());
  for (auto _ : state) {
    bool accepted = false;
    for (const Entry& entry : entries) {
      if (entry.send(entry.context, &gPayload, nullptr, 1)) {
        accepted = true;
        break;
      }
    }
    benchmark::DoNotOptimize(accepted);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuiloSend_DirectCalls)->Args({1, 1})->Args({16, 1})->Args({16, 0});

}  // namespace

BENCHMARK_MAIN();
