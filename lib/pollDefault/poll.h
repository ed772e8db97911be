// The poll interface: the process-wide event loop on which the runtime
// libraries run their asynchronous work (socket readiness, timers, waitable
// handles) as callbacks.
//
// One implementation is active per process. Poll_InstallDefault (or
// Poll_Install) activates one and Poll_Exit deactivates it; every other entry
// point requires an active implementation. Install and exit are done by the
// start-up and shut-down paths, never concurrently with registrations.
//
// Time units: timer delays, periods and loop time-outs are microseconds.

#ifndef KYX_LIB_POLLDEFAULT_POLL_H_
#define KYX_LIB_POLLDEFAULT_POLL_H_

#include <atomic>
#include <cstdint>

struct MXUserRecLock;

// A set of poll classes: class c is bit c; there are six classes (0..5).
using PollClassSet = uint64_t;
constexpr int POLL_NUM_CLASSES = 6;
constexpr int POLL_CLASS_MAIN = 0;
constexpr PollClassSet POLL_CS_MAIN = PollClassSet{1} << POLL_CLASS_MAIN;

// PollFlags bits.
using PollFlags = uint32_t;
// The registration stays after the callback ran; without it, the callback
// runs once and the registration is gone.
constexpr PollFlags POLL_FLAG_PERIODIC = 0x1;
// With POLL_FLAG_SOCKET: call when the socket is readable.
constexpr PollFlags POLL_FLAG_READ = 0x4;
// With POLL_FLAG_SOCKET: call when the socket is writable (stream sockets only).
constexpr PollFlags POLL_FLAG_WRITE = 0x8;
// The info of a device registration is a socket, not a waitable handle.
constexpr PollFlags POLL_FLAG_SOCKET = 0x10;

// PollEventType: the queue a registration goes to and what its info means.
enum PollEventType : uint32_t {
  POLL_REALTIME = 1,   // info: delay in microseconds (with periodic: also the period)
  POLL_DEVICE = 2,     // info: a socket (with POLL_FLAG_SOCKET) or a waitable handle
  POLL_MAIN_LOOP = 3,  // info: an order increment; 0 puts the entry first
};

// Results of AddCallback.
using PollStatus = int32_t;
constexpr PollStatus POLL_STATUS_SUCCESS = 0;
constexpr PollStatus POLL_STATUS_FAILURE = 1;
constexpr PollStatus POLL_STATUS_LIMIT_EXCEEDED = 3;

// A callback. It runs on a thread that runs the loop for a class of its set,
// outside the implementation's lock, and holding its registration's lock when
// one was given. It may add and remove registrations.
using PollerFunction = void (*)(void* clientData);

// The implementation table (eight operations, in this order).
struct PollImpl {
  void (*Init)();
  void (*Exit)();
  void (*RunLoop)(bool loop, const std::atomic<bool>* exitFlag, int pollClass, int timeoutUs);
  PollStatus (*AddCallback)(PollClassSet classSet, PollFlags flags, PollerFunction f,
                            void* clientData, PollEventType type, intptr_t info,
                            MXUserRecLock* lock);
  bool (*RemoveCallback)(PollClassSet classSet, PollFlags flags, PollerFunction f, void* clientData,
                         PollEventType type);
  bool (*RemoveOneByFunction)(PollClassSet classSet, PollFlags flags, PollerFunction f,
                              PollEventType type, void** clientData);
  bool (*IsLockingEnabled)();
  void (*WakeClass)(PollClassSet classSet);
};

// Makes impl the active implementation and calls its Init. A second install
// replaces the pointer without calling the old Exit. Installing the active
// implementation again only counts one more user: the client road and the
// agent road may share a process, and each installs and exits on its own.
void Poll_Install(const PollImpl* impl);

// Installs the default implementation (lib/pollDefault/poll_default.h).
void Poll_InstallDefault();

// Drops one user of the active implementation; the last one calls its Exit
// and forgets it. Every thread running a loop must have been told to leave
// it first.
void Poll_Exit();

// Runs the loop for class pollClass with a wait of at most one second per
// pass. With loop set it returns only when *exitFlag is true; without it, it
// makes one pass. exitFlag may be null only when loop is false.
void Poll_RunLoop(bool loop, const std::atomic<bool>* exitFlag, int pollClass);

// Registers f(clientData). Returns POLL_STATUS_SUCCESS when registered,
// POLL_STATUS_FAILURE when the registration failed, POLL_STATUS_LIMIT_EXCEEDED
// when a table of the implementation is full. lock may be null; when given,
// the loop only tries it (never waits for it) and calls f holding it.
PollStatus Poll_AddCallback(PollClassSet classSet, PollFlags flags, PollerFunction f,
                            void* clientData, PollEventType type, intptr_t info,
                            MXUserRecLock* lock);

// Removes the first registration (in queue order) of the given type whose
// function, client data, class set and flags (the whole word) equal the
// arguments. True when one was found. Safe from inside a callback and from
// any thread; a callback running on another thread is not waited for, and a
// removed registration is never called again.
bool Poll_RemoveCallback(PollClassSet classSet, PollFlags flags, PollerFunction f, void* clientData,
                         PollEventType type);

// Makes a connected local socket pair into fds (stream when stream is true,
// else datagram, connected both ways). The first socket is the connecting one.
// qelm asks for a QELM pair; that device does not exist on this system, so
// such a request fails. Returns 0 on success, -1 on failure with both fds -1.
int Poll_SocketPair(bool qelm, bool stream, int fds[2]);

#endif  // KYX_LIB_POLLDEFAULT_POLL_H_
