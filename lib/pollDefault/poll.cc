// The front end of the poll interface: the active implementation and the
// entry points that forward to it.

#include "lib/pollDefault/poll.h"

#include <mutex>

#include "lib/pollDefault/poll_default.h"

namespace {

// The active implementation. Installed and cleared only by the start-up and
// shut-down paths (never concurrently with registrations); atomic so that a
// loop thread that reads it sees a complete table.
std::atomic<const PollImpl*> gPollImpl{nullptr};

// Install and exit of the start-up and shut-down paths of both roads, and
// the count of their users of the active implementation.
std::mutex gInstallMutex;
int gUsers = 0;

// Loop time-out of Poll_RunLoop: one second.
constexpr int kRunLoopTimeoutUs = 1000000;

}  // namespace

void Poll_Install(const PollImpl* impl) {
  std::lock_guard<std::mutex> hold(gInstallMutex);
  if (gPollImpl.load(std::memory_order_acquire) == impl) {
    // Initialising it again would drop the state the first user runs on.
    ++gUsers;
    return;
  }
  gPollImpl.store(impl, std::memory_order_release);
  gUsers = 1;
  impl->Init();
}

void Poll_InstallDefault() {
  Poll_Install(PollDefault_Impl());
}

void Poll_Exit() {
  std::lock_guard<std::mutex> hold(gInstallMutex);
  const PollImpl* impl = gPollImpl.load(std::memory_order_acquire);
  if (impl == nullptr) return;
  if (--gUsers > 0) return;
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
