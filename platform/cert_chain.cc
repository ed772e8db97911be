#include "platform/cert_chain.h"

#include <errno.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

namespace kyx::platform {

namespace {

constexpr char kDefaultTrustFile[] = "/etc/ssl/certs/ca-certificates.crt";
// Longer chains are not followed (the system's engine stops far earlier).
constexpr size_t kMaxChain = 16;

struct TrustList {
  gnutls_x509_trust_list_t list = nullptr;
  ~TrustList() {
    if (list != nullptr) gnutls_x509_trust_list_deinit(list, 1);
  }
};

// The store as last read, with what identified the file then.
struct TrustCache {
  std::mutex lock;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  std::shared_ptr<TrustList> list;
};

TrustCache& Cache() {
  static TrustCache* cache = new TrustCache;  // lives for the process
  return *cache;
}

// The trust list of the file now chosen, read again when the file changed.
ErrorCode CurrentTrustList(std::shared_ptr<TrustList>* out) {
  const std::string path = SystemTrustFile();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
  TrustCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  if (cache.list && cache.path == path && cache.device == st.st_dev && cache.inode == st.st_ino &&
      cache.size == st.st_size && cache.modified.tv_sec == st.st_mtim.tv_sec &&
      cache.modified.tv_nsec == st.st_mtim.tv_nsec) {
    *out = cache.list;
    return kErrorSuccess;
  }
  auto list = std::make_shared<TrustList>();
  if (gnutls_x509_trust_list_init(&list->list, 0) < 0) return kErrorNotEnoughMemory;
  // An empty store is a store that trusts nothing; only a file GnuTLS cannot
  // read at all fails.
  if (gnutls_x509_trust_list_add_trust_file(list->list, path.c_str(), nullptr, GNUTLS_X509_FMT_PEM,
                                            0, 0) < 0 &&
      st.st_size > 0) {
    return kErrorBadDb;
  }
  cache.path = path;
  cache.device = st.st_dev;
  cache.inode = st.st_ino;
  cache.size = st.st_size;
  cache.modified = st.st_mtim;
  cache.list = list;
  *out = std::move(list);
  return kErrorSuccess;
}

// A parsed certificate with the DER it came from.
struct Certificate {
  gnutls_x509_crt_t crt = nullptr;
  std::vector<uint8_t> der;
  Certificate() = default;
  ~Certificate() {
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  bool Import(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length == 0 || length > UINT32_MAX) return false;
    if (gnutls_x509_crt_init(&crt) < 0) return false;
    der.assign(bytes, bytes + length);
    gnutls_datum_t d{der.data(), static_cast<unsigned>(length)};
    return gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) >= 0;
  }
};
using CertificatePtr = std::unique_ptr<Certificate>;

// Parsed certificates kept between judgements: a server presents the same
// chain again and again, and parsing costs as much as verifying. An entry is
// taken out while a judgement uses it, so no parsed object is ever shared
// between threads.
class ParsedCertificates {
 public:
  // The parsed certificate of `der`, or null when it is not one.
  CertificatePtr Take(const uint8_t* der, size_t length) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->der.size() == length && memcmp((*it)->der.data(), der, length) == 0) {
          CertificatePtr found = std::move(*it);
          idle_.erase(it);
          return found;
        }
      }
    }
    auto parsed = std::make_unique<Certificate>();
    if (!parsed->Import(der, length)) return nullptr;
    return parsed;
  }
  void Give(CertificatePtr c) {
    if (!c) return;
    std::lock_guard<std::mutex> hold(lock_);
    idle_.push_front(std::move(c));
    if (idle_.size() > kKept) idle_.pop_back();
  }

 private:
  static constexpr size_t kKept = 32;
  std::mutex lock_;
  std::list<CertificatePtr> idle_;
};

ParsedCertificates& Parsed() {
  static ParsedCertificates* parsed = new ParsedCertificates;  // lives for the process
  return *parsed;
}

// Certificates taken for one judgement, given back at its end.
class Borrowed {
 public:
  ~Borrowed() {
    for (CertificatePtr& c : taken_) Parsed().Give(std::move(c));
  }
  gnutls_x509_crt_t Take(const uint8_t* der, size_t length) {
    CertificatePtr c = Parsed().Take(der, length);
    if (!c) return nullptr;
    taken_.push_back(std::move(c));
    return taken_.back()->crt;
  }

 private:
  std::vector<CertificatePtr> taken_;
};

bool SelfIssued(gnutls_x509_crt_t c) {
  return gnutls_x509_crt_check_issuer(c, c) != 0;
}

// The end certificate's own time validity and, when the chain has a bad
// signature somewhere, whether it is the end certificate's.
uint32_t EndCertificateErrors(gnutls_x509_crt_t end, gnutls_x509_crt_t issuer,
                              bool checkSignature) {
  uint32_t bits = 0;
  const time_t now = time(nullptr);
  const time_t notBefore = gnutls_x509_crt_get_activation_time(end);
  const time_t notAfter = gnutls_x509_crt_get_expiration_time(end);
  if (notBefore == static_cast<time_t>(-1) || notAfter == static_cast<time_t>(-1) ||
      now < notBefore || now > notAfter) {
    bits |= kTrustNotTimeValid;
  }
  if (checkSignature && issuer != nullptr) {
    unsigned status = 0;
    const unsigned flags = GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
                           GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS |
                           GNUTLS_VERIFY_ALLOW_X509_V1_CA_CRT;
    if (gnutls_x509_crt_verify(end, &issuer, 1, flags, &status) < 0 ||
        (status & GNUTLS_CERT_SIGNATURE_FAILURE) != 0) {
      bits |= kTrustSignatureNotValid;
    }
  }
  return bits;
}

}  // namespace

