// The operating system's crypto provider: SHA-256 hashing, AES-CBC and
// random bytes behind algorithm providers opened by name, as the system's
// provider interface offers them.
//
// Results are NTSTATUS-style codes (0 success). Hash and key objects live in
// memory the caller allocates, of the provider's "ObjectLength" bytes; the
// handles point into it and are valid until destroyed. An IV given to
// Encrypt or Decrypt is read, never updated: every call starts its own
// chain. A provider, hash or key is used by one thread at a time.
#ifndef KYX_PLATFORM_CRYPTO_PROVIDER_H_
#define KYX_PLATFORM_CRYPTO_PROVIDER_H_

#include <cstdint>

namespace kyx::platform {

using CryptoStatus = uint32_t;
inline constexpr CryptoStatus kCryptoStatusSuccess = 0;
inline constexpr CryptoStatus kCryptoStatusUnsuccessful = 0xC0000001u;
inline constexpr CryptoStatus kCryptoStatusInvalidHandle = 0xC0000008u;
inline constexpr CryptoStatus kCryptoStatusInvalidParameter = 0xC000000Du;
inline constexpr CryptoStatus kCryptoStatusBufferTooSmall = 0xC0000023u;
inline constexpr CryptoStatus kCryptoStatusDataError = 0xC000003Eu;
inline constexpr CryptoStatus kCryptoStatusNotSupported = 0xC00000BBu;
inline constexpr CryptoStatus kCryptoStatusInvalidBufferSize = 0xC0000206u;
inline constexpr CryptoStatus kCryptoStatusNotFound = 0xC0000225u;

// Algorithm and property names.
inline constexpr char kCryptoAlgorithmSha256[] = "SHA256";
inline constexpr char kCryptoAlgorithmAes[] = "AES";
inline constexpr char kCryptoAlgorithmRng[] = "RNG";
inline constexpr char kCryptoPropertyObjectLength[] = "ObjectLength";
inline constexpr char kCryptoPropertyHashLength[] = "HashDigestLength";
inline constexpr char kCryptoPropertyBlockLength[] = "BlockLength";
inline constexpr char kCryptoPropertyChainingMode[] = "ChainingMode";
inline constexpr char kCryptoChainingModeCbc[] = "ChainingModeCBC";

// The block-padding flag of Encrypt and Decrypt (PKCS #7).
inline constexpr uint32_t kCryptoBlockPadding = 0x1;

struct CryptoAlgorithm;
struct CryptoHashHandle;
struct CryptoKeyHandle;

// Opens provider `name` ("SHA256", "AES", "RNG"); kCryptoStatusNotFound for
// any other name.
CryptoStatus CryptoOpenAlgorithmProvider(CryptoAlgorithm** algorithm, const char* name);
CryptoStatus CryptoCloseAlgorithmProvider(CryptoAlgorithm* algorithm);

// Reads a 32-bit property ("ObjectLength", "HashDigestLength" of SHA256,
// "BlockLength" of AES) or the "ChainingMode" text (NUL included) into
// `value`; *written is the size. kCryptoStatusNotSupported for a property
// the provider does not have, kCryptoStatusBufferTooSmall for a short buffer.
CryptoStatus CryptoGetProperty(CryptoAlgorithm* algorithm, const char* property, uint8_t* value,
                               uint32_t size, uint32_t* written);
// Sets "ChainingMode" of AES; only "ChainingModeCBC" is supported.
CryptoStatus CryptoSetProperty(CryptoAlgorithm* algorithm, const char* property,
                               const uint8_t* value, uint32_t size);

CryptoStatus CryptoCreateHash(CryptoAlgorithm* algorithm, CryptoHashHandle** hash, uint8_t* object,
                              uint32_t objectSize);
CryptoStatus CryptoHashData(CryptoHashHandle* hash, const uint8_t* data, uint32_t size);
// Writes the digest (size must be the digest length) and ends the hash's
// use; DestroyHash still releases it.
CryptoStatus CryptoFinishHash(CryptoHashHandle* hash, uint8_t* digest, uint32_t size);
CryptoStatus CryptoDestroyHash(CryptoHashHandle* hash);

// A key of 16, 24 or 32 bytes of AES.
CryptoStatus CryptoGenerateSymmetricKey(CryptoAlgorithm* algorithm, CryptoKeyHandle** key,
                                        uint8_t* object, uint32_t objectSize, const uint8_t* secret,
                                        uint32_t secretSize);
// CBC with the IV (block length bytes). With a null output only *result
// is set (the output size). With kCryptoBlockPadding the plaintext is
// padded (PKCS #7) or unpadded; without it the input must be whole blocks.
CryptoStatus CryptoEncrypt(CryptoKeyHandle* key, const uint8_t* input, uint32_t inputSize,
                           const uint8_t* iv, uint32_t ivSize, uint8_t* output, uint32_t outputSize,
                           uint32_t* result, uint32_t flags);
CryptoStatus CryptoDecrypt(CryptoKeyHandle* key, const uint8_t* input, uint32_t inputSize,
                           const uint8_t* iv, uint32_t ivSize, uint8_t* output, uint32_t outputSize,
                           uint32_t* result, uint32_t flags);
CryptoStatus CryptoDestroyKey(CryptoKeyHandle* key);

// Random bytes from the RNG provider (getrandom(2)).
CryptoStatus CryptoGenRandom(CryptoAlgorithm* algorithm, uint8_t* buffer, uint32_t size);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_CRYPTO_PROVIDER_H_
