// The link between a display client (jex-client) and libkyxjex.so in an
// agent process: one Unix stream socket per agent process.
//
// Every message is an 8-byte header, u32 type and u32 payload length (both
// little-endian), then the payload: little-endian u32 and u64 fields and
// texts (u32 length, then that many bytes, no NUL inside, at most kMaxText).
// A kData payload is a channel key and the bytes (at most kMaxChunk).
//
// The agent starts with kHello; the display client answers kWelcome or closes
// the socket (another user, another Windows session, another version).
//
// A channel is named on the link by its key: the id the opening side gave it,
// with kClientBit set when the display client opened it.
//
// Flow control: a sender of kData may have at most JEX_RECV_WINDOW bytes per
// channel that the receiver has not returned by kCredit; more breaks the link.
//
// Message channels: the display client keeps the groups of its Flurn session
// and draws every member's id. An agent asks to join (kMsgJoin, keyed by its
// own handle of the member) and hears its id (kMsgJoined); the display client
// tells every agent of every member that joins or leaves (kMsgMember), and
// relays each kMsg to its recipients. A kMsg payload is the recipient member
// (0 from an agent: the display client routes it), the source member, the
// destination (a member or all ones) and the bytes (at most kMaxChunk).
#ifndef KYX_HOSTS_JEX_JEX_WIRE_H_
#define KYX_HOSTS_JEX_JEX_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kyx::jex::wire {

inline constexpr uint32_t kMagic = 0x4B4A4558;  // "KJEX"
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = 8;
inline constexpr uint32_t kMaxChunk = 256 * 1024;
inline constexpr uint32_t kMaxText = 1024;
inline constexpr uint32_t kMaxPayload = kMaxChunk + 64;
inline constexpr uint64_t kClientBit = 1ull << 63;
inline constexpr uint32_t kAnyFlurnSession = 0xFFFFFFFFu;

enum Type : uint32_t {
  kHello = 1,       // agent: magic, version, Windows session, pid, Flurn session wanted
  kWelcome = 2,     // client: version, Flurn session, connected, split, delay ms, serialized id
  kSession = 3,     // client: connected (0/1)
  kConfig = 4,      // client: split, delay ms
  kListen = 5,      // agent: name of a listener it activated
  kUnlisten = 6,    // agent: name of a listener it closed
  kOpen = 7,        // opener: key, open constant, open flags, name
  kResume = 8,      // acceptor: key
  kReject = 9,      // acceptor: key, reason
  kClose = 10,      // either: key, value for the close callback
  kData = 11,       // either: key, bytes
  kCredit = 12,     // either: key, bytes returned
  kFeature = 13,    // agent: key, feature name
  kMsgJoin = 14,    // agent: key, name, feature name
  kMsgJoined = 15,  // client: key, status, member id
  kMsgLeave = 16,   // agent: key
  kMsgMember = 17,  // client: joined (0/1), member id, pid, name, feature name
  kMsg = 18,        // either: recipient, source, destination, bytes
};

// One decoded control message (everything but the bytes of kData).
struct Message {
  uint32_t type = 0;
  uint64_t key = 0;
  uint32_t u[5] = {0, 0, 0, 0, 0};
  uint64_t v[2] = {0, 0};  // further 64-bit fields, in order
  std::string text;
  std::string text2;  // a second text, if the type has one
};

// Decodes the payload of a message of `type` (not kData). False for an
// unknown type, a short or overlong payload or a malformed text.
bool Decode(uint32_t type, const uint8_t* payload, size_t size, Message* out);

// Builds one message.
class Writer {
 public:
  explicit Writer(uint32_t type);
  Writer& U32(uint32_t value);
  Writer& U64(uint64_t value);
  Writer& Text(std::string_view text);  // cut to kMaxText
  Writer& Bytes(const void* data, size_t size);
  std::vector<uint8_t> Finish();

 private:
  std::vector<uint8_t> buf_;
};

// The header of a kData message of `size` bytes for `key`; the bytes follow.
inline constexpr uint32_t kDataHeaderSize = kHeaderSize + 8;
void PutDataHeader(uint8_t (&out)[kDataHeaderSize], uint64_t key, uint32_t size);

// A received data buffer, malloc'ed so that it can be handed to the API's
// caller and freed when it comes back.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using DataBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// The header of a kMsg: type, length and its three ids.
inline constexpr uint32_t kMsgHeaderSize = kHeaderSize + 24;

// One received message: a control message, or kData or kMsg with its bytes.
struct Frame {
  Message msg;
  DataBuffer data;
  uint32_t data_size = 0;
};

// Where frames are read from.
class Source {
 public:
  virtual ~Source() = default;
  // Exactly size bytes; false at the end of the stream or on an error.
  virtual bool Read(void* data, size_t size) = 0;
};

// Reads and decodes one frame; false on the end of the stream, an error or
// a malformed message (the link is then to be cut).
bool ReadFrame(Source& source, Frame* frame);

// A blocking socket as a Source, read through a buffer so that a small
// message costs one system call; large reads go straight into the caller's
// memory. Waits for input in poll, never in recv, so that the peer draining
// this end's writes does not wake the reader.
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd), buf_(kBufferSize) {}
  bool Read(void* data, size_t size) override;

 private:
  static constexpr size_t kBufferSize = 64 * 1024;
  // Some bytes into p (at most max); false at the end or on an error.
  bool Fill(uint8_t* p, size_t max, size_t* got);

  int fd_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Blocking writes that retry on EINTR and never raise SIGPIPE.
bool WriteAll(int fd, const void* data, size_t size);
bool WriteAllParts(int fd, const void* head, size_t head_size, const void* body, size_t body_size);

}  // namespace kyx::jex::wire

#endif  // KYX_HOSTS_JEX_JEX_WIRE_H_
