// The crypto library's random source: OpenSSL's generator behind a table of
// four operations (fill, an unused slot, add seed, an unused slot).
// Constant, shared by every thread.
#ifndef KYX_LIB_CRYPTO_CRYPTO_RANDOM_H_
#define KYX_LIB_CRYPTO_CRYPTO_RANDOM_H_

#include <cstddef>

#include "lib/crypto/crypto_error.h"

struct CryptoRandomSource {
  // 0, or 1 when the generator does not report success.
  CryptoError (*getBytes)(void* buffer, size_t size);
  void* unused1;
  // Adds seed bytes; always 0.
  CryptoError (*addSeed)(const void* seed, size_t size);
  void* unused2;
};

extern const CryptoRandomSource kCryptoRandomDefault;

// Fills `buffer` with `size` random bytes from the default source. On
// failure a non-null buffer comes back all zero with the code.
CryptoError CryptoRandom_GetBytes(void* buffer, size_t size);

#endif  // KYX_LIB_CRYPTO_CRYPTO_RANDOM_H_
