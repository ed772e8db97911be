// The FEC asynchronous socket: the transport's start and stop, connecting,
// listening and wrapping, and the table.
#include "lib/udpfec/fec_async_socket.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "lib/misc/log_hooks.h"
#include "lib/udpfec/fec_async_socket_internal.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/gf8.h"
#include "lib/user/userlock.h"
#include "platform/socket.h"

using kyx::platform::SocketAddress;

namespace {

// The process's host; gHostMu is held for its whole start and stop and
// while a socket is made on it, so no socket is made on a host that stops.
std::mutex gHostMu;
FECHost* gHost = nullptr;

// FEC sockets below adapter sockets, each holding a reference of this
// table; the value says that its adapter socket has let go of it (it may be
// closing gracefully). Closed ones are dropped as new ones come.
std::mutex gTrackedMu;
std::map<FECSocket*, bool> gTracked;

// The caller holds gTrackedMu. An entry whose adapter socket still holds it (value false) stays
// even when its FEC socket is closed, because FECAsyncSocketUntrack must still find it.
void PruneClosedLocked() {
  for (auto it = gTracked.begin(); it != gTracked.end();) {
    if (it->second && FECSocket_GetState(it->first) == FEC_CLOSED) {
      // Gives back the reference that FECAsyncSocketTrack took. The erase works by iterator, so
      // the pointer is not followed again.
      FECSocket_Release(it->first);
      it = gTracked.erase(it);
    } else {
      ++it;
    }
  }
}

// The stop's work on the host thread: every tracked socket loses its
// callbacks and is reset (a listener closes, which resets its unaccepted
// children); then a few rounds of timers at "now" let the deferred closes
// and reaps that this queued run before the thread stops.
struct EndJob {
  std::vector<FECSocket*> sockets;
  // Counts runs of EndRoundCb: from 4, the first three runs queue another round and the fourth,
  // reaching 0, reports the end.
  int roundsLeft = 4;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. The waiter tests it before it sleeps, so an end reported early is not missed.
  bool done = false;
  FECHost* host = nullptr;
};

void EndRoundCb(void* clientData) {
  auto* job = static_cast<EndJob*>(clientData);
  if (--job->roundsLeft > 0) {
    FECHost_AddTimer(job->host, EndRoundCb, job, FECHost_Clock(job->host));
    return;
  }
  // The job lives on the stack of FECAsyncSocket_Exit. Notifying with mu held keeps the waiter
  // from returning, and so from destroying cv, before notify_all is through.
  std::lock_guard<std::mutex> guard(job->mu);
  job->done = true;
  job->cv.notify_all();
}

void EndSocketsCb(void* clientData) {
  auto* job = static_cast<EndJob*>(clientData);
  for (FECSocket* s : job->sockets) {
    // The callbacks go before the reset below, so that the state changes it causes are not
    // reported to an adapter socket.
    FECSocket_SetStateCb(s, nullptr);
    FECSocket_SetReadableCb(s, nullptr);
    FECSocket_SetWritableCb(s, nullptr);
    FECSocket_SetAcceptCb(s, nullptr);
    FECSocket_SetCloseCb(s, nullptr);
    FECSocket_SetClientData(s, nullptr);
    const FECSocketState state = FECSocket_GetState(s);
    // A listener (FEC_PARENT) has no connection of its own to reset; FECSocketDoClose below ends
    // it.
    if (state != FEC_CLOSED && state != FEC_PARENT) {
      FECSocketResetAndClose(s, "FECAsyncSocket_Exit");
    }
    // Closes a listener; on a closed socket it cancels what is left of its
    // timers.
    FECSocketDoClose(s);
    // The table's reference, handed over with the pointer. An adapter socket that is still open
    // has its own, so the object lives on until that one lets go.
    FECSocket_Release(s);
  }
  // The rounds start after the last socket has been worked through. They also run when there was
  // no socket, so the wait in FECAsyncSocket_Exit ends in that case too.
  FECHost_AddTimer(job->host, EndRoundCb, job, FECHost_Clock(job->host));
}

}  // namespace

// Sweeps out finished sockets before adding, since no other step removes single entries. While an
// entry stands, its reference keeps the object alive, so another FEC socket cannot turn up at the
// same address.
void FECAsyncSocketTrack(FECSocket* socket) {
  std::lock_guard<std::mutex> guard(gTrackedMu);
  PruneClosedLocked();
  FECSocket_AddRef(socket);
  gTracked[socket] = false;
}

