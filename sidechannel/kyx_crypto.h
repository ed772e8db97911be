// The side channels' cipher objects: AES-CBC behind a small interface, with
// one implementation over the crypto library (type 3, the one in use) and
// one over the system's crypto provider (type 1).
//
// Every call starts from the stored IV; nothing else carries over between
// calls. An object is used by one thread at a time. Key bytes, IV copies and
// key objects are zeroed before they are freed.
#ifndef KYX_SIDECHANNEL_KYX_CRYPTO_H_
#define KYX_SIDECHANNEL_KYX_CRYPTO_H_

#include <cstdint>

#include "sidechannel/secure_bytes.h"

struct CryptoCipher;
struct CryptoKey;

namespace kyx {

namespace platform {
struct CryptoAlgorithm;
struct CryptoKeyHandle;
}  // namespace platform

inline constexpr uint32_t kKyxCryptoAesCng = 1;
inline constexpr uint32_t kKyxCryptoAesOpenssl = 3;

// Failure results of the size and cipher operations.
inline constexpr int32_t kKyxCryptoNotInitialized = -1;
inline constexpr int32_t kKyxCryptoInvalidArgument = -2;
inline constexpr int32_t kKyxCryptoOperationFailed = -3;

class KyxCrypto {
 public:
  // 1 an AesCrypto, 3 an AesOpensslCrypto (uninitialised, caller owns);
  // any other type is logged and gives null.
  static KyxCrypto* CreateCrypto(uint32_t type);

  virtual bool Init(const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength) = 0;
  virtual bool Cleanup() = 0;
  virtual int32_t GetEncryptOutSize(const uint8_t* data, int32_t length) = 0;
  virtual int32_t GetDecryptOutSize(const uint8_t* data, int32_t length) = 0;
  // Bytes written, or a negative failure result.
  virtual int32_t Encrypt(const uint8_t* input, int32_t length, uint8_t* output,
                          int32_t capacity) = 0;
  virtual int32_t Decrypt(const uint8_t* input, int32_t length, uint8_t* output,
                          int32_t capacity) = 0;
  virtual uint32_t GetCryptoType() const { return cryptoType_; }
  virtual ~KyxCrypto() = default;

  KyxCrypto(const KyxCrypto&) = delete;
  KyxCrypto& operator=(const KyxCrypto&) = delete;

 protected:
  explicit KyxCrypto(uint32_t type) : cryptoType_(type) {}

  SecureBytes keyObject_;  // the provider's key object (type 1)
  SecureBytes iv_;         // the object's own copy of the IV
  bool initialized_ = false;
  uint32_t cryptoType_;
};

// AES-128/192/256 by key length, over the crypto library's AES-CBC. Inputs
// must be whole blocks: the caller adds and removes its own filler.
class AesOpensslCrypto : public KyxCrypto {
 public:
  AesOpensslCrypto() : KyxCrypto(kKyxCryptoAesOpenssl) {}
  ~AesOpensslCrypto() override;
  bool Init(const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength) override;
  bool Cleanup() override;
  int32_t GetEncryptOutSize(const uint8_t* data, int32_t length) override;
  int32_t GetDecryptOutSize(const uint8_t* data, int32_t length) override;
  int32_t Encrypt(const uint8_t* input, int32_t length, uint8_t* output, int32_t capacity) override;
  int32_t Decrypt(const uint8_t* input, int32_t length, uint8_t* output, int32_t capacity) override;

 private:
  CryptoKey* key_ = nullptr;
  const CryptoCipher* cipher_ = nullptr;
};

// AES-CBC with block padding over the system crypto provider.
class AesCrypto : public KyxCrypto {
 public:
  AesCrypto() : KyxCrypto(kKyxCryptoAesCng) {}
  ~AesCrypto() override;
  bool Init(const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength) override;
  bool Cleanup() override;
  int32_t GetEncryptOutSize(const uint8_t* data, int32_t length) override;
  int32_t GetDecryptOutSize(const uint8_t* data, int32_t length) override;
  int32_t Encrypt(const uint8_t* input, int32_t length, uint8_t* output, int32_t capacity) override;
  int32_t Decrypt(const uint8_t* input, int32_t length, uint8_t* output, int32_t capacity) override;

 private:
  bool CreateKeyIV(const uint8_t* key, int32_t keyLength, const uint8_t* iv, int32_t ivLength);

  platform::CryptoAlgorithm* algorithm_ = nullptr;
  platform::CryptoKeyHandle* keyHandle_ = nullptr;
};

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_KYX_CRYPTO_H_
