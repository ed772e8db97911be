// The code-set module's own conversions between the Unicode forms, US-ASCII
// and ISO-8859-1. Each appends to db and returns false (db's used bytes
// unchanged) on input it refuses. Internal to lib/misc.
#ifndef KYX_LIB_MISC_CODESET_UNICODE_H_
#define KYX_LIB_MISC_CODESET_UNICODE_H_

#include <cstddef>
#include <cstdint>

#include "lib/misc/dynbuf.h"

// Refuses invalid UTF-8, surrogate code points and values from U+110000.
bool CodeSetUtf8ToUtf16le(const char* in, size_t size, DynBuf* db);
// Refuses an odd size and unpaired surrogates.
bool CodeSetUtf16leToUtf8(const char* in, size_t size, DynBuf* db);
// Bytes from 0x80: fail (flags 0), dropped, or U+FFFD (flags bit 0).
bool CodeSetAsciiToUtf8(const char* in, size_t size, uint32_t flags, DynBuf* db);
// Characters from U+0080: fail (flags 0), dropped, or 0x1A (flags bit 0).
bool CodeSetUtf8ToAscii(const char* in, size_t size, uint32_t flags, DynBuf* db);
bool CodeSetLatin1ToUtf8(const char* in, size_t size, DynBuf* db);

#endif  // KYX_LIB_MISC_CODESET_UNICODE_H_