// Marks the entry but leaves it, with its reference, in the table: a gracefully closing socket
// stays within reach of the stop. A later FECAsyncSocketTrack or the stop removes it. False means
// that the stop has emptied the table or that the socket was never in it.
bool FECAsyncSocketUntrack(FECSocket* socket) {
  std::lock_guard<std::mutex> guard(gTrackedMu);
  auto it = gTracked.find(socket);
  if (it == gTracked.end()) return false;
  it->second = true;
  return true;
}

bool FECAsyncSocket_Init() {
  std::lock_guard<std::mutex> guard(gHostMu);
  if (gHost != nullptr) return true;
  // Done before the host thread exists, so nothing on it can meet unbuilt tables.
  GF8_InitTables();
  FECHost* host = FECHost_Create("fecHost");
  if (host == nullptr) return false;
  if (!FECHost_StartThread(host, "fecHostThread")) {
    FECHost_Destroy(host);
    return false;
  }
  // Set once both steps have succeeded. After a failure it is still null, and a later call can try
  // again from the beginning.
  gHost = host;
  return true;
}

// The order matters: the sockets are ended by a timer on the host thread, this thread waits for
// that, and then the thread is stopped and the host destroyed. gHostMu is held throughout, so a
// connect or listen that comes meanwhile waits and then finds no host.
void FECAsyncSocket_Exit() {
  std::lock_guard<std::mutex> guard(gHostMu);
  if (gHost == nullptr) return;
  EndJob job;
  job.host = gHost;
  {
    // The references move to the job with no count changed, and emptying the table makes later
    // calls of FECAsyncSocketUntrack return false. The lock is given up before the wait below.
    std::lock_guard<std::mutex> tracked(gTrackedMu);
    for (const auto& entry : gTracked) job.sockets.push_back(entry.first);
    gTracked.clear();
  }
  // The host thread gets the address of a local, which is valid because this function does not
  // leave before job.done is set.
  FECHost_AddTimer(gHost, EndSocketsCb, &job, 0);
  {
    std::unique_lock<std::mutex> lock(job.mu);
    job.cv.wait(lock, [&] { return job.done; });
  }
  FECHost_StopThread(gHost);
  FECHost_Destroy(gHost);
  gHost = nullptr;
}

// The adapter socket takes over the caller's reference once its common part is set up; the null
// returns come before that and leave `socket` untouched. The braces zero the fields, so the queue
// starts empty and the four scheduled marks start clear.
AsyncSocket* FECAsyncSocketWrap(FECSocket* socket, const AsyncSocketPollParams* pollParams) {
  auto* s = new (std::nothrow) FECAsyncSocket{};
  if (s == nullptr) return nullptr;
  if (AsyncSocketInitBase(s, pollParams, &kFECAsyncSocketVTable) != ASOCKERR_SUCCESS) {
    delete s;
    return nullptr;
  }
  s->fecSocket = socket;
  MXUserRecLock* lock = s->pollParams.lock;
  // The host thread may run a callback as soon as it is set. With the lock held, a pump scheduled
  // by one waits until all are in place. The client data goes in first because each callback
  // receives it.
  if (lock != nullptr) MXUser_AcquireRecLock(lock);
  FECSocket_SetClientData(socket, s);
  FECSocket_SetReadableCb(socket, FECAsyncSocketReadableCb);
  FECSocket_SetWritableCb(socket, FECAsyncSocketWritableCb);
  FECSocket_SetStateCb(socket, FECAsyncSocketStateCb);
  FECSocket_SetAcceptCb(socket, FECAsyncSocketAcceptCb);
  if (lock != nullptr) MXUser_ReleaseRecLock(lock);
  // The last step, when nothing can fail any more, so a failed wrap leaves no table entry to take
  // back.
  FECAsyncSocketTrack(socket);
  return s;
}

