// Helpers of the public-key files of the crypto library.
#ifndef KYX_LIB_CRYPTO_CRYPTO_PK_INTERNAL_H_
#define KYX_LIB_CRYPTO_CRYPTO_PK_INTERNAL_H_

#include <openssl/bio.h>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "lib/crypto/crypto_error.h"
#include "lib/crypto/crypto_pk.h"

namespace kyx::crypto {

// A BIO whose memory is cleansed when it is freed (for private keys).
BIO* NewSecretBio();
// Copies the BIO's bytes into a new buffer (caller frees), with a NUL after
// them when `terminate`; 5 out of memory, 1 when the BIO holds nothing.
CryptoError TakeBioText(BIO* bio, bool terminate, uint8_t** out, size_t* size);
// Frees `size` bytes at `p` after cleansing them.
void CleanseFree(void* p, size_t size);

// Writes a private key as PKCS#8, encrypted under AES-128-CBC when a password
// is given.
bool WritePkcs8PrivateKey(EVP_PKEY* pkey, const char* password, BIO* bio);

// Writes a key in its normal form; false names the failed call.
using NormalFormWriter = std::function<bool(BIO* bio, const char** failedCall)>;

// The end of every import: the key's normal form becomes a new key of
// `cipherName` (nullptr: the key's size is not supported). Failures are
// logged under `fn`.
CryptoError CreateImportedKey(const char* fn, const NormalFormWriter& write, const char* cipherName,
                              CryptoKey** key);

// The text export of a key (NUL-terminated), written by `write`.
CryptoError ExportNormalForm(const char* fn, const NormalFormWriter& write, char** text,
                             size_t* size);

}  // namespace kyx::crypto

#endif  // KYX_LIB_CRYPTO_CRYPTO_PK_INTERNAL_H_
