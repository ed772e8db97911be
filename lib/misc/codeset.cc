/*
 * Converts text between named encodings and hands the result out in a DynBuf or a new buffer.
 * Conversions by name look up both encodings and let Convert pick a route, which goes through
 * UTF-16LE when the current code page meets UTF-8. The fixed pairs skip the lookup and share
 * ConvertToNewBuffer, which adds the terminating zeros. UTF-8 decoding stands apart:
 * CodeSet_GetUtf8 checks one character, and the length and UTF-32 functions walk a text with it.
 */
#include "lib/misc/codeset.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/misc/codepage.h"
#include "lib/misc/codeset_unicode.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/unicode/unicode.h"

namespace {

// Counted in UTF-16 units without the terminator: a path of 259 units passes, one of 260 is
// refused.
constexpr size_t kMaxShortPath = 260;

// A growable buffer that frees its storage unless handed on.
class ScopedDynBuf {
 public:
  ScopedDynBuf() { DynBuf_Init(&b_); }
  // This also runs after DynBuf_Detach, so it relies on Detach leaving the buffer without storage.
  ~ScopedDynBuf() { DynBuf_Destroy(&b_); }
  // A copy would share the storage, and both destructors would free it.
  ScopedDynBuf(const ScopedDynBuf&) = delete;
  ScopedDynBuf& operator=(const ScopedDynBuf&) = delete;
  DynBuf* get() { return &b_; }

 private:
  DynBuf b_;
};

// A byte-swapped copy of UTF-16BE (an odd size fails).
bool SwapUtf16(const char* in, size_t size, DynBuf* out) {
  if (size % 2 != 0) return false;
  if (!DynBuf_Enlarge(out, size)) return false;
  for (size_t i = 0; i < size; i += 2) {
    out->data[i] = in[i + 1];
    out->data[i + 1] = in[i];
  }
  out->size = size;
  return true;
}

// The conversion itself, into an empty buffer.
bool Convert(StringEncoding from, const char* in, size_t size, StringEncoding to, uint32_t flags,
             DynBuf* out) {
  StringEncoding current = Unicode_GetCurrentEncoding();
  uint32_t codePage = CodePage_Current();
  // The check is a trial conversion into scratch whose output is thrown away; only the verdict
  // counts. The current encoding is tested first, so its own code page decides even when it is
  // also one of the encodings named below.
  if (from == to) {
    // Equal encodings: check, then copy unchanged.
    ScopedDynBuf scratch;
    bool valid;
    if (from == current) {
      valid = CodePage_ToUtf16le(codePage, in, size, scratch.get());
    } else if (from == STRING_ENCODING_UTF8) {
      valid = CodeSetUtf8ToUtf16le(in, size, scratch.get());
    } else if (from == STRING_ENCODING_UTF16_LE) {
      valid = CodeSetUtf16leToUtf8(in, size, scratch.get());
    } else if (from == STRING_ENCODING_UTF16_BE) {
      ScopedDynBuf swapped;
      // Swapping keeps the length, so size still fits the swapped copy. The && keeps the second
      // step from reading it when the swap failed.
      valid = SwapUtf16(in, size, swapped.get()) &&
              CodeSetUtf16leToUtf8(swapped.get()->data, size, scratch.get());
    } else if (from == STRING_ENCODING_US_ASCII) {
      valid = true;
      for (size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(in[i]) >= 0x80) valid = false;
      }
    } else {
      valid = true;
    }
    return valid && DynBuf_Append(out, in, size);
  }
  // A target not handled in this block falls through. If the current encoding is UTF-8, a request
  // for US-ASCII still reaches the UTF-8 block below.
  if (from == current) {
    if (to == STRING_ENCODING_UTF8) {
      ScopedDynBuf wide;
      return CodePage_ToUtf16le(codePage, in, size, wide.get()) &&
             CodeSetUtf16leToUtf8(wide.get()->data, wide.get()->size, out);
    }
    if (to == STRING_ENCODING_UTF16_LE) return CodePage_ToUtf16le(codePage, in, size, out);
  }
  if (from == STRING_ENCODING_UTF16_LE) {
    if (to == current) return CodePage_FromUtf16le(codePage, in, size, out);
    if (to == STRING_ENCODING_UTF8) return CodeSetUtf16leToUtf8(in, size, out);
  }
  if (from == STRING_ENCODING_UTF8) {
    if (to == current) {
      // The code-page functions speak only UTF-16LE, so UTF-8 takes two steps with a temporary
      // buffer between them.
      ScopedDynBuf wide;
      return CodeSetUtf8ToUtf16le(in, size, wide.get()) &&
             CodePage_FromUtf16le(codePage, wide.get()->data, wide.get()->size, out);
    }
    if (to == STRING_ENCODING_UTF16_LE) return CodeSetUtf8ToUtf16le(in, size, out);
    if (to == STRING_ENCODING_US_ASCII) return CodeSetUtf8ToAscii(in, size, flags, out);
  }
  if (from == STRING_ENCODING_UTF16_BE) {
    ScopedDynBuf swapped;
    if (to == current) {
      return SwapUtf16(in, size, swapped.get()) &&
             CodePage_FromUtf16le(codePage, swapped.get()->data, size, out);
    }
    if (to == STRING_ENCODING_UTF8) {
      return SwapUtf16(in, size, swapped.get()) &&
             CodeSetUtf16leToUtf8(swapped.get()->data, size, out);
    }
  }
  if (from == STRING_ENCODING_US_ASCII && to == STRING_ENCODING_UTF8) {
    return CodeSetAsciiToUtf8(in, size, flags, out);
  }
  if (from == STRING_ENCODING_ISO_8859_1 && to == STRING_ENCODING_UTF8) {
    return CodeSetLatin1ToUtf8(in, size, out);
  }
  // A pair without a branch ends here, for example UTF-16LE to UTF-16BE.
  return false;
}

