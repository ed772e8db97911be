/*
 * Holds the constant table of ciphers and turns a cipher and raw bytes into a counted key. A
 * caller finds a descriptor by name, creates a key, whose setup the descriptor supplies, and
 * passes it to the CBC calls. Those check the kind and sizes first and then go through the
 * descriptor's function pointer, so the AES code is reached by way of the table. Freeing the last
 * count runs the descriptor's teardown before the bytes and the key object are wiped.
 */
#include "lib/crypto/crypto_cipher.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/crypto/crypto_aes.h"
#include "lib/crypto/crypto_pk.h"
#include "lib/misc/log_hooks.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

constexpr uint64_t kNoIV = ~uint64_t{0};

// The initialisers are positional and must follow the field order of CryptoCipher. The nulls are
// exportPublic, the public-key operations and, at the end, the two XTS calls that Xts fills in.
constexpr CryptoCipher Aes(const char* name, uint64_t keySize) {
  return {name,
          CRYPTO_CIPHER_SYMMETRIC,
          16,
          keySize,
          &CryptoAES_KeySetup,
          &CryptoAES_GenerateKey,
          nullptr,
          &CryptoAES_KeyTeardown,
          &CryptoAES_ECBEncrypt,
          &CryptoAES_ECBDecrypt,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          &CryptoAES_CBCEncrypt,
          &CryptoAES_CBCDecrypt,
          nullptr,
          nullptr};
}

constexpr CryptoCipher Xts() {
  // The key is 64 bytes because XTS-AES-256 uses two 32-byte keys, one for the data and one for
  // the tweak.
  CryptoCipher c = Aes("XTS-AES-256", 64);
  c.xtsEncrypt = &CryptoAES_XTSEncrypt;
  c.xtsDecrypt = &CryptoAES_XTSDecrypt;
  return c;
}

constexpr CryptoCipher Rsa(const char* name, uint64_t keySize) {
  return {name,
          CRYPTO_CIPHER_PUBLIC_KEY,
          kNoIV,
          keySize,
          &CryptoRSA_KeySetup,
          &CryptoRSA_GenerateKey,
          &CryptoRSA_ExportPublic,
          &CryptoPK_KeyTeardown,
          nullptr,
          nullptr,
          &CryptoRSA_PublicEncrypt,
          &CryptoRSA_PrivateDecrypt,
          &CryptoRSA_Sign,
          &CryptoRSA_Verify,
          &CryptoRSA_Import,
          &CryptoRSA_Export,
          &CryptoPK_NativeKey,
          nullptr,
          nullptr,
          nullptr,
          nullptr};
}

// DSA signs and verifies but does not encrypt, so those entries stay null; 128 bytes is 1024 bits.
constexpr CryptoCipher Dsa() {
  return {"DSA-1024",
          CRYPTO_CIPHER_PUBLIC_KEY,
          kNoIV,
          128,
          &CryptoDSA_KeySetup,
          &CryptoDSA_GenerateKey,
          &CryptoDSA_ExportPublic,
          &CryptoPK_KeyTeardown,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          &CryptoDSA_Sign,
          &CryptoDSA_Verify,
          &CryptoDSA_Import,
          &CryptoDSA_Export,
          &CryptoPK_NativeKey,
          nullptr,
          nullptr,
          nullptr,
          nullptr};
}

