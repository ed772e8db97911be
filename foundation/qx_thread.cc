#include "foundation/qx_thread.h"

#include <atomic>
#include <mutex>

#include "foundation/log.h"
#include "platform/thread.h"

namespace kyx {
namespace {

// How long a destructor waits for its thread before it says so in the log
// (it then goes on waiting).
constexpr uint32_t kDestroyJoinWarnMs = 10000;

bool HasEnded(platform::Handle thread) {
  return platform::WaitForOne(thread, 0).status != platform::WaitResult::Status::kTimeout;
}

}  // namespace

// Everything the running thread uses. Shared between the object and its
// running thread, so a thread whose object was deleted from inside its own
// procedure still finds its state.
struct QXThread::State {
  explicit State(const std::string& threadName) : name(threadName) {}

  const std::string name;
  QXEvent stopEvent{true, false};
  QXEvent wakeEvent{false, false};
  // Guards thread, procedure, argument, interval, pump and the start and stop
  // operations. Never held during a wait on the thread or its events.
  QXMutex mutex;
  platform::Thread thread;
  std::atomic<uint32_t> threadId{0};
  QXThreadProc procedure = nullptr;
  void* argument = nullptr;
  uint32_t interval = 0;
  bool pumpMessages = false;
  // Set by the destructor while the thread runs: the thread leaves its loop
  // after the current call and does not touch the object again.
  std::atomic<bool> deleted{false};
};

QXThread::QXThread(const std::string& name) : name_(name), state_(std::make_shared<State>(name)) {}

QXThread::~QXThread() {
  State& state = *state_;
  bool onThread = false;
  bool running = false;
  platform::Handle handle;
  {
    std::lock_guard<QXMutex> hold(state.mutex);
    if (state.thread.started()) {
      handle = state.thread.handle();
      onThread = state.threadId.load() == platform::CurrentThreadId();
      running = onThread || !HasEnded(handle);
    }
  }
  if (!running) return;
  KYX_LOG(kLogDebug, "QXThread::~QXThread()", "Setting deleted flag for thread %s\n",
          name_.c_str());
  state.deleted.store(true);
  state.stopEvent.Set();
  if (onThread) return;  // the thread keeps its state and ends on its own
  if (platform::WaitForOne(handle, kDestroyJoinWarnMs).status ==
      platform::WaitResult::Status::kTimeout) {
    KYX_LOG(kLogError, "QXThread::~QXThread()",
            "Thread %s did not stop within %u ms of its object's destruction; waiting\n",
            name_.c_str(), kDestroyJoinWarnMs);
    platform::WaitForOne(handle, platform::kInfinite);
  }
}

bool QXThread::Start(QXThreadProc procedure, void* argument, uint32_t intervalMs,
                     bool pumpMessages) {
  State& state = *state_;
  std::lock_guard<QXMutex> hold(state.mutex);
  if (state.thread.started()) {
    if (state.threadId.load() == platform::CurrentThreadId()) return false;
    if (!HasEnded(state.thread.handle())) return false;
  }
  if (procedure == nullptr) return false;
  if (!state.stopEvent.Reset() || !state.wakeEvent.Reset()) return false;
  state.thread = platform::Thread();  // the old thread has ended: joined here
  state.procedure = procedure;
  state.argument = argument;
  state.interval = intervalMs;
  state.pumpMessages = pumpMessages;
  state.deleted.store(false);
  std::shared_ptr<State> shared = state_;
  platform::ErrorCode error = platform::Thread::Start(
      name_,
      [shared, this]() mutable {
        // Drop the closure's reference as soon as the body runs, so the
        // thread's closure never keeps the state alive on its own.
        std::shared_ptr<State> mine = std::move(shared);
        ThreadProc(mine, this);
      },
      &state.thread);
  if (error != platform::kErrorSuccess) {
    KYX_LOG_ERROR_CODE(error, kLogError, "QXThread::Start()", "CreateThread() failed\n");
    return false;
  }
  state.threadId.store(state.thread.id());
  return true;
}

void QXThread::ThreadProc(const std::shared_ptr<State>& shared, QXThread* self) {
  State& state = *shared;
  {
    // Start holds the mutex until every field is in place.
    std::lock_guard<QXMutex> hold(state.mutex);
    state.threadId.store(platform::CurrentThreadId());
  }
  const std::string name = state.name;
  KYX_LOG(kLogDebug, "QXThread::ThreadProc()", "Thread %s started\n", name.c_str());
  SetDebuggerThreadName(0xFFFFFFFFu, name.c_str());

  const char* reason = "exited";
  for (;;) {
    bool again = false;
    try {
      again = state.procedure(state.argument, self);
    } catch (...) {
      reason = "threw an exception";
      break;
    }
    if (state.deleted.load()) {
      reason = "was deleted";
      break;
    }
    if (!again) {
      state.stopEvent.Set();  // what Stop(0) does on the thread itself
      break;
    }
    bool stop = true;
    try {
      stop = WaitForStopOn(state, state.interval);
    } catch (...) {
      reason = "threw an exception";
      break;
    }
    if (stop) {
      if (state.deleted.load()) reason = "was deleted";
      break;
    }
  }
  state.threadId.store(0);
  KYX_LOG(kLogDebug, "QXThread::ThreadProc()", "Thread %s %s\n", name.c_str(), reason);
}

bool QXThread::WaitForStopOn(State& state, uint32_t timeoutMs) {
  bool pump = false;
  {
    std::lock_guard<QXMutex> hold(state.mutex);
    if (!state.stopEvent.IsValid()) return true;
    pump = state.pumpMessages;
  }
  int result =
      QXEvent::WaitForMultiple({&state.stopEvent, &state.wakeEvent}, false, timeoutMs, pump);
  return result == 0 || result == -2;
}

bool QXThread::WaitForStop(uint32_t timeoutMs) {
  return WaitForStopOn(*state_, timeoutMs);
}

void QXThread::Wakeup() {
  state_->wakeEvent.Set();
}

bool QXThread::Stop(uint32_t timeoutMs) {
  State& state = *state_;
  platform::Handle handle;
  {
    std::lock_guard<QXMutex> hold(state.mutex);
    if (!state.thread.started()) return true;
    state.stopEvent.Set();
    if (state.threadId.load() == platform::CurrentThreadId()) return false;
    handle = state.thread.handle();
  }
  return platform::WaitForOne(handle, timeoutMs).status != platform::WaitResult::Status::kTimeout;
}

bool QXThread::Terminate(uint32_t timeoutMs, uint32_t /*exitCode*/) {
  uint32_t id = GetThreadId();
  if (Stop(timeoutMs)) return true;
  {
    std::lock_guard<QXMutex> hold(state_->mutex);
    if (!state_->thread.started()) return true;
    if (state_->threadId.load() == platform::CurrentThreadId()) return false;
  }
  // Threads are never killed here: one that ignores its stop request keeps
  // running and the caller hears that the forced end failed.
  KYX_LOG_ERROR_CODE(platform::kErrorNotSupported, kLogError, "QXThread::Terminate()",
                     "TerminateThread(0x%x) failed\n", id);
  return false;
}

bool QXThread::IsRunning() {
  State& state = *state_;
  std::lock_guard<QXMutex> hold(state.mutex);
  if (!state.thread.started()) return false;
  if (state.threadId.load() == platform::CurrentThreadId()) return true;
  return !HasEnded(state.thread.handle());
}

bool QXThread::IsStopped() {
  return !IsRunning();
}

bool QXThread::IsCurrentThread() {
  uint32_t id = state_->threadId.load();
  return id != 0 && id == platform::CurrentThreadId();
}

uint32_t QXThread::GetThreadId() const {
  return state_->threadId.load();
}

QXEvent& QXThread::GetStopEvent() {
  return state_->stopEvent;
}

QXEvent& QXThread::GetWakeEvent() {
  return state_->wakeEvent;
}

void SetDebuggerThreadName(uint32_t threadId, const char* name) {
  if (name == nullptr) return;
  if (threadId == 0xFFFFFFFFu) {
    platform::SetCurrentThreadName(name);
  } else {
    platform::SetThreadName(threadId, name);
  }
}

}  // namespace kyx
