/*
 * Computes the field in front of a datagram: FECMac_Init keys one HMAC context,
 * FECSocketComputeMac reuses it for each datagram and FECMac_Free drops it. A null context stands
 * for no key and yields zeros, so a default state can be passed to each of them.
 */
#include "lib/udpfec/fec_mac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string.h>

#include <cstring>

#include "lib/misc/log_hooks.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/udpfec/fec_format.h"

namespace {

const EVP_MD* Digest(uint32_t hmacAlgo) {
  switch (hmacAlgo) {
    case 0:
      return ossl::EVP_sha1();
    case 1:
      return ossl::EVP_sha224();
    case 2:
      return ossl::EVP_sha256();
    case 3:
      return ossl::EVP_sha384();
    case 4:
      return ossl::EVP_sha512();
  }
  return nullptr;
}

}  // namespace

bool FECMac_Init(FECMacState* mac, const uint8_t* key, size_t keyLength, uint32_t hmacAlgo) {
  // The earlier key goes first, so a false return leaves the state without a key, not with the old
  // one.
  FECMac_Free(mac);
  if (keyLength > kFECMaxKeySize || hmacAlgo > kFECHmacAlgoMax) return false;
  if (keyLength == 0) return true;
  HMAC_CTX* ctx = ossl::HMAC_CTX_new();
  if (ctx == nullptr) return false;
  if (ossl::HMAC_Init_ex(ctx, key, static_cast<int>(keyLength), Digest(hmacAlgo), nullptr) != 1) {
    ossl::HMAC_CTX_free(ctx);
    return false;
  }
  mac->ctx = ctx;
  return true;
}

void FECMac_Free(FECMacState* mac) {
  if (mac->ctx == nullptr) return;
  // HMAC_CTX_free cleanses the key schedule before it frees it.
  ossl::HMAC_CTX_free(mac->ctx);
  mac->ctx = nullptr;
}

bool FECSocketComputeMac(FECMacState* mac, const uint8_t* header, size_t headerLength,
                         const uint8_t* payload, size_t payloadLength, uint8_t out[16]) {
  memset(out, 0, kFECMacSize);
  if (mac->ctx == nullptr) return true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // A null key and digest restart the HMAC with those the context already holds. Longer digests
  // are cut: SHA-1 gives 20 bytes, of which the last 4 are dropped.
  bool ok = ossl::HMAC_Init_ex(mac->ctx, nullptr, 0, nullptr, nullptr) == 1 &&
            ossl::HMAC_Update(mac->ctx, header, headerLength) == 1 &&
            (payloadLength == 0 || ossl::HMAC_Update(mac->ctx, payload, payloadLength) == 1) &&
            ossl::HMAC_Final(mac->ctx, digest, &digestLength) == 1 && digestLength >= kFECMacSize;
  if (ok) {
    memcpy(out, digest, kFECMacSize);
  } else {
    TOVA_Warning("FEC: computing the datagram HMAC failed\n");
  }
  explicit_bzero(digest, sizeof(digest));
  return ok;
}
