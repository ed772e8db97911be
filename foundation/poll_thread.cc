/*
 * Runs small jobs, the items, on one scheduler thread: each waits for an event, a timeout or both,
 * and then has its Poll called. The item list and the items' settings are guarded by one recursive
 * mutex, which can be supplied from outside; the scheduler gives it up while it waits and while a
 * Poll runs. A change that affects waiting sets dirtyEvent_, which makes the scheduler build its
 * wait list anew. An item knows its thread by number, looked up in a process-wide map of weak
 * pointers, so a deleted thread is noticed and not followed. Whoever waits for the scheduler or
 * for a running Poll must first give up every level of the mutex, or the two would block each
 * other.
 */
#include "foundation/poll_thread.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "foundation/log.h"
#include "foundation/no_destructor.h"
#include "foundation/string_utils.h"
#include "foundation/user_data_map.h"

namespace kyx {
namespace {

// Added to an item's disable count while another thread waits for its Poll
// to return, so that the scheduler does not pick it again meanwhile.
constexpr int32_t kWaitBias = 1000000;

// How long a restart waits for a scheduler that is still ending.
constexpr uint32_t kRestartWaitMs = 5000;

// Never destroyed, because a poll thread that is itself destroyed during exit still removes its
// number here. The weak pointers keep the map from holding a thread alive.
UserDataMap<WkPtr<QXPollThread>>& PollThreadMap() {
  static NoDestructor<UserDataMap<WkPtr<QXPollThread>>> map;
  return *map;
}

// Only makes a number printable with %p; the result must not be dereferenced.
void* IdText(uint64_t id) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

const char* TrueFalse(bool value) {
  return value ? "TRUE" : "FALSE";
}

std::string ElapsedText(QXElapsedTimer& timer) {
  return FormatDuration(timer.ElapsedSeconds(0), 3);
}

}  // namespace

// Relies on Unlock() returning false once the caller holds nothing more. A mutex held twice gives
// 2, one not held gives 0. Hand the result to RelockLevels, so that the caller's own unlocks still
// match.
int ReleaseAllLevels(QXMutex& mutex) {
  int levels = 0;
  while (mutex.Unlock()) ++levels;
  return levels;
}

void RelockLevels(QXMutex& mutex, int levels) {
  for (int i = 0; i < levels; ++i) mutex.Lock(kQXInfinite);
}

// 1500 ms is formatted as 1.5 seconds; kQXInfinite is no duration and gets a word of its own.
std::string FormatTimeoutMs(uint32_t ms) {
  if (ms == kQXInfinite) return "INFINITE";
  return FormatDuration(ms / 1000.0, 3);
}

// Holds an item's poll thread and its lock for the duration of an item
// operation; an item in no poll thread works alone ("---" in log lines).
class QXPollItem::Guard {
 public:
  explicit Guard(QXPollItem* item) : thread_(item->GetPollThread()) {
    if (thread_) thread_->LockMutex().Lock(kQXInfinite);
  }
  // Unlocks before thread_ lets go of its reference, so the mutex still exists even if this was
  // the last one.
  ~Guard() {
    if (thread_) thread_->LockMutex().Unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  QXPollThread* thread() const { return thread_.get(); }
  const char* name() const { return thread_ ? thread_->name_.c_str() : "---"; }

 private:
  RCPtr<QXPollThread> thread_;
};

class QXPollThread::Lock {
 public:
  // Remembers the mutex that it locked and releases that same one. Unlike the item guard it holds
  // no reference, so the caller must keep the thread object alive.
  explicit Lock(QXPollThread* thread) : mutex_(thread->LockMutex()) { mutex_.Lock(kQXInfinite); }
  ~Lock() { mutex_.Unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  QXMutex& mutex_;
};

// ---------------------------------------------------------------------------
// QXPollItem

QXPollItem::QXPollItem(const std::string& name)
    : name_(name), timeoutText_(FormatTimeoutMs(kQXInfinite)) {
  runTimer_.Start(kTimerResetAndRun);
}

QXPollItem::~QXPollItem() = default;

// By default an item does nothing and asks not to be kept, so it leaves the list after one run.
bool QXPollItem::Poll(bool /*timedOut*/) {
  return false;
}

// Number 0 means that the item is in no thread. The returned reference keeps the thread alive
// while the caller works with it.
RCPtr<QXPollThread> QXPollItem::GetPollThread() {
  uint64_t id = pollThreadId_.load();
  if (id == 0) return RCPtr<QXPollThread>();
  RCPtr<QXPollThread> thread = QXPollThread::Find(id);
  if (!thread) {
    KYX_LOG(kLogWarn, "QXPollItem::GetPollThread()", "%s: QXPollThread 0x%p has been deleted",
            name_.c_str(), IdText(id));
    uint64_t expected = id;
    // Clears the number only if it is still the one looked up; another thread may have taken the
    // item in the meantime, and that owner must not be wiped out.
    pollThreadId_.compare_exchange_strong(expected, 0);
  }
  return thread;
}

void QXPollItem::SetEventLocked(QXEvent* event, const char* threadName, QXPollThread* thread) {
  if (event == event_) return;
  event_ = event;
  // The scheduler may be waiting on the old event at this moment and has to start over with the
  // new one.
  if (thread != nullptr) thread->dirtyEvent_.Set();
  if (event != nullptr) {
    KYX_LOG(kLogTrace, "QXPollItem::SetEvent()", "%s: Item %s event set to 0x%p", threadName,
            name_.c_str(), static_cast<void*>(event));
  } else {
    KYX_LOG(kLogTrace, "QXPollItem::SetEvent()", "%s: Item %s event set to NULL", threadName,
            name_.c_str());
  }
}

void QXPollItem::SetTimeoutLocked(uint32_t timeoutMs, bool resetTimer, const char* threadName,
                                  QXPollThread* thread) {
  // With resetTimer set, an unchanged timeout still goes on, because the countdown has to begin
  // again.
  if (timeoutMs == timeoutMs_ && !resetTimer) return;
  std::string note;
  if (resetTimer) {
    runTimer_.Elapsed(kTimerRestart);
    note = "timer reset";
  } else {
    // Time already passed counts against the new timeout: with 3 seconds gone, a new value of 5
    // seconds leaves 2, and a value of 1 second makes the item due at once.
    note = "timer at " + ElapsedText(runTimer_);
  }
  timeoutMs_ = timeoutMs;
  timeoutText_ = FormatTimeoutMs(timeoutMs);
  if (thread != nullptr) thread->dirtyEvent_.Set();
  KYX_LOG(kLogTrace, "QXPollItem::SetTimeoutMS()", "%s: Item %s timeout set to %s (%s)", threadName,
          name_.c_str(), timeoutText_.c_str(), note.c_str());
}

void QXPollItem::SetTimeoutMS(uint32_t timeoutMs, bool resetTimer) {
  Guard guard(this);
  SetTimeoutLocked(timeoutMs, resetTimer, guard.name(), guard.thread());
}

uint32_t QXPollItem::GetTimeoutMS() {
  Guard guard(this);
  return timeoutMs_;
}

// Calls are counted, and the count may drop below zero: an Enable() without an earlier Disable()
// cancels out the next Disable(). The scheduler is woken only on the step from 1 to 0. Returns
// whether the item may run now.
bool QXPollItem::Enable() {
  Guard guard(this);
  int32_t before = disableCount_--;
  if (before == 1) {
    if (guard.thread() != nullptr) guard.thread()->dirtyEvent_.Set();
    KYX_LOG(kLogDebug, "QXPollItem::Enable()", "%s: Item %s enabled", guard.name(), name_.c_str());
  }
  return disableCount_ < 1;
}

// With waitForCompletion, the item's Poll has returned by the time this does, unless the call
// comes from the scheduler thread, which cannot wait for itself. The lock is held again when the
// wait ends, so the item cannot start before the count is raised.
void QXPollItem::Disable(bool waitForCompletion) {
  Guard guard(this);
  if (waitForCompletion && guard.thread() != nullptr) {
    guard.thread()->WaitForItemToComplete(this);
  }
  if (++disableCount_ == 1) {
    if (guard.thread() != nullptr) guard.thread()->dirtyEvent_.Set();
    KYX_LOG(kLogDebug, "QXPollItem::Disable()", "%s: Item %s disabled", guard.name(),
            name_.c_str());
  }
}

bool QXPollItem::IsEnabled() {
  Guard guard(this);
  return disableCount_ < 1;
}

bool QXPollItem::RemoveFromPollThread(bool waitForCompletion) {
  RCPtr<QXPollThread> thread = GetPollThread();
  if (!thread) return false;
  return thread->RemoveItem(this, waitForCompletion);
}

// ---------------------------------------------------------------------------
// QXPollThread

QXPollThread::QXPollThread(const std::string& name)
    : name_(name),
      thread_("QXPoll-" + name),
      ownMutex_(false, std::string()),
      dirtyEvent_(false, false),
      stopEvent_(true, false),
      completionEvent_(true, true) {
  // Registration hands out the number by which items and the scheduler thread find this object
  // again.
  id_ = PollThreadMap().Add(WkPtr<QXPollThread>(this));
  KYX_LOG(kLogDebug, "QXPollThread::QXPollThread()", "%s: 0x%p", name_.c_str(), IdText(id_));
}

QXPollThread::~QXPollThread() {
  FunctionTrace trace(kLogDebug, "QXPollThread::~QXPollThread()", RCPtr<LoggerBase>(), "%s: 0x%p",
                      name_.c_str(), IdText(id_));
  RemoveAllItems(false);
  stopEvent_.Set();
  // Does not wait. A running scheduler holds a reference to this object, so the destructor may be
  // running on that very thread, as it drops the last one.
  thread_.Stop(0);
  PollThreadMap().Remove(id_);
  id_ = 0;
}

// Empty when the number is unknown or the object is already on its way out; otherwise the caller
// gets a full reference.
RCPtr<QXPollThread> QXPollThread::Find(uint64_t id) {
  return PollThreadMap().Find(id).Lock();
}

// Unlocks through the saved reference, since LockMutex() may name another mutex after the switch.
// Call it while no scheduler runs: Scheduler() unlocks and relocks through LockMutex(), and both
// must reach the same mutex.
void QXPollThread::SetExternalMutex(QXMutex* mutex) {
  QXMutex& current = LockMutex();
  current.Lock(kQXInfinite);
  outsideMutex_ = mutex;
  current.Unlock();
}

bool QXPollThread::StartScheduler() {
  FunctionTrace trace(kLogInfo, "QXPollThread::StartScheduler()", RCPtr<LoggerBase>(), "%s",
                      name_.c_str());
  // A scheduler told to stop (from its own thread, say) may still be on its
  // way out: let it end before a new one starts.
  if (IsStopping() && thread_.IsRunning() && !thread_.IsCurrentThread()) {
    int levels = ReleaseAllLevels(LockMutex());
    thread_.Stop(kRestartWaitMs);
    RelockLevels(LockMutex(), levels);
  }
  // Only after the wait above: cleared earlier, the stop request could be missed by the old
  // scheduler, which would then carry on.
  stopEvent_.Reset();
  // The number is passed and not the pointer, so a thread that gets going after this object is
  // gone finds nothing and ends.
  void* argument = reinterpret_cast<void*>(static_cast<uintptr_t>(id_));
  if (!thread_.Start(&QXPollThread::SchedulerThreadCB, argument, 0, false)) {
    KYX_LOG(kLogWarn, "QXPollThread::StartScheduler()", "%s: Failed to start scheduler thread",
            name_.c_str());
    return false;
  }
  return true;
}

bool QXPollThread::StopScheduler(uint32_t timeoutMs) {
  FunctionTrace trace(kLogInfo, "QXPollThread::StopScheduler()", RCPtr<LoggerBase>(), "%s",
                      name_.c_str());
  stopEvent_.Set();
  // A thread cannot wait for its own end. The request is made, and false tells the caller that the
  // scheduler is still running; it ends after the current Poll returns.
  if (thread_.IsCurrentThread()) {
    thread_.Stop(0);
    return false;
  }
  // The scheduler may need the lock to notice the stop request: give up
  // every level the caller holds while waiting for it.
  int levels = ReleaseAllLevels(LockMutex());
  bool stopped = thread_.Stop(timeoutMs);
  // Done after a timeout too, so the caller gets back exactly the levels it had.
  RelockLevels(LockMutex(), levels);
  if (!stopped) {
    KYX_LOG(kLogWarn, "QXPollThread::StopScheduler()", "%s: scheduler did not stop within %u ms",
            name_.c_str(), timeoutMs);
  }
  return stopped;
}

// Looks at the event without waiting. This relies on it staying set after it has been seen;
// StartScheduler() is what clears it.
bool QXPollThread::IsStopping() {
  return stopEvent_.Wait(0) == 0;
}

bool QXPollThread::IsRunning() {
  return thread_.IsRunning();
}

bool QXPollThread::IsSchedulerThread() {
  return thread_.IsCurrentThread();
}

// Adding an item that is already here is allowed: it gets the new event and timeout, a restarted
// timer and the last place in the list. An item owned by another poll thread is refused and must
// be removed there first.
bool QXPollThread::AddItem(QXPollItem* item, QXEvent* event, uint32_t timeoutMs) {
  Lock lock(this);
  if (item == nullptr) {
    KYX_LOG(kLogDebug, "QXPollThread::AddItem()", "%s: item == NULL", name_.c_str());
    return false;
  }
  uint64_t owner = item->pollThreadId_.load();
  if (owner != 0 && owner != id_) {
    KYX_LOG(kLogDebug, "QXPollThread::AddItem()", "%s: Item %s already belongs to 0x%p",
            name_.c_str(), item->name_.c_str(), IdText(owner));
    return false;
  }
  // The item's own thread is this one or none yet: its guard would be this
  // lock (recursive), so the locked forms are used directly.
  QXPollThread* current = owner == id_ ? this : nullptr;
  item->SetEventLocked(event, owner == id_ ? name_.c_str() : "---", current);
  item->SetTimeoutLocked(timeoutMs, true, owner == id_ ? name_.c_str() : "---", current);
  InsertItemLocked(item);
  KYX_LOG(kLogDebug, "QXPollThread::AddItem()", "%s: Item %s added", name_.c_str(),
          item->name_.c_str());
  return true;
}

void QXPollThread::InsertItemLocked(QXPollItem* item) {
  if (item->pollThreadId_.load() == id_) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->get() == item) {
        // Taken out before it is appended again, so an item is never listed twice. This may drop a
        // reference, so the caller needs one of its own.
        items_.erase(it);
        break;
      }
    }
  } else {
    item->pollThreadId_.store(id_);
  }
  items_.push_back(RCPtr<QXPollItem>(item));
  // The timeout counts from here, which after a run means from the end of Poll: with a 10 second
  // timeout and a Poll that takes 3, runs start about 13 seconds apart.
  item->runTimer_.Elapsed(kTimerRestart);
  dirtyEvent_.Set();
}

