// The shared secret of a side channel and the values that bound its
// handshake.
//
// The agent end draws a secret from the system's random source, hands it to
// the client over the authenticated main channel, and the two ends prove
// possession on the new side channel by the 8-byte authentication id: the
// client sends it, the agent compares it and echoes it. The same secret keys
// the frame hashes and the ciphers. Its bytes are never logged; they are
// compared in constant time and zeroed before their memory is released.
#ifndef KYX_SIDECHANNEL_SHARED_SECRET_H_
#define KYX_SIDECHANNEL_SHARED_SECRET_H_

#include <cstddef>
#include <cstdint>

namespace kyx {

// The secret proper: authentication id, hash key, key material and
// initialisation vector, 64 bytes in this order (what the main channel
// carries and what the channel keeps a copy of).
struct SharedSecret {
  uint64_t authId = 0;
  uint64_t hmacKey = 0;
  uint8_t key[32] = {};
  uint8_t iv[16] = {};

  // Fills the four fields from the provider's "RNG"; the creation tick is
  // the caller's. False (logged, the fields not to be used) when a draw
  // failed.
  static bool Generate(SharedSecret* out);
};
static_assert(sizeof(SharedSecret) == 64);

// The handshake's default time to live in milliseconds.
inline constexpr uint32_t kDefaultHandshakeTtlMs = 180000;

// The DWORD "handshakeTTL" of the service key in the machine store, in
// milliseconds; kDefaultHandshakeTtlMs when it is absent or not a number.
uint32_t ReadHandshakeTTL();

// Zeroes `size` bytes in a way the compiler keeps.
void WipeSecretBytes(void* data, size_t size);
inline void WipeSecret(SharedSecret* secret) {
  WipeSecretBytes(secret, sizeof *secret);
}

// Constant-time comparison of two 8-byte values as their little-endian
// bytes (the authentication id on the wire).
bool AuthIdEquals(const uint8_t received[8], uint64_t authId);

// True when every byte of the key material is zero (no key was received).
bool IsZeroKey(const SharedSecret& secret);

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_SHARED_SECRET_H_
