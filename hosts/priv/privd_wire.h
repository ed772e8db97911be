// What the private service library and kyx-privd say to each other.
//
// The library reaches the daemon over a Unix SOCK_SEQPACKET socket
// ($KYX_PRIV_SOCKET, else kDefaultSocket), one connection per request, so
// that closing the connection is the cancel and a process that dies takes
// its registrations with it. Every message is one packet of fixed size,
// fields in host order (both ends run on one machine):
//
//   request (library -> daemon, kRequestSize bytes)
//     u32 magic "KYXP" | u32 type (1 TCP, 2 UDP) | u32 pid | u32 handle |
//     u32 time to live in ms (TCP) | 8 bytes auth id (TCP)
//   event (daemon -> library, kEventSize bytes)
//     u32 magic | u32 type (1 reply, 2 hand-over, 3 expired) | u32 result |
//     u32 pid | u32 handle | i32 family | i32 socket type | i32 protocol
//
// A reply answers the request (result 1 accepted, 0 refused); for UDP it
// carries the socket. A TCP registration then waits on its connection for
// one hand-over (the client's socket attached with SCM_RIGHTS, its auth id
// already echoed to it) or for "expired"; the daemon closes the connection
// after either. The daemon never learns the rest of the side channel's
// secret: the library sends only the auth id.
//
// A client of the daemon's TCP listener (127.0.0.1:kDefaultPort) sends the
// 8-byte auth id first; a match is acknowledged with the same 8 bytes, and
// what the client sends after them reaches the agent through the socket.
#ifndef KYX_HOSTS_PRIV_PRIVD_WIRE_H_
#define KYX_HOSTS_PRIV_PRIVD_WIRE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kyx::priv {

inline constexpr uint16_t kDefaultPort = 9427;
inline constexpr char kDefaultSocket[] = "/run/kyxservice/kyx-privd";
inline constexpr uint32_t kMagic = 0x5058594bu;  // "KYXP" in memory order
inline constexpr size_t kAuthIdLength = 8;
inline constexpr size_t kRequestSize = 28;
inline constexpr size_t kEventSize = 32;

// The daemon's socket: $KYX_PRIV_SOCKET when set and not empty, else
// kDefaultSocket.
std::string SocketPath();

enum class RequestType : uint32_t { kTcp = 1, kUdp = 2 };

struct Request {
  RequestType type = RequestType::kTcp;
  uint32_t pid = 0;
  uint32_t handle = 0;
  uint32_t ttlMs = 0;
  uint8_t authId[kAuthIdLength] = {};
};

void EncodeRequest(const Request& request, uint8_t out[kRequestSize]);

// The daemon's request reader: `size` bytes are one whole packet. False
// with *why (text without any of the packet's bytes) when the packet is not
// a request: wrong size, magic or type, or a TCP request without a time to
// live.
bool DecodeRequest(const uint8_t* data, size_t size, Request* out, std::string* why);

enum class EventType : uint32_t { kReply = 1, kHandover = 2, kExpired = 3 };

struct Event {
  EventType type = EventType::kReply;
  uint32_t result = 0;
  uint32_t pid = 0;
  uint32_t handle = 0;
  int32_t family = 0;
  int32_t sockType = 0;
  int32_t protocol = 0;
};

void EncodeEvent(const Event& event, uint8_t out[kEventSize]);
bool DecodeEvent(const uint8_t* data, size_t size, Event* out);

// Sends one packet, with `passFd` attached when it is not -1. False when
// the whole packet did not go.
bool SendPacket(int socket, const void* data, size_t size, int passFd);

// Receives one packet into `data` (capacity `size`); the descriptor that
// came with it goes to *fd (close-on-exec), else -1; extra descriptors are
// closed. Returns the packet's length, 0 at the peer's close, -1 on error
// (errno) or when the packet did not fit (EMSGSIZE; its descriptor closed).
ssize_t ReceivePacket(int socket, void* data, size_t size, int* fd);

// Compares two auth ids in time that does not depend on where they differ.
bool SameAuthId(const uint8_t a[kAuthIdLength], const uint8_t b[kAuthIdLength]);

}  // namespace kyx::priv

#endif  // KYX_HOSTS_PRIV_PRIVD_WIRE_H_
