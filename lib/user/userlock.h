// User-level locks of the runtime libraries: recursive locks, exclusive locks,
// counting semaphores and read-write locks. Every lock carries a name, a rank
// and a process-wide serial number so that a misused lock can be described in
// the log before the process stops.
//
// Locks live on the heap and are handed out as opaque pointers. Misuse is a
// fatal stop through Panic (lib/misc/panic.h) after the lock's dump has been
// written through TOVA_Warning:
//   - releasing a recursive or exclusive lock the calling thread does not own;
//   - destroying a held lock (recursive, exclusive, read-write) or a semaphore
//     with waiters;
//   - acquiring a read-write lock the thread already holds, or releasing one
//     it does not hold.
// Ranks are recorded and shown in dumps; no lock order is ever checked.
//
// All functions may be called from any thread.

#ifndef KYX_LIB_USER_USERLOCK_H_
#define KYX_LIB_USER_USERLOCK_H_

#include <atomic>
#include <cstdint>

struct MXUserRecLock;
struct MXUserExclLock;
struct MXUserSemaphore;
struct MXUserRWLock;

// Lock kinds, as they appear in the top four bits of a lock's signature.
enum MXUserObjectType : uint32_t {
  MXUSER_TYPE_RW = 1,
  MXUSER_TYPE_REC = 2,
  MXUSER_TYPE_EXCL = 4,
  MXUSER_TYPE_SEMA = 5,
};

// ---------------------------------------------------------------------------
// Recursive locks.

// Creates a recursive lock with one reference. A null name is replaced by
// "R-%p" with the caller's code address. Never returns null.
MXUserRecLock* MXUser_CreateRecLock(const char* name, uint32_t rank);

// Returns the lock held by *lockStorage, creating and publishing one when it
// holds none. Safe to race: exactly one lock is published; a creator that
// loses destroys its own lock. Keep *lockStorage in static storage and call
// this on every use.
MXUserRecLock* MXUser_CreateRecLockOnce(std::atomic<MXUserRecLock*>* lockStorage, const char* name,
                                        uint32_t rank);

// Blocks until the calling thread owns the lock; an owner takes it again and
// the count goes up.
void MXUser_AcquireRecLock(MXUserRecLock* lock);

// As MXUser_AcquireRecLock without blocking: true when the calling thread now
// owns the lock (also when it already did), false when another thread owns it.
bool MXUser_TryAcquireRecLock(MXUserRecLock* lock);

// Drops one acquisition; the last one frees the lock for other threads.
// Fatal when the calling thread does not own the lock.
void MXUser_ReleaseRecLock(MXUserRecLock* lock);

// True when the calling thread owns the lock.
bool MXUser_IsCurThreadHoldingRecLock(const MXUserRecLock* lock);

// Adds one reference (a lock shared by several objects).
void MXUser_IncRefRecLock(MXUserRecLock* lock);

// Drops one reference; the last one destroys the lock (fatal when it is held).
void MXUser_DecRefRecLock(MXUserRecLock* lock);

// Null is ignored; otherwise drops the creator's reference like
// MXUser_DecRefRecLock.
void MXUser_DestroyRecLock(MXUserRecLock* lock);

// ---------------------------------------------------------------------------
// Exclusive locks. The owning thread may take an exclusive lock again; it is
// free for others when the count returns to zero.

// Creates an exclusive lock; a null name becomes "X-%p". Never returns null.
MXUserExclLock* MXUser_CreateExclLock(const char* name, uint32_t rank);

// As MXUser_CreateRecLockOnce, for exclusive locks.
MXUserExclLock* MXUser_CreateExclLockOnce(std::atomic<MXUserExclLock*>* lockStorage,
                                          const char* name, uint32_t rank);

void MXUser_AcquireExclLock(MXUserExclLock* lock);

// Fatal when the calling thread does not own the lock.
void MXUser_ReleaseExclLock(MXUserExclLock* lock);

// True when the calling thread owns the lock.
bool MXUser_IsCurThreadHoldingExclLock(const MXUserExclLock* lock);

// Null is ignored; a held lock is fatal; otherwise the lock is freed.
void MXUser_DestroyExclLock(MXUserExclLock* lock);

// ---------------------------------------------------------------------------
// Counting semaphores (initial count 0, maximum 0x7FFFFFFF).

// Creates a semaphore; a null name becomes "Sema-%p". Never returns null.
MXUserSemaphore* MXUser_CreateSemaphore(const char* name, uint32_t rank);

// Waits without a time limit until one count can be taken, and takes it.
void MXUserTimedDown(MXUserSemaphore* sema);

// Releases one count. Fatal when the count would pass its maximum.
void MXUser_UpSemaphore(MXUserSemaphore* sema);

// Null is ignored; a semaphore with waiters is fatal; otherwise it is freed.
void MXUser_DestroySemaphore(MXUserSemaphore* sema);

// ---------------------------------------------------------------------------
// Read-write locks. A thread holds a read-write lock at most once, for
// reading or for writing.

// Creates a read-write lock; a null name becomes "RW-%p". Never returns null.
MXUserRWLock* MXUser_CreateRWLock(const char* name, uint32_t rank);

// As MXUser_CreateRecLockOnce, for read-write locks.
MXUserRWLock* MXUser_CreateRWLockOnce(std::atomic<MXUserRWLock*>* lockStorage, const char* name,
                                      uint32_t rank);

// Takes the lock for reading (forRead true, shared) or writing (exclusive).
// Fatal when the calling thread already holds it in either mode.
void MXUserAcquisition(MXUserRWLock* lock, bool forRead);
inline void MXUser_AcquireForRead(MXUserRWLock* lock) {
  MXUserAcquisition(lock, true);
}
inline void MXUser_AcquireForWrite(MXUserRWLock* lock) {
  MXUserAcquisition(lock, false);
}

// Releases the calling thread's hold. Fatal when it holds none.
void MXUser_ReleaseRWLock(MXUserRWLock* lock);

// Null is ignored; a lock held by any thread is fatal; otherwise it is freed.
void MXUser_DestroyRWLock(MXUserRWLock* lock);

// ---------------------------------------------------------------------------
// Introspection, for dumps and tests.

// The lock's name (owned by the lock) and serial number.
const char* MXUser_GetRecLockName(const MXUserRecLock* lock);
uint64_t MXUser_GetRecLockSerialNumber(const MXUserRecLock* lock);
const char* MXUser_GetExclLockName(const MXUserExclLock* lock);
uint64_t MXUser_GetExclLockSerialNumber(const MXUserExclLock* lock);
const char* MXUser_GetSemaphoreName(const MXUserSemaphore* sema);
const char* MXUser_GetRWLockName(const MXUserRWLock* lock);

#endif  // KYX_LIB_USER_USERLOCK_H_
