// A recursive, owner-tracked mutex on the platform layer.
#ifndef KYX_FOUNDATION_QX_MUTEX_H_
#define KYX_FOUNDATION_QX_MUTEX_H_

#include <cstdint>
#include <string>

#include "foundation/rc_object.h"
#include "platform/waitable.h"

namespace kyx {

// Pass as a time-out to wait without limit.
inline constexpr uint32_t kQXInfinite = 0xFFFFFFFFu;

// Usually a member of its owner (then never given to an RCPtr<T>). The
// owner thread may lock it again and must unlock it as often.
class QXMutex : public RCObject {
 public:
  // Creates the mutex, held by the calling thread when initiallyOwned. An
  // empty name means unnamed (every mutex of the service is unnamed). When
  // creation fails the mutex is invalid: Lock returns false.
  explicit QXMutex(bool initiallyOwned = false, const std::string& name = std::string());
  ~QXMutex() override;
  QXMutex(const QXMutex&) = delete;
  QXMutex& operator=(const QXMutex&) = delete;

  // Waits up to timeoutMs (kQXInfinite: no limit) for the mutex. True once
  // it is held, also when the previous owner thread ended while holding it
  // (abandoned); false on time-out or for an invalid mutex.
  bool Lock(uint32_t timeoutMs = kQXInfinite);

  // Releases one level of ownership; false when the caller does not hold it.
  bool Unlock();

  bool IsValid() const { return mutex_.valid(); }

  // The platform handle, for waits that name the mutex with other objects.
  platform::Handle GetHandle() const { return mutex_.handle(); }

  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { Lock(kQXInfinite); }
  void unlock() { Unlock(); }

 private:
  platform::Mutex mutex_;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_QX_MUTEX_H_
