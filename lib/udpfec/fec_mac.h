// The authentication field of an FEC socket's datagrams.
//
// A socket made with a key (1 to 32 bytes) puts the first 16 bytes of the
// HMAC of header and payload in front of every datagram, with the digest
// its options select (hmacAlgo: 0 SHA-1, 1 SHA-224, 2 SHA-256, 3 SHA-384,
// 4 SHA-512, the TLS library's thumbprint numbering); a socket without a key
// sends 16 zero bytes. The HMAC goes through the OpenSSL the TLS library has
// loaded (SSLLoadSharedLibraries must have run). One context is keyed once
// and re-initialised before each datagram without keying it again.
//
// Receivers do not check the field: listeners and their children have no key
// and send zeros, so it is part of the format, not an end-to-end check.
//
// Not thread-safe: the owning socket serialises access.
#ifndef KYX_LIB_UDPFEC_FEC_MAC_H_
#define KYX_LIB_UDPFEC_FEC_MAC_H_

#include <cstddef>
#include <cstdint>

struct hmac_ctx_st;

inline constexpr uint32_t kFECMaxKeySize = 32;
inline constexpr uint32_t kFECHmacAlgoMax = 4;  // SHA-512

struct FECMacState {
  hmac_ctx_st* ctx = nullptr;  // null: no key
};

// Keys the state. A key length of 0 means no key (zeros are sent). False,
// and no key, for a key longer than 32 bytes, an hmacAlgo above 4, or when
// OpenSSL refuses the key. The caller's key bytes are not kept.
bool FECMac_Init(FECMacState* mac, const uint8_t* key, size_t keyLength, uint32_t hmacAlgo);
// Drops the key; the context is cleared and freed. The state may be keyed
// again.
void FECMac_Free(FECMacState* mac);

// The 16-byte field for a datagram: zeros without a key, otherwise the
// first 16 bytes of HMAC(header || payload). `payload` may be null when
// `payloadLength` is 0. False (and zeros written) when OpenSSL fails.
bool FECSocketComputeMac(FECMacState* mac, const uint8_t* header, size_t headerLength,
                         const uint8_t* payload, size_t payloadLength, uint8_t out[16]);

#endif  // KYX_LIB_UDPFEC_FEC_MAC_H_
