// Building internal strings from buffers in other encodings and exporting
// them again.

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/misc/codeset.h"
#include "lib/misc/escape.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/unicode/unicode.h"

namespace {

// The byte length of a buffer up to its terminator, a zero unit of the
// encoding's size.
size_t LengthInBytes(const void* buffer, StringEncoding encoding) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t unit = 1;
  // Both range tests rely on the UTF-16 numbers (1 to 3) and the UTF-32 numbers (4 to 6) being
  // contiguous.
  if (encoding >= STRING_ENCODING_UTF16_LE && encoding <= STRING_ENCODING_UTF16) unit = 2;
  if (encoding >= STRING_ENCODING_UTF32_LE && encoding <= STRING_ENCODING_UTF32) unit = 4;
  size_t n = 0;
  // Steps by whole units, so a zero byte inside a character does not end the text: the UTF-16LE
  // bytes 41 00 42 00 00 00 give 4. The buffer must hold a zero unit at a multiple of the unit
  // size, or the scan runs past its end.
  for (;;) {
    bool zero = true;
    for (size_t i = 0; i < unit; ++i) {
      if (p[n + i] != 0) zero = false;
    }
    if (zero) return n;
    n += unit;
  }
}

// Bytes shown escaped in the log: controls, the backslash and everything
// from 0x7F.
struct MessageEscapes {
  int32_t marks[256];
  MessageEscapes() {
    // The backslash is marked because escapes start with one; left alone, a literal backslash in
    // the input could be taken for an escaped byte.
    for (int b = 0; b < 256; ++b) marks[b] = (b < 0x20 || b == '\\' || b >= 0x7F) ? 1 : 0;
  }
};

}  // namespace

char* Unicode_AllocWithLength(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding) {
  if (buffer == nullptr) return nullptr;
  // DEFAULT must be resolved first, since both the terminator width and the name below depend on
  // the actual encoding.
  encoding = Unicode_ResolveEncoding(encoding);
  size_t length =
      lengthInBytes < 0 ? LengthInBytes(buffer, encoding) : static_cast<size_t>(lengthInBytes);
  // Unicode_EncodingEnumToName stops the process on a number it does not know. The check keeps
  // such input on the path below, where the buffer is logged before the stop.
  const char* name =
      Unicode_IsEncodingValid(encoding) ? Unicode_EncodingEnumToName(encoding) : "unknown";
  char* out = nullptr;
  if (Unicode_IsEncodingValid(encoding) &&
      CodeSet_GenericToGeneric(name, static_cast<const char*>(buffer), length, "UTF-8",
                               CSGTG_TRANSLIT, &out, nullptr)) {
    return out;
  }
  // Built on the first failed conversion and then kept; successful calls return before reaching
  // it.
  static const MessageEscapes escapes;
  char* escaped = Escape_DoString("\\x", escapes.marks, buffer, length, nullptr);
  TOVA_Log("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
           "Unicode_AllocWithLength", escaped != nullptr ? escaped : "(couldn't escape bytes)",
           name);
  free(escaped);
  PANIC();
}

void* Unicode_AllocInEncoding(const char* str, StringEncoding encoding) {
  if (str == nullptr) return nullptr;
  size_t length = strlen(str);
  // The switch compares concrete numbers. If the current code page is unknown, the result is
  // negative and lands in the default case, which returns null.
  encoding = Unicode_ResolveEncoding(encoding);
  switch (encoding) {
    case STRING_ENCODING_UTF8:
      return Util_SafeStrdup(str);
    case STRING_ENCODING_UTF16_LE: {
      char* out = nullptr;
      if (!CodeSet_Utf8ToUtf16le(str, length, &out, nullptr)) NOT_IMPLEMENTED();
      return out;
    }
    // UTF-8 text whose bytes are all below 0x80 is already US-ASCII, so a plain copy is enough.
    case STRING_ENCODING_US_ASCII:
      for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(str[i]) >= 0x80) return nullptr;
      }
      return Util_SafeStrdup(str);
    default: {
      if (!Unicode_IsEncodingValid(encoding)) return nullptr;
      char* out = nullptr;
      if (!CodeSet_GenericToGeneric("UTF-8", str, length, Unicode_EncodingEnumToName(encoding),
                                    CSGTG_NORMAL, &out, nullptr)) {
        return nullptr;
      }
      return out;
    }
  }
}

