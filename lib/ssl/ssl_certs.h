// The TLS server's certificate and key, and trusted-certificate lists.
#ifndef KYX_LIB_SSL_SSL_CERTS_H_
#define KYX_LIB_SSL_SSL_CERTS_H_

#include <openssl/ssl.h>

// Where the certificate and key come from.
enum SSLCertLoadMechanism {
  // zol.crt and zol.key of the "SSL" folder, read by OpenSSL.
  SSL_CERTS_FROM_FILES = 0,
  // The machine's certificate store (SSLLoadCertificatesFromWindowsStore).
  SSL_CERTS_FROM_STORE = 1,
  // zol.crt and zol.key opened through the authorization service and read
  // into memory: the mechanism in use.
  SSL_CERTS_THROUGH_AUTH_SERVICE = 2,
};
inline constexpr int kSSLCertLoadMechanism = SSL_CERTS_THROUGH_AUTH_SERVICE;

// Loads certificate and key into `context` and checks that they match.
// False after its log lines (never stops the process); an unknown mechanism
// logs "SSLLoadCertificates: Unsupported load mechanism: <n>". Requires
// SSL_Init. Any thread.
bool SSLLoadCertificates(SSL_CTX* context, int mechanism);

// Mechanism 1: the first certificate of the configured store whose subject
// contains the configured text, with its exportable private key.
bool SSLLoadCertificatesFromWindowsStore(SSL_CTX* context);

// The store name and subject text that mechanism 1 uses (no default;
// nothing in the product sets them). Null clears one.
void SSLSetCertificateStoreSelection(const char* storeName, const char* subject);

// Replaces the trusted certificates of `context` (and so of every
// connection made from it) with the PEM certificates in `texts`. Entries
// that do not parse, or that the store refuses, are logged and skipped; when
// a memory buffer cannot be made the context is left as it was.
void SSLSetTrustedCertificates(SSL_CTX* context, const char* const* texts, int count);

// A new certificate store of the PEM certificates in `texts`, with the same
// log lines and skips as SSLSetTrustedCertificates; null when a memory
// buffer cannot be made. The caller frees it (X509_STORE_free).
X509_STORE* SSLNewTrustedStore(const char* const* texts, int count);

// A PEM password callback that supplies no password: an encrypted key then
// fails to load (with its log line) instead of prompting on a terminal.
int SSLNoPasswordCallback(char* buffer, int size, int rwflag, void* userdata);

#endif  // KYX_LIB_SSL_SSL_CERTS_H_
