// Read-write locks over the platform's reader-writer lock. Each thread's hold
// state is kept per lock so that double acquisition and release without a
// hold are caught before they reach the native lock.

#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/user/lock_header.h"

namespace {

enum HoldState : int { kNotHeld = 0, kHeldForRead = 1, kHeldForWrite = 2 };

}  // namespace

struct MXUserRWLock {
  MXUserHeader header;  // first, so a header pointer is a lock pointer
  std::shared_mutex nativeLock;
  // Readers and writers count alike: three readers make 3, a writer makes 1. It lets the destroy
  // check and the dump work without walking the table.
  std::atomic<uint32_t> holderCount{0};
  // Thread id -> that thread's hold state. A record is made on the thread's
  // first acquisition and kept until the lock is destroyed; only its own
  // thread changes it, the map itself is guarded by tableLock.
  std::mutex tableLock;
  std::unordered_map<uint32_t, HoldState> holders;
};

namespace {

void DumpRWLock(const MXUserHeader* header) {
  auto* lock = reinterpret_cast<const MXUserRWLock*>(header);
  TOVA_Warning("%s: Read-write lock @ 0x%p\n", "MXUserDumpRWLock", static_cast<const void*>(lock));
  TOVA_Warning("\tsignature 0x%X\n", header->signature.load(std::memory_order_relaxed));
  TOVA_Warning("\tname %s\n", header->name);
  TOVA_Warning("\trank 0x%X\n", header->rank);
  TOVA_Warning("\tserial number %" PRIu64 "\n", header->serialNumber);
  TOVA_Warning("\taddress of native lock 0x%p\n", static_cast<const void*>(&lock->nativeLock));
  TOVA_Warning("\tholderCount %d\n",
               static_cast<int>(lock->holderCount.load(std::memory_order_relaxed)));
}

MXUserRWLock* CreateRWLock(const char* name, uint32_t rank, const void* caller) {
  auto* lock = new MXUserRWLock;
  MXUserInitHeader(&lock->header, name, "RW-", caller, MXUSER_TYPE_RW, rank, DumpRWLock);
  return lock;
}

// For a thread not seen before, operator[] inserts a zero value, which is kNotHeld, so a first
// acquisition needs no special case. tableLock covers just the lookup and is not held while a
// thread blocks on nativeLock.
HoldState GetHoldState(MXUserRWLock* lock, uint32_t self) {
  std::lock_guard<std::mutex> hold(lock->tableLock);
  return lock->holders[self];
}

void SetHoldState(MXUserRWLock* lock, uint32_t self, HoldState state) {
  std::lock_guard<std::mutex> hold(lock->tableLock);
  lock->holders[self] = state;
}

// Meant for a thread that has a hold; callers must rule out kNotHeld first.
const char* ModeName(HoldState state) {
  return state == kHeldForRead ? "Read" : "Write";
}

}  // namespace

__attribute__((noinline)) MXUserRWLock* MXUser_CreateRWLock(const char* name, uint32_t rank) {
  return CreateRWLock(name, rank, __builtin_return_address(0));
}

__attribute__((noinline)) MXUserRWLock* MXUser_CreateRWLockOnce(
    std::atomic<MXUserRWLock*>* lockStorage, const char* name, uint32_t rank) {
  MXUserRWLock* current = lockStorage->load(std::memory_order_acquire);
  if (current != nullptr) return current;
  MXUserRWLock* mine = CreateRWLock(name, rank, __builtin_return_address(0));
  if (lockStorage->compare_exchange_strong(current, mine, std::memory_order_acq_rel)) {
    return mine;
  }
  MXUser_DestroyRWLock(mine);
  return current;
}

void MXUserAcquisition(MXUserRWLock* lock, bool forRead) {
  uint32_t self = MXUserThreadId();
  // Reading the state here and writing it further down is no race, although tableLock is dropped
  // in between, because a thread changes its own record and no other.
  HoldState held = GetHoldState(lock, self);
  // This must come before the native call: locking a std::shared_mutex again on the same thread is
  // undefined behaviour, and going from read to write would wait for the thread's own hold.
  if (held != kNotHeld) {
    MXUserLockPanic(&lock->header, "%s: AcquireFor%s after AcquireFor%s\n", "MXUserAcquisition",
                    forRead ? "Read" : "Write", ModeName(held));
  }
  if (forRead) {
    lock->nativeLock.lock_shared();
  } else {
    lock->nativeLock.lock();
  }
  // The hold is recorded after the native lock has been obtained, so a thread that is still
  // blocked is not counted as a holder.
  lock->holderCount.fetch_add(1, std::memory_order_relaxed);
  SetHoldState(lock, self, forRead ? kHeldForRead : kHeldForWrite);
}

void MXUser_ReleaseRWLock(MXUserRWLock* lock) {
  uint32_t self = MXUserThreadId();
  HoldState held = GetHoldState(lock, self);
  if (held == kNotHeld) {
    MXUserLockPanic(&lock->header, "%s: Release of an unacquired read-write lock\n",
                    "MXUser_ReleaseRWLock");
  }
  // The bookkeeping is undone while the native lock is still held. If it came after the unlock,
  // the next owner could destroy the lock and find a stale count, or this thread could touch freed
  // memory.
  lock->holderCount.fetch_sub(1, std::memory_order_relaxed);
  SetHoldState(lock, self, kNotHeld);
  // The saved state picks the unlock, as the record already says kNotHeld. A shared_mutex must be
  // unlocked in the mode it was locked in.
  if (held == kHeldForRead) {
    lock->nativeLock.unlock_shared();
  } else {
    lock->nativeLock.unlock();
  }
}

void MXUser_DestroyRWLock(MXUserRWLock* lock) {
  if (lock == nullptr) return;
  // The count includes holds of other threads, so a single remaining reader anywhere is enough to
  // stop here.
  if (lock->holderCount.load(std::memory_order_acquire) != 0) {
    MXUserLockPanic(&lock->header, "%s: Destroy on an acquired read-write lock\n",
                    "MXUser_DestroyRWLock");
  }
  MXUserClearHeader(&lock->header);
  delete lock;
}

const char* MXUser_GetRWLockName(const MXUserRWLock* lock) {
  return lock->header.name;
}
