// Ciphers of the crypto library: constant descriptors found by name, and
// counted keys that hold their own copy of the key bytes and the cipher's
// per-key state.
//
// Descriptors are constant and shared by all threads. A key's count changes
// atomically, but its per-key state (one OpenSSL cipher context) is not
// locked: one key is used by one thread at a time.
#ifndef KYX_LIB_CRYPTO_CRYPTO_CIPHER_H_
#define KYX_LIB_CRYPTO_CRYPTO_CIPHER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/crypto/crypto_error.h"
#include "lib/crypto/crypto_hash.h"

struct CryptoKey;

enum CryptoCipherKind : uint64_t {
  CRYPTO_CIPHER_SYMMETRIC = 1,
  CRYPTO_CIPHER_PUBLIC_KEY = 2,
};

// Padding modes of the public-key operations.
enum CryptoPadding : int {
  CRYPTO_PADDING_DEFAULT = 0,  // OAEP
  CRYPTO_PADDING_PKCS1 = 1,    // PKCS #1 v1.5
  CRYPTO_PADDING_OAEP = 2,
};

// A cipher: 21 fields of 64 bits in this order; an operation the cipher
// does not offer is null. Buffers an operation hands out belong to the
// caller (free()).
struct CryptoCipher {
  const char* name;
  uint64_t kind;     // CryptoCipherKind
  uint64_t ivSize;   // bytes (the block size); all ones for public-key ciphers
  uint64_t keySize;  // bytes
  CryptoError (*keySetup)(CryptoKey* key);
  CryptoError (*generateKey)(const CryptoCipher* cipher, uint8_t** bytes, size_t* size);
  CryptoError (*exportPublic)(CryptoKey* key, uint8_t** text, size_t* size);
  void (*keyTeardown)(CryptoKey* key);
  CryptoError (*ecbEncrypt)(CryptoKey* key, const uint8_t* in, uint8_t* out);
  CryptoError (*ecbDecrypt)(CryptoKey* key, const uint8_t* in, uint8_t* out);
  CryptoError (*publicEncrypt)(CryptoKey* key, int padding, const uint8_t* in, size_t inSize,
                               uint8_t** out, size_t* outSize);
  CryptoError (*privateDecrypt)(CryptoKey* key, int padding, const uint8_t* in, size_t* inSize,
                                uint8_t** out, size_t* outSize);
  CryptoError (*sign)(CryptoKey* key, const CryptoHash* hash, const uint8_t* digest,
                      size_t digestSize, uint8_t** signature, size_t* signatureSize);
  CryptoError (*verify)(CryptoKey* key, const CryptoHash* hash, const uint8_t* digest,
                        size_t digestSize, const uint8_t* signature, size_t signatureSize);
  CryptoError (*importPem)(const char* pem, size_t pemSize, const char* password, CryptoKey** key);
  CryptoError (*exportPem)(CryptoKey* key, const char* password, char** text, size_t* size);
  CryptoError (*nativeKey)(CryptoKey* key, void** native);
  CryptoError (*cbcEncrypt)(CryptoKey* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                            size_t blocks);
  CryptoError (*cbcDecrypt)(CryptoKey* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                            size_t blocks);
  CryptoError (*xtsEncrypt)(CryptoKey* key, const uint8_t* tweak, const uint8_t* in, uint8_t* out,
                            size_t size);
  CryptoError (*xtsDecrypt)(CryptoKey* key, const uint8_t* tweak, const uint8_t* in, uint8_t* out,
                            size_t size);
};
static_assert(sizeof(CryptoCipher) == 21 * 8);

// A key: count (starts at 1), cipher, own copy of the bytes, their size,
// the cipher's per-key state, and whether the bytes hold a private key.
struct CryptoKey {
  std::atomic<uint32_t> refCount;
  const CryptoCipher* cipher;
  uint8_t* bytes;
  size_t size;
  void* state;
  uint8_t isPrivate;
};
static_assert(sizeof(CryptoKey) == 48);

// The ciphers in search order, ended by an entry with a null name:
// "AES-128", "AES-192", "AES-256", "XTS-AES-256", "RSA-2048", "RSA-4096",
// "DSA-1024".
extern const CryptoCipher kCryptoCiphers[8];

// The cipher named exactly `name`: 0 and *cipher set, 2 (and null) when
// there is none.
CryptoError CryptoCipher_FromString(const char* name, const CryptoCipher** cipher);
// The cipher's IV size in bytes.
uint64_t CryptoCipher_GetIVSize(const CryptoCipher* cipher);

// Makes a key of `cipher` from a copy of `bytes`; 5 when out of memory, or
// the key setup's code. On failure *key is null and nothing is left behind.
CryptoError CryptoKey_Create(const CryptoCipher* cipher, const uint8_t* bytes, size_t size,
                             CryptoKey** key);
// Drops one count; at zero the per-key state is torn down and bytes and
// object are cleansed and freed. Null is ignored; errno is kept.
void CryptoKey_Free(CryptoKey* key);

// CBC over `size` bytes (a multiple of the block size) from a fresh chain
// starting at `iv` (never updated). 4 not a symmetric cipher; 3 wrong IV
// size or size not a multiple of the block (output zeroed, logged); 0 for
// size 0 (nothing written); 1 when OpenSSL fails. In place works.
CryptoError CryptoKey_CBCEncrypt(CryptoKey* key, const uint8_t* iv, size_t ivSize,
                                 const uint8_t* in, uint8_t* out, size_t size);
CryptoError CryptoKey_CBCDecrypt(CryptoKey* key, const uint8_t* iv, size_t ivSize,
                                 const uint8_t* in, uint8_t* out, size_t size);

#endif  // KYX_LIB_CRYPTO_CRYPTO_CIPHER_H_
