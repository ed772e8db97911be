// The poll-item scheduler: one named thread that runs many small periodic or
// event-driven jobs, one at a time.
//
// A QXPollItem runs when its time-out has elapsed since its last run (or since
// it was added) or when its own event is signalled; the result of its Poll
// decides whether it stays scheduled. The logging system owns the only poll
// thread of the process ("Logger", thread name "QXPoll-Logger"); its items
// flush buffered writers, re-read registry settings and delete old log files.
//
// Locking: every operation takes the poll thread's lock, which is the outside
// mutex when one was set (the logging system hands its log mutex) and the
// thread's own mutex otherwise. The scheduler gives the lock up only while it
// waits and while an item's Poll runs, so a Poll may add, remove, enable or
// disable items (itself included).
//
// Lifetime: the poll thread registers a weak pointer to itself in a
// process-wide handle map; its thread finds it by id and ends by itself when
// nobody but that thread still holds it ("I'm the last reference").
#ifndef KYX_FOUNDATION_POLL_THREAD_H_
#define KYX_FOUNDATION_POLL_THREAD_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "foundation/qx_event.h"
#include "foundation/qx_mutex.h"
#include "foundation/qx_thread.h"
#include "foundation/qx_timer.h"
#include "foundation/rc_object.h"

namespace kyx {

class QXPollThread;

// "INFINITE" for kQXInfinite, otherwise the duration text with 3 decimals
// ("250ms", "1.500s", "0:01:15.250").
std::string FormatTimeoutMs(uint32_t ms);

// One job of a poll thread. Derive and override Poll. Items are held through
// RCPtr<T>; the poll thread's list holds one reference on each item in it.
class QXPollItem : public RCObject {
 public:
  // Time-out INFINITE, enabled, no event, in no poll thread, run timer
  // started.
  explicit QXPollItem(const std::string& name);

  // The job; runs on the poll thread only, without the poll thread's lock.
  // timedOut is true when the time-out elapsed, false when the event was
  // signalled. Return true to stay scheduled (the item moves to the end of
  // the list and its run timer restarts), false to be removed. The scheduler
  // never resets the event: a manual-reset event is reset here. The base
  // returns false.
  virtual bool Poll(bool timedOut);

  const std::string& GetName() const { return name_; }

  // The item's poll thread, or empty when it is in none. When the poll
  // thread has died meanwhile, logs "%s: QXPollThread 0x%p has been deleted"
  // once and forgets it.
  RCPtr<QXPollThread> GetPollThread();

  // Sets the time-out (kQXInfinite: never by time). With resetTimer the run
  // timer restarts; without it the time already elapsed counts against the
  // new time-out. Wakes the scheduler so that the next pass uses it.
  void SetTimeoutMS(uint32_t timeoutMs, bool resetTimer);
  uint32_t GetTimeoutMS();

  // Disable and Enable nest: the item runs only while every Disable has been
  // balanced by an Enable. With waitForCompletion, Disable called from
  // another thread while the item's Poll runs returns only after it has
  // returned. Enable returns whether the item is enabled afterwards.
  bool Enable();
  void Disable(bool waitForCompletion);
  bool IsEnabled();

  // Takes the item out of its poll thread (QXPollThread::RemoveItem); false
  // when it is in none.
  bool RemoveFromPollThread(bool waitForCompletion);

 protected:
  ~QXPollItem() override;

 private:
  friend class QXPollThread;
  class Guard;

  // Sets the event that runs the item (null: none). Caller holds the guard.
  void SetEventLocked(QXEvent* event, const char* threadName, QXPollThread* thread);
  void SetTimeoutLocked(uint32_t timeoutMs, bool resetTimer, const char* threadName,
                        QXPollThread* thread);

  const std::string name_;
  QXEvent* event_ = nullptr;  // not owned
  QXElapsedTimer runTimer_;
  uint32_t timeoutMs_ = kQXInfinite;
  int32_t disableCount_ = 0;
  std::string timeoutText_;
  // The poll thread holding the item; changed under that thread's lock.
  std::atomic<uint64_t> pollThreadId_{0};
};

class QXPollThread : public RCObject {
 public:
  // Creates the members (no thread yet) and registers a weak pointer to
  // itself in the process-wide handle map. Logs "%s: 0x%p" at DEBUG.
  explicit QXPollThread(const std::string& name);

