// HMACs of the crypto library (HMAC-SHA-1, its 128-bit form, HMAC-SHA-256):
// constant descriptors over OpenSSL. An HMAC object belongs to one thread at
// a time.
#ifndef KYX_LIB_CRYPTO_CRYPTO_HMAC_H_
#define KYX_LIB_CRYPTO_CRYPTO_HMAC_H_

#include <openssl/evp.h>

#include <cstddef>

#include "lib/crypto/crypto_error.h"

struct CryptoHMACState;

// An HMAC: fields in this order.
struct CryptoHMAC {
  const char* name;
  size_t outputSize;  // bytes written by final
  // Makes a zeroed context in `state` and keys it; 5 when it cannot be
  // allocated, 1 when keying fails (the context is freed then).
  CryptoError (*init)(const CryptoHMAC* hmac, CryptoHMACState* state, const void* key,
                      size_t keySize);
  CryptoError (*update)(CryptoHMACState* state, const void* data, size_t size);
  // Writes outputSize bytes when `mac` is not null (for "HMAC-SHA-1-128" the
  // first 16 of the 20), then frees the context; with a null `mac` only
  // frees it (0). 1 when the MAC cannot be written.
  CryptoError (*final)(CryptoHMACState* state, void* mac);
};

struct CryptoHMACState {
  const CryptoHMAC* hmac;
  EVP_MAC_CTX* context;
};

extern const CryptoHMAC kCryptoHMACSHA1;      // "HMAC-SHA-1", 20
extern const CryptoHMAC kCryptoHMACSHA1_128;  // "HMAC-SHA-1-128", 16
extern const CryptoHMAC kCryptoHMACSHA256;    // "HMAC-SHA-256", 32

// The HMAC named exactly `name`, or null.
const CryptoHMAC* CryptoHMAC_FromString(const char* name);

#endif  // KYX_LIB_CRYPTO_CRYPTO_HMAC_H_
