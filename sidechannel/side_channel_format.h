// The side-channel frame, described once.
//
// After the handshake, a side channel carries a sequence of frames. Each
// frame holds one RPC context in XDR, or (MiniRPC) the raw bytes of a single
// blob parameter behind a compact header. Every header word is a 32-bit
// unsigned integer in network byte order.
//
//   word  offset  context frame                  MiniRPC frame
//   0     0       length                         length
//   1     4       version (1)                    version (1)
//   2     8       flags                          flags | type << 24 | MINIRPC
//   3     12      0                              object handle of the sender
//   4     16      0                              sequence number
//   5     20      0                              command
//
// length counts the 24-byte header, the 32-byte hash field when present and
// the payload; never the integrity preamble.
//
// flags: HMAC (0x4) a 32-byte keyed hash follows the header; MINIRPC (0x8);
// SNAPPY (0x800) the payload is a 4-byte big-endian uncompressed length and
// a snappy block; bits 16-21 the filler bytes added before encryption; AES
// (0x400000) the payload is AES-CBC encrypted (compression comes first);
// bits 24-31 a MiniRPC frame's context type (1 request, 3 reply, 4 request
// without reply).
//
// Layouts, by the connection's MiniRPC mode and integrity check:
//   off, on:   preamble (128) + header (24) + payload
//   off, off:  header (24) + payload
//   on,  on:   header (24, HMAC set) + keyed hash (32) + payload
//   on,  off:  header (24) + payload
// The preamble holds the header hash (bytes 0-31), the data hash (32-63)
// and 64 zero bytes the receiver does not examine.
//
// Data hash: SHA-256 of the payload exactly as it travels. Header hash:
// SHA-256 of the six header words as 32-bit little-endian integers, the
// 32-byte data hash and the 8 bytes of the shared secret's HMAC key in
// little-endian order. A keyed hash of this fixed construction, not RFC 2104
// HMAC.
//
// An application that frames its own data on a connection without MiniRPC
// mode writes a context frame whose payload is the XDR context of a request
// without reply with one blob parameter: the emulated prefix below (offsets
// from the header; add 128 with the preamble), the data, 0-3 zero bytes to a
// multiple of 4 and 20 zero bytes.
#ifndef KYX_SIDECHANNEL_SIDE_CHANNEL_FORMAT_H_
#define KYX_SIDECHANNEL_SIDE_CHANNEL_FORMAT_H_

#include <cstdint>

namespace kyx::sideframe {

inline constexpr uint32_t kHeaderWords = 6;
inline constexpr uint32_t kHeaderSize = 24;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHashSize = 32;  // one SHA-256 value
inline constexpr uint32_t kPreambleSize = 128;
inline constexpr uint32_t kPreambleHeaderHash = 0;  // offsets in the preamble
inline constexpr uint32_t kPreambleDataHash = 32;
inline constexpr uint32_t kHmacKeySize = 8;

// Word indexes.
inline constexpr int kWordLength = 0;
inline constexpr int kWordVersion = 1;
inline constexpr int kWordFlags = 2;
inline constexpr int kWordObject = 3;
inline constexpr int kWordSequence = 4;
inline constexpr int kWordCommand = 5;

// flags bits.
inline constexpr uint32_t kFlagHmac = 0x4;
inline constexpr uint32_t kFlagMiniRpc = 0x8;
inline constexpr uint32_t kFlagSnappy = 0x800;
inline constexpr uint32_t kFlagAes = 0x400000;
inline constexpr uint32_t kFillerShift = 16;
inline constexpr uint32_t kFillerMask = 0x3F;  // bits 16-21, after the shift
inline constexpr uint32_t kTypeShift = 24;
// Bits a caller framing its own data may not ask for: the encryption and
// compression kinds.
inline constexpr uint32_t kTransformBits = 0xC0FC00;

// A compressed payload starts with the uncompressed length, big-endian.
inline constexpr uint32_t kSnappyLengthSize = 4;
// Payloads below this size are never compressed.
inline constexpr uint32_t kMinCompressSize = 128;
// AES-CBC output is a whole number of blocks; filler stays below 64 bytes.
inline constexpr uint32_t kCipherBlock = 16;
inline constexpr uint32_t kMaxFiller = 63;

// Header sizes as the stream-data operations report them.
inline constexpr uint32_t kMiniRpcHeaderWithHash = kHeaderSize + kHashSize;  // 56
inline constexpr uint32_t kEmulatedHeaderSize = 80;
inline constexpr uint32_t kEmulatedHeaderWithPreamble = kPreambleSize + kEmulatedHeaderSize;  // 208
inline constexpr uint32_t kEmulatedTrailer = 20;  // return code, count, two flags, last word
// The least bytes that tell a frame's size: the header, behind the preamble
// when there is one.
inline constexpr uint32_t kMinimalWithPreamble = kPreambleSize + kHeaderSize;  // 152

// The emulated context prefix, offsets from the start of the header.
namespace emulated {
inline constexpr uint32_t kMarkerOffset = 24;        // 0xFFFFFF9C, the context marker -100
inline constexpr uint32_t kTypeOffset = 28;          // 4: request without reply
inline constexpr uint32_t kValueCountOffset = 32;    // 2 header values
inline constexpr uint32_t kObjectTypeOffset = 36;    // 19, then the object handle at 40
inline constexpr uint32_t kSequenceTypeOffset = 44;  // 19, then the sequence at 48
inline constexpr uint32_t kCommandTypeOffset = 52;   // 19, then the command at 56
inline constexpr uint32_t kParamCountOffset = 60;    // 1 parameter
inline constexpr uint32_t kNameTypeOffset = 64;      // 30, then the name length 0 at 68
inline constexpr uint32_t kDataTypeOffset = 72;      // 65, then the data length at 76
inline constexpr uint32_t kDataOffset = 80;
inline constexpr uint32_t kContextMarker = 0xFFFFFF9Cu;
inline constexpr uint32_t kValueCount = 2;
inline constexpr uint32_t kVariantUInt32 = 19;
inline constexpr uint32_t kVariantString = 30;
inline constexpr uint32_t kVariantBlob = 65;
// Context fields between the header and the data: length = 24 + this + the
// data rounded up to 4 + the trailer.
inline constexpr uint32_t kPrefixAfterHeader = 56;
static_assert(kHeaderSize + kPrefixAfterHeader == kDataOffset);
}  // namespace emulated

static_assert(kEmulatedHeaderSize == emulated::kDataOffset);
static_assert(kHeaderWords * 4 == kHeaderSize);

}  // namespace kyx::sideframe

#endif  // KYX_SIDECHANNEL_SIDE_CHANNEL_FORMAT_H_