// Runs one conversion into a new buffer, appends `zeros` zero bytes, trims
// it and hands it out.
bool ConvertToNewBuffer(bool (*convert)(const char*, size_t, DynBuf*), const char* in, size_t size,
                        size_t zeros, char** bufOut, size_t* sizeOut) {
  // The caller's pointers are written only after conversion, zeros and trim have all succeeded; on
  // failure the scoped buffer frees the partial result. zeros may be at most 4, the length of
  // kZeros.
  ScopedDynBuf db;
  static const char kZeros[4] = {0, 0, 0, 0};
  if (!convert(in, size, db.get()) || !DynBuf_Append(db.get(), kZeros, zeros) ||
      !DynBuf_Trim(db.get())) {
    return false;
  }
  // The size is read before Detach takes the storage away. For "ab" to UTF-16LE the buffer holds 4
  // + 2 bytes and 4 is reported.
  if (sizeOut != nullptr) *sizeOut = db.get()->size - zeros;
  *bufOut = static_cast<char*>(DynBuf_Detach(db.get()));
  return true;
}

// Looks up the code page itself, so that it has the three-parameter form ConvertToNewBuffer calls.
bool Utf8ToCurrent(const char* in, size_t size, DynBuf* db) {
  ScopedDynBuf wide;
  return CodeSetUtf8ToUtf16le(in, size, wide.get()) &&
         CodePage_FromUtf16le(CodePage_Current(), wide.get()->data, wide.get()->size, db);
}

bool Utf16leToCurrent(const char* in, size_t size, DynBuf* db) {
  return CodePage_FromUtf16le(CodePage_Current(), in, size, db);
}

}  // namespace

