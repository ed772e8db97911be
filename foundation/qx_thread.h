// A named worker thread that calls one procedure again and again.
//
// Every long-lived thread of the class layer is a QXThread. Its procedure is
// called as procedure(argument, thread); after each call that returns true
// the thread sleeps for its interval (ended early by Wakeup, or at once by
// Stop) and calls it again. It ends when the procedure returns false, when
// Stop is called, or when the procedure throws (logged as "Thread <name>
// threw an exception"). Stopping is cooperative: nothing here ever kills a
// thread.
#ifndef KYX_FOUNDATION_QX_THREAD_H_
#define KYX_FOUNDATION_QX_THREAD_H_

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/qx_event.h"
#include "foundation/qx_mutex.h"
#include "foundation/rc_object.h"

namespace kyx {

class QXThread;

// Runs on the QXThread's own thread. Returns true to be called again after
// the interval, false to end the thread.
using QXThreadProc = bool (*)(void* argument, QXThread* thread);

class QXThread : public RCObject {
 public:
  // Stores the name (used in log lines and as the thread's name for
  // debuggers); no thread yet.
  explicit QXThread(const std::string& name);

  // From another thread: marks the object deleted, asks the thread to stop
  // and joins it; the thread finishes its current call of the procedure and
  // logs "Thread <name> was deleted" (a thread that is slow to end is logged
  // and waited for: it never runs on freed state). So never destroy a
  // QXThread while holding a lock that its procedure takes, and stop it in
  // the destructor of a class that derives from it before its own members
  // go.
  // From the thread itself (its procedure dropped the last reference): marks
  // the object deleted; the thread leaves its loop after the current call,
  // logs "Thread <name> was deleted" and never touches the object again.
  ~QXThread() override;
  QXThread(const QXThread&) = delete;
  QXThread& operator=(const QXThread&) = delete;

  // Starts the thread. False, changing nothing, when the procedure is null,
  // when called on the thread itself, or while the thread still runs. After
  // the thread has ended it starts a fresh one; the stop and wake events are
  // cleared at every start. A failed creation logs "CreateThread() failed".
  bool Start(QXThreadProc procedure, void* argument, uint32_t intervalMs, bool pumpMessages);

  // Asks the thread to stop and waits up to timeoutMs for it to end. True
  // when there is no thread or it ended in time; false on time-out. On the
  // thread itself it only sets the stop request and returns false.
  bool Stop(uint32_t timeoutMs);

  // As Stop. A thread that does not end in time is not killed (that does not
  // exist here): the failure is logged as "TerminateThread(0x<id>) failed"
  // and false returned; exitCode is unused.
  bool Terminate(uint32_t timeoutMs, uint32_t exitCode);

  // The sleep of a thread body: true when the thread should end (stop
  // requested, or the wait failed), false on time-out, Wakeup or (with
  // message pumping) an arriving message. WaitForStop(0) asks whether a stop
  // was requested.
  bool WaitForStop(uint32_t timeoutMs);

  // Ends one pending or the next WaitForStop early (it returns false).
  void Wakeup();

  // On the thread itself IsRunning is true; otherwise whether the thread has
  // not ended. IsStopped is the exact opposite.
  bool IsRunning();
  bool IsStopped();
  // The caller is this object's running thread.
  bool IsCurrentThread();

  // The running thread's id; 0 when none.
  uint32_t GetThreadId() const;
  const std::string& GetName() const { return name_; }

  // The stop event (manual reset, set by Stop until the next Start) and the
  // wake event (automatic reset, set by Wakeup), for thread bodies that wait
  // on them together with their own objects. Owned by this object.
  QXEvent& GetStopEvent();
  QXEvent& GetWakeEvent();

 private:
  struct State;
  static void ThreadProc(const std::shared_ptr<State>& state, QXThread* self);
  static bool WaitForStopOn(State& state, uint32_t timeoutMs);

  const std::string name_;
  std::shared_ptr<State> state_;
};

// Gives a thread a name that debuggers and tools show. threadId 0xFFFFFFFF
// means the calling thread (the only one this platform can name).
void SetDebuggerThreadName(uint32_t threadId, const char* name);

}  // namespace kyx

#endif  // KYX_FOUNDATION_QX_THREAD_H_
