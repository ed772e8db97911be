/*
 * Runs AES in ECB, CBC and XTS mode through OpenSSL. Key setup picks the OpenSSL ciphers by the
 * descriptor's name and hangs a state block with one cipher context on the key; teardown frees it.
 * Each ECB or CBC call goes through Prepare, which readies the context, and then Run, which moves
 * the data, while XTS replaces Run with a single update. The state's mode links these steps: it
 * names the setup the context still holds, and falls back to kNone after a failed update or final
 * so that the next call starts from the key again.
 */
#include "lib/crypto/crypto_aes.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/crypto_random.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

// What the one cipher context was last set up for: within one of these a
// new message only needs its IV, not the key expanded again.
enum class Mode {
  kNone,
  kEcbEncrypt,
  kEcbDecrypt,
  kCbcEncrypt,
  kCbcDecrypt,
  kXtsEncrypt,
  kXtsDecrypt
};

// The cipher pointers are borrowed from Fetch's process-wide table and are not freed with the key;
// the context is owned here.
struct AesState {
  const EVP_CIPHER* ecb;
  const EVP_CIPHER* cbc;
  const EVP_CIPHER* xts;  // XTS-AES-256 only
  EVP_CIPHER_CTX* context;
  Mode mode;
};

// OpenSSL's ciphers, fetched once per process.
const EVP_CIPHER* Fetch(const char* name) {
  struct Slot {
    const char* name;
    std::atomic<EVP_CIPHER*> cipher;
  };
  static Slot slots[] = {{"AES-128-ECB", {}}, {"AES-128-CBC", {}}, {"AES-192-ECB", {}},
                         {"AES-192-CBC", {}}, {"AES-256-ECB", {}}, {"AES-256-CBC", {}},
                         {"AES-256-XTS", {}}};
  for (Slot& slot : slots) {
    if (strcmp(slot.name, name) != 0) continue;
    EVP_CIPHER* c = slot.cipher.load(std::memory_order_acquire);
    if (c != nullptr) return c;
    EVP_CIPHER* mine = ossl::EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (mine == nullptr) return nullptr;
    EVP_CIPHER* expected = nullptr;
    // Two threads may fetch the same cipher at once. The first exchange wins; the loser frees its
    // own copy and returns the winner's, which the failed exchange left in expected.
    if (!slot.cipher.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      ossl::EVP_CIPHER_free(mine);
      return expected;
    }
    return mine;
  }
  return nullptr;
}

AesState* State(CryptoKey* key) {
  return static_cast<AesState*>(key->state);
}

// Sets the context up for `mode` with `iv` (may be null): fully when the
// mode changes, only the IV otherwise.
bool Prepare(CryptoKey* key, Mode mode, const EVP_CIPHER* cipher, const uint8_t* iv, int encrypt) {
  AesState* s = State(key);
  if (s->mode != mode) {
    // Cleared first, so a failed setup cannot pass for a finished one and the next call does the
    // full setup again.
    s->mode = Mode::kNone;
    // Padding is off because callers pass whole blocks and expect output of the same length; with
    // it on, encrypting 16 bytes would give 32.
    if (ossl::EVP_CipherInit_ex(s->context, cipher, nullptr, key->bytes, iv, encrypt) != 1 ||
        ossl::EVP_CIPHER_CTX_set_padding(s->context, 0) != 1) {
      return false;
    }
    s->mode = mode;
    return true;
  }
  // Null cipher and key keep the expanded key, and -1 keeps the direction. A given IV restarts the
  // chain, so messages do not run on from each other.
  return ossl::EVP_CipherInit_ex(s->context, nullptr, nullptr, nullptr, iv, -1) == 1;
}

// Runs `size` bytes through the prepared context in pieces OpenSSL's int
// length can carry (whole blocks, so the chain carries over), then final.
bool Run(CryptoKey* key, const uint8_t* in, uint8_t* out, size_t size) {
  AesState* s = State(key);
  // INT_MAX is 2147483647, so a piece is at most 2147483632 bytes, the largest multiple of 16 that
  // fits.
  constexpr size_t kPiece = (static_cast<size_t>(INT_MAX) / 16) * 16;
  size_t done = 0;
  while (done < size) {
    const size_t n = size - done > kPiece ? kPiece : size - done;
    int written = 0;
    // Without padding, whole blocks come out as they go in, so any other count is a failure.
    if (ossl::EVP_CipherUpdate(s->context, out + done, &written, in + done, static_cast<int>(n)) !=
            1 ||
        static_cast<size_t>(written) != n) {
      s->mode = Mode::kNone;
      return false;
    }
    done += n;
  }
  int tail = 0;
  if (ossl::EVP_CipherFinal_ex(s->context, out + done, &tail) != 1 || tail != 0) {
    s->mode = Mode::kNone;
    return false;
  }
  return true;
}

CryptoError Result(bool ok) {
  return ok ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

}  // namespace

