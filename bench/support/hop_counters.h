// A round trip taken apart hop by hop: with the benchmark's hop record
// (platform/hop_trace.h) switched on, every thread a message passes marks
// the moment it takes it; after each round trip the marks since its start
// are read, and the time from each mark to the next is kept. Reported per
// hop as the median over the round trips, in microseconds, as counters
// named "NN_<from>><to>" where each end is its process ('c' this one, 'a'
// the other) and its place, e.g. "03_c.send_thread>c.link_write". Round
// trips whose marks came in another order (a rare retry or a
// stray event) are counted apart as hop_other_orders and left out.
#ifndef KYX_BENCH_SUPPORT_HOP_COUNTERS_H_
#define KYX_BENCH_SUPPORT_HOP_COUNTERS_H_

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/hop_trace.h"

namespace kyx::bench {

class HopCounters {
 public:
  HopCounters() { platform::hop_trace::SetEnabled(true); }
  ~HopCounters() { platform::hop_trace::SetEnabled(false); }
  HopCounters(const HopCounters&) = delete;
  HopCounters& operator=(const HopCounters&) = delete;

  // Before a round trip: what came before it is not part of it.
  void Begin() {
    std::vector<platform::hop_trace::Entry> skipped;
    from_ = platform::hop_trace::Read(from_, &skipped);
  }

  // After the caller has seen the reply.
  void End() {
    platform::hop_trace::Mark(platform::hop_trace::kCallerDone);
    entries_.clear();
    from_ = platform::hop_trace::Read(from_, &entries_);
    if (entries_.size() < 2) return;
    std::string signature;
    const uint32_t self = static_cast<uint32_t>(getpid());
    for (const auto& e : entries_) {
      signature += e.pid == self ? 'c' : 'a';
      signature += static_cast<char>('A' + e.hop);
    }
    Order& order = orders_[signature];
    if (order.names.empty()) {
      for (size_t i = 1; i < entries_.size(); ++i) {
        char name[96];
        std::snprintf(
            name, sizeof(name), "%02zu_%c.%s>%c.%s", i, entries_[i - 1].pid == self ? 'c' : 'a',
            platform::hop_trace::HopName(entries_[i - 1].hop), entries_[i].pid == self ? 'c' : 'a',
            platform::hop_trace::HopName(entries_[i].hop));
        order.names.emplace_back(name);
      }
      order.samples.resize(entries_.size() - 1);
    }
    for (size_t i = 1; i < entries_.size(); ++i) {
      order.samples[i - 1].push_back(static_cast<double>(entries_[i].ns - entries_[i - 1].ns) /
                                     1e3);
    }
    order.total.push_back(static_cast<double>(entries_.back().ns - entries_.front().ns) / 1e3);
    ++order.count;
  }

  // Sets the counters of the order most round trips took.
  void Report(benchmark::State& state) {
    const Order* best = nullptr;
    uint64_t all = 0;
    for (const auto& [signature, order] : orders_) {
      all += order.count;
      if (best == nullptr || order.count > best->count) best = &order;
    }
    if (best == nullptr) return;
    double sum = 0;
    for (size_t i = 0; i < best->names.size(); ++i) {
      std::vector<double> samples = best->samples[i];
      const double median = Median(&samples);
      sum += median;
      state.counters[best->names[i]] = benchmark::Counter(median);
    }
    std::vector<double> total = best->total;
    state.counters["hop_rt_median_us"] = benchmark::Counter(Median(&total));
    state.counters["hop_sum_of_medians_us"] = benchmark::Counter(sum);
    state.counters["hop_traced_rts"] = benchmark::Counter(static_cast<double>(best->count));
    state.counters["hop_other_orders"] = benchmark::Counter(static_cast<double>(all - best->count));
  }

 private:
  struct Order {
    std::vector<std::string> names;
    std::vector<std::vector<double>> samples;  // per hop, microseconds
    std::vector<double> total;
    uint64_t count = 0;
  };

  static double Median(std::vector<double>* values) {
    if (values->empty()) return 0;
    auto middle = values->begin() + static_cast<std::ptrdiff_t>(values->size() / 2);
    std::nth_element(values->begin(), middle, values->end());
    return *middle;
  }

  uint64_t from_ = platform::hop_trace::Count();
  std::vector<platform::hop_trace::Entry> entries_;
  std::map<std::string, Order> orders_;
};

}  // namespace kyx::bench

#endif  // KYX_BENCH_SUPPORT_HOP_COUNTERS_H_
