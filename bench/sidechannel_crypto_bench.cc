// The side channels' cipher objects and compressor beside the libraries
// under them: OpenSSL's EVP AES-128-CBC, raw snappy, GnuTLS's cipher and
// hash (the benchmark links libcrypto, snappy and GnuTLS).

#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <openssl/evp.h>
#include <snappy-c.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/private_folder.h"
#include "platform/crypto_provider.h"
#include "sidechannel/compressor.h"
#include "sidechannel/kyx_crypto.h"

namespace {

// Times AES-128-CBC, SHA-256 and snappy twice over: once through the kyx cipher, provider and
// compressor objects, once through calls on a library. Each benchmark makes its input and output
// buffers before the loop, so only the work on them is timed, and reports throughput from the
// nominal input size. What is set up inside the loop differs from one to the next and belongs to
// the result: the EVP run keeps its key and reloads the IV, while the GnuTLS cipher run opens a
// new handle in each iteration.
void Start() {
  kyx::bench::PrivateFolder();
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Only the first byte is given; the language sets the other 15 to zero.
const uint8_t kIv[16] = {9};

// One cipher object, created and keyed before the loop, serves all iterations, so neither its
// creation nor Init is in the time.
void BM_Aes_Ours(benchmark::State& state, uint32_t type, bool encrypt) {
  Start();
  std::unique_ptr<kyx::KyxCrypto> c(kyx::KyxCrypto::CreateCrypto(type));
  c->Init(kKey, 16, kIv, 16);
  const int32_t n = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> in(n, 7), out(n + 32);
  // Decryption needs real cipher text, so it is made here, outside the timed loop. The temporary
  // plain text lives until the call returns.
  if (!encrypt) c->Encrypt(std::vector<uint8_t>(n, 7).data(), n, in.data(), n);
  if (!encrypt && type == kyx::kKyxCryptoAesCng) {
    in.resize(n + 16);
    c->Encrypt(std::vector<uint8_t>(n, 7).data(), n, in.data(), n + 16);
  }
  for (auto _ : state) {
    if (encrypt) {
      benchmark::DoNotOptimize(c->Encrypt(in.data(), n, out.data(), n + 32));
    } else {
      benchmark::DoNotOptimize(
          c->Decrypt(in.data(), static_cast<int32_t>(in.size()), out.data(), n + 32));
    }
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK_CAPTURE(BM_Aes_Ours, openssl_encrypt, kyx::kKyxCryptoAesOpenssl, true)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(65536);
BENCHMARK_CAPTURE(BM_Aes_Ours, openssl_decrypt, kyx::kKyxCryptoAesOpenssl, false)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(65536);
BENCHMARK_CAPTURE(BM_Aes_Ours, provider_encrypt, kyx::kKyxCryptoAesCng, true)
    ->Arg(4096)
    ->Arg(65536);

// The context gets its cipher, key and direction once, before the loop. The decrypt run is fed
// constant bytes instead of cipher text, which works because, without padding, CBC decrypts any
// whole number of blocks.
void BM_Aes_EVP(benchmark::State& state, bool encrypt) {
  const int n = static_cast<int>(state.range(0));
  std::vector<uint8_t> in(n, 7), out(n + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv, encrypt ? 1 : 0);
  // Without padding the output is as long as the input and n must be a multiple of 16, as 64, 4096
  // and 65536 are. EVP_CipherFinal_ex then adds no bytes, so b stays 0.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int a = 0, b = 0;
    // Null cipher and key with direction -1 keep what the context has and only reload the IV, so
    // each iteration starts the same chain without paying for the key schedule again.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIv, -1);
    EVP_CipherUpdate(ctx, out.data(), &a, in.data(), n);
    EVP_CipherFinal_ex(ctx, out.data() + a, &b);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK_CAPTURE(BM_Aes_EVP, encrypt, true)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_Aes_EVP, decrypt, false)->Arg(64)->Arg(4096)->Arg(65536);

void BM_Aes_GnuTLS(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> in(n + 16, 7), out(n + 16);
  for (auto _ : state) {
    gnutls_datum_t k{const_cast<uint8_t*>(kKey), 16};
    uint8_t iv[16];
    // The datum takes a non-const pointer, so the IV is copied to a local array, fresh for each
    // handle.
    memcpy(iv, kIv, 16);
    gnutls_datum_t i{iv, 16};
    gnutls_cipher_hd_t h;
    gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, &i);
    // Handles 16 bytes more than the size reported: for 4096 the cipher works on 4112 bytes while
    // the throughput counts 4096.
    gnutls_cipher_encrypt2(h, in.data(), n + 16, out.data(), n + 16);
    gnutls_cipher_deinit(h);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_Aes_GnuTLS)->Arg(4096)->Arg(65536);

void BM_Sha256_Provider(benchmark::State& state) {
  using namespace kyx::platform;
  CryptoAlgorithm* a = nullptr;
  CryptoOpenAlgorithmProvider(&a, kCryptoAlgorithmSha256);
  // The hash's working memory is supplied by the caller and used again in each iteration; the hash
  // in it is destroyed before the next one is created there.
  std::vector<uint8_t> object(256), data(state.range(0), 3);
  uint8_t digest[32];
  for (auto _ : state) {
    CryptoHashHandle* h = nullptr;
    CryptoCreateHash(a, &h, object.data(), 256);
    CryptoHashData(h, data.data(), static_cast<uint32_t>(data.size()));
    CryptoFinishHash(h, digest, 32);
    CryptoDestroyHash(h);
    benchmark::DoNotOptimize(digest);
  }
  CryptoCloseAlgorithmProvider(a);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256_Provider)->Arg(4096)->Arg(65536);

void BM_Sha256_GnuTLS(benchmark::State& state) {
  std::vector<uint8_t> data(state.range(0), 3);
  uint8_t digest[32];
  for (auto _ : state) {
    gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256_GnuTLS)->Arg(4096)->Arg(65536);

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> p(n);
  // The text has 21 characters, so the index runs from 0 to 20 and never reaches the terminating
  // zero. Its repetition gives snappy matches to find.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>("side channel payload "[i % 21]);
  return p;
}

void BM_Snappy_Ours(benchmark::State& state) {
  kyx::SnappyCompressor c(128);
  const std::vector<uint8_t> in = Payload(state.range(0));
  std::vector<uint8_t> out(c.MaxCompressedLength(nullptr, static_cast<uint32_t>(in.size())));
  for (auto _ : state) {
    // The size is passed by pointer, so it is set to the full capacity again before each call.
    uint32_t size = static_cast<uint32_t>(out.size());
    benchmark::DoNotOptimize(
        c.Compress(in.data(), static_cast<uint32_t>(in.size()), out.data(), &size, nullptr));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Snappy_Ours)->Arg(4096)->Arg(65536);

void BM_Snappy_Raw(benchmark::State& state) {
  const std::vector<uint8_t> in = Payload(state.range(0));
  std::vector<char> out(snappy_max_compressed_length(in.size()));
  for (auto _ : state) {
    // On entry this is the room in out, on return the compressed length. Carried over to the next
    // iteration, the smaller value would make snappy_compress refuse the buffer as too small.
    size_t size = out.size();
    benchmark::DoNotOptimize(
        snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), out.data(), &size));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Snappy_Raw)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
