// The routing of message-channel events to the servers that own the
// channels.
#include <mutex>

#include "backends/jex_vchan_manager.h"
#include "channel/async_queue.h"
#include "foundation/log.h"
#include "foundation/session_utils.h"
#include "service/multi_server.h"

namespace kyx {

// The AllServer lock stays held across the nested call, which takes the MultiServer lock second,
// in the header's lock order. The event's payload is this call's to dispose of from entry on, so
// each refusal frees it before returning empty.
RCPtr<JexMsgChannel> AllServer::SendMsgToChannel(uint32_t uniqueSession, uint32_t event,
                                                 uint64_t arg1, uint64_t arg2) {
  std::lock_guard<QXMutex> hold(lock_);
  uint32_t windowsSession = 0;
  if (!SessionUtils::LookupUniqueSid(uniqueSession, &windowsSession, nullptr)) {
    FreeAsyncEventPayload(event, arg1, arg2);
    return RCPtr<JexMsgChannel>();
  }
  auto entry = servers_.find(windowsSession);
  if (entry == servers_.end()) {
    KYX_LOG(kLogWarn, "AllServer::SendMsgToChannel()", "Server init is not running on %d.",
            static_cast<int32_t>(windowsSession));
    FreeAsyncEventPayload(event, arg1, arg2);
    return RCPtr<JexMsgChannel>();
  }
  return entry->second->SendMsgToChannel(uniqueSession, event, arg1, arg2);
}

RCPtr<JexMsgChannel> MultiServer::SendMsgToChannel(uint32_t uniqueSession, uint32_t event,
                                                   uint64_t arg1, uint64_t arg2) {
  const char* kName = "MultiServer::SendMsgToChannel()";
  std::lock_guard<QXMutex> hold(lock_);
  auto entry = servers_.find(uniqueSession);
  if (entry == servers_.end()) {
    KYX_LOG(kLogError, kName, "Server %d is not tracked.", static_cast<int32_t>(uniqueSession));
    FreeAsyncEventPayload(event, arg1, arg2);
    return RCPtr<JexMsgChannel>();
  }
  // A null entry is a session tracked before the application's sink was complete; it has no thread
  // to post to, so the event is dropped like one for an untracked session.
  ServerChannel* server = entry->second.get();
  if (server == nullptr) {
    KYX_LOG(kLogWarn, kName, "Cannot find channel %d.", static_cast<int32_t>(uniqueSession));
    FreeAsyncEventPayload(event, arg1, arg2);
    return RCPtr<JexMsgChannel>();
  }
  if (event == kMsgChannelClose) {
    // For a close, arg1 is the channel's handle. A handle that finds nothing means there is no
    // channel left to take out, and the empty pointer tells the caller to close nothing.
    RCPtr<JexMsgChannel> channel = JexMsgChannel::FindByHandle(arg1);
    if (!channel) return channel;
    JexVchanManager::RemoveMsgChannel(channel->jexGroupHandle());
    // The library's close waits for its running callbacks, which may wait
    // for this lock: the caller closes the channel after letting go.
    return server->TakeMsgChannel(channel->name(), channel.get());
  }
  // A thread id of 0 or a finished main loop means that nobody would drain the queue, so the
  // payload is freed here instead of being posted.
  uint32_t threadId = server->mainThread().GetThreadId();
  if (threadId == 0 || server->MainLoopDone()) {
    KYX_LOG(kLogWarn, kName, "Channel's main thread already stopped.");
    FreeAsyncEventPayload(event, arg1, arg2);
    return RCPtr<JexMsgChannel>();
  }
  server->AsyncCmdOnThread(threadId, event, arg1, arg2);  // frees what it carries on failure
  return RCPtr<JexMsgChannel>();
}

}  // namespace kyx
