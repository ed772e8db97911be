// Internal: the header every user-level lock starts with, and the helpers the
// four kinds share (names, signatures, serial numbers, the lock panic).

#ifndef KYX_LIB_USER_LOCK_HEADER_H_
#define KYX_LIB_USER_LOCK_HEADER_H_

#include <atomic>
#include <cstdint>

#include "lib/user/userlock.h"

struct MXUserHeader {
  char* name = nullptr;                // heap copy, freed at destroy
  std::atomic<uint32_t> signature{0};  // salt | kind << 28; 0 once destroyed
  uint32_t rank = 0;                   // informative only
  void (*dumpFunc)(const MXUserHeader*) = nullptr;
  uint64_t serialNumber = 0;
};

// The id of a thread that owns nothing.
constexpr uint32_t MXUSER_NO_OWNER = 0xFFFFFFFF;

// The calling thread's 32-bit system id.
uint32_t MXUserThreadId();

// (salt & 0x0FFFFFFF) | (kind << 28); the salt is fixed at the first call.
uint32_t MXUserGetSignature(MXUserObjectType kind);

// The next process-wide serial number (the first is 1). Fatal on wrap.
uint64_t MXUserAllocSerialNumber();

// A heap copy of name, or prefix followed by the caller address with "%p".
char* MXUserMakeName(const char* name, const char* prefix, const void* caller);

// Fills the common header of a new lock.
void MXUserInitHeader(MXUserHeader* header, const char* name, const char* prefix,
                      const void* caller, MXUserObjectType kind, uint32_t rank,
                      void (*dumpFunc)(const MXUserHeader*));

// Clears the signature and frees the name.
void MXUserClearHeader(MXUserHeader* header);

// Writes the lock's dump, then stops the process with the formatted message.
[[noreturn]] void MXUserLockPanic(const MXUserHeader* header, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // KYX_LIB_USER_LOCK_HEADER_H_
