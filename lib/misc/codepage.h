// The current code page of the process and conversions between it and
// UTF-16LE (what MultiByteToWideChar and WideCharToMultiByte do on Windows).
// Internal to the code-set module.
//
// The current code page is the character set of the locale named by the
// environment (LC_ALL, LC_CTYPE, LANG), as a Windows code-page number; the C
// locale, and a character set the table does not know, count as UTF-8
// (65001), the form of every text on this system. Code page 65001 is
// converted by this module's own code; every other code page by the C
// library's iconv. Conversions are strict: a byte sequence that is invalid in
// the code page, or a character that the code page cannot represent, fails.
#ifndef KYX_LIB_MISC_CODEPAGE_H_
#define KYX_LIB_MISC_CODEPAGE_H_

#include <cstddef>
#include <cstdint>

#include "lib/misc/dynbuf.h"

inline constexpr uint32_t kCodePageUtf8 = 65001;

// The process's current code page, determined once.
uint32_t CodePage_Current();

// Appends the UTF-16LE form of `size` bytes in code page `codePage` to db.
// False (db unchanged) on invalid input or an unknown code page.
bool CodePage_ToUtf16le(uint32_t codePage, const char* in, size_t size, DynBuf* db);

// Appends the code-page form of `size` bytes of UTF-16LE to db. False (db
// unchanged) on an odd size, unpaired surrogates, a character the code page
// lacks, or an unknown code page.
bool CodePage_FromUtf16le(uint32_t codePage, const char* in, size_t size, DynBuf* db);

#endif  // KYX_LIB_MISC_CODEPAGE_H_
