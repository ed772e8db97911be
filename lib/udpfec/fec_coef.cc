#include "lib/udpfec/fec_coef.h"

#include <cmath>

#include "lib/misc/panic.h"

uint8_t FECCoef_Next(uint32_t mode, uint32_t* seed) {
  if (mode == kFECCodingXor) return 1;
  if (mode != kFECCodingBinary && mode != kFECCodingField) NOT_REACHED();
  const uint64_t t = static_cast<uint64_t>(*seed) * 33614u;
  int32_t r =
      static_cast<int32_t>((static_cast<uint32_t>(t) >> 1) + static_cast<uint32_t>(t >> 32));
  if (r < 1) r = (r & 0x7FFFFFFF) + 1;
  *seed = static_cast<uint32_t>(r);
  if (mode == kFECCodingBinary) return static_cast<uint8_t>(r & 1);
  return static_cast<uint8_t>(r % 255 + 1);
}

bool FECLossIsSignificant(double lossRate, uint32_t sent, uint32_t received) {
  const double lost = static_cast<double>(sent) - static_cast<double>(received);
  // A negative or NaN rate reads as no loss and one above 1 as total loss:
  // the bucket index must stay inside the table and the root real.
  const double p = lossRate > 0 ? (lossRate < 1 ? lossRate : 1.0) : 0.0;
  const double bucket = std::floor(p / 0.003);
  if (sent >= 1 && sent <= 100 && bucket < 50) {
    return lost > kFECLossThresholds[sent - 1][static_cast<int>(bucket)];
  }
  const double n = sent;
  return lost > std::floor(4 * std::sqrt(n * p * (1 - p)) + n * p + 0.5);
}
