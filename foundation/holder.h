// Owning holders of raw resources, released when they go out of scope.
#ifndef KYX_FOUNDATION_HOLDER_H_
#define KYX_FOUNDATION_HOLDER_H_

#include <cstddef>
#include <cstdlib>
#include <utility>

namespace kyx {

// The policy of a holder: the value that means "nothing held" and how a
// held value is released (true when the release succeeded).
template <class T>
struct InvalidNullValue {
  static T Invalid() { return nullptr; }
  static bool Release(T value) {
    free(value);
    return true;
  }
};

// Owns one value of type T and releases it in its destructor unless it is
// the policy's invalid value. A value whose release fails is kept (and
// reported by Release). N only tells instances apart.
template <class T, class Policy, int N>
class Holder {
 public:
  Holder() : value_(Policy::Invalid()) {}
  explicit Holder(T value) : value_(value) {}
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  Holder(Holder&& other) noexcept : value_(other.Detach()) {}
  Holder& operator=(Holder&& other) noexcept {
    if (this != &other) {
      Release();
      value_ = other.Detach();
    }
    return *this;
  }

  T Get() const { return value_; }
  bool IsValid() const { return value_ != Policy::Invalid(); }

  // Releases the held value; it becomes invalid only when the release
  // succeeded. True when nothing is held afterwards.
  bool Release() {
    if (!IsValid()) return true;
    if (!Policy::Release(value_)) return false;
    value_ = Policy::Invalid();
    return true;
  }

  // Releases the old value and holds a new one.
  void Reset(T value) {
    Release();
    value_ = value;
  }

  // Gives the value up without releasing it.
  T Detach() { return std::exchange(value_, Policy::Invalid()); }

 private:
  T value_;
};

// A heap text (malloc'ed), released with free().
class CharBuffer : public Holder<char*, InvalidNullValue<char*>, 0> {
 public:
  CharBuffer() = default;
  explicit CharBuffer(char* text) : Holder(text) {}
};

// A heap block (malloc'ed) and its size in bytes, released with free().
class MemoryBuffer : public Holder<void*, InvalidNullValue<void*>, 10> {
 public:
  MemoryBuffer() = default;
  MemoryBuffer(void* block, size_t size) : Holder(block), size_(size) {}

  // Allocates size bytes (nothing held and false when that fails).
  bool Allocate(size_t size) {
    Release();
    void* block = malloc(size == 0 ? 1 : size);
    if (block == nullptr) return false;
    Reset(block);
    size_ = size;
    return true;
  }
  bool Release() {
    size_ = 0;
    return Holder::Release();
  }
  size_t Size() const { return size_; }

 private:
  size_t size_ = 0;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_HOLDER_H_
