// The byte stream the FEC transfer tests send and check: byte i of a stream
// is a fixed function of i, so either end can make or check any part of it
// without keeping what went before.
#ifndef KYX_LIB_UDPFEC_TESTING_FEC_TEST_STREAM_H_
#define KYX_LIB_UDPFEC_TESTING_FEC_TEST_STREAM_H_

#include <cstddef>
#include <cstdint>

namespace kyx::testing {

inline uint8_t StreamByte(uint64_t i) {
  uint64_t x = (i >> 3) * 0x9E3779B97F4A7C15ull + 0x5851F42D4C957F2Dull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (i & 7)));
}

inline void FillStream(uint64_t offset, uint8_t* out, size_t n) {
  for (size_t k = 0; k < n; ++k) out[k] = StreamByte(offset + k);
}

// The offset of the first byte that differs, or -1 when all match.
inline int64_t CheckStream(uint64_t offset, const uint8_t* in, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (in[k] != StreamByte(offset + k)) return static_cast<int64_t>(offset + k);
  }
  return -1;
}

}  // namespace kyx::testing

#endif  // KYX_LIB_UDPFEC_TESTING_FEC_TEST_STREAM_H_
