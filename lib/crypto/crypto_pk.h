// The public-key ciphers' operations (RSA-2048, RSA-4096, DSA-1024), for the
// cipher list of crypto_cipher.cc, and the import and export entry points.
//
// Key bytes are PEM text: a private key as unencrypted PKCS#8, an RSA public
// key as a PKCS#1 "RSA PUBLIC KEY" block, a DSA public key as its DER
// SubjectPublicKeyInfo in a block labelled "DSA PUBLIC KEY".
#ifndef KYX_LIB_CRYPTO_CRYPTO_PK_H_
#define KYX_LIB_CRYPTO_CRYPTO_PK_H_

#include <cstddef>
#include <cstdint>

#include "lib/crypto/crypto_cipher.h"

// Shared by both: frees the OpenSSL key object; gives it.
void CryptoPK_KeyTeardown(CryptoKey* key);
CryptoError CryptoPK_NativeKey(CryptoKey* key, void** native);

CryptoError CryptoRSA_KeySetup(CryptoKey* key);
CryptoError CryptoRSA_GenerateKey(const CryptoCipher* cipher, uint8_t** bytes, size_t* size);
CryptoError CryptoRSA_ExportPublic(CryptoKey* key, uint8_t** text, size_t* size);
CryptoError CryptoRSA_PublicEncrypt(CryptoKey* key, int padding, const uint8_t* in, size_t inSize,
                                    uint8_t** out, size_t* outSize);
CryptoError CryptoRSA_PrivateDecrypt(CryptoKey* key, int padding, const uint8_t* in, size_t* inSize,
                                     uint8_t** out, size_t* outSize);
CryptoError CryptoRSA_Sign(CryptoKey* key, const CryptoHash* hash, const uint8_t* digest,
                           size_t digestSize, uint8_t** signature, size_t* signatureSize);
CryptoError CryptoRSA_Verify(CryptoKey* key, const CryptoHash* hash, const uint8_t* digest,
                             size_t digestSize, const uint8_t* signature, size_t signatureSize);
// Reads a private key (with `password`, or an empty one) or else a PKCS#1
// public key, and makes a key of "RSA-2048" or "RSA-4096" from its normal
// form. 2 for another size, 1 when it cannot be read, 5 out of memory.
CryptoError CryptoRSA_Import(const char* pem, size_t pemSize, const char* password,
                             CryptoKey** key);
// The key as PEM: a private key as PKCS#8, encrypted with AES-128-CBC under
// `password` when one is given; a public key as PKCS#1. NUL-terminated;
// *size excludes the NUL. The caller frees the text.
CryptoError CryptoRSA_Export(CryptoKey* key, const char* password, char** text, size_t* size);

CryptoError CryptoDSA_KeySetup(CryptoKey* key);
CryptoError CryptoDSA_GenerateKey(const CryptoCipher* cipher, uint8_t** bytes, size_t* size);
CryptoError CryptoDSA_ExportPublic(CryptoKey* key, uint8_t** text, size_t* size);
CryptoError CryptoDSA_Sign(CryptoKey* key, const CryptoHash* hash, const uint8_t* digest,
                           size_t digestSize, uint8_t** signature, size_t* signatureSize);
CryptoError CryptoDSA_Verify(CryptoKey* key, const CryptoHash* hash, const uint8_t* digest,
                             size_t digestSize, const uint8_t* signature, size_t signatureSize);
// As the RSA pair, for a DSA key with a 1024-bit prime.
CryptoError CryptoDSA_Import(const char* pem, size_t pemSize, const char* password,
                             CryptoKey** key);
CryptoError CryptoDSA_Export(CryptoKey* key, const char* password, char** text, size_t* size);

#endif  // KYX_LIB_CRYPTO_CRYPTO_PK_H_
