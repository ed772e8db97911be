// Operations on internal strings by code point.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/misc/codeset.h"
#include "lib/misc/panic.h"
#include "lib/unicode/unicode.h"

namespace {

// Text handed over by the CodeSet converters is released with free(), so the default delete of
// unique_ptr would not match its allocation.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using CodePoints = std::unique_ptr<uint32_t[], FreeDeleter>;

// The code points of str; invalid UTF-8 stops the process.
CodePoints ToCodePoints(const char* str, const char* operation, UnicodeIndex* count) {
  uint32_t* points = nullptr;
  if (!CodeSet_Utf8ToUtf32(str, &points) || points == nullptr) {
    Panic("%s: invalid UTF8 string @ %p\n", operation, static_cast<const void*>(str));
  }
  // The length is found by scanning to the zero terminator, which is not counted. points[n]
  // therefore remains a valid element, and Unicode_Substr relies on that when it cuts at the very
  // end.
  UnicodeIndex n = 0;
  while (points[n] != 0) ++n;
  *count = n;
  return CodePoints(points);
}

// Resolves a (start, length) range against `count` code points: a negative
// length runs to the end; the range must lie within the string.
void ResolveRange(UnicodeIndex count, UnicodeIndex start, UnicodeIndex* length) {
  // start == count is allowed and names the empty range at the end.
  VERIFY(start >= 0 && start <= count);
  if (*length < 0) *length = count - start;
  // Comparing with count - start avoids adding start and length, a sum that could overflow. With
  // count 6, start 2 and length -1, the length becomes 4.
  VERIFY(*length <= count - start);
}

// Both strings are expanded to arrays of code points, so positions and lengths need no decoding
// afterwards. The result counts from the beginning of str, not from strStart, or is -1 if there is
// no match.
UnicodeIndex Find(const char* str, UnicodeIndex strStart, UnicodeIndex strLength,
                  const char* strToFind, UnicodeIndex findStart, UnicodeIndex findLength, bool last,
                  const char* operation) {
  UnicodeIndex count;
  UnicodeIndex findCount;
  CodePoints hay = ToCodePoints(str, operation, &count);
  CodePoints needle = ToCodePoints(strToFind, operation, &findCount);
  ResolveRange(count, strStart, &strLength);
  ResolveRange(findCount, findStart, &findLength);
  // This must come before lastPos is computed, since a needle longer than the range would put
  // lastPos before strStart. An empty needle matches at strStart in both directions.
  if (strLength < findLength) return -1;
  if (findLength == 0) return strStart;
  UnicodeIndex first = strStart;
  // The last position where the needle still fits: "bc" in "abcabc" gives 0 + 6 - 2 = 4.
  UnicodeIndex lastPos = strStart + strLength - findLength;
  auto matches = [&](UnicodeIndex at) {
    return memcmp(&hay[at], &needle[findStart],
                  static_cast<size_t>(findLength) * sizeof(uint32_t)) == 0;
  };
  if (last) {
    // The index is signed, so the loop ends at -1 when first is 0.
    for (UnicodeIndex at = lastPos; at >= first; --at) {
      if (matches(at)) return at;
    }
  } else {
    for (UnicodeIndex at = first; at <= lastPos; ++at) {
      if (matches(at)) return at;
    }
  }
  return -1;
}

// The code point at unit i of a UTF-16 text (a surrogate pair gives one).
uint32_t CodePointAt(const uint16_t* units, size_t count, size_t i) {
  if (i >= count) return 0;
  uint32_t u = units[i];
  // Two units are combined only for a lead surrogate followed by a trail surrogate; an unpaired
  // one is returned as it stands.
  if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
      units[i + 1] <= 0xDFFF) {
    // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
  }
  return u;
}

}  // namespace

UnicodeIndex Unicode_LengthInCodePoints(const char* str) {
  return CodeSet_LengthInCodePoints(str);
}

// Bad ranges are clamped here, unlike in ResolveRange, which stops on them. In a string of 5 code
// points, start 3 with length 99 yields the last two, and start 99 yields an empty string.
char* Unicode_Substr(const char* str, UnicodeIndex start, UnicodeIndex length) {
  UnicodeIndex count;
  CodePoints points = ToCodePoints(str, "Unicode_Substr", &count);
  if (start < 0 || start > count) start = count;
  UnicodeIndex end = (length >= 0 && length <= count - start) ? start + length : count;
  // The cut is made in place by moving the terminator; end is at most count, so the write stays
  // inside the array.
  points[end] = 0;
  char* out = nullptr;
  if (!CodeSet_Utf32ToUtf8(&points[start], &out)) return nullptr;
  return out;
}

