// Escaping of chosen bytes as an escape character (or string) and two
// hexadecimal digits, and its undoing. The dictionary files escape with '|';
// the Unicode strings show invalid bytes as "\x" and two digits.
//
// Each result is made in one allocation of the size it needs, so no partial
// copy of the text is left behind in freed memory (the dictionaries escape
// and unescape values that may be secrets).
#ifndef KYX_LIB_MISC_ESCAPE_H_
#define KYX_LIB_MISC_ESCAPE_H_

#include <cstddef>
#include <cstdint>

// `bytesToEsc` has 256 entries indexed by byte value; a non-zero entry marks
// a byte that must be escaped.
//
// A new NUL-terminated text (free it) with every marked byte b of the
// `sizeIn` bytes replaced by escByte and the upper-case hexadecimal digits of
// b; *sizeOut (when not null) gets its length without the NUL. Null when
// memory runs out.
char* Escape_Do(char escByte, const int32_t* bytesToEsc, const void* bufIn, size_t sizeIn,
                size_t* sizeOut);

// As Escape_Do with the text escStr as the escape prefix.
char* Escape_DoString(const char* escStr, const int32_t* bytesToEsc, const void* bufIn,
                      size_t sizeIn, size_t* sizeOut);

// A new NUL-terminated buffer (free it) with every escByte followed by two
// hexadecimal digits (either case) replaced by the byte they give; incomplete
// sequences stay as they are. *sizeOut (when not null) gets its length without
// the NUL. Null when memory runs out.
char* Escape_Undo(char escByte, const void* bufIn, size_t sizeIn, size_t* sizeOut);

#endif  // KYX_LIB_MISC_ESCAPE_H_
