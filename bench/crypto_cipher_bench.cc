// The crypto library's AES-CBC and RSA beside OpenSSL's own EVP calls (the
// benchmark links libcrypto; the loader uses that copy).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench/support/private_folder.h"
#include "lib/crypto/crypto_cipher.h"
#include "lib/crypto/crypto_pk.h"

namespace {

// Times AES-CBC and RSA-2048 work through the CryptoCipher and CryptoKey calls and again through
// EVP, in pairs with matching inputs. The CBC pairs take the buffer size from the benchmark
// argument and report bytes per second. The RSA pairs share one generated key, built on first use
// and kept for the process, so neither side pays for key generation in its loop. Start runs before
// the library is used, either at the top of a benchmark or inside the RSA fixture.
void Start() {
  kyx::bench::PrivateFolder();
}

// The callers use the result without a null test, so the name must be one that the library's
// lookup knows.
const CryptoCipher* Cipher(const char* name) {
  const CryptoCipher* c = nullptr;
  CryptoCipher_FromString(name, &c);
  return c;
}

void BM_Cbc_Ours(benchmark::State& state, const char* name, bool encrypt) {
  Start();
  const CryptoCipher* c = Cipher(name);
  // CBC without padding needs whole 16-byte blocks, and the registered sizes are multiples of 16:
  // 64 bytes is 4 blocks in and 4 out, so the output needs no extra room.
  std::vector<uint8_t> key(c->keySize, 3), iv(16, 4), in(state.range(0), 5), out(state.range(0));
  CryptoKey* k = nullptr;
  CryptoKey_Create(c, key.data(), key.size(), &k);
  for (auto _ : state) {
    if (encrypt) {
      CryptoKey_CBCEncrypt(k, iv.data(), 16, in.data(), out.data(), in.size());
    } else {
      CryptoKey_CBCDecrypt(k, iv.data(), 16, in.data(), out.data(), in.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  CryptoKey_Free(k);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Cbc_EVP(benchmark::State& state, const EVP_CIPHER* (*cipher)(), size_t keySize,
                bool encrypt) {
  Start();
  std::vector<uint8_t> key(keySize, 3), iv(16, 4), in(state.range(0), 5), out(state.range(0) + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  // Padding would turn 64 bytes into 80 when encrypting. When decrypting, the constant input would
  // not end in valid padding and the final call would fail.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0, m = 0;
    // A null cipher and key keep the ones already set, and -1 keeps the direction. Each pass
    // therefore restarts the chain from the same IV without expanding the key again.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(BM_Cbc_Ours, aes128_encrypt, "AES-128", true)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(BM_Cbc_EVP, aes128_encrypt, EVP_aes_128_cbc, 16, true)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(65536);
BENCHMARK_CAPTURE(BM_Cbc_Ours, aes128_decrypt, "AES-128", false)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(BM_Cbc_EVP, aes128_decrypt, EVP_aes_128_cbc, 16, false)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(65536);
BENCHMARK_CAPTURE(BM_Cbc_Ours, aes256_encrypt, "AES-256", true)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(BM_Cbc_EVP, aes256_encrypt, EVP_aes_256_cbc, 32, true)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(65536);
BENCHMARK_CAPTURE(BM_Cbc_Ours, aes256_decrypt, "AES-256", false)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(BM_Cbc_EVP, aes256_decrypt, EVP_aes_256_cbc, 32, false)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(65536);

// One RSA-2048 key for both sides.
struct RsaFixture {
  // Both handles come from the same generated bytes, so the two sides work with identical key
  // numbers.
  CryptoKey* key = nullptr;
  EVP_PKEY* pkey = nullptr;
  RsaFixture() {
    Start();
    const CryptoCipher* c = Cipher("RSA-2048");
    uint8_t* bytes = nullptr;
    size_t size = 0;
    c->generateKey(c, &bytes, &size);
    CryptoKey_Create(c, bytes, size, &key);
    // The BIO reads the bytes in place without copying them, so they may be freed only after the
    // PEM has been parsed.
    BIO* bio = BIO_new_mem_buf(bytes, static_cast<int>(size));
    pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    free(bytes);
  }
};
RsaFixture& Rsa() {
  // The benchmark library may call a function several times while it settles the iteration count;
  // the static keeps the key from being generated again.
  static RsaFixture fixture;
  return fixture;
}

void BM_RsaSign_Ours(benchmark::State& state) {
  CryptoKey* key = Rsa().key;
  uint8_t digest[32] = {1};
  for (auto _ : state) {
    uint8_t* sig = nullptr;
    size_t n = 0;
    key->cipher->sign(key, &kCryptoHashSHA256, digest, 32, &sig, &n);
    // The signature comes back in a heap buffer that the caller frees, so allocation is part of
    // this timing, while the EVP side writes to the stack.
    free(sig);
  }
}
BENCHMARK(BM_RsaSign_Ours);

void BM_RsaSign_EVP(benchmark::State& state) {
  EVP_PKEY* pkey = Rsa().pkey;
  uint8_t digest[32] = {1};
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    // Naming the hash makes the RSA signature carry its identifier and makes OpenSSL insist on a
    // 32-byte digest.
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    uint8_t sig[256];
    // The length goes in as capacity, 2048 / 8 = 256, and comes out as the size written, so it is
    // set again on each pass.
    size_t n = sizeof sig;
    EVP_PKEY_sign(ctx, sig, &n, digest, 32);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_RsaSign_EVP);

void BM_RsaOaepDecrypt_Ours(benchmark::State& state) {
  CryptoKey* key = Rsa().key;
  const uint8_t message[32] = {7};
  uint8_t* ct = nullptr;
  size_t ctSize = 0;
  key->cipher->publicEncrypt(key, CRYPTO_PADDING_OAEP, message, 32, &ct, &ctSize);
  for (auto _ : state) {
    uint8_t* pt = nullptr;
    // The input size is passed by pointer, so each pass hands over a fresh copy and leaves ctSize
    // intact.
    size_t inSize = ctSize, n = 0;
    key->cipher->privateDecrypt(key, CRYPTO_PADDING_OAEP, ct, &inSize, &pt, &n);
    free(pt);
  }
  free(ct);
}
BENCHMARK(BM_RsaOaepDecrypt_Ours);

void BM_RsaOaepDecrypt_EVP(benchmark::State& state) {
  EVP_PKEY* pkey = Rsa().pkey;
  const uint8_t message[32] = {7};
  uint8_t ct[256];
  size_t ctSize = sizeof ct;
  EVP_PKEY_CTX* e = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_encrypt_init(e);
  EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_OAEP_PADDING);
  // Encryption happens once, ahead of the loop, so that the timing covers decryption alone.
  EVP_PKEY_encrypt(e, ct, &ctSize, message, 32);
  EVP_PKEY_CTX_free(e);
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    uint8_t pt[256];
    size_t n = sizeof pt;
    EVP_PKEY_decrypt(ctx, pt, &n, ct, ctSize);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(pt);
  }
}
BENCHMARK(BM_RsaOaepDecrypt_EVP);

}  // namespace

BENCHMARK_MAIN();
