// The system's certificate chain engine: judges a certificate's chain
// against the machine's trust store, as the operating system would, and
// answers with the system's trust-error bits for the whole chain and for
// the end certificate.
//
// It runs on GnuTLS, so its judgement stays independent of the OpenSSL that
// the TLS library loads. The trust store is the distribution's CA bundle
// (/etc/ssl/certs/ca-certificates.crt); $KYX_SYSTEM_TRUST_FILE names another
// PEM file (tests). The store is read on first use and again whenever the
// file changes. The judgement is made at the current time, with no usage
// requirement and no revocation lists. Any thread.
#ifndef KYX_PLATFORM_CERT_CHAIN_H_
#define KYX_PLATFORM_CERT_CHAIN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kyx::platform {

// Trust-error bits, with the system's values.
inline constexpr uint32_t kTrustNotTimeValid = 0x1;
inline constexpr uint32_t kTrustRevoked = 0x4;
inline constexpr uint32_t kTrustSignatureNotValid = 0x8;
inline constexpr uint32_t kTrustNotValidForUsage = 0x10;
inline constexpr uint32_t kTrustUntrustedRoot = 0x20;
inline constexpr uint32_t kTrustInvalidBasicConstraints = 0x400;
inline constexpr uint32_t kTrustPartialChain = 0x10000;
inline constexpr uint32_t kTrustWeakSignature = 0x100000;
inline constexpr uint32_t kTrustUnsupportedCriticalExtension = 0x8000000;

struct ChainVerdict {
  uint32_t chainErrors = 0;  // every certificate of the chain
  uint32_t endErrors = 0;    // the end certificate's own validity and signature
};

// The DER certificates a chain may be built from besides the trust store
// (the peer's intermediates). Adding a copy of a certificate already held
// replaces it.
class CertificateCollection {
 public:
  void Add(const uint8_t* der, size_t length);
  const std::vector<std::vector<uint8_t>>& certificates() const { return certificates_; }

 private:
  std::vector<std::vector<uint8_t>> certificates_;
};

// Judges the chain of the DER certificate `der`, completed from `extra`
// (may be null) and the trust store. kErrorSuccess with the verdict;
// kErrorInvalidData when `der` is not a certificate; kErrorBadDb (or the
// file's error) when the trust store cannot be read.
ErrorCode VerifyCertificateChain(const uint8_t* der, size_t length,
                                 const CertificateCollection* extra, ChainVerdict* verdict);

// The trust store's file as it is chosen now.
std::string SystemTrustFile();

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_CERT_CHAIN_H_
