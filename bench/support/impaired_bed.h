// The impaired-link bed the transport benchmarks share (root: two network
// namespaces joined by the link emulator): 50 Mbit/s, 20 ms round trip, a
// queue of one BDP, the given loss each way. One bed per loss setting, kept
// for the run.
#ifndef KYX_BENCH_SUPPORT_IMPAIRED_BED_H_
#define KYX_BENCH_SUPPORT_IMPAIRED_BED_H_

#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tests/support/link_emulator/link_emulator.h"

namespace kyx::bench {

// `prefix` names the bed's namespaces (with the pid and the loss); the loss
// draw's seed is lossPercent + seedOffset, so that a benchmark keeps its own
// losses. Null with *error set when the bed cannot start.
inline testing::LinkEmulator* ImpairedBed(const std::string& prefix, uint64_t seedOffset,
                                          int lossPercent, std::string* error) {
  static std::map<int, std::unique_ptr<testing::LinkEmulator>> beds;
  auto it = beds.find(lossPercent);
  if (it != beds.end()) return it->second.get();
  testing::LinkDirection d;
  d.rateMbit = 50;
  d.delayMs = 10;
  d.queueBytes = static_cast<size_t>(50e6 / 8 * 0.02);  // one BDP
  d.lossPerMille = lossPercent * 10;
  auto bed = std::make_unique<testing::LinkEmulator>();
  if (!bed->Start(prefix + std::to_string(getpid()) + "l" + std::to_string(lossPercent), d, d,
                  static_cast<uint64_t>(lossPercent) + seedOffset, error)) {
    return nullptr;
  }
  return (beds[lossPercent] = std::move(bed)).get();
}

}  // namespace kyx::bench

#endif  // KYX_BENCH_SUPPORT_IMPAIRED_BED_H_
