// The server certificate of the TLS benchmarks: self-signed RSA-2048 for
// CN=bench, made by the openssl tool in the benchmark's private folder.
// Include only in benchmarks that link OpenSSL.
#ifndef KYX_BENCH_SUPPORT_BENCH_CERTIFICATE_H_
#define KYX_BENCH_SUPPORT_BENCH_CERTIFICATE_H_

#include <openssl/ssl.h>
#include <stdlib.h>

#include <string>

#include "bench/support/private_folder.h"

namespace kyx::bench {

struct CertificateFiles {
  std::string certificate;  // PEM
  std::string key;          // PEM, unencrypted
};

// The files, made on the first call (which also makes the private folder);
// aborts when the tool fails.
inline const CertificateFiles& BenchCertificate() {
  static const CertificateFiles files = [] {
    const std::string& dir = PrivateFolder();
    CertificateFiles f{dir + "/c.pem", dir + "/k.pem"};
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench"
        " -keyout '" +
        f.key + "' -out '" + f.certificate + "' >/dev/null 2>&1";
    if (system(make.c_str()) != 0) abort();
    return f;
  }();
  return files;
}

// Gives a server context the certificate and its key through OpenSSL's own
// file loading.
inline void UseBenchCertificate(SSL_CTX* ctx) {
  const CertificateFiles& files = BenchCertificate();
  SSL_CTX_use_certificate_file(ctx, files.certificate.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM);
}

}  // namespace kyx::bench

#endif  // KYX_BENCH_SUPPORT_BENCH_CERTIFICATE_H_
