// The query interface answering the overlay's tables (client V2, guest V3)
// beside the same call for the service table compared last in the
// service's own list (stream data V2), in the same run: the overlay's answer
// costs only its few comparisons more.
#include <benchmark/benchmark.h>

#include <cstring>

#include "kyxInterfaceIds.h"
#include "kyxOverlay.h"
#include "service/query_interface.h"

namespace kyx {
namespace {

void Query(benchmark::State& state, GUID id) {
  alignas(8) unsigned char table[256];
  std::memset(table, 0, sizeof(table));
  for (auto _ : state) {
    bool answered = KYXService_QueryInterface(&id, table);
    benchmark::DoNotOptimize(answered);
    benchmark::DoNotOptimize(table);
    if (!answered) state.SkipWithError("not answered");
  }
}

void BM_QueryStreamDataV2(benchmark::State& state) {
  Query(state, IID_KYXRPC_StreamDataInterface_V2);
}
void BM_QueryOverlayClientV2(benchmark::State& state) {
  Query(state, IID_KYXOverlay_ClientInterface_V2);
}
void BM_QueryOverlayGuestV3(benchmark::State& state) {
  Query(state, IID_KYXOverlay_GuestInterface_V3);
}

BENCHMARK(BM_QueryStreamDataV2);
BENCHMARK(BM_QueryOverlayClientV2);
BENCHMARK(BM_QueryOverlayGuestV3);

}  // namespace
}  // namespace kyx

BENCHMARK_MAIN();
