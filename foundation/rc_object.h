// Intrusive reference counting with strong and weak pointers.
//
// Every long-lived object of the class layer derives from RCObject and is
// owned through RCPtr<T>. WkPtr<T> finds an object again without keeping it
// alive: it holds the object's WkReference, whose target pointer is cleared
// in the same locked step in which the last Release decides that the object
// dies, so WkPtr<T>::Lock never yields a dying object.
//
// One process-wide recursive lock (the reference-count lock) serialises every
// count change, every weak-link creation and every weak-to-strong conversion.
// Nothing else is ever locked under it, and no destructor runs under it.
#ifndef KYX_FOUNDATION_RC_OBJECT_H_
#define KYX_FOUNDATION_RC_OBJECT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kyx {

class WkReference;

// The count a destroyed object carries while its destructor runs.
inline constexpr uint32_t kRCObjectDeadCount = 0xDEAD00;

// The reference-count lock. Exposed for WkPtr<T>::Lock; no other code may
// take it.
std::recursive_mutex& RefCountLock();

class RCObject {
 public:
  // A new object has count 0 and no weak link. Objects handed to RCPtr<T>
  // must be allocated with new; an RCObject that is a member or a static is
  // never given to an RCPtr<T> and dies with its owner.
  RCObject() = default;
  // Copying an object never copies its count or weak link.
  RCObject(const RCObject&) {}
  RCObject& operator=(const RCObject&) { return *this; }

  // Adds one reference; returns the new count.
  uint32_t AddRef();

  // Adds one reference only while the object is held (count at least 1 and
  // not dying); false, changing nothing, for an object with count 0 (never
  // held yet) or one whose last release has begun. For registries that find
  // objects by id while their owners may be releasing them.
  bool TryAddRef();

  // Drops one reference and returns the new count. The release that brings
  // the count from 1 to 0 cuts the weak link, sets the count to
  // kRCObjectDeadCount and deletes the object outside the lock, on the
  // calling thread; it returns 0. A release of a count that is already 0
  // does nothing and returns 0 (the object stays alive).
  uint32_t Release();

  // The object's weak link, created on first call (the same one on every
  // later call). The pointer is borrowed: store it in a WkPtr<T> to keep it.
  // Throws std::bad_alloc when the link cannot be allocated; the object then
  // keeps no link.
  WkReference* GetWeakReference();

  // The current count, read under the lock (for diagnostics and tests).
  uint32_t RefCount() const;

 protected:
  // Called only by Release (or by the owner of an embedded object).
  virtual ~RCObject();

  // Allocates a new WkReference with count 0 targeting this object. Only
  // GetWeakReference calls it, under the lock.
  virtual WkReference* CreateWeakReference();

 private:
  friend class WkReference;
  template <class T>
  friend class WkPtr;

  uint32_t count_ = 0;               // guarded by RefCountLock()
  WkReference* weakLink_ = nullptr;  // guarded by RefCountLock(); holds one reference
};

// The weak link of one RCObject: a non-owning pointer to the target that the
// target's last Release clears.
class WkReference : public RCObject {
 public:
  explicit WkReference(RCObject* target) : target_(target) {}

 protected:
  ~WkReference() override;

 private:
  friend class RCObject;
  template <class T>
  friend class WkPtr;

  RCObject* target_;  // guarded by RefCountLock()
};

// Tag for RCPtr<T>'s adopting constructor.
struct AdoptRef {
  explicit AdoptRef() = default;
};

// A strong pointer. The stored pointer is only ever replaced by an atomic
// exchange, so two threads assigning one RCPtr<T> at once each release
// exactly what their own exchange took out. Reading an RCPtr<T> while another
// thread replaces it is not made safe: owners of shared RCPtr<T> fields
// serialise that under their own locks.
template <class T>
class RCPtr {
 public:
  RCPtr() = default;
  RCPtr(std::nullptr_t) {}
  RCPtr(T* object) { Assign(object); }
  // Takes over a reference the caller already holds (no AddRef).
  RCPtr(T* object, AdoptRef) : ptr_(object) {}
  RCPtr(const RCPtr& other) { Assign(other.get()); }
  RCPtr(RCPtr&& other) noexcept : ptr_(other.ptr_.exchange(nullptr)) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> RCPtr(const RCPtr<U>& other) { Assign(other.get()); }
  template <class U>
  requires std::is_convertible_v<U*, T*> RCPtr(RCPtr<U>&& other)
  noexcept : ptr_(other.Detach()) {}

  ~RCPtr() { Reset(); }

  // New reference first, then the exchange, then the old release: so
  // self-assignment and assigning an object that only the old target kept
  // alive are safe.
  RCPtr& operator=(T* object) {
    Assign(object);
    return *this;
  }
  RCPtr& operator=(const RCPtr& other) {
    Assign(other.get());
    return *this;
  }
  RCPtr& operator=(RCPtr&& other) noexcept {
    T* taken = other.ptr_.exchange(nullptr);
    T* old = ptr_.exchange(taken);
    if (old != nullptr) old->Release();
    return *this;
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> RCPtr& operator=(const RCPtr<U>& other) {
    Assign(other.get());
    return *this;
  }
  RCPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  // Empties the pointer and releases the old target, if any.
  void Reset() {
    T* old = ptr_.exchange(nullptr);
    if (old != nullptr) old->Release();
  }

  // Empties the pointer without releasing; the caller now owns the reference.
  T* Detach() { return ptr_.exchange(nullptr); }

  T* get() const { return ptr_.load(std::memory_order_acquire); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  bool IsEmpty() const { return get() == nullptr; }

  friend bool operator==(const RCPtr& a, const RCPtr& b) { return a.get() == b.get(); }
  friend bool operator==(const RCPtr& a, const T* b) { return a.get() == b; }
  friend bool operator==(const RCPtr& a, std::nullptr_t) { return a.get() == nullptr; }

 private:
  void Assign(T* object) {
    if (object != nullptr) object->AddRef();
    T* old = ptr_.exchange(object);
    if (old != nullptr) old->Release();
  }

  std::atomic<T*> ptr_{nullptr};
};

// A weak pointer: holds a strong reference to the target's WkReference,
// never to the target.
template <class T>
class WkPtr {
 public:
  WkPtr() = default;
  WkPtr(std::nullptr_t) {}
  // Takes the object's weak link (creating it on first use). A null object
  // gives an empty weak pointer.
  WkPtr(T* object) {
    if (object != nullptr) link_ = object->GetWeakReference();
  }
  WkPtr(const RCPtr<T>& object) : WkPtr(object.get()) {}
  WkPtr(const WkPtr&) = default;
  WkPtr(WkPtr&&) noexcept = default;
  WkPtr& operator=(const WkPtr&) = default;
  WkPtr& operator=(WkPtr&&) noexcept = default;

  // The target with one reference added, or an empty pointer when the target
  // has died or this weak pointer is empty.
  RCPtr<T> Lock() const {
    WkReference* link = link_.get();
    if (link == nullptr) return RCPtr<T>();
    RCObject* target = nullptr;
    {
      std::lock_guard<std::recursive_mutex> hold(RefCountLock());
      target = link->target_;
      if (target != nullptr) target->AddRef();
    }
    return RCPtr<T>(static_cast<T*>(target), AdoptRef());
  }

  void Reset() { link_.Reset(); }
  bool IsEmpty() const { return link_.IsEmpty(); }
  // The link itself (for tests: it stays valid while any WkPtr holds it).
  WkReference* GetReference() const { return link_.get(); }

 private:
  RCPtr<WkReference> link_;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_RC_OBJECT_H_
