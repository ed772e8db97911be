/*
 * Reads, makes, exports and uses RSA keys through OpenSSL. Key setup parses the key's PEM bytes
 * into an RSA object kept in the key's state, which the encrypt, decrypt, sign, verify and export
 * functions then use, so setup must have succeeded first. Generation and import end in the same
 * PEM normal form. Functions that return a buffer set their outputs to null and zero at the start
 * and hand over a malloc'ed block only on success.
 */
#include <openssl/rsa.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/crypto_pk.h"
#include "lib/crypto/crypto_pk_internal.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/ssl/ssl_certs.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"

using kyx::crypto::CleanseFree;
using kyx::crypto::NewSecretBio;
using kyx::crypto::TakeBioText;

namespace {

RSA* Rsa(CryptoKey* key) {
  return static_cast<RSA*>(key->state);
}

// The OpenSSL padding constant, and the number of bytes that a plaintext plus this overhead must
// keep strictly below the modulus size.
struct Padding {
  int openssl;
  size_t overhead;
};

// OAEP with SHA-1 costs 42 bytes; 41 is stored because the size check in CryptoRSA_PublicEncrypt
// refuses equality as well. A mode outside these cases is a caller's error.
Padding PaddingOf(int mode) {
  switch (mode) {
    case CRYPTO_PADDING_DEFAULT:
    case CRYPTO_PADDING_OAEP:
      return {RSA_PKCS1_OAEP_PADDING, 41};
    case CRYPTO_PADDING_PKCS1:
      return {RSA_PKCS1_PADDING, 11};
    default:
      NOT_REACHED();
  }
}

// The normal form: a private key as unencrypted PKCS#8, a public one as
// PKCS#1; with `password` a private key is encrypted under AES-128-CBC.
bool WriteNormalForm(RSA* rsa, bool isPrivate, const char* password, BIO* bio,
                     const char** failedCall) {
  // The password plays no part for a public key, which is written in the clear either way.
  if (!isPrivate) {
    *failedCall = "PEM_write_bio_RSAPublicKey";
    return ossl::PEM_write_bio_RSAPublicKey(bio, rsa) == 1;
  }
  *failedCall = "PEM_write_bio_PKCS8PrivateKey";
  EVP_PKEY* pkey = ossl::EVP_PKEY_new();
  // EVP_PKEY_set1_RSA takes a reference of its own, so freeing pkey below leaves the caller's rsa
  // alive.
  const bool ok = pkey != nullptr && ossl::EVP_PKEY_set1_RSA(pkey, rsa) == 1 &&
                  kyx::crypto::WritePkcs8PrivateKey(pkey, password, bio);
  ossl::EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

// Finds out which kind of key the bytes hold by trying them as a private key first and as a public
// key second. The result is recorded in isPrivate, which CryptoRSA_Export later relies on to
// choose the form it writes.
CryptoError CryptoRSA_KeySetup(CryptoKey* key) {
  SSL_Init(nullptr, nullptr, nullptr);
  BIO* bio = ossl::BIO_new_mem_buf(key->bytes, static_cast<int>(key->size));
  if (bio == nullptr) return CRYPTO_ERROR_NOMEM;
  RSA* rsa = ossl::PEM_read_bio_RSAPrivateKey(bio, nullptr, &SSLNoPasswordCallback, nullptr);
  ossl::BIO_free(bio);
  key->isPrivate = rsa != nullptr ? 1 : 0;
  if (rsa == nullptr) {
    // The first read has moved through the memory BIO, so the second attempt needs a new one over
    // the same bytes.
    bio = ossl::BIO_new_mem_buf(key->bytes, static_cast<int>(key->size));
    if (bio == nullptr) return CRYPTO_ERROR_NOMEM;
    rsa = ossl::PEM_read_bio_RSAPublicKey(bio, nullptr, &SSLNoPasswordCallback, nullptr);
    ossl::BIO_free(bio);
  }
  // A public key gets here with the errors of the failed private read still queued; they are
  // dropped so that a later OpenSSL call is not blamed for them.
  ossl::ERR_clear_error();
  if (rsa == nullptr) return CRYPTO_ERROR_OPERATION_FAILED;
  key->state = rsa;
  return CRYPTO_ERROR_SUCCESS;
}

// Makes a new private key and returns its PEM text; the RSA object itself does not outlive the
// call.
CryptoError CryptoRSA_GenerateKey(const CryptoCipher* cipher, uint8_t** bytes, size_t* size) {
  SSL_Init(nullptr, nullptr, nullptr);
  *bytes = nullptr;
  *size = 0;
  RSA* rsa = ossl::RSA_new();
  BIGNUM* e = ossl::BN_new();
  BIO* bio = NewSecretBio();
  const char* call = nullptr;
  CryptoError result = CRYPTO_ERROR_OPERATION_FAILED;
  // The chain stops at the first failure, leaving result at its failure code. The exponent is
  // 65537, and keySize is in bytes, so 256 asks for a 2048-bit modulus.
  if (rsa != nullptr && e != nullptr && bio != nullptr && ossl::BN_set_word(e, 0x10001) == 1 &&
      ossl::RSA_generate_key_ex(rsa, static_cast<int>(cipher->keySize * 8), e, nullptr) == 1 &&
      WriteNormalForm(rsa, true, nullptr, bio, &call)) {
    result = TakeBioText(bio, false, bytes, size);
  }
  // These free functions accept null, so one cleanup serves every outcome, including a failed
  // allocation above.
  ossl::BIO_free(bio);
  ossl::BN_free(e);
  ossl::RSA_free(rsa);
  ossl::ERR_clear_error();
  return result;
}

CryptoError CryptoRSA_ExportPublic(CryptoKey* key, uint8_t** text, size_t* size) {
  *text = nullptr;
  *size = 0;
  // Only the modulus and public exponent are written, even from a private key, so an ordinary
  // memory BIO is enough here.
  BIO* bio = ossl::BIO_new(ossl::BIO_s_mem());
  if (bio == nullptr) return CRYPTO_ERROR_NOMEM;
  CryptoError result = ossl::PEM_write_bio_RSAPublicKey(bio, Rsa(key)) == 1
                           ? TakeBioText(bio, false, text, size)
                           : CRYPTO_ERROR_OPERATION_FAILED;
  ossl::BIO_free(bio);
  return result;
}

CryptoError CryptoRSA_PublicEncrypt(CryptoKey* key, int padding, const uint8_t* in, size_t inSize,
                                    uint8_t** out, size_t* outSize) {
  *out = nullptr;
  *outSize = 0;
  const Padding p = PaddingOf(padding);
  const size_t rsaSize = static_cast<size_t>(ossl::RSA_size(Rsa(key)));
  // With a 2048-bit key rsaSize is 256: under OAEP 214 bytes pass (214 + 41 = 255) and 215 are
  // refused. The check also keeps inSize small enough for the int cast below.
  if (inSize + p.overhead >= rsaSize) return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  auto* buffer = static_cast<uint8_t*>(malloc(rsaSize));
  if (buffer == nullptr) return CRYPTO_ERROR_NOMEM;
  const int n = ossl::RSA_public_encrypt(static_cast<int>(inSize), in, buffer, Rsa(key), p.openssl);
  // RSA ciphertext is exactly as long as the modulus, so a shorter count is treated as a failure
  // too.
  if (n < 0 || static_cast<size_t>(n) < rsaSize) {
    CleanseFree(buffer, rsaSize);
    ossl::ERR_clear_error();
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *out = buffer;
  *outSize = rsaSize;
  return CRYPTO_ERROR_SUCCESS;
}

// Decrypts one block from the front of the input. inSize goes in as the bytes available and comes
// back as the bytes used, so a caller can carry on with what follows the block.
CryptoError CryptoRSA_PrivateDecrypt(CryptoKey* key, int padding, const uint8_t* in, size_t* inSize,
                                     uint8_t** out, size_t* outSize) {
  *out = nullptr;
  *outSize = 0;
  const Padding p = PaddingOf(padding);
  const size_t rsaSize = static_cast<size_t>(ossl::RSA_size(Rsa(key)));
  // With a 256-byte modulus, 300 bytes of input leave *inSize at 256, and 255 are refused with
  // *inSize unchanged. The update comes before decryption, so it also stands when decryption
  // fails.
  if (*inSize < rsaSize) return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  *inSize = rsaSize;
  auto* buffer = static_cast<uint8_t*>(malloc(rsaSize));
  if (buffer == nullptr) return CRYPTO_ERROR_NOMEM;
  const int n =
      ossl::RSA_private_decrypt(static_cast<int>(rsaSize), in, buffer, Rsa(key), p.openssl);
  // Padding makes the plaintext shorter than the modulus, so a count of rsaSize or more is not a
  // valid result. Zero is valid: the caller then gets a non-null buffer with size 0. On failure
  // the buffer is wiped, as it may hold decrypted bytes.
  if (n < 0 || static_cast<size_t>(n) >= rsaSize) {
    CleanseFree(buffer, rsaSize);
    ossl::ERR_clear_error();
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *out = buffer;
  *outSize = static_cast<size_t>(n);
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoRSA_Sign(CryptoKey* key, const CryptoHash* hash, const uint8_t* digest,
                           size_t digestSize, uint8_t** signature, size_t* signatureSize) {
  *signature = nullptr;
  *signatureSize = 0;
  const int nid = CryptoHash_SignatureDigestId(hash);
  // A negative id means the hash has none to sign with; this is reported before anything is
  // allocated.
  if (nid < 0) return CRYPTO_ERROR_INVALID_OPERATION;
  const size_t rsaSize = static_cast<size_t>(ossl::RSA_size(Rsa(key)));
  auto* buffer = static_cast<uint8_t*>(malloc(rsaSize));
  if (buffer == nullptr) return CRYPTO_ERROR_NOMEM;
  unsigned int length = 0;
  // The range test must come first, since the cast to unsigned would otherwise cut a longer size
  // short.
  if (digestSize > UINT_MAX || ossl::RSA_sign(nid, digest, static_cast<unsigned>(digestSize),
                                              buffer, &length, Rsa(key)) != 1) {
    free(buffer);
    ossl::ERR_clear_error();
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *signature = buffer;
  *signatureSize = length;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoRSA_Verify(CryptoKey* key, const CryptoHash* hash, const uint8_t* digest,
                             size_t digestSize, const uint8_t* signature, size_t signatureSize) {
  const int nid = CryptoHash_SignatureDigestId(hash);
  if (nid < 0) return CRYPTO_ERROR_INVALID_OPERATION;
  if (signatureSize > 0x7FFFFFFF || digestSize > UINT_MAX) return CRYPTO_ERROR_OPERATION_FAILED;
  // A signature that does not match and a call that fails give the caller the same code. Both can
  // queue errors, hence the clearing on either outcome.
  const int ok = ossl::RSA_verify(nid, digest, static_cast<unsigned>(digestSize), signature,
                                  static_cast<unsigned>(signatureSize), Rsa(key));
  ossl::ERR_clear_error();
  return ok == 1 ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

// Turns PEM text, private or public, into a key whose contents are rewritten in the normal form,
// so a password on the input is not carried over to the new key.
CryptoError CryptoRSA_Import(const char* pem, size_t pemSize, const char* password,
                             CryptoKey** key) {
  static const char fn[] = "CryptoRSA_Import";
  SSL_Init(nullptr, nullptr, nullptr);
  *key = nullptr;
  if (pemSize > INT_MAX) return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  BIO* bio = ossl::BIO_new_mem_buf(pem, static_cast<int>(pemSize));
  if (bio == nullptr) return CRYPTO_ERROR_NOMEM;
  // The password is the callback's argument; an empty one when none is given,
  // so that nothing ever prompts.
  RSA* rsa = ossl::PEM_read_bio_RSAPrivateKey(
      bio, nullptr, nullptr, const_cast<char*>(password != nullptr ? password : ""));
  ossl::BIO_free(bio);
  const bool isPrivate = rsa != nullptr;
  if (rsa == nullptr) {
    // Drops the private read's errors, so that the code logged below belongs to the public read.
    ossl::ERR_clear_error();
    bio = ossl::BIO_new_mem_buf(pem, static_cast<int>(pemSize));
    if (bio == nullptr) return CRYPTO_ERROR_NOMEM;
    rsa = ossl::PEM_read_bio_RSAPublicKey(bio, nullptr, &SSLNoPasswordCallback, nullptr);
    ossl::BIO_free(bio);
    if (rsa == nullptr) {
      TOVA_Warning("%s: call to PEM_read_bio_RSAPublicKey failed, error code = 0x%x\n", fn,
                   static_cast<unsigned>(ossl::ERR_get_error()));
      ossl::ERR_clear_error();
      return CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  const int bits = ossl::RSA_bits(rsa);
  char name[16];
  // Ten digits are the most a positive int needs, so the name and its terminator fit in 16 bytes.
  snprintf(name, sizeof name, "RSA-%d", bits);
  // The callback uses rsa by reference, so rsa is freed only after this call returns. Only 2048
  // and 4096 bits go in with a cipher name; a 3072-bit key passes null instead.
  const CryptoError result = kyx::crypto::CreateImportedKey(
      fn,
      [&](BIO* bio, const char** call) {
        return WriteNormalForm(rsa, isPrivate, nullptr, bio, call);
      },
      bits == 2048 || bits == 4096 ? name : nullptr, key);
  ossl::RSA_free(rsa);
  ossl::ERR_clear_error();
  return result;
}

CryptoError CryptoRSA_Export(CryptoKey* key, const char* password, char** text, size_t* size) {
  *text = nullptr;
  *size = 0;
  RSA* rsa = Rsa(key);
  // A key without an RSA object has nothing to write.
  if (rsa == nullptr) return CRYPTO_ERROR_INVALID_OPERATION;
  const bool isPrivate = key->isPrivate != 0;
  const CryptoError result = kyx::crypto::ExportNormalForm(
      "CryptoRSA_Export",
      [&](BIO* bio, const char** call) {
        // The password encrypts private keys only; a public key gives the same text with or
        // without one.
        return WriteNormalForm(rsa, isPrivate, password, bio, call);
      },
      text, size);
  ossl::ERR_clear_error();
  return result;
}
