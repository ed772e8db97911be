/*
 * Forwards thread registration and queue lookups to the Channel that the calling thread is
 * registered with, looked up afresh in each call that takes no channel.
 */
#include "service/current_thread.h"

#include "channel/async_queue.h"
#include "channel/channel.h"
#include "foundation/log.h"

namespace kyx {

bool ThreadInitialize(Channel* channel) {
  FunctionTrace trace(kLogTrace, "ThreadInitialize()", nullptr, "");
  if (channel == nullptr) return false;
  return channel->ThreadInitialize() != 0;
}

bool ThreadUninitialize() {
  FunctionTrace trace(kLogTrace, "ThreadUninitialize()", nullptr, "");
  // The lookup is per thread, so this has to run on the same thread that called ThreadInitialize;
  // elsewhere it finds another Channel or none.
  Channel* channel = Channel::GetCurrentThreadChannel();
  if (channel == nullptr) return false;
  return channel->ThreadUninitialize();
}

AsyncQueue* GetCurrentChannelQueue() {
  Channel* channel = Channel::GetCurrentThreadChannel();
  return channel != nullptr ? channel->GetChannelAsyncQueue() : nullptr;
}

AsyncQueue* GetCurrentThreadQueue() {
  Channel* channel = Channel::GetCurrentThreadChannel();
  return channel != nullptr ? channel->GetAsyncQueueByThreadId(0xFFFFFFFFu) : nullptr;
}

Channel* GetCurrentThreadChannel() {
  return Channel::GetCurrentThreadChannel();
}

}  // namespace kyx
