// Reference counting and the off-level log test beside their standard
// counterparts: RCPtr<T> copies (one process-wide lock) beside
// std::shared_ptr copies (an atomic count), WkPtr<T>::Lock beside
// std::weak_ptr::lock, and a log statement whose level is off.
#include <benchmark/benchmark.h>

#include <memory>

#include "foundation/log.h"
#include "foundation/rc_object.h"

namespace {

class Object : public kyx::RCObject {};

void BM_RCPtrCopy(benchmark::State& state) {
  static kyx::RCPtr<Object> shared;
  if (state.thread_index() == 0) shared = new Object;
  for (auto _ : state) {
    kyx::RCPtr<Object> copy(shared);
    benchmark::DoNotOptimize(copy.get());
  }
  if (state.thread_index() == 0) shared.Reset();
}
BENCHMARK(BM_RCPtrCopy)->ThreadRange(1, 8)->UseRealTime();

void BM_SharedPtrCopy(benchmark::State& state) {
  static std::shared_ptr<int> shared;
  if (state.thread_index() == 0) shared = std::make_shared<int>(1);
  for (auto _ : state) {
    std::shared_ptr<int> copy(shared);
    benchmark::DoNotOptimize(copy.get());
  }
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_SharedPtrCopy)->ThreadRange(1, 8)->UseRealTime();

void BM_WkPtrLock(benchmark::State& state) {
  kyx::RCPtr<Object> strong(new Object);
  kyx::WkPtr<Object> weak(strong);
  for (auto _ : state) {
    kyx::RCPtr<Object> locked = weak.Lock();
    benchmark::DoNotOptimize(locked.get());
  }
}
BENCHMARK(BM_WkPtrLock);

void BM_WeakPtrLock(benchmark::State& state) {
  auto strong = std::make_shared<int>(1);
  std::weak_ptr<int> weak(strong);
  for (auto _ : state) {
    auto locked = weak.lock();
    benchmark::DoNotOptimize(locked.get());
  }
}
BENCHMARK(BM_WeakPtrLock);

// No logger is set up: gLogLevel is 0 and a DEBUG line costs one compare.
void BM_LogLineOff(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    KYX_LOG(kyx::kLogDebug, "Bench::Off()", "value %d\n", ++value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_LogLineOff);

}  // namespace

BENCHMARK_MAIN();
