// The verification callback of a TLS connect: five judgements of the
// server's certificate combined into one decision, kept in the caller's
// record.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/misc/preference.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_thumbprint.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

// Each value is a single bit of the 64-bit problemMask, so several problems can be ORed together.
// The last two are bits 38 and 39, which would not fit a 32-bit mask.
constexpr uint64_t kProblemHostName = 0x2;
constexpr uint64_t kProblemRevocationUnknown = 0x10000000;
constexpr uint64_t kProblemVersion = 0x4000000000ull;
constexpr uint64_t kProblemUsage = 0x8000000000ull;

// Entry 0 of an OpenSSL chain is the end certificate. With no chain, or an empty one, the
// certificate given to the context for verification is used instead. Both paths return a borrowed
// pointer that must not be freed.
X509* EndCertificate(X509_STORE_CTX* storeContext) {
  auto* chain = reinterpret_cast<OPENSSL_STACK*>(ossl::X509_STORE_CTX_get0_chain(storeContext));
  if (chain != nullptr && ossl::OPENSSL_sk_num(chain) > 0) {
    return static_cast<X509*>(ossl::OPENSSL_sk_value(chain, 0));
  }
  return ossl::X509_STORE_CTX_get0_cert(storeContext);
}

// Whether the certificate may serve a TLS server: it has no extended key
// usage, or one that lists server authentication. An extension that is
// there but cannot be read does not pass.
bool UsageAllowsServerAuth(X509* certificate) {
  int critical = -1;
  auto* usage = static_cast<OPENSSL_STACK*>(
      ossl::X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr));
  // OpenSSL leaves critical at -1 only when the extension is absent, and then any usage is
  // allowed. Null with another value means it is unreadable or present more than once, and that is
  // refused.
  if (usage == nullptr) return critical == -1;
  bool serverAuth = false;
  for (int i = 0; i < ossl::OPENSSL_sk_num(usage) && !serverAuth; ++i) {
    serverAuth =
        ossl::OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(ossl::OPENSSL_sk_value(usage, i))) ==
        NID_server_auth;
  }
  // The decoded list belongs to this function, so it is freed together with its elements, also
  // when the loop stopped early at a match.
  ossl::OPENSSL_sk_pop_free(usage, reinterpret_cast<void (*)(void*)>(ossl::ASN1_OBJECT_free));
  return serverAuth;
}

void SetState(SSLPeerCheckParams* params, uint32_t bit, bool on) {
  if (on) {
    params->state |= bit;
  } else {
    params->state &= ~bit;
  }
}

// Steps that judge the end certificate, once per connection.
void JudgeEndCertificate(X509_STORE_CTX* storeContext, SSLPeerCheckParams* params) {
  params->state |= kSSLStateOnceDone;
  X509* end = EndCertificate(storeContext);
  VERIFY(end != nullptr);
  // The digest follows the form of the expected text, so this must run before the comparison
  // further down, which reads both strings.
  params->thumbprintType = SSLCertThumbprintLike(end, params->expectedThumbprint,
                                                 params->thumbprint, sizeof params->thumbprint);
  params->trusted = 0;
  params->status = 1;
  // Only the two names are compared; no signature is checked for this flag.
  params->selfSigned =
      ossl::X509_NAME_cmp(ossl::X509_get_subject_name(end), ossl::X509_get_issuer_name(end)) == 0;
  // The list is emptied before the first check that can append to it, which is the system engine's
  // call below.
  params->problems[0] = '\0';
  params->problemMask = 0;
  // OpenSSL's chain counts as sound until it reports an error.
  params->state |= kSSLStateChainOk;

  // A list counts only with a pointer and a positive count. It then replaces the system's engine:
  // the short circuit skips that call, and only OpenSSL's result can make the chain trusted.
  const bool hasList = params->trustedCertificates != nullptr && params->trustedCount > 0;
  SetState(params, kSSLStateSystemOk,
           !hasList && SSLVerifyCertAgainstExternalStore(storeContext, params) == 0);

  if (params->hostName[0] != '\0') {
    const char* host = params->hostName;
    const size_t hostLength = strnlen(host, sizeof params->hostName);
    const bool matched = SSL_MatchX509SubjectName(end, params) ||
                         SSLMatchSubjectAltName(end, GEN_DNS, host, hostLength) ||
                         SSLMatchSubjectAltName(end, GEN_IPADD, host, hostLength);
    if (!matched) {
      SSLAppendProblem(params, "Host name does not match the subject name(s) in certificate.",
                       kProblemHostName);
    }
    SetState(params, kSSLStateHostOk, matched);
  } else {
    // An empty host name adds no problem but leaves the bit off, so a trusted chain alone is not
    // accepted in mode 0; a pinned thumbprint is still needed.
    SetState(params, kSSLStateHostOk, false);
  }

  if (params->expectedThumbprint[0] != '\0') {
    SetState(params, kSSLStateThumbprintOk,
             strncasecmp(params->expectedThumbprint, params->thumbprint,
                         sizeof params->expectedThumbprint) == 0);
  } else {
    SetState(params, kSSLStateThumbprintOk, false);
  }

  // X.509 versions are encoded from zero: version 3 reads as 2 and version 1 as 0.
  const bool versionOk = ossl::X509_get_version(end) >= 2;
  if (!versionOk) {
    SSLAppendProblem(params, "Certificate with insecure version less than 3", kProblemVersion);
  }
  SetState(params, kSSLStateVersionOk, versionOk);

  // Usage is judged in mode 0 only. In modes 1 and 2 the bit is set unseen, so a clientAuth-only
  // certificate gets no usage problem there.
  bool usageOk = true;
  if (params->mode == 0) {
    usageOk = UsageAllowsServerAuth(end);
    if (!usageOk) {
      SSLAppendProblem(params, "Invalid certificate usage. Non server auth key usage.",
                       kProblemUsage);
    }
  }
  SetState(params, kSSLStateUsageOk, usageOk);
}

