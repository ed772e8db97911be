// Bytes from a peer as a snappy block: the length query and Uncompress
// never crash, never write past the capacity and never allocate for a
// claimed length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sidechannel/compressor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kyx::SnappyCompressor compressor(128);
  const uint32_t length = static_cast<uint32_t>(size);
  const uint32_t claimed = compressor.UncompressedLength(data, length);
  // A capacity that is at most 64 KiB, whatever the block claims.
  std::vector<uint8_t> output(claimed < 65536 ? claimed + 1 : 65536);
  uint32_t capacity = static_cast<uint32_t>(output.size());
  const bool ok = compressor.Uncompress(data, length, output.data(), &capacity);
  if (capacity != output.size()) abort();
  if (ok && claimed > output.size()) abort();
  return 0;
}