bool QXPollThread::RemoveItem(QXPollItem* item, bool waitForCompletion) {
  Lock lock(this);
  return RemoveItemLocked(item, waitForCompletion);
}

bool QXPollThread::RemoveItemLocked(QXPollItem* item, bool waitForCompletion) {
  if (item == nullptr) {
    KYX_LOG(kLogDebug, "QXPollThread::RemoveItem()", "%s: item == NULL", name_.c_str());
    return false;
  }
  uint64_t owner = item->pollThreadId_.load();
  if (owner == 0) return false;
  if (owner != id_) {
    KYX_LOG(kLogDebug, "QXPollThread::RemoveItem()", "%s: Item %s belongs to 0x%p", name_.c_str(),
            item->name_.c_str(), IdText(owner));
    return false;
  }
  // Keeps the item alive until it is fully out (the list may hold the last
  // reference).
  RCPtr<QXPollItem> keep(item);
  if (waitForCompletion) WaitForItemToComplete(item);
  // Searched only after the wait, which gives up the lock: the list may have changed, and someone
  // else may have removed the item by now.
  auto it = items_.begin();
  for (; it != items_.end(); ++it) {
    if (it->get() == item) break;
  }
  if (it == items_.end()) {
    KYX_LOG(kLogDebug, "QXPollThread::RemoveItem()", "%s: Item %s not found", name_.c_str(),
            item->name_.c_str());
    return false;
  }
  KYX_LOG(kLogDebug, "QXPollThread::RemoveItem()", "%s: Item %s removed", name_.c_str(),
          item->name_.c_str());
  item->pollThreadId_.store(0);
  items_.erase(it);
  dirtyEvent_.Set();
  return true;
}

