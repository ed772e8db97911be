// The calling thread's channel registration, shared by the channel table
// and the hosting code (plugin instance threads, agent start-up).
//
// A thread is a dispatcher of at most one Channel at a time; everything here
// answers for the calling thread only, and from any thread.
#ifndef KYX_SERVICE_CURRENT_THREAD_H_
#define KYX_SERVICE_CURRENT_THREAD_H_

namespace kyx {

class AsyncQueue;
class Channel;

// Makes the calling thread a dispatcher of `channel` (which the caller has
// checked). False when it already is one or no queue could be made.
bool ThreadInitialize(Channel* channel);
// Undoes it on the calling thread's Channel; false when there is none.
bool ThreadUninitialize();
// The Channel's own queue (its main thread's), null without a Channel.
AsyncQueue* GetCurrentChannelQueue();
// The queue that the calling thread owns, null without a Channel or queue.
AsyncQueue* GetCurrentThreadQueue();
// The Channel for which the calling thread is a dispatcher, or null.
Channel* GetCurrentThreadChannel();

}  // namespace kyx

#endif  // KYX_SERVICE_CURRENT_THREAD_H_
