/*
 * Wraps one platform event and turns the platform's wait results into plain integers. Construction
 * does not report failure: it leaves an invalid event behind, which the caller finds through
 * IsValid or through a wait that returns -2. The single wait and the wait over several go through
 * the same conversion, so their codes agree.
 */
#include "foundation/qx_event.h"

#include "platform/named_event.h"

namespace kyx {
namespace {

platform::Event MakeEvent(bool manualReset, bool initialState, const std::string& name) {
  platform::Event::Reset reset =
      manualReset ? platform::Event::Reset::kManual : platform::Event::Reset::kAuto;
  if (name.empty()) return platform::Event(reset, initialState);
  platform::Handle handle;
  if (platform::CreateNamedEvent(name, reset, initialState, &handle) != platform::kErrorSuccess) {
    return platform::Event::Adopt(platform::Handle());  // invalid
  }
  return platform::Event::Adopt(handle);
}

// count is the number of handles waited on. With three events, index 1 gives 1 and an arriving
// message gives 3, one past the last event. An abandoned result counts as a failure here, unlike
// in QXMutex::Lock, which takes it as success.
int ToWaitCode(const platform::WaitResult& result, size_t count) {
  using Status = platform::WaitResult::Status;
  switch (result.status) {
    case Status::kSignaled:
      // Keeps an out-of-range index from looking like the message code.
      if (result.index < count) return static_cast<int>(result.index);
      return -2;
    case Status::kMessage:
      return static_cast<int>(count);
    case Status::kTimeout:
      return -1;
    case Status::kAbandoned:
    case Status::kFailed:
      return -2;
  }
  return -2;
}

}  // namespace

QXEvent::QXEvent(bool manualReset, bool initialState, const std::string& name)
    : event_(MakeEvent(manualReset, initialState, name)) {}

QXEvent::QXEvent(platform::Handle handle) : event_(platform::Event::Adopt(handle)) {}

QXEvent::~QXEvent() = default;

bool QXEvent::Set() {
  return event_.Set() == platform::kErrorSuccess;
}

bool QXEvent::Reset() {
  return event_.ResetNow() == platform::kErrorSuccess;
}

int QXEvent::Wait(uint32_t timeoutMs) {
  return ToWaitCode(platform::WaitForOne(event_.handle(), timeoutMs), 1);
}

int QXEvent::WaitForMultiple(const std::vector<QXEvent*>& events, bool waitAll, uint32_t timeoutMs,
                             bool pumpMessages) {
  // Must come before the loop, which would otherwise write past the fixed array.
  if (events.size() > platform::kMaximumWaitObjects) return -2;
  platform::Handle handles[platform::kMaximumWaitObjects];
  for (size_t i = 0; i < events.size(); ++i) {
    // A null entry gives a null handle, which the wait reports as a failure.
    handles[i] = events[i] != nullptr ? events[i]->GetHandle() : platform::Handle();
  }
  std::span<const platform::Handle> span(handles, events.size());
  platform::WaitResult result = pumpMessages
                                    ? platform::WaitForMultipleOrMessage(span, waitAll, timeoutMs)
                                    : platform::WaitForMultiple(span, waitAll, timeoutMs);
  return ToWaitCode(result, events.size());
}

}  // namespace kyx
