// Internal: the state of the default poll implementation, shared by its
// looping-thread half (poll_default.cc) and its socket threads
// (poll_socket_thread.cc). Everything here is guarded by the one poll lock,
// PollDefaultState::lock, unless a field says otherwise.

#ifndef KYX_LIB_POLLDEFAULT_POLL_DEFAULT_STATE_H_
#define KYX_LIB_POLLDEFAULT_POLL_DEFAULT_STATE_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "lib/pollDefault/poll.h"
#include "lib/user/userlock.h"
#include "platform/thread.h"
#include "platform/waitable.h"

// Socket kinds. QELM sockets cannot exist on this system; the kind is kept so
// that the per-class table keeps its two slots.
enum PollSocketKind : int { POLL_SOCKET_INET = 1, POLL_SOCKET_QELM = 2 };

// Keeps the nodes that the queues free for their next insertion, so that a
// registration that comes and goes (a one-shot timer, a re-registered
// device) allocates nothing once the queue has been that long before. One
// pool per state, guarded by the poll lock like the queues it serves.
class PollNodePool {
 public:
  PollNodePool() = default;
  PollNodePool(const PollNodePool&) = delete;
  PollNodePool& operator=(const PollNodePool&) = delete;
  ~PollNodePool();
  void* Take(size_t size);
  void Give(void* node, size_t size);

 private:
  struct FreeNode {
    FreeNode* next;
  };
  static constexpr size_t kGrain = 16;
  static constexpr size_t kClasses = 8;  // nodes up to 128 bytes are kept
  FreeNode* free_[kClasses] = {};
};

