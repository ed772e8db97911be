// RCPollParam: the poll settings and the lock that every RUVO socket of one
// channel object is made with, counted so that the socket poll thread can
// keep it for as long as a closed socket may still run a callback.
//
// The lock ("KyxRuvoSidechan", recursive) is the one the socket library
// holds around every call on these sockets and every callback of theirs. It
// also guards the binding below: the sockets' callbacks carry this record
// (not the object) as their client data, and find the object through it
// only while the object has not unbound itself, which its destruction does
// under the same lock. So a callback that comes after the object is gone
// finds no object and touches nothing.
//
// Lock order: this lock before the object's own lock.
#ifndef KYX_CHANNEL_RUVO_POLL_PARAM_H_
#define KYX_CHANNEL_RUVO_POLL_PARAM_H_

#include "foundation/rc_object.h"
#include "lib/asyncsocket/asyncsocket.h"

namespace kyx {

class ChannelObj;

class RCPollParam : public RCObject {
 public:
  // Flags 0, class set 1 (main), no outside poll interface, and a new lock;
  // null when the lock cannot be made.
  static RCPtr<RCPollParam> Create();
  // Logs "Destory MXUser Lock %p\n" and destroys the lock.
  ~RCPollParam() override;
  RCPollParam(const RCPollParam&) = delete;
  RCPollParam& operator=(const RCPollParam&) = delete;

  // The block the socket library takes (copied by each socket it makes).
  const AsyncSocketPollParams* Block() const { return &block_; }
  MXUserRecLock* Lock() const { return block_.lock; }

  // The object the sockets' callbacks reach; caller holds Lock().
  ChannelObj* Bound() const { return object_; }
  void Bind(ChannelObj* object) { object_ = object; }

 private:
  RCPollParam() = default;

  AsyncSocketPollParams block_{0, nullptr, POLL_CS_MAIN, nullptr};
  ChannelObj* object_ = nullptr;  // guarded by Lock()
};

// Holds an RCPollParam's lock for a scope.
class RuvoPollLock {
 public:
  explicit RuvoPollLock(MXUserRecLock* lock);
  ~RuvoPollLock();
  RuvoPollLock(const RuvoPollLock&) = delete;
  RuvoPollLock& operator=(const RuvoPollLock&) = delete;

 private:
  MXUserRecLock* lock_;
};

}  // namespace kyx

#endif  // KYX_CHANNEL_RUVO_POLL_PARAM_H_
