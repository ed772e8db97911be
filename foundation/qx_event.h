// A kernel-style event on the platform layer, and the wait over several.
#ifndef KYX_FOUNDATION_QX_EVENT_H_
#define KYX_FOUNDATION_QX_EVENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/qx_mutex.h"
#include "foundation/rc_object.h"
#include "platform/waitable.h"

namespace kyx {

// Usually a member of its owner (then never given to an RCPtr<T>).
class QXEvent : public RCObject {
 public:
  // Creates the event: manual reset (stays set until Reset) or automatic
  // reset (one wait consumes it). An empty name means unnamed. When creation
  // fails the event is invalid (IsValid false; waits return -2).
  QXEvent(bool manualReset, bool initialState, const std::string& name = std::string());
  // Adopts an existing event handle (a named event opened through the
  // platform, for example); the destructor closes it like its own. A handle
  // that names no event gives an invalid QXEvent.
  explicit QXEvent(platform::Handle handle);
  ~QXEvent() override;
  QXEvent(const QXEvent&) = delete;
  QXEvent& operator=(const QXEvent&) = delete;

  // True when the platform call succeeded.
  bool Set();
  bool Reset();

  bool IsValid() const { return event_.valid(); }

  // The platform handle, for waits that name the event with other objects.
  platform::Handle GetHandle() const { return event_.handle(); }

  // 0 signalled, -1 timed out, -2 any other outcome (invalid, failure).
  int Wait(uint32_t timeoutMs);

  // Waits for any (waitAll false) or all of the events, up to timeoutMs.
  // Returns the index of the signalled event (0..n-1; with waitAll, 0 when
  // all are set); n when pumpMessages is set and a message arrived in the
  // calling thread's queue first (also one queued before the call); -1 on
  // time-out; -2 for every other outcome (a null or invalid entry, failure).
  static int WaitForMultiple(const std::vector<QXEvent*>& events, bool waitAll, uint32_t timeoutMs,
                             bool pumpMessages);

 private:
  platform::Event event_;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_QX_EVENT_H_
