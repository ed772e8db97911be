// Internal: the owner-tracked native lock under recursive and exclusive
// locks. The count and the owner are changed only by the thread inside the
// native lock; the owner test before entering reads them without it, which is
// sound because only the owner can find its own id there. Both are atomics so
// that those unlocked reads are well defined.

#ifndef KYX_LIB_USER_OWNED_LOCK_H_
#define KYX_LIB_USER_OWNED_LOCK_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "lib/user/lock_header.h"

class OwnedLock {
 public:
  void Acquire(uint32_t self) {
    if (owner_.load(std::memory_order_relaxed) != self) {
      native_.lock();
      owner_.store(self, std::memory_order_relaxed);
    }
    count_.fetch_add(1, std::memory_order_relaxed);
  }

  bool TryAcquire(uint32_t self) {
    if (owner_.load(std::memory_order_relaxed) != self) {
      if (!native_.try_lock()) return false;
      owner_.store(self, std::memory_order_relaxed);
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // False, changing nothing, when self does not own the lock.
  bool Release(uint32_t self) {
    if (owner_.load(std::memory_order_relaxed) != self ||
        count_.load(std::memory_order_relaxed) <= 0) {
      return false;
    }
    if (count_.fetch_sub(1, std::memory_order_relaxed) == 1) {
      owner_.store(MXUSER_NO_OWNER, std::memory_order_relaxed);
      native_.unlock();
    }
    return true;
  }

  bool IsHeldBy(uint32_t self) const {
    return owner_.load(std::memory_order_relaxed) == self &&
           count_.load(std::memory_order_relaxed) > 0;
  }

  int32_t Count() const { return count_.load(std::memory_order_relaxed); }
  const void* OwnerAddress() const { return &owner_; }

 private:
  std::mutex native_;
  std::atomic<int32_t> count_{0};
  std::atomic<uint32_t> owner_{MXUSER_NO_OWNER};
};

#endif  // KYX_LIB_USER_OWNED_LOCK_H_
