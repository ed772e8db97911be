// Counting semaphores: initial count 0, maximum 0x7FFFFFFF, with a count of
// the threads waiting in them so that destroying one in use is caught.

#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/user/lock_header.h"

namespace {

constexpr uint32_t kMaxCount = 0x7FFFFFFF;
// The system error a semaphore release past its maximum reports.
constexpr int kErrorTooManyPosts = 298;

}  // namespace

struct MXUserSemaphore {
  MXUserHeader header;  // first, so a header pointer is a semaphore pointer
  // Counts threads inside MXUserTimedDown, including one that finds a count ready and does not
  // block. It is atomic because MXUser_DestroySemaphore reads it without the mutex.
  std::atomic<uint32_t> activeUserCount{0};
  std::mutex mutex;
  std::condition_variable available;
  uint32_t count = 0;  // guarded by mutex
};

namespace {

void DumpSemaphore(const MXUserHeader* header) {
  auto* sema = reinterpret_cast<const MXUserSemaphore*>(header);
  TOVA_Warning("%s: semaphore @ %p\n", "MXUserDumpSemaphore", static_cast<const void*>(sema));
  TOVA_Warning("\tsignature 0x%X\n", header->signature.load(std::memory_order_relaxed));
  TOVA_Warning("\tname %s\n", header->name);
  TOVA_Warning("\trank 0x%X\n", header->rank);
  TOVA_Warning("\tserial number %" PRIu64 "\n", header->serialNumber);
  TOVA_Warning("\treference count %u\n", sema->activeUserCount.load(std::memory_order_relaxed));
  TOVA_Warning("\taddress of native semaphore %p\n", static_cast<const void*>(&sema->mutex));
}

}  // namespace

__attribute__((noinline)) MXUserSemaphore* MXUser_CreateSemaphore(const char* name, uint32_t rank) {
  auto* sema = new MXUserSemaphore;
  MXUserInitHeader(&sema->header, name, "Sema-", __builtin_return_address(0), MXUSER_TYPE_SEMA,
                   rank, DumpSemaphore);
  return sema;
}

void MXUserTimedDown(MXUserSemaphore* sema) {
  // Raised before the mutex is touched and lowered after the inner block has released it. The
  // release decrement pairs with the acquire load in MXUser_DestroySemaphore: once that reads
  // zero, these threads are done with the mutex and the condition variable.
  sema->activeUserCount.fetch_add(1, std::memory_order_relaxed);
  {
    std::unique_lock<std::mutex> hold(sema->mutex);
    // The predicate is tested before sleeping and again after waking, so a count posted earlier is
    // taken at once and a spurious wakeup goes back to sleep.
    sema->available.wait(hold, [sema] { return sema->count > 0; });
    --sema->count;
  }
  sema->activeUserCount.fetch_sub(1, std::memory_order_release);
}

void MXUser_UpSemaphore(MXUserSemaphore* sema) {
  {
    std::lock_guard<std::mutex> hold(sema->mutex);
    // Testing before adding lets the count reach 0x7FFFFFFF but not pass it: from 0x7FFFFFFE one
    // more release succeeds, and the next leaves the block, which unlocks the mutex, and panics.
    if (sema->count < kMaxCount) {
      ++sema->count;
      // One new count can satisfy one waiter, so waking a single thread is enough. Notifying under
      // the mutex keeps that waiter from moving on until this thread is done with the condition
      // variable.
      sema->available.notify_one();
      return;
    }
  }
  MXUserLockPanic(&sema->header, "%s: Internal error (%d)\n", "MXUser_UpSemaphore",
                  kErrorTooManyPosts);
}

void MXUser_DestroySemaphore(MXUserSemaphore* sema) {
  if (sema == nullptr) return;
  if (sema->activeUserCount.load(std::memory_order_acquire) != 0) {
    MXUserLockPanic(&sema->header, "%s: Attempted destroy on semaphore while in use\n",
                    "MXUser_DestroySemaphore");
  }
  MXUserClearHeader(&sema->header);
  delete sema;
}

const char* MXUser_GetSemaphoreName(const MXUserSemaphore* sema) {
  return sema->header.name;
}