namespace {

// Resolves for datagram sockets of either family; 0 or the WinSock error.
int Resolve(const char* fn, const char* host, const char* service, bool passive,
            std::vector<SocketAddress>* list) {
  const int err = kyx::platform::SocketResolveAll(host, service, kyx::platform::kFamilyUnspecified,
                                                  kyx::platform::kSocketDatagram, passive, list);
  if (err != 0) TOVA_Warning("%s: getaddrinfo failed with ERROR: %d.\n", fn, err);
  return err;
}

void SetError(int* outError, int error) {
  if (outError != nullptr) *outError = error;
}

// Gives up an FEC socket that no adapter socket holds.
void DropFecSocket(FECSocket* socket) {
  // The close needs a living object, so the reference goes afterwards.
  FECSocketDoClose(socket);
  FECSocket_Release(socket);
}

}  // namespace

AsyncSocket* FECAsyncSocketConnect(int fd, const char* hostname, unsigned int port,
                                   AsyncSocketConnectCallback connectFn, void* clientData,
                                   uint32_t /*flags*/, const AsyncSocketPollParams* pollParams,
                                   uint32_t tag, const uint8_t* key, size_t keyLength,
                                   const FECSocketOptions* options, int* outError) {
  const char* fn = "FECAsyncSocketConnect";
  // Held to the return, through the name lookup too: a slow lookup keeps FECAsyncSocket_Exit and
  // other connects and listens waiting.
  std::lock_guard<std::mutex> guard(gHostMu);
  if (gHost == nullptr) {
    TOVA_Warning("%s called without FECAsyncSocket_Init\n", fn);
    SetError(outError, ASOCKERR_INVAL);
    return nullptr;
  }
  std::vector<SocketAddress> addresses;
  if (Resolve(fn, hostname, std::to_string(port).c_str(), false, &addresses) != 0) {
    SetError(outError, ASOCKERR_ADDRUNRESV);
    return nullptr;
  }
  FECSocket* fs = FECSocketCreate(gHost, false, tag, key, keyLength, options);
  if (fs == nullptr) {
    TOVA_Warning("%s: FECSocket_Create failed\n", fn);
    SetError(outError, ASOCKERR_GENERIC);
    return nullptr;
  }
  // From here the adapter socket owns fs. A later failure must go through FECAsyncSocketClose and
  // not DropFecSocket, which would release the reference a second time.
  auto* s = static_cast<FECAsyncSocket*>(FECAsyncSocketWrap(fs, pollParams));
  if (s == nullptr) {
    TOVA_Warning("%s: FECAsyncSocketWrap failed\n", fn);
    DropFecSocket(fs);
    SetError(outError, ASOCKERR_GENERIC);
    return nullptr;
  }
  // The callback, its data and the state are set and the connect is started under one hold of the
  // lock, so the state pump cannot report a connection before connectCb is there.
  AsyncSocketLock(s);
  s->connectCb = connectFn;
  s->connectData = clientData;
  s->state = ASYNCSOCKET_STATE_CONNECTING;
  if (FECSocketDoConnect(fs, addresses.data(), addresses.size(), 0, fd) != 0) {
    TOVA_Warning("%s: FECSocket_Connect failed errno %d\n", fn, FECSocket_GetLastError(fs));
    if (s->state != ASYNCSOCKET_STATE_CLOSED) FECAsyncSocketClose(s);
    AsyncSocketUnlock(s);
    SetError(outError, ASOCKERR_CONNECT);
    return nullptr;
  }
  AsyncSocketUnlock(s);
  SetError(outError, ASOCKERR_SUCCESS);
  return s;
}

