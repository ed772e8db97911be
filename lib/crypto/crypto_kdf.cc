#include "lib/crypto/crypto_kdf.h"

#include <climits>
#include <cstring>

#include "lib/crypto/crypto_hash.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

CryptoError Derive(const CryptoHash* hash, uint32_t iterations, const void* password,
                   size_t passwordSize, const void* salt, size_t saltSize, void* output,
                   size_t outputSize) {
  // OpenSSL takes ints: a longer length would be cut and derive something
  // else while reporting success.
  if (passwordSize > INT_MAX || saltSize > INT_MAX || outputSize > INT_MAX ||
      iterations > INT_MAX) {
    if (output != nullptr && outputSize > 0) memset(output, 0, outputSize);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  const EVP_MD* md = CryptoHash_Digest(hash);  // starts the TLS library
  if (md == nullptr) return CRYPTO_ERROR_OPERATION_FAILED;
  static const unsigned char kEmpty = 0;
  const char* p = password != nullptr ? static_cast<const char*>(password)
                                      : reinterpret_cast<const char*>(&kEmpty);
  const unsigned char* s = salt != nullptr ? static_cast<const unsigned char*>(salt) : &kEmpty;
  return ossl::PKCS5_PBKDF2_HMAC(p, static_cast<int>(passwordSize), s, static_cast<int>(saltSize),
                                 static_cast<int>(iterations), md, static_cast<int>(outputSize),
                                 static_cast<unsigned char*>(output)) == 1
             ? CRYPTO_ERROR_SUCCESS
             : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError DeriveSHA1(uint32_t iterations, const void* password, size_t passwordSize,
                       const void* salt, size_t saltSize, void* output, size_t outputSize) {
  return Derive(&kCryptoHashSHA1, iterations, password, passwordSize, salt, saltSize, output,
                outputSize);
}

CryptoError DeriveSHA256(uint32_t iterations, const void* password, size_t passwordSize,
                         const void* salt, size_t saltSize, void* output, size_t outputSize) {
  return Derive(&kCryptoHashSHA256, iterations, password, passwordSize, salt, saltSize, output,
                outputSize);
}

}  // namespace

const CryptoKDF kCryptoKDFPBKDF2SHA1 = {"PBKDF2-HMAC-SHA-1", &DeriveSHA1};
const CryptoKDF kCryptoKDFPBKDF2SHA256 = {"PBKDF2-HMAC-SHA-256", &DeriveSHA256};

const CryptoKDF* CryptoKDF_FromString(const char* name) {
  if (name == nullptr) return nullptr;
  for (const CryptoKDF* kdf : {&kCryptoKDFPBKDF2SHA1, &kCryptoKDFPBKDF2SHA256}) {
    if (strcmp(kdf->name, name) == 0) return kdf;
  }
  return nullptr;
}