CryptoError CryptoAES_KeySetup(CryptoKey* key) {
  const CryptoCipher* cipher = key->cipher;
  if (key->size != cipher->keySize) {
    TOVA_Warning("can't use %u-bit key with %u-bit cipher\n", static_cast<unsigned>(key->size * 8),
                 static_cast<unsigned>(cipher->keySize * 8));
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  auto* s = static_cast<AesState*>(calloc(1, sizeof(AesState)));
  if (s == nullptr) return CRYPTO_ERROR_NOMEM;
  SSL_Init(nullptr, nullptr, nullptr);
  const char* ecb = nullptr;
  const char* cbc = nullptr;
  const char* xts = nullptr;
  if (strcmp(cipher->name, "AES-128") == 0) {
    ecb = "AES-128-ECB", cbc = "AES-128-CBC";
  } else if (strcmp(cipher->name, "AES-192") == 0) {
    ecb = "AES-192-ECB", cbc = "AES-192-CBC";
  } else if (strcmp(cipher->name, "AES-256") == 0) {
    ecb = "AES-256-ECB", cbc = "AES-256-CBC";
  } else if (strcmp(cipher->name, "XTS-AES-256") == 0) {
    // OpenSSL's AES-256 takes 32 key bytes, so ECB and CBC under this 64-byte key use its first
    // half.
    ecb = "AES-256-ECB", cbc = "AES-256-CBC", xts = "AES-256-XTS";
  } else {
    NOT_REACHED();
  }
  s->ecb = Fetch(ecb);
  s->cbc = Fetch(cbc);
  s->xts = xts != nullptr ? Fetch(xts) : nullptr;
  s->context = ossl::EVP_CIPHER_CTX_new();
  s->mode = Mode::kNone;
  // One check covers the fetches and the context. EVP_CIPHER_CTX_free accepts null, and key->state
  // is still unset, so CryptoKey_Create can drop the key without a teardown.
  if (s->ecb == nullptr || s->cbc == nullptr || (xts != nullptr && s->xts == nullptr) ||
      s->context == nullptr) {
    ossl::EVP_CIPHER_CTX_free(s->context);
    ossl::OPENSSL_cleanse(s, sizeof *s);
    free(s);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  key->state = s;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoAES_GenerateKey(const CryptoCipher* cipher, uint8_t** bytes, size_t* size) {
  *bytes = nullptr;
  *size = 0;
  auto* b = static_cast<uint8_t*>(malloc(cipher->keySize));
  if (b == nullptr) return CRYPTO_ERROR_NOMEM;
  const CryptoError result = CryptoRandom_GetBytes(b, cipher->keySize);
  if (result != CRYPTO_ERROR_SUCCESS) {
    ossl::OPENSSL_cleanse(b, cipher->keySize);
    free(b);
    return result;
  }
  *bytes = b;
  *size = cipher->keySize;
  return CRYPTO_ERROR_SUCCESS;
}

// Clearing key->state at the end makes a second call return at the null check.
void CryptoAES_KeyTeardown(CryptoKey* key) {
  AesState* s = State(key);
  if (s == nullptr) return;
  ossl::EVP_CIPHER_CTX_free(s->context);  // cleanses the expanded key
  ossl::OPENSSL_cleanse(s, sizeof *s);
  free(s);
  key->state = nullptr;
}

CryptoError CryptoAES_ECBEncrypt(CryptoKey* key, const uint8_t* in, uint8_t* out) {
  return Result(Prepare(key, Mode::kEcbEncrypt, State(key)->ecb, nullptr, 1) &&
                Run(key, in, out, 16));
}

CryptoError CryptoAES_ECBDecrypt(CryptoKey* key, const uint8_t* in, uint8_t* out) {
  return Result(Prepare(key, Mode::kEcbDecrypt, State(key)->ecb, nullptr, 0) &&
                Run(key, in, out, 16));
}

CryptoError CryptoAES_CBCEncrypt(CryptoKey* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                 size_t blocks) {
  return Result(Prepare(key, Mode::kCbcEncrypt, State(key)->cbc, iv, 1) &&
                Run(key, in, out, blocks * 16));
}

// A switch from encrypting to decrypting is a change of mode, so Prepare sets the key up again for
// the other direction.
CryptoError CryptoAES_CBCDecrypt(CryptoKey* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                 size_t blocks) {
  return Result(Prepare(key, Mode::kCbcDecrypt, State(key)->cbc, iv, 0) &&
                Run(key, in, out, blocks * 16));
}

namespace {

// The size is in bytes and need not be a multiple of 16, since XTS steals ciphertext for a short
// last block; OpenSSL fails below 16 bytes.
CryptoError Xts(CryptoKey* key, Mode mode, int encrypt, const uint8_t* tweak, const uint8_t* in,
                uint8_t* out, size_t size) {
  // One XTS data unit cannot be split into several updates.
  if (size > INT_MAX) return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  AesState* s = State(key);
  if (!Prepare(key, mode, s->xts, tweak, encrypt)) return CRYPTO_ERROR_OPERATION_FAILED;
  int written = 0;
  if (ossl::EVP_CipherUpdate(s->context, out, &written, in, static_cast<int>(size)) != 1) {
    s->mode = Mode::kNone;
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  int tail = 0;
  if (ossl::EVP_CipherFinal_ex(s->context, out + written, &tail) != 1) {
    s->mode = Mode::kNone;
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

// Of the AES descriptors only XTS-AES-256 points here; for the other ciphers' keys s->xts is null.
CryptoError CryptoAES_XTSEncrypt(CryptoKey* key, const uint8_t* tweak, const uint8_t* in,
                                 uint8_t* out, size_t size) {
  return Xts(key, Mode::kXtsEncrypt, 1, tweak, in, out, size);
}

CryptoError CryptoAES_XTSDecrypt(CryptoKey* key, const uint8_t* tweak, const uint8_t* in,
                                 uint8_t* out, size_t size) {
  return Xts(key, Mode::kXtsDecrypt, 0, tweak, in, out, size);
}
