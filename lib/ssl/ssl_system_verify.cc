// The system engine's judgement of a server's chain, as problem bits.
#include <cstring>
#include <string>

#include "lib/misc/log_hooks.h"
#include "lib/ssl/ssl_thumbprint.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/ssl_wrappers.h"
#include "platform/cert_chain.h"

namespace {

constexpr uint64_t kCheckFailed = 0x800000000ull;

// A system trust error with its problem bits from the chain and from the end
// certificate (0: not mapped).
struct TrustErrorBits {
  uint32_t error;
  uint64_t fromChain;
  uint64_t fromEnd;
};

// clang-format off
constexpr TrustErrorBits kTrustErrorBits[] = {
    {0x1, 0x4, 0x400000},                   // not time valid
    {0x2, 0x8, 0x800000},                   // not time nested
    {0x4, 0x10, 0x1000000},                 // revoked
    {0x8, 0x20, 0x2000000},                 // signature not valid
    {0x10, 0x40, 0x4000000},                // not valid for usage
    {0x20, 0x80, 0x8000000},                // untrusted root
    {0x40, 0x100, 0x10000000},              // revocation status unknown
    {0x80, 0x200, 0x20000000},              // cyclic
    {0x100, 0x800, 0x800},                  // invalid extension
    {0x200, 0x1000, 0x1000},                // invalid policy constraints
    {0x400, 0x2000, 0x2000},                // invalid basic constraints
    {0x800, 0x4000, 0x4000},                // invalid name constraints
    {0x1000, 0x8000, 0x8000},               // unsupported name constraint
    {0x2000, 0x10000, 0x10000},             // undefined name constraint
    {0x4000, 0x20000, 0x20000},             // not permitted name constraint
    {0x8000, 0x40000, 0x40000},             // excluded name constraint
    {0x10000, 0x80000000, 0},               // partial chain
    {0x20000, 0x100000000, 0},              // trust list not time valid
    {0x40000, 0x200000000, 0},              // trust list signature not valid
    {0x80000, 0x400000000, 0},              // trust list not valid for usage
    {0x100000, 0x2000000000, 0x2000000000}, // weak signature
    {0x1000000, 0x80000, 0x80000},          // offline revocation
    {0x2000000, 0x100000, 0x100000},        // no issuance chain policy
    {0x4000000, 0x400, 0x40000000},         // explicit distrust
    {0x8000000, 0x200000, 0x200000},        // unsupported critical extension
};
// clang-format on

// The problem bits of `errors`; the bits without a mapping stay in *rest.
uint64_t MapTrustErrors(uint32_t errors, bool endCertificate, uint32_t* rest) {
  uint64_t mask = 0;
  for (const TrustErrorBits& row : kTrustErrorBits) {
    const uint64_t bits = endCertificate ? row.fromEnd : row.fromChain;
    if ((errors & row.error) != 0 && bits != 0) {
      mask |= bits;
      errors &= ~row.error;
    }
  }
  *rest = errors;
  return mask;
}

const char* ProblemText(uint64_t bit) {
  for (const SSLCertProblemText& row : kSSLCertProblems) {
    if (row.bit == bit) return row.text;
  }
  return nullptr;
}

}  // namespace

uint64_t SSLSystemVerifyDERCert(const uint8_t* der, size_t length,
                                const kyx::platform::CertificateCollection* extra) {
  static const char kName[] = "SSLSystemVerifyDERCert";
  kyx::platform::ChainVerdict verdict;
  const kyx::platform::ErrorCode e =
      kyx::platform::VerifyCertificateChain(der, length, extra, &verdict);
  if (e == kyx::platform::kErrorInvalidData) {
    TOVA_Warning(
        "%s: Failed to create a Win32 certficate context for the peer sertificate. LastError = "
        "%d\n",
        kName, static_cast<int>(e));
    return kCheckFailed;
  }
  if (e != kyx::platform::kErrorSuccess) {
    TOVA_Warning("%s: CertGetCertificateChain failed. LastError = %d\n", kName,
                 static_cast<int>(e));
    return kCheckFailed;
  }
  uint32_t chainRest = 0, endRest = 0;
  uint64_t mask = MapTrustErrors(verdict.chainErrors, false, &chainRest);
  mask |= MapTrustErrors(verdict.endErrors, true, &endRest);
  if (chainRest != 0) TOVA_Log("%s: Remaining chainErrors: 0x%x\n", kName, chainRest);
  if (endRest != 0) TOVA_Log("%s: Remaining certErrors: 0x%x\n", kName, endRest);
  return mask;
}

uint64_t SSLVerifyCertAgainstExternalStore(X509_STORE_CTX* storeContext,
                                           SSLPeerCheckParams* params) {
  static const char kName[] = "SSLVerifyCertAgainstExternalStore";
  STACK_OF(X509)* chain = ossl::X509_STORE_CTX_get0_chain(storeContext);
  const int count =
      chain != nullptr ? ossl::OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(chain)) : 0;
  X509* end =
      count > 0
          ? static_cast<X509*>(ossl::OPENSSL_sk_value(reinterpret_cast<OPENSSL_STACK*>(chain), 0))
          : ossl::X509_STORE_CTX_get0_cert(storeContext);
  SSLDERCert* endDer = end != nullptr ? SSL_GetDERCert(end) : nullptr;
  if (endDer == nullptr) {
    TOVA_Warning("%s: SSL_GetDERCert failed.\n", kName);
    return kCheckFailed;
  }
  kyx::platform::CertificateCollection others;
  for (int i = 1; i < count; ++i) {
    X509* c =
        static_cast<X509*>(ossl::OPENSSL_sk_value(reinterpret_cast<OPENSSL_STACK*>(chain), i));
    SSLDERCert* d = SSL_GetDERCert(c);
    if (d == nullptr || d->der == nullptr) {
      TOVA_Warning("%s: SSL_GetDERCert failed.\n", "SSLSystemStoreFromStoreCtx");
      SSL_FreeDERCert(d);
      continue;
    }
    others.Add(d->der, d->length);
    SSL_FreeDERCert(d);
  }
  const uint64_t mask =
      SSLSystemVerifyDERCert(endDer->der, endDer->length, count >= 2 ? &others : nullptr);
  SSL_FreeDERCert(endDer);
  if (params != nullptr && mask != 0) {
    for (int b = 0; b < 64; ++b) {
      const uint64_t bit = 1ull << b;
      if ((mask & bit) == 0) continue;
      const char* text = ProblemText(bit);
      if (text != nullptr) {
        SSLAppendProblem(params, text, bit);
      } else {
        SSLAppendProblem(params, kSSLCertProblemOtherText, kSSLCertProblemOther);
      }
    }
    if (params->problems[0] == '\0') {
      SSLAppendProblem(params, "Certificate verification failure", kSSLCertProblemOther);
    }
    TOVA_Log("%s: %s\n", kName, params->problems);
  }
  return mask;
}
