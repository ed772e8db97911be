#include "foundation/rc_object.h"

#include "foundation/no_destructor.h"

namespace kyx {

std::recursive_mutex& RefCountLock() {
  // Never destroyed: objects released by other static destructors at exit
  // still take it.
  static NoDestructor<std::recursive_mutex> lock;
  return *lock;
}

RCObject::~RCObject() {
  // An object that dies through Release has no link left. An embedded object
  // (never held by RCPtr<T>) that handed out its link cuts it here, so weak
  // pointers to it find nothing instead of a freed object.
  WkReference* link = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(RefCountLock());
    link = weakLink_;
    if (link != nullptr) {
      link->target_ = nullptr;
      weakLink_ = nullptr;
    }
  }
  if (link != nullptr) link->Release();
}

uint32_t RCObject::AddRef() {
  std::lock_guard<std::recursive_mutex> hold(RefCountLock());
  return ++count_;
}

bool RCObject::TryAddRef() {
  std::lock_guard<std::recursive_mutex> hold(RefCountLock());
  if (count_ == 0 || count_ == kRCObjectDeadCount) return false;
  ++count_;
  return true;
}

uint32_t RCObject::Release() {
  WkReference* link = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(RefCountLock());
    if (count_ == 0) return 0;
    --count_;
    if (static_cast<int32_t>(count_) > 0) return count_;
    count_ = kRCObjectDeadCount;
    link = weakLink_;
    if (link != nullptr) {
      link->target_ = nullptr;
      weakLink_ = nullptr;
    }
  }
  if (link != nullptr) link->Release();
  delete this;
  return 0;
}

WkReference* RCObject::GetWeakReference() {
  std::lock_guard<std::recursive_mutex> hold(RefCountLock());
  if (weakLink_ == nullptr) {
    WkReference* link = CreateWeakReference();  // may throw; we keep no link then
    weakLink_ = link;
    link->AddRef();
  }
  return weakLink_;
}

uint32_t RCObject::RefCount() const {
  std::lock_guard<std::recursive_mutex> hold(RefCountLock());
  return count_;
}

WkReference* RCObject::CreateWeakReference() {
  return new WkReference(this);
}

WkReference::~WkReference() {
  std::lock_guard<std::recursive_mutex> hold(RefCountLock());
  target_ = nullptr;
}

}  // namespace kyx
