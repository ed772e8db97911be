#include <cstdlib>
#include <cstring>

#include "lib/crypto/crypto_pk.h"
#include "lib/crypto/crypto_pk_internal.h"
#include "lib/misc/log_hooks.h"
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

bool WritePkcs8PrivateKey(EVP_PKEY* pkey, const char* password, BIO* bio) {
  return ossl::PEM_write_bio_PKCS8PrivateKey(
             bio, pkey, password != nullptr ? ossl::EVP_aes_128_cbc() : nullptr,
             const_cast<char*>(password),
             password != nullptr ? static_cast<int>(strlen(password)) : 0, nullptr, nullptr) == 1;
}

CryptoError CreateImportedKey(const char* fn, const NormalFormWriter& write, const char* cipherName,
                              CryptoKey** key) {
  BIO* normal = NewSecretBio();  // cleansed as it is freed
  if (normal == nullptr) return CRYPTO_ERROR_NOMEM;
  const char* call = nullptr;
  uint8_t* text = nullptr;
  size_t textSize = 0;
  const CryptoCipher* cipher = nullptr;
  CryptoError result = CRYPTO_ERROR_SUCCESS;
  if (!write(normal, &call)) {
    TOVA_Warning("%s: call to %s failed, error code = 0x%x\n", fn, call,
                 static_cast<unsigned>(ossl::ERR_get_error()));
    result = CRYPTO_ERROR_OPERATION_FAILED;
  } else if (cipherName == nullptr) {
    TOVA_Warning("%s: bit number not supported.\n", fn);
    result = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
  } else if ((result = TakeBioText(normal, false, &text, &textSize)) != CRYPTO_ERROR_SUCCESS) {
  } else if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS) {
    TOVA_Warning("%s: CryptoCipher_FromString failed.\n", fn);
    result = CRYPTO_ERROR_OPERATION_FAILED;
  } else if (CryptoKey_Create(cipher, text, textSize, key) != CRYPTO_ERROR_SUCCESS) {
    TOVA_Warning("%s: CryptoKey_Create failed.\n", fn);
    result = CRYPTO_ERROR_OPERATION_FAILED;
  }
  CleanseFree(text, textSize);
  ossl::BIO_free(normal);
  return result;
}

CryptoError ExportNormalForm(const char* fn, const NormalFormWriter& write, char** text,
                             size_t* size) {
  BIO* bio = NewSecretBio();
  if (bio == nullptr) return CRYPTO_ERROR_NOMEM;
  const char* call = nullptr;
  CryptoError result;
  if (!write(bio, &call)) {
    TOVA_Warning("%s: call to %s failed, error code = 0x%x\n", fn, call,
                 static_cast<unsigned>(ossl::ERR_get_error()));
    result = CRYPTO_ERROR_OPERATION_FAILED;
  } else {
    uint8_t* out = nullptr;
    result = TakeBioText(bio, true, &out, size);
    *text = reinterpret_cast<char*>(out);
  }
  ossl::BIO_free(bio);
  return result;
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