SSLPeerCheckParams* RecordOf(X509_STORE_CTX* storeContext) {
  auto* ssl = static_cast<SSL*>(
      ossl::X509_STORE_CTX_get_ex_data(storeContext, ossl::SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return nullptr;
  return static_cast<SSLPeerCheckParams*>(ossl::SSL_get_ex_data(ssl, SSL_GetExDataIndex()));
}

// The hook only leaves a mark; SSL_VerifyCbHelper acts on it at its next call. JudgeEndCertificate
// changes no revocation bit, so a mark made before the first callback survives.
int RevocationHook(X509_STORE_CTX* storeContext) {
  SSLPeerCheckParams* params = RecordOf(storeContext);
  // A connection made without a record on a context that another connect
  // gave the hook asked for no revocation check.
  if (params == nullptr) return 1;
  if (params->crlMode == 3 && params->crlRequired) {
    params->state |= kSSLStateRevocationUnknown;
  }
  return 1;
}

}  // namespace

int SSL_VerifyCbHelper(X509_STORE_CTX* storeContext, SSLPeerCheckParams* params) {
  if ((params->state & kSSLStateOnceDone) == 0) JudgeEndCertificate(storeContext, params);

  // Clearing the bit after the first error means that only this one OpenSSL error is listed; later
  // ones for the same connection are not appended.
  if ((params->state & kSSLStateChainOk) != 0) {
    const int error = ossl::X509_STORE_CTX_get_error(storeContext);
    if (error != 0) {
      SSLAppendProblem(params, ossl::X509_verify_cert_error_string(error),
                       SSLProblemFromVerifyError(error));
      params->state &= ~kSSLStateChainOk;
    }
  }
  if ((params->state & kSSLStateRevocationUnknown) != 0) {
    // Required revocation status that nobody checked: neither judgement of
    // the chain may count.
    if ((params->state & kSSLStateRevocationNoted) == 0) {
      params->state |= kSSLStateRevocationNoted;
      SSLAppendProblem(params, "The revocation status of the certificate is unknown.",
                       kProblemRevocationUnknown);
    }
    // Both bits must go, because either one alone is enough for chainTrusted below.
    params->state &= ~(kSSLStateChainOk | kSSLStateSystemOk);
  }

  const uint32_t s = params->state;
  const bool thumbprintOk = (s & kSSLStateThumbprintOk) != 0;
  const bool hostOk = (s & kSSLStateHostOk) != 0;
  const bool chainTrusted = (s & (kSSLStateChainOk | kSSLStateSystemOk)) != 0;
  const bool versionUsageOk = (s & kSSLStateVersionOk) != 0 && (s & kSSLStateUsageOk) != 0;
  bool trusted = false;
  // A matching thumbprint accepts even an untrusted chain. Without one, chain, version, usage and
  // host must all pass: a trusted chain with a wrong host ends with trusted 1, accepted false and
  // status 1.
  bool accepted = thumbprintOk;
  if (chainTrusted && versionUsageOk) {
    trusted = true;
    accepted = hostOk || thumbprintOk;
  }
  if (params->mode == 2) accepted = thumbprintOk;
  params->trusted = trusted ? 1 : 0;
  params->status = 1;
  // OpenSSL's error queue belongs to the thread, and entries left by the checks could be taken for
  // a failure of a later TLS call.
  ossl::ERR_clear_error();

  if (accepted) {
    params->problems[0] = '\0';
    params->problemMask = 0;
    // Status 5 needs a matching host and a trusted chain outside mode 2. A pinned self-signed
    // certificate gets 4, even when its host name matches.
    params->status = hostOk && trusted && params->mode != 2 ? 5 : 4;
    return 1;
  }
  // Here the problem list is kept, so the caller can read what was wrong with a connection that
  // goes on.
  if (params->mode == 1) {
    params->status = 3;
    return 1;
  }
  return 0;
}

int SSLVerifyCallback(int /*preverifyOk*/, X509_STORE_CTX* storeContext) {
  auto* ssl = static_cast<SSL*>(
      ossl::X509_STORE_CTX_get_ex_data(storeContext, ossl::SSL_get_ex_data_X509_STORE_CTX_idx()));
  VERIFY(ssl != nullptr);
  auto* params = static_cast<SSLPeerCheckParams*>(ossl::SSL_get_ex_data(ssl, SSL_GetExDataIndex()));
  VERIFY(params != nullptr);
  return SSL_VerifyCbHelper(storeContext, params);
}

void SSLInstallRevocationHook(X509_STORE* store) {
  if (store != nullptr) ossl::X509_STORE_set_check_revocation(store, &RevocationHook);
}

void SSLReadCRLSettings(SSLPeerCheckParams* params) {
  if (!Config_NotSet("ssl.crl.required")) {
    params->crlRequired = Config_GetBool(false, "ssl.crl.required") ? 1 : 0;
  }
  if (!Config_NotSet("ssl.crl.mode")) {
    char* mode = Config_GetString("default", "ssl.crl.mode");
    // The comparison is exact, so "Strict" with a capital letter falls through to lenient, as does
    // a null string.
    if (mode != nullptr && strcmp(mode, "off") == 0) {
      params->crlMode = 1;
    } else if (mode != nullptr && strcmp(mode, "strict") == 0) {
      params->crlMode = 3;
    } else {
      params->crlMode = 2;
    }
    free(mode);
  }
  if (params->crlMode == 0) params->crlMode = 2;
}
