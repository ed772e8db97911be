/*
 * Draws, compares and wipes the secret and reads the handshake's time to live, without keeping
 * state. Generate fills the caller's struct one field at a time, so a failed draw leaves it partly
 * filled and its result must be checked.
 */
#include "sidechannel/shared_secret.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/registry_value.h"
#include "foundation/service_logger.h"
#include "sidechannel/kyx_bcrypt.h"

namespace kyx {

bool SharedSecret::Generate(SharedSecret* out) {
  static const char fn[] = "SharedSecret::Generate()";
  KYX_LOG(kLogDebug, fn, "Generating shared secret...\n");
  if (out == nullptr) return false;
  CryptoAlgorithm* rng = nullptr;
  CryptoStatus status = KyxBCryptOpenAlgorithmProvider(&rng, platform::kCryptoAlgorithmRng);
  if (status != 0) {
    KYX_LOG(kLogError, fn, "BCryptOpenAlgorithmProvider failed 0x%lx\n",
            static_cast<unsigned long>(status));
    return false;
  }
  struct Draw {
    uint8_t* to;
    uint32_t size;
    const char* text;
  };
  const Draw draws[] = {
      {reinterpret_cast<uint8_t*>(&out->authId), 8, "BCryptGenRandom failed (auth id) 0x%lx\n"},
      {reinterpret_cast<uint8_t*>(&out->hmacKey), 8, "BCryptGenRandom failed (hmac key) 0x%lx\n"},
      {out->key, sizeof out->key, "BCryptGenRandom failed (m_key) 0x%lx\n"},
      {out->iv, sizeof out->iv, "BCryptGenRandom failed (m_iv) 0x%lx\n"},
  };
  bool ok = true;
  for (const Draw& draw : draws) {
    status = KyxBCryptGenRandom(rng, draw.to, draw.size);
    if (status != 0) {
      KYX_LOG(kLogError, fn, draw.text, static_cast<unsigned long>(status));
      ok = false;
      break;
    }
  }
  KyxBCryptCloseAlgorithmProvider(rng);
  // An id of 0 means "no secret" to the channel: it is never handed out.
  if (ok && out->authId == 0) out->authId = 1;
  return ok;
}

uint32_t ReadHandshakeTTL() {
  std::string text = StringUtils::GetRegistryValue(
      RegistryHive::kLocalMachine, (std::string(kServiceRegistryKey) + "\\handshakeTTL").c_str());
  if (text.empty()) return kDefaultHandshakeTtlMs;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // Text after the number, as in "5s", makes the whole value count as unreadable instead of being
  // taken as 5.
  if (end == nullptr || *end != '\0') return kDefaultHandshakeTtlMs;
  // A DWORD reads back as a signed decimal.
  if (value < 0) value += 0x100000000LL;
  // A stored 0xFFFFFFFF reads as -1 and is 4294967295 by now. A number still outside 32 bits gives
  // the default.
  if (value < 0 || value > 0xFFFFFFFFLL) return kDefaultHandshakeTtlMs;
  return static_cast<uint32_t>(value);
}

void WipeSecretBytes(void* data, size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

bool AuthIdEquals(const uint8_t received[8], uint64_t authId) {
  uint8_t diff = 0;
  // The differences are gathered over all eight bytes instead of stopping at the first, so the
  // time taken does not show how many bytes matched. An authId of 0x0102 matches the bytes 02 01
  // followed by six zeros.
  for (int i = 0; i < 8; ++i) {
    diff |= static_cast<uint8_t>(received[i] ^ static_cast<uint8_t>(authId >> (8 * i)));
  }
  volatile uint8_t result = diff;
  return result == 0;
}

bool IsZeroKey(const SharedSecret& secret) {
  uint8_t any = 0;
  for (uint8_t b : secret.key) any |= b;
  return any == 0;
}

}  // namespace kyx
