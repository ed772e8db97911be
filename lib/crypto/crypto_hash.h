// Plain hashes (SHA-1, SHA-256) of the crypto library:
// constant descriptors with their operations, over OpenSSL.
//
// Descriptors are constant and shared by every thread; a hash or HMAC
// object belongs to one thread at a time. Every operation starts the TLS
// library first (SSL_Init), so OpenSSL is loaded on first use.
#ifndef KYX_LIB_CRYPTO_CRYPTO_HASH_H_
#define KYX_LIB_CRYPTO_CRYPTO_HASH_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "lib/crypto/crypto_error.h"

struct CryptoHashState;

// A hash: fields in this order.
struct CryptoHash {
  const char* name;
  size_t blockSize;   // bytes
  size_t digestSize;  // bytes
  // Starts `state` for this hash; 1 when the context cannot be made or
  // started (nothing to free then).
  CryptoError (*init)(const CryptoHash* hash, CryptoHashState* state);
  // Feeds bytes; nothing for 0 bytes; 1 when OpenSSL fails.
  CryptoError (*update)(CryptoHashState* state, const void* data, size_t size);
  // Writes the digest (digestSize bytes) when `digest` is not null, and
  // ends the state in every case; 1 when the digest cannot be written.
  CryptoError (*final)(CryptoHashState* state, void* digest);
  // Two operations no hash offers: they answer 4.
  CryptoError (*unused1)();
  CryptoError (*unused2)();
};

// A hash in progress: its descriptor, then one digest context.
struct CryptoHashState {
  const CryptoHash* hash;
  EVP_MD_CTX* context;
};

extern const CryptoHash kCryptoHashSHA1;    // "SHA-1", 64, 20
extern const CryptoHash kCryptoHashSHA256;  // "SHA-256", 64, 32

// The hash named exactly `name`, or null.
const CryptoHash* CryptoHash_FromString(const char* name);

// The digest id of a signature with `hash`: 64 for "SHA-1", 672 for
// "SHA-256" (OpenSSL's NIDs), -1 for any other name (exact, NUL included).
int CryptoHash_SignatureDigestId(const CryptoHash* hash);

// The OpenSSL digest of `hash` (fetched once per process), or null.
const EVP_MD* CryptoHash_Digest(const CryptoHash* hash);

#endif  // KYX_LIB_CRYPTO_CRYPTO_HASH_H_
