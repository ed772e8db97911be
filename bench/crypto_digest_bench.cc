// The crypto library's digests, HMAC, PBKDF2 and random bytes beside
// OpenSSL's own one-shot calls (the benchmark links libcrypto; the loader
// uses that copy).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench/support/private_folder.h"
#include "lib/crypto/crypto_hash.h"
#include "lib/crypto/crypto_hmac.h"
#include "lib/crypto/crypto_kdf.h"
#include "lib/crypto/crypto_random.h"

namespace {

// Times SHA-256, HMAC-SHA-256, PBKDF2 and 32-byte random requests through the library's tables and
// functions, each followed by the OpenSSL call for the same job. The hash and HMAC pairs run on a
// short and a long buffer, which separates the fixed cost per call from the cost per byte. Set-up
// of the hash or HMAC state stays inside the timed pass, because the one-shot OpenSSL calls
// include theirs.
void Start() {
  kyx::bench::PrivateFolder();
}

void BM_Sha256_Ours(benchmark::State& state) {
  Start();
  std::vector<unsigned char> data(state.range(0), 7);
  unsigned char out[32];
  for (auto _ : state) {
    CryptoHashState s;
    // The state goes through init, update and final in that order, and starts anew on each pass
    // because final ends the computation.
    kCryptoHashSHA256.init(&kCryptoHashSHA256, &s);
    kCryptoHashSHA256.update(&s, data.data(), data.size());
    kCryptoHashSHA256.final(&s, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha256_Ours)->Arg(64)->Arg(16384);

void BM_Sha256_EVPDigest(benchmark::State& state) {
  Start();
  std::vector<unsigned char> data(state.range(0), 7);
  unsigned char out[32];
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha256_EVPDigest)->Arg(64)->Arg(16384);

void BM_HmacSha256_Ours(benchmark::State& state) {
  Start();
  std::vector<unsigned char> data(state.range(0), 7);
  unsigned char key[32] = {1};
  unsigned char out[32];
  for (auto _ : state) {
    CryptoHMACState s;
    // Keying is repeated for each message, so the hashing of the HMAC key pads counts here as it
    // does in EVP_Q_mac.
    kCryptoHMACSHA256.init(&kCryptoHMACSHA256, &s, key, sizeof key);
    kCryptoHMACSHA256.update(&s, data.data(), data.size());
    kCryptoHMACSHA256.final(&s, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HmacSha256_Ours)->Arg(64)->Arg(16384);

void BM_HmacSha256_EVPQMac(benchmark::State& state) {
  Start();
  std::vector<unsigned char> data(state.range(0), 7);
  unsigned char key[32] = {1};
  unsigned char out[32];
  for (auto _ : state) {
    size_t n = 0;
    // This call looks up the MAC by name each time, a fixed cost that weighs far more on 64 bytes
    // than on 16384.
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, sizeof key, data.data(),
              data.size(), out, sizeof out, &n);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HmacSha256_EVPQMac)->Arg(64)->Arg(16384);

void BM_Pbkdf2Sha256_Ours(benchmark::State& state) {
  Start();
  unsigned char out[32];
  for (auto _ : state) {
    // The 32 bytes asked for are exactly one SHA-256 output, so PBKDF2 computes a single block of
    // 10000 HMAC rounds. A 33rd byte would double the work.
    kCryptoKDFPBKDF2SHA256.derive(10000, "password", 8, "salt", 4, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2Sha256_Ours);

void BM_Pbkdf2Sha256_OpenSSL(benchmark::State& state) {
  Start();
  unsigned char out[32];
  for (auto _ : state) {
    // The lengths 8 and 4 leave out the terminating zeros, which must match the library's call for
    // the two to derive the same bytes.
    PKCS5_PBKDF2_HMAC("password", 8, reinterpret_cast<const unsigned char*>("salt"), 4, 10000,
                      EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2Sha256_OpenSSL);

void BM_Random32_Ours(benchmark::State& state) {
  Start();
  unsigned char out[32];
  for (auto _ : state) {
    CryptoRandom_GetBytes(out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Random32_Ours);

void BM_Random32_RANDBytes(benchmark::State& state) {
  Start();
  unsigned char out[32];
  for (auto _ : state) {
    RAND_bytes(out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Random32_RANDBytes);

}  // namespace

BENCHMARK_MAIN();
