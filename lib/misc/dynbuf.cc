/*
 * Keeps a run of bytes in heap storage that grows as data is appended. DynBuf_Append raises the
 * capacity only through DynBuf_Enlarge, which changes the fields after realloc has succeeded, so a
 * failed call leaves the old bytes usable. A buffer has to pass through one of the two init
 * functions first, since the other calls read or free its fields.
 */
#include "lib/misc/dynbuf.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFirstCapacity = 128;
constexpr size_t kLinearStep = 262144;  // doubling stops at 256 KiB

}  // namespace

void DynBuf_Init(DynBuf* b) {
  b->data = nullptr;
  b->size = 0;
  b->allocated = 0;
}

void DynBuf_InitWithMemory(DynBuf* b, size_t capacity, void* data) {
  b->data = static_cast<char*>(data);
  b->size = 0;
  b->allocated = capacity;
}

void DynBuf_Destroy(DynBuf* b) {
  free(b->data);
  DynBuf_Init(b);
}

void DynBuf_Attach(DynBuf* b, size_t size, void* data) {
  free(b->data);
  b->data = static_cast<char*>(data);
  b->size = size;
  b->allocated = size;
}

// The size stays readable after the call, but has to be reset to 0 before the buffer is appended
// to again.
void* DynBuf_Detach(DynBuf* b) {
  void* data = b->data;
  b->data = nullptr;
  b->allocated = 0;
  return data;
}

bool DynBuf_Enlarge(DynBuf* b, size_t minimum) {
  size_t step;
  if (b->allocated == 0) {
    step = kFirstCapacity;
  } else if (b->allocated < kLinearStep) {
    step = b->allocated * 2;
  } else {
    step = b->allocated + kLinearStep;
  }
  // With a capacity of 1000 the step is 2000, so a minimum of 5000 wins while 1500 yields 2000.
  size_t capacity = minimum > step ? minimum : step;
  if (capacity < b->allocated) {
    return false;  // the step wrapped around
  }
  void* data = realloc(b->data, capacity);
  if (data == nullptr && capacity != 0) {
    return false;
  }
  b->data = static_cast<char*>(data);
  b->allocated = capacity;
  return true;
}

bool DynBuf_Append(DynBuf* b, const void* data, size_t size) {
  if (size == 0) {
    return true;
  }
  // Unsigned addition wraps on overflow, so a sum below the old size reveals it before any byte is
  // copied.
  size_t newSize = b->size + size;
  if (newSize < b->size) {
    return false;
  }
  if (newSize > b->allocated && !DynBuf_Enlarge(b, newSize)) {
    return false;
  }
  memcpy(b->data + b->size, data, size);
  b->size = newSize;
  return true;
}

bool DynBuf_Trim(DynBuf* b) {
  if (b->size == 0) {
    // realloc to 0 bytes is implementation-defined; release instead.
    free(b->data);
    b->data = nullptr;
    b->allocated = 0;
    return true;
  }
  void* data = realloc(b->data, b->size);
  if (data == nullptr) {
    return false;
  }
  b->data = static_cast<char*>(data);
  b->allocated = b->size;
  return true;
}
