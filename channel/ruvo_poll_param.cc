/*
 * Ties a recursive lock's lifetime to a reference-counted poll record, creating it in Create and
 * destroying it with the last reference, while RuvoPollLock holds such a lock for a scope.
 */
#include "channel/ruvo_poll_param.h"

#include <new>

#include "foundation/log.h"
#include "lib/user/userlock.h"

namespace kyx {

namespace {
constexpr char kLockName[] = "KyxRuvoSidechan";
}  // namespace

RCPtr<RCPollParam> RCPollParam::Create() {
  RCPtr<RCPollParam> param(new (std::nothrow) RCPollParam());
  if (param == nullptr) return nullptr;
  param->block_.lock = MXUser_CreateRecLock(kLockName, 0);
  // Returning here drops the only reference, so the destructor runs with a null lock and must skip
  // the destroy call.
  if (param->block_.lock == nullptr) return nullptr;
  KYX_LOG(kLogDebug, "RCPollParam::RCPollParam()", "Create MXUser Lock for %s %p\n", kLockName,
          static_cast<void*>(param->block_.lock));
  return param;
}

RCPollParam::~RCPollParam() {
  if (block_.lock == nullptr) return;
  KYX_LOG(kLogDebug, "RCPollParam::~RCPollParam()", "Destory MXUser Lock %p\n",
          static_cast<void*>(block_.lock));
  MXUser_DestroyRecLock(block_.lock);
}

// A null lock makes the guard do nothing.
RuvoPollLock::RuvoPollLock(MXUserRecLock* lock) : lock_(lock) {
  if (lock_ != nullptr) MXUser_AcquireRecLock(lock_);
}

RuvoPollLock::~RuvoPollLock() {
  if (lock_ != nullptr) MXUser_ReleaseRecLock(lock_);
}

}  // namespace kyx
