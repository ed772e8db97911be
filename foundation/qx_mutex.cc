#include "foundation/qx_mutex.h"

namespace kyx {

QXMutex::QXMutex(bool initiallyOwned, const std::string& /*name*/) : mutex_(initiallyOwned) {
  // Every mutex of the service is unnamed; a name would only matter for
  // sharing between processes, which no caller asks of a mutex.
}

QXMutex::~QXMutex() = default;

bool QXMutex::Lock(uint32_t timeoutMs) {
  platform::WaitResult result = platform::WaitForOne(mutex_.handle(), timeoutMs);
  return result.status == platform::WaitResult::Status::kSignaled ||
         result.status == platform::WaitResult::Status::kAbandoned;
}

bool QXMutex::Unlock() {
  return mutex_.Unlock() == platform::kErrorSuccess;
}

}  // namespace kyx
