// Bytes that are zeroed before their storage goes (keys, IVs, key objects).
#ifndef KYX_SIDECHANNEL_SECURE_BYTES_H_
#define KYX_SIDECHANNEL_SECURE_BYTES_H_

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kyx {

// A fixed-size buffer of bytes, zeroed (explicit_bzero, which the compiler
// keeps) when cleared, reassigned or destroyed. Not copyable.
template <class Allocator = std::allocator<uint8_t>>
class BasicSecureBytes {
 public:
  explicit BasicSecureBytes(const Allocator& allocator = Allocator()) : allocator_(allocator) {}
  ~BasicSecureBytes() { Clear(); }
  BasicSecureBytes(const BasicSecureBytes&) = delete;
  BasicSecureBytes& operator=(const BasicSecureBytes&) = delete;

  // Replaces the contents with `size` zero bytes; false when out of memory
  // (then empty).
  bool Resize(size_t size) {
    Clear();
    if (size == 0) return true;
    try {
      data_ = std::allocator_traits<Allocator>::allocate(allocator_, size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    size_ = size;
    memset(data_, 0, size_);
    return true;
  }
  // Replaces the contents with a copy of `size` bytes at `bytes`.
  bool Assign(const void* bytes, size_t size) {
    if (!Resize(size)) return false;
    if (size > 0) memcpy(data_, bytes, size);
    return true;
  }
  void Clear() {
    if (data_ == nullptr) return;
    explicit_bzero(data_, size_);
    std::allocator_traits<Allocator>::deallocate(allocator_, data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  Allocator allocator_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

using SecureBytes = BasicSecureBytes<>;

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_SECURE_BYTES_H_
