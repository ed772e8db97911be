// OpenSSL through the run-time wrappers beside the same functions called
// directly. The benchmark links OpenSSL, so the loader finds that copy
// already in the process and both sides run the same library.

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "lib/ssl/ssl_loader.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

void Load() {
  SSLLoadSharedLibraries(nullptr);
}

void BM_DigestUpdate64_Wrapper(benchmark::State& state) {
  Load();
  unsigned char data[64] = {1, 2, 3};
  EVP_MD_CTX* ctx = ossl::EVP_MD_CTX_create();
  ossl::EVP_DigestInit(ctx, ossl::EVP_sha256());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ossl::EVP_DigestUpdate(ctx, data, sizeof data));
  }
  ossl::EVP_MD_CTX_destroy(ctx);
}
BENCHMARK(BM_DigestUpdate64_Wrapper);

void BM_DigestUpdate64_Direct(benchmark::State& state) {
  Load();
  unsigned char data[64] = {1, 2, 3};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit(ctx, EVP_sha256());
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DigestUpdate(ctx, data, sizeof data));
  }
  EVP_MD_CTX_free(ctx);
}
BENCHMARK(BM_DigestUpdate64_Direct);

void BM_ErrClearError_Wrapper(benchmark::State& state) {
  Load();
  for (auto _ : state) {
    ossl::ERR_clear_error();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ErrClearError_Wrapper);

void BM_ErrClearError_Direct(benchmark::State& state) {
  Load();
  for (auto _ : state) {
    ERR_clear_error();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ErrClearError_Direct);

}  // namespace

BENCHMARK_MAIN();