bool Unicode_CopyToBuffer(void* dest, const char* str, size_t maxLengthInBytes, size_t* retLength,
                          StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  size_t length = strlen(str);
  size_t kept = 0;
  bool whole = false;
  auto* out = static_cast<char*>(dest);
  switch (encoding) {
    case STRING_ENCODING_UTF16_LE: {
      VERIFY(maxLengthInBytes >= 2);
      char* wide = nullptr;
      size_t wideLength = 0;
      if (!CodeSet_Utf8ToUtf16le(str, length, &wide, &wideLength)) NOT_IMPLEMENTED();
      // Two bytes are kept back for the terminator. The VERIFY above matters here, as the unsigned
      // subtraction would wrap for a size below 2.
      kept = wideLength < maxLengthInBytes - 2 ? wideLength : maxLengthInBytes - 2;
      kept &= ~size_t{1};  // whole units only
      if (kept >= 2) {
        auto lastUnit = static_cast<uint16_t>(static_cast<unsigned char>(wide[kept - 2]) |
                                              (static_cast<unsigned char>(wide[kept - 1]) << 8));
        // A high surrogate at the cut has lost its partner and is dropped. Take "A" followed by
        // U+1F600, 6 bytes in UTF-16LE, and a 7-byte dest: kept goes from 5 to 4 by rounding, the
        // last unit is 0xD83D, and kept becomes 2, leaving just "A". When nothing was cut, the
        // text stays as it is.
        if (kept < wideLength && lastUnit >= 0xD800 && lastUnit <= 0xDBFF) kept -= 2;
      }
      memcpy(out, wide, kept);
      out[kept] = 0;
      out[kept + 1] = 0;
      // Compared after all trimming, so a dropped surrogate also counts as a cut.
      whole = kept == wideLength;
      free(wide);
      break;
    }
    case STRING_ENCODING_UTF8: {
      VERIFY(maxLengthInBytes >= 1);
      kept = length < maxLengthInBytes - 1 ? length : maxLengthInBytes - 1;
      // Needed only when bytes are lost, because a plain byte limit could fall inside a multi-byte
      // character.
      if (kept < length) kept = StrUtf8CutPosition(str, kept);
      memcpy(out, str, kept);
      out[kept] = '\0';
      whole = kept == length;
      break;
    }
    case STRING_ENCODING_US_ASCII: {
      VERIFY(maxLengthInBytes >= 1);
      // The whole text is checked before the copy, so a byte from 0x80 is refused even if it lies
      // beyond the part that would fit.
      for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(str[i]) >= 0x80) {
          if (retLength != nullptr) *retLength = 0;
          return false;
        }
      }
      kept = length < maxLengthInBytes - 1 ? length : maxLengthInBytes - 1;
      memcpy(out, str, kept);
      out[kept] = '\0';
      whole = kept == length;
      break;
    }
    default: {
      VERIFY(maxLengthInBytes >= 1);
      char* converted = nullptr;
      size_t convertedLength = 0;
      if (!Unicode_IsEncodingValid(encoding) ||
          !CodeSet_GenericToGeneric("UTF-8", str, length, Unicode_EncodingEnumToName(encoding),
                                    CSGTG_NORMAL, &converted, &convertedLength)) {
        if (retLength != nullptr) *retLength = 0;
        return false;
      }
      kept = convertedLength < maxLengthInBytes - 1 ? convertedLength : maxLengthInBytes - 1;
      memcpy(out, converted, kept);
      out[kept] = '\0';
      whole = kept == convertedLength;
      free(converted);
      break;
    }
  }
  if (retLength != nullptr) *retLength = kept;
  return whole;
}

bool Unicode_IsBufferValid(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding) {
  if (buffer == nullptr) return true;
  encoding = Unicode_ResolveEncoding(encoding);
  const auto* p = static_cast<const char*>(buffer);
  // UTF-8 goes to the library's own checker; the other encodings first need a byte length, found
  // by scanning for a terminator when none is given.
  if (encoding == STRING_ENCODING_UTF8) {
    return lengthInBytes < 0 ? UTF8IsValid(p)
                             : UTF8IsValidWithLength(p, static_cast<size_t>(lengthInBytes));
  }
  size_t length =
      lengthInBytes < 0 ? LengthInBytes(buffer, encoding) : static_cast<size_t>(lengthInBytes);
  if (encoding == STRING_ENCODING_US_ASCII) {
    for (size_t i = 0; i < length; ++i) {
      if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    }
    return true;
  }
  // Must come before the name lookup below, which stops the process on an unknown number.
  if (!Unicode_IsEncodingValid(encoding)) return false;
  return CodeSet_Validate(p, length, Unicode_EncodingEnumToName(encoding));
}

char* Unicode_Duplicate(const char* str) {
  return Util_SafeStrdup(str);
}

char* Unicode_Format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* out = Str_Vasprintf(nullptr, format, ap);
  va_end(ap);
  return out;
}

// Builds the result pairwise: "a", "b", "c" goes through "ab" to "abc". Each round copies
// everything gathered so far, so the cost grows with the number of parts.
char* Unicode_Join(const char* first, ...) {
  if (first == nullptr) return nullptr;
  char* result = Util_SafeStrdup(first);
  va_list ap;
  va_start(ap, first);
  // The null pointer is the only end mark; without it va_arg would read past the arguments passed.
  for (const char* next = va_arg(ap, const char*); next != nullptr;
       next = va_arg(ap, const char*)) {
    // The texts are passed as arguments, not as the format, so percent signs in them stay literal.
    char* joined = Unicode_Format("%s%s", result, next);
    // The old string is an input of the format call and can go only after it. Freeing it before
    // the null check also covers the failure path.
    free(result);
    if (joined == nullptr) {
      va_end(ap);
      return nullptr;
    }
    result = joined;
  }
  va_end(ap);
  return result;
}
