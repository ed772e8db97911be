#include <cstdlib>
#include <cstring>

#include "lib/crypto/crypto_pk.h"
#include "lib/crypto/crypto_pk_internal.h"
#include "lib/ssl/ssl_wrappers.h"

namespace kyx::crypto {

BIO* NewSecretBio() {
  return ossl::BIO_new(ossl::BIO_s_secmem());
}

CryptoError TakeBioText(BIO* bio, bool terminate, uint8_t** out, size_t* size) {
  *out = nullptr;
  *size = 0;
  char* data = nullptr;
  const long n = ossl::BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return CRYPTO_ERROR_OPERATION_FAILED;
  auto* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(n) + (terminate ? 1 : 0)));
  if (copy == nullptr) return CRYPTO_ERROR_NOMEM;
  memcpy(copy, data, static_cast<size_t>(n));
  if (terminate) copy[n] = '\0';
  *out = copy;
  *size = static_cast<size_t>(n);
  return CRYPTO_ERROR_SUCCESS;
}

void CleanseFree(void* p, size_t size) {
  if (p == nullptr) return;
  ossl::OPENSSL_cleanse(p, size);
  free(p);
}

}  // namespace kyx::crypto

void CryptoPK_KeyTeardown(CryptoKey* key) {
  if (key->state == nullptr) return;
  if (strncmp(key->cipher->name, "RSA", 3) == 0) {
    ossl::RSA_free(static_cast<RSA*>(key->state));
  } else {
    ossl::DSA_free(static_cast<DSA*>(key->state));
  }
  key->state = nullptr;
}

CryptoError CryptoPK_NativeKey(CryptoKey* key, void** native) {
  *native = key->state;
  return key->state != nullptr ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}
