/*
 * Gives locks their identity: a name, a signature carrying the kind, and a serial number.
 * MXUserInitHeader gathers these into a header, and MXUserClearHeader must run before the lock's
 * memory is released. The salt and the serial counter are shared by the whole process and handled
 * with atomic operations.
 */
#include "lib/user/lock_header.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "platform/thread.h"

namespace {

// Process-wide facts of the lock library: both are published atomically and
// never change afterwards, so they need no lock of their own.
std::atomic<uint32_t> gSignatureSalt{0};
// Counting starts at 1, so drawing 0 means that the counter has wrapped.
std::atomic<uint64_t> gNextSerialNumber{1};

}  // namespace

// Asked on every acquisition and release: kept per thread (a thread's id
// never changes while it runs).
uint32_t MXUserThreadId() {
  thread_local uint32_t id = kyx::platform::CurrentThreadId();
  return id;
}

uint32_t MXUserGetSignature(MXUserObjectType kind) {
  uint32_t salt = gSignatureSalt.load(std::memory_order_acquire);
  if (salt == 0) {
    uint32_t tick = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    // Zero marks a salt that is not yet set, so a zero tick is replaced.
    if (tick == 0) tick = 1;
    uint32_t expected = 0;
    // If another thread was first, expected receives its salt, and all signatures share one value.
    if (gSignatureSalt.compare_exchange_strong(expected, tick, std::memory_order_acq_rel)) {
      salt = tick;
    } else {
      salt = expected;
    }
  }
  // The top four bits hold the kind: salt 0x12345678 with kind 2 gives 0x22345678.
  return (salt & 0x0FFFFFFF) | (static_cast<uint32_t>(kind) << 28);
}

uint64_t MXUserAllocSerialNumber() {
  // Relaxed order suffices, since uniqueness comes from the atomic addition itself.
  uint64_t value = gNextSerialNumber.fetch_add(1, std::memory_order_relaxed);
  if (value == 0) {
    Panic("%s: too many locks!\n", "MXUserAllocSerialNumber");
  }
  return value;
}

char* MXUserMakeName(const char* name, const char* prefix, const void* caller) {
  if (name != nullptr) return Util_SafeStrdup(name);
  char buf[64];
  snprintf(buf, sizeof buf, "%s%p", prefix, caller);
  return Util_SafeStrdup(buf);
}

void MXUserInitHeader(MXUserHeader* header, const char* name, const char* prefix,
                      const void* caller, MXUserObjectType kind, uint32_t rank,
                      void (*dumpFunc)(const MXUserHeader*)) {
  header->name = MXUserMakeName(name, prefix, caller);
  header->signature.store(MXUserGetSignature(kind), std::memory_order_relaxed);
  header->rank = rank;
  header->dumpFunc = dumpFunc;
  header->serialNumber = MXUserAllocSerialNumber();
}

void MXUserClearHeader(MXUserHeader* header) {
  header->signature.store(0, std::memory_order_relaxed);
  free(header->name);
  header->name = nullptr;
}

void MXUserLockPanic(const MXUserHeader* header, const char* format, ...) {
  if (header->dumpFunc != nullptr) header->dumpFunc(header);
  va_list args;
  va_start(args, format);
  char* message = Str_Vasprintf(nullptr, format, args);
  va_end(args);
  // Passing the text through "%s" keeps percent signs in it from being interpreted. If formatting
  // failed, the raw format is shown.
  Panic("%s", message != nullptr ? message : format);
}
