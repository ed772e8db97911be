// A reproducible stream of messages of random sizes, and its checker: what
// one end of a channel sends in the host's tests and the other end verifies
// byte for byte, so that anything lost, doubled or reordered shows.
//
// Message seq of stream seed: u32 payload size, u32 seq (little-endian),
// then the payload, all drawn from a generator seeded by (seed, seq).
#ifndef KYX_HOSTS_PCOIP_TESTDATA_TEST_STREAM_H_
#define KYX_HOSTS_PCOIP_TESTDATA_TEST_STREAM_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kyx::pcoip::testing {

class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

inline std::vector<uint8_t> MakeMessage(uint64_t seed, uint32_t seq) {
  SplitMix rng(seed * 1000003u + seq);
  // Mostly small messages, one in sixteen up to 100 KB (larger than a link
  // chunk and a good part of the window).
  uint32_t size = rng.Next() % 16 == 0 ? 1 + static_cast<uint32_t>(rng.Next() % 100000)
                                       : 1 + static_cast<uint32_t>(rng.Next() % 2048);
  std::vector<uint8_t> msg(8 + size);
  for (int i = 0; i < 4; ++i) {
    msg[i] = static_cast<uint8_t>(size >> (8 * i));
    msg[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  }
  for (uint32_t i = 0; i < size; ++i) msg[8 + i] = static_cast<uint8_t>(rng.Next());
  return msg;
}

class StreamChecker {
 public:
  explicit StreamChecker(uint64_t seed) : seed_(seed), expected_(MakeMessage(seed, 0)) {}

  // False as soon as a byte differs from the stream.
  bool Feed(const uint8_t* data, size_t size) {
    while (size > 0) {
      size_t n = std::min(size, expected_.size() - offset_);
      if (std::memcmp(data, expected_.data() + offset_, n) != 0) return false;
      data += n;
      size -= n;
      offset_ += n;
      if (offset_ == expected_.size()) {
        ++complete_;
        offset_ = 0;
        expected_ = MakeMessage(seed_, complete_);
      }
    }
    return true;
  }
  uint32_t complete() const { return complete_; }

 private:
  uint64_t seed_;
  std::vector<uint8_t> expected_;
  size_t offset_ = 0;
  uint32_t complete_ = 0;
};

}  // namespace kyx::pcoip::testing

#endif  // KYX_HOSTS_PCOIP_TESTDATA_TEST_STREAM_H_
