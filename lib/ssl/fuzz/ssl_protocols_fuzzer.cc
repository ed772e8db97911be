// Any "tls.protocols" text: the mask never enables TLS 1.3 and differs
// from every protocol disabled only in the four bits that tokens name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/ssl/ssl_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint64_t all =
      SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
  const uint64_t named = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2;
  const uint64_t mask = SSLProtocolMaskFromText(text.c_str());
  if ((mask & SSL_OP_NO_TLSv1_3) == 0) abort();
  if (((mask ^ all) & ~named) != 0) abort();
  if (SSLProtocolMaskFromText(text.c_str()) != mask) abort();
  return 0;
}
