#include "lib/ssl/ssl_certs.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/misc/base64.h"
#include "lib/misc/log_hooks.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_state_internal.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/win32auth/w32auth.h"
#include "platform/cert_store.h"

using kyx::ssl::Files;
using kyx::ssl::StateLockHolder;

namespace {

constexpr uint64_t kMaxCertsFileSize = 0xA00000;

// The store selection of mechanism 1, under the state lock.
std::string gStoreName;
std::string gStoreSubject;

// Bytes that are cleansed before they are freed.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  ~SecretBuffer() { Clear(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  std::vector<unsigned char>& bytes() { return bytes_; }
  void Clear() {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<unsigned char> bytes_;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct BioFree {
  void operator()(BIO* b) const { ossl::BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The context's password callback when it has none, so that no PEM read on
// it prompts.
void NoPromptOn(SSL_CTX* context) {
  if (ossl::SSL_CTX_get_default_passwd_cb(context) == nullptr) {
    ossl::SSL_CTX_set_default_passwd_cb(context, &SSLNoPasswordCallback);
  }
}

// Reads the whole file behind `fd` into `out` and wraps it in a read-only
// memory BIO over `out` (so the bytes exist once and are cleansed by the
// caller). Null after its log line.
BIO* ReadFileToBio(int fd, SecretBuffer* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    TOVA_Warning("Unable to read file.\n");
    return nullptr;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if ((size >> 32) != 0) {
    TOVA_Warning("Size of SSL certs file is bigger than 4GB.\n");
    return nullptr;
  }
  if (size > kMaxCertsFileSize) {
    TOVA_Warning("Size of SSL certs file is larger than %d bytes.\n",
                 static_cast<int>(kMaxCertsFileSize));
    return nullptr;
  }
  std::vector<unsigned char>& bytes = out->bytes();
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    TOVA_Warning("Unable to allocate buffer.\n");
    return nullptr;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n <= 0) {
      TOVA_Warning("Unable to read file.\n");
      return nullptr;
    }
    done += static_cast<size_t>(n);
  }
  BIO* bio = ossl::BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) {
    SSLLogErrorQueue();
    TOVA_Warning("Create BIO failed.\n");
    return nullptr;
  }
  TOVA_Log("Create Memory BIO succeeded.\n");
  return bio;
}

// The checks every road ends with, each false after its log line.
bool CheckKey(SSL_CTX* context) {
  if (ossl::SSL_CTX_check_private_key(context) != 1) {
    SSLLogErrorQueue();
    TOVA_Warning("Error verifying server certificate\n");
    return false;
  }
  return true;
}

// Hands `certificate` to the context and frees it.
bool UseCertificate(SSL_CTX* context, X509* certificate) {
  const int used = ossl::SSL_CTX_use_certificate(context, certificate);
  ossl::X509_free(certificate);
  if (used != 1) {
    SSLLogErrorQueue();
    TOVA_Warning("Error loading server certificate\n");
    return false;
  }
  return true;
}

// Hands `key` to the context, frees it and checks it against the
// certificate.
bool UseKeyAndCheck(SSL_CTX* context, EVP_PKEY* key) {
  const int keyUsed = ossl::SSL_CTX_use_PrivateKey(context, key);
  ossl::EVP_PKEY_free(key);
  if (keyUsed != 1) {
    SSLLogErrorQueue();
    TOVA_Warning("Error reading server private key\n");
    return false;
  }
  return CheckKey(context);
}

bool LoadFromFiles(SSL_CTX* context) {
  StateLockHolder hold;
  NoPromptOn(context);
  const std::string certificate = Files().certificate;
  const std::string key = Files().key;
  if (ossl::SSL_CTX_use_certificate_file(context, certificate.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSLLogErrorQueue();
    TOVA_Warning("Error loading server certificate\n");
    return false;
  }
  if (ossl::SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSLLogErrorQueue();
    return false;
  }
  return CheckKey(context);
}

bool LoadThroughAuthService(SSL_CTX* context) {
  std::string certificatePath, keyPath;
  {
    StateLockHolder hold;
    certificatePath = Files().certificate;
    keyPath = Files().key;
  }
  // Read and write, as the service grants it for these files.
  const uint32_t access = W32AUTH_GENERIC_READ | W32AUTH_GENERIC_WRITE;
  const uint32_t share = W32AUTH_FILE_SHARE_READ | W32AUTH_FILE_SHARE_WRITE;
  FileDescriptor certificateFd(W32Auth_OpenSecurable(
      W32AUTH_SECURABLE_FILE, certificatePath.c_str(), access, share, W32AUTH_OPEN_EXISTING, 0));
  if (certificateFd.get() < 0) {
    TOVA_Warning("Error opening server certificate %s\n", certificatePath.c_str());
    return false;
  }
  FileDescriptor keyFd(W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE, keyPath.c_str(), access, share,
                                             W32AUTH_OPEN_EXISTING, 0));
  if (keyFd.get() < 0) {
    TOVA_Warning("Error opening server private key %s\n", keyPath.c_str());
    return false;
  }

  StateLockHolder hold;
  SecretBuffer certificateBytes;
  BioPtr certificateBio(ReadFileToBio(certificateFd.get(), &certificateBytes));
  if (!certificateBio) {
    TOVA_Warning("Error reading server certificate data\n");
    return false;
  }
  SecretBuffer keyBytes;
  BioPtr keyBio(ReadFileToBio(keyFd.get(), &keyBytes));
  if (!keyBio) {
    TOVA_Warning("Error reading server private key data\n");
    return false;
  }
  return kyx::ssl::UseCertificateAndKey(context, certificateBio.get(), keyBio.get());
}

}  // namespace

