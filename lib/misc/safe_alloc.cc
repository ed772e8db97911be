/*
 * Wraps the C allocation calls so that a failed request stops the process through Panic instead of
 * returning null. Results come from the malloc family, so callers release them with free.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/misc/panic.h"

void* Util_SafeMalloc(size_t size) {
  void* p = malloc(size);
  // malloc(0) may return null without having failed.
  if (p == nullptr && size != 0) {
    Panic(kPanicAllocFailure);
  }
  return p;
}

void* Util_SafeCalloc(size_t count, size_t size) {
  void* p = calloc(count, size);
  // calloc itself refuses a count × size that overflows.
  if (p == nullptr && count != 0 && size != 0) {
    Panic(kPanicAllocFailure);
  }
  return p;
}

void* Util_SafeRealloc(void* ptr, size_t size) {
  void* p = realloc(ptr, size);
  if (p == nullptr && size != 0) {
    Panic(kPanicAllocFailure);
  }
  return p;
}

char* Util_SafeStrdup(const char* s) {
  if (s == nullptr) {
    return nullptr;
  }
  char* copy = strdup(s);
  if (copy == nullptr) {
    Panic(kPanicAllocFailure);
  }
  return copy;
}

char* Util_SafeStrndup(const char* s, size_t n) {
  if (s == nullptr) {
    return nullptr;
  }
  const void* nul = memchr(s, '\0', n);
  size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - s) : n;
  // length + 1 would wrap to 0 here. Otherwise "abcdef" with n = 3 gives length 3, and "ab" with n
  // = 10 gives 2.
  if (length == SIZE_MAX) {
    Panic(kPanicAllocFailure);
  }
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) {
    Panic(kPanicAllocFailure);
  }
  memcpy(copy, s, length);
  copy[length] = '\0';
  return copy;
}
