// The front end of the poll interface: the active implementation and the
// entry points that forward to it.

#include "lib/pollDefault/poll.h"

#include "lib/pollDefault/poll_default.h"

namespace {

// The active implementation. Installed and cleared only by the start-up and
// shut-down paths (never concurrently with registrations); atomic so that a
// loop thread that reads it sees a complete table.
std::atomic<const PollImpl*> gPollImpl{nullptr};

// Loop time-out of Poll_RunLoop: one second.
constexpr int kRunLoopTimeoutUs = 1000000;

}  // namespace

void Poll_Install(const PollImpl* impl) {
  gPollImpl.store(impl, std::memory_order_release);
  impl->Init();
}

void Poll_InstallDefault() {
  Poll_Install(PollDefault_Impl());
}

void Poll_Exit() {
  const PollImpl* impl = gPollImpl.load(std::memory_order_acquire);
  if (impl == nullptr) return;
  impl->Exit();
  gPollImpl.store(nullptr, std::memory_order_release);
}

void Poll_RunLoop(bool loop, const std::atomic<bool>* exitFlag, int pollClass) {
  gPollImpl.load(std::memory_order_acquire)->RunLoop(loop, exitFlag, pollClass, kRunLoopTimeoutUs);
}

PollStatus Poll_AddCallback(PollClassSet classSet, PollFlags flags, PollerFunction f,
                            void* clientData, PollEventType type, intptr_t info,
                            MXUserRecLock* lock) {
  return gPollImpl.load(std::memory_order_acquire)
      ->AddCallback(classSet, flags, f, clientData, type, info, lock);
}

bool Poll_RemoveCallback(PollClassSet classSet, PollFlags flags, PollerFunction f, void* clientData,
                         PollEventType type) {
  return gPollImpl.load(std::memory_order_acquire)
      ->RemoveCallback(classSet, flags, f, clientData, type);
}
