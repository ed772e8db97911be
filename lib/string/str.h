// Bounded and allocating string functions of the runtime libraries (module
// `str`).
//
// Buffers are given as a pointer and a size in bytes that counts the room for
// the NUL. Texts are 8-bit, normally UTF-8; lengths count bytes. All
// formatting goes through bsd_vsnprintf (see bsd_vsnprintf.h for the format
// rules: `l` is 32 bits, `%ls` takes UTF-16). When a text does not fit:
// Str_Snprintf/Str_Vsnprintf return -1 with the text cut at a UTF-8 character
// boundary; Str_Sprintf, Str_Strcpy, Str_Strcat and Str_Strncat stop the
// process with "%s:%d Buffer too small\n". Allocated results come from malloc
// and are freed by the caller. All functions are reentrant.
#ifndef KYX_LIB_STRING_STR_H_
#define KYX_LIB_STRING_STR_H_

#include <cstdarg>
#include <cstddef>

// Formats into buf (not null) of `size` bytes. Returns the length written
// (without the NUL) when the whole text fits, else -1: then, when size > 0, the
// buffer holds the text cut at a UTF-8 character boundary, NUL-terminated.
// A size of 0 returns -1 and touches nothing.
int Str_Vsnprintf(char* buf, size_t size, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
int Str_Snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// As Str_Snprintf, but a text that does not fit stops the process.
int Str_Sprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Copies src with its NUL into dst of `size` bytes and returns dst; stops the
// process when strlen(src) >= size.
char* Str_Strcpy(char* dst, const char* src, size_t size);

// Appends src to the text in dst of `size` bytes and returns dst; stops the
// process when the result does not fit.
char* Str_Strcat(char* dst, const char* src, size_t size);

// Appends at most n bytes of src to the text in dst (note the argument order:
// destination, its size, source, n) and returns dst; stops the process only
// when the bytes actually appended, min(n, strlen(src)), do not fit with the
// NUL.
char* Str_Strncat(char* dst, size_t size, const char* src, size_t n);

// The index of the first NUL among the first `maxLen` bytes of s, or maxLen.
size_t Str_Strlen(const char* s, size_t maxLen);

// Formats into a new string (free it). Returns null on a formatting error or
// when memory runs out (then *length is untouched); otherwise stores the
// length in *length when length is not null.
char* Str_Vasprintf(size_t* length, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));
char* Str_Asprintf(size_t* length, const char* format, ...) __attribute__((format(printf, 2, 3)));

// As Str_Vasprintf, but stops the process ("VERIFY %s:%d\n") instead of
// returning null.
char* Str_SafeVasprintf(size_t* length, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));
char* Str_SafeAsprintf(size_t* length, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The cut at a UTF-8 character boundary shared by the bounded functions and
// the engine's string precision: for a text whose first `end` bytes are kept,
// returns the number of bytes to keep so that no incomplete character remains
// at the end (a complete last character is kept).
size_t StrUtf8CutPosition(const char* s, size_t end);

#endif  // KYX_LIB_STRING_STR_H_
