/*
 * These entry points forward a caller's request to a Channel or to the AsyncQueue of the calling
 * thread. Functions that take a handle pass it through CheckedChannel, while the others use
 * whatever channel Channel::GetCurrentThreadChannel returns, so the calling thread decides which
 * channel is meant. A thread without an async queue can neither poll nor register a sink.
 * GuardedCall wraps most bodies, and its second argument is the value the caller gets when the
 * body throws.
 */
#include "service/channel_interface.h"

#include "channel/async_queue.h"
#include "channel/channel.h"
#include "foundation/log.h"
#include "service/current_thread.h"
#include "service/interface_guard.h"

namespace kyx {

namespace {

// The channel behind a handle, or null when the handle is not a live
// channel (never dereferenced then).
Channel* CheckedChannel(KYXService_Channel* handle) {
  if (!Channel::IsValidChannelHandle(handle)) return nullptr;
  return reinterpret_cast<Channel*>(handle);
}

// Shared body of both poll functions; `name` only labels the log line. A thread without a channel
// returns silently, whereas a channel without a queue for this thread is logged as an error. No
// GuardedCall surrounds it, so an exception thrown by Poll reaches the caller.
void PollCurrentThread(const char* name, uint32_t timeoutMs) {
  Channel* channel = Channel::GetCurrentThreadChannel();
  if (channel == nullptr) return;
  AsyncQueue* queue = channel->GetAsyncQueueByThreadId(0xFFFFFFFFu);
  if (queue == nullptr) {
    KYX_LOG(kLogError, name,
            "AsyncQueue is not setup yet, please make sure ThreadInit is called\n");
    return;
  }
  queue->Poll(timeoutMs);
}

}  // namespace

KYX_BOOL Channel_ThreadInitialize(KYXService_Channel* handle, uint32_t) {
  return GuardedCall("Channel_ThreadInitialize()", KYX_FALSE, [&](FunctionTrace&) {
    Channel* channel = CheckedChannel(handle);
    // This is the free function ThreadInitialize taking the channel, not the member of the same
    // name that Channel_ThreadInitialize_V4 calls. The && keeps a null channel from reaching it.
    return ToAbi(channel != nullptr && ThreadInitialize(channel));
  });
}

KYX_BOOL Channel_ThreadUninitialize() {
  return GuardedCall("Channel_ThreadUninitialize()", KYX_FALSE,
                     [&](FunctionTrace&) { return ToAbi(ThreadUninitialize()); });
}

void Channel_Poll() {
  PollCurrentThread("Channel_Poll()", 0);
}

void Channel_TimedPoll(uint32_t timeoutMs) {
  PollCurrentThread("Channel_TimedPoll()", timeoutMs);
}

KYX_BOOL Channel_RegisterChannelNotifySink(const ::_KYXService_ChannelNotifySink* sink,
                                           uint64_t userData, uint32_t* sinkId) {
  return GuardedCall("Channel_RegisterChannelNotifySink()", KYX_FALSE, [&](FunctionTrace&) {
    AsyncQueue* queue = GetCurrentChannelQueue();
    // Without a queue the call ends here and *sinkId keeps the caller's value.
    if (queue == nullptr) return KYX_FALSE;
    // The public record and the core's have one layout (both asserted).
    return ToAbi(queue->RegisterNotifySink(
        reinterpret_cast<const kyx::_KYXService_ChannelNotifySink*>(sink), userData, sinkId));
  });
}

KYX_BOOL Channel_UnregisterChannelNotifySink(uint32_t sinkId) {
  return GuardedCall("Channel_UnregisterChannelNotifySink()", KYX_FALSE, [&](FunctionTrace&) {
    AsyncQueue* queue = GetCurrentChannelQueue();
    return ToAbi(queue != nullptr && queue->UnregisterNotifySink(sinkId));
  });
}

KYX_BOOL Channel_Connect() {
  return GuardedCall("Channel_Connect()", KYX_FALSE, [&](FunctionTrace&) {
    Channel* channel = Channel::GetCurrentThreadChannel();
    // Create is reached only from channel state 0; in any other state the request is refused, not
    // queued or repeated.
    if (channel == nullptr || channel->GetChannelState() != 0) return KYX_FALSE;
    return ToAbi(channel->Create());
  });
}

KYX_BOOL Channel_Disconnect() {
  return GuardedCall("Channel_Disconnect()", KYX_FALSE, [&](FunctionTrace&) {
    Channel* channel = Channel::GetCurrentThreadChannel();
    // Close needs a session, so disconnecting a channel that has none reports KYX_FALSE.
    if (channel == nullptr || !channel->HasSession()) return KYX_FALSE;
    return ToAbi(channel->Close());
  });
}

int32_t Channel_GetConnectionState() {
  // -1 stands both for a thread without a channel and for an exception, so a caller cannot tell
  // the two apart.
  return GuardedCall("Channel_GetConnectionState()", int32_t{-1}, [&](FunctionTrace&) {
    Channel* channel = Channel::GetCurrentThreadChannel();
    return channel != nullptr ? channel->GetConnectionState() : -1;
  });
}

int32_t Channel_GetChannelState() {
  return GuardedCall("Channel_GetChannelState()", int32_t{-1}, [&](FunctionTrace&) {
    Channel* channel = Channel::GetCurrentThreadChannel();
    return channel != nullptr ? channel->GetChannelState() : -1;
  });
}

KYX_BOOL Channel_SwitchToStreamDataMode(const char* name, KYXService_Channel* handle,
                                        uint32_t* socket) {
  const char* kName = "Channel_SwitchToStreamDataMode()";
  // The trace is built here because its entry line carries the side channel's name, which is why
  // this function has its own try block. A null name becomes "" since %s must not be given a null
  // pointer.
  FunctionTrace trace(kLogTrace, kName, nullptr, "TCP sidechannel [%s] goes to streamData mode\n",
                      name != nullptr ? name : "");
  try {
    // Tested before anything else because the next step writes through `socket`.
    if (socket == nullptr) {
      trace.SetExitMessage(kLogError, "Invalid parameter\n");
      return KYX_FALSE;
    }
    *socket = 0xFFFFFFFFu;
    Channel* channel = CheckedChannel(handle);
    // The output already holds 0xFFFFFFFF here, so a bad handle, a missing session or a null name
    // leaves that value with the caller.
    if (channel == nullptr || !channel->HasSession() || name == nullptr) return KYX_FALSE;
    return ToAbi(channel->SwitchToStreamDataMode(name, socket));
  } catch (...) {
    KYX_LOG(kLogDebug, kName, "exception caught\n");
    return KYX_FALSE;
  }
}

int32_t Channel_GetSessionType() {
  Channel* channel = Channel::GetCurrentThreadChannel();
  // No channel gives -1 plus a debug line, unlike Channel_GetChannelState, which returns -1
  // without logging a reason of its own.
  if (channel == nullptr) {
    KYX_LOG(kLogDebug, "Channel_GetSessionType()",
            "Channel does not exist or the session of the channel has not been determined.\n");
    return -1;
  }
  return channel->GetSessionType();
}

uint32_t Channel_ThreadInitialize_V4(KYXService_Channel* handle) {
  return GuardedCall("Channel_ThreadInitialize_V4()", uint32_t{0}, [&](FunctionTrace&) {
    Channel* channel = CheckedChannel(handle);
    // Passes on the member function's number; 0 is also the answer for a refused handle or an
    // exception.
    return channel != nullptr ? channel->ThreadInitialize() : 0u;
  });
}

uint32_t Channel_GetChannelLocalJobDispatcher(KYXService_Channel* handle) {
  return GuardedCall("Channel_GetChannelLocalJobDispatcher()", uint32_t{0}, [&](FunctionTrace&) {
    Channel* channel = CheckedChannel(handle);
    return channel != nullptr ? channel->GetDispatcherFromThreadId() : 0u;
  });
}

KYX_BOOL LocalJob_Request(uint32_t dispatcherId, KYXService_LocalJobFn job, uint64_t argument) {
  return GuardedCall("LocalJob_Request()", KYX_FALSE, [&](FunctionTrace&) {
    if (job == nullptr) return KYX_FALSE;
    // A static call: the dispatcher is found by its id alone, so the requesting thread needs no
    // channel.
    return ToAbi(Channel::RequestLocalJob(dispatcherId, job, argument));
  });
}

}  // namespace kyx
