// Code-set conversion (module `codeset`): between UTF-8 (the runtime's
// internal form), UTF-16LE, UTF-16BE, US-ASCII, ISO-8859-1 and the process's
// current code page, plus UTF-8 decoding by code point.
//
// Encodings are named by text (looked up with Unicode_EncodingNameToEnum).
// The conversions between the Unicode forms, US-ASCII and ISO-8859-1 are this
// module's own code; the current code page (the locale's character set, as a
// Windows code-page number) is served by the C library's iconv. Malformed
// input (overlong UTF-8, surrogate code points in UTF-8, unpaired UTF-16
// surrogates, truncated sequences, code points above U+10FFFF) fails the
// conversion; nothing is read or written past a buffer. Reentrant.
#ifndef KYX_LIB_MISC_CODESET_H_
#define KYX_LIB_MISC_CODESET_H_

#include <cstddef>
#include <cstdint>

#include "lib/misc/dynbuf.h"

// Conversion flags; they act only on the conversions to and from US-ASCII
// (all other conversions are strict).
inline constexpr uint32_t CSGTG_NORMAL = 0;    // an unconvertible character fails
inline constexpr uint32_t CSGTG_TRANSLIT = 1;  // replace it (U+FFFD in UTF-8, 0x1A in ASCII)
inline constexpr uint32_t CSGTG_IGNORE = 2;    // drop it

// Converts sizeIn bytes of bufIn from codeIn to codeOut into a new buffer
// (free it) that ends with four zero bytes not counted in *sizeOut. False
// (and no output) when a name is unknown, the pair is not served, or the
// input does not convert. Empty input succeeds with an empty result.
bool CodeSet_GenericToGeneric(const char* codeIn, const char* bufIn, size_t sizeIn,
                              const char* codeOut, uint32_t flags, char** bufOut, size_t* sizeOut);

// Fixed pairs: a new buffer (free it) ending with two zero bytes not counted
// in *sizeOut (sizeOut may be null). False and no output on malformed input.
bool CodeSet_Utf16leToUtf8(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);
bool CodeSet_Utf8ToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);
bool CodeSet_Utf8ToCurrent(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);
bool CodeSet_Utf16leToCurrent(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);

// True when size bytes of buf are valid in the named encoding (size 0 is
// valid). A size above 2147483647 stops the process.
bool CodeSet_Validate(const char* buf, size_t size, const char* code);

// "windows-<n>" for the current code page n (not to be freed).
const char* CodeSet_GetCurrentEncodingName();
const char* CodeSet_GetCurrentCodeSet();

// The current code page's number (the C library's locale character set as a
// Windows code page; 20127, US-ASCII, when it has none).
uint32_t CodeSet_GetCurrentCodePage();

// The short form of an existing path (here the path itself) in the current
// code page (free it), or null when the path does not exist or does not
// convert.
char* CodeSet_GetShortPathName(const char16_t* path);

// The length (1 to 4) of the UTF-8 character at `string` (which must be before
// `end`), or 0 when it is invalid (bad lead byte, truncated before `end`, a
// byte that is not a continuation, overlong). *uchar (when not null) gets the
// code point. Surrogates and values above U+10FFFF pass this check.
int CodeSet_GetUtf8(const char* string, const char* end, uint32_t* uchar);

// The number of code points of a NUL-terminated UTF-8 text, or -1 when invalid.
int CodeSet_LengthInCodePoints(const char* utf8);

// A new zero-terminated array of the code points (free it). Null input gives
// null output and true; invalid UTF-8 gives false.
bool CodeSet_Utf8ToUtf32(const char* utf8, uint32_t** utf32);

// A new NUL-terminated UTF-8 text of a zero-terminated array of code points
// (free it). Null input gives null output and true; a value from U+110000
// gives false (surrogates are written as they are).
bool CodeSet_Utf32ToUtf8(const uint32_t* utf32, char** utf8);

// The conversion by names behind all of the above: appends the result to
// `db` (handing over the storage when db is empty). False (db unchanged) on
// failure.
bool CodeSetSystemGenericToGenericDb(const char* codeIn, const char* bufIn, size_t sizeIn,
                                     const char* codeOut, uint32_t flags, DynBuf* db);

#endif  // KYX_LIB_MISC_CODESET_H_
