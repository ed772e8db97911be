// DynBuf: the runtime libraries' growable byte buffer.
//
// A plain structure owned by its user (usually on the stack); one owner at a
// time, no locking. The storage comes from realloc and is released with free.
// Growth doubles the capacity from 128 bytes up to 256 KiB and then adds
// 256 KiB at a time. Every size computation is checked: a request whose size
// wraps around fails and leaves the buffer as it was.
#ifndef KYX_LIB_MISC_DYNBUF_H_
#define KYX_LIB_MISC_DYNBUF_H_

#include <cstddef>

struct DynBuf {
  char* data;        // storage, null when there is none
  size_t size;       // bytes in use
  size_t allocated;  // capacity of the storage in bytes
};
static_assert(sizeof(DynBuf) == 24, "DynBuf is three 64-bit fields");

// Makes the buffer empty: no storage, size 0, capacity 0. Cannot fail.
void DynBuf_Init(DynBuf* b);

// Takes `data` (from malloc, `capacity` bytes; the buffer now owns it) as the
// storage, size 0.
void DynBuf_InitWithMemory(DynBuf* b, size_t capacity, void* data);

// Frees the storage and sets all three fields to 0.
void DynBuf_Destroy(DynBuf* b);

// Frees the old storage; `data` (from malloc, owned by the buffer from now on)
// becomes the storage with size and capacity both `size`.
void DynBuf_Attach(DynBuf* b, size_t size, void* data);

// Hands the storage to the caller (who frees it): returns the data, sets data
// to null and the capacity to 0; the size keeps its value.
void* DynBuf_Detach(DynBuf* b);

// Grows the capacity to max(minimum, step): step is 128 for an empty buffer,
// twice the capacity below 256 KiB and the capacity + 256 KiB from there on (so
// it always grows by at least that step). False when the new capacity would
// wrap around or realloc fails; the buffer is then unchanged.
bool DynBuf_Enlarge(DynBuf* b, size_t minimum);

// Appends `size` bytes; 0 bytes succeed without change. False (nothing
// appended) when used size + size wraps around or the storage cannot grow.
bool DynBuf_Append(DynBuf* b, const void* data, size_t size);

// Shrinks the storage to exactly the used size. False when realloc fails for a
// non-zero size (the buffer is then unchanged).
bool DynBuf_Trim(DynBuf* b);

#endif  // KYX_LIB_MISC_DYNBUF_H_