CryptoError CheckCbc(const char* fn, CryptoKey* key, size_t ivSize, uint8_t* out, size_t size) {
  const CryptoCipher* c = key->cipher;
  // Tested first, as a public-key cipher's ivSize is kNoIV and no block size to check against.
  if (c->kind != CRYPTO_CIPHER_SYMMETRIC) return CRYPTO_ERROR_INVALID_OPERATION;
  if (ivSize != c->ivSize) {
    TOVA_Warning("%s: wrong IV size (expected %u bytes, got %u)\n", fn,
                 static_cast<unsigned>(c->ivSize), static_cast<unsigned>(ivSize));
    // Clearing leaves no stale bytes for a caller who ignores the error; in place, it wipes the
    // input too.
    if (out != nullptr) memset(out, 0, size);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  // With 16-byte blocks, a size of 40 leaves 8 over and is refused; 48 passes.
  if (size % c->ivSize != 0) {
    TOVA_Warning("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", fn,
                 static_cast<unsigned>(size), static_cast<unsigned>(c->ivSize));
    if (out != nullptr) memset(out, 0, size);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

// Seven ciphers and the null-named entry that ends the search, so a new cipher needs a larger size
// here and in the header.
const CryptoCipher kCryptoCiphers[8] = {
    Aes("AES-128", 16),
    Aes("AES-192", 24),
    Aes("AES-256", 32),
    Xts(),
    Rsa("RSA-2048", 256),
    Rsa("RSA-4096", 512),
    Dsa(),
    CryptoCipher{},
};

CryptoError CryptoCipher_FromString(const char* name, const CryptoCipher** cipher) {
  *cipher = nullptr;
  if (kCryptoCiphers[0].name == nullptr) return CRYPTO_ERROR_NO_CRYPTO;
  for (const CryptoCipher* c = kCryptoCiphers; c->name != nullptr; ++c) {
    if (name != nullptr && strcmp(c->name, name) == 0) {
      *cipher = c;
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

uint64_t CryptoCipher_GetIVSize(const CryptoCipher* cipher) {
  return cipher->ivSize;
}

CryptoError CryptoKey_Create(const CryptoCipher* cipher, const uint8_t* bytes, size_t size,
                             CryptoKey** key) {
  *key = nullptr;
  SSL_Init(nullptr, nullptr, nullptr);
  auto* k = static_cast<CryptoKey*>(calloc(1, sizeof(CryptoKey)));
  if (k == nullptr) return CRYPTO_ERROR_NOMEM;
  // calloc gives only zeroed memory; the atomic count has to be constructed in it.
  new (&k->refCount) std::atomic<uint32_t>(1);
  k->cipher = cipher;
  // malloc(0) may return null, which would look like running out of memory.
  k->bytes = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
  if (k->bytes == nullptr) {
    free(k);
    return CRYPTO_ERROR_NOMEM;
  }
  if (size > 0) memcpy(k->bytes, bytes, size);
  k->size = size;
  k->isPrivate = 0;
  const CryptoError result =
      cipher->keySetup != nullptr ? cipher->keySetup(k) : CRYPTO_ERROR_INVALID_OPERATION;
  // keyTeardown is not called here, so a keySetup that fails must release its own state.
  if (result != CRYPTO_ERROR_SUCCESS) {
    ossl::OPENSSL_cleanse(k->bytes, size);
    free(k->bytes);
    ossl::OPENSSL_cleanse(k, sizeof *k);
    free(k);
    return result;
  }
  *key = k;
  return CRYPTO_ERROR_SUCCESS;
}

void CryptoKey_Free(CryptoKey* key) {
  if (key == nullptr) return;
  // fetch_sub returns the count before the drop, so 1 marks the last holder; acq_rel makes the
  // other holders' writes visible before the teardown.
  if (key->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const int savedErrno = errno;
  if (key->cipher->keyTeardown != nullptr) key->cipher->keyTeardown(key);
  // A cleanse the compiler cannot drop as a dead store before free().
  ossl::OPENSSL_cleanse(key->bytes, key->size);
  free(key->bytes);
  ossl::OPENSSL_cleanse(key, sizeof *key);
  free(key);
  errno = savedErrno;
}

CryptoError CryptoKey_CBCEncrypt(CryptoKey* key, const uint8_t* iv, size_t ivSize,
                                 const uint8_t* in, uint8_t* out, size_t size) {
  CryptoError result = CheckCbc("CryptoKey_CBCEncrypt", key, ivSize, out, size);
  if (result != CRYPTO_ERROR_SUCCESS) return result;
  if (size == 0) return CRYPTO_ERROR_SUCCESS;
  if (key->cipher->cbcEncrypt == nullptr) return CRYPTO_ERROR_INVALID_OPERATION;
  // The operation counts blocks: 48 bytes / 16 gives 3.
  return key->cipher->cbcEncrypt(key, iv, in, out, size / key->cipher->ivSize);
}

CryptoError CryptoKey_CBCDecrypt(CryptoKey* key, const uint8_t* iv, size_t ivSize,
                                 const uint8_t* in, uint8_t* out, size_t size) {
  CryptoError result = CheckCbc("CryptoKey_CBCDecrypt", key, ivSize, out, size);
  if (result != CRYPTO_ERROR_SUCCESS) return result;
  // An empty text still has its kind and IV size checked, but the cipher is not called.
  if (size == 0) return CRYPTO_ERROR_SUCCESS;
  if (key->cipher->cbcDecrypt == nullptr) return CRYPTO_ERROR_INVALID_OPERATION;
  return key->cipher->cbcDecrypt(key, iv, in, out, size / key->cipher->ivSize);
}
