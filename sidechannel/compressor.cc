/*
 * Wraps snappy's C block calls behind the Compressor interface, with 32-bit lengths and false, 0
 * or null as the sign of failure. A sender sizes its buffer with MaxCompressedLength and then
 * calls Compress; a receiver asks UncompressedLength and then calls Uncompress. The minimum size
 * is the object's one piece of state, and only Compress looks at it.
 */
#include "sidechannel/compressor.h"

#include <snappy-c.h>

#include <cstdint>

#include "foundation/log.h"

namespace kyx {

Compressor* CompressorFactory::CreateCompressor(uint32_t type, uint32_t minimumSize) {
  if (type != kCompressorSnappy) {
    KYX_LOG(kLogError, "CompressorFactory::CreateCompressor()", "Unsupported compressor [%d]\n",
            static_cast<int>(type));
    return nullptr;
  }
  return new SnappyCompressor(minimumSize);
}

size_t SnappyCompressor::MaxCompressedLength(const uint8_t* /*data*/, uint32_t length) {
  return snappy_max_compressed_length(length);
}

uint32_t SnappyCompressor::UncompressedLength(const uint8_t* data, uint32_t length) {
  size_t result = 0;
  if (data == nullptr ||
      snappy_uncompressed_length(reinterpret_cast<const char*>(data), length, &result) !=
          SNAPPY_OK ||
      result > UINT32_MAX) {
    return 0;
  }
  return static_cast<uint32_t>(result);
}

bool SnappyCompressor::Compress(const uint8_t* input, uint32_t length, uint8_t* output,
                                uint32_t* size, double* ratio) {
  // The full worst-case room is demanded even for data that would shrink well. *size is rewritten
  // only on success, so a refused caller still holds its capacity there.
  if (input == nullptr || output == nullptr || size == nullptr || length == 0 ||
      length < minimumSize_ || *size < MaxCompressedLength(input, length)) {
    return false;
  }
  size_t out = *size;
  if (snappy_compress(reinterpret_cast<const char*>(input), length, reinterpret_cast<char*>(output),
                      &out) != SNAPPY_OK) {
    return false;
  }
  *size = static_cast<uint32_t>(out);
  if (ratio != nullptr) *ratio = static_cast<double>(out) / length;
  return true;
}

bool SnappyCompressor::Uncompress(const uint8_t* input, uint32_t length, uint8_t* output,
                                  uint32_t* capacity) {
  if (input == nullptr || output == nullptr || capacity == nullptr) return false;
  // The block's claimed size is checked against the capacity before snappy
  // writes anything; a claim beyond 32 bits gives 0 and never fits.
  const uint32_t needed = UncompressedLength(input, length);
  // A needed size of 0 is ambiguous, since a bad block and a valid block of nothing both give it.
  // Asking snappy again separates them: the one-byte block 0x00 claims 0 bytes and goes on, while
  // an unreadable length stops here.
  if (needed == 0 && length > 0) {
    size_t claimed = 0;
    if (snappy_uncompressed_length(reinterpret_cast<const char*>(input), length, &claimed) !=
            SNAPPY_OK ||
        claimed != 0) {
      return false;
    }
  }
  if (*capacity < needed) return false;
  size_t out = *capacity;
  return snappy_uncompress(reinterpret_cast<const char*>(input), length,
                           reinterpret_cast<char*>(output), &out) == SNAPPY_OK;
}

}  // namespace kyx
