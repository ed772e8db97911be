// Certificate thumbprints: digest names and numbers, thumbprint texts in the
// form `openssl x509 -fingerprint` prints, and DER copies of certificates.
#ifndef KYX_LIB_SSL_SSL_THUMBPRINT_H_
#define KYX_LIB_SSL_SSL_THUMBPRINT_H_

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

// The digest of a thumbprint (also the hash of the UDP transport's datagram
// HMAC). The names are OpenSSL's digest names.
enum SSLThumbprintType : int32_t {
  SSL_THUMBPRINT_SHA1 = 0,
  SSL_THUMBPRINT_SHA224 = 1,
  SSL_THUMBPRINT_SHA256 = 2,
  SSL_THUMBPRINT_SHA384 = 3,
  SSL_THUMBPRINT_SHA512 = 4,
};

// "sha1" ... "sha512" (exact, case-sensitive) to 0..4; any other name logs
// "SSL Error: Invalid digest name: [<name>]" and gives false.
bool SSL_ThumbprintTypeFromString(const char* name, SSLThumbprintType* type);

// Writes the certificate's thumbprint with digest `digestName` into
// `text` (upper-case hex pairs joined by ':', NUL-terminated, the rest of
// the buffer zeroed). False after a log line when the digest is unknown or
// cannot be computed. A buffer smaller than digest size × 3 is a fatal
// internal error.
bool SSL_GetCertThumbprint(X509* certificate, const char* digestName, char* text, size_t textSize);

// Writes the certificate's thumbprint with the digest a reference
// thumbprint of `reference`'s length has (83 sha224, 95 sha256, 143 sha384,
// 191 sha512, otherwise sha1) and gives that digest's type. A thumbprint
// that cannot be computed is a fatal internal error.
SSLThumbprintType SSLCertThumbprintLike(X509* certificate, const char* reference, char* text,
                                        size_t textSize);

// A certificate as DER with its SHA-1 thumbprint; made and freed only by the
// two functions below.
struct SSLDERCert {
  uint64_t length;   // of der
  uint8_t* der;      // null when the encoding is empty
  char* thumbprint;  // 192 bytes: the SHA-1 thumbprint text
};
static_assert(sizeof(SSLDERCert) == 24);
inline constexpr size_t kSSLDERCertThumbprintSize = 192;

// The DER copy of `certificate`, or null (logged) when its thumbprint
// cannot be computed.
SSLDERCert* SSL_GetDERCert(X509* certificate);
// Frees a record of SSL_GetDERCert; null is ignored.
void SSL_FreeDERCert(SSLDERCert* record);

#endif  // KYX_LIB_SSL_SSL_THUMBPRINT_H_
