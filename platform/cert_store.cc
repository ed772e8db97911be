/*
 * Loads a folder of PEM files into memory and answers searches and key exports from that copy.
 * CertStore::Open checks the name and the folder, sorts the file names and has ReadEntry parse
 * each one; FindBySubject and ExportKeyPkcs8 then work on the entries without touching the disk.
 * GnuTLS handles live only inside ReadEntry. The file text, the GnuTLS export buffer and the key
 * bytes kept in an entry are overwritten before they are released.
 */
#include "platform/cert_store.h"

#include <dirent.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kyx::platform {
namespace {

constexpr char kDefaultRoot[] = "/etc/kyxservice/certstore";
constexpr char kProviderMarker[] = "kyx-key-storage-provider";

// Uses lstat, so a symbolic link at the path is refused rather than followed to its target. The
// mode test keeps only the group and other write bits: 0755 leaves 0 and passes, 0775 leaves 020
// and fails.
bool FolderIsSafe(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses explicit_bzero because an ordinary memset just before the string dies could be optimised
// away.
void Cleanse(std::string* s) {
  if (!s->empty()) explicit_bzero(s->data(), s->size());
}

// One entry from a file holding a PEM certificate and its key.
std::unique_ptr<CertStoreEntry> ReadEntry(const std::string& path) {
  std::string text = ReadAll(path);
  // Borrows the storage of text without copying it, so text must stay unchanged until both the
  // certificate and the key have been imported.
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(text.data()),
                       static_cast<unsigned>(text.size())};
  gnutls_x509_crt_t crt = nullptr;
  std::unique_ptr<CertStoreEntry> entry;
  // Without a certificate that parses the result is null. A key that fails to parse still yields
  // an entry, with hasKey false.
  if (gnutls_x509_crt_init(&crt) == GNUTLS_E_SUCCESS &&
      gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM) == GNUTLS_E_SUCCESS) {
    entry = std::make_unique<CertStoreEntry>();
    entry->file = path;
    gnutls_datum_t dn{}, der{};
    if (gnutls_x509_crt_get_dn3(crt, &dn, 0) == GNUTLS_E_SUCCESS) {
      entry->subject.assign(reinterpret_cast<char*>(dn.data), dn.size);
      gnutls_free(dn.data);
    }
    if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) == GNUTLS_E_SUCCESS) {
      entry->der.assign(der.data, der.data + der.size);
      gnutls_free(der.data);
    }
    // Has to be set before the key is handled below, where it decides whether the key bytes are
    // copied.
    entry->keyInProvider = text.find(kProviderMarker) != std::string::npos;
    gnutls_x509_privkey_t key = nullptr;
    if (gnutls_x509_privkey_init(&key) == GNUTLS_E_SUCCESS &&
        gnutls_x509_privkey_import2(key, &datum, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN) ==
            GNUTLS_E_SUCCESS) {
      entry->hasKey = true;
      // For other algorithms keyAlgorithmOid stays empty, so a request for the RSA identifier is
      // refused.
      if (gnutls_x509_privkey_get_pk_algorithm(key) == GNUTLS_PK_RSA) {
        entry->keyAlgorithmOid = kRsaKeyObjectId;
      }
      gnutls_datum_t pkcs8{};
      // A provider's key counts for hasKey and the algorithm, but its bytes never enter the entry.
      if (!entry->keyInProvider &&
          gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                            &pkcs8) == GNUTLS_E_SUCCESS) {
        entry->keyPkcs8.assign(pkcs8.data, pkcs8.data + pkcs8.size);
        gnutls_memset(pkcs8.data, 0, pkcs8.size);
        gnutls_free(pkcs8.data);
      }
    }
    // An import that fails leaves an initialised handle behind, so release depends on the pointer
    // and not on success.
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  }
  if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  Cleanse(&text);
  return entry;
}

}  // namespace

CertStoreEntry::~CertStoreEntry() {
  if (!keyPkcs8.empty()) explicit_bzero(keyPkcs8.data(), keyPkcs8.size());
}

std::string CertStoreFolder(std::string_view name) {
  const char* root = getenv("KYX_CERT_STORE_ROOT");
  // Only an absolute path replaces the default root: "/tmp/x" with store "My" gives "/tmp/x/My",
  // while "x" is ignored.
  std::string folder = root != nullptr && root[0] == '/' ? root : kDefaultRoot;
  return folder + "/" + std::string(name);
}

ErrorCode CertStore::Open(std::string_view name, std::unique_ptr<CertStore>* out) {
  // The name must be a single path component, which keeps the folder directly below the root.
  if (out == nullptr || name.empty() || name.find('/') != std::string_view::npos || name == "." ||
      name == "..") {
    return kErrorInvalidParameter;
  }
  const std::string folder = CertStoreFolder(name);
  struct stat st;
  // Tested separately because a plain false from FolderIsSafe could not tell a missing store from
  // a refused one.
  if (lstat(folder.c_str(), &st) != 0) return kErrorFileNotFound;
  if (!FolderIsSafe(folder)) return kErrorAccessDenied;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return kErrorAccessDenied;
  std::vector<std::string> files;
  while (dirent* e = readdir(dir)) {
    const std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pem") == 0) files.push_back(n);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the first match of FindBySubject repeatable. The
  // order is bytewise, so "b10.pem" comes before "b2.pem".
  std::sort(files.begin(), files.end());
  // The store is built aside and handed over at the end, so a failing call leaves *out as it was.
  auto store = std::make_unique<CertStore>();
  for (const std::string& f : files) {
    if (auto entry = ReadEntry(folder + "/" + f)) store->entries_.push_back(std::move(entry));
  }
  *out = std::move(store);
  return kErrorSuccess;
}

// A case-sensitive substring test over the whole subject, so empty text matches the first entry.
// The result belongs to the store and dies with it; *error is left alone on success.
const CertStoreEntry* CertStore::FindBySubject(std::string_view text, ErrorCode* error) const {
  for (const auto& entry : entries_) {
    if (entry->subject.find(text) != std::string::npos) return entry.get();
  }
  if (error != nullptr) *error = kErrorCertNotFound;
  return nullptr;
}

ErrorCode CertStore::ExportKeyPkcs8(const CertStoreEntry& entry, const char* oid, uint8_t* buffer,
                                    uint32_t* size) {
  if (size == nullptr) return kErrorInvalidParameter;
  // Checked before the size query, so a refused key does not reveal its length. The null test must
  // precede the comparison, which needs a real string.
  if (entry.keyInProvider || entry.keyPkcs8.empty() || oid == nullptr ||
      entry.keyAlgorithmOid != oid) {
    return kErrorNotSupported;
  }
  const uint32_t needed = static_cast<uint32_t>(entry.keyPkcs8.size());
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  memcpy(buffer, entry.keyPkcs8.data(), needed);
  *size = needed;
  return kErrorSuccess;
}

}  // namespace kyx::platform
