// Source rows and their coded combinations for the matrix tests, computed
// with ISA-L's field arithmetic.
#ifndef KYX_LIB_UDPFEC_FEC_TEST_ROWS_H_
#define KYX_LIB_UDPFEC_FEC_TEST_ROWS_H_

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "lib/udpfec/fec_coef.h"
#include "lib/udpfec/fec_format.h"

namespace kyx::testing {

using Row = std::vector<uint8_t>;

// A source row: chunk header and `length` seeded data bytes.
inline Row SourceRow(uint32_t length, uint32_t seed) {
  Row row(kFECChunkHeaderSize + length);
  FECChunkHeader_Write(row.data(), length);
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < length; ++i) row[kFECChunkHeaderSize + i] = static_cast<uint8_t>(rng());
  return row;
}

// The coefficients a coded row over `count` rows draws from `seed`.
inline std::vector<uint8_t> Coefficients(uint32_t count, uint32_t mode, uint32_t seed) {
  std::vector<uint8_t> c(count);
  for (auto& v : c) v = FECCoef_Next(mode, &seed);
  return c;
}

// Sum of rows[start + k] times coefficient k, as long as the longest row.
inline Row CodedRow(const std::vector<Row>& rows, uint32_t start, uint32_t count, uint32_t mode,
                    uint32_t seed) {
  const std::vector<uint8_t> c = Coefficients(count, mode, seed);
  size_t longest = 0;
  for (uint32_t k = 0; k < count; ++k) longest = std::max(longest, rows[start + k].size());
  Row out(longest);
  for (uint32_t k = 0; k < count; ++k) {
    const Row& r = rows[start + k];
    for (size_t i = 0; i < r.size(); ++i) out[i] ^= gf_mul(c[k], r[i]);
  }
  return out;
}

// Whether a decoded row is the source row followed by zero padding only.
inline bool SameRow(const uint8_t* decoded, uint32_t length, const Row& source) {
  if (length < source.size()) return false;
  if (!std::equal(source.begin(), source.end(), decoded)) return false;
  return std::all_of(decoded + source.size(), decoded + length, [](uint8_t b) { return b == 0; });
}

}  // namespace kyx::testing

#endif  // KYX_LIB_UDPFEC_FEC_TEST_ROWS_H_
