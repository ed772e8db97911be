// Handle maps: objects registered under process-unique 64-bit ids.
//
// An object that must be reachable from code that can only carry a number
// (a thread procedure, a virtual-channel callback) registers itself here,
// passes the id instead of its address, and the callback looks the id up
// again. When the object is gone the lookup finds nothing.
#ifndef KYX_FOUNDATION_USER_DATA_MAP_H_
#define KYX_FOUNDATION_USER_DATA_MAP_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include "foundation/qx_mutex.h"
#include "foundation/rc_object.h"
#include "foundation/unique_id.h"

namespace kyx {

namespace user_data_map_internal {

template <class T>
struct FindResultOf {
  using Type = T;
  static constexpr bool kCounted = false;
};

// A map of pointers to reference-counted objects hands out strong pointers.
template <class X>
requires std::is_base_of_v<RCObject, X>
struct FindResultOf<X*> {
  using Type = RCPtr<X>;
  static constexpr bool kCounted = true;
};

}  // namespace user_data_map_internal

// Values of type T under ids that this map draws from the process-wide
// counter of unique_id.h, so no two maps of the process hand out the same
// id. Thread-safe; the map's mutex is never held while Find's result is
// used.
//
// Lifetime rule for pointer values: the object removes its id before it is
// freed (in its destructor). Then:
// - for a pointer to an RCObject, Find returns a strong pointer, taken under
//   the map's mutex only while the object is held (RCObject::TryAddRef): an
//   object whose last release has begun is not found, and the found one
//   stays alive while the caller holds the result;
// - for a pointer to any other object, Find returns the bare pointer, valid
//   only while the caller otherwise keeps the owner from freeing it; Visit
//   runs code on the value under the map's mutex, so an owner's Remove (and
//   with it the object's destruction) waits until that code has returned.
template <class T>
class UserDataMap : public RCObject {
 public:
  using FindResult = typename user_data_map_internal::FindResultOf<T>::Type;

  UserDataMap() : idBase_(MakeUniqueIdBase()) {}
  ~UserDataMap() override {
    std::lock_guard<QXMutex> hold(mutex_);
    entries_.clear();
  }
  UserDataMap(const UserDataMap&) = delete;
  UserDataMap& operator=(const UserDataMap&) = delete;

  // Stores a copy of value under a new id that this map does not hold and
  // returns the id.
  uint64_t Add(const T& value) {
    std::lock_guard<QXMutex> hold(mutex_);
    uint64_t id = NextUniqueId(idBase_);
    while (entries_.count(id) != 0) id = NextUniqueId(idBase_);
    entries_.emplace(id, value);
    return id;
  }

  // The value stored under id (see the lifetime rule above), or an empty
  // value (null, an empty pointer) when the id is absent.
  FindResult Find(uint64_t id) {
    std::lock_guard<QXMutex> hold(mutex_);
    auto entry = entries_.find(id);
    if (entry == entries_.end()) return FindResult();
    if constexpr (user_data_map_internal::FindResultOf<T>::kCounted) {
      if (entry->second == nullptr || !entry->second->TryAddRef()) return FindResult();
      return FindResult(entry->second, AdoptRef());
    } else {
      return entry->second;
    }
  }

  // Calls visit(value) under the map's mutex when the id is present and
  // returns whether it was. visit must not take locks that an owner holds
  // while it removes its id, nor call into this map.
  template <class Visitor>
  bool Visit(uint64_t id, Visitor&& visit) {
    std::lock_guard<QXMutex> hold(mutex_);
    auto entry = entries_.find(id);
    if (entry == entries_.end()) return false;
    visit(entry->second);
    return true;
  }

  // Erases the entry of id; nothing happens when it is absent.
  void Remove(uint64_t id) {
    [[maybe_unused]] T removed{};
    {
      std::lock_guard<QXMutex> hold(mutex_);
      auto entry = entries_.find(id);
      if (entry == entries_.end()) return;
      removed = std::move(entry->second);
      entries_.erase(entry);
    }
    // What the value held is released outside the mutex.
  }

  // The number of entries (for tests and diagnostics).
  size_t Size() {
    std::lock_guard<QXMutex> hold(mutex_);
    return entries_.size();
  }

  uint64_t IdBase() const { return idBase_; }

 private:
  std::map<uint64_t, T> entries_;  // guarded by mutex_
  const uint64_t idBase_;
  QXMutex mutex_;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_USER_DATA_MAP_H_
