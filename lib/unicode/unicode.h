// Unicode strings of the runtime libraries.
//
// Every text of the runtime libraries is an internal string: a NUL-terminated
// UTF-8 byte string with no type of its own. This library builds internal
// strings from buffers in other encodings and exports them again (UTF-16LE
// for the wide system calls), checks buffers, compares, searches and cuts
// internal strings by code point, and maps encoding names to StringEncoding
// numbers through a fixed table of character sets. Strings handed back are
// heap strings (malloc) that the caller frees. Reentrant.
#ifndef KYX_LIB_UNICODE_UNICODE_H_
#define KYX_LIB_UNICODE_UNICODE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

using StringEncoding = int32_t;
inline constexpr StringEncoding STRING_ENCODING_UTF8 = 0;
inline constexpr StringEncoding STRING_ENCODING_UTF16_LE = 1;
inline constexpr StringEncoding STRING_ENCODING_UTF16_BE = 2;
inline constexpr StringEncoding STRING_ENCODING_UTF16 = 3;
inline constexpr StringEncoding STRING_ENCODING_UTF32_LE = 4;
inline constexpr StringEncoding STRING_ENCODING_UTF32_BE = 5;
inline constexpr StringEncoding STRING_ENCODING_UTF32 = 6;
inline constexpr StringEncoding STRING_ENCODING_US_ASCII = 7;
inline constexpr StringEncoding STRING_ENCODING_ISO_8859_1 = 8;
inline constexpr StringEncoding STRING_ENCODING_MAX_SPECIFIED = 324;  // numbers are below
inline constexpr StringEncoding STRING_ENCODING_DEFAULT = -1;         // the current code page
inline constexpr StringEncoding STRING_ENCODING_UNKNOWN = -2;

// Positions and lengths in code points; a negative length means "to the end".
using UnicodeIndex = ssize_t;

// --- Building and exporting strings ---

// A new internal string from lengthInBytes bytes of buffer (-1: up to its
// terminator, a zero unit of the encoding), or null for a null buffer. Input
// that does not convert (invalid UTF-8, odd-length or unpaired UTF-16, text
// invalid in the current code page, an encoding that cannot be converted)
// is logged escaped and stops the process; US-ASCII bytes from 0x80 become
// U+FFFD.
char* Unicode_AllocWithLength(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding);

// A new buffer (free it) with str in the encoding, ending with a zero unit,
// or null (null str; US-ASCII text with a byte from 0x80; a conversion that
// fails). A text that cannot become UTF-16LE stops the process.
void* Unicode_AllocInEncoding(const char* str, StringEncoding encoding);

// Writes str in the encoding into dest (maxLengthInBytes bytes, at least 2
// for UTF-16LE, at least 1 otherwise), terminated by a zero unit, cut at a
// character boundary when it does not fit. *retLength (when not null) gets
// the bytes before the terminator. True when the whole text fitted.
bool Unicode_CopyToBuffer(void* dest, const char* str, size_t maxLengthInBytes, size_t* retLength,
                          StringEncoding encoding);

// True when the buffer is valid in the encoding (null is valid).
bool Unicode_IsBufferValid(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding);

// Well-formed UTF-8 as the Unicode standard defines it (no overlong forms,
// no surrogates, nothing above U+10FFFF); the empty text is valid.
bool UTF8IsValid(const char* str);
bool UTF8IsValidWithLength(const char* buf, size_t length);

// A checked copy of str (null gives null).
char* Unicode_Duplicate(const char* str);

// A new string formatted with Str_Vasprintf (bsd_vsnprintf rules), null on
// failure.
char* Unicode_Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The concatenation of first and the further strings up to a null argument;
// null when first is null.
char* Unicode_Join(const char* first, ...);

// --- Code-point operations (invalid UTF-8 stops the process) ---

// The number of code points, or -1 for invalid UTF-8.
UnicodeIndex Unicode_LengthInCodePoints(const char* str);

// The code points [start, start + length) of str, clamped to the string.
char* Unicode_Substr(const char* str, UnicodeIndex start, UnicodeIndex length);

// dest with [destStart, destStart + destLength) replaced by the range of src.
char* Unicode_ReplaceRange(const char* dest, UnicodeIndex destStart, UnicodeIndex destLength,
                           const char* src, UnicodeIndex srcStart, UnicodeIndex srcLength);

// The first (last) position within [strStart, strStart + strLength) where the
// range of strToFind occurs, or -1; an empty text to find matches at strStart.
UnicodeIndex Unicode_FindSubstrInRange(const char* str, UnicodeIndex strStart,
                                       UnicodeIndex strLength, const char* strToFind,
                                       UnicodeIndex strToFindStart, UnicodeIndex strToFindLength);
UnicodeIndex Unicode_FindLastSubstrInRange(const char* str, UnicodeIndex strStart,
                                           UnicodeIndex strLength, const char* strToFind,
                                           UnicodeIndex strToFindStart,
                                           UnicodeIndex strToFindLength);

// -1, 0 or 1 as the first range sorts before, equal to or after the second
// by code point (simple case folding when ignoreCase); -1 when a range
// cannot be cut or converted.
int Unicode_CompareRange(const char* str1, UnicodeIndex str1Start, UnicodeIndex str1Length,
                         const char* str2, UnicodeIndex str2Start, UnicodeIndex str2Length,
                         bool ignoreCase);

// --- Encoding names ---

// The row of the character-set table that the name denotes, or -1 (logged).
int UnicodeIANALookup(const char* name);

// The encoding number of a name, or STRING_ENCODING_UNKNOWN when the name is
// unknown or its row unsupported.
StringEncoding Unicode_EncodingNameToEnum(const char* name);

// The preferred name of an encoding (DEFAULT is resolved first). An unknown
// number stops the process.
const char* Unicode_EncodingEnumToName(StringEncoding encoding);

// The encoding of the current code page, or STRING_ENCODING_UNKNOWN.
StringEncoding Unicode_GetCurrentEncoding();

// The encoding, with DEFAULT replaced by Unicode_GetCurrentEncoding().
StringEncoding Unicode_ResolveEncoding(StringEncoding encoding);

// True when encoding is a table number (0-323).
bool Unicode_IsEncodingValid(StringEncoding encoding);

// The simple case folding of a UTF-16 unit (Unicode 5.0, BMP).
uint16_t UnicodeSimpleCaseFold(uint16_t unit);

#endif  // KYX_LIB_UNICODE_UNICODE_H_
