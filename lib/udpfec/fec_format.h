// The FEC datagram, described once.
//
//   offset  size  content
//   0       16    mac: first 16 bytes of the HMAC of header and payload, or
//                 zeros for a socket without a key
//   16      28    header: seven big-endian 32-bit words
//   44      ...   payload: one matrix row (source or coded), or nothing
//
// Header words (bit 31 is the most significant bit of a word):
//   0  tag (32)
//   1  seq (22, bits 31-10) | count (10)
//   2  ack (22) | wnd (10)
//   3  pktNum (32)
//   4  reserved (2) | flags (4, bits 29-26) | heldRows (10, bits 25-16) |
//      ackDelayMs (16)
//   5  inSync (1, bit 31) | codingMode (2, bits 30-29) | reserved (3) |
//      rcvCount (16, bits 25-10) | unaOffset (10)
//   6  echoPktNum (32)
// A writer cuts every field to its width and writes reserved bits as zero; a
// reader ignores them.
//
// A source row starts with a 4-byte big-endian chunk header: the data length
// in bits 31-21 (0-2047), a flag in bit 20 that is always written as 1, and
// zeros; readers use only the length. A row of length 0 is an empty row
// (keepalive, FIN).
#ifndef KYX_LIB_UDPFEC_FEC_FORMAT_H_
#define KYX_LIB_UDPFEC_FEC_FORMAT_H_

#include <cstddef>
#include <cstdint>

inline constexpr size_t kFECMacSize = 16;
inline constexpr size_t kFECHeaderSize = 28;
inline constexpr size_t kFECOverhead = kFECMacSize + kFECHeaderSize;  // 44
inline constexpr size_t kFECChunkHeaderSize = 4;
inline constexpr size_t MAX_PACKET_SIZE = 32768;
// The largest data length a chunk header can carry.
inline constexpr uint32_t kFECMaxChunkLength = 2047;

inline constexpr uint32_t kFECFlagSYN = 1;
inline constexpr uint32_t kFECFlagACK = 2;
inline constexpr uint32_t kFECFlagRST = 4;
inline constexpr uint32_t kFECFlagFIN = 8;

struct FECHeader {
  uint32_t tag;
  uint32_t seq;    // 22 bits
  uint32_t count;  // 10 bits
  uint32_t ack;    // 22 bits
  uint32_t wnd;    // 10 bits
  uint32_t pktNum;
  uint32_t flags;       // 4 bits
  uint32_t heldRows;    // 10 bits
  uint32_t ackDelayMs;  // 16 bits
  uint32_t inSync;      // 1 bit
  uint32_t codingMode;  // 2 bits
  uint32_t rcvCount;    // 16 bits
  uint32_t unaOffset;   // 10 bits
  uint32_t echoPktNum;
};

struct FECChunkHeader {
  uint32_t length;  // data bytes after the chunk header
  uint32_t flag;    // bit 20 as read
  uint32_t zero;    // bits 19-0 as read
};

// Packs `header` into 28 bytes.
void FECHeader_Write(uint8_t* out, const FECHeader* header);
// Unpacks 28 bytes; a length below 28 stops the process.
void FECHeader_Read(const uint8_t* in, size_t length, FECHeader* header);

// Writes the chunk header for `length` data bytes; a length above 2047 stops
// the process (rows are cut to fit by the send matrix).
void FECChunkHeader_Write(uint8_t* out, uint32_t length);
// Reads a chunk header from `available` bytes and sets *headerSize to 4; an
// available length below 4 stops the process.
void FECChunkHeader_Read(const uint8_t* in, size_t available, FECChunkHeader* chunk,
                         size_t* headerSize);

// Sequence arithmetic. Row numbers are 22-bit and compared by their
// difference read as a signed 22-bit number; packet numbers by signed 32-bit
// difference; rcvCount by signed 16-bit difference.
inline constexpr uint32_t kFECSeqMask = (1u << 22) - 1;
inline int32_t FECSeqDiff(uint32_t a, uint32_t b) {
  const uint32_t d = (a - b) & kFECSeqMask;
  return static_cast<int32_t>(d << 10) >> 10;
}
inline bool FECSeqLT(uint32_t a, uint32_t b) {
  return FECSeqDiff(a, b) < 0;
}
inline bool FECSeqLEQ(uint32_t a, uint32_t b) {
  return FECSeqDiff(a, b) <= 0;
}
inline uint32_t FECSeqAdd(uint32_t a, int32_t n) {
  return (a + static_cast<uint32_t>(n)) & kFECSeqMask;
}
inline int32_t FECPktDiff(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}
inline int16_t FECRcvCountDiff(uint32_t a, uint32_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

#endif  // KYX_LIB_UDPFEC_FEC_FORMAT_H_
