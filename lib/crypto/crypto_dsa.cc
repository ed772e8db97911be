/*
 * Implements the DSA operations behind a CryptoKey: setup, generation, signing, verification,
 * import and export. Keys travel as PEM text in one normal form, PKCS#8 for private keys and a
 * SubjectPublicKeyInfo under its own label for public ones. CryptoDSA_KeySetup parses that text
 * into an OpenSSL DSA object kept in key->state, which signing, verification and export then use,
 * so it must have succeeded first. Import reads PEM, rewrites it in the normal form and builds the
 * key from the result. OpenSSL errors are cleared on many exits because its error queue belongs to
 * the thread and would otherwise show up in a later, unrelated call.
 */
#include <openssl/dsa.h>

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

using kyx::crypto::NewSecretBio;
using kyx::crypto::TakeBioText;

namespace {

// The label of a DSA public key block: its DER SubjectPublicKeyInfo under a
// label of its own, not the usual "PUBLIC KEY".
constexpr char kPublicLabel[] = "DSA PUBLIC KEY";

DSA* Dsa(CryptoKey* key) {
  return static_cast<DSA*>(key->state);
}

// Looks only at the first PEM block and accepts it only under kPublicLabel, so a usual "PUBLIC
// KEY" block gives null. The caller owns the returned object.
DSA* ReadPublic(const void* pem, size_t size) {
  BIO* bio = ossl::BIO_new_mem_buf(pem, static_cast<int>(size));
  if (bio == nullptr) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  DSA* dsa = nullptr;
  if (ossl::PEM_read_bio(bio, &name, &header, &data, &length) == 1 &&
      strcmp(name, kPublicLabel) == 0) {
    // d2i_DSA_PUBKEY moves the pointer it is given, so it gets a copy; data must keep the start of
    // the buffer for the free below.
    const unsigned char* p = data;
    dsa = ossl::d2i_DSA_PUBKEY(nullptr, &p, length);
  }
  // Reached on success and failure alike. The three pointers start as null, which OPENSSL_free
  // accepts.
  ossl::OPENSSL_free(name);
  ossl::OPENSSL_free(header);
  ossl::OPENSSL_free(data);
  ossl::BIO_free(bio);
  return dsa;
}

bool WritePublic(DSA* dsa, BIO* bio) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer itself, and it must be released with
  // OPENSSL_free.
  const int length = ossl::i2d_DSA_PUBKEY(dsa, &der);
  if (length <= 0) return false;
  const bool ok = ossl::PEM_write_bio(bio, kPublicLabel, "", der, length) > 0;
  ossl::OPENSSL_free(der);
  return ok;
}

