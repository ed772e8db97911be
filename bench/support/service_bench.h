// Small helpers of the benchmarks that run the service with host children:
// their registry settings and the percentiles they report.
#ifndef KYX_BENCH_SUPPORT_SERVICE_BENCH_H_
#define KYX_BENCH_SUPPORT_SERVICE_BENCH_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/agent_environment.h"

namespace kyx::bench {

// Writes text as a REG_SZ value under the machine root. A setting that could
// not be written shows in the benchmark's own checks (the service or a host
// does not come up as it should).
inline void SetMachineString(const std::string& key, const std::string& name,
                             const std::string& text) {
  std::string ignored;
  kyx::testing::SetMachineString(key, name, text, &ignored);
}

// The value at fraction p (0..1) of the sorted values, nearest rank; 0 when
// there are none.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace kyx::bench

#endif  // KYX_BENCH_SUPPORT_SERVICE_BENCH_H_
