// A host text and a DER certificate from outside (split at the first NUL)
// into both name matchers: no read past the names' encoded lengths, and the
// same answer twice.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/fuzz_scratch_folder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kyx::testing::MakeFuzzScratchFolder("/tmp/kyx_name_fuzz_XXXXXX");
  SSL_Init(nullptr, nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  if (nul == nullptr || nul - data >= 512) return 0;
  const std::string host(reinterpret_cast<const char*>(data), nul - data);
  const unsigned char* der = nul + 1;
  X509* certificate = ossl::d2i_X509(nullptr, &der, static_cast<long>(size - (nul + 1 - data)));
  if (certificate == nullptr) {
    ossl::ERR_clear_error();
    return 0;
  }
  SSLPeerCheckParams params{};
  memcpy(params.hostName, host.data(), host.size());
  const bool cn = SSL_MatchX509SubjectName(certificate, &params);
  const bool dns = SSLMatchSubjectAltName(certificate, 2, host.data(), host.size());
  const bool ip = SSLMatchSubjectAltName(certificate, 7, host.data(), host.size());
  if (cn != SSL_MatchX509SubjectName(certificate, &params) ||
      dns != SSLMatchSubjectAltName(certificate, 2, host.data(), host.size()) ||
      ip != SSLMatchSubjectAltName(certificate, 7, host.data(), host.size())) {
    abort();
  }
  ossl::X509_free(certificate);
  ossl::ERR_clear_error();
  return 0;
}
