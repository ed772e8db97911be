// The symmetric ciphers' operations (AES-128/192/256, XTS-AES-256), for the
// cipher list of crypto_cipher.cc.
#ifndef KYX_LIB_CRYPTO_CRYPTO_AES_H_
#define KYX_LIB_CRYPTO_CRYPTO_AES_H_

#include <cstddef>
#include <cstdint>

#include "lib/crypto/crypto_cipher.h"

// key->size must equal the cipher's keySize; key->state is set only on success.
CryptoError CryptoAES_KeySetup(CryptoKey* key);
CryptoError CryptoAES_GenerateKey(const CryptoCipher* cipher, uint8_t** bytes, size_t* size);
void CryptoAES_KeyTeardown(CryptoKey* key);
// One 16-byte block per call, with no padding.
CryptoError CryptoAES_ECBEncrypt(CryptoKey* key, const uint8_t* in, uint8_t* out);
CryptoError CryptoAES_ECBDecrypt(CryptoKey* key, const uint8_t* in, uint8_t* out);
// The last argument counts 16-byte blocks, not bytes: 3 means 48 bytes.
CryptoError CryptoAES_CBCEncrypt(CryptoKey* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                 size_t blocks);
CryptoError CryptoAES_CBCDecrypt(CryptoKey* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                 size_t blocks);
// The tweak is the 16-byte XTS IV, and size is in bytes, up to INT_MAX for one data unit; a larger
// size gives CRYPTO_ERROR_BAD_BUFFER_SIZE.
CryptoError CryptoAES_XTSEncrypt(CryptoKey* key, const uint8_t* tweak, const uint8_t* in,
                                 uint8_t* out, size_t size);
CryptoError CryptoAES_XTSDecrypt(CryptoKey* key, const uint8_t* tweak, const uint8_t* in,
                                 uint8_t* out, size_t size);

#endif  // KYX_LIB_CRYPTO_CRYPTO_AES_H_
