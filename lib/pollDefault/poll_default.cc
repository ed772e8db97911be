// The looping-thread half of the default poll implementation: registrations,
// queues, the loop pass, the message-aware wait and the firing of callbacks.

#include "lib/pollDefault/poll_default.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <span>
#include <thread>
#include <unordered_set>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/misc/preference.h"
#include "lib/pollDefault/poll_default_state.h"
#include "platform/clock.h"
#include "platform/messages.h"

using kyx::platform::Handle;
using kyx::platform::WaitResult;

namespace {

// The process-wide state: set by Init, cleared by Exit (the start-up and
// shut-down paths, which run alone); everything in it is guarded by its lock.
std::atomic<PollDefaultState*> gState{nullptr};

// A periodic timer may run this early (us).
constexpr int64_t kTimerEarlyUs = 2000;
// Throttling of timers whose callback's lock is busy.
constexpr uint32_t kTimerBusyThrottle = 100;
constexpr int64_t kTimerLateUs = 1000;
constexpr int64_t kThrottleWaitUs = 1000;
constexpr int64_t kThrottleMinUs = 300;
// A timer this late and this busy no longer holds up the later timers.
constexpr int64_t kTimerSkipLateUs = 1000000;
constexpr uint32_t kTimerSkipBusy = 10;
// The bug number the fatal stop of an impossible wait result names.
constexpr int kBadWaitBug = 4934;

PollDefaultState* State() {
  return gState.load(std::memory_order_acquire);
}

void Lock(PollDefaultState* s) {
  MXUser_AcquireExclLock(s->lock);
}
void Unlock(PollDefaultState* s) {
  MXUser_ReleaseExclLock(s->lock);
}

// The looping thread's unlock: the byte 1 owed to socket threads whose batch
// it took goes out once the lock is free, so that the woken thread finds the
// lock free too. Only a thread inside RunLoop calls it (the socket threads
// cannot end meanwhile).
void LoopUnlock(PollDefaultState* s) {
  int owed[2 * POLL_NUM_CLASSES];
  size_t n = 0;
  for (PollSocketThread* t : s->lookAgain) {
    t->lookAgainOwed = false;
    owed[n++] = t->mainSide;
  }
  s->lookAgain.clear();
  Unlock(s);
  for (size_t i = 0; i < n; ++i) PollSignalSocketFd(owed[i], 1);
}

int LowestClass(PollClassSet set) {
  return set == 0 ? 0 : __builtin_ctzll(set);
}
bool InClass(const PollEntry* e, int c) {
  return (e->classSet >> c) & 1;
}

PollWakeRecord& WakeFor(PollDefaultState* s, int c) {
  return s->wake[c == 5 ? 1 : 0];
}

// "poll.forceSelect": socket threads use select (at most 64 sockets each).
bool PollPreferenceForceSelect() {
  return Config_GetBool(false, "poll.forceSelect");
}

void WakeIfWaiting(PollDefaultState* s, int c) {
  PollWakeRecord& wr = WakeFor(s, c);
  if (wr.waiters > 0 && !wr.signalled) {
    wr.event.Set();
    wr.signalled = true;
  }
}

void InsertSorted(PollSortedQueue& q, PollEntry* e) {
  // Before the first entry with an equal or later key: equal keys newest first.
  e->sortedPos = q.insert(q.lower_bound(e->due), {e->due, e});
  e->onQueue = true;
}

void InsertAtHead(PollSortedQueue& q, PollEntry* e) {
  if (!q.empty() && q.begin()->first < e->due) e->due = q.begin()->first;
  e->sortedPos = q.insert(q.begin(), {e->due, e});
  e->onQueue = true;
}

PollEntry* FirstTimerOfClass(PollDefaultState* s, int c) {
  for (auto& [due, e] : s->timers) {
    if (InClass(e, c)) return e;
  }
  return nullptr;
}

PollEntry* NewEntry(PollDefaultState* s) {
  PollEntry* e;
  if (!s->freeEntries.empty()) {
    e = s->freeEntries.back();
    s->freeEntries.pop_back();
    *e = PollEntry{};
  } else {
    e = new PollEntry;
  }
  e->refCount = 1;
  return e;
}

// ---------------------------------------------------------------------------
// Handle tables.

void RemoveHandleSlot(PollDefaultState* s, PollEntry* e, int c) {
  PollClassState& cs = s->classes[c];
  for (size_t i = 0; i < cs.handles.size(); ++i) {
    if (cs.handles[i].entry == e) {
      PollWakeRecord& wr = WakeFor(s, c);
      if (wr.waiters == 0) {
        kyx::platform::CloseHandle(cs.handles[i].waited);
      } else {
        wr.deferredClose.push_back(cs.handles[i].waited);
      }
      cs.handles.erase(cs.handles.begin() + static_cast<ptrdiff_t>(i));
      wr.handlesChanged = true;
      PollEntryUnref(s, e);
      return;
    }
  }
}

PollStatus RegisterHandle(PollDefaultState* s, PollEntry* e, int c) {
  PollClassState& cs = s->classes[c];
  Handle h{static_cast<uint64_t>(e->info)};
  if (cs.handles.size() >= kPollMaxHandles) {
    TOVA_Warning("%s:%d reached array limit\n", __FILE__, __LINE__);
    return POLL_STATUS_LIMIT_EXCEEDED;
  }
  for (const PollHandleSlot& slot : cs.handles) {
    if (slot.handle == h) {
      TOVA_Warning("Attempt to insert duplicate callback for a windows event!\n");
      return POLL_STATUS_FAILURE;
    }
  }
  // The loop waits on a duplicate of its own, so that the owner may close
  // its handle while the registration stands.
  Handle waited;
  if (kyx::platform::DuplicateHandle(h, &waited) != kyx::platform::kErrorSuccess) {
    TOVA_Warning("POLL: cannot register handle %" PRId64 ": not a live handle\n",
                 static_cast<int64_t>(e->info));
    return POLL_STATUS_FAILURE;
  }
  cs.handles.push_back({e, h, waited});
  PollEntryRef(e);
  return POLL_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Registrations.

PollStatus InsertEntry(PollDefaultState* s, PollClassSet classSet, PollFlags flags,
                       PollerFunction f, void* clientData, PollEventType type, intptr_t info,
                       MXUserRecLock* lock, uint32_t busyCount, PollEntry** out) {
  VERIFY(type != 0xFFFFFFFF && type != 0);
  if (type != POLL_REALTIME && type != POLL_DEVICE && type != POLL_MAIN_LOOP) NOT_REACHED();
  PollEntry* e = NewEntry(s);
  e->classSet = classSet;
  e->flags = flags;
  e->f = f;
  e->clientData = clientData;
  e->type = type;
  e->lock = lock;
  e->busyCount = busyCount;
  switch (type) {
    case POLL_REALTIME: {
      e->info = (flags & POLL_FLAG_PERIODIC) ? info : 0;
      e->due = PollNowUs() + info;
      InsertSorted(s->timers, e);
      for (int c = 0; c < POLL_NUM_CLASSES; ++c) {
        if (InClass(e, c) && FirstTimerOfClass(s, c) == e) WakeIfWaiting(s, c);
      }
      break;
    }
    case POLL_DEVICE: {
      e->info = info;
      bool socket = (flags & POLL_FLAG_SOCKET) != 0;
      for (int c = 0; c < POLL_NUM_CLASSES; ++c) {
        if (!InClass(e, c)) continue;
        PollStatus status = socket ? PollRegisterSocket(s, e, c) : RegisterHandle(s, e, c);
        if (status != POLL_STATUS_SUCCESS) {
          // Leave no part of the registration in place.
          for (int undo = 0; undo < c; ++undo) {
            if (!InClass(e, undo)) continue;
            if (socket) {
              PollUnregisterSocket(s, e, undo);
            } else {
              RemoveHandleSlot(s, e, undo);
            }
          }
          PollEntryUnref(s, e);
          return status;
        }
      }
      int lowest = LowestClass(classSet);
      if (!socket) WakeFor(s, lowest).handlesChanged = true;
      s->devices.push_front(e);
      e->devicePos = s->devices.begin();
      e->onQueue = true;
      WakeIfWaiting(s, lowest);
      break;
    }
    default: {  // POLL_MAIN_LOOP
      e->info = -1;
      if (info != 0) {
        s->orderCounter += info;
        e->due = s->orderCounter;
      } else {
        e->due = 0;
      }
      InsertSorted(s->ordered, e);
      break;
    }
  }
  if (out != nullptr) *out = e;
  return POLL_STATUS_SUCCESS;
}

bool Matches(const PollEntry* e, PollClassSet classSet, PollFlags flags, PollerFunction f,
             const void* clientData, bool matchData) {
  return e->f == f && e->classSet == classSet && e->flags == flags &&
         (!matchData || e->clientData == clientData);
}

PollEntry* FindEntry(PollDefaultState* s, PollClassSet classSet, PollFlags flags, PollerFunction f,
                     const void* clientData, bool matchData, PollEventType type) {
  if (type == POLL_DEVICE) {
    for (PollEntry* e : s->devices) {
      if (Matches(e, classSet, flags, f, clientData, matchData)) return e;
    }
    return nullptr;
  }
  PollSortedQueue& q = type == POLL_REALTIME ? s->timers : s->ordered;
  for (auto& [key, e] : q) {
    if (Matches(e, classSet, flags, f, clientData, matchData)) return e;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Calling and firing.

// Calls the entry's function unless it is removed or its lock is busy. The
// caller holds the poll lock and a reference on e; the lock is released
// around the call. True when the function ran.
bool CallEntry(PollDefaultState* s, PollEntry* e) {
  if (e->removed) return false;
  if (e->lock != nullptr && !MXUser_TryAcquireRecLock(e->lock)) {
    ++e->busyCount;
    return false;
  }
  LoopUnlock(s);
  e->f(e->clientData);
  if (e->lock != nullptr) MXUser_ReleaseRecLock(e->lock);
  Lock(s);
  e->busyCount = 0;
  return true;
}

void PutOnReadyList(PollDefaultState* s, PollEntry* e) {
  PollEntryRef(e);
  s->readyList.push_back(e);
}

void FireDevice(PollDefaultState* s, PollEntry* e) {
  if (!e->onQueue) return;
  PollEntryRef(e);
  bool oneShot = (e->flags & POLL_FLAG_PERIODIC) == 0;
  bool handle = e->type == POLL_DEVICE && (e->flags & POLL_FLAG_SOCKET) == 0;
  if (oneShot) PollDefaultRemoveEntry(s, e);
  bool ran = CallEntry(s, e);
  if (oneShot) {
    if (ran) {
      e->removed = true;
    } else if (!e->removed) {
      if (e->type == POLL_MAIN_LOOP) {
        PollEntryRef(e);  // the queue's reference again
        InsertAtHead(s->ordered, e);
      } else {
        PollEntry* renewed = nullptr;
        PollStatus status = InsertEntry(s, e->classSet, e->flags, e->f, e->clientData, e->type,
                                        e->info, e->lock, e->busyCount, &renewed);
        e->removed = true;
        if (status == POLL_STATUS_SUCCESS && handle) PutOnReadyList(s, renewed);
      }
    }
  } else if (!ran && handle && !e->removed) {
    PutOnReadyList(s, e);
  }
  PollEntryUnref(s, e);
}

void RunOrderedQueue(PollDefaultState* s, int c) {
  std::vector<PollEntry*> snapshot;
  for (auto& [key, e] : s->ordered) {
    if (InClass(e, c)) {
      PollEntryRef(e);
      snapshot.push_back(e);
    }
  }
  for (PollEntry* e : snapshot) {
    FireDevice(s, e);
    PollEntryUnref(s, e);
  }
}

// A periodic timer runs at most once per scan: with a period shorter than
// the early margin it would otherwise be due again at once, and the scan,
// which restarts from the head after each call, would never end.
void FireTimers(PollDefaultState* s, int c, int64_t now) {
  uint64_t scan = ++s->timerScans;
  auto it = s->timers.begin();
  while (it != s->timers.end()) {
    PollEntry* e = it->second;
    if (e->due > now + kTimerEarlyUs) break;
    bool periodic = (e->flags & POLL_FLAG_PERIODIC) != 0;
    if (!InClass(e, c) || (!periodic && e->due > now) || e->firedInScan == scan) {
      ++it;
      continue;
    }
    PollEntryRef(e);
    e->firedInScan = scan;
    int64_t oldDue = e->due;
    s->timers.erase(it);
    e->onQueue = false;
    if (periodic) {
      e->due = now + e->info;
      InsertSorted(s->timers, e);
    }
    bool ran = CallEntry(s, e);
    if (ran) {
      if (periodic) {
        e->retryTime = 0;
      } else {
        e->removed = true;
        PollEntryUnref(s, e);  // the queue's reference: the registration ends
      }
      PollEntryUnref(s, e);
      it = s->timers.begin();
      continue;
    }
    // Not run (its lock is busy): back where it was, with its old due time.
    if (e->onQueue) s->timers.erase(e->sortedPos);
    e->due = oldDue;
    InsertSorted(s->timers, e);
    bool skip = now - e->due > kTimerSkipLateUs && e->busyCount > kTimerSkipBusy;
    it = std::next(e->sortedPos);
    PollEntryUnref(s, e);
    if (!skip) break;
  }
}

int64_t ComputeWait(PollDefaultState* s, int c, int64_t now, int timeoutUs) {
  if (timeoutUs == 0) return 0;
  PollEntry* t = FirstTimerOfClass(s, c);
  if (t == nullptr) return timeoutUs;
  int64_t wait = std::max<int64_t>(t->due - now, 0);
  if (now - t->due > kTimerLateUs && t->busyCount > kTimerBusyThrottle) {
    if (t->busyCount % 10 == 0 && now - t->retryTime > kThrottleMinUs) {
      t->retryTime = now + kThrottleWaitUs;
      wait = kThrottleWaitUs;
    } else if (t->retryTime - now >= kThrottleMinUs) {
      wait = t->retryTime - now;
    } else {
      wait = 0;
    }
    VERIFY(wait <= kThrottleWaitUs);
  }
  return std::min<int64_t>(wait, timeoutUs);
}

bool HandleIsLive(Handle h) {
  return kyx::platform::WaitForOne(h, 0).status != WaitResult::Status::kFailed;
}

// A handle that was closed while still registered: its entries are dropped
// (never called again) rather than taking the loop down.
bool DropDeadHandles(PollDefaultState* s, int c) {
  bool dropped = false;
  std::vector<PollEntry*> dead;
  for (const PollHandleSlot& slot : s->classes[c].handles) {
    if (!HandleIsLive(slot.waited)) dead.push_back(slot.entry);
  }
  for (PollEntry* e : dead) {
    TOVA_Warning("POLL: deleting entry %p for invalid handle %" PRId64 "\n", static_cast<void*>(e),
                 static_cast<int64_t>(e->info));
    if (e->onQueue) {
      e->removed = true;
      PollDefaultRemoveEntry(s, e);
      dropped = true;
    }
  }
  return dropped;
}

[[noreturn]] void BadWait(PollDefaultState* s, const WaitResult& r, uint32_t timeoutMs,
                          std::span<const Handle> handles) {
  TOVA_Log("POLL bad return value %d from WaitForMultiple, error %d (%s)\n",
           static_cast<int>(r.status), static_cast<int>(r.error),
           kyx::platform::ErrorText(r.error).c_str());
  TOVA_Log("POLL timeout %d totalEvents %d\n", static_cast<int>(timeoutMs),
           static_cast<int>(handles.size()));
  TOVA_Log("POLL waited on events:\n");
  for (Handle h : handles) TOVA_Log("POLL   handle %d\n", static_cast<int>(h.value));
  for (int c = 0; c < POLL_NUM_CLASSES; ++c) {
    TOVA_Log("POLL class %d\n", c);
    for (PollEntry* e : s->devices) {
      if (!InClass(e, c)) continue;
      bool good = (e->flags & POLL_FLAG_SOCKET) ? true : HandleIsLive(Handle{uint64_t(e->info)});
      TOVA_Log("POLL func %p(%p) flags %#x count %d onQueue %d handle %" PRId64 " %s\n",
               reinterpret_cast<void*>(e->f), e->clientData, e->flags, e->refCount,
               e->onQueue ? 1 : 0, static_cast<int64_t>(e->info), good ? "good" : "bad");
    }
  }
  VERIFY_BUG(kBadWaitBug, false);
  NOT_REACHED();
}

void FireSocketThreadReady(PollDefaultState* s, PollSocketThread* t) {
  // The batch is taken whole: the thread may collect the next one while
  // these run (the lock is released around each call).
  std::vector<PollEntry*> batch;
  batch.swap(t->ready);
  for (PollEntry* e : batch) {
    FireDevice(s, e);
    PollEntryUnref(s, e);
  }
  // Give the storage back, so that collecting a batch allocates nothing.
  if (t->ready.empty()) {
    batch.clear();
    t->ready.swap(batch);
  }
  // "Look again", sent at this loop's next unlock.
  if (!t->lookAgainOwed) {
    t->lookAgainOwed = true;
    s->lookAgain.push_back(t);
  }
}

void MainWait(PollDefaultState* s, int64_t waitUs, int c) {
  PollClassState& cs = s->classes[c];
  PollWakeRecord& wr = WakeFor(s, c);
  bool anySockets = false;
  for (int i = 0; i < cs.numSocketThreads; ++i) {
    if (!cs.socketThreads[i]->nodes.empty()) anySockets = true;
  }
  if (cs.handles.empty() && !anySockets && waitUs == 0) return;

  // Entries that could not run at an earlier wait.
  std::vector<PollEntry*> mine;
  for (auto it = s->readyList.begin(); it != s->readyList.end();) {
    if (InClass(*it, c)) {
      mine.push_back(*it);
      it = s->readyList.erase(it);
    } else {
      ++it;
    }
  }
  for (PollEntry* e : mine) {
    FireDevice(s, e);
    PollEntryUnref(s, e);
  }

  // Table handles from the rotating start, then the socket threads' wake
  // events, then the class's wake event.
  std::array<Handle, kPollMaxHandles + 2 + 1> handleArray;
  std::array<PollEntry*, kPollMaxHandles> slotEntries;
  size_t n = cs.handles.size();
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    const PollHandleSlot& slot = cs.handles[(cs.roundRobin + i) % n];
    handleArray[count++] = slot.waited;
    slotEntries[i] = slot.entry;
    PollEntryRef(slot.entry);
  }
  cs.roundRobin = n == 0 ? 0 : (cs.roundRobin + 1) % n;
  PollSocketThread* threads[2] = {nullptr, nullptr};
  int numThreads = cs.numSocketThreads;
  for (int i = 0; i < numThreads; ++i) {
    threads[i] = cs.socketThreads[i];
    handleArray[count++] = threads[i]->wake.handle();
  }
  handleArray[count++] = wr.event.handle();
  std::span<const Handle> handles(handleArray.data(), count);

  uint32_t timeoutMs = static_cast<uint32_t>((waitUs + 999) / 1000);
  wr.handlesChanged = false;
  ++wr.waiters;
  LoopUnlock(s);
  WaitResult r = kyx::platform::WaitForMultipleOrMessage(handles, false, timeoutMs);
  Lock(s);
  --wr.waiters;
  if (wr.waiters == 0 && wr.signalled) {
    wr.event.ResetNow();
    wr.signalled = false;
  }

  switch (r.status) {
    case WaitResult::Status::kSignaled:
    case WaitResult::Status::kAbandoned:
      if (r.index < n) {
        if (wr.handlesChanged) {
          // The table changed meanwhile: signal the handle again, so the
          // event is not lost, and fire nothing.
          kyx::platform::SetEvent(handles[r.index]);
        } else {
          FireDevice(s, slotEntries[r.index]);
        }
      } else if (r.index < n + static_cast<uint32_t>(numThreads)) {
        FireSocketThreadReady(s, threads[r.index - n]);
      }
      break;
    case WaitResult::Status::kTimeout:
      break;
    case WaitResult::Status::kMessage: {
      LoopUnlock(s);
      kyx::platform::Message msg;
      if (kyx::platform::Peek(&msg, {}, true) && msg.id != 0) {
        TOVA_Warning(
            "Ignoring windows message posted to non-UI thread. hwnd %d msg %d wp %08x lp %08x\n",
            static_cast<int>(msg.window.value), static_cast<int>(msg.id),
            static_cast<unsigned>(msg.wparam), static_cast<unsigned>(msg.lparam));
      }
      Lock(s);
      break;
    }
    case WaitResult::Status::kFailed:
      if (r.error == kyx::platform::kErrorInvalidHandle && DropDeadHandles(s, c)) break;
      BadWait(s, r, timeoutMs, handles);
  }
  for (size_t i = 0; i < n; ++i) PollEntryUnref(s, slotEntries[i]);
  if (wr.waiters == 0) {
    for (Handle h : wr.deferredClose) kyx::platform::CloseHandle(h);
    wr.deferredClose.clear();
  }
}

// ---------------------------------------------------------------------------
// The eight operations.

void PollDefaultInit() {
  auto* s = new PollDefaultState;
  s->lock = MXUser_CreateExclLock("pollDefaultLock", 0xF0007050);
  s->forceSelect = PollPreferenceForceSelect();
  s->lookAgain.reserve(2 * POLL_NUM_CLASSES);
  VERIFY(s->wake[0].event.valid() && s->wake[1].event.valid());
  TOVA_Log(s->forceSelect ? "POLL Using the select API Implementation for PollDefault\n"
                          : "POLL Using the WSAPoll API Implementation for PollDefault\n");
  gState.store(s, std::memory_order_release);
}

namespace {

// How long Exit waits for the loops of other threads to leave.
constexpr int kExitWaitMs = 5000;

// The loops of the calling thread that are on its stack: an Exit called from
// one of their callbacks cannot wait for them.
thread_local int tLoopDepth = 0;

void FreeState(PollDefaultState* s);

}  // namespace

void PollDefaultExit() {
  PollDefaultState* s = State();
  if (s == nullptr) return;
  Lock(s);
  // Loops still running leave at their next step; wait for them.
  s->exiting = true;
  for (PollWakeRecord& wr : s->wake) {
    wr.event.Set();
    wr.signalled = true;
  }
  // A loop of this thread is waiting for this call to return, and a loop
  // whose callback waits for this thread never leaves: the wait is bounded,
  // and whichever loop leaves last frees the state.
  const int own = tLoopDepth;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
  while (s->activeLoops > own && std::chrono::steady_clock::now() < deadline) {
    Unlock(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Lock(s);
  }
  if (s->activeLoops > own) {
    TOVA_Log(
        "POLL Poll_Exit: %d loops of other threads still running after %d ms; the last "
        "to leave ends the poll state\n",
        s->activeLoops.load() - own, kExitWaitMs);
  }
  gState.store(nullptr, std::memory_order_release);
  if (s->activeLoops > 0) {
    s->freedByLastLoop = true;
    Unlock(s);
    return;
  }
  Unlock(s);
  FreeState(s);
}

namespace {

// Ends the socket threads and frees every registration and the state; no
// loop runs any more.
void FreeState(PollDefaultState* s) {
  Lock(s);
  // Socket threads point at entries: end them before anything is freed.
  PollStopSocketThreads(s);
  std::unordered_set<PollEntry*> all;
  for (auto& [key, e] : s->timers) all.insert(e);
  for (auto& [key, e] : s->ordered) all.insert(e);
  for (PollEntry* e : s->devices) all.insert(e);
  for (PollEntry* e : s->readyList) all.insert(e);
  for (PollEntry* e : s->freeEntries) all.insert(e);
  for (PollClassState& cs : s->classes) {
    for (PollHandleSlot& slot : cs.handles) {
      all.insert(slot.entry);
      kyx::platform::CloseHandle(slot.waited);
    }
  }
  for (PollWakeRecord& wr : s->wake) {
    for (Handle h : wr.deferredClose) kyx::platform::CloseHandle(h);
    wr.deferredClose.clear();
  }
  Unlock(s);
  for (PollEntry* e : all) delete e;
  MXUser_DestroyExclLock(s->lock);
  delete s;
}

}  // namespace

void PollDefaultRunLoop(bool loop, const std::atomic<bool>* exitFlag, int c, int timeoutUs) {
  auto exitAsked = [exitFlag] { return exitFlag != nullptr && exitFlag->load(); };
  if (exitAsked()) {
    TOVA_Log("Poll: Asked to return before even starting!\n");
    return;
  }
  PollDefaultState* s = State();
  VERIFY(s != nullptr && c >= 0 && c < POLL_NUM_CLASSES);
  Lock(s);
  ++s->activeLoops;
  ++tLoopDepth;
  while (!s->exiting) {
    RunOrderedQueue(s, c);
    if (exitAsked() || s->exiting) break;
    LoopUnlock(s);
    Lock(s);
    int64_t now = PollNowUs();
    FireTimers(s, c, now);
    if (exitAsked() || s->exiting) break;
    // The wait counts from the clock as it is now, not as it was when the
    // scan began: a callback registered by another thread while a timer ran
    // (the lock is released around each call) is due a few microseconds
    // after the scan's clock, and that remainder, rounded up to the system's
    // whole millisecond, held every such "no delay" callback for 1 ms.
    MainWait(s, ComputeWait(s, c, PollNowUs(), timeoutUs), c);
    if (exitAsked() || !loop) break;
  }
  // Lowered only after the owed bytes went out: Exit may then free the
  // socket threads.
  LoopUnlock(s);
  --tLoopDepth;
  Lock(s);
  const bool last = s->activeLoops.fetch_sub(1) == 1 && s->freedByLastLoop;
  Unlock(s);
  if (last) FreeState(s);
}

PollStatus PollDefaultAddCallback(PollClassSet classSet, PollFlags flags, PollerFunction f,
                                  void* clientData, PollEventType type, intptr_t info,
                                  MXUserRecLock* lock) {
  PollDefaultState* s = State();
  Lock(s);
  PollStatus status = InsertEntry(s, classSet, flags, f, clientData, type, info, lock, 0, nullptr);
  Unlock(s);
  return status;
}

bool PollDefaultRemoveCallback(PollClassSet classSet, PollFlags flags, PollerFunction f,
                               void* clientData, PollEventType type) {
  PollDefaultState* s = State();
  Lock(s);
  PollEntry* e = FindEntry(s, classSet, flags, f, clientData, true, type);
  if (e != nullptr) {
    e->removed = true;
    PollDefaultRemoveEntry(s, e);
  }
  Unlock(s);
  return e != nullptr;
}

bool PollDefaultRemoveOneByFunction(PollClassSet classSet, PollFlags flags, PollerFunction f,
                                    PollEventType type, void** clientData) {
  PollDefaultState* s = State();
  Lock(s);
  PollEntry* e = FindEntry(s, classSet, flags, f, nullptr, false, type);
  if (e != nullptr) {
    if (clientData != nullptr) *clientData = e->clientData;
    e->removed = true;
    PollDefaultRemoveEntry(s, e);
  }
  Unlock(s);
  return e != nullptr;
}

bool PollDefaultIsLockingEnabled() {
  return true;
}

void PollDefaultWakeClass(PollClassSet classSet) {
  PollDefaultState* s = State();
  Lock(s);
  PollWakeRecord& wr = WakeFor(s, LowestClass(classSet));
  if (!wr.signalled) {
    wr.event.Set();
    wr.signalled = true;
  }
  Unlock(s);
}

const PollImpl kPollDefaultImpl = {
    PollDefaultInit,
    PollDefaultExit,
    PollDefaultRunLoop,
    PollDefaultAddCallback,
    PollDefaultRemoveCallback,
    PollDefaultRemoveOneByFunction,
    PollDefaultIsLockingEnabled,
    PollDefaultWakeClass,
};

}  // namespace

PollNodePool::~PollNodePool() {
  for (size_t c = 0; c < kClasses; ++c) {
    while (FreeNode* n = free_[c]) {
      free_[c] = n->next;
      ::operator delete(n);
    }
  }
}

// Under AddressSanitizer every node goes back to the heap at once, so that a
// use after free of a queue node is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepFreedNodes = false;
#else
constexpr bool kKeepFreedNodes = true;
#endif

void* PollNodePool::Take(size_t size) {
  size_t c = (size + kGrain - 1) / kGrain - 1;
  if (!kKeepFreedNodes || c >= kClasses) return ::operator new(size);
  if (FreeNode* n = free_[c]) {
    free_[c] = n->next;
    return n;
  }
  return ::operator new((c + 1) * kGrain);
}

void PollNodePool::Give(void* node, size_t size) {
  size_t c = (size + kGrain - 1) / kGrain - 1;
  if (!kKeepFreedNodes || c >= kClasses) {
    ::operator delete(node);
    return;
  }
  auto* n = static_cast<FreeNode*>(node);
  n->next = free_[c];
  free_[c] = n;
}

int64_t PollNowUs() {
  return static_cast<int64_t>(kyx::platform::MonotonicNs() / 1000);
}

void PollEntryRef(PollEntry* e) {
  ++e->refCount;
}

void PollEntryUnref(PollDefaultState* s, PollEntry* e) {
  VERIFY(e->refCount > 0);
  if (--e->refCount == 0) s->freeEntries.push_back(e);
}

void PollDefaultRemoveEntry(PollDefaultState* s, PollEntry* e) {
  if (!e->onQueue) return;
  e->onQueue = false;
  switch (e->type) {
    case POLL_REALTIME:
      s->timers.erase(e->sortedPos);
      break;
    case POLL_MAIN_LOOP:
      s->ordered.erase(e->sortedPos);
      break;
    default:
      s->devices.erase(e->devicePos);
      for (int c = 0; c < POLL_NUM_CLASSES; ++c) {
        if (!InClass(e, c)) continue;
        if (e->flags & POLL_FLAG_SOCKET) {
          PollUnregisterSocket(s, e, c);
        } else {
          RemoveHandleSlot(s, e, c);
        }
      }
      break;
  }
  PollEntryUnref(s, e);
}

const PollImpl* PollDefault_Impl() {
  return &kPollDefaultImpl;
}