// Builds the result from three pieces: replacing 3 code points at 1 in "hello" with 2 from 1 in
// "XYZW" joins "h", "YZ" and "o".
char* Unicode_ReplaceRange(const char* dest, UnicodeIndex destStart, UnicodeIndex destLength,
                           const char* src, UnicodeIndex srcStart, UnicodeIndex srcLength) {
  std::unique_ptr<char, FreeDeleter> head(Unicode_Substr(dest, 0, destStart));
  std::unique_ptr<char, FreeDeleter> middle(Unicode_Substr(src, srcStart, srcLength));
  // A negative length replaces to the end: nothing of dest follows.
  std::unique_ptr<char, FreeDeleter> tail(
      destLength < 0 ? Util_SafeStrdup("") : Unicode_Substr(dest, destStart + destLength, -1));
  // A null piece in the middle would look like the end of the argument list to Unicode_Join and
  // shorten the result, so failures return first.
  if (head == nullptr || middle == nullptr || tail == nullptr) return nullptr;
  return Unicode_Join(head.get(), middle.get(), tail.get(), static_cast<const char*>(nullptr));
}

UnicodeIndex Unicode_FindSubstrInRange(const char* str, UnicodeIndex strStart,
                                       UnicodeIndex strLength, const char* strToFind,
                                       UnicodeIndex strToFindStart, UnicodeIndex strToFindLength) {
  return Find(str, strStart, strLength, strToFind, strToFindStart, strToFindLength, false,
              "Unicode_FindSubstrInRange");
}

UnicodeIndex Unicode_FindLastSubstrInRange(const char* str, UnicodeIndex strStart,
                                           UnicodeIndex strLength, const char* strToFind,
                                           UnicodeIndex strToFindStart,
                                           UnicodeIndex strToFindLength) {
  return Find(str, strStart, strLength, strToFind, strToFindStart, strToFindLength, true,
              "Unicode_FindLastSubstrInRange");
}

int Unicode_CompareRange(const char* str1, UnicodeIndex str1Start, UnicodeIndex str1Length,
                         const char* str2, UnicodeIndex str2Start, UnicodeIndex str2Length,
                         bool ignoreCase) {
  std::unique_ptr<char, FreeDeleter> cut1;
  std::unique_ptr<char, FreeDeleter> cut2;
  // The range (0, -1) is the whole string and is used without a copy.
  if (str1Start != 0 || str1Length != -1) {
    cut1.reset(Unicode_Substr(str1, str1Start, str1Length));
    if (cut1 == nullptr) return -1;
    str1 = cut1.get();
  }
  if (str2Start != 0 || str2Length != -1) {
    cut2.reset(Unicode_Substr(str2, str2Start, str2Length));
    if (cut2 == nullptr) return -1;
    str2 = cut2.get();
  }
  char* wide1 = nullptr;
  char* wide2 = nullptr;
  size_t bytes1 = 0;
  size_t bytes2 = 0;
  if (!CodeSet_Utf8ToUtf16le(str1, strlen(str1), &wide1, &bytes1)) return -1;
  // Ownership is taken before the second conversion, so its early return still frees the first
  // buffer.
  std::unique_ptr<char, FreeDeleter> own1(wide1);
  if (!CodeSet_Utf8ToUtf16le(str2, strlen(str2), &wide2, &bytes2)) return -1;
  std::unique_ptr<char, FreeDeleter> own2(wide2);
  size_t n1 = bytes1 / 2;
  size_t n2 = bytes2 / 2;
  // Units are assembled from bytes, low byte first, so neither the host's byte order nor the
  // buffer's alignment matters. The unsigned casts keep a byte such as E9 from being
  // sign-extended.
  auto unitsOf = [](const char* w, size_t n) {
    auto* u = static_cast<uint16_t*>(Util_SafeMalloc((n + 1) * sizeof(uint16_t)));
    for (size_t i = 0; i < n; ++i) {
      u[i] = static_cast<uint16_t>(static_cast<unsigned char>(w[2 * i]) |
                                   (static_cast<unsigned char>(w[2 * i + 1]) << 8));
    }
    u[n] = 0;
    return std::unique_ptr<uint16_t[], FreeDeleter>(u);
  };
  auto u1 = unitsOf(wide1, n1);
  auto u2 = unitsOf(wide2, n2);
  for (size_t i = 0;; ++i) {
    // Past its end a string reads as 0, which makes a proper prefix sort before the longer string.
    uint16_t a = i < n1 ? u1[i] : 0;
    uint16_t b = i < n2 ? u2[i] : 0;
    if (ignoreCase) {
      a = UnicodeSimpleCaseFold(a);
      b = UnicodeSimpleCaseFold(b);
    }
    // Units decide whether the strings differ, but code points decide the order: the lead
    // surrogate D83D of U+1F600 is below FFFF, although the code point is above it. If only the
    // trail units differ, comparing them alone is enough because the leads are equal.
    if (a != b) {
      uint32_t c1 = CodePointAt(u1.get(), n1, i);
      uint32_t c2 = CodePointAt(u2.get(), n2, i);
      if (ignoreCase) {
        if (c1 < 0x10000) c1 = UnicodeSimpleCaseFold(static_cast<uint16_t>(c1));
        if (c2 < 0x10000) c2 = UnicodeSimpleCaseFold(static_cast<uint16_t>(c2));
      }
      return c1 < c2 ? -1 : 1;
    }
    if (i >= n1 && i >= n2) return 0;
  }
}
