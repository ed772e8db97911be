#include "lib/crypto/crypto_hash.h"

#include <atomic>
#include <cstring>

#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

// A digest fetched once per process: an implicit fetch at every start
// costs more than hashing a short message.
const EVP_MD* FetchOnce(std::atomic<EVP_MD*>* cache, const char* name) {
  EVP_MD* md = cache->load(std::memory_order_acquire);
  if (md != nullptr) return md;
  EVP_MD* mine = ossl::EVP_MD_fetch(nullptr, name, nullptr);
  if (mine == nullptr) return nullptr;
  EVP_MD* expected = nullptr;
  if (!cache->compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    ossl::EVP_MD_free(mine);
    return expected;
  }
  return mine;
}

std::atomic<EVP_MD*> gSha1{nullptr};
std::atomic<EVP_MD*> gSha256{nullptr};

CryptoError HashInit(const CryptoHash* hash, CryptoHashState* state) {
  SSL_Init(nullptr, nullptr, nullptr);
  state->hash = hash;
  state->context = nullptr;
  const EVP_MD* md = CryptoHash_Digest(hash);
  EVP_MD_CTX* ctx = md != nullptr ? ossl::EVP_MD_CTX_new() : nullptr;
  if (ctx == nullptr) return CRYPTO_ERROR_OPERATION_FAILED;
  if (ossl::EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    ossl::EVP_MD_CTX_free(ctx);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  state->context = ctx;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError HashUpdate(CryptoHashState* state, const void* data, size_t size) {
  if (size == 0) return CRYPTO_ERROR_SUCCESS;
  return ossl::EVP_DigestUpdate(state->context, data, size) == 1 ? CRYPTO_ERROR_SUCCESS
                                                                 : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError HashFinal(CryptoHashState* state, void* digest) {
  CryptoError result = CRYPTO_ERROR_SUCCESS;
  if (digest != nullptr) {
    unsigned int size = 0;
    if (ossl::EVP_DigestFinal_ex(state->context, static_cast<unsigned char*>(digest), &size) != 1) {
      result = CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  ossl::EVP_MD_CTX_free(state->context);
  state->context = nullptr;
  return result;
}

CryptoError Unused() {
  return CRYPTO_ERROR_INVALID_OPERATION;
}

}  // namespace

const CryptoHash kCryptoHashSHA1 = {"SHA-1",     64,         20,      &HashInit,
                                    &HashUpdate, &HashFinal, &Unused, &Unused};
const CryptoHash kCryptoHashSHA256 = {"SHA-256",   64,         32,      &HashInit,
                                      &HashUpdate, &HashFinal, &Unused, &Unused};

const CryptoHash* CryptoHash_FromString(const char* name) {
  if (name == nullptr) return nullptr;
  for (const CryptoHash* hash : {&kCryptoHashSHA1, &kCryptoHashSHA256}) {
    if (strcmp(hash->name, name) == 0) return hash;
  }
  return nullptr;
}

int CryptoHash_SignatureDigestId(const CryptoHash* hash) {
  if (hash == nullptr || hash->name == nullptr) return -1;
  // The whole name, its NUL included: "SHA-256x" is not "SHA-256".
  if (strcmp(hash->name, "SHA-1") == 0) return NID_sha1;
  if (strcmp(hash->name, "SHA-256") == 0) return NID_sha256;
  return -1;
}

const EVP_MD* CryptoHash_Digest(const CryptoHash* hash) {
  SSL_Init(nullptr, nullptr, nullptr);
  if (hash == &kCryptoHashSHA1) return FetchOnce(&gSha1, "SHA1");
  if (hash == &kCryptoHashSHA256) return FetchOnce(&gSha256, "SHA256");
  return nullptr;
}
