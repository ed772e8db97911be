#include "sidechannel/ruvo_socket.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/log.h"
#include "foundation/qx_mutex.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/pollDefault/poll.h"
#include "lib/udpfec/fec_async_socket.h"
#include "platform/messages.h"
#include "sidechannel/ssl_start.h"

namespace kyx {
namespace {

constexpr uint32_t kWakeMessage = 0x400;  // WM_USER: wakes the loop's message-aware wait
constexpr uint32_t kThreadIntervalMs = 100;

bool StartPollThread(QXThread* thread) {
  return thread->Start(RuvoPollThreadProc, nullptr, kThreadIntervalMs, false);
}

// The process-wide state, made on first use and never destroyed: a user may
// come or go while other static objects are built or torn down.
struct RuvoState {
  RuvoState() : mutex(new QXMutex()), thread(new QXThread("Kyxservice Ruvo Poll Thread")) {}

  RCPtr<QXMutex> mutex;  // guards everything here but the exit flag's reads by the loop
  int32_t refCount = 0;
  std::atomic<bool> exitFlag{false};
  std::vector<PollParamPtr> params;
  RCPtr<QXThread> thread;
  RuvoSocketCalls calls{AsyncSocket_Init, FECAsyncSocket_Init, FECAsyncSocket_Exit,
                        StartPollThread};
};

RuvoState& State() {
  static RuvoState* state = new RuvoState();
  return *state;
}

// Built before main: no entry point runs before the state exists.
[[maybe_unused]] const RuvoState& kBuiltEarly = State();

}  // namespace

int RuvoSocketInit(bool fipsMode) {
  RuvoState& s = State();
  std::lock_guard<QXMutex> hold(*s.mutex);
  FunctionTrace trace(kLogInfo, "RuvoSocketInit()", nullptr, "fipsMode=%d refCnt=%d.\n",
                      fipsMode ? 1 : 0, s.refCount);
  int result = 0;
  ++s.refCount;
  bool failed = false;
  if (s.refCount == 1) {
    KyxInitOpenSSL(fipsMode);
    int error = s.calls.asyncSocketInit();
    if (error != 0) {
      trace.SetExitMessage(kLogWarn, "AsyncSocket_Init() failed (err = %d).\n", error);
      --s.refCount;
      result = error;
      failed = true;
    } else if (!s.calls.transportInit()) {
      trace.SetExitMessage(kLogWarn, "FECAsyncSocket_Init() failed.\n");
      --s.refCount;
      result = 1;
      failed = true;
    }
  }
  if (!failed && s.thread->IsStopped()) {
    if (s.refCount >= 2) {
      KYX_LOG(kLogError, "RuvoSocketInit()", "Previous RuvoPollThread exit unexpectedly.\n");
    }
    // Cleared here, before the thread exists, not by the thread: an exit
    // right after this init would otherwise set the flag before the new
    // thread cleared it, and wait for a loop that never ends.
    s.exitFlag.store(false);
    if (!s.calls.startThread(s.thread.get())) {
      if (s.refCount == 1) s.calls.transportExit();
      trace.SetExitMessage(kLogWarn, "RuvoPollThread failed to start.\n");
      result = 1;
      --s.refCount;
      failed = true;
    }
  }
  if (!failed) {
    trace.SetExitMessage(kLogInfo, "Poll tid: %lld refcnt=%d ret=%d.\n",
                         static_cast<long long>(s.thread->GetThreadId()), s.refCount, result);
  }
  return result;
}

void RuvoSocketExit() {
  RuvoState& s = State();
  std::lock_guard<QXMutex> hold(*s.mutex);
  FunctionTrace trace(kLogInfo, "RuvoSocketExit()", nullptr, "Poll thread[%lld] refcnt=%d.\n",
                      static_cast<long long>(s.thread->GetThreadId()), s.refCount);
  // An exit nobody asked for (JEX_Stop makes one of its own) must not take
  // the count below zero: the next user would then start nothing.
  if (s.refCount <= 0) {
    trace.SetExitMessage(kLogInfo, "Ruvo refcnt = %d\n", s.refCount);
    return;
  }
  if (--s.refCount > 0) {
    trace.SetExitMessage(kLogInfo, "Ruvo refcnt = %d\n", s.refCount);
    return;
  }
  s.exitFlag.store(true);
  uint32_t tid = s.thread->GetThreadId();
  // The flag alone ends the loop within its one-second wait; the message
  // ends the wait at once (it may find no queue yet, which the flag covers).
  if (tid != 0) platform::PostToThread(tid, kWakeMessage, 0, 0);
  if (s.thread->Stop(kQXInfinite)) {
    KYX_LOG(kLogInfo, "RuvoSocketExit()", "Ruvo Poll thread exit.\n");
  } else {
    KYX_LOG(kLogError, "RuvoSocketExit()", "Exit Ruvo Poll thread failed\n");
  }
  // A fresh thread object for the next user: dropping this one joins the
  // ended thread, which nothing else would (the state lives for ever).
  s.thread = new QXThread("Kyxservice Ruvo Poll Thread");
  s.calls.transportExit();
}

void RuvoPollAddParam(PollParamPtr param) {
  RuvoState& s = State();
  std::lock_guard<QXMutex> hold(*s.mutex);
  s.params.push_back(param);
}

bool RuvoPollThreadProc(void*, QXThread*) {
  RuvoState& s = State();
  FunctionTrace trace(kLogDebug, "RuvoPollThreadProc()", nullptr, "");
  Poll_RunLoop(true, &s.exitFlag, POLL_CLASS_MAIN);
  // Only while the last exit holds the mutex and waits for this thread (or
  // at the end of the process): no addition can overlap.
  std::vector<PollParamPtr> params;
  params.swap(s.params);
  params.clear();
  return false;
}

RuvoSocketCalls DefaultRuvoSocketCalls() {
  return RuvoSocketCalls{AsyncSocket_Init, FECAsyncSocket_Init, FECAsyncSocket_Exit,
                         StartPollThread};
}

RuvoSocketCalls SetRuvoSocketCalls(const RuvoSocketCalls& calls) {
  RuvoState& s = State();
  std::lock_guard<QXMutex> hold(*s.mutex);
  RuvoSocketCalls before = s.calls;
  s.calls = calls;
  return before;
}

int32_t RuvoSocketRefCount() {
  RuvoState& s = State();
  std::lock_guard<QXMutex> hold(*s.mutex);
  return s.refCount;
}

bool RuvoPollThreadRunning() {
  RuvoState& s = State();
  std::lock_guard<QXMutex> hold(*s.mutex);
  return s.thread->IsRunning();
}

uint32_t RuvoPollThreadId() {
  RuvoState& s = State();
  std::lock_guard<QXMutex> hold(*s.mutex);
  return s.thread->GetThreadId();
}

size_t RuvoPollParamCount() {
  RuvoState& s = State();
  std::lock_guard<QXMutex> hold(*s.mutex);
  return s.params.size();
}

}  // namespace kyx