// Names the OpenSSL call in failedCall before trying it, so the caller can report which step
// failed. The password matters only for private keys; a public key is written without it.
bool WriteNormalForm(DSA* dsa, bool isPrivate, const char* password, BIO* bio,
                     const char** failedCall) {
  if (!isPrivate) {
    *failedCall = "i2d_DSA_PUBKEY";
    return WritePublic(dsa, bio);
  }
  *failedCall = "PEM_write_bio_PKCS8PrivateKey";
  EVP_PKEY* pkey = ossl::EVP_PKEY_new();
  // set1 takes its own reference to dsa, so freeing pkey below leaves the caller's object alive.
  const bool ok = pkey != nullptr && ossl::EVP_PKEY_set1_DSA(pkey, dsa) == 1 &&
                  kyx::crypto::WritePkcs8PrivateKey(pkey, password, bio);
  ossl::EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

// Tries the text as a private key first and as a public key second, and records which one it was
// in isPrivate. On success the DSA object is stored in key->state.
CryptoError CryptoDSA_KeySetup(CryptoKey* key) {
  SSL_Init(nullptr, nullptr, nullptr);
  BIO* bio = ossl::BIO_new_mem_buf(key->bytes, static_cast<int>(key->size));
  if (bio == nullptr) return CRYPTO_ERROR_NOMEM;
  // Passing a callback matters: with neither callback nor password, OpenSSL would ask for a
  // passphrase on the terminal when the key is encrypted.
  DSA* dsa = ossl::PEM_read_bio_DSAPrivateKey(bio, nullptr, &SSLNoPasswordCallback, nullptr);
  ossl::BIO_free(bio);
  key->isPrivate = dsa != nullptr ? 1 : 0;
  if (dsa == nullptr) dsa = ReadPublic(key->bytes, key->size);
  // A public key always gets here after a failed private read, so errors can be queued even on
  // success.
  ossl::ERR_clear_error();
  if (dsa == nullptr) return CRYPTO_ERROR_OPERATION_FAILED;
  key->state = dsa;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDSA_GenerateKey(const CryptoCipher* cipher, uint8_t** bytes, size_t* size) {
  SSL_Init(nullptr, nullptr, nullptr);
  VERIFY(strcmp(cipher->name, "DSA-1024") == 0);
  *bytes = nullptr;
  *size = 0;
  DSA* dsa = ossl::DSA_new();
  BIO* bio = NewSecretBio();
  const char* call = nullptr;
  // Failure is the starting value; only the full chain of parameters, key pair and text output
  // replaces it. The chain stops at the first step that fails, and the frees below accept null.
  CryptoError result = CRYPTO_ERROR_OPERATION_FAILED;
  if (dsa != nullptr && bio != nullptr &&
      ossl::DSA_generate_parameters_ex(dsa, 1024, nullptr, 0, nullptr, nullptr, nullptr) == 1 &&
      ossl::DSA_generate_key(dsa) == 1 && WriteNormalForm(dsa, true, nullptr, bio, &call)) {
    result = TakeBioText(bio, false, bytes, size);
  }
  ossl::BIO_free(bio);
  ossl::DSA_free(dsa);
  ossl::ERR_clear_error();
  return result;
}

// Works for private keys too, since only the public part is encoded.
CryptoError CryptoDSA_ExportPublic(CryptoKey* key, uint8_t** text, size_t* size) {
  *text = nullptr;
  *size = 0;
  BIO* bio = ossl::BIO_new(ossl::BIO_s_mem());
  if (bio == nullptr) return CRYPTO_ERROR_NOMEM;
  CryptoError result = WritePublic(Dsa(key), bio) ? TakeBioText(bio, false, text, size)
                                                  : CRYPTO_ERROR_OPERATION_FAILED;
  ossl::BIO_free(bio);
  return result;
}

CryptoError CryptoDSA_Sign(CryptoKey* key, const CryptoHash* hash, const uint8_t* digest,
                           size_t digestSize, uint8_t** signature, size_t* signatureSize) {
  *signature = nullptr;
  *signatureSize = 0;
  const int nid = CryptoHash_SignatureDigestId(hash);
  if (nid < 0) return CRYPTO_ERROR_INVALID_OPERATION;
  // DSA_size is the upper limit for the DER signature, 48 bytes with a 160-bit q. The real length
  // varies with the two integers inside, so signatureSize comes from length. The caller releases
  // the buffer with free().
  const size_t dsaSize = static_cast<size_t>(ossl::DSA_size(Dsa(key)));
  auto* buffer = static_cast<uint8_t*>(malloc(dsaSize));
  if (buffer == nullptr) return CRYPTO_ERROR_NOMEM;
  unsigned int length = 0;
  if (digestSize > INT_MAX ||
      ossl::DSA_sign(nid, digest, static_cast<int>(digestSize), buffer, &length, Dsa(key)) != 1) {
    free(buffer);
    ossl::ERR_clear_error();
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *signature = buffer;
  *signatureSize = length;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDSA_Verify(CryptoKey* key, const CryptoHash* hash, const uint8_t* digest,
                             size_t digestSize, const uint8_t* signature, size_t signatureSize) {
  const int nid = CryptoHash_SignatureDigestId(hash);
  if (nid < 0) return CRYPTO_ERROR_INVALID_OPERATION;
  // OpenSSL takes both lengths as int, so larger values are refused before the casts below.
  if (signatureSize > 0x7FFFFFFF || digestSize > INT_MAX) return CRYPTO_ERROR_OPERATION_FAILED;
  const int ok = ossl::DSA_verify(nid, digest, static_cast<int>(digestSize), signature,
                                  static_cast<int>(signatureSize), Dsa(key));
  ossl::ERR_clear_error();
  // DSA_verify returns 1 for a match, 0 for a wrong signature and -1 for an error. Testing for 1
  // keeps -1 from counting as true.
  return ok == 1 ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError CryptoDSA_Import(const char* pem, size_t pemSize, const char* password,
                             CryptoKey** key) {
  static const char fn[] = "CryptoDSA_Import";
  SSL_Init(nullptr, nullptr, nullptr);
  *key = nullptr;
  if (pemSize > INT_MAX) return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  BIO* bio = ossl::BIO_new_mem_buf(pem, static_cast<int>(pemSize));
  if (bio == nullptr) return CRYPTO_ERROR_NOMEM;
  // With a null callback OpenSSL treats the last argument as the passphrase. It must not be null,
  // or OpenSSL would prompt on the terminal.
  DSA* dsa = ossl::PEM_read_bio_DSAPrivateKey(
      bio, nullptr, nullptr, const_cast<char*>(password != nullptr ? password : ""));
  ossl::BIO_free(bio);
  const bool isPrivate = dsa != nullptr;
  if (dsa == nullptr) {
    // Drops the errors of the private attempt, so the code logged below comes from the public one.
    ossl::ERR_clear_error();
    dsa = ReadPublic(pem, pemSize);
    if (dsa == nullptr) {
      TOVA_Warning("%s: call to d2i_DSA_PUBKEY failed, error code = 0x%x\n", fn,
                   static_cast<unsigned>(ossl::ERR_get_error()));
      ossl::ERR_clear_error();
      return CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  // The new key is built from rewritten text, so dsa is only needed during this call and is freed
  // afterwards. Only a 1024-bit key gets a cipher name; 2048 bits passes null instead.
  const CryptoError result = kyx::crypto::CreateImportedKey(
      fn,
      [&](BIO* bio, const char** call) {
        return WriteNormalForm(dsa, isPrivate, nullptr, bio, call);
      },
      ossl::DSA_bits(dsa) == 1024 ? "DSA-1024" : nullptr, key);
  ossl::DSA_free(dsa);
  ossl::ERR_clear_error();
  return result;
}

CryptoError CryptoDSA_Export(CryptoKey* key, const char* password, char** text, size_t* size) {
  *text = nullptr;
  *size = 0;
  DSA* dsa = Dsa(key);
  if (dsa == nullptr) return CRYPTO_ERROR_INVALID_OPERATION;
  // Decides the form of the text: PKCS#8 written with the password, or the public block, where the
  // password has no effect.
  const bool isPrivate = key->isPrivate != 0;
  const CryptoError result = kyx::crypto::ExportNormalForm(
      "CryptoDSA_Export",
      [&](BIO* bio, const char** call) {
        return WriteNormalForm(dsa, isPrivate, password, bio, call);
      },
      text, size);
  ossl::ERR_clear_error();
  return result;
}
