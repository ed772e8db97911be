/*
 * Runs an event loop on one thread that waits for readable sockets and due timers and calls back
 * for them. Other threads change the watch and timer lists under the host lock, and a byte through
 * a connected socket pair ends a wait that has become outdated. Callbacks run with the loop's hold
 * on the lock released. A host made with a backend has no thread or socket pair and passes its
 * socket, watch and timer calls to that backend. The rest prepares UDP sockets, marks their
 * traffic and picks the congestion control. A threaded host is created, started, stopped and then
 * destroyed.
 */
#include "lib/udpfec/fec_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/misc/err.h"
#include "lib/misc/hostinfo.h"
#include "lib/misc/log_hooks.h"
#include "lib/thread/vthread.h"
#include "lib/udpfec/fec_bbr.h"
#include "lib/user/userlock.h"
#include "platform/loopback_accept.h"
#include "platform/qos.h"
#include "platform/udp_datagram.h"
#include "platform/udp_socket.h"

using namespace kyx::platform;

namespace {

// In seconds. Bounds each wait, also when no timer is pending; the loop then simply makes another
// pass.
constexpr double kLongestWait = 3600.0;
constexpr size_t kWakeDrain = 128;
constexpr int kReceiveBuffer = 1048576;
constexpr int kSendBuffer = 262144;

struct Watch {
  int fd;
  void* clientData;
  FECHostFdCallback callback;
};

// The deadline is in seconds on the clock of FECHost_Now.
struct Timer {
  double deadline;
  void* clientData;
  FECHostTimerCallback callback;
};

// Both parts are needed to end the flow later, and the handle must be closed by whoever removes
// the record.
struct QosRecord {
  QosHandle* handle;
  QosFlowId flow;
};

// The QoS service is loaded once per process; a failed load is not retried.
std::mutex gQosLock;
// These three flags are shared by all hosts of the process and are read and written under
// gQosLock.
bool gQosLoaded = false;
bool gQosFailed = false;
bool gQosAnnounced = false;

// The descriptor number itself travels in the pointer, so nothing has to be allocated or freed for
// a delayed close.
void CloseDescriptorTimer(void* clientData) {
  SocketClose(static_cast<int>(reinterpret_cast<intptr_t>(clientData)));
}

}  // namespace

// The lists, the wait state and the factory are guarded by `lock`. The backend is set at creation
// and read without it.
struct FECHost {
  std::string name;
  FECHostBackend* backend = nullptr;  // a simulated host's, or null
  MXUserRecLock* lock = nullptr;
  VThreadID thread = 0;
  bool threadRunning = false;
  // True from just before the loop gives up the lock to wait until it holds the lock again. Only
  // then can a change to the lists go unnoticed.
  bool inSelect = false;
  // A wakeup byte has been sent and not yet drained, so a second one would add nothing.
  bool wakePending = false;
  double nextDeadline = 0;
  std::vector<Watch> watches;
  // The loop polls the first and FECHostWakeup writes to the second. Both stay -1 in a host with a
  // backend.
  int wakeRead = -1, wakeWrite = -1;
  // Sorted by deadline from `timerHead` on; fired timers are taken from the
  // front by moving the head, so firing never shifts the array.
  std::vector<Timer> timers;
  // Entries before this index have fired and are dead; the pending timers run from here to the
  // end.
  size_t timerHead = 0;
  bool exit = false;
  std::map<int, QosRecord> qos;  // one record per marked descriptor
  // Atomic so that FECHost_WakeupsSent can read it without the lock.
  std::atomic<uint64_t> wakeupsSent{0};
  FECCcFactory ccFactory = nullptr;  // null: BBR
  void* ccContext = nullptr;
};

namespace {

// Holds the host lock for a scope. The lock is recursive, so a function holding it may call
// another that takes it, as FECHost_CloseSocket does with FECHost_AddTimer.
class Locked {
 public:
  explicit Locked(FECHost* host) : host_(host) { MXUser_AcquireRecLock(host_->lock); }
  ~Locked() { MXUser_ReleaseRecLock(host_->lock); }

