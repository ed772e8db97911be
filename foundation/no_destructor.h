// Storage for a process-wide object that must outlive every static
// destructor (locks that objects destroyed during exit still take).
#ifndef KYX_FOUNDATION_NO_DESTRUCTOR_H_
#define KYX_FOUNDATION_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace kyx {

// Constructs T in place on first use and never destroys it. Define it as a
// function-local static: the language makes its construction thread-safe.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() { return *get(); }
  T* operator->() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_NO_DESTRUCTOR_H_