// The lead byte fixes the length and the smallest code point allowed for it, and each continuation
// byte adds six bits. E2 82 AC starts with 0x2, grows to 0x82 and ends as 0x20AC. *uchar is
// written only on success.
int CodeSet_GetUtf8(const char* string, const char* end, uint32_t* uchar) {
  const auto* p = reinterpret_cast<const unsigned char*>(string);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  if (p >= e) return 0;
  uint32_t c = *p;
  if (c < 0x80) {
    if (uchar != nullptr) *uchar = c;
    return 1;
  }
  int n;
  uint32_t minimum;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. Leads from
  // F5 up would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    c &= 0x1F;
    minimum = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    c &= 0x0F;
    minimum = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    c &= 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  // Comparing the distance avoids forming a pointer beyond the end of the buffer.
  if (e - p < n) return 0;
  for (int i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms: E0 80 AF decodes to 0x2F, which is below the 0x800 that three bytes
  // require.
  if (c < minimum) return 0;
  if (uchar != nullptr) *uchar = c;
  return n;
}

// The result is built in a buffer of its own first, so a conversion that fails halfway leaves
// nothing in db.
bool CodeSetSystemGenericToGenericDb(const char* codeIn, const char* bufIn, size_t sizeIn,
                                     const char* codeOut, uint32_t flags, DynBuf* db) {
  // This comes before the names are looked up, so empty or null input succeeds even with an
  // unknown name.
  if (bufIn == nullptr || sizeIn == 0) return true;
  StringEncoding from = Unicode_EncodingNameToEnum(codeIn);
  StringEncoding to = Unicode_EncodingNameToEnum(codeOut);
  // An unknown name must not pass as "the same encoding" and be copied.
  if (from == STRING_ENCODING_UNKNOWN || to == STRING_ENCODING_UNKNOWN) return false;
  ScopedDynBuf result;
  if (!Convert(from, bufIn, sizeIn, to, flags, result.get())) return false;
  if (db->size == 0) {
    // Hand the storage over instead of copying it.
    DynBuf* r = result.get();
    // Size and capacity are read before Detach empties r. Destroying db first releases any
    // capacity it still held at size 0, and the size is set by hand after the new storage is in
    // place.
    size_t size = r->size;
    size_t capacity = r->allocated;
    DynBuf_Destroy(db);
    DynBuf_InitWithMemory(db, capacity, DynBuf_Detach(r));
    db->size = size;
    return true;
  }
  return DynBuf_Append(db, result.get()->data, result.get()->size);
}

// Its buffer starts empty, so the converted storage is handed over rather than copied. Four zeros
// end the text even when its units are four bytes wide.
bool CodeSet_GenericToGeneric(const char* codeIn, const char* bufIn, size_t sizeIn,
                              const char* codeOut, uint32_t flags, char** bufOut, size_t* sizeOut) {
  ScopedDynBuf db;
  static const char kZeros[4] = {0, 0, 0, 0};
  if (!CodeSetSystemGenericToGenericDb(codeIn, bufIn, sizeIn, codeOut, flags, db.get()) ||
      !DynBuf_Append(db.get(), kZeros, 4) || !DynBuf_Trim(db.get())) {
    return false;
  }
  if (sizeOut != nullptr) *sizeOut = db.get()->size - 4;
  *bufOut = static_cast<char*>(DynBuf_Detach(db.get()));
  return true;
}

// Two zero bytes, here and in the next three functions, end a UTF-16 text as well as a byte text.
bool CodeSet_Utf16leToUtf8(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
  return ConvertToNewBuffer(CodeSetUtf16leToUtf8, bufIn, sizeIn, 2, bufOut, sizeOut);
}

bool CodeSet_Utf8ToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
  return ConvertToNewBuffer(CodeSetUtf8ToUtf16le, bufIn, sizeIn, 2, bufOut, sizeOut);
}

bool CodeSet_Utf8ToCurrent(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
  return ConvertToNewBuffer(Utf8ToCurrent, bufIn, sizeIn, 2, bufOut, sizeOut);
}

bool CodeSet_Utf16leToCurrent(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
  return ConvertToNewBuffer(Utf16leToCurrent, bufIn, sizeIn, 2, bufOut, sizeOut);
}

bool CodeSet_Validate(const char* buf, size_t size, const char* code) {
  VERIFY(size <= static_cast<size_t>(INT_MAX));
  if (size == 0) return true;
  ScopedDynBuf scratch;
  // Validity means that a strict conversion to UTF-8 succeeds, so an encoding that Convert cannot
  // bring to UTF-8 is reported as invalid. The converted text is dropped with scratch.
  return CodeSetSystemGenericToGenericDb(code, buf, size, "UTF-8", CSGTG_NORMAL, scratch.get());
}

uint32_t CodeSet_GetCurrentCodePage() {
  return CodePage_Current();
}

