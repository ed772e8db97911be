/*
 * Offers AES in CBC mode through two interchangeable classes, one over the crypto library and one
 * over the system crypto provider, chosen by type in CreateCrypto. Init must succeed first: it
 * stores the key and IV, and until then the size queries and runs return kKyxCryptoNotInitialized.
 * Encrypt and Decrypt differ only in a small constant table, which a shared function per class
 * uses to pick the call and the log names. The classes are not alike in output length: the library
 * path returns exactly the input length, while the provider path uses block padding and returns
 * what was written.
 */
#include "sidechannel/kyx_crypto.h"

#include <climits>

#include "foundation/log.h"
#include "lib/crypto/crypto_cipher.h"
#include "sidechannel/kyx_bcrypt.h"

namespace kyx {

// The object comes from a plain new, so the caller has to delete it, and it still needs Init.
KyxCrypto* KyxCrypto::CreateCrypto(uint32_t type) {
  switch (type) {
    case kKyxCryptoAesCng:
      return new AesCrypto();
    case kKyxCryptoAesOpenssl:
      return new AesOpensslCrypto();
    default:
      KYX_LOG(kLogError, "KyxCrypto::CreateCrypto()", "Request unsupported crypto API\n");
      return nullptr;
  }
}

// --- over the crypto library -------------------------------------------

AesOpensslCrypto::~AesOpensslCrypto() {
  // A failed Init has already cleaned up after itself, so only an initialized object has something
  // to release.
  if (initialized_) Cleanup();
}

bool AesOpensslCrypto::Init(const uint8_t* key, int32_t keyLength, const uint8_t* iv,
                            int32_t ivLength) {
  static const char fn[] = "AesOpensslCrypto::Init()";
  // A second Init is refused and leaves the present key in place; call Cleanup first to change
  // keys.
  if (initialized_) {
    KYX_LOG(kLogError, fn, "AES crypto object already initialized \n");
    return false;
  }
  // The length is in bytes, so 16 selects AES-128 and 32 selects AES-256. Any other length leaves
  // the name null and is refused below before anything is created.
  const char* name = keyLength == 16   ? "AES-128"
                     : keyLength == 24 ? "AES-192"
                     : keyLength == 32 ? "AES-256"
                                       : nullptr;
  if (name == nullptr || key == nullptr) {
    KYX_LOG(kLogError, fn, "Unsupported AES (keysize = %d)\n", keyLength);
    return false;
  }
  // Each branch is one step that runs only if those before it succeeded. A failing step logs and
  // drops out to the shared Cleanup below, so a key made before a bad IV is found does not stay
  // behind; only the last branch returns true. The IV must have exactly the cipher's IV size,
  // where AesCrypto also takes a longer one.
  if (CryptoCipher_FromString(name, &cipher_) != CRYPTO_ERROR_SUCCESS) {
    KYX_LOG(kLogError, fn, "Crypto obtain %s ciper faided\n", name);
  } else if (CryptoKey_Create(cipher_, key, static_cast<size_t>(keyLength), &key_) !=
             CRYPTO_ERROR_SUCCESS) {
    KYX_LOG(kLogError, fn, "Cannot create key\n");
  } else if (iv == nullptr || ivLength < 0 ||
             static_cast<uint64_t>(ivLength) != CryptoCipher_GetIVSize(cipher_)) {
    KYX_LOG(kLogError, fn, "Invalid IV size\n");
  } else if (!iv_.Assign(iv, static_cast<size_t>(ivLength))) {
    KYX_LOG(kLogError, fn, "Out of memory for %d bytes IV \n", ivLength);
  } else {
    initialized_ = true;
    KYX_LOG(kLogTrace, fn, "Initialize cipher succeed %p\n", static_cast<void*>(this));
    return true;
  }
  Cleanup();
  return false;
}

// Init also calls this half way through, so it must cope with a key that exists while initialized_
// is still false. Clearing the flag is what allows a later Init.
bool AesOpensslCrypto::Cleanup() {
  iv_.Clear();
  CryptoKey_Free(key_);  // cleanses the key bytes and the cipher state
  key_ = nullptr;
  cipher_ = nullptr;
  initialized_ = false;
  return true;
}

namespace {

// Rounds up to whole 16-byte blocks: 17 gives 32 / 16 * 16 = 32, while 16 stays 16 and 0 stays 0.
// No extra block is added for padding, unlike the provider's answer for encryption.
int32_t RoundedUp(bool initialized, int32_t length) {
  if (!initialized) {
    KYX_LOG(kLogError, "KyxCrypto", "cipher is not initialized\n");
    return kKyxCryptoNotInitialized;
  }
  // Lengths above INT32_MAX - 15 are turned away because adding 15 would overflow a signed
  // integer.
  if (length < 0 || length > INT32_MAX - 15) return kKyxCryptoInvalidArgument;
  return (length + 15) / 16 * 16;
}

}  // namespace

int32_t AesOpensslCrypto::GetEncryptOutSize(const uint8_t* /*data*/, int32_t length) {
  return RoundedUp(initialized_, length);
}

int32_t AesOpensslCrypto::GetDecryptOutSize(const uint8_t* /*data*/, int32_t length) {
  return RoundedUp(initialized_, length);
}

namespace {

// One direction of the crypto library's CBC: its call and the names the log
// gives it.
struct CbcDirection {
  // Both CBC functions of the library share this signature, which lets RunCbc serve either
  // direction.
  CryptoError (*call)(CryptoKey*, const uint8_t*, size_t, const uint8_t*, uint8_t*, size_t);
  const char* fn;
  const char* what;      // "encryption" or "decryption"
  const char* callName;  // the crypto library's function
};

constexpr CbcDirection kCbcEncrypt{&CryptoKey_CBCEncrypt, "AesOpensslCrypto::Encrypt()",
                                   "encryption", "CryptoKey_CBCEncrypt"};
constexpr CbcDirection kCbcDecrypt{&CryptoKey_CBCDecrypt, "AesOpensslCrypto::Decrypt()",
                                   "decryption", "CryptoKey_CBCDecrypt"};

// Runs one whole buffer from the stored IV, which is passed as const, so no chaining value is
// carried from one call to the next here. On success the result is `length` itself: 48 bytes in
// report 48 bytes out.
int32_t RunCbc(const CbcDirection& d, bool initialized, CryptoKey* key, const SecureBytes& iv,
               const uint8_t* input, int32_t length, uint8_t* output, int32_t capacity) {
  if (!initialized) {
    KYX_LOG(kLogError, d.fn, "cipher is not initialized\n");
    return kKyxCryptoNotInitialized;
  }
  // The output must hold what is written.
  if (input == nullptr || output == nullptr || length < 1 || capacity < length) {
    KYX_LOG(kLogError, d.fn, "Invalid parameter for %s\n", d.what);
    return kKyxCryptoInvalidArgument;
  }
  // The library call is not told the capacity, so the check above is the only thing that keeps the
  // write inside `output`.
  const CryptoError status =
      d.call(key, iv.data(), iv.size(), input, output, static_cast<size_t>(length));
  if (status != CRYPTO_ERROR_SUCCESS) {
    KYX_LOG(kLogError, d.fn, "%s failed %08x\n", d.callName, static_cast<unsigned>(status));
    return kKyxCryptoOperationFailed;
  }
  return length;
}

}  // namespace

// The length is passed on as it is, without padding or rounding, so a caller who wants whole
// blocks must fill them up itself.
int32_t AesOpensslCrypto::Encrypt(const uint8_t* input, int32_t length, uint8_t* output,
                                  int32_t capacity) {
  return RunCbc(kCbcEncrypt, initialized_, key_, iv_, input, length, output, capacity);
}

int32_t AesOpensslCrypto::Decrypt(const uint8_t* input, int32_t length, uint8_t* output,
                                  int32_t capacity) {
  return RunCbc(kCbcDecrypt, initialized_, key_, iv_, input, length, output, capacity);
}

// --- over the system crypto provider -----------------------------------

AesCrypto::~AesCrypto() {
  if (initialized_) Cleanup();
}

// Opens the algorithm, lets CreateKeyIV do the rest and sets the flag last, so an object counts as
// initialized only when its key and IV are both in place.
bool AesCrypto::Init(const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength) {
  static const char fn[] = "AesCrypto::Init()";
  if (initialized_) {
    KYX_LOG(kLogError, fn, "AES crypto object already initialized \n");
    return false;
  }
  const CryptoStatus status =
      KyxBCryptOpenAlgorithmProvider(&algorithm_, platform::kCryptoAlgorithmAes);
  if (status != platform::kCryptoStatusSuccess) {
    KYX_LOG(kLogError, fn, "KyxBCryptOpenAlgorithmProvider return %08x\n", status);
    Cleanup();
    return false;
  }
  if (!CreateKeyIV(key, keyLength, iv, ivLength)) {
    KYX_LOG(kLogError, fn, "Cannot create key and iv\n");
    // CreateKeyIV returns at its first failure without undoing earlier steps; this call releases
    // whatever it had got to.
    Cleanup();
    return false;
  }
  initialized_ = true;
  return true;
}

// Works on the algorithm that Init has opened. The two sizes are read first because the checks and
// the buffers depend on them, then the mode is set, and the key is generated last.
bool AesCrypto::CreateKeyIV(const uint8_t* key, int32_t keyLength, const uint8_t* iv,
                            int32_t ivLength) {
  static const char fn[] = "AesCrypto::CreateKeyIV()";
  uint32_t objectLength = 0, blockLength = 0, written = 0;
  CryptoStatus status = KyxBCryptGetProperty(algorithm_, platform::kCryptoPropertyObjectLength,
                                             reinterpret_cast<uint8_t*>(&objectLength),
                                             sizeof objectLength, &written);
  if (status != platform::kCryptoStatusSuccess) {
    KYX_LOG(kLogError, fn, "Windows get key length failed %d\n", static_cast<int>(status));
    return false;
  }
  status =
      KyxBCryptGetProperty(algorithm_, platform::kCryptoPropertyBlockLength,
                           reinterpret_cast<uint8_t*>(&blockLength), sizeof blockLength, &written);
  if (status != platform::kCryptoStatusSuccess) {
    KYX_LOG(kLogError, fn, "Windows get IV length failed %08x\n", status);
    return false;
  }
  // Any AES key length is accepted, whatever the size of the provider's key
  // objects.
  if (iv == nullptr || ivLength < 0 || static_cast<uint32_t>(ivLength) < blockLength ||
      key == nullptr || (keyLength != 16 && keyLength != 24 && keyLength != 32)) {
    // The four numbers are the key object length, key length, block length and IV length, in that
    // order.
    KYX_LOG(kLogError, fn, "Invalid key/iv [%d %d %d %d]size\n", static_cast<int>(objectLength),
            keyLength, static_cast<int>(blockLength), ivLength);
    return false;
  }
  // The mode is set on the algorithm ahead of the key, so that the key generated from it below
  // works in CBC.
  status = KyxBCryptSetProperty(algorithm_, platform::kCryptoPropertyChainingMode,
                                reinterpret_cast<const uint8_t*>(platform::kCryptoChainingModeCbc),
                                sizeof platform::kCryptoChainingModeCbc);
  if (status != platform::kCryptoStatusSuccess) {
    KYX_LOG(kLogError, fn, "Set AES to CBC mode failed %08x\n", status);
    return false;
  }
  // Only the first blockLength bytes of the IV are kept: with AES's 16-byte block, a 20-byte IV
  // loses its last 4.
  if (!keyObject_.Resize(objectLength) || !iv_.Assign(iv, blockLength)) {
    KYX_LOG(kLogError, fn, "Out of memory for %d %d bytes\n", static_cast<int>(objectLength),
            static_cast<int>(blockLength));
    return false;
  }
  // The key lives in keyObject_'s memory, so that buffer must not be resized or cleared while
  // keyHandle_ is in use.
  status = KyxBCryptGenerateSymmetricKey(algorithm_, &keyHandle_, keyObject_.data(), objectLength,
                                         key, static_cast<uint32_t>(keyLength));
  if (status != platform::kCryptoStatusSuccess) {
    KYX_LOG(kLogError, fn, "KyxBCryptGenerateSymmetricKey return %08x\n", status);
    // Makes sure that Cleanup does not try to destroy a key that was never generated.
    keyHandle_ = nullptr;
    return false;
  }
  return true;
}

// The null checks let this run after an Init that stopped at any step, and also twice in a row.
// The key is destroyed before keyObject_ is cleared, because the key was built in that memory.
bool AesCrypto::Cleanup() {
  if (algorithm_ != nullptr) KyxBCryptCloseAlgorithmProvider(algorithm_);
  algorithm_ = nullptr;
  if (keyHandle_ != nullptr) KyxBCryptDestroyKey(keyHandle_);
  keyHandle_ = nullptr;
  keyObject_.Clear();
  iv_.Clear();
  initialized_ = false;
  return true;
}

namespace {

// One direction of the provider's block-padded CBC: its call and the names
// the log gives it.
struct ProviderDirection {
  // KyxBCryptEncrypt and KyxBCryptDecrypt both have this signature, so one pointer covers the size
  // query and the run of either direction.
  CryptoStatus (*call)(platform::CryptoKeyHandle*, const uint8_t*, uint32_t, const uint8_t*,
                       uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t);
  const char* sizeFn;
  const char* runFn;
  const char* callName;    // the provider's function, in the size query's log
  const char* what;        // "encryption" or "decryption"
  const char* runFailure;  // the log of a failed run
};

constexpr ProviderDirection kProviderEncrypt{
    &KyxBCryptEncrypt, "AesCrypto::GetEncryptOutSize()", "AesCrypto::Encrypt()", "BCryptEncrypt",
    "encryption",      "BCryptEncrypt encrypt failed"};
constexpr ProviderDirection kProviderDecrypt{
    &KyxBCryptDecrypt, "AesCrypto::GetDecryptOutSize()", "AesCrypto::Decrypt()", "BCryptDecrypt",
    "decryption",      "BCryptDecrypt get size failed"};

// Gets the size by making the real call with no output buffer. Since padding adds at least one
// byte, encrypting 16 bytes needs 32, where AesOpensslCrypto would answer 16.
int32_t ProviderOutSize(const ProviderDirection& d, bool initialized,
                        platform::CryptoKeyHandle* key, const SecureBytes& iv, const uint8_t* data,
                        int32_t length) {
  if (!initialized) {
    KYX_LOG(kLogError, d.sizeFn, "cipher is not initialized\n");
    return kKyxCryptoNotInitialized;
  }
  uint32_t size = 0;
  // A negative length never reaches the provider, as the cast would turn -1 into 4294967295; it
  // gets an error status instead and shares the failure path below.
  const CryptoStatus status = length < 0 ? platform::kCryptoStatusInvalidParameter
                                         : d.call(key, data, static_cast<uint32_t>(length),
                                                  iv.data(), static_cast<uint32_t>(iv.size()),
                                                  nullptr, 0, &size, platform::kCryptoBlockPadding);
  // A size above INT32_MAX is refused too, since the int32_t result could not hold it.
  if (status != platform::kCryptoStatusSuccess || size > INT32_MAX) {
    KYX_LOG(kLogError, d.sizeFn, "%s get size failed %x\n", d.callName, status);
    return kKyxCryptoInvalidArgument;
  }
  return static_cast<int32_t>(size);
}

// Unlike RunCbc, this does not compare the capacity with the length, because padding makes the two
// differ; the provider is given the capacity and its status decides.
int32_t RunProvider(const ProviderDirection& d, bool initialized, platform::CryptoKeyHandle* key,
                    const SecureBytes& iv, const uint8_t* input, int32_t length, uint8_t* output,
                    int32_t capacity) {
  if (!initialized) {
    KYX_LOG(kLogError, d.runFn, "cipher is not initialized\n");
    return kKyxCryptoNotInitialized;
  }
  if (input == nullptr || output == nullptr || length <= 0 || capacity <= 0) {
    KYX_LOG(kLogError, d.runFn, "Invalid parameter for %s\n", d.what);
    return kKyxCryptoInvalidArgument;
  }
  uint32_t written = 0;
  const CryptoStatus status =
      d.call(key, input, static_cast<uint32_t>(length), iv.data(), static_cast<uint32_t>(iv.size()),
             output, static_cast<uint32_t>(capacity), &written, platform::kCryptoBlockPadding);
  if (status != platform::kCryptoStatusSuccess) {
    KYX_LOG(kLogError, d.runFn, "%s %08x\n", d.runFailure, status);
    return kKyxCryptoOperationFailed;
  }
  // Callers must go by this count and not by the input length: 32 bytes of padded ciphertext
  // decrypt to fewer than 32.
  return static_cast<int32_t>(written);
}

}  // namespace

int32_t AesCrypto::GetEncryptOutSize(const uint8_t* data, int32_t length) {
  return ProviderOutSize(kProviderEncrypt, initialized_, keyHandle_, iv_, data, length);
}

int32_t AesCrypto::GetDecryptOutSize(const uint8_t* data, int32_t length) {
  return ProviderOutSize(kProviderDecrypt, initialized_, keyHandle_, iv_, data, length);
}

// Size the output with GetEncryptOutSize for the same length, since the padded result is longer
// than the input.
int32_t AesCrypto::Encrypt(const uint8_t* input, int32_t length, uint8_t* output,
                           int32_t capacity) {
  return RunProvider(kProviderEncrypt, initialized_, keyHandle_, iv_, input, length, output,
                     capacity);
}

int32_t AesCrypto::Decrypt(const uint8_t* input, int32_t length, uint8_t* output,
                           int32_t capacity) {
  return RunProvider(kProviderDecrypt, initialized_, keyHandle_, iv_, input, length, output,
                     capacity);
}

}  // namespace kyx
