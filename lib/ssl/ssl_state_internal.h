// What the TLS library's own files share of its state; not for other
// folders.
#ifndef KYX_LIB_SSL_SSL_STATE_INTERNAL_H_
#define KYX_LIB_SSL_SSL_STATE_INTERNAL_H_

#include <openssl/ssl.h>

#include <string>

#include "lib/user/userlock.h"

namespace kyx::ssl {

// The state lock ("sslStateLock", rank 0xF0007085): recursive, made on
// first use, never destroyed.
MXUserRecLock* StateLock();

// Holds the state lock for a scope.
class StateLockHolder {
 public:
  StateLockHolder() { MXUser_AcquireRecLock(StateLock()); }
  ~StateLockHolder() { MXUser_ReleaseRecLock(StateLock()); }
  StateLockHolder(const StateLockHolder&) = delete;
  StateLockHolder& operator=(const StateLockHolder&) = delete;
};

// The files of the "SSL" folder, set at start-up and cleared at exit; all
// empty when there is no application-data folder. Under the state lock.
struct StateFiles {
  std::string certificate;  // zol.crt
  std::string key;          // zol.key
  std::string dh[3];        // dh1024.pem, dh2048.pem, dh4096.pem
};
StateFiles& Files();

// Forgets the Diffie-Hellman parameters (files and built-in) and the files'
// tried flags. Under the state lock, at exit.
void ResetDHParameters();

// Parses a PEM certificate and key from the two buffers, puts both into
// `context` and checks that they match; false after the log lines.
// Takes the state lock.
bool UseCertificateAndKey(SSL_CTX* context, BIO* certificate, BIO* key);

}  // namespace kyx::ssl

#endif  // KYX_LIB_SSL_SSL_STATE_INTERNAL_H_