 private:
  FECHost* host_;
};

size_t PendingTimers(const FECHost* host) {
  return host->timers.size() - host->timerHead;
}

// Under the host lock.
void FECHostWakeup(FECHost* host) {
  // Outside the wait no byte is needed, because the loop reads the lists again before it sleeps. A
  // burst of changes during one wait costs a single byte.
  if (!host->inSelect || host->wakePending) return;
  const char byte = 0;
  for (;;) {
    if (SocketSend(host->wakeWrite, &byte, 1, 0) == 1) {
      host->wakePending = true;
      host->wakeupsSent.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const SocketError e = SocketLastError();
    const bool retry = e == kSocketInterrupted;
    TOVA_Warning("%s: failed to wake up host thread, errno %d, %s\n", host->name.c_str(), e,
                 retry ? "retrying" : "skipping");
    // The wakeup is given up, but wakePending stays false, so the next change tries again.
    if (!retry) return;
  }
}

// Called with the host lock held and the descriptor still open, since the removal names it. If the
// removal fails, the handle is still closed and the record erased. A descriptor without a record
// is left alone.
void DropQosRecord(FECHost* host, int fd) {
  auto it = host->qos.find(fd);
  if (it == host->qos.end()) return;
  int error = 0;
  if (!QosRemoveSocketFromFlow(it->second.handle, fd, it->second.flow, &error)) {
    TOVA_Warning("QoSRemoveSocketFromFlow failed to end a flow, error:0x%08lx, host: %p\n",
                 static_cast<unsigned long>(error), static_cast<void*>(host));
  }
  QosCloseHandle(it->second.handle);
  host->qos.erase(it);
}

// Each pass works out the wait, polls, drains the wakeup byte, serves the ready watches and then
// fires the due timers. The lock is held throughout except while polling and during callbacks, so
// anything read from the host before such a gap may have changed after it. The loop ends when
// `exit` is set or polling fails for good.
void PollLoop(void* data) {
  auto* host = static_cast<FECHost*>(data);
  const char* name = host->name.c_str();
  std::vector<pollfd> fds;
  // Per descriptor number: the pass that last added it to the wait set, and
  // the pass in which it is ready and not yet served. Stamps instead of sets:
  // no allocation per pass.
  std::vector<uint64_t> added, ready;
  uint64_t pass = 0;
  auto stamp = [](std::vector<uint64_t>& v, int fd) -> uint64_t& {
    // Descriptors index the array directly, so they must not be negative; FECHost_WatchFd refuses
    // those. New slots hold 0, which matches no pass because the first pass is 1.
    if (static_cast<size_t>(fd) >= v.size()) v.resize(static_cast<size_t>(fd) + 64, 0);
    return v[static_cast<size_t>(fd)];
  };
  MXUser_AcquireRecLock(host->lock);
  while (!host->exit) {
    double now = FECHost_Now();
    double deadline = now + kLongestWait;
    if (PendingTimers(host) > 0)
      deadline = std::min(deadline, host->timers[host->timerHead].deadline);

    ++pass;
    fds.clear();
    fds.push_back({host->wakeRead, POLLIN, 0});
    for (const Watch& w : host->watches) {
      uint64_t& a = stamp(added, w.fd);
      // A descriptor watched several times is polled once.
      if (a != pass) {
        a = pass;
        fds.push_back({w.fd, POLLIN, 0});
      }
    }
    // To the nanosecond, as select's microseconds allow: whole milliseconds
    // held every pacing wait to at least 1 ms, so a socket sent at most its
    // burst of 3 datagrams per millisecond whatever its rate.
    const double wait = std::max(0.0, deadline - now);
    timespec timeout;
    timeout.tv_sec = static_cast<time_t>(wait);
    // Rounded up, so the wait does not end a fraction of a nanosecond before the deadline and
    // cause a pass with nothing to do.
    timeout.tv_nsec =
        static_cast<long>(std::ceil((wait - static_cast<double>(timeout.tv_sec)) * 1e9));
    // Rounding up can reach a full second, which ppoll rejects. A wait of 1.9999999999 s gives 1 s
    // and 1000000000 ns, which becomes 2 s and 0 ns.
    if (timeout.tv_nsec >= 1000000000L) {
      ++timeout.tv_sec;
      timeout.tv_nsec -= 1000000000L;
    }

    // Set before the lock is released. A change made between the release and the start of ppoll
    // then still sends its byte, and the queued byte makes ppoll return at once.
    host->inSelect = true;
    host->nextDeadline = deadline;
    MXUser_ReleaseRecLock(host->lock);
    const int n = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    // Saved first, because taking the lock may overwrite errno.
    const int savedErrno = errno;
    MXUser_AcquireRecLock(host->lock);
    host->inSelect = false;
    if (n < 0) {
      // Both conditions can pass, so the loop starts over with a fresh wait set. Any other error
      // ends the thread's loop.
      if (savedErrno == EINTR || savedErrno == ENOMEM) continue;
      TOVA_Warning("%s: %s\n", "FECHostPollLoop",
                   Err_CodeToString(SocketErrorFromErrno(savedErrno)));
      TOVA_Warning("%s: Failed in select()!\n", name);
      break;
    }
    host->nextDeadline = 0;
    if (fds[0].revents != 0) {
      char drain[kWakeDrain];
      const int r = SocketRecv(host->wakeRead, drain, sizeof(drain), 0);
      if (r <= 0 && SocketLastError() != kSocketWouldBlock) {
        TOVA_Warning("%s: recv on wakeup pipe returned %d, error 0x%08x\n", name, r,
                     static_cast<unsigned>(SocketLastError()));
      }
      // Cleared while the lock is held and before the next wait, so a later change can send a new
      // byte.
      host->wakePending = false;
    }
    // Counts distinct ready descriptors, which lets the scan of the watches stop once all of them
    // are served.
    size_t readyCount = 0;
    for (size_t i = 1; i < fds.size(); ++i) {
      // Any event counts, including an error or hangup that was not asked for, so the callback
      // gets to see the failure from its own read.
      if (fds[i].revents != 0) {
        stamp(ready, fds[i].fd) = pass;
        ++readyCount;
      }
    }
    // Watches may change during a callback; read each entry afresh, so a
    // removed watch is never called. One skipped by a removal before it is
    // still readable and is served on the next pass.
    for (size_t i = 0; i < host->watches.size() && readyCount > 0; ++i) {
      // A copy, because the callback may add a watch and so move the array.
      const Watch w = host->watches[i];
      uint64_t& r = stamp(ready, w.fd);
      if (r != pass) continue;
      r = 0;  // served once per pass, however often it is watched
      --readyCount;
      MXUser_ReleaseRecLock(host->lock);
      w.callback(w.clientData, w.fd);
      MXUser_AcquireRecLock(host->lock);
    }
    // Read once for the whole loop below. A timer that sets itself again for the current time is
    // not earlier than this reading, so it waits for the next pass and cannot keep the sockets
    // from being served.
    now = FECHost_Now();
    while (PendingTimers(host) > 0 && host->timers[host->timerHead].deadline < now) {
      // Taken off the list before its callback runs. The callback can therefore add the same timer
      // again, and FECHost_CancelTimer no longer finds the one that is running.
      const Timer t = host->timers[host->timerHead++];
      // The last pending timer is gone, so the dead entries are dropped together and the array's
      // memory is kept for later timers.
      if (host->timerHead == host->timers.size()) {
        host->timers.clear();
        host->timerHead = 0;
      }
      MXUser_ReleaseRecLock(host->lock);
      t.callback(t.clientData);
      MXUser_AcquireRecLock(host->lock);
    }
  }
  // What is left at exit is only reported; this loop does not call it.
  if (PendingTimers(host) > 0) {
    TOVA_Log("%s: At exit, still have %d unfired timer callbacks\n", name,
             static_cast<int>(PendingTimers(host)));
  }
  if (!host->watches.empty()) {
    TOVA_Log("%s: At exit, still have %d WatchFds\n", name, static_cast<int>(host->watches.size()));
  }
  MXUser_ReleaseRecLock(host->lock);
}

// Carries the calling function's name and the awaited client address through the untyped context
// pointer of the accept helper.
struct StrangerContext {
  const char* fn;
  SocketAddress expected;
};

// Says why an accepted connection is not our own client.
void LogStranger(void* context, const sockaddr_storage& peer, socklen_t length) {
  // The checks go from length to family to port to address, and only the first difference is
  // logged. The later ones make sense only when the earlier ones agree: the IPv4 casts, for
  // example, rely on equal families.
  const auto* c = static_cast<const StrangerContext*>(context);
  SocketAddress got;
  memcpy(&got.storage, &peer, sizeof(peer));
  got.length = length;
  if (length != c->expected.length) {
    TOVA_Warning("%s: bad length %d (expected %d) from accept on listener\n", c->fn,
                 static_cast<int>(length), static_cast<int>(c->expected.length));
  } else if (got.family() != c->expected.family()) {
    TOVA_Warning("%s: unexpected client family %d (expected %d) from accept on listener\n", c->fn,
                 got.family(), c->expected.family());
  } else if (got.port() != c->expected.port()) {
    TOVA_Warning("%s: unexpected client port %d (expected %d) from accept on listener\n", c->fn,
                 got.port(), c->expected.port());
  } else if (got.family() == kFamilyInet) {
    TOVA_Warning("%s: unexpected client addr 0x%08x (expected 0x%08x) from accept on listener\n",
                 c->fn, ntohl(reinterpret_cast<const sockaddr_in*>(got.get())->sin_addr.s_addr),
                 ntohl(reinterpret_cast<const sockaddr_in*>(c->expected.get())->sin_addr.s_addr));
  } else {
    std::string a, b;
    if (SocketNumericHost(got, &a) != 0) a = "<error>";
    if (SocketNumericHost(c->expected, &b) != 0) b = "<error>";
    TOVA_Warning("%s: unexpected client addr %s (expected %s) from accept on listener\n", c->fn,
                 a.c_str(), b.c_str());
  }
}

}  // namespace

// In seconds: a clock reading of 1500000000 ns gives 1.5.
double FECHost_Now() {
  return static_cast<double>(Hostinfo_NanosecondClock()) * 1e-9;
}

// Makes a connected stream pair by listening on loopback, connecting to that listener and
// accepting the connection. Returns 0 on success. On failure it returns an error code, leaves both
// entries at -1 and closes every socket it opened.
int socketpairHelper(int family, int pair[2]) {
  const char* fn = "socketpairHelper";
  pair[0] = pair[1] = -1;
  if (family != kFamilyInet && family != kFamilyInet6) {
    TOVA_Warning("%s: bad address family %d\n", fn, family);
    return kSocketFamilyNotSupported;
  }
  SocketAddress loopback;
  if (family == kFamilyInet) {
    auto* a = reinterpret_cast<sockaddr_in*>(loopback.get());
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback.length = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(loopback.get());
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    loopback.length = sizeof(sockaddr_in6);
  }
  const socklen_t expectedLength = loopback.length;
  int listener = -1, client = -1;
  SocketError error = kSocketOk;
  // Reads the error before closing anything, since a close may change it. Never returns kSocketOk,
  // even if no error was recorded, so a failure cannot look like success. `withFamily` must match
  // the placeholders of the format.
  auto fail = [&](const char* format, bool withFamily) {
    error = SocketLastError();
    if (withFamily) {
      TOVA_Warning(format, fn, family, static_cast<unsigned>(error));
    } else {
      TOVA_Warning(format, fn, static_cast<unsigned>(error));
    }
    if (listener >= 0) SocketClose(listener);
    if (client >= 0) SocketClose(client);
    return error != kSocketOk ? error : kSocketSystemCallFailure;
  };
  listener = SocketCreate(family, kSocketStream);
  if (listener < 0) return fail("%s: failed to create listener for family %d (0x%08x)\n", true);
  if (SocketBind(listener, loopback) != 0) {
    return fail("%s: failed to bind listener for family %d (0x%08x)\n", true);
  }
  if (SocketListen(listener, 100) != 0) {
    return fail("%s: failed to listen on listener for family %d (0x%08x)\n", true);
  }
  SocketAddress listenAddress;
  // The bind above names no port, so the address to connect to has to be read back from the
  // listener.
  if (SocketLocalAddress(listener, &listenAddress) != 0) {
    return fail("%s: failed to getsockname on listener (0x%08x)\n", false);
  }
  // No system call has failed here, so the error is given directly instead of through `fail`,
  // which would report whatever error came last.
  if (listenAddress.length != expectedLength) {
    TOVA_Warning("%s: bad length %d (expected %d) from getsockname on listener\n", fn,
                 static_cast<int>(listenAddress.length), static_cast<int>(expectedLength));
    SocketClose(listener);
    return kSocketInvalidArgument;
  }
  client = SocketCreate(family, kSocketStream);
  if (client < 0) return fail("%s: failed to create client for family %d (0x%08x)\n", true);
  if (SocketConnect(client, listenAddress) != 0) {
    return fail("%s: failed to connect client for family %d (0x%08x)\n", true);
  }
  StrangerContext context{fn, {}};
  // Asked after connecting, when the client has its own port. That address tells our connection
  // from any other that reaches the listener.
  if (SocketLocalAddress(client, &context.expected) != 0) {
    return fail("%s: failed to getsockname on client (0x%08x)\n", false);
  }
  if (context.expected.length != expectedLength) {
    TOVA_Warning("%s: bad length %d (expected %d) from getsockname on client\n", fn,
                 static_cast<int>(context.expected.length), static_cast<int>(expectedLength));
    SocketClose(listener);
    SocketClose(client);
    return kSocketInvalidArgument;
  }
  const int accepted = AcceptExpectedPeer(listener, context.expected.storage,
                                          context.expected.length, 16, 5000, LogStranger, &context);
  if (accepted < 0) {
    // The accept helper leaves its reason in errno, while `fail` reads the socket error, so it is
    // carried over first.
    SetSocketLastError(SocketErrorFromErrno(errno));
    return fail("%s: failed to accept from listener for family %d (0x%08x)\n", true);
  }
  // The connection lives on without the listener, and closing it keeps others from connecting.
  SocketClose(listener);
  pair[0] = client;
  pair[1] = accepted;
  return kSocketOk;
}

// Tries an IPv6 pair first and then IPv4, so a machine with only one of them still works. Returns
// null if both fail. The thread is not started here.
FECHost* FECHost_Create(const char* name) {
  auto* host = new FECHost;
  host->name = name != nullptr ? name : "fecHost";
  host->lock = MXUser_CreateRecLock("hostUDP", 0);
  int pair[2];
  if (socketpairHelper(kFamilyInet6, pair) != 0 && socketpairHelper(kFamilyInet, pair) != 0) {
    TOVA_Warning("%s: failed to build socketpair (0x%08x\n)", "socketpair",
                 static_cast<unsigned>(SocketLastError()));
    // Works on the half-built host because its wake descriptors are still -1.
    FECHost_Destroy(host);
    return nullptr;
  }
  host->wakeRead = pair[0];
  host->wakeWrite = pair[1];
  // The loop drains and the wakeup sends with the host lock held, so neither end may block.
  SocketSetNonBlocking(host->wakeRead, true);
  SocketSetNonBlocking(host->wakeWrite, true);
  return host;
}

// The backend is not deleted by FECHost_Destroy, so it remains the caller's and has to outlive the
// host.
FECHost* FECHost_CreateWithBackend(const char* name, FECHostBackend* backend) {
  auto* host = new FECHost;
  host->name = name != nullptr ? name : "fecHost";
  host->lock = MXUser_CreateRecLock("hostUDP", 0);
  host->backend = backend;
  return host;
}

// Code that works with a host takes the time from here, so that its deadlines follow the backend's
// clock where there is one.
double FECHost_Clock(FECHost* host) {
  return host->backend != nullptr ? host->backend->Now() : FECHost_Now();
}

int FECHost_SendDatagram(FECHost* host, int fd, const DatagramPiece* pieces, size_t count,
                         const SocketAddress& to, const DatagramLocal* source, uint32_t dscp) {
  if (host->backend != nullptr) return host->backend->Send(fd, pieces, count, to, source, dscp);
  return DatagramSend(fd, pieces, count, to, source, dscp);
}

int FECHost_ReceiveDatagram(FECHost* host, int fd, void* buffer, size_t capacity,
                            SocketAddress* from, DatagramLocal* local) {
  if (host->backend != nullptr) return host->backend->Receive(fd, buffer, capacity, from, local);
  return DatagramReceive(fd, buffer, capacity, from, local);
}

// Returns false for a host with a backend, as there is nothing to run, and also when the thread
// cannot be created.
bool FECHost_StartThread(FECHost* host, const char* name) {
  if (host->backend != nullptr) return false;
  VThread_Init("kyxService");
  if (!VThread_CreateThread(PollLoop, host, name, &host->thread)) return false;
  // Set only after the thread exists, so FECHost_StopThread does not try to end one that was never
  // started.
  host->threadRunning = true;
  return true;
}

void FECHost_StopThread(FECHost* host) {
  if (host->backend != nullptr) return;
  {
    // The flag and the wakeup belong to one locked step: the loop either sees `exit` before it
    // waits or is woken from its wait. The lock is released before the thread is ended, because
    // the loop needs it to return.
    Locked guard(host);
    host->exit = true;
    FECHostWakeup(host);
  }
  if (host->threadRunning) {
    VThread_DestroyThread(host->thread);
    host->threadRunning = false;
  }
}

// Accepts null. It does not stop the thread, so FECHost_StopThread has to come first; otherwise
// the loop would go on using the freed host and its lock.
void FECHost_Destroy(FECHost* host) {
  if (host == nullptr) return;
  if (host->wakeRead >= 0) SocketClose(host->wakeRead);
  if (host->wakeWrite >= 0) SocketClose(host->wakeWrite);
  for (auto& [fd, record] : host->qos) QosCloseHandle(record.handle);
  MXUser_DestroyRecLock(host->lock);
  delete host;
}

// A null callback removes the first watch of the descriptor and returns false if there is none. A
// descriptor watched twice needs two such calls.
bool FECHost_WatchFd(FECHost* host, int fd, void* clientData, FECHostFdCallback callback) {
  if (host->backend != nullptr) return host->backend->WatchFd(fd, clientData, callback);
  Locked guard(host);
  if (callback == nullptr) {
    auto it = std::find_if(host->watches.begin(), host->watches.end(),
                           [fd](const Watch& w) { return w.fd == fd; });
    if (it == host->watches.end()) return false;
    host->watches.erase(it);
  } else {
    if (fd < 0) return false;
    if (host->watches.capacity() == 0) host->watches.reserve(16);
    host->watches.push_back({fd, clientData, callback});
  }
  // Needed in both cases, since a running ppoll still uses the old set of descriptors.
  FECHostWakeup(host);
  return true;
}

// Timers with equal deadlines fire in the order they were added. Adding the same callback twice
// makes two timers.
void FECHost_AddTimer(FECHost* host, FECHostTimerCallback callback, void* clientData,
                      double deadline) {
  if (host->backend != nullptr) return host->backend->AddTimer(callback, clientData, deadline);
  Locked guard(host);
  if (host->timers.capacity() == 0) host->timers.reserve(16);
  // After every timer with the same or an earlier deadline.
  auto at = std::upper_bound(host->timers.begin() + static_cast<ptrdiff_t>(host->timerHead),
                             host->timers.end(), deadline,
                             [](double d, const Timer& t) { return d < t.deadline; });
  const bool first = at == host->timers.begin() + static_cast<ptrdiff_t>(host->timerHead);
  // Example: with four entries and the head at 2, a new earliest timer goes into slot 1 and the
  // head becomes 1.
  if (first && host->timerHead > 0) {
    // Room in front: no shifting at all.
    host->timers[--host->timerHead] = {deadline, clientData, callback};
  } else {
    host->timers.insert(at, {deadline, clientData, callback});
  }
  // Only a new earliest deadline shortens the current wait. A later timer is found when the loop
  // next looks at the list.
  if (first) FECHostWakeup(host);
}

// Removes the earliest pending timer that matches both callback and data. False means none was
// pending, which includes one whose callback has already begun. No wakeup is sent: at worst the
// loop wakes at the old deadline and finds nothing due.
bool FECHost_CancelTimer(FECHost* host, FECHostTimerCallback callback, void* clientData) {
  if (host->backend != nullptr) return host->backend->CancelTimer(callback, clientData);
  Locked guard(host);
  for (size_t i = host->timerHead; i < host->timers.size(); ++i) {
    if (host->timers[i].callback == callback && host->timers[i].clientData == clientData) {
      host->timers.erase(host->timers.begin() + static_cast<ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

// Stops watching at once but leaves the close to a timer on the loop's thread. Closing here could
// free the number while ppoll still waits on it, and a new socket might then receive it.
void FECHost_CloseSocket(FECHost* host, int fd) {
  if (host->backend != nullptr) return host->backend->CloseSocket(fd);
  Locked guard(host);
  auto it = std::find_if(host->watches.begin(), host->watches.end(),
                         [fd](const Watch& w) { return w.fd == fd; });
  if (it != host->watches.end()) host->watches.erase(it);
  // Has to come before the close, while the descriptor still names this socket.
  DropQosRecord(host, fd);
  FECHost_AddTimer(host, CloseDescriptorTimer, reinterpret_cast<void*>(static_cast<intptr_t>(fd)),
                   FECHost_Now());
}

uint64_t FECHost_WakeupsSent(const FECHost* host) {
  return host->wakeupsSent.load(std::memory_order_relaxed);
}

// Returns 0 for a host without a socket pair and -1 if the query fails.
int FECHost_WakeBytesQueued(const FECHost* host) {
  if (host->wakeRead < 0) return 0;
  int queued = 0;
  if (ioctl(host->wakeRead, FIONREAD, &queued) != 0) return -1;
  return queued;
}

// A socket that cannot be made non-blocking is closed and -1 returned. Buffer sizes are only
// wishes: a failure there is logged and the socket is used as it is.
int FECHostSocket_Specialise(int fd) {
  if (SocketSetNonBlocking(fd, true) != 0) {
    TOVA_Warning("%s: failed, error %d\n", "FECHostSocketSetNonblocking", SocketLastError());
    TOVA_Warning("%s: SetNonBlocking() failed\n", "FECHostSocket_Specialise");
    SocketClose(fd);
    return -1;
  }
  const char* fn = "FECHostSocket_Specialise";
  int granted = 0, most = 0;
  if (UdpSocketSetBuffer(fd, kOptionReceiveBuffer, kReceiveBuffer, &granted, &most) != 0) {
    TOVA_Warning("%s: setsockopt(SO_RCVBUF) failed, errno %d\n", fn, SocketLastError());
  } else if (granted < std::min(kReceiveBuffer, most)) {
    // The system caps every request at its maximum; only less than that is
    // worth a warning.
    TOVA_Warning("%s: failed to get desired receive bufsize: %d\n", fn, granted);
  }
  if (UdpSocketSetBuffer(fd, kOptionSendBuffer, kSendBuffer, &granted, &most) != 0) {
    TOVA_Warning("%s: setsockopt(SO_SNDBUF) failed, errno %d\n", fn, SocketLastError());
  } else if (granted < std::min(kSendBuffer, most)) {
    TOVA_Warning("%s: failed to get desired send bufsize: %d\n", fn, granted);
  }
  return 0;
}

// Takes over `fd` if it is 0 or more and otherwise creates a socket. A given descriptor that does
// not match is left open for the caller, but one that fails in FECHostSocket_Specialise has been
// closed, although both return -1.
int FECHostSocket_Create(int family, int type, int protocol, int fd) {
  const char* fn = "FECHostSocket_Create";
  if (fd >= 0) {
    SocketProtocolInfo info;
    if (UdpSocketProtocolInfo(fd, &info) != 0) {
      TOVA_Warning("%s: Failed to getsockopt SO_PROTOCOL_INFO on udpSockFd: %d\n", fn,
                   SocketLastError());
      return -1;
    }
    if (info.family != family) {
      TOVA_Warning(
          "%s: AddressFamily (domain) Mismatch! addrFamily of passed in udpSocketFd: %d, "
          "addrFamily input to FECHostSocket: %d\n",
          fn, info.family, family);
      return -1;
    }
    if (info.type != type) {
      TOVA_Warning(
          "%s: SocketType (family) Mismatch! SocketType of passed in udpSocketFd: %d, SocketType "
          "input to FECHostSocket: %d\n",
          fn, info.type, type);
      return -1;
    }
    // Protocol 0 means the caller does not care.
    if (protocol != 0 && info.protocol != protocol) {
      TOVA_Warning(
          "%s: Protocol (protocol) Mismatch! Protocol of passed in udpSocketFd: %d, Protocol "
          "input to FECHostSocket: %d\n",
          fn, info.protocol, protocol);
      return -1;
    }
    TOVA_Log("%s: Using socketFd: %d given by application, domain, family & protocol match\n", fn,
             fd);
  } else {
    fd = SocketCreate(family, type);
    if (fd < 0) {
      TOVA_Warning("%s: socket() failed, errno %d\n", fn, SocketLastError());
      return -1;
    }
  }
  return FECHostSocket_Specialise(fd) == 0 ? fd : -1;
}

int FECHostSocket_BindInPortRange(int fd, const SocketAddress& address, uint16_t firstPort,
                                  uint32_t count) {
  const char* fn = "FECHostSocket_BindInPortRange";
  const SocketError e = UdpSocketBindInRange(fd, address, firstPort, count);
  if (e == kSocketAddressInUse || e == kSocketInvalidArgument) {
    // Every port of the range is taken, or there is no such range: what a
    // failed reservation lookup reports.
    TOVA_Warning("%s: Failed to look up UDP Port reservation: %d\n", fn, e);
    return e;
  }
  if (e != 0) TOVA_Warning("%s: Failed to bind: %d\n", fn, e);
  return e;
}

int FECHostSocket_SetOptPacketInfo(int fd, int family) {
  if (family != kFamilyInet && family != kFamilyInet6) {
    TOVA_Warning("%s: unknown socket family %d\n", "FECHostSocket_SetOptPacketInfo", family);
    return -1;
  }
  return DatagramEnablePacketInfo(fd, family);
}

// Returns the error code itself and not -1. The code is kept before logging, which might change
// the last error.
int FECHostSocket_GetLocalAddr(int fd, SocketAddress* address) {
  if (SocketLocalAddress(fd, address) != 0) {
    const SocketError e = SocketLastError();
    TOVA_Warning("%s: could not find name for fd: %d. getsockname returned ERROR %d\n",
                 "FECHostSocket_GetLocalAddr", fd, e);
    return e;
  }
  return 0;
}

// Lets the next marking load the service again, even after a failed load.
void FECHost_ResetQosForTesting() {
  std::lock_guard<std::mutex> qosGuard(gQosLock);
  gQosLoaded = gQosFailed = gQosAnnounced = false;
}

// Marks the traffic of one descriptor in three steps: open a handle, add the socket to a flow, set
// the flow's value. A failed step undoes the earlier ones and returns false. The host lock is
// taken before gQosLock, and other code that needs both has to keep that order.
bool FECHostSetDscpWithQwave(FECHost* host, int fd, const SocketAddress* destination, int family,
                             uint32_t dscp) {
  (void)family;
  // A simulated network carries the mark with each datagram instead.
  if (host->backend != nullptr) return dscp < 64;
  Locked guard(host);
  const char* name = host->name.c_str();
  {
    std::lock_guard<std::mutex> qosGuard(gQosLock);
    if (gQosFailed) {
      TOVA_Warning(
          "QWave module LoadLibrary has Failed before, not attempting LoadLibrary on the QWave "
          "module again\n");
      return false;
    }
    if (!gQosLoaded) {
      if (int e = QosLoad()) {
        TOVA_Warning("Unable to load Qwave module, error:%d\n", e);
        gQosFailed = true;
        return false;
      }
      TOVA_Log("%s: Qwave module is loaded\n", "FECHostPopulateQWaveDllInfo");
      gQosLoaded = true;
    }
    // Once per process, not per host: a second host logs the other message.
    if (!gQosAnnounced) {
      TOVA_Log("%s: Qwave module is initialized successfully\n", name);
      gQosAnnounced = true;
    } else {
      TOVA_Log("%s: Qwave module is already loaded.\n", name);
    }
  }
  // A descriptor marked again gets a record of its own, replacing the old.
  DropQosRecord(host, fd);
  // The old record is already gone, so a failure from here on leaves the descriptor without a
  // mark.
  int error = 0;
  QosHandle* handle = QosCreateHandle(&error);
  if (handle == nullptr) {
    TOVA_Warning("QOSCreateHandle failed to create handle with error %d\n", error);
    return false;
  }
  QosFlowId flow = 0;
  if (!QosAddSocketToFlow(handle, fd, destination, &flow, &error)) {
    TOVA_Warning("QOSAddSocketToFlow failed to add a flow with error %d\n", error);
    QosCloseHandle(handle);
    return false;
  }
  if (!QosSetFlowDscp(handle, flow, dscp, &error)) {
    TOVA_Warning("QOSSetFlow failed to add a flow with error %d\n", error);
    // The first error is the one reported; an error while undoing is dropped.
    int ignored;
    QosRemoveSocketFromFlow(handle, fd, flow, &ignored);
    QosCloseHandle(handle);
    return false;
  }
  TOVA_Log("%s: Applied dscpValue %d\n", name, static_cast<int>(dscp));
  // From here the record owns the handle, which is closed by DropQosRecord or FECHost_Destroy.
  host->qos[fd] = {handle, flow};
  return true;
}

int FECHost_CreateUdpSocket(FECHost* host, int family, int fd) {
  if (host->backend != nullptr) return host->backend->CreateSocket(family, fd);
  return FECHostSocket_Create(family, kSocketDatagram, 0, fd);
}

int FECHost_BindSocket(FECHost* host, int fd, const SocketAddress& address, uint16_t firstPort,
                       uint32_t count) {
  if (host->backend != nullptr) return host->backend->Bind(fd, address, firstPort, count);
  // With a count of 0 or 1 the port already in `address` is used and `firstPort` is ignored.
  if (count >= 2) return FECHostSocket_BindInPortRange(fd, address, firstPort, count);
  return SocketBind(fd, address) == 0 ? 0 : SocketLastError();
}

int FECHost_GetSocketLocalAddr(FECHost* host, int fd, SocketAddress* address) {
  if (host->backend != nullptr) return host->backend->GetLocalAddr(fd, address);
  return FECHostSocket_GetLocalAddr(fd, address);
}

int FECHost_SetSocketPacketInfo(FECHost* host, int fd, int family) {
  if (host->backend != nullptr) return host->backend->SetPacketInfo(fd, family);
  return FECHostSocket_SetOptPacketInfo(fd, family);
}

bool FECHost_SetSocketDscp(FECHost* host, int fd, const SocketAddress* destination, int family,
                           uint32_t dscp) {
  if (host->backend != nullptr) return host->backend->SetDscp(fd, destination, family, dscp);
  return FECHostSetDscpWithQwave(host, fd, destination, family, dscp);
}

void FECHost_SetCcFactory(FECHost* host, FECCcFactory factory, void* context) {
  // Both values change under one lock, so FECHost_CreateCc cannot pair a new factory with an old
  // context.
  Locked guard(host);
  host->ccFactory = factory;
  host->ccContext = context;
}

// Copies the factory and its context under the lock and calls the factory after releasing it, so a
// slow factory does not hold up the loop. A host without a factory gets BBR.
bool FECHost_CreateCc(FECHost* host, FECCcPort* port, double now) {
  FECCcFactory factory;
  void* context;
  {
    Locked guard(host);
    factory = host->ccFactory;
    context = host->ccContext;
  }
  if (factory == nullptr) return BBRCreate(port, now);
  return factory(port, now, context);
}
