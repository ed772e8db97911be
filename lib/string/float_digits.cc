/*
 * Turns a double into bare decimal digits plus a decimal position. std::to_chars does the
 * rounding; the text it writes is then compacted in the same buffer by dropping the point, the
 * exponent and the zeros that carry no digit. That buffer is the caller's scratch or a malloc'd
 * block, and owned tells the caller which. On failure a malloc'd block is released and *out stays
 * untouched.
 */
#include "lib/string/float_digits.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

// Beyond this many digits a request fails (the text could not be returned
// within the engine's 2147483647-byte limit in any useful time anyway).
constexpr int kMaxDigits = 1 << 24;
constexpr size_t kMinBuffer = 349;

// The caller's scratch when it is large enough, else a new buffer.
char* Allocate(size_t n, char* scratch, size_t scratchSize, bool* owned) {
  if (scratch != nullptr && n <= scratchSize) {
    *owned = false;
    return scratch;
  }
  *owned = true;
  return static_cast<char*>(malloc(n < kMinBuffer ? kMinBuffer : n));
}

void Release(char* text, bool owned) {
  if (owned) free(text);
}

size_t StripTrailingZeros(const char* digits, size_t n) {
  while (n > 0 && digits[n - 1] == '0') --n;
  return n;
}

}  // namespace

bool FloatDigits_Significant(double value, int ndigits, char* scratch, size_t scratchSize,
                             FloatDigits* out) {
  if (ndigits < 1 || ndigits > kMaxDigits) return false;
  // The 16 spare bytes cover the point, an exponent of up to five characters such as e-324, and
  // the NUL.
  size_t capacity = static_cast<size_t>(ndigits) + 16;
  bool owned;
  char* text = Allocate(capacity, scratch, scratchSize, &owned);
  if (text == nullptr) return false;
  // The precision counts digits after the first, hence ndigits - 1. 12345.678 with 3 digits gives
  // 1.23e+04: digits 123, exponent 4, position 5.
  auto r = std::to_chars(text, text + capacity, value, std::chars_format::scientific, ndigits - 1);
  if (r.ec != std::errc()) {
    Release(text, owned);
    return false;
  }
  // text is d[.ddd]e±XX: gather the digits in place.
  size_t n = 0;
  const char* p = text;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') text[n++] = *p;
  }
  int exponent = 0;
  // std::from_chars accepts a minus but not a plus, so the plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
  text[n] = '\0';
  n = StripTrailingZeros(text, n);
  if (n == 0) {
    text[0] = '0';
    n = 1;
    exponent = 0;
  }
  text[n] = '\0';
  out->owned = owned;
  out->digits = text;
  out->count = n;
  out->decimalPosition = exponent + 1;
  return true;
}

bool FloatDigits_Fixed(double value, int ndecimals, char* scratch, size_t scratchSize,
                       FloatDigits* out) {
  if (ndecimals < 0 || ndecimals > kMaxDigits) return false;
  size_t capacity = static_cast<size_t>(ndecimals) + 330;  // 309 integer digits at most
  bool owned;
  char* text = Allocate(capacity, scratch, scratchSize, &owned);
  if (text == nullptr) return false;
  auto r = std::to_chars(text, text + capacity, value, std::chars_format::fixed, ndecimals);
  if (r.ec != std::errc()) {
    Release(text, owned);
    return false;
  }
  size_t length = static_cast<size_t>(r.ptr - text);
  const char* point = static_cast<const char*>(memchr(text, '.', length));
  size_t intLength = point != nullptr ? static_cast<size_t>(point - text) : length;
  size_t n = 0;
  int position;
  if (intLength == 1 && text[0] == '0') {
    // Below 1: skip the zeros after the point.
    size_t i = 2;
    while (i < length && text[i] == '0') ++i;
    // Everything was rounded away, as with 0.001 at 2 decimals. With no decimals the text is just
    // "0", and i = 2 is already past its end.
    if (i >= length) {
      out->owned = owned;
      out->digits = text;
      text[0] = '\0';
      out->count = 0;
      out->decimalPosition = -ndecimals;
      return true;
    }
    // 0.00123 at 5 decimals has two zeros after the point: position -2, digits 123.
    position = -static_cast<int>(i - 2);
    memmove(text, text + i, length - i);
    n = length - i;
  } else {
    position = static_cast<int>(intLength);
    for (size_t i = 0; i < length; ++i) {
      if (text[i] != '.') text[n++] = text[i];
    }
  }
  // Zeros before the point go too: 100.00 becomes the digit 1 at position 3.
  n = StripTrailingZeros(text, n);
  text[n] = '\0';
  out->owned = owned;
  out->digits = text;
  out->count = n;
  out->decimalPosition = position;
  return true;
}