// Clearing each item's number also covers one whose Poll is running: the scheduler compares the
// number afterwards and does not put the item back.
void QXPollThread::RemoveAllItems(bool waitForCompletion) {
  Lock lock(this);
  if (items_.empty()) return;
  if (waitForCompletion) WaitForItemToComplete(nullptr);
  while (!items_.empty()) {
    RCPtr<QXPollItem> item = items_.front();
    items_.pop_front();
    KYX_LOG(kLogDebug, "QXPollThread::RemoveAllItems()", "%s: Item %s removed", name_.c_str(),
            item->name_.c_str());
    item->pollThreadId_.store(0);
  }
  dirtyEvent_.Set();
}

bool QXPollThread::HasItem(QXPollItem* item) {
  Lock lock(this);
  return item != nullptr && item->pollThreadId_.load() == id_;
}

void QXPollThread::LogAllItems(int level) {
  Lock lock(this);
  // Checked before the text is put together, so a switched-off level costs only the lock.
  if (!LogLevelOn(level)) return;
  char line[512];
  snprintf(line, sizeof(line), "%s - %d item%s\n", name_.c_str(), static_cast<int>(items_.size()),
           items_.size() == 1 ? "" : "s");
  std::string text = line;
  for (const RCPtr<QXPollItem>& item : items_) {
    // snprintf cuts a line that does not fit into 512 bytes, so a very long item name can cost the
    // end of its line.
    snprintf(line, sizeof(line),
             "   %s - timeout(%s)  elapsed(%s)  paused(%s)  event(%s)  disabled(%d)\n",
             item->name_.c_str(), item->timeoutText_.c_str(), ElapsedText(item->runTimer_).c_str(),
             TrueFalse(item->runTimer_.IsPaused()), TrueFalse(item->event_ != nullptr),
             item->disableCount_);
    text += line;
  }
  WriteLog("QXPollThread::LogAllItems()", level, "%s\n", text.c_str());
}

