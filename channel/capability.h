// The capability word and the side-channel option word that the peers
// exchange (frame header, CREATEOBJECT). Their bits; what each one means is
// decided by the code that tests it.
//
// Capability word:  bits 24-31 major version, 16-19 minor version, and flags:
//   0 POST (accepts requests without reply), 1 NO_SC, 2 HMAC, 3 MINIRPC,
//   4 NO_TCP, 5 NO_VCHAN, 6 RUVO, 10 ZLIB, 11 SNAPPY, 15 MSFT, 22 AES,
//   23 SALSA; 7-9, 12-14, 20 and 21 have no name.
// Side-channel options: 0 ANY_THREAD, 2 COMP, 3 ENC, 4 NO_TCP, 5 NO_VCHAN,
//   6 RUVO, 10 ZLIB, 11 SNAPPY, 15 MSFT, 22 AES, 23 SALSA.
#ifndef KYX_CHANNEL_CAPABILITY_H_
#define KYX_CHANNEL_CAPABILITY_H_

#include <cstdint>

namespace kyx {

inline constexpr uint32_t kCapPost = 1u << 0;
inline constexpr uint32_t kCapNoSideChannel = 1u << 1;
inline constexpr uint32_t kCapHmac = 1u << 2;
inline constexpr uint32_t kCapMiniRpc = 1u << 3;
inline constexpr uint32_t kCapNoTcp = 1u << 4;
inline constexpr uint32_t kCapNoVchan = 1u << 5;
inline constexpr uint32_t kCapRuvo = 1u << 6;
inline constexpr uint32_t kCapZlib = 1u << 10;
inline constexpr uint32_t kCapSnappy = 1u << 11;
inline constexpr uint32_t kCapMsft = 1u << 15;
inline constexpr uint32_t kCapAes = 1u << 22;
inline constexpr uint32_t kCapSalsa = 1u << 23;
inline constexpr uint32_t kCapMinorVersionMask = 0x000F0000u;
inline constexpr uint32_t kCapMajorVersionMask = 0xFF000000u;

inline constexpr uint32_t kScOptAnyThread = 1u << 0;
inline constexpr uint32_t kScOptComp = 1u << 2;
inline constexpr uint32_t kScOptEnc = 1u << 3;
inline constexpr uint32_t kScOptNoTcp = 1u << 4;
inline constexpr uint32_t kScOptNoVchan = 1u << 5;
inline constexpr uint32_t kScOptRuvo = 1u << 6;
inline constexpr uint32_t kScOptZlib = 1u << 10;
inline constexpr uint32_t kScOptSnappy = 1u << 11;
inline constexpr uint32_t kScOptMsft = 1u << 15;
inline constexpr uint32_t kScOptAes = 1u << 22;
inline constexpr uint32_t kScOptSalsa = 1u << 23;

}  // namespace kyx

#endif  // KYX_CHANNEL_CAPABILITY_H_
