/*
 * Puts two failure policies on top of one formatter. Formatting reaches bsd_vsnprintf through
 * Str_Vsnprintf, which passes the caller's buffer, or Str_Vasprintf, which passes a null pointer
 * so that the engine allocates. These two report failure as -1 or null, while Str_Sprintf and the
 * Safe forms stop the process. The copying functions check the size before they write.
 */
#include "lib/string/str.h"

#include <cstdint>
#include <cstring>

#include "lib/misc/panic.h"
#include "lib/string/bsd_vsnprintf.h"

namespace {

[[noreturn]] void BufferTooSmall(int line) {
  Panic("%s:%d Buffer too small\n", __FILE__, line);
}

}  // namespace

size_t StrUtf8CutPosition(const char* s, size_t end) {
  if (end == 0) return 0;
  size_t lead = end - 1;
  while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
  auto c = static_cast<unsigned char>(s[lead]);
  if (c < 0x80) return end;
  // For E2 82 AC, end 3 gives present 3, and E2 shifted right by 4 reads FE: complete. With end 2
  // the shift is 5 and reads FF, so the cut goes back to 0. The shift works on a signed byte, so
  // ones come in from the top.
  size_t present = end - lead;  // bytes of the last character that are there
  // A lead byte announcing exactly `present` bytes: its top present + 1 bits
  // read 1...10.
  if (present <= 6 && (static_cast<int8_t>(c) >> (7 - present)) == static_cast<int8_t>(0xFE)) {
    return end;
  }
  return lead;
}

int Str_Vsnprintf(char* buf, size_t size, const char* format, va_list ap) {
  char* out = buf;
  int result = bsd_vsnprintf(&out, size, format, ap);
  // A result equal to size does not fit, since the NUL needs a byte: "abc" in 3 bytes returns -1
  // and keeps "ab".
  if (result >= 0 && static_cast<size_t>(result) < size) return result;
  if (size == 0) return -1;
  buf[StrUtf8CutPosition(buf, size - 1)] = '\0';
  return -1;
}

int Str_Snprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = Str_Vsnprintf(buf, size, format, ap);
  va_end(ap);
  return result;
}

int Str_Sprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = Str_Vsnprintf(buf, size, format, ap);
  va_end(ap);
  // A formatting error also gives -1 and ends here with the same message.
  if (result < 0) BufferTooSmall(__LINE__);
  return result;
}

char* Str_Strcpy(char* dst, const char* src, size_t size) {
  size_t length = strlen(src);
  if (length >= size) BufferTooSmall(__LINE__);
  return static_cast<char*>(memcpy(dst, src, length + 1));
}

char* Str_Strcat(char* dst, const char* src, size_t size) {
  size_t dstLength = strlen(dst);
  size_t srcLength = strlen(src);
  size_t total = dstLength + srcLength;
  // The first test catches a sum that wrapped around; the second leaves room for the NUL.
  if (total < srcLength || total >= size) BufferTooSmall(__LINE__);
  memcpy(dst + dstLength, src, srcLength + 1);
  return dst;
}

char* Str_Strncat(char* dst, size_t size, const char* src, size_t n) {
  size_t d = Str_Strlen(dst, size);
  // Only what is actually appended must fit: min(n, strlen(src)) bytes and
  // the NUL. Also refuse a destination that holds no NUL within its size.
  if (d >= size || n >= size - d) {
    // src need not hold a NUL within n bytes, so its length is measured with that bound.
    size_t appended = Str_Strlen(src, n);
    if (d >= size || appended >= size - d) BufferTooSmall(__LINE__);
  }
  return strncat(dst, src, n);
}

size_t Str_Strlen(const char* s, size_t maxLen) {
  const void* nul = memchr(s, '\0', maxLen);
  return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - s) : maxLen;
}

char* Str_Vasprintf(size_t* length, const char* format, va_list ap) {
  char* out = nullptr;
  int result = bsd_vsnprintf(&out, 0, format, ap);
  if (result < 0) return nullptr;
  if (length != nullptr) *length = static_cast<size_t>(result);
  return out;
}

char* Str_Asprintf(size_t* length, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* out = Str_Vasprintf(length, format, ap);
  va_end(ap);
  return out;
}

char* Str_SafeVasprintf(size_t* length, const char* format, va_list ap) {
  char* out = Str_Vasprintf(length, format, ap);
  VERIFY(out != nullptr);
  return out;
}

char* Str_SafeAsprintf(size_t* length, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* out = Str_SafeVasprintf(length, format, ap);
  va_end(ap);
  return out;
}
