// A seeded byte stream for cross-process transfers that Python's hashlib
// can rebuild: block k (32 bytes) is SHA-256 of the seed and k, each as 8
// little-endian bytes. And a running SHA-256 of what arrived.
#ifndef KYX_LIB_UDPFEC_TESTING_SEEDED_STREAM_H_
#define KYX_LIB_UDPFEC_TESTING_SEEDED_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/crypto/crypto_hash.h"

namespace kyx::testing {

class Sha256 {
 public:
  Sha256() { ok_ = kCryptoHashSHA256.init(&kCryptoHashSHA256, &state_) == 0; }
  ~Sha256() {
    if (ok_) kCryptoHashSHA256.final(&state_, nullptr);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n) {
    if (ok_ && kCryptoHashSHA256.update(&state_, data, n) != 0) ok_ = false;
  }
  // The digest in lowercase hex ("" when the hash failed); ends the hash.
  std::string Hex() {
    uint8_t d[32];
    if (!ok_ || kCryptoHashSHA256.final(&state_, d) != 0) {
      ok_ = false;
      return "";
    }
    ok_ = false;
    std::string out;
    char two[3];
    for (uint8_t b : d) {
      snprintf(two, sizeof(two), "%02x", b);
      out += two;
    }
    return out;
  }

 private:
  CryptoHashState state_{};
  bool ok_ = false;
};

class SeededStream {
 public:
  explicit SeededStream(uint64_t seed) : seed_(seed) {}
  // The next n bytes of the stream.
  void Fill(uint8_t* out, size_t n) {
    while (n > 0) {
      if (used_ == sizeof(block_)) Next();
      const size_t take = std::min(n, sizeof(block_) - used_);
      for (size_t i = 0; i < take; ++i) out[i] = block_[used_ + i];
      used_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void Next() {
    uint8_t in[16];
    for (int i = 0; i < 8; ++i) {
      in[i] = static_cast<uint8_t>(seed_ >> (8 * i));
      in[8 + i] = static_cast<uint8_t>(index_ >> (8 * i));
    }
    ++index_;
    CryptoHashState s{};
    kCryptoHashSHA256.init(&kCryptoHashSHA256, &s);
    kCryptoHashSHA256.update(&s, in, sizeof(in));
    kCryptoHashSHA256.final(&s, block_);
    used_ = 0;
  }

  uint64_t seed_;
  uint64_t index_ = 0;
  uint8_t block_[32] = {};
  size_t used_ = sizeof(block_);
};

// Python's program for the SHA-256 of the first n bytes of stream `seed`.
inline std::string SeededStreamPython(uint64_t seed, uint64_t n) {
  return "import hashlib,struct\n"
         "h=hashlib.sha256()\n"
         "seed=" +
         std::to_string(seed) + "\nn=" + std::to_string(n) +
         "\n"
         "b=b''.join(hashlib.sha256(struct.pack('<QQ',seed,k)).digest() for k in "
         "range((n+31)//32))\n"
         "h.update(b[:n])\n"
         "print(h.hexdigest())\n";
}

}  // namespace kyx::testing

#endif  // KYX_LIB_UDPFEC_TESTING_SEEDED_STREAM_H_
