// UIntBuffer: a counted byte buffer in which side-channel frames are built
// and read. It either owns its bytes (allocated by it, or handed over) and
// frees them when the last reference goes, or borrows bytes that outlive it.
// Held by RCPtr<UIntBuffer>; one thread fills a buffer before others see it.
#ifndef KYX_SIDECHANNEL_UINT_BUFFER_H_
#define KYX_SIDECHANNEL_UINT_BUFFER_H_

#include <cstdint>
#include <cstdlib>
#include <new>

#include "foundation/rc_object.h"

namespace kyx {

class UIntBuffer : public RCObject {
 public:
  // size bytes of its own, zeroed; throws std::bad_alloc when they cannot be
  // had.
  explicit UIntBuffer(uint64_t size) : allocated_(true), size_(size), ownsData_(true) {
    data_ = static_cast<uint8_t*>(calloc(size != 0 ? size : 1, 1));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  // The bytes at data (from malloc when takeOwnership, then freed here), or
  // borrowed ones that the caller keeps alive longer than the buffer.
  UIntBuffer(uint8_t* data, uint64_t size, bool takeOwnership)
      : allocated_(false), data_(data), size_(size), ownsData_(takeOwnership) {}
  ~UIntBuffer() override {
    if (ownsData_) free(data_);
  }
  UIntBuffer(const UIntBuffer&) = delete;
  UIntBuffer& operator=(const UIntBuffer&) = delete;

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool ownsData() const { return ownsData_; }
  bool allocated() const { return allocated_; }

  // Hands the bytes to the caller (who frees them with free), leaving the
  // buffer empty. Null for borrowed bytes, which stay the lender's.
  uint8_t* TakeData() {
    if (!ownsData_) return nullptr;
    uint8_t* d = data_;
    data_ = nullptr;
    size_ = 0;
    ownsData_ = false;
    return d;
  }

 private:
  bool allocated_;  // the buffer allocated its storage itself
  uint8_t* data_;
  uint64_t size_;
  bool ownsData_;
};

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_UINT_BUFFER_H_
