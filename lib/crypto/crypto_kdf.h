// Key derivation of the crypto library: PBKDF2 over HMAC-SHA-1 and
// HMAC-SHA-256, through OpenSSL. Constant, shared by every thread.
#ifndef KYX_LIB_CRYPTO_CRYPTO_KDF_H_
#define KYX_LIB_CRYPTO_CRYPTO_KDF_H_

#include <cstddef>
#include <cstdint>

#include "lib/crypto/crypto_error.h"

// PBKDF2 of PKCS #5 with an HMAC over the named digest.
struct CryptoKDF {
  const char* name;
  // 0 on success, 1 when the derivation fails, 3 (output zeroed) when a
  // length does not fit OpenSSL's int.
  CryptoError (*derive)(uint32_t iterations, const void* password, size_t passwordSize,
                        const void* salt, size_t saltSize, void* output, size_t outputSize);
};

extern const CryptoKDF kCryptoKDFPBKDF2SHA1;    // "PBKDF2-HMAC-SHA-1"
extern const CryptoKDF kCryptoKDFPBKDF2SHA256;  // "PBKDF2-HMAC-SHA-256"

// The key derivation named exactly `name`, or null.
const CryptoKDF* CryptoKDF_FromString(const char* name);

#endif  // KYX_LIB_CRYPTO_CRYPTO_KDF_H_
