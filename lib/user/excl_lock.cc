// Exclusive locks: owner-tracked, re-enterable by their owner, without a
// reference count.

#include <cinttypes>
#include <cstdlib>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/user/lock_header.h"
#include "lib/user/owned_lock.h"

struct MXUserExclLock {
  MXUserHeader header;  // first, so a header pointer is a lock pointer
  OwnedLock lock;
};

namespace {

// MXUserLockPanic calls this through the header before stopping the process. It reads the count
// without entering the lock, so another thread may be changing it meanwhile.
void DumpExclLock(const MXUserHeader* header) {
  auto* lock = reinterpret_cast<const MXUserExclLock*>(header);
  TOVA_Warning("%s: Exclusive lock @ %p\n", "MXUserDumpExclLock", static_cast<const void*>(lock));
  TOVA_Warning("\tsignature 0x%X\n", header->signature.load(std::memory_order_relaxed));
  TOVA_Warning("\tname %s\n", header->name);
  TOVA_Warning("\trank 0x%X\n", header->rank);
  TOVA_Warning("\tserial number %" PRIu64 "\n", header->serialNumber);
  TOVA_Warning("\tlock count %d\n", lock->lock.Count());
  TOVA_Warning("\taddress of owner data %p\n", lock->lock.OwnerAddress());
}

MXUserExclLock* CreateExclLock(const char* name, uint32_t rank, const void* caller) {
  auto* lock = new MXUserExclLock;
  MXUserInitHeader(&lock->header, name, "X-", caller, MXUSER_TYPE_EXCL, rank, DumpExclLock);
  return lock;
}

}  // namespace

// Inlining would make the return address that of an outer caller; noinline keeps it at the place
// that asked for the lock, which names a lock created without a name.
__attribute__((noinline)) MXUserExclLock* MXUser_CreateExclLock(const char* name, uint32_t rank) {
  return CreateExclLock(name, rank, __builtin_return_address(0));
}

__attribute__((noinline)) MXUserExclLock* MXUser_CreateExclLockOnce(
    std::atomic<MXUserExclLock*>* lockStorage, const char* name, uint32_t rank) {
  // The acquire load pairs with the exchange below, so a thread that sees the pointer also sees
  // the finished lock.
  MXUserExclLock* current = lockStorage->load(std::memory_order_acquire);
  if (current != nullptr) return current;
  MXUserExclLock* mine = CreateExclLock(name, rank, __builtin_return_address(0));
  // Several threads may build a lock, but one exchange succeeds. On failure, current receives the
  // winner's pointer, and the unused lock is destroyed.
  if (lockStorage->compare_exchange_strong(current, mine, std::memory_order_acq_rel)) {
    return mine;
  }
  MXUser_DestroyExclLock(mine);
  return current;
}

// The owner may enter again; two acquisitions need two releases before another thread gets in.
void MXUser_AcquireExclLock(MXUserExclLock* lock) {
  lock->lock.Acquire(MXUserThreadId());
}

void MXUser_ReleaseExclLock(MXUserExclLock* lock) {
  if (!lock->lock.Release(MXUserThreadId())) {
    MXUserLockPanic(&lock->header, "%s: Release of an unacquired exclusive lock\n",
                    "MXUser_ReleaseExclLock");
  }
}

bool MXUser_IsCurThreadHoldingExclLock(const MXUserExclLock* lock) {
  return lock->lock.IsHeldBy(MXUserThreadId());
}

void MXUser_DestroyExclLock(MXUserExclLock* lock) {
  if (lock == nullptr) return;
  // A positive count is fatal even if the calling thread is the holder.
  if (lock->lock.Count() > 0) {
    MXUserLockPanic(&lock->header, "%s: Destroy of an acquired exclusive lock\n",
                    "MXUser_DestroyExclLock");
  }
  // The header has no destructor that frees the name, so this must precede delete.
  MXUserClearHeader(&lock->header);
  delete lock;
}

const char* MXUser_GetExclLockName(const MXUserExclLock* lock) {
  return lock->header.name;
}

uint64_t MXUser_GetExclLockSerialNumber(const MXUserExclLock* lock) {
  return lock->header.serialNumber;
}