bool kyx::ssl::UseCertificateAndKey(SSL_CTX* context, BIO* certificateBio, BIO* keyBio) {
  StateLockHolder hold;
  X509* certificate =
      ossl::PEM_read_bio_X509(certificateBio, nullptr, &SSLNoPasswordCallback, nullptr);
  if (certificate == nullptr) {
    SSLLogErrorQueue();
    TOVA_Warning("Error reading server certificate from BIO\n");
    return false;
  }
  if (!UseCertificate(context, certificate)) return false;
  EVP_PKEY* key = ossl::PEM_read_bio_PrivateKey(keyBio, nullptr, &SSLNoPasswordCallback, nullptr);
  if (key == nullptr) {
    SSLLogErrorQueue();
    TOVA_Warning("Error reading server private key from BIO\n");
    return false;
  }
  return UseKeyAndCheck(context, key);
}

int SSLNoPasswordCallback(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) {
  return 0;
}

void SSLSetCertificateStoreSelection(const char* storeName, const char* subject) {
  StateLockHolder hold;
  gStoreName = storeName != nullptr ? storeName : "";
  gStoreSubject = subject != nullptr ? subject : "";
}

bool SSLLoadCertificatesFromWindowsStore(SSL_CTX* context) {
  static const char fn[] = "SSLLoadCertificatesFromWindowsStore";
  StateLockHolder hold;
  std::unique_ptr<kyx::platform::CertStore> store;
  kyx::platform::ErrorCode error = kyx::platform::CertStore::Open(gStoreName, &store);
  if (error != kyx::platform::kErrorSuccess) {
    TOVA_Warning("%s: Unable to open store with error 0x%x.\n", fn, error);
    return false;
  }
  const kyx::platform::CertStoreEntry* entry = store->FindBySubject(gStoreSubject, &error);
  if (entry == nullptr) {
    TOVA_Warning("%s: Unable to find certificate in store error 0x%x.\n", fn, error);
    return false;
  }
  const unsigned char* der = entry->der.data();
  X509* certificate = ossl::d2i_X509(nullptr, &der, static_cast<long>(entry->der.size()));
  if (certificate == nullptr) {
    SSLLogErrorQueue();
    TOVA_Warning("Error reading server certificate from DER format data\n");
    return false;
  }
  if (!UseCertificate(context, certificate)) return false;
  if (!entry->hasKey) {
    TOVA_Warning("%s: Error reading server private key data, err = 0x%x\n", fn,
                 kyx::platform::kErrorCertNotFound);
    return false;
  }
  if (entry->keyInProvider) {
    TOVA_Warning("NCrypt Key Spec!\n");
    return false;
  }
  uint32_t size = 0;
  error = kyx::platform::CertStore::ExportKeyPkcs8(*entry, kyx::platform::kRsaKeyObjectId, nullptr,
                                                   &size);
  if (error != kyx::platform::kErrorSuccess && error != kyx::platform::kErrorMoreData) {
    TOVA_Warning("Failed to determine length for exported PKCS8\n");
    return false;
  }
  SecretBuffer pkcs8;
  pkcs8.bytes().resize(size);
  if (kyx::platform::CertStore::ExportKeyPkcs8(*entry, kyx::platform::kRsaKeyObjectId,
                                               pkcs8.bytes().data(),
                                               &size) != kyx::platform::kErrorSuccess) {
    TOVA_Warning("Failed to export key to PKCS8\n");
    return false;
  }
  // An unencrypted PKCS#8 block, 64 characters a line.
  SecretBuffer base64;
  base64.bytes().resize((static_cast<size_t>(size) + 2) / 3 * 4 + 1);
  size_t base64Length = 0;
  if (!Base64_Encode(pkcs8.bytes().data(), size, reinterpret_cast<char*>(base64.bytes().data()),
                     base64.bytes().size(), &base64Length)) {
    TOVA_Warning("Failed to export key to PKCS8\n");
    return false;
  }
  pkcs8.Clear();
  SecretBuffer pem;
  static const char kBegin[] = "-----BEGIN PRIVATE KEY-----\n";
  static const char kEnd[] = "-----END PRIVATE KEY-----\n";
  std::vector<unsigned char>& text = pem.bytes();
  text.reserve(base64Length + base64Length / 64 + sizeof kBegin + sizeof kEnd + 2);
  text.insert(text.end(), kBegin, kBegin + strlen(kBegin));
  for (size_t i = 0; i < base64Length; i += 64) {
    const size_t n = base64Length - i < 64 ? base64Length - i : 64;
    text.insert(text.end(), base64.bytes().begin() + static_cast<long>(i),
                base64.bytes().begin() + static_cast<long>(i + n));
    text.push_back('\n');
  }
  text.insert(text.end(), kEnd, kEnd + strlen(kEnd));
  base64.Clear();
  BioPtr bio(ossl::BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    SSLLogErrorQueue();
    TOVA_Warning("%s: Failed to create a BIO for the private key\n", fn);
    return false;
  }
  EVP_PKEY* key =
      ossl::PEM_read_bio_PrivateKey(bio.get(), nullptr, &SSLNoPasswordCallback, nullptr);
  bio.reset();
  pem.Clear();
  if (key == nullptr) {
    SSLLogErrorQueue();
    TOVA_Warning("Error reading server private key\n");
    return false;
  }
  return UseKeyAndCheck(context, key);
}

