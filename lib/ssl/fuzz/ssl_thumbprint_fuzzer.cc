// A reference thumbprint text and a DER certificate from outside (split at
// the first NUL): the thumbprint functions never overflow, and the digest
// always follows the reference's length.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_thumbprint.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/fuzz_scratch_folder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kyx::testing::MakeFuzzScratchFolder("/tmp/kyx_thumb_fuzz_XXXXXX");
  SSL_Init(nullptr, nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  if (nul == nullptr) return 0;
  const std::string reference(reinterpret_cast<const char*>(data), nul - data);
  const unsigned char* der = nul + 1;
  X509* certificate = ossl::d2i_X509(nullptr, &der, static_cast<long>(size - (nul + 1 - data)));
  if (certificate == nullptr) {
    ossl::ERR_clear_error();
    return 0;
  }
  char text[192];
  const SSLThumbprintType type =
      SSLCertThumbprintLike(certificate, reference.c_str(), text, sizeof text);
  const size_t n = reference.size();
  const SSLThumbprintType expected = n == 83    ? SSL_THUMBPRINT_SHA224
                                     : n == 95  ? SSL_THUMBPRINT_SHA256
                                     : n == 143 ? SSL_THUMBPRINT_SHA384
                                     : n == 191 ? SSL_THUMBPRINT_SHA512
                                                : SSL_THUMBPRINT_SHA1;
  if (type != expected) abort();
  if (strnlen(text, sizeof text) >= sizeof text) abort();
  SSLDERCert* record = SSL_GetDERCert(certificate);
  if (record != nullptr && strnlen(record->thumbprint, 192) != 59) abort();
  SSL_FreeDERCert(record);
  ossl::X509_free(certificate);
  ossl::ERR_clear_error();
  return 0;
}
