// Judging a TLS server's certificate: the record a caller hands to the
// connect, the problem bits with their texts, and the name matching.
#ifndef KYX_LIB_SSL_SSL_VERIFY_H_
#define KYX_LIB_SSL_SSL_VERIFY_H_

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

// What a caller asks of the verification and reads back after the connect.
// Filled by the caller; the record belongs to the caller and must not be
// shared by connections that verify at the same time.
struct SSLPeerCheckParams {
  char hostName[512];                      // empty: no host-name check
  char expectedThumbprint[192];            // empty: none
  const char* const* trustedCertificates;  // PEM texts, or null
  int32_t trustedCount;
  uint8_t crlCheck;
  uint8_t crlRequired;
  int32_t crlMode;         // 1 off, 2 lenient, 3 strict
  int32_t mode;            // 0 full, 1 report but accept, 2 thumbprint only
  int32_t thumbprintType;  // found (SSLThumbprintType)
  char thumbprint[192];    // the certificate's, like the expected one
  int32_t trusted;         // 1 when the chain was judged trustworthy
  int32_t status;          // 1 rejected, 3 accepted with problems, 4, 5
  uint8_t selfSigned;
  char problems[512];
  uint64_t problemMask;  // SSLCertProblem bits
  uint32_t state;        // working bits of the verification
};
static_assert(sizeof(SSLPeerCheckParams) == 1464);

// The problem bits, each with its text, in bit order.
struct SSLCertProblemText {
  uint64_t bit;
  const char* text;
};
extern const SSLCertProblemText kSSLCertProblems[40];
inline constexpr uint64_t kSSLCertProblemOther = 0x8000000000000000ull;
inline constexpr char kSSLCertProblemOtherText[] = "Other certificate trust error.";

// The problem bits of an OpenSSL verification error (0 for none).
uint64_t SSLProblemFromVerifyError(int error);

// Adds a problem to the record: the heading "The remote host certificate
// has these problems:" first, then "\n\n* " and `text`, cut to the 512-byte
// buffer; `bits` are ORed into the mask.
void SSLAppendProblem(SSLPeerCheckParams* params, const char* text, uint64_t bits);

// Whether the subject's first common name matches the record's host name.
// A common name with an embedded NUL is refused with a log line; one longer
// than 255 characters never matches.
bool SSL_MatchX509SubjectName(X509* certificate, const SSLPeerCheckParams* params);

// Subject-alternative-name entries of `type` (GEN_DNS 2, GEN_IPADD 7)
// against `host` of `hostLength` bytes; entries are compared over their
// encoded lengths.
bool SSLMatchSubjectAltName(X509* certificate, int type, const char* host, size_t hostLength);

#endif  // KYX_LIB_SSL_SSL_VERIFY_H_
