#include "lib/misc/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two characters, so a group of 3 bytes takes two
// lookups.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs() {
    for (int v = 0; v < 4096; ++v) {
      pairs[v][0] = kAlphabet[v >> 6];
      pairs[v][1] = kAlphabet[v & 63];
    }
  }
};
constexpr PairTable kPairs;

}  // namespace

bool Base64_Encode(const uint8_t* src, size_t srcLength, char* dst, size_t dstMax,
                   size_t* dstLength) {
  // ceil(srcLength / 3) groups of 4 characters and the NUL must fit; written
  // so that no step can overflow.
  size_t groups = srcLength / 3 + (srcLength % 3 != 0 ? 1 : 0);
  if (dstMax == 0 || groups > (dstMax - 1) / 4) {
    if (dstLength != nullptr) *dstLength = 0;
    return false;
  }
  char* out = dst;
  size_t i = 0;
  for (; i + 3 <= srcLength; i += 3) {
    uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    const char* high = kPairs.pairs[v >> 12];
    const char* low = kPairs.pairs[v & 0xFFF];
    out[0] = high[0];
    out[1] = high[1];
    out[2] = low[0];
    out[3] = low[1];
    out += 4;
  }
  size_t rest = srcLength - i;
  if (rest == 1) {
    uint32_t v = uint32_t{src[i]} << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
    out += 4;
  } else if (rest == 2) {
    uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
    out += 4;
  }
  *out = '\0';
  if (dstLength != nullptr) *dstLength = static_cast<size_t>(out - dst);
  return true;
}
