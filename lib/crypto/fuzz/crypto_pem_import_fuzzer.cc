// Any bytes as PEM key text, with and without a password, into the RSA and
// DSA imports and key setups: no crash or leak, and every key made exports
// and imports again to the same text.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/crypto/crypto_cipher.h"
#include "lib/crypto/crypto_pk.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/fuzz_scratch_folder.h"

namespace {

using ImportFn = CryptoError (*)(const char*, size_t, const char*, CryptoKey**);
using ExportFn = CryptoError (*)(CryptoKey*, const char*, char**, size_t*);

// Exports the key, imports that text and exports the result. A failed step or a differing text
// calls abort(), which the fuzzer reports as a crash. The caller still owns key; the second key
// and both texts are freed here.
void RoundTrip(CryptoKey* key, ImportFn import, ExportFn exportPem) {
  char* text = nullptr;
  size_t size = 0;
  if (exportPem(key, nullptr, &text, &size) != CRYPTO_ERROR_SUCCESS) abort();
  CryptoKey* again = nullptr;
  if (import(text, size, nullptr, &again) != CRYPTO_ERROR_SUCCESS) abort();
  char* text2 = nullptr;
  size_t size2 = 0;
  if (exportPem(again, nullptr, &text2, &size2) != CRYPTO_ERROR_SUCCESS) abort();
  // Sizes are compared first, so memcmp does not run past the shorter text.
  if (size != size2 || memcmp(text, text2, size) != 0) abort();
  free(text);
  free(text2);
  CryptoKey_Free(again);
}

}  // namespace

// libFuzzer calls this once before the first input, so the setup is not repeated for each one.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kyx::testing::MakeFuzzScratchFolder("/tmp/kyx_pem_fuzz_XXXXXX");
  SSL_Init(nullptr, nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  struct Road {
    ImportFn import;
    ExportFn exportPem;
    const char* cipher;
  } roads[] = {{&CryptoRSA_Import, &CryptoRSA_Export, "RSA-2048"},
               {&CryptoDSA_Import, &CryptoDSA_Export, "DSA-1024"}};
  for (const Road& road : roads) {
    // Null covers import without a password, and the fixed word covers the path that supplies one.
    for (const char* password : {static_cast<const char*>(nullptr), "fuzz"}) {
      CryptoKey* key = nullptr;
      if (road.import(text, size, password, &key) == CRYPTO_ERROR_SUCCESS) {
        RoundTrip(key, road.import, road.exportPem);
        CryptoKey_Free(key);
      }
    }
    const CryptoCipher* cipher = nullptr;
    CryptoCipher_FromString(road.cipher, &cipher);
    CryptoKey* key = nullptr;
    // Here the raw input becomes the key's own bytes, without an import rewriting them first.
    if (CryptoKey_Create(cipher, data, size, &key) == CRYPTO_ERROR_SUCCESS) CryptoKey_Free(key);
  }
  // OpenSSL's error queue outlives the call, so it is emptied before the next input.
  ossl::ERR_clear_error();
  return 0;
}