void CertificateCollection::Add(const uint8_t* der, size_t length) {
  std::vector<uint8_t> copy(der, der + length);
  auto same = std::find(certificates_.begin(), certificates_.end(), copy);
  if (same != certificates_.end()) {
    *same = std::move(copy);
  } else {
    certificates_.push_back(std::move(copy));
  }
}

std::string SystemTrustFile() {
  const char* file = getenv("KYX_SYSTEM_TRUST_FILE");
  return file != nullptr && *file != '\0' ? file : kDefaultTrustFile;
}

ErrorCode VerifyCertificateChain(const uint8_t* der, size_t length,
                                 const CertificateCollection* extra, ChainVerdict* verdict) {
  *verdict = ChainVerdict{};
  Borrowed borrowed;
  gnutls_x509_crt_t end = borrowed.Take(der, length);
  if (end == nullptr) return kErrorInvalidData;
  std::shared_ptr<TrustList> trust;
  if (const ErrorCode e = CurrentTrustList(&trust); e != kErrorSuccess) return e;

  // The extra certificates that parse; unreadable ones cannot be issuers.
  std::vector<gnutls_x509_crt_t> pool;
  if (extra != nullptr) {
    for (const std::vector<uint8_t>& c : extra->certificates()) {
      if (gnutls_x509_crt_t parsed = borrowed.Take(c.data(), c.size())) pool.push_back(parsed);
    }
  }
  // The chain from the end certificate up through the extra certificates,
  // each issuer taken once, to a self-issued one or one without an issuer
  // among them.
  std::vector<gnutls_x509_crt_t> chain{end};
  std::vector<bool> used(pool.size(), false);
  while (chain.size() < kMaxChain && !SelfIssued(chain.back())) {
    bool found = false;
    for (size_t i = 0; i < pool.size() && !found; ++i) {
      if (!used[i] && gnutls_x509_crt_check_issuer(chain.back(), pool[i]) != 0) {
        used[i] = true;
        chain.push_back(pool[i]);
        found = true;
      }
    }
    if (!found) break;
  }

  unsigned status = 0;
  if (gnutls_x509_trust_list_verify_crt2(trust->list, chain.data(),
                                         static_cast<unsigned>(chain.size()), nullptr, 0, 0,
                                         &status, nullptr) < 0) {
    return kErrorInvalidData;
  }
  uint32_t bits = 0;
  if (status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) bits |= kTrustNotTimeValid;
  if (status & GNUTLS_CERT_SIGNATURE_FAILURE) bits |= kTrustSignatureNotValid;
  if (status & GNUTLS_CERT_REVOKED) bits |= kTrustRevoked;
  if (status & GNUTLS_CERT_PURPOSE_MISMATCH) bits |= kTrustNotValidForUsage;
  if (status & GNUTLS_CERT_SIGNER_NOT_FOUND) {
    // A chain that ends in a root of its own is untrusted; one whose top
    // names an issuer that nobody holds is incomplete.
    bits |= SelfIssued(chain.back()) ? kTrustUntrustedRoot : kTrustPartialChain;
  }
  if (status & (GNUTLS_CERT_SIGNER_NOT_CA | GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE)) {
    bits |= kTrustInvalidBasicConstraints;
  }
  if (status & GNUTLS_CERT_INSECURE_ALGORITHM) bits |= kTrustWeakSignature;
  if (status & GNUTLS_CERT_UNKNOWN_CRIT_EXTENSIONS) bits |= kTrustUnsupportedCriticalExtension;
  // A rejection for a reason without a bit of its own must still not read as
  // trusted.
  if ((status & GNUTLS_CERT_INVALID) != 0 && bits == 0) bits |= kTrustUntrustedRoot;
  verdict->chainErrors = bits;

  // Whose signature is bad is asked only when one is: the end certificate's
  // issuer is the next of the chain, itself, or the store's.
  const bool badSignature = (status & GNUTLS_CERT_SIGNATURE_FAILURE) != 0;
  gnutls_x509_crt_t issuer = nullptr;
  gnutls_x509_crt_t storeIssuer = nullptr;
  if (badSignature) {
    if (chain.size() > 1) {
      issuer = chain[1];
    } else if (SelfIssued(end)) {
      issuer = end;
    } else if (gnutls_x509_trust_list_get_issuer(trust->list, end, &storeIssuer,
                                                 GNUTLS_TL_GET_COPY) == 0) {
      issuer = storeIssuer;
    }
  }
  verdict->endErrors = EndCertificateErrors(end, issuer, badSignature);
  if (storeIssuer != nullptr) gnutls_x509_crt_deinit(storeIssuer);
  return kErrorSuccess;
}

}  // namespace kyx::platform