void QXPollThread::WaitForItemToComplete(QXPollItem* item) {
  // Nothing is running, so there is nothing to wait for; the same holds below when some other item
  // is running. A null item means whichever one runs now.
  if (currentItem_ == nullptr) return;
  if (item != nullptr && item != currentItem_) return;
  // A running item may remove or disable itself: the scheduler thread
  // cannot wait for itself.
  if (thread_.IsCurrentThread()) return;
  FunctionTrace trace(kLogDebug, "QXPollThread::WaitForItemToComplete()", RCPtr<LoggerBase>(),
                      "%s: Waiting for %s to complete", name_.c_str(),
                      item != nullptr ? item->name_.c_str() : "all items");
  // Holds references of its own, so the bias is later taken off exactly the items that got it,
  // even if the list changed while the lock was free.
  std::vector<RCPtr<QXPollItem>> biased;
  if (item != nullptr) {
    biased.emplace_back(item);
  } else {
    biased.assign(items_.begin(), items_.end());
  }
  // A count of 0 becomes 1000000, which the scheduler treats as disabled. Without this it could
  // run the item again before the waiting thread gets the lock back. Added and subtracted, not
  // stored, so a Disable() in the meantime is kept.
  for (const RCPtr<QXPollItem>& entry : biased) entry->disableCount_ += kWaitBias;
  // The running Poll may need the lock (the log mutex) before it can return,
  // and the caller may hold it more than once: give up every level.
  int levels = ReleaseAllLevels(LockMutex());
  completionEvent_.Wait(kQXInfinite);
  RelockLevels(LockMutex(), levels);
  for (const RCPtr<QXPollItem>& entry : biased) entry->disableCount_ -= kWaitBias;
}