bool SSLLoadCertificates(SSL_CTX* context, int mechanism) {
  switch (mechanism) {
    case SSL_CERTS_FROM_FILES:
      return LoadFromFiles(context);
    case SSL_CERTS_FROM_STORE:
      return SSLLoadCertificatesFromWindowsStore(context);
    case SSL_CERTS_THROUGH_AUTH_SERVICE:
      return LoadThroughAuthService(context);
    default:
      TOVA_Warning("%s: Unsupported load mechanism: %d\n", "SSLLoadCertificates", mechanism);
      return false;
  }
}

X509_STORE* SSLNewTrustedStore(const char* const* texts, int count) {
  X509_STORE* store = ossl::X509_STORE_new();
  if (store == nullptr) {
    SSLLogErrorQueue();
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    const char* text = texts[i] != nullptr ? texts[i] : "";
    // The text with its NUL, as the caller gives it.
    BioPtr bio(ossl::BIO_new_mem_buf(text, static_cast<int>(strlen(text) + 1)));
    if (!bio) {
      TOVA_Warning("SSL: Failed to create BIO.\n");
      SSLLogErrorQueue();
      ossl::X509_STORE_free(store);
      return nullptr;
    }
    X509* certificate =
        ossl::PEM_read_bio_X509(bio.get(), nullptr, &SSLNoPasswordCallback, nullptr);
    if (certificate == nullptr) {
      TOVA_Warning("SSL: Invalid certificate in list (%d).\n", i);
      SSLLogErrorQueue();
      continue;
    }
    if (ossl::X509_STORE_add_cert(store, certificate) != 1) {
      TOVA_Warning("SSL: Failed to add cert (%d) to store.", i);
      SSLLogErrorQueue();
    }
    ossl::X509_free(certificate);
  }
  return store;
}

void SSLSetTrustedCertificates(SSL_CTX* context, const char* const* texts, int count) {
  X509_STORE* store = SSLNewTrustedStore(texts, count);
  if (store != nullptr) ossl::SSL_CTX_set_cert_store(context, store);
}
