// One-line wrappers of the system crypto provider with the names the side
// channels' log lines give them (KyxBCrypt...). Same arguments and results
// as platform/crypto_provider.h.
#ifndef KYX_SIDECHANNEL_KYX_BCRYPT_H_
#define KYX_SIDECHANNEL_KYX_BCRYPT_H_

#include "platform/crypto_provider.h"

namespace kyx {

using platform::CryptoAlgorithm;
using platform::CryptoHashHandle;
using platform::CryptoKeyHandle;
using platform::CryptoStatus;

// AesCrypto::Init calls this before anything else; the handle it receives is what the property and
// key calls below work on.
inline CryptoStatus KyxBCryptOpenAlgorithmProvider(CryptoAlgorithm** a, const char* name) {
  return platform::CryptoOpenAlgorithmProvider(a, name);
}
inline CryptoStatus KyxBCryptCloseAlgorithmProvider(CryptoAlgorithm* a) {
  return platform::CryptoCloseAlgorithmProvider(a);
}
// The value travels as raw bytes. To read a number, AesCrypto passes the address of a uint32_t and
// its sizeof.
inline CryptoStatus KyxBCryptGetProperty(CryptoAlgorithm* a, const char* property, uint8_t* value,
                                         uint32_t size, uint32_t* written) {
  return platform::CryptoGetProperty(a, property, value, size, written);
}
// AesCrypto selects CBC through this before it generates its key, and passes the mode constant
// with its whole sizeof.
inline CryptoStatus KyxBCryptSetProperty(CryptoAlgorithm* a, const char* property,
                                         const uint8_t* value, uint32_t size) {
  return platform::CryptoSetProperty(a, property, value, size);
}
inline CryptoStatus KyxBCryptCreateHash(CryptoAlgorithm* a, CryptoHashHandle** h, uint8_t* object,
                                        uint32_t objectSize) {
  return platform::CryptoCreateHash(a, h, object, objectSize);
}
inline CryptoStatus KyxBCryptHashData(CryptoHashHandle* h, const uint8_t* data, uint32_t size) {
  return platform::CryptoHashData(h, data, size);
}
inline CryptoStatus KyxBCryptFinishHash(CryptoHashHandle* h, uint8_t* digest, uint32_t size) {
  return platform::CryptoFinishHash(h, digest, size);
}
inline CryptoStatus KyxBCryptDestroyHash(CryptoHashHandle* h) {
  return platform::CryptoDestroyHash(h);
}
// `object` is memory the caller supplies for the key. AesCrypto sizes it from the object length
// property and keeps it until the key is destroyed.
inline CryptoStatus KyxBCryptGenerateSymmetricKey(CryptoAlgorithm* a, CryptoKeyHandle** k,
                                                  uint8_t* object, uint32_t objectSize,
                                                  const uint8_t* secret, uint32_t secretSize) {
  return platform::CryptoGenerateSymmetricKey(a, k, object, objectSize, secret, secretSize);
}
// With a null `out` and an `outSize` of 0 this serves as a size query, the answer arriving in
// *result; ProviderOutSize in kyx_crypto.cc uses it that way. A real run passes a buffer and reads
// the bytes written from the same place.
inline CryptoStatus KyxBCryptEncrypt(CryptoKeyHandle* k, const uint8_t* in, uint32_t inSize,
                                     const uint8_t* iv, uint32_t ivSize, uint8_t* out,
                                     uint32_t outSize, uint32_t* result, uint32_t flags) {
  return platform::CryptoEncrypt(k, in, inSize, iv, ivSize, out, outSize, result, flags);
}
// The parameter list must stay equal to that of KyxBCryptEncrypt, because kyx_crypto.cc keeps
// either one in the same function pointer type.
inline CryptoStatus KyxBCryptDecrypt(CryptoKeyHandle* k, const uint8_t* in, uint32_t inSize,
                                     const uint8_t* iv, uint32_t ivSize, uint8_t* out,
                                     uint32_t outSize, uint32_t* result, uint32_t flags) {
  return platform::CryptoDecrypt(k, in, inSize, iv, ivSize, out, outSize, result, flags);
}
// AesCrypto::Cleanup calls this while the key's object memory still exists, and clears that memory
// afterwards.
inline CryptoStatus KyxBCryptDestroyKey(CryptoKeyHandle* k) {
  return platform::CryptoDestroyKey(k);
}
inline CryptoStatus KyxBCryptGenRandom(CryptoAlgorithm* a, uint8_t* buffer, uint32_t size) {
  return platform::CryptoGenRandom(a, buffer, size);
}

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_KYX_BCRYPT_H_
