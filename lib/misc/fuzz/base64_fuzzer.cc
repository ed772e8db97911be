// Fuzzes the Base64 encoder with every input and destination size: it never
// writes past the destination, refuses exactly when the text and its NUL do
// not fit, and its text decodes back to the input (checked with a decoder
// of this file).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/misc/base64.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::vector<uint8_t> Decode(const char* text, size_t length) {
  std::vector<uint8_t> out;
  Check(length % 4 == 0);
  for (size_t i = 0; i < length; i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      if (text[i + j] == '=') {
        Check(i + 4 == length && j >= 2);
        v[j] = 0;
        ++pad;
      } else {
        Check(pad == 0);
        v[j] = Value(text[i + j]);
        Check(v[j] >= 0);
      }
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the destination size around the exact need.
  size_t payload = size - 1;
  size_t need = (payload + 2) / 3 * 4 + 1;
  size_t dstMax = need + static_cast<size_t>(data[0] % 8) - 4;
  if (data[0] % 8 < 4 && need < 4) dstMax = data[0] % 2;
  std::vector<char> dst(dstMax + 1, '\x55');  // one guard byte
  size_t length = 12345;
  bool ok = Base64_Encode(data + 1, payload, dst.data(), dstMax, &length);
  Check(ok == (dstMax >= need));
  Check(dst[dstMax] == '\x55');
  if (!ok) {
    Check(length == 0);
    return 0;
  }
  Check(length == need - 1 && dst[length] == '\0');
  std::vector<uint8_t> back = Decode(dst.data(), length);
  Check(back.size() == payload && (payload == 0 || memcmp(back.data(), data + 1, payload) == 0));
  return 0;
}
