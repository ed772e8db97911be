/*
 * Draws random bytes from OpenSSL's generator and mixes seed bytes into it, through a constant
 * table of functions that start the SSL library before using it. The public fill function calls
 * through that table and adds the wipe on failure.
 */
#include "lib/crypto/crypto_random.h"

#include <climits>
#include <cstring>

#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

CryptoError GetBytes(void* buffer, size_t size) {
  SSL_Init(nullptr, nullptr, nullptr);
  // In pieces OpenSSL's int length can carry, so that a long request is
  // filled whole or reported failed.
  unsigned char* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // A size of INT_MAX + 5 takes two passes, INT_MAX bytes and then 5; a size of zero asks for
    // nothing and succeeds.
    const int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (ossl::RAND_bytes(p, n) != 1) return CRYPTO_ERROR_OPERATION_FAILED;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError AddSeed(const void* seed, size_t size) {
  SSL_Init(nullptr, nullptr, nullptr);
  const unsigned char* p = static_cast<const unsigned char*>(seed);
  while (size > 0) {
    const int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    ossl::RAND_seed(p, n);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

const CryptoRandomSource kCryptoRandomDefault = {&GetBytes, nullptr, &AddSeed, nullptr};

CryptoError CryptoRandom_GetBytes(void* buffer, size_t size) {
  CryptoError result = kCryptoRandomDefault.getBytes(buffer, size);
  // A later piece can fail after earlier ones were written, so the whole buffer is zeroed, not
  // just the tail.
  if (result != CRYPTO_ERROR_SUCCESS && buffer != nullptr) memset(buffer, 0, size);
  return result;
}