  // Replaces the lock by `mutex` (which must outlive the poll thread). Called
  // before the scheduler starts; the logging system hands its log mutex.
  void SetExternalMutex(QXMutex* mutex);

  // Starts the scheduler thread "QXPoll-<name>" (after letting a scheduler
  // that was told to stop end first, waiting at most 5 s). False (logged
  // "%s: Failed to start scheduler thread") when it could not start.
  bool StartScheduler();

  // Stops the scheduler thread and waits up to timeoutMs for it. While it
  // waits, every level of the lock that the caller holds is released, so a
  // scheduler that needs the lock to see the stop request is not shut out.
  // On the scheduler's own thread it only asks for the stop and returns
  // false. True when the thread has ended (or never ran).
  bool StopScheduler(uint32_t timeoutMs = kQXInfinite);

  // Whether the scheduler thread runs now.
  bool IsRunning();
  // Whether a stop was asked for since the last start.
  bool IsStopping();
  // The caller is the scheduler thread.
  bool IsSchedulerThread();

  // Adds the item with its event (may be null) and time-out, or, when it is
  // already in this thread, updates both and moves it to the end of the
  // list. False for a null item or one of another poll thread.
  bool AddItem(QXPollItem* item, QXEvent* event, uint32_t timeoutMs);

  // Removes the item. With waitForCompletion, a call from another thread
  // while the item's Poll runs waits until it has returned. False for a null
  // item, an item in no or another poll thread, or one not in the list.
  bool RemoveItem(QXPollItem* item, bool waitForCompletion);

  // Removes every item, after waiting for a running one when asked.
  void RemoveAllItems(bool waitForCompletion);

  // The item is in this poll thread.
  bool HasItem(QXPollItem* item);

  // Logs the item table at the given level.
  void LogAllItems(int level);

  // With the lock held: when `item` (or, for null, any item) is running and
  // the caller is not the scheduler thread, keeps the scheduler from picking
  // that item (or every item) again, releases every level of the lock the
  // caller holds, waits for the running Poll to return and takes the lock
  // back as deep as before.
  void WaitForItemToComplete(QXPollItem* item);

  uint64_t GetId() const { return id_; }
  const std::string& GetName() const { return name_; }

  // Finds a poll thread by its id (empty when it has died).
  static RCPtr<QXPollThread> Find(uint64_t id);

 protected:
  // Removes every item (no waiting), stops the thread without waiting (from
  // the scheduler thread itself the thread ends after the current pass
  // without touching the object) and leaves the handle map.
  ~QXPollThread() override;

 private:
  friend class QXPollItem;
  class Lock;

  QXMutex& LockMutex() { return outsideMutex_ != nullptr ? *outsideMutex_ : ownMutex_; }
  void InsertItemLocked(QXPollItem* item);
  bool RemoveItemLocked(QXPollItem* item, bool waitForCompletion);
  bool Scheduler(QXThread* thread);
  static bool SchedulerThreadCB(void* argument, QXThread* thread);

  const std::string name_;
  QXThread thread_;
  QXMutex ownMutex_;
  QXEvent dirtyEvent_;
  // Manual reset; set by StopScheduler and the destructor, cleared by
  // StartScheduler. Entry 0 of every wait.
  QXEvent stopEvent_;
  QXMutex* outsideMutex_ = nullptr;
  QXEvent completionEvent_;
  QXPollItem* currentItem_ = nullptr;
  int logLevel_ = 6;
  std::list<RCPtr<QXPollItem>> items_;
  uint64_t id_ = 0;
};

// Releases every level of `mutex` that the calling thread holds and returns
// how many it released; Relock takes it back that deep. Used around waits
// that another thread must be able to end while it needs the mutex.
int ReleaseAllLevels(QXMutex& mutex);
void RelockLevels(QXMutex& mutex, int levels);

}  // namespace kyx

#endif  // KYX_FOUNDATION_POLL_THREAD_H_
