// Judging a TLS server's certificate: the record a caller hands to the
// connect, the problem bits with their texts, and the name matching.
#ifndef KYX_LIB_SSL_SSL_VERIFY_H_
#define KYX_LIB_SSL_SSL_VERIFY_H_

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "platform/cert_chain.h"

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

// The state bits of a record (working memory of SSL_VerifyCbHelper).
inline constexpr uint32_t kSSLStateChainOk = 0x1;       // OpenSSL: no error yet
inline constexpr uint32_t kSSLStateSystemOk = 0x2;      // the system's engine: no problem
inline constexpr uint32_t kSSLStateHostOk = 0x4;        // host name matched
inline constexpr uint32_t kSSLStateThumbprintOk = 0x8;  // pinned thumbprint matched
inline constexpr uint32_t kSSLStateVersionOk = 0x10;
inline constexpr uint32_t kSSLStateUsageOk = 0x20;
inline constexpr uint32_t kSSLStateOnceDone = 0x40;  // the once-per-connection checks ran
// The revocation hook found strict, required revocation checking, which
// nothing here can perform: the chain cannot count as trusted.
inline constexpr uint32_t kSSLStateRevocationUnknown = 0x80;
inline constexpr uint32_t kSSLStateRevocationNoted = 0x100;  // its problem is listed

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

// Judges the certificate the store context is at, for the connection whose
// record `params` is (see the record's fields). The checks that concern the
// end certificate run at the first call for a connection; OpenSSL's result
// and the decision at every call. 1 lets the handshake go on, 0 rejects.
int SSL_VerifyCbHelper(X509_STORE_CTX* storeContext, SSLPeerCheckParams* params);

// The verification callback a connect installs with SSL_VERIFY_PEER: the
// record attached to the connection under SSL_GetExDataIndex judges
// (OpenSSL's own verdict is not used). A connection without a record is a
// fatal internal error.
int SSLVerifyCallback(int preverifyOk, X509_STORE_CTX* storeContext);

// Installs the revocation hook on `store`. No revocation list is fetched:
// the hook accepts, except that with mode strict and revocation required it
// marks the record so that only a pinned thumbprint accepts the chain
// (problem 0x10000000). Connections without a record pass.
void SSLInstallRevocationHook(X509_STORE* store);

// Reads "ssl.crl.required" and "ssl.crl.mode" into the record, each only
// when set ("off" 1, "lenient" 2, "strict" 3, anything else 2); a mode
// still 0 afterwards becomes 2.
void SSLReadCRLSettings(SSLPeerCheckParams* params);

// The system engine's judgement of the store context's chain (end
// certificate plus the rest of the chain as extra certificates), as problem
// bits; with a record, each problem is also listed in it. 0: no problem.
uint64_t SSLVerifyCertAgainstExternalStore(X509_STORE_CTX* storeContext,
                                           SSLPeerCheckParams* params);

// The system engine's judgement of one DER certificate with `extra`
// certificates (may be null) as problem bits; 0x800000000 when the
// certificate or its chain cannot be judged.
uint64_t SSLSystemVerifyDERCert(const uint8_t* der, size_t length,
                                const kyx::platform::CertificateCollection* extra);

#endif  // KYX_LIB_SSL_SSL_VERIFY_H_
