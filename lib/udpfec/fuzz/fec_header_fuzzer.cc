// Any 28 bytes read as a header, written back and read again give the same
// record, and no field exceeds its width; any 4 bytes read as a chunk header
// give a length of at most 2047.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/udpfec/fec_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= kFECHeaderSize) {
    FECHeader a, b;
    FECHeader_Read(data, size, &a);
    uint8_t out[kFECHeaderSize];
    FECHeader_Write(out, &a);
    FECHeader_Read(out, sizeof(out), &b);
    if (memcmp(&a, &b, sizeof(a)) != 0) abort();
    if (a.seq >> 22 || a.count >> 10 || a.ack >> 22 || a.wnd >> 10 || a.flags >> 4 ||
        a.heldRows >> 10 || a.ackDelayMs >> 16 || a.inSync >> 1 || a.codingMode >> 2 ||
        a.rcvCount >> 16 || a.unaOffset >> 10) {
      abort();
    }
  }
  if (size >= kFECChunkHeaderSize) {
    FECChunkHeader chunk;
    size_t headerSize;
    FECChunkHeader_Read(data + size - 4, 4, &chunk, &headerSize);
    if (chunk.length > kFECMaxChunkLength || headerSize != 4) abort();
  }
  return 0;
}
