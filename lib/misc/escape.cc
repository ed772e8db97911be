/*
 * Replaces marked bytes by a prefix and two hexadecimal digits, and turns such sequences back into
 * bytes. Both directions collect unchanged runs and replacements in a DynBuf that is enlarged up
 * front to an upper bound of the result, so the appends never have to move the text. Finish then
 * adds the NUL and hands the storage to the caller; failures before that destroy the buffer and
 * return null.
 */
#include "lib/misc/escape.h"

#include <cstdint>
#include <cstring>

#include "lib/misc/dynbuf.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char* Finish(DynBuf* b, size_t* sizeOut) {
  if (!DynBuf_Append(b, "", 1)) {
    DynBuf_Destroy(b);
    return nullptr;
  }
  // The used size counts the NUL just appended, so the reported length is one less.
  if (sizeOut != nullptr) *sizeOut = b->size - 1;
  return static_cast<char*>(DynBuf_Detach(b));
}

char* EscapeWith(const char* prefix, size_t prefixLength, const int32_t* bytesToEsc,
                 const void* bufIn, size_t sizeIn, size_t* sizeOut) {
  const auto* in = static_cast<const unsigned char*>(bufIn);
  size_t marked = 0;
  for (size_t i = 0; i < sizeIn; ++i) marked += bytesToEsc[in[i]] != 0 ? 1 : 0;
  // Dividing instead of multiplying keeps the check itself from overflowing.
  if (marked > (SIZE_MAX - sizeIn - 1) / (prefixLength + 2)) return nullptr;
  DynBuf b;
  DynBuf_Init(&b);
  // The bound counts marked bytes twice, once in sizeIn: for 5 bytes with 2 marked and a one-byte
  // prefix it asks for 5 + 2 * 3 + 1 = 12, while the result takes 10.
  if (!DynBuf_Enlarge(&b, sizeIn + marked * (prefixLength + 2) + 1)) return nullptr;
  size_t runStart = 0;
  for (size_t i = 0; i < sizeIn; ++i) {
    if (bytesToEsc[in[i]] == 0) continue;
    char hex[2] = {kHexDigits[in[i] >> 4], kHexDigits[in[i] & 0xF]};
    if (!DynBuf_Append(&b, in + runStart, i - runStart) ||
        !DynBuf_Append(&b, prefix, prefixLength) || !DynBuf_Append(&b, hex, 2)) {
      DynBuf_Destroy(&b);
      return nullptr;
    }
    runStart = i + 1;
  }
  if (!DynBuf_Append(&b, in + runStart, sizeIn - runStart)) {
    DynBuf_Destroy(&b);
    return nullptr;
  }
  return Finish(&b, sizeOut);
}

}  // namespace

char* Escape_Do(char escByte, const int32_t* bytesToEsc, const void* bufIn, size_t sizeIn,
                size_t* sizeOut) {
  // A single char has no NUL after it, so its length is passed explicitly.
  return EscapeWith(&escByte, 1, bytesToEsc, bufIn, sizeIn, sizeOut);
}

char* Escape_DoString(const char* escStr, const int32_t* bytesToEsc, const void* bufIn,
                      size_t sizeIn, size_t* sizeOut) {
  return EscapeWith(escStr, strlen(escStr), bytesToEsc, bufIn, sizeIn, sizeOut);
}

char* Escape_Undo(char escByte, const void* bufIn, size_t sizeIn, size_t* sizeOut) {
  const auto* in = static_cast<const unsigned char*>(bufIn);
  // sizeIn + 1 would wrap to 0.
  if (sizeIn == SIZE_MAX) return nullptr;
  DynBuf b;
  DynBuf_Init(&b);
  // Undoing only shrinks the text.
  if (!DynBuf_Enlarge(&b, sizeIn + 1)) return nullptr;
  // State 0 looks for the escape byte, 1 expects the first digit and 2 the second. A byte that
  // breaks a sequence is not looked at again as a possible start, so "||41" stays unchanged.
  int state = 0;
  int high = 0;
  size_t runStart = 0;  // bytes [runStart, i) are copied as they are
  for (size_t i = 0; i < sizeIn; ++i) {
    unsigned char c = in[i];
    switch (state) {
      case 0:
        if (c == static_cast<unsigned char>(escByte)) state = 1;
        break;
      case 1:
        high = HexValue(c);
        state = high >= 0 ? 2 : 0;
        break;
      default: {
        int low = HexValue(c);
        state = 0;
        if (low >= 0) {
          // The three bytes i-2..i become one.
          auto value = static_cast<unsigned char>(high * 16 + low);
          if (!DynBuf_Append(&b, in + runStart, i - 2 - runStart) ||
              !DynBuf_Append(&b, &value, 1)) {
            DynBuf_Destroy(&b);
            return nullptr;
          }
          runStart = i + 1;
        }
        break;
      }
    }
  }
  if (!DynBuf_Append(&b, in + runStart, sizeIn - runStart)) {
    DynBuf_Destroy(&b);
    return nullptr;
  }
  return Finish(&b, sizeOut);
}
