/*
 * Turns certificates into thumbprint text and DER copies. SSL_GetCertThumbprint does the hashing
 * and hex formatting for the other two: SSLCertThumbprintLike passes it a digest chosen by the
 * length of the text to compare with, SSL_GetDERCert passes sha1. A returned SSLDERCert owns its
 * two heap buffers until SSL_FreeDERCert releases them.
 */
#include "lib/ssl/ssl_thumbprint.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

// Read in both directions with SSLThumbprintType as the index, so the order must follow the enum's
// values 0 to 4.
constexpr const char* kNames[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};

}  // namespace

bool SSL_ThumbprintTypeFromString(const char* name, SSLThumbprintType* type) {
  for (int i = 0; i < 5; ++i) {
    if (name != nullptr && strcmp(name, kNames[i]) == 0) {
      *type = static_cast<SSLThumbprintType>(i);
      return true;
    }
  }
  TOVA_Warning("SSL Error: Invalid digest name: [%s]\n", name != nullptr ? name : "(null)");
  return false;
}

bool SSL_GetCertThumbprint(X509* certificate, const char* digestName, char* text, size_t textSize) {
  // Cleared first, so a false return leaves an empty string and not the caller's old bytes.
  if (textSize > 0) text[0] = '\0';
  const EVP_MD* md = ossl::EVP_get_digestbyname(digestName);
  if (md == nullptr) {
    TOVA_Warning("SSL Error(%ld): EVP_get_digestbyname failed for %s\n",
                 static_cast<long>(ossl::ERR_get_error()), digestName);
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ossl::X509_digest(certificate, md, digest, &length) != 1) {
    TOVA_Warning("SSL Error(%ld): x509_digest failed: No more memory?\n",
                 static_cast<long>(ossl::ERR_get_error()));
    return false;
  }
  if (length == 0) {
    TOVA_Warning("SSL Error(%ld): x509_digest failed: mdLen is 0 on success\n",
                 static_cast<long>(ossl::ERR_get_error()));
    return false;
  }
  // A digest of n bytes needs 2n hex digits, n - 1 colons and a NUL, together 3n: 60 for sha1's 20
  // bytes, 192 for sha512's 64.
  VERIFY(static_cast<size_t>(length) * 3 <= textSize);
  static const char kDigits[] = "0123456789ABCDEF";
  char* p = text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) *p++ = ':';
    *p++ = kDigits[digest[i] >> 4];
    *p++ = kDigits[digest[i] & 15];
  }
  // This also writes the terminator; the size check above guarantees at least one byte here.
  memset(p, 0, textSize - static_cast<size_t>(p - text));
  return true;
}

SSLThumbprintType SSLCertThumbprintLike(X509* certificate, const char* reference, char* text,
                                        size_t textSize) {
  const size_t length = reference != nullptr ? strlen(reference) : 0;
  SSLThumbprintType type = SSL_THUMBPRINT_SHA1;
  // n digest bytes print as 3n - 1 characters, so 95 means 32 bytes, sha256. The characters
  // themselves are not looked at.
  switch (length) {
    case 83:
      type = SSL_THUMBPRINT_SHA224;
      break;
    case 95:
      type = SSL_THUMBPRINT_SHA256;
      break;
    case 143:
      type = SSL_THUMBPRINT_SHA384;
      break;
    case 191:
      type = SSL_THUMBPRINT_SHA512;
      break;
    default:
      break;
  }
  VERIFY(SSL_GetCertThumbprint(certificate, kNames[type], text, textSize));
  return type;
}

SSLDERCert* SSL_GetDERCert(X509* certificate) {
  auto* record = static_cast<SSLDERCert*>(Util_SafeCalloc(1, sizeof(SSLDERCert)));
  // The first call only measures. The second advances the pointer it is given, so it gets the copy
  // p and record->der keeps the start for free.
  const int length = ossl::i2d_X509(certificate, nullptr);
  if (length > 0) {
    record->der = static_cast<uint8_t*>(Util_SafeMalloc(static_cast<size_t>(length)));
    unsigned char* p = record->der;
    record->length = static_cast<uint64_t>(ossl::i2d_X509(certificate, &p));
  }
  record->thumbprint = static_cast<char*>(Util_SafeCalloc(1, kSSLDERCertThumbprintSize));
  if (!SSL_GetCertThumbprint(certificate, "sha1", record->thumbprint, kSSLDERCertThumbprintSize)) {
    TOVA_Warning("%s: SSL_GetCertThumbprint failed.\n", "SSL_GetDERCert");
    SSL_FreeDERCert(record);
    return nullptr;
  }
  return record;
}

void SSL_FreeDERCert(SSLDERCert* record) {
  if (record == nullptr) return;
  free(record->der);
  free(record->thumbprint);
  free(record);
}
