/*
 * Implements a handle-style crypto interface on top of GnuTLS and getrandom. A provider is opened
 * by name, and its kind decides which properties and operations it accepts. Hash and key objects
 * are built by placement new in memory the caller supplies, after asking for "ObjectLength"; they
 * keep no pointer to the provider. Hashing runs create, data, finish, destroy, while each
 * encryption or decryption is complete in a single call with a cipher handle of its own.
 * Destroying an object zeroes its memory but does not free it.
 */
#include "platform/crypto_provider.h"

#include <errno.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <string.h>
#include <sys/random.h>

#include <new>

namespace kyx::platform {

namespace {

enum class Kind { kSha256, kAes, kRng };

constexpr uint32_t kBlock = 16;
constexpr uint32_t kSha256Length = 32;

}  // namespace

struct CryptoAlgorithm {
  Kind kind;
  bool cbc;
};

// The hash pointer is non-null only while GnuTLS state is open. Finishing sets it to null, which
// lets CryptoDestroyHash release that state exactly once.
struct CryptoHashHandle {
  gnutls_hash_hd_t hash;
  bool finished;
};

// Holds a copy of the raw key. A size of 0 marks a destroyed key, which CryptoEncrypt and
// CryptoDecrypt refuse.
struct CryptoKeyHandle {
  uint8_t secret[32];
  uint32_t size;
};

namespace {

// Meaningful for hash and AES providers only; the caller rules out kRng first, which would
// otherwise be given the key size.
uint32_t ObjectLength(Kind kind) {
  return kind == Kind::kSha256 ? sizeof(CryptoHashHandle) : sizeof(CryptoKeyHandle);
}

// CryptoGenerateSymmetricKey admits only 16, 24 and 32 bytes, so the last branch stands for 32.
gnutls_cipher_algorithm_t CipherOf(const CryptoKeyHandle* key) {
  return key->size == 16   ? GNUTLS_CIPHER_AES_128_CBC
         : key->size == 24 ? GNUTLS_CIPHER_AES_192_CBC
                           : GNUTLS_CIPHER_AES_256_CBC;
}

// One CBC pass over whole blocks from `iv`, the caller's IV left as it is.
CryptoStatus Cbc(const CryptoKeyHandle* key, bool encrypt, const uint8_t* in, uint32_t size,
                 const uint8_t* iv, uint8_t* out) {
  uint8_t ivCopy[kBlock];
  memcpy(ivCopy, iv, kBlock);
  gnutls_datum_t k{const_cast<uint8_t*>(key->secret), key->size};
  gnutls_datum_t i{ivCopy, kBlock};
  gnutls_cipher_hd_t handle = nullptr;
  CryptoStatus status = kCryptoStatusUnsuccessful;
  // A new cipher handle for every call means no chaining state carries over from one message to
  // the next.
  if (gnutls_cipher_init(&handle, CipherOf(key), &k, &i) == GNUTLS_E_SUCCESS) {
    // Input and output may be the same buffer, which CryptoEncrypt relies on. Size must be whole
    // blocks, because no padding is added here.
    const int rc = encrypt ? gnutls_cipher_encrypt2(handle, in, size, out, size)
                           : gnutls_cipher_decrypt2(handle, in, size, out, size);
    if (rc == GNUTLS_E_SUCCESS) status = kCryptoStatusSuccess;
    gnutls_cipher_deinit(handle);
  }
  explicit_bzero(ivCopy, sizeof ivCopy);
  return status;
}

}  // namespace

CryptoStatus CryptoOpenAlgorithmProvider(CryptoAlgorithm** algorithm, const char* name) {
  if (algorithm == nullptr || name == nullptr) return kCryptoStatusInvalidParameter;
  *algorithm = nullptr;
  Kind kind;
  if (strcmp(name, kCryptoAlgorithmSha256) == 0) {
    kind = Kind::kSha256;
  } else if (strcmp(name, kCryptoAlgorithmAes) == 0) {
    kind = Kind::kAes;
  } else if (strcmp(name, kCryptoAlgorithmRng) == 0) {
    kind = Kind::kRng;
  } else {
    return kCryptoStatusNotFound;
  }
  // Unlike hashes and keys, the provider itself is on the heap and must be given back through
  // CryptoCloseAlgorithmProvider. Failure to allocate becomes a status, not an exception.
  auto* a = new (std::nothrow) CryptoAlgorithm{kind, true};
  if (a == nullptr) return kCryptoStatusUnsuccessful;
  *algorithm = a;
  return kCryptoStatusSuccess;
}

CryptoStatus CryptoCloseAlgorithmProvider(CryptoAlgorithm* algorithm) {
  if (algorithm == nullptr) return kCryptoStatusInvalidHandle;
  // Hashes and keys made from this provider stay usable, since they hold nothing that refers to
  // it.
  delete algorithm;
  return kCryptoStatusSuccess;
}

CryptoStatus CryptoGetProperty(CryptoAlgorithm* algorithm, const char* property, uint8_t* value,
                               uint32_t size, uint32_t* written) {
  if (algorithm == nullptr) return kCryptoStatusInvalidHandle;
  if (property == nullptr || written == nullptr) return kCryptoStatusInvalidParameter;
  uint32_t number = 0;
  if (strcmp(property, kCryptoPropertyObjectLength) == 0 && algorithm->kind != Kind::kRng) {
    number = ObjectLength(algorithm->kind);
  } else if (strcmp(property, kCryptoPropertyHashLength) == 0 && algorithm->kind == Kind::kSha256) {
    number = kSha256Length;
  } else if (strcmp(property, kCryptoPropertyBlockLength) == 0 && algorithm->kind == Kind::kAes) {
    number = kBlock;
  } else if (strcmp(property, kCryptoPropertyChainingMode) == 0 && algorithm->kind == Kind::kAes) {
    // sizeof counts the terminating NUL: 15 characters and the NUL make 16. The size is reported
    // before the buffer is checked, so a call with a null value works as a size query although it
    // answers kCryptoStatusBufferTooSmall.
    const uint32_t n = sizeof kCryptoChainingModeCbc;
    *written = n;
    if (value == nullptr || size < n) return kCryptoStatusBufferTooSmall;
    memcpy(value, kCryptoChainingModeCbc, n);
    return kCryptoStatusSuccess;
  } else {
    return kCryptoStatusNotSupported;
  }
  *written = sizeof number;
  if (value == nullptr || size < sizeof number) return kCryptoStatusBufferTooSmall;
  // Copied bytewise because value need not be aligned for a 32-bit integer; the number is in the
  // machine's own byte order.
  memcpy(value, &number, sizeof number);
  return kCryptoStatusSuccess;
}

CryptoStatus CryptoSetProperty(CryptoAlgorithm* algorithm, const char* property,
                               const uint8_t* value, uint32_t size) {
  if (algorithm == nullptr) return kCryptoStatusInvalidHandle;
  if (property == nullptr || value == nullptr) return kCryptoStatusInvalidParameter;
  if (algorithm->kind != Kind::kAes || strcmp(property, kCryptoPropertyChainingMode) != 0) {
    return kCryptoStatusNotSupported;
  }
  // strnlen stops at size, so the text is accepted with its NUL (size 16) or without it (size 15).
  const size_t n = strnlen(reinterpret_cast<const char*>(value), size);
  if (n != strlen(kCryptoChainingModeCbc) || memcmp(value, kCryptoChainingModeCbc, n) != 0) {
    return kCryptoStatusNotSupported;
  }
  algorithm->cbc = true;
  return kCryptoStatusSuccess;
}

CryptoStatus CryptoCreateHash(CryptoAlgorithm* algorithm, CryptoHashHandle** hash, uint8_t* object,
                              uint32_t objectSize) {
  if (algorithm == nullptr) return kCryptoStatusInvalidHandle;
  if (hash == nullptr || object == nullptr) return kCryptoStatusInvalidParameter;
  if (algorithm->kind != Kind::kSha256) return kCryptoStatusNotSupported;
  if (objectSize < sizeof(CryptoHashHandle)) return kCryptoStatusBufferTooSmall;
  // Constructs the handle inside the caller's bytes, so object must be aligned for a pointer and
  // outlive the handle.
  auto* h = new (object) CryptoHashHandle{nullptr, false};
  if (gnutls_hash_init(&h->hash, GNUTLS_DIG_SHA256) != GNUTLS_E_SUCCESS) {
    // *hash has not been written yet, so after a failure the caller gets no handle to the wiped
    // memory.
    explicit_bzero(object, sizeof(CryptoHashHandle));
    return kCryptoStatusUnsuccessful;
  }
  *hash = h;
  return kCryptoStatusSuccess;
}

CryptoStatus CryptoHashData(CryptoHashHandle* hash, const uint8_t* data, uint32_t size) {
  if (hash == nullptr || hash->finished || hash->hash == nullptr) return kCryptoStatusInvalidHandle;
  // Comes before the null test so that empty data may be passed as a null pointer.
  if (size == 0) return kCryptoStatusSuccess;
  if (data == nullptr) return kCryptoStatusInvalidParameter;
  return gnutls_hash(hash->hash, data, size) == GNUTLS_E_SUCCESS ? kCryptoStatusSuccess
                                                                 : kCryptoStatusUnsuccessful;
}

CryptoStatus CryptoFinishHash(CryptoHashHandle* hash, uint8_t* digest, uint32_t size) {
  if (hash == nullptr || hash->finished || hash->hash == nullptr) return kCryptoStatusInvalidHandle;
  // The size must be exactly 32, not merely large enough. A refusal here leaves the hash open, so
  // the call can be repeated with a proper buffer.
  if (digest == nullptr || size != kSha256Length) return kCryptoStatusInvalidParameter;
  gnutls_hash_deinit(hash->hash, digest);  // cleanses its state
  hash->hash = nullptr;
  hash->finished = true;
  return kCryptoStatusSuccess;
}

CryptoStatus CryptoDestroyHash(CryptoHashHandle* hash) {
  if (hash == nullptr) return kCryptoStatusInvalidHandle;
  // A null digest makes GnuTLS drop the state without output. This covers a hash abandoned before
  // CryptoFinishHash; after it the pointer is null and the call is skipped.
  if (hash->hash != nullptr) gnutls_hash_deinit(hash->hash, nullptr);
  explicit_bzero(hash, sizeof *hash);
  return kCryptoStatusSuccess;
}

CryptoStatus CryptoGenerateSymmetricKey(CryptoAlgorithm* algorithm, CryptoKeyHandle** key,
                                        uint8_t* object, uint32_t objectSize, const uint8_t* secret,
                                        uint32_t secretSize) {
  if (algorithm == nullptr) return kCryptoStatusInvalidHandle;
  if (key == nullptr || object == nullptr || secret == nullptr) {
    return kCryptoStatusInvalidParameter;
  }
  if (algorithm->kind != Kind::kAes) return kCryptoStatusNotSupported;
  if (objectSize < sizeof(CryptoKeyHandle)) return kCryptoStatusBufferTooSmall;
  if (secretSize != 16 && secretSize != 24 && secretSize != 32) {
    return kCryptoStatusInvalidParameter;
  }
  // The braces zero the whole object first, so the bytes after a 16- or 24-byte key are defined.
  // The secret is copied, and the caller may wipe its own afterwards.
  auto* k = new (object) CryptoKeyHandle{};
  memcpy(k->secret, secret, secretSize);
  k->size = secretSize;
  *key = k;
  return kCryptoStatusSuccess;
}

CryptoStatus CryptoEncrypt(CryptoKeyHandle* key, const uint8_t* input, uint32_t inputSize,
                           const uint8_t* iv, uint32_t ivSize, uint8_t* output, uint32_t outputSize,
                           uint32_t* result, uint32_t flags) {
  // Catches a key zeroed by CryptoDestroyKey, as long as the caller still keeps its memory.
  if (key == nullptr || key->size == 0) return kCryptoStatusInvalidHandle;
  // A size query (null output) does not look at the input.
  if (result == nullptr || (output != nullptr && inputSize > 0 && input == nullptr)) {
    return kCryptoStatusInvalidParameter;
  }
  const bool pad = (flags & kCryptoBlockPadding) != 0;
  if (!pad && inputSize % kBlock != 0) return kCryptoStatusInvalidBufferSize;
  // Keeps the rounding below from overflowing 32 bits.
  if (pad && inputSize > UINT32_MAX - kBlock) return kCryptoStatusInvalidBufferSize;
  // Padding always adds at least one byte, so whole blocks grow by a full block: 20 bytes need 32,
  // 16 need 32 and 0 need 16.
  const uint32_t needed = pad ? (inputSize / kBlock + 1) * kBlock : inputSize;
  *result = needed;
  // A size query ends here, before the IV and the output size are looked at, so neither has to be
  // supplied.
  if (output == nullptr) return kCryptoStatusSuccess;
  if (iv == nullptr || ivSize != kBlock) return kCryptoStatusInvalidParameter;
  if (outputSize < needed) return kCryptoStatusBufferTooSmall;
  // The plaintext is moved into output first and encrypted there, which leaves room to append
  // padding without a scratch buffer. memmove allows the two buffers to overlap.
  if (output != input) memmove(output, input, inputSize);
  if (pad) {
    // Each padding byte holds the number of padding bytes: 20 bytes of input get 12 bytes of value
    // 12, and 16 get 16 of value 16.
    const uint8_t filler = static_cast<uint8_t>(needed - inputSize);
    memset(output + inputSize, filler, filler);
  }
  return Cbc(key, true, output, needed, iv, output);
}

CryptoStatus CryptoDecrypt(CryptoKeyHandle* key, const uint8_t* input, uint32_t inputSize,
                           const uint8_t* iv, uint32_t ivSize, uint8_t* output, uint32_t outputSize,
                           uint32_t* result, uint32_t flags) {
  if (key == nullptr || key->size == 0) return kCryptoStatusInvalidHandle;
  if (result == nullptr || (output != nullptr && inputSize > 0 && input == nullptr)) {
    return kCryptoStatusInvalidParameter;
  }
  const bool pad = (flags & kCryptoBlockPadding) != 0;
  // Padded ciphertext has at least one block, so empty input is an error with padding and allowed
  // without it.
  if (inputSize % kBlock != 0 || (pad && inputSize == 0)) return kCryptoStatusInvalidBufferSize;
  *result = inputSize;
  // With padding this answer is an upper bound, since the true length is known only after
  // decryption.
  if (output == nullptr) return kCryptoStatusSuccess;
  if (iv == nullptr || ivSize != kBlock) return kCryptoStatusInvalidParameter;
  if (!pad) {
    if (outputSize < inputSize) return kCryptoStatusBufferTooSmall;
    return Cbc(key, false, input, inputSize, iv, output);
  }
  // Unpadding needs the whole plaintext: decrypt into a scratch copy.
  uint8_t* plain = new (std::nothrow) uint8_t[inputSize];
  if (plain == nullptr) return kCryptoStatusUnsuccessful;
  CryptoStatus status = Cbc(key, false, input, inputSize, iv, plain);
  if (status == kCryptoStatusSuccess) {
    // The last byte gives the padding length, and that many trailing bytes must all repeat it. For
    // 32 bytes ending in twelve 12s, the result is 20. A value of 0 or above 16 is refused before
    // the loop, which also keeps the index inside the buffer.
    const uint8_t filler = plain[inputSize - 1];
    bool good = filler >= 1 && filler <= kBlock;
    for (uint32_t i = 0; good && i < filler; ++i) good = plain[inputSize - 1 - i] == filler;
    if (!good) {
      status = kCryptoStatusDataError;
    } else {
      *result = inputSize - filler;
      // Compared with the unpadded length, so 20 bytes of room are enough for a 32-byte ciphertext
      // holding 20. When it is too short, *result already tells the size needed and output is
      // untouched.
      if (outputSize < *result) {
        status = kCryptoStatusBufferTooSmall;
      } else {
        memcpy(output, plain, *result);
      }
    }
  }
  // Reached on success and on every failure after the allocation, so the scratch plaintext is
  // wiped before it is freed.
  explicit_bzero(plain, inputSize);
  delete[] plain;
  return status;
}

CryptoStatus CryptoDestroyKey(CryptoKeyHandle* key) {
  if (key == nullptr) return kCryptoStatusInvalidHandle;
  // Clears the secret and sets size to 0 in one step. The memory still belongs to the caller, who
  // frees it.
  explicit_bzero(key, sizeof *key);
  return kCryptoStatusSuccess;
}

CryptoStatus CryptoGenRandom(CryptoAlgorithm* algorithm, uint8_t* buffer, uint32_t size) {
  if (algorithm == nullptr) return kCryptoStatusInvalidHandle;
  if (algorithm->kind != Kind::kRng) return kCryptoStatusNotSupported;
  if (buffer == nullptr && size > 0) return kCryptoStatusInvalidParameter;
  uint32_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked, so the loop goes on from done until the buffer
    // is full. A signal before any byte arrives gives EINTR and is retried; other errors end the
    // call with the buffer perhaps partly filled.
    const ssize_t n = getrandom(buffer + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kCryptoStatusUnsuccessful;
    }
    done += static_cast<uint32_t>(n);
  }
  return kCryptoStatusSuccess;
}

}  // namespace kyx::platform