template <typename T>
struct PollNodeAllocator {
  using value_type = T;
  explicit PollNodeAllocator(PollNodePool* pool) : pool(pool) {}
  template <typename U>
  PollNodeAllocator(const PollNodeAllocator<U>& other) : pool(other.pool) {}
  T* allocate(size_t n) {
    return n == 1 ? static_cast<T*>(pool->Take(sizeof(T))) : std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      pool->Give(p, sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <typename U>
  bool operator==(const PollNodeAllocator<U>& other) const {
    return pool == other.pool;
  }
  PollNodePool* pool;
};

using PollSortedQueue =
    std::multimap<int64_t, struct PollEntry*, std::less<int64_t>,
                  PollNodeAllocator<std::pair<const int64_t, struct PollEntry*>>>;
using PollDeviceQueue = std::list<struct PollEntry*, PollNodeAllocator<struct PollEntry*>>;

// One registration. Recycled through the free list, never handed to callers.
struct PollEntry {
  // One for being on its queue, one per handle slot and socket direction that
  // points to it, one per ready-list node, one while it is being fired.
  int32_t refCount = 0;
  PollClassSet classSet = 0;
  PollFlags flags = 0;
  PollerFunction f = nullptr;
  void* clientData = nullptr;
  MXUserRecLock* lock = nullptr;
  PollEventType type = POLL_REALTIME;
  bool onQueue = false;
  // Timer: due time (microseconds of the clock); ordered: order number;
  // device: 0. Also the key of the entry's place in a sorted queue.
  int64_t due = 0;
  bool removed = false;    // never called again once set
  uint32_t busyCount = 0;  // failed tries in a row (lock held elsewhere)
  // Timer: the period when periodic, else 0. Device: the socket or handle.
  // Ordered: -1.
  intptr_t info = 0;
  int socketKind = 0;
  uint64_t firedInScan = 0;             // the timer scan that last called it
  int64_t retryTime = 0;                // throttled: not tried before this time (us); 0 = not
  PollSortedQueue::iterator sortedPos;  // timers and ordered entries on queue
  PollDeviceQueue::iterator devicePos;  // device entries on queue
};

struct PollHandleSlot {
  PollEntry* entry = nullptr;
  kyx::platform::Handle handle;  // as registered (the owner may close it)
  kyx::platform::Handle waited;  // our own duplicate: the one waited on
};

// Wake record of class 0 (also serving classes 1-4) and of class 5.
struct PollWakeRecord {
  bool handlesChanged = false;
  int waiters = 0;  // loops waiting on it now
  bool signalled = false;
  kyx::platform::Event event{kyx::platform::Event::Reset::kManual};
  // Duplicates of removed handle slots, closed once no loop waits on this
  // record (a wait in progress may hold them in its array).
  std::vector<kyx::platform::Handle> deferredClose;
};

struct PollSocketNode {
  PollEntry* reader = nullptr;
  PollEntry* writer = nullptr;
  int fd = -1;
  int refCount = 0;  // one per direction in use
};

struct PollSocketThread {
  kyx::platform::Thread thread;
  int index = 0;
  int kind = POLL_SOCKET_INET;
  int pollClass = 0;
  std::list<PollSocketNode*> nodes;
  bool changed = false;
  size_t capacity = 0;
  bool useSelect = false;
  int mainSide = -1;              // written by the implementation: 1 look again, 2 end
  int threadSide = -1;            // read by the thread; non-blocking
  std::vector<PollEntry*> ready;  // found ready, waiting for the looping thread
  // Its batch was taken: the byte 1 is owed, sent once the looping thread
  // has released the lock (see PollDefaultState::lookAgain).
  bool lookAgainOwed = false;
  kyx::platform::Event wake{kyx::platform::Event::Reset::kAuto};
  int errorCount = 0;
};

struct PollClassState {
  std::vector<PollHandleSlot> handles;  // at most kPollMaxHandles
  size_t roundRobin = 0;
  PollSocketThread* socketThreads[2] = {nullptr, nullptr};
  int numSocketThreads = 0;
};

constexpr size_t kPollMaxHandles = 57;
constexpr size_t kPollCapacityPoll = 4095;
constexpr size_t kPollCapacitySelect = 64;

struct PollDefaultState {
  MXUserExclLock* lock = nullptr;  // "pollDefaultLock"
  // Declared before the queues, which give their nodes back to it.
  PollNodePool queueNodes;
  // By due time; equal times newest first.
  PollSortedQueue timers{PollSortedQueue::allocator_type(&queueNodes)};
  // Newest first.
  PollDeviceQueue devices{PollDeviceQueue::allocator_type(&queueNodes)};
  // By order number; equal numbers newest first.
  PollSortedQueue ordered{PollSortedQueue::allocator_type(&queueNodes)};
  std::vector<PollEntry*> freeEntries;
  std::vector<PollEntry*> readyList;  // handle entries to fire at the next wait
  PollWakeRecord wake[2];
  int64_t orderCounter = 0;
  uint64_t timerScans = 0;  // numbers the timer scans
  PollClassState classes[POLL_NUM_CLASSES];
  bool forceSelect = false;
  // Socket threads owed the byte 1 by a looping thread. A looping thread
  // sends it only after releasing the lock: sent under the lock, it wakes a
  // thread whose first step, taking the lock, must then sleep until the
  // looping thread lets go, two more context switches per batch.
  std::vector<PollSocketThread*> lookAgain;
  // Threads inside RunLoop. Changed under the lock, except that a leaving
  // loop lowers it after its last unlock, once it has sent what it owed:
  // Exit frees the socket threads only when it reads 0.
  std::atomic<int> activeLoops{0};
  bool exiting = false;
  // Set by an Exit that could not wait for every loop (called from a
  // callback, or loops that did not end within the bound): the last loop to
  // leave frees the state.
  bool freedByLastLoop = false;
};

// Helpers shared by the two halves; all require the poll lock.
void PollEntryRef(PollEntry* e);
void PollEntryUnref(PollDefaultState* s, PollEntry* e);
void PollDefaultRemoveEntry(PollDefaultState* s, PollEntry* e);
int64_t PollNowUs();

// Socket threads (poll_socket_thread.cc); all require the poll lock.
PollStatus PollRegisterSocket(PollDefaultState* s, PollEntry* e, int pollClass);
void PollUnregisterSocket(PollDefaultState* s, PollEntry* e, int pollClass);
void PollSignalSocketThread(PollSocketThread* t, char byte);
// As PollSignalSocketThread, to the main side `mainSide` of a thread's
// control pair; needs no lock while the thread cannot end (a loop is active).
void PollSignalSocketFd(int mainSide, char byte);
// Stops and frees every socket thread; releases the lock while joining.
void PollStopSocketThreads(PollDefaultState* s);

#endif  // KYX_LIB_POLLDEFAULT_POLL_DEFAULT_STATE_H_
