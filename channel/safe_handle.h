// SafeHandle<N>: the base of every object that the flat interface hands out
// as a handle, and the check that decides whether a handle is a live object.
//
// The object carries the tag N while it lives (0 once its destructor has
// run). Besides the tag, every live object is entered in the set of live
// handles of its tag, and the check consults that set under its lock before
// it reads anything through the pointer: so a null, foreign or stale pointer
// is answered as invalid without ever being dereferenced.
//
// The set is process-wide (one per tag, one lock for all): an interface
// handle may arrive on any thread.
#ifndef KYX_CHANNEL_SAFE_HANDLE_H_
#define KYX_CHANNEL_SAFE_HANDLE_H_

#include <cstdint>

namespace kyx {

// The tags.
inline constexpr uint32_t kChannelHandleTag = 0x400E1E55;  // Channel, connections
inline constexpr uint32_t kObjectHandleTag = 0x400E1E56;   // ChannelObj
inline constexpr uint32_t kContextHandleTag = 0x400E1E57;  // ChannelCtx
inline constexpr uint32_t kJexObjectHandleTag = 0x400E1E59;

namespace safe_handle_internal {
// Enter / leave / look up `object` (the address of a SafeHandle base) in the
// live set of `tag`. Thread-safe.
void Register(uint32_t tag, const void* object);
void Unregister(uint32_t tag, const void* object);
bool IsLive(uint32_t tag, const void* object);
}  // namespace safe_handle_internal

template <uint32_t N>
class SafeHandle {
 public:
  SafeHandle() : tag_(N) { safe_handle_internal::Register(N, this); }
  SafeHandle(const SafeHandle&) : SafeHandle() {}
  SafeHandle& operator=(const SafeHandle&) { return *this; }
  virtual ~SafeHandle() {
    safe_handle_internal::Unregister(N, this);
    tag_ = 0;
  }

  // True when `handle` is a live object carrying the tag N. Never faults.
  static bool IsValid(const SafeHandle* handle) {
    // Membership is decided under the set's lock, and an object leaves the
    // set before its tag is cleared: a member is live and carries N.
    return handle != nullptr && safe_handle_internal::IsLive(N, handle);
  }

  uint32_t tag() const { return tag_; }

 private:
  uint32_t tag_;
};

}  // namespace kyx

#endif  // KYX_CHANNEL_SAFE_HANDLE_H_
