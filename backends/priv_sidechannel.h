// The side-channel interface of the maker's private service library (or of
// its shim): how an agent's TCP side channel gets the connection its client
// opened, and a RUVO side channel its UDP socket.
//
// Layout (grows only at its end; a version-1 record is a prefix of version
// 2): a u32 version in an 8-byte slot, then
//   requestTcp (pid, socket-channel handle, 16 secret bytes (the 8-byte auth
//               id, then the 8-byte HMAC key), their length 16, time to live
//               in ms, callback) -> u8: 1 when the library will hand the
//               connection over;
//   cancelTcp  (pid, handle) -> u8: 1 on success; no callback follows;
//   getUdpSocket (object handle, out descriptor) -> u8 (version 2 only).
// The callback runs on a thread of the library with the connection whose
// first 8 bytes matched the auth id (the acknowledgement already sent), or
// with null when the time to live ran out. The receiver owns the descriptor.
#ifndef KYX_BACKENDS_PRIV_SIDECHANNEL_H_
#define KYX_BACKENDS_PRIV_SIDECHANNEL_H_

#include <cstddef>
#include <cstdint>

#include "platform/socket_handover.h"

namespace kyx {

extern "C" {
typedef void (*KyxSideChannelCallback)(uint32_t pid, uint32_t handle,
                                       const platform::SocketHandover* handover);
typedef uint8_t (*KyxRequestTcpSideChannelFn)(uint32_t pid, uint32_t handle, const uint8_t* secret,
                                              uint32_t secretLength, uint32_t ttlMs,
                                              KyxSideChannelCallback callback);
typedef uint8_t (*KyxCancelTcpSideChannelFn)(uint32_t pid, uint32_t handle);
typedef uint8_t (*KyxGetUdpSocketFn)(uint32_t objectHandle, int32_t* fd);
}

struct KyxSideChannelInterface {
  uint32_t version;  // 1 or 2, written by the library
  uint32_t versionPad;
  KyxRequestTcpSideChannelFn requestTcp;
  KyxCancelTcpSideChannelFn cancelTcp;
  KyxGetUdpSocketFn getUdpSocket;  // version 2
};
static_assert(sizeof(KyxSideChannelInterface) == 32);
static_assert(offsetof(KyxSideChannelInterface, requestTcp) == 8);
static_assert(offsetof(KyxSideChannelInterface, getUdpSocket) == 24);

inline constexpr uint32_t kKyxSideChannelSecretLength = 16;

}  // namespace kyx

#endif  // KYX_BACKENDS_PRIV_SIDECHANNEL_H_
