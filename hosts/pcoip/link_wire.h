// The link between the broker (client program) and libpcoip_vchan.so in an
// agent process: one Unix stream socket per agent process and session.
//
// Every message is an 8-byte header, then its payload:
//   u32 type, u32 payload length (both little-endian), payload.
// Payload fields are little-endian u32 words; a name is a 32-byte field,
// NUL-terminated. A payload is at most kMaxPayload bytes; data larger than
// kMaxChunk travels as several kData messages.
//
// The agent starts with kHello; the broker answers kWelcome (or closes the
// socket when the peer is another user or another session). Afterwards
// either side sends what its API calls and the broker's routing produce.
// Flow control: a sender of kData may have at most PCOIP_VCHAN_RX_WINDOW
// bytes per channel that the receiver has not yet returned by kCredit.
#ifndef KYX_HOSTS_PCOIP_LINK_WIRE_H_
#define KYX_HOSTS_PCOIP_LINK_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyx::pcoip::wire {

inline constexpr uint32_t kMagic = 0x4B505643;  // "KPVC"
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = 8;
// A channel's whole window (PCOIP_VCHAN_RX_WINDOW): a frame that fits the
// window crosses as one message, so the reader hears of it once.
inline constexpr uint32_t kMaxChunk = 1024 * 1024;
inline constexpr uint32_t kMaxPayload = kMaxChunk + 64;
inline constexpr size_t kNameField = 32;

enum Type : uint32_t {
  // agent -> broker
  kHello = 1,   // magic, version, session id, pid
  kOpen = 2,    // handle, cfg, version, name
  kReject = 3,  // reason, name
  kClose = 4,   // handle, reason
  // both ways
  kData = 5,    // handle, bytes
  kCredit = 6,  // handle, bytes returned
  // broker -> agent
  kWelcome = 10,   // version, session state (0/1)
  kSession = 11,   // session state
  kPeerOpen = 12,  // capability, name
  kOpenWait = 13,  // handle: the open waits for the client side
  kOpened = 14,    // handle, capability
  kRejected = 15,  // handle, reject type, reason
  kClosed = 16,    // handle, close reason (PCOIP_VCHAN_CLOSE_REASON_*), reason
  kGoodbye = 17,   // none: the client program ends the session for good
};

// Builds one message.
class Writer {
 public:
  explicit Writer(uint32_t type);
  Writer& U32(uint32_t value);
  Writer& Name(std::string_view name);  // cut to 31 bytes, zero-filled to 32
  Writer& Bytes(const void* data, size_t size);
  // The finished message (header filled in).
  std::vector<uint8_t> Finish();

 private:
  std::vector<uint8_t> buf_;
};

// Reads the fields of a received payload; every getter fails (returns false)
// once the payload is exhausted.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool U32(uint32_t* value);
  bool Name(std::string* name);  // must hold a NUL within 32 bytes
  // The rest of the payload.
  const uint8_t* Rest(size_t* size) const;

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The header of a kData message of `size` bytes for `handle` (the message
// header and the handle word); the bytes follow it on the stream.
inline constexpr uint32_t kDataHeaderSize = kHeaderSize + 4;
void PutDataHeader(uint8_t (&out)[kDataHeaderSize], uint32_t handle, uint32_t size);

// The host's bound for the polls of its socket readers and callback thread
// before they sleep (platform/spin_wait.h), in microseconds: the decimal
// value of KYX_PCOIP_SPIN_MICROSECONDS, read once (when the first VchanSide
// is made), or
// platform::kDefaultSpinMicroseconds; 0 turns the polls off. The host is
// the vendor's, so it keeps its own setting and never reads the service's
// registry.
uint32_t HostSpinMicroseconds();

// Blocking socket helpers; they retry on EINTR. WriteAll never raises SIGPIPE.
bool WriteAll(int fd, const void* data, size_t size);
// head, then body, in as few system calls as the socket allows.
bool WriteAllParts(int fd, const void* head, size_t head_size, const void* body, size_t body_size);
// Reads exactly size bytes; waits for input in poll (never in recv), so that
// the peer draining this end's writes does not wake the reader.
bool ReadAll(int fd, void* data, size_t size);
// Reads one message; false on end of stream, error or a malformed header.
bool ReadMessage(int fd, uint32_t* type, std::vector<uint8_t>* payload);

// The user id of the peer of a Unix socket (and its pid); false on failure.
bool PeerCredentials(int fd, uint32_t* uid, uint32_t* pid);

}  // namespace kyx::pcoip::wire

#endif  // KYX_HOSTS_PCOIP_LINK_WIRE_H_
