// bsd_vsnprintf: the one printf-style formatting engine of the runtime
// libraries. Everything that lib/string's Str_* functions (and the front ends
// built on them) format goes through it.
//
// It differs from the C library's printf in these decided points:
// - Windows sizes: `l` is 32 bits (long of a 32-bit Windows type); `ll`, `L`,
//   `q`, `I64` and `j` are 64 bits; `z`, `Z`, `t` and `I` (not followed by 32
//   or 64) are pointer-sized; `I32` is an int. `D`, `U`, `O` are `ld`, `lu`,
//   `lo`. `L` with a floating conversion still takes a double.
// - `%p` prints the pointer in upper-case hexadecimal with no prefix (null is
//   "0").
// - `%ls` and `%S` take a UTF-16 (char16_t) string and print it as UTF-8; `%lc`
//   and `%C` take a 16-bit character, converted with wcrtomb in the current
//   locale. A null string prints "(null)" (also under a precision).
// - A string precision never cuts a UTF-8 character in two.
// - Positional arguments ("%2$s") and sequential ones can be mixed: a
//   sequential conversion after "%n$" takes argument n + 1.
// - `a` and `A` are not floating conversions: the letter is printed and no
//   argument is taken.
// - `%n` stores the count with the size of its modifier.
// The locale's decimal point, thousands separator and grouping are read at
// each call. Reentrant.
#ifndef KYX_LIB_STRING_BSD_VSNPRINTF_H_
#define KYX_LIB_STRING_BSD_VSNPRINTF_H_

#include <cstdarg>
#include <cstddef>

// Formats into *outbuf. Bounded mode (*outbuf not null): at most size - 1
// bytes are stored in the caller's buffer, NUL-terminated when size is not 0.
// Allocating mode (*outbuf null; size is ignored): the engine allocates the
// buffer (malloc) and, on success, stores it in *outbuf; the caller frees it.
// Returns the number of bytes the whole text needs (without the NUL), or -1
// on error (out of memory, a wide character wcrtomb rejects, a text above
// 2147483647 bytes). After an error the bounded buffer may lack its NUL, and in
// allocating mode *outbuf stays null.
int bsd_vsnprintf(char** outbuf, size_t size, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));

// The UTF-16 to UTF-8 conversion of `%ls`: a new NUL-terminated text (free
// it), or null when memory runs out. `precision` is a limit in output bytes
// (-1 for none); the text is then cut at a character boundary. Paired
// surrogates give one code point, a lone surrogate its own 3-byte form, and a
// lead surrogate that ends the string is dropped.
char* BsdWideToUtf8(const char16_t* s, int precision);

#endif  // KYX_LIB_STRING_BSD_VSNPRINTF_H_
