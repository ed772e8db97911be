// Fuzzes the UTF-8 and UTF-16 decoders: whatever the bytes, no conversion
// reads or writes outside its buffers, the converters agree with the UTF-8
// automaton on what is valid, and what converts converts back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/codeset.h"
#include "lib/misc/panic.h"
#include "lib/string/bsd_vsnprintf.h"
#include "lib/unicode/unicode.h"

namespace {

// Aborts by itself instead of relying on assert, so the checks also hold in builds with NDEBUG,
// and the fuzzer records the input as a crash.
void Check(bool condition) {
  if (!condition) abort();
}

void FuzzUtf8(const char* data, size_t size) {
  char* wide = nullptr;
  size_t wideSize = 0;
  bool ok = CodeSet_Utf8ToUtf16le(data, size, &wide, &wideSize);
  Check(ok == UTF8IsValidWithLength(data, size));
  if (ok) {
    char* back = nullptr;
    size_t backSize = 0;
    Check(CodeSet_Utf16leToUtf8(wide, wideSize, &back, &backSize));
    Check(backSize == size && memcmp(back, data, size) == 0);
    free(back);
    free(wide);
  }
  // NUL-terminated forms: validity, code points, cutting.
  std::string text(data, size);
  // The string functions stop at the first zero byte, so from here on only the text before it is
  // tested, and its validity may differ from that of the whole input.
  const char* s = text.c_str();
  bool valid = UTF8IsValid(s);
  int count = CodeSet_LengthInCodePoints(s);
  uint32_t* points = nullptr;
  bool decoded = CodeSet_Utf8ToUtf32(s, &points);
  Check(decoded == (count >= 0));
  if (valid) Check(decoded);
  if (decoded) {
    char* again = nullptr;
    // The way back may refuse the decoded points; only when it succeeds must the text be the same.
    if (CodeSet_Utf32ToUtf8(points, &again)) {
      Check(strcmp(again, s) == 0);
      free(again);
    }
    free(points);
  }
  if (valid) {
    // Eight bytes are few enough that longer inputs get cut, and the cut must not split a
    // character.
    char buf[8];
    size_t kept = 0;
    Unicode_CopyToBuffer(buf, s, sizeof buf, &kept, STRING_ENCODING_UTF8);
    Check(kept < sizeof buf && UTF8IsValid(buf));
  }
  char* ascii = nullptr;
  // Whether this succeeds is left open; the call is made for its memory accesses.
  if (CodeSet_GenericToGeneric("UTF-8", data, size, "US-ASCII", CSGTG_TRANSLIT, &ascii, nullptr)) {
    free(ascii);
  }
}

void FuzzUtf16(const char* data, size_t size) {
  char* utf8 = nullptr;
  size_t utf8Size = 0;
  if (CodeSet_Utf16leToUtf8(data, size, &utf8, &utf8Size)) {
    Check(UTF8IsValidWithLength(utf8, utf8Size));
    char* back = nullptr;
    size_t backSize = 0;
    Check(CodeSet_Utf8ToUtf16le(utf8, utf8Size, &back, &backSize));
    Check(backSize == size && memcmp(back, data, size) == 0);
    free(back);
    free(utf8);
  }
  // The formatting engine's conversion takes anything, lone surrogates too.
  std::vector<char16_t> units(size / 2 + 1, 0);
  memcpy(units.data(), data, size / 2 * 2);
  for (int precision : {-1, 0, 3, 7}) {
    char* text = BsdWideToUtf8(units.data(), precision);
    Check(text != nullptr);
    // The precision limits the bytes of the UTF-8 result, not its characters; -1 is exempt from
    // this check.
    if (precision >= 0) Check(strlen(text) <= static_cast<size_t>(precision));
    free(text);
  }
  char* swapped = nullptr;
  if (CodeSet_GenericToGeneric("UTF-16BE", data, size, "UTF-8", 0, &swapped, nullptr)) {
    free(swapped);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  FuzzUtf8(bytes, size);
  FuzzUtf16(bytes, size);
  return 0;
}
