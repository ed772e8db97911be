/*
 * Packs and unpacks the datagram header and the chunk header in front of a source row. Both
 * directions build 32-bit words and move them byte by byte, so the result does not depend on the
 * byte order or alignment rules of the machine. Too short an input or too long a chunk stops the
 * process, while an oversized header field is cut to its width.
 */
#include "lib/udpfec/fec_format.h"

#include "lib/misc/panic.h"

namespace {

inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Width 32 is a case of its own because shifting a 32-bit value by 32 is undefined; 0 - 1 then
// gives a mask of all ones. With width 10 the mask is 1023, so 1024 becomes 0.
inline uint32_t Bits(uint32_t v, int width) {
  return v & ((width == 32 ? 0u : 1u << width) - 1);
}

}  // namespace

void FECHeader_Write(uint8_t* out, const FECHeader* h) {
  Put32(out + 0, h->tag);
  Put32(out + 4, Bits(h->seq, 22) << 10 | Bits(h->count, 10));
  Put32(out + 8, Bits(h->ack, 22) << 10 | Bits(h->wnd, 10));
  Put32(out + 12, h->pktNum);
  Put32(out + 16, Bits(h->flags, 4) << 26 | Bits(h->heldRows, 10) << 16 | Bits(h->ackDelayMs, 16));
  Put32(out + 20, Bits(h->inSync, 1) << 31 | Bits(h->codingMode, 2) << 29 |
                      Bits(h->rcvCount, 16) << 10 | Bits(h->unaOffset, 10));
  Put32(out + 24, h->echoPktNum);
}

void FECHeader_Read(const uint8_t* in, size_t length, FECHeader* h) {
  VERIFY(length >= kFECHeaderSize);
  const uint32_t w1 = Get32(in + 4), w2 = Get32(in + 8), w4 = Get32(in + 16), w5 = Get32(in + 20);
  h->tag = Get32(in);
  h->seq = w1 >> 10;
  h->count = Bits(w1, 10);
  h->ack = w2 >> 10;
  h->wnd = Bits(w2, 10);
  h->pktNum = Get32(in + 12);
  h->flags = Bits(w4 >> 26, 4);
  h->heldRows = Bits(w4 >> 16, 10);
  h->ackDelayMs = Bits(w4, 16);
  h->inSync = w5 >> 31;
  h->codingMode = Bits(w5 >> 29, 2);
  h->rcvCount = Bits(w5 >> 10, 16);
  h->unaOffset = Bits(w5, 10);
  h->echoPktNum = Get32(in + 24);
}

void FECChunkHeader_Write(uint8_t* out, uint32_t length) {
  // Without this check 2048 << 21 would overflow to 0 and be read back as an empty row.
  VERIFY(length <= kFECMaxChunkLength);
  Put32(out, length << 21 | 1u << 20);
}

void FECChunkHeader_Read(const uint8_t* in, size_t available, FECChunkHeader* chunk,
                         size_t* headerSize) {
  VERIFY(available >= kFECChunkHeaderSize);
  const uint32_t w = Get32(in);
  chunk->length = w >> 21;
  chunk->flag = (w >> 20) & 1;
  chunk->zero = Bits(w, 20);
  *headerSize = kFECChunkHeaderSize;
}
