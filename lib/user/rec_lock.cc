// Recursive locks: an owner-tracked lock with a reference count, so that one
// lock can be shared by several objects and freed by the last of them.

#include <cinttypes>
#include <cstdlib>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/user/lock_header.h"
#include "lib/user/owned_lock.h"

struct MXUserRecLock {
  MXUserHeader header;  // first, so a header pointer is a lock pointer
  OwnedLock lock;
  // This counts references, not acquisitions, and starts at 1 for the creator. lock.Count() is
  // separate, so a lock with one reference may be held three deep, and one with two references may
  // be free.
  std::atomic<uint32_t> refCount{1};
};

namespace {

void DumpRecLock(const MXUserHeader* header) {
  // The cast back from the header works in the dump callback that MXUserInitHeader receives. The
  // atomics are read with relaxed order because the values are for display and may change while
  // the lines are written.
  auto* lock = reinterpret_cast<const MXUserRecLock*>(header);
  TOVA_Warning("%s: Recursive lock @ %p\n", "MXUserDumpRecLock", static_cast<const void*>(lock));
  TOVA_Warning("\tsignature 0x%X\n", header->signature.load(std::memory_order_relaxed));
  TOVA_Warning("\tname %s\n", header->name);
  TOVA_Warning("\trank 0x%X\n", header->rank);
  TOVA_Warning("\tserial number %" PRIu64 "\n", header->serialNumber);
  TOVA_Warning("\treference count %u\n", lock->refCount.load(std::memory_order_relaxed));
  TOVA_Warning("\tlock count %d\n", lock->lock.Count());
  TOVA_Warning("\taddress of owner data %p\n", lock->lock.OwnerAddress());
}

MXUserRecLock* CreateRecLock(const char* name, uint32_t rank, const void* caller) {
  auto* lock = new MXUserRecLock;
  MXUserInitHeader(&lock->header, name, "R-", caller, MXUSER_TYPE_REC, rank, DumpRecLock);
  return lock;
}

// Frees a lock whose last reference is gone; a held one is fatal.
void CondDestroyRecLock(MXUserRecLock* lock) {
  // The count does not say who holds the lock, so a hold by another thread stops the destruction
  // just as one by the caller does.
  if (lock->lock.Count() > 0) {
    MXUserLockPanic(&lock->header, "%s: Destroy of an acquired recursive lock\n",
                    "MXUserCondDestroyRecLock");
  }
  MXUserClearHeader(&lock->header);
  delete lock;
}

}  // namespace

// Inlining would make the return address belong to a function further up; noinline keeps it inside
// the code that asked for the lock, which is where a null name gets its address from.
__attribute__((noinline)) MXUserRecLock* MXUser_CreateRecLock(const char* name, uint32_t rank) {
  return CreateRecLock(name, rank, __builtin_return_address(0));
}

__attribute__((noinline)) MXUserRecLock* MXUser_CreateRecLockOnce(
    std::atomic<MXUserRecLock*>* lockStorage, const char* name, uint32_t rank) {
  MXUserRecLock* current = lockStorage->load(std::memory_order_acquire);
  if (current != nullptr) return current;
  MXUserRecLock* mine = CreateRecLock(name, rank, __builtin_return_address(0));
  // If two threads both load null, the first exchange publishes its lock. The second fails and
  // writes the published pointer into current, so that thread drops its own lock and returns the
  // winner's. The strong form cannot fail spuriously, which would leave current null.
  if (lockStorage->compare_exchange_strong(current, mine, std::memory_order_acq_rel)) {
    return mine;
  }
  MXUser_DestroyRecLock(mine);
  return current;
}

void MXUser_AcquireRecLock(MXUserRecLock* lock) {
  lock->lock.Acquire(MXUserThreadId());
}

bool MXUser_TryAcquireRecLock(MXUserRecLock* lock) {
  return lock->lock.TryAcquire(MXUserThreadId());
}

void MXUser_ReleaseRecLock(MXUserRecLock* lock) {
  if (!lock->lock.Release(MXUserThreadId())) {
    MXUserLockPanic(&lock->header, "%s: Release of an unacquired recursive lock\n",
                    "MXUser_ReleaseRecLock");
  }
}

bool MXUser_IsCurThreadHoldingRecLock(const MXUserRecLock* lock) {
  return lock->lock.IsHeldBy(MXUserThreadId());
}

void MXUser_IncRefRecLock(MXUserRecLock* lock) {
  // Relaxed order is enough because the caller must already have a reference, so the count cannot
  // reach zero meanwhile.
  lock->refCount.fetch_add(1, std::memory_order_relaxed);
}

void MXUser_DecRefRecLock(MXUserRecLock* lock) {
  // fetch_sub returns the old value, so 1 means this was the last reference; with two references
  // the first drop sees 2 and frees nothing. The acquire-release order makes the other holders'
  // earlier writes visible before the delete.
  if (lock->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    CondDestroyRecLock(lock);
  }
}

void MXUser_DestroyRecLock(MXUserRecLock* lock) {
  if (lock != nullptr) MXUser_DecRefRecLock(lock);
}

const char* MXUser_GetRecLockName(const MXUserRecLock* lock) {
  return lock->header.name;
}

uint64_t MXUser_GetRecLockSerialNumber(const MXUserRecLock* lock) {
  return lock->header.serialNumber;
}
