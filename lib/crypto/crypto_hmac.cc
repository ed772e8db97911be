#include "lib/crypto/crypto_hmac.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>

#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

// The HMAC implementation, fetched once per process.
std::atomic<EVP_MAC*> gHmac{nullptr};

EVP_MAC* Hmac() {
  EVP_MAC* mac = gHmac.load(std::memory_order_acquire);
  if (mac != nullptr) return mac;
  EVP_MAC* mine = ossl::EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mine == nullptr) return nullptr;
  EVP_MAC* expected = nullptr;
  if (!gHmac.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    ossl::EVP_MAC_free(mine);
    return expected;
  }
  return mine;
}

const char* DigestName(const CryptoHMAC* hmac) {
  return hmac == &kCryptoHMACSHA256 ? "SHA256" : "SHA1";
}

CryptoError HmacInit(const CryptoHMAC* hmac, CryptoHMACState* state, const void* key,
                     size_t keySize) {
  SSL_Init(nullptr, nullptr, nullptr);
  state->hmac = hmac;
  state->context = nullptr;
  EVP_MAC* mac = Hmac();
  EVP_MAC_CTX* ctx = mac != nullptr ? ossl::EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx == nullptr) return CRYPTO_ERROR_NOMEM;
  OSSL_PARAM params[] = {
      ossl::OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                             const_cast<char*>(DigestName(hmac)), 0),
      ossl::OSSL_PARAM_construct_end(),
  };
  // An empty key is still a key: OpenSSL takes a null key as "keep the old".
  static const unsigned char kEmpty = 0;
  const unsigned char* k =
      key != nullptr && keySize > 0 ? static_cast<const unsigned char*>(key) : &kEmpty;
  if (ossl::EVP_MAC_init(ctx, k, keySize, params) != 1) {
    ossl::EVP_MAC_CTX_free(ctx);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  state->context = ctx;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError HmacUpdate(CryptoHMACState* state, const void* data, size_t size) {
  if (size == 0) return CRYPTO_ERROR_SUCCESS;
  return ossl::EVP_MAC_update(state->context, static_cast<const unsigned char*>(data), size) == 1
             ? CRYPTO_ERROR_SUCCESS
             : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError HmacFinal(CryptoHMACState* state, void* mac) {
  CryptoError result = CRYPTO_ERROR_SUCCESS;
  if (mac != nullptr) {
    unsigned char full[EVP_MAX_MD_SIZE];
    size_t size = 0;
    if (ossl::EVP_MAC_final(state->context, full, &size, sizeof full) != 1 ||
        size < state->hmac->outputSize) {
      result = CRYPTO_ERROR_OPERATION_FAILED;
    } else {
      memcpy(mac, full, state->hmac->outputSize);
    }
    // The bytes beyond a truncated MAC are no one's to keep.
    ossl::OPENSSL_cleanse(full, sizeof full);
  }
  ossl::EVP_MAC_CTX_free(state->context);  // cleanses its key
  state->context = nullptr;
  return result;
}

}  // namespace

const CryptoHMAC kCryptoHMACSHA1 = {"HMAC-SHA-1", 20, &HmacInit, &HmacUpdate, &HmacFinal};
const CryptoHMAC kCryptoHMACSHA1_128 = {"HMAC-SHA-1-128", 16, &HmacInit, &HmacUpdate, &HmacFinal};
const CryptoHMAC kCryptoHMACSHA256 = {"HMAC-SHA-256", 32, &HmacInit, &HmacUpdate, &HmacFinal};

const CryptoHMAC* CryptoHMAC_FromString(const char* name) {
  if (name == nullptr) return nullptr;
  for (const CryptoHMAC* hmac : {&kCryptoHMACSHA1, &kCryptoHMACSHA1_128, &kCryptoHMACSHA256}) {
    if (strcmp(hmac->name, name) == 0) return hmac;
  }
  return nullptr;
}