AsyncSocket* FECAsyncSocketListen(int fd, const char* hostname, unsigned int port,
                                  unsigned int portCount, AsyncSocketConnectCallback acceptFn,
                                  void* clientData, const AsyncSocketPollParams* pollParams,
                                  const FECSocketOptions* options, int* outError) {
  const char* fn = "FECAsyncSocketListen";
  std::lock_guard<std::mutex> guard(gHostMu);
  if (gHost == nullptr) {
    TOVA_Warning("%s called without FECAsyncSocket_Init\n", fn);
    SetError(outError, ASOCKERR_INVAL);
    return nullptr;
  }
  if (acceptFn == nullptr) {
    // Nobody would own the accepted sockets.
    TOVA_Warning("%s: no accept callback\n", fn);
    SetError(outError, ASOCKERR_INVAL);
    return nullptr;
  }
  FECSocket* fs = nullptr;
  int rc;
  if (fd != -1) {
    fs = FECSocketCreate(gHost, true, 0, nullptr, 0, options);
    if (fs == nullptr) {
      SetError(outError, ASOCKERR_LISTEN);
      return nullptr;
    }
    rc = FECSocket_ListenOnFd(fs, fd);
  } else {
    // Port 5000 with count 1 is resolved with the service "5000". Port 0, or count 0, is resolved
    // without a service and listens on any port. Port 5000 with count 3 is also resolved without
    // one, and the range call gets 5000 and 3 to try 5000 to 5002.
    const bool onePort = portCount == 1 && port != 0;
    const std::string service = std::to_string(port);
    std::vector<SocketAddress> addresses;
    if (Resolve(fn, hostname, onePort ? service.c_str() : nullptr, true, &addresses) != 0) {
      SetError(outError, ASOCKERR_ADDRUNRESV);
      return nullptr;
    }
    // Made after the lookup, so an unresolvable name has no FEC socket to drop.
    fs = FECSocketCreate(gHost, true, 0, nullptr, 0, options);
    if (fs == nullptr) {
      SetError(outError, ASOCKERR_LISTEN);
      return nullptr;
    }
    if (portCount >= 2) {
      rc = FECSocket_ListenInPortRange(fs, addresses.data(), addresses.size(),
                                       static_cast<uint16_t>(port), portCount);
    } else {
      rc = FECSocket_Listen(fs, addresses.data(), addresses.size());
    }
  }
  // The wrap is tried when listening succeeded. Whichever of the two fails, fs still belongs to
  // this function, and one path below gives it up.
  AsyncSocket* s = rc == 0 ? FECAsyncSocketWrap(fs, pollParams) : nullptr;
  if (s == nullptr) {
    DropFecSocket(fs);
    SetError(outError, ASOCKERR_GENERIC);
    return nullptr;
  }
  AsyncSocketLock(s);
  auto* fas = static_cast<FECAsyncSocket*>(s);
  fas->acceptCb = acceptFn;
  fas->acceptData = clientData;
  AsyncSocketUnlock(s);
  SetError(outError, ASOCKERR_SUCCESS);
  return s;
}

void FECAsyncSocketDestroy(AsyncSocket* asock) {
  auto* s = static_cast<FECAsyncSocket*>(asock);
  // Null after a close. Otherwise FECAsyncSocketUntrack decides: true means that the host still
  // runs the socket, so it is closed there; false means that the stop has already ended it and
  // just the reference is left to drop.
  if (s->fecSocket != nullptr) {
    // Never closed (a creation that failed half-way): the FEC socket goes too.
    if (FECAsyncSocketUntrack(s->fecSocket)) FECSocketDoClose(s->fecSocket);
    FECSocket_Release(s->fecSocket);
  }
  delete s;
}

// The position is the meaning, so an entry must not move. Null marks a call that this transport
// does not offer. Filled are 0 to 3, 5 to 7, 14, 17 to 22 and 37, and the test OptionsAndQueries
// checks exactly this pattern.
const AsyncSocketVTable kFECAsyncSocketVTable = {
    AsyncSocketGetState,            // 0
    FECAsyncSocketSetOption,        // 1
    FECAsyncSocketGetOption,        // 2
    FECAsyncSocketGetLastError,     // 3
    nullptr,                        // 4
    FECAsyncSocketGetRemoteIPStr,   // 5
    FECAsyncSocketGetINETIPStr,     // 6
    FECAsyncSocketGetPort,          // 7
    nullptr,                        // 8
    nullptr,                        // 9
    nullptr,                        // 10
    nullptr,                        // 11
    nullptr,                        // 12
    nullptr,                        // 13
    FECAsyncSocketRecv,             // 14
    nullptr,                        // 15
    nullptr,                        // 16
    FECAsyncSocketSend,             // 17
    FECAsyncSocketSendsPending,     // 18
    FECAsyncSocketGetStats,         // 19
    FECAsyncSocketClose,            // 20
    FECAsyncSocketCancelRecv,       // 21
    FECAsyncSocketCancelCallbacks,  // 22
    nullptr,                        // 23
    nullptr,                        // 24
    nullptr,                        // 25
    nullptr,                        // 26
    nullptr,                        // 27
    nullptr,                        // 28
    nullptr,                        // 29
    nullptr,                        // 30
    nullptr,                        // 31
    nullptr,                        // 32
    nullptr,                        // 33
    nullptr,                        // 34
    nullptr,                        // 35
    nullptr,                        // 36
    FECAsyncSocketDestroy,          // 37
};
