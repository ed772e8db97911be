// The character-set table behind StringEncoding (internal to lib/unicode and
// lib/misc's code-set conversion).
#ifndef KYX_LIB_UNICODE_UNICODE_ENCODINGS_H_
#define KYX_LIB_UNICODE_UNICODE_ENCODINGS_H_

#include <cstdint>

#include "lib/unicode/unicode.h"

inline constexpr int kUnicodeEncodingRows = 325;
inline constexpr int kUnicodeEncodingMaxNames = 20;
inline constexpr uint32_t kUnicodeNoCodePage = 0xFFFFFFFFu;

struct UnicodeEncodingRow {
  int32_t mibNumber;     // IANA MIB number, -1 when the set has none
  uint32_t winCodePage;  // Windows code page, kUnicodeNoCodePage when none
  StringEncoding encoding;
  bool supported;
  int32_t preferredName;                            // index into names
  const char* names[kUnicodeEncodingMaxNames + 1];  // IANA name first; null-terminated
};

extern const UnicodeEncodingRow kUnicodeEncodingTable[kUnicodeEncodingRows];

#endif  // KYX_LIB_UNICODE_UNICODE_ENCODINGS_H_