bool QXPollThread::SchedulerThreadCB(void* argument, QXThread* thread) {
  uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(argument));
  // This reference keeps the object alive for as long as the scheduler runs.
  RCPtr<QXPollThread> self = Find(id);
  if (!self) {
    KYX_LOG(kLogDebug, "QXPollThread::SchedulerThreadCB()", "QXPollThread 0x%p not found",
            IdText(id));
    return false;
  }
  return self->Scheduler(thread);
}

bool QXPollThread::Scheduler(QXThread* /*thread*/) {
  FunctionTrace trace(kLogInfo, "QXPollThread::Scheduler()", RCPtr<LoggerBase>(), "%s: 0x%p",
                      name_.c_str(), IdText(id_));
  Lock lock(this);
  // One reference belongs to SchedulerThreadCB. When it is the only one left, nobody else can use
  // this object, and the thread ends.
  while (RefCount() >= 2) {
    std::vector<QXEvent*> waits{&stopEvent_, &dirtyEvent_};
    // Two empty places for the stop and dirty events keep both lists in step, so the index of a
    // signaled event is also the index of its item.
    std::vector<RCPtr<QXPollItem>> waitItems{RCPtr<QXPollItem>(), RCPtr<QXPollItem>()};
    RCPtr<QXPollItem> timedItem;
    int32_t timedRemaining = 0;
    for (const RCPtr<QXPollItem>& item : items_) {
      if (item->disableCount_ >= 1) continue;
      // The first two events are the thread's own, which leaves room for the events of 62 items in
      // one wait.
      if (item->event_ != nullptr && waits.size() < 64) {
        waits.push_back(item->event_);
        waitItems.push_back(item);
      }
      if (item->runTimer_.IsPaused() || item->timeoutMs_ == kQXInfinite) continue;
      // A negative result means overdue: a timeout of 1000 ms with 1200 ms gone gives -200. The
      // smallest value wins, so the item that is latest comes first.
      int32_t remaining = static_cast<int32_t>(item->timeoutMs_ -
                                               static_cast<uint32_t>(item->runTimer_.ElapsedMs(0)));
      if (remaining == -1) remaining = 0;
      // On a tie the item nearer the front wins. An item that has run goes to the back, so equal
      // items take turns.
      if (!timedItem || remaining < timedRemaining) {
        timedItem = item;
        timedRemaining = remaining;
      }
    }
    uint32_t waitMs = kQXInfinite;
    if (timedItem) waitMs = timedRemaining < 0 ? 0 : static_cast<uint32_t>(timedRemaining);
    // Cleared while the lock is still held and the list has just been read. A change made after
    // the unlock below sets it again and ends the wait at once.
    dirtyEvent_.Reset();
    if (LogLevelOn(logLevel_)) {
      if (timedItem) {
        WriteLog("QXPollThread::Scheduler()", logLevel_, "%s: Waiting for %s (%s)", name_.c_str(),
                 timedItem->name_.c_str(), FormatTimeoutMs(waitMs).c_str());
      } else {
        WriteLog("QXPollThread::Scheduler()", logLevel_, "%s: Waiting for %s", name_.c_str(),
                 FormatTimeoutMs(waitMs).c_str());
      }
      LogAllItems(logLevel_);
    }

    LockMutex().Unlock();
    int result = QXEvent::WaitForMultiple(waits, false, waitMs, false);
    LockMutex().Lock(kQXInfinite);

    if (result == -2) {
      trace.SetExitMessage(kLogError, "%s: Error while waiting", name_.c_str());
      return false;
    }
    if (result == 0) {
      trace.SetExitMessage(kLogInfo, "%s: Exit event signaled", name_.c_str());
      return false;
    }
    // Something changed during the wait, so the wait list is out of date; build it again.
    if (result == 1) {
      KYX_LOG(logLevel_, "QXPollThread::Scheduler()", "%s: Dirty event signaled", name_.c_str());
      continue;
    }
    RCPtr<QXPollItem> item;
    bool timedOut = false;
    if (result == -1) {
      item = timedItem;
      timedOut = true;
    } else if (result >= 2 && static_cast<size_t>(result) < waitItems.size()) {
      item = waitItems[result];
    }
    if (!item) continue;
    // The lock was free during the wait, so the item may have been disabled, paused, removed or
    // moved to another thread since it was chosen.
    if (item->disableCount_ >= 1 || item->runTimer_.IsPaused() || item->pollThreadId_.load() != id_)
      continue;
    KYX_LOG(logLevel_, "QXPollThread::Scheduler()", "%s: Item %s %s; last run %s ago",
            name_.c_str(), item->name_.c_str(), timedOut ? "timed out" : "signaled",
            ElapsedText(item->runTimer_).c_str());
    // Both steps happen under the lock, so a thread that sees currentItem_ set also finds the
    // event unset and really waits.
    completionEvent_.Reset();
    currentItem_ = item.get();
    // Poll runs without the lock, so it can log, change items or remove itself, and other threads
    // can go on working with the list.
    LockMutex().Unlock();
    QXElapsedTimer stopwatch;
    stopwatch.Start(kTimerResetAndRun);
    bool keep = false;
    try {
      keep = item->Poll(timedOut);
    } catch (...) {
      // Leave the bookkeeping as if the item had returned, so that nobody
      // waits for it forever; the exception ends the thread.
      LockMutex().Lock(kQXInfinite);
      currentItem_ = nullptr;
      completionEvent_.Set();
      throw;
    }
    LockMutex().Lock(kQXInfinite);
    currentItem_ = nullptr;
    completionEvent_.Set();
    KYX_LOG(logLevel_, "QXPollThread::Scheduler()", "%s: Item %s took %s", name_.c_str(),
            item->name_.c_str(), FormatDuration(stopwatch.ElapsedSeconds(0), 3).c_str());
    // Poll may have removed its own item, or another thread may have done so. In that case leave
    // it alone, whatever Poll returned.
    if (item->pollThreadId_.load() == id_) {
      if (keep) {
        InsertItemLocked(item.get());
      } else {
        RemoveItemLocked(item.get(), false);
      }
    }
  }
  trace.SetExitMessage(kLogInfo, "%s: I'm the last reference", name_.c_str());
  return true;
}

}  // namespace kyx