const char* CodeSet_GetCurrentEncodingName() {
  struct Name {
    // Room for "windows-" (8), the 10 digits of the largest 32-bit number and the NUL, 19 in all.
    char text[20];
    Name() { Str_Sprintf(text, sizeof text, "windows-%u", CodePage_Current()); }
  };
  // Built once, on the first call, and kept until the process ends, so callers may hold on to the
  // pointer.
  static const Name name;
  return name.text;
}

const char* CodeSet_GetCurrentCodeSet() {
  return CodeSet_GetCurrentEncodingName();
}

char* CodeSet_GetShortPathName(const char16_t* path) {
  if (path == nullptr) return nullptr;
  size_t units = 0;
  while (path[units] != 0) ++units;
  if (units == 0 || units >= kMaxShortPath) return nullptr;
  // Reading the units as bytes gives UTF-16LE only on a little-endian machine.
  const char* bytes = reinterpret_cast<const char*>(path);
  // There are no separate short names here: an existing path is its own.
  char* utf8 = nullptr;
  if (!CodeSet_Utf16leToUtf8(bytes, units * 2, &utf8, nullptr)) return nullptr;
  // The UTF-8 copy serves only the existence check; the result is converted from the original
  // path. It is freed before the answer is examined, so both outcomes release it.
  struct stat st;
  bool exists = stat(utf8, &st) == 0;
  free(utf8);
  if (!exists) return nullptr;
  char* out = nullptr;
  if (!CodeSet_Utf16leToCurrent(bytes, units * 2, &out, nullptr)) return nullptr;
  return out;
}

int CodeSet_LengthInCodePoints(const char* utf8) {
  const char* p = utf8;
  const char* end = utf8 + strlen(utf8);
  // Counted in 64 bits so that a text with more than INT_MAX code points yields -1 instead of
  // overflowing. An empty text gives 0.
  int64_t count = 0;
  while (p < end) {
    int n = CodeSet_GetUtf8(p, end, nullptr);
    if (n == 0) return -1;
    p += n;
    ++count;
  }
  return count > INT_MAX ? -1 : static_cast<int>(count);
}

// Works in two passes: the first validates and counts, the second fills an array of exactly that
// size. *utf32 is not written when the text is invalid.
bool CodeSet_Utf8ToUtf32(const char* utf8, uint32_t** utf32) {
  if (utf8 == nullptr) {
    *utf32 = nullptr;
    return true;
  }
  const char* end = utf8 + strlen(utf8);
  size_t count = 0;
  for (const char* p = utf8; p < end; ++count) {
    int n = CodeSet_GetUtf8(p, end, nullptr);
    if (n == 0) return false;
    p += n;
  }
  if (count >= 0xFFFFFFFFu) return false;
  auto* out = static_cast<uint32_t*>(Util_SafeCalloc(count + 1, sizeof(uint32_t)));
  size_t i = 0;
  // No check for 0 is needed, because the first pass has accepted these same bytes; a 0 here would
  // never advance p.
  for (const char* p = utf8; p < end; ++i) p += CodeSet_GetUtf8(p, end, &out[i]);
  out[count] = 0;
  *utf32 = out;
  return true;
}

bool CodeSet_Utf32ToUtf8(const uint32_t* utf32, char** utf8) {
  if (utf32 == nullptr) {
    *utf8 = nullptr;
    return true;
  }
  size_t count = 0;
  while (utf32[count] != 0) ++count;
  // Four bytes per code point is the longest form, and this keeps count * 4 + 1 from wrapping.
  if (count > (SIZE_MAX - 1) / 4) return false;
  auto* out = static_cast<unsigned char*>(Util_SafeMalloc(count * 4 + 1));
  unsigned char* p = out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = utf32[i];
    if (c >= 0x110000) {
      // The partial text is freed here and *utf8 is left as it was.
      free(out);
      return false;
    }
    // The code point is cut into six-bit groups from the top. 0x1F600 gives F0 | 0, 80 | 0x1F, 80
    // | 0x18 and 80 | 0, which is F0 9F 98 80.
    if (c < 0x80) {
      *p++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  *p = '\0';
  *utf8 = reinterpret_cast<char*>(out);
  return true;
}
