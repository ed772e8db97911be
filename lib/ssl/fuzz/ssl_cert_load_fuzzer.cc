// Bytes from outside as a certificate file and a key file: the memory path
// of the certificate loading and the trusted-list parser never crash or
// leak. The input is split at its first NUL (certificate, then key).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/ssl/ssl_certs.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_state_internal.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/fuzz_scratch_folder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kyx::testing::MakeFuzzScratchFolder("/tmp/kyx_cert_fuzz_XXXXXX");
  SSL_Init(nullptr, nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string certificate = input.substr(0, split);
  const std::string key = split == std::string::npos ? std::string() : input.substr(split + 1);

  SSL_CTX* ctx = ossl::SSL_CTX_new(ossl::SSLv23_method());
  BIO* c = ossl::BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
  BIO* k = ossl::BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  kyx::ssl::UseCertificateAndKey(ctx, c, k);
  ossl::BIO_free(c);
  ossl::BIO_free(k);
  const char* texts[] = {certificate.c_str(), key.c_str()};
  SSLSetTrustedCertificates(ctx, texts, 2);
  ossl::SSL_CTX_free(ctx);
  ossl::ERR_clear_error();
  return 0;
}
