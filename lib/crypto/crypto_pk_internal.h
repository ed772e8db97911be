// Helpers of the public-key files of the crypto library.
#ifndef KYX_LIB_CRYPTO_CRYPTO_PK_INTERNAL_H_
#define KYX_LIB_CRYPTO_CRYPTO_PK_INTERNAL_H_

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>

#include "lib/crypto/crypto_error.h"

namespace kyx::crypto {

// A BIO whose memory is cleansed when it is freed (for private keys).
BIO* NewSecretBio();
// Copies the BIO's bytes into a new buffer (caller frees), with a NUL after
// them when `terminate`; 5 out of memory, 1 when the BIO holds nothing.
CryptoError TakeBioText(BIO* bio, bool terminate, uint8_t** out, size_t* size);
// Frees `size` bytes at `p` after cleansing them.
void CleanseFree(void* p, size_t size);

}  // namespace kyx::crypto

#endif  // KYX_LIB_CRYPTO_CRYPTO_PK_INTERNAL_H_
