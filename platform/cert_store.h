// The machine's certificate stores: named stores of certificates, each with
// its private key, as the system's certificate store keeps them.
//
// A store is the folder <root>/<name>, root /etc/kyxservice/certstore
// ($KYX_CERT_STORE_ROOT moves it, for tests). It must be owned by root or
// the caller and writable by no one else. Each entry is a file "*.pem" in
// it holding one PEM certificate and its private key; a line
// "kyx-key-storage-provider" in the file marks a key held by a key-storage
// provider, which is never exported. Entries are taken in file-name order.
//
// Store objects are used by one thread at a time; stores are read when
// opened and not watched afterwards.
#ifndef KYX_PLATFORM_CERT_STORE_H_
#define KYX_PLATFORM_CERT_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kyx::platform {

// The object identifier of RSA keys, for ExportKeyPkcs8.
inline constexpr char kRsaKeyObjectId[] = "1.2.840.113549.1.1.1";

// "Not found" of a certificate search (the system's CRYPT_E_NOT_FOUND).
inline constexpr ErrorCode kErrorCertNotFound = 0x80092004u;

struct CertStoreEntry {
  std::string subject;       // RFC 4514 text, e.g. "CN=server,O=Example"
  std::vector<uint8_t> der;  // the certificate
  bool hasKey = false;
  bool keyInProvider = false;     // marked: held by a key-storage provider
  std::string file;               // where the entry came from
  std::vector<uint8_t> keyPkcs8;  // the key as PKCS#8 DER (empty when not exportable)
  std::string keyAlgorithmOid;    // "1.2.840.113549.1.1.1" for RSA
  ~CertStoreEntry();              // cleanses the key
};

class CertStore {
 public:
  // Opens store `name` (no '/'): kErrorFileNotFound when it does not exist,
  // kErrorAccessDenied when its folder is not safe, kErrorInvalidParameter
  // for a bad name. Unreadable entries are left out.
  static ErrorCode Open(std::string_view name, std::unique_ptr<CertStore>* out);

  // The first entry whose subject contains `text`, or null with
  // kErrorCertNotFound in *error.
  const CertStoreEntry* FindBySubject(std::string_view text, ErrorCode* error) const;

  // Writes the entry's private key as unencrypted PKCS#8 DER for key
  // algorithm `oid`. With a null buffer or one smaller than the key, sets
  // *size to the size needed and answers kErrorMoreData; otherwise copies,
  // sets *size and answers kErrorSuccess. kErrorNotSupported when the key is
  // held by a provider, missing or of another algorithm.
  static ErrorCode ExportKeyPkcs8(const CertStoreEntry& entry, const char* oid, uint8_t* buffer,
                                  uint32_t* size);

  const std::vector<std::unique_ptr<CertStoreEntry>>& entries() const { return entries_; }

 private:
  std::vector<std::unique_ptr<CertStoreEntry>> entries_;
};

// The folder of store `name` now (after the environment).
std::string CertStoreFolder(std::string_view name);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_CERT_STORE_H_
