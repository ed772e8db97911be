/*
 * Keeps the process-wide handle map through which message channels are found by number, and passes
 * their events to one installed hook. A channel enters the map when constructed and leaves it when
 * destroyed, so a late callback holding an old handle finds nothing.
 */
#include "backends/jex_msg_channel.h"

#include "channel/async_queue.h"

namespace kyx {

namespace {

// Copied by value, so the caller's structure may go away after construction.
_KYXService_MsgChannelSink CopySink(const _KYXService_MsgChannelSink* sink) {
  _KYXService_MsgChannelSink copy{};
  if (sink != nullptr) copy = *sink;
  return copy;
}

std::atomic<JexMsgChannelEventHook> gEventHook{nullptr};

}  // namespace

JexMsgChannel::JexMsgChannel(uint64_t userData, const std::string& name, const std::string& token,
                             uint32_t session, uint64_t protocolSession,
                             const _KYXService_MsgChannelSink* sink)
    : userData_(userData),
      token_(token),
      name_(name),
      session_(session),
      protocolSession_(protocolSession),
      sink_(CopySink(sink)) {
  handle_ = HandleMap().Add(this);
}

JexMsgChannel::~JexMsgChannel() {
  HandleMap().Remove(handle_);
}

UserDataMap<JexMsgChannel*>& JexMsgChannel::HandleMap() {
  // Library callbacks may arrive while the process exits.
  static auto* map = new UserDataMap<JexMsgChannel*>();
  return *map;
}

RCPtr<JexMsgChannel> JexMsgChannel::FindByHandle(uint64_t handle) {
  return HandleMap().Find(handle);
}

void SetJexMsgChannelEventHook(JexMsgChannelEventHook hook) {
  gEventHook.store(hook);
}

void ReportJexMsgChannelEvent(uint32_t session, uint32_t event, uint64_t arg1, uint64_t arg2) {
  // Whoever takes the event takes its payload: the hook if there is one, otherwise the free below.
  JexMsgChannelEventHook hook = gEventHook.load();
  if (hook != nullptr) {
    hook(session, event, arg1, arg2);
    return;
  }
  FreeAsyncEventPayload(event, arg1, arg2);
}

}  // namespace kyx
