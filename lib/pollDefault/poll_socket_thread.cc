// The socket threads of the default poll implementation. Each blocks in
// poll(2) over its sockets and its control socket, collects one batch of
// ready entries, signals the looping thread through its wake event, and does
// not poll its sockets again until the looping thread has taken the batch and
// sent it the byte 1 ("look again"). The byte 2 ends it.
//
// Both routines run over poll(2): the "select" routine only keeps select's
// limits (64 sockets, no throttling) so that it never touches a descriptor at
// or beyond FD_SETSIZE.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <thread>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/pollDefault/poll_default_state.h"

namespace {

constexpr char kLookAgain = 1;
constexpr char kEnd = 2;
// A starved direction (busy count a non-zero multiple of this) pauses.
constexpr uint32_t kSocketBusyThrottle = 40;
constexpr int64_t kSocketPauseUs = 1000;
constexpr int64_t kSocketPauseMinUs = 300;
constexpr int kMaxSocketErrors = 101;

const char* ErrText(int err) {
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "";
}

void Lock(PollDefaultState* s) {
  MXUser_AcquireExclLock(s->lock);
}
void Unlock(PollDefaultState* s) {
  MXUser_ReleaseExclLock(s->lock);
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SocketType(int fd, int* type) {
  socklen_t len = sizeof *type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, type, &len) == 0;
}

// Reads the control socket until it is empty. False when the byte 2 came.
// *failed is set when the first read fails outright.
bool DrainControl(PollSocketThread* t, bool* failed) {
  char buf[64];
  bool first = true;
  for (;;) {
    ssize_t n = recv(t->threadSide, buf, sizeof buf, 0);
    if (n <= 0) {
      if (first && (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))) {
        int err = n == 0 ? ECONNRESET : errno;
        TOVA_Warning("POLL Failed to read from the signal socket %d, return %d, error %d/%s\n",
                     t->threadSide, static_cast<int>(n), err, ErrText(err));
        if (failed != nullptr) *failed = true;
      }
      return true;
    }
    first = false;
    if (memchr(buf, kEnd, static_cast<size_t>(n)) != nullptr) return false;
    // A stream socket hands over everything queued up to the buffer's
    // size: a short read emptied it, and asking again would only fail.
    if (t->kind != POLL_SOCKET_QELM && static_cast<size_t>(n) < sizeof buf) return true;
  }
}

void AddReady(PollSocketThread* t, PollEntry* e) {
  if (e == nullptr) return;
  PollEntryRef(e);
  t->ready.push_back(e);
}

void DropInvalidSocket(PollDefaultState* s, PollSocketThread* t, PollSocketNode* node, short events,
                       short revents) {
  TOVA_Log("POLL invalid fd %d events %#x revents %#x reader cbFn %p writer cbFn %p\n", node->fd,
           events, revents, node->reader ? reinterpret_cast<void*>(node->reader->f) : nullptr,
           node->writer ? reinterpret_cast<void*>(node->writer->f) : nullptr);
  PollEntry* entries[2] = {node->reader, node->writer};
  if (entries[1] == entries[0]) entries[1] = nullptr;
  for (PollEntry* e : entries) {
    if (e == nullptr) continue;
    TOVA_Log("POLL: deleting entry %p for invalid fd %d\n", static_cast<void*>(e), node->fd);
    PollEntryRef(e);
    e->removed = true;
    PollDefaultRemoveEntry(s, e);  // may free the node
    PollEntryUnref(s, e);
  }
  (void)t;
}

// Sets the thread's wake event: its ready list holds a batch.
void SignalBatch(PollSocketThread* t) {
  kyx::platform::ErrorCode e = t->wake.Set();
  if (e != kyx::platform::kErrorSuccess) {
    TOVA_Log("POLL PollSocket thread bad return value from SetEvent, error %d (%s) event %d\n",
             static_cast<int>(e), kyx::platform::ErrorText(e).c_str(),
             static_cast<int>(t->wake.handle().value));
    NOT_IMPLEMENTED();
  }
}

void SocketThreadMain(PollDefaultState* s, PollSocketThread* t) {
  std::vector<pollfd> fds;
  std::vector<PollSocketNode*> polled;
  bool wakeOwed = false;  // a batch was collected; its wake event is not set yet
  Lock(s);
  for (;;) {
    fds.clear();
    polled.clear();
    fds.push_back({t->threadSide, POLLIN, 0});
    int timeoutMs = -1;
    if (t->ready.empty()) {
      int64_t now = PollNowUs();
      int64_t pauseUs = -1;
      auto wanted = [&](PollEntry* e) {
        if (e == nullptr) return false;
        if (t->useSelect) return true;
        if (e->busyCount == 0 || e->busyCount % kSocketBusyThrottle != 0) {
          e->retryTime = 0;
          return true;
        }
        if (e->retryTime == 0) e->retryTime = now + kSocketPauseUs;
        int64_t remaining = e->retryTime - now;
        if (remaining < kSocketPauseMinUs) return true;
        pauseUs = pauseUs < 0 ? remaining : std::min(pauseUs, remaining);
        return false;
      };
      for (PollSocketNode* node : t->nodes) {
        short events = 0;
        if (wanted(node->reader)) events |= POLLIN;
        if (wanted(node->writer)) events |= POLLOUT;
        fds.push_back({node->fd, events, 0});
        polled.push_back(node);
      }
      if (pauseUs >= 0) timeoutMs = static_cast<int>((pauseUs + 999) / 1000);
    }
    t->changed = false;
    Unlock(s);
    // The batch is announced with the lock free: a looping thread woken
    // under it would at once sleep again on the lock.
    if (wakeOwed) {
      wakeOwed = false;
      SignalBatch(t);
    }
    int r = poll(fds.data(), fds.size(), timeoutMs);
    int err = errno;
    Lock(s);

    if (t->changed) {
      if (!DrainControl(t, nullptr)) break;
      continue;
    }
    if (r < 0) {
      if (err == EINTR) continue;
      const char* api = t->useSelect ? "select" : "WSAPoll";
      TOVA_Log("POLL SocketPoll thread bad return value %d from %s, error %d (%s)\n", r, api, err,
               ErrText(err));
      TOVA_Log("POLL  totalSockets %d\n", static_cast<int>(polled.size()));
      TOVA_Log("POLL waited on events:\n");
      bool dropped = false;
      for (size_t i = 1; i < fds.size(); ++i) {
        TOVA_Log("POLL   socket FD  %d events %d revents %d\n", fds[i].fd, fds[i].events,
                 fds[i].revents);
      }
      for (size_t i = 0; i < polled.size(); ++i) {
        int type;
        if (!SocketType(polled[i]->fd, &type)) {
          DropInvalidSocket(s, t, polled[i], fds[i + 1].events, fds[i + 1].revents);
          dropped = true;
          break;  // the node list changed; look again
        }
      }
      if (t->useSelect || !dropped) {
        if (++t->errorCount >= kMaxSocketErrors) NOT_IMPLEMENTED();
      }
      continue;
    }
    t->errorCount = 0;
    if (fds[0].revents != 0) {
      bool failed = false;
      if (!DrainControl(t, &failed)) break;
      if (failed && ++t->errorCount >= kMaxSocketErrors) NOT_IMPLEMENTED();
      continue;
    }
    bool dropped = false;
    for (size_t i = 0; i < polled.size() && !dropped; ++i) {
      short rev = fds[i + 1].revents;
      if (rev == 0) continue;
      PollSocketNode* node = polled[i];
      if (rev & POLLNVAL) {
        DropInvalidSocket(s, t, node, fds[i + 1].events, rev);
        dropped = true;  // node pointers may be stale now
        continue;
      }
      if (rev & (POLLERR | POLLHUP)) {
        AddReady(t, node->reader);
        if (node->writer != node->reader) AddReady(t, node->writer);
        continue;
      }
      bool readerPut = false;
      if ((rev & POLLIN) && node->reader != nullptr) {
        AddReady(t, node->reader);
        readerPut = true;
      }
      if ((rev & POLLOUT) && node->writer != nullptr &&
          !(readerPut && node->writer == node->reader)) {
        AddReady(t, node->writer);
      }
    }
    if (!t->ready.empty()) wakeOwed = true;
  }
  Unlock(s);
}

// Tests once per process that poll(2) reports readiness on a fresh pair as
// expected; the answer holds for the process.
bool PollWorks() {
  int pair[2];
  if (Poll_SocketPair(false, true, pair) != 0) {
    TOVA_Warning("socketpair failed\n");
    return false;
  }
  pollfd fds[2] = {{pair[0], POLLIN, 0}, {pair[1], POLLIN, 0}};
  bool ok = poll(fds, 2, 1) == 0;
  char byte = 't';
  ok = ok && send(pair[0], &byte, 1, MSG_NOSIGNAL) == 1;
  ok = ok && poll(fds, 2, 1000) == 1 && (fds[1].revents & POLLIN) != 0;
  char got = 0;
  ok = ok && recv(pair[1], &got, 1, 0) == 1 && got == 't';
  fds[0].revents = fds[1].revents = 0;
  ok = ok && poll(fds, 2, 1) == 0;
  close(pair[0]);
  close(pair[1]);
  return ok;
}

void CloseThreadSockets(PollSocketThread* t) {
  if (t->mainSide >= 0) close(t->mainSide);
  if (t->threadSide >= 0) close(t->threadSide);
  t->mainSide = t->threadSide = -1;
}

PollSocketThread* CreateSocketThread(PollDefaultState* s, int c, int kind) {
  PollClassState& cs = s->classes[c];
  VERIFY(cs.numSocketThreads < 2);
  auto* t = new PollSocketThread;
  t->index = cs.numSocketThreads;
  t->kind = kind;
  t->pollClass = c;
  int pair[2];
  bool ok = Poll_SocketPair(kind == POLL_SOCKET_QELM, kind != POLL_SOCKET_QELM, pair) == 0;
  if (ok) {
    t->mainSide = pair[0];
    t->threadSide = pair[1];
    int type;
    for (int fd : pair) {
      if (ok && !SocketType(fd, &type)) {
        TOVA_Log("POLL Could not get socket type of %d: %d/%s\n", fd, errno, ErrText(errno));
        ok = false;
      }
    }
    char byte = kLookAgain;
    if (ok && send(t->mainSide, &byte, 1, MSG_NOSIGNAL) != 1) {
      TOVA_Warning("POLL signaling socket pair is invalid: %d/%s\n", errno, ErrText(errno));
      ok = false;
    }
    // Both sides non-blocking: a full control socket already means that the
    // thread has a wake-up pending, so the implementation never blocks on it.
    ok = ok && SetNonBlocking(t->threadSide) && SetNonBlocking(t->mainSide);
  }
  if (!ok) {
    TOVA_Warning("POLL creation of signaling socket pair failed: %d\n", errno);
    TOVA_Log("POLL Could not create socket thread %d\n", t->index);
    CloseThreadSockets(t);
    delete t;
    return nullptr;
  }
  // Start it.
  if (!t->wake.valid()) {
    TOVA_Log(
        "POLL Could not create main thread event for the SocketPoll thread,class %d, error "
        "%d(%s)\n",
        c, 8, "Not enough memory");
    TOVA_Log("POLL Could not start socket thread %d\n", t->index);
    CloseThreadSockets(t);
    delete t;
    return nullptr;
  }
  if (!s->forceSelect && kind == POLL_SOCKET_INET && !PollWorks()) {
    TOVA_Log("POLL Falling back to the select API Implementation for PollDefault\n");
    s->forceSelect = true;
  }
  t->useSelect = s->forceSelect;
  t->capacity =
      kind == POLL_SOCKET_QELM ? 62 : (t->useSelect ? kPollCapacitySelect : kPollCapacityPoll);
  kyx::platform::ErrorCode err = kyx::platform::Thread::Start(
      "PollSocketThread", [s, t] { SocketThreadMain(s, t); }, &t->thread);
  if (err != kyx::platform::kErrorSuccess) {
    TOVA_Log("POLL Could not create the SocketPoll thread, class %d,error %d(%s)\n", c,
             static_cast<int>(err), kyx::platform::ErrorText(err).c_str());
    TOVA_Log("POLL Could not start socket thread %d\n", t->index);
    CloseThreadSockets(t);
    delete t;
    return nullptr;
  }
  cs.socketThreads[cs.numSocketThreads++] = t;
  return t;
}

PollSocketThread* FindSocketThread(PollDefaultState* s, int c, int kind) {
  PollClassState& cs = s->classes[c];
  for (int i = 0; i < cs.numSocketThreads; ++i) {
    if (cs.socketThreads[i]->kind == kind) return cs.socketThreads[i];
  }
  return nullptr;
}

}  // namespace

void PollSignalSocketFd(int mainSide, char byte) {
  ssize_t r = send(mainSide, &byte, 1, MSG_NOSIGNAL);
  if (r != 1 && !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
    TOVA_Log("POLL could not signal socket thread (fd %d, ret %d, err %d)\n", mainSide,
             static_cast<int>(r), errno);
  }
}

void PollSignalSocketThread(PollSocketThread* t, char byte) {
  PollSignalSocketFd(t->mainSide, byte);
}

PollStatus PollRegisterSocket(PollDefaultState* s, PollEntry* e, int c) {
  int fd = static_cast<int>(e->info);
  int type = 0;
  if (e->info < 0 || e->info > INT32_MAX || !SocketType(fd, &type)) {
    int err = e->info < 0 ? EBADF : errno;
    TOVA_Log("Could not determine socket provider: %d/%s\n", err, ErrText(err));
    return POLL_STATUS_FAILURE;
  }
  // Every socket here is an inet-kind socket: no QELM device exists.
  e->socketKind = POLL_SOCKET_INET;
  PollSocketThread* t = FindSocketThread(s, c, e->socketKind);
  if (t == nullptr) t = CreateSocketThread(s, c, e->socketKind);
  if (t == nullptr) {
    TOVA_Log("POLL Could not find suitable socket thread!\n");
    return POLL_STATUS_FAILURE;
  }
  PollSocketNode* node = nullptr;
  for (PollSocketNode* n : t->nodes) {
    if (n->fd == fd) node = n;
  }
  if (node == nullptr && t->nodes.size() >= t->capacity) {
    TOVA_Warning("%s:%d reached array limit\n", __FILE__, __LINE__);
    return POLL_STATUS_LIMIT_EXCEEDED;
  }
  if (e->flags & POLL_FLAG_WRITE) VERIFY(type == SOCK_STREAM);
  if (node == nullptr) {
    node = new PollSocketNode;
    node->fd = fd;
    t->nodes.push_back(node);
  }
  auto take = [&](PollEntry*& slot) {
    if (slot != nullptr) {  // a newer registration of the direction wins
      PollEntryUnref(s, slot);
      --node->refCount;
    }
    slot = e;
    PollEntryRef(e);
    ++node->refCount;
  };
  if (e->flags & POLL_FLAG_READ) take(node->reader);
  if (e->flags & POLL_FLAG_WRITE) take(node->writer);
  if (node->refCount == 0) {
    // Neither direction was asked for: nothing to watch.
    t->nodes.remove(node);
    delete node;
  }
  t->changed = true;
  PollSignalSocketThread(t, kLookAgain);
  return POLL_STATUS_SUCCESS;
}

void PollUnregisterSocket(PollDefaultState* s, PollEntry* e, int c) {
  PollSocketThread* t = FindSocketThread(s, c, e->socketKind);
  if (t == nullptr) {
    TOVA_Log("Could not find socket thread of type %d!", e->socketKind);
    return;
  }
  int fd = static_cast<int>(e->info);
  for (auto it = t->nodes.begin(); it != t->nodes.end(); ++it) {
    PollSocketNode* node = *it;
    if (node->fd != fd) continue;
    if (node->reader == e) {
      node->reader = nullptr;
      --node->refCount;
      PollEntryUnref(s, e);
    }
    if (node->writer == e) {
      node->writer = nullptr;
      --node->refCount;
      PollEntryUnref(s, e);
    }
    if (node->refCount == 0) {
      t->nodes.erase(it);
      delete node;
    }
    break;
  }
  t->changed = true;
  PollSignalSocketThread(t, kLookAgain);
}

void PollStopSocketThreads(PollDefaultState* s) {
  s->lookAgain.clear();  // every loop has left: nothing is owed any more
  for (PollClassState& cs : s->classes) {
    for (int i = 0; i < cs.numSocketThreads; ++i) {
      PollSocketThread* t = cs.socketThreads[i];
      t->changed = true;
      // The end byte must arrive: retry while the control socket is full.
      char byte = kEnd;
      while (send(t->mainSide, &byte, 1, MSG_NOSIGNAL) != 1 &&
             (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        Unlock(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Lock(s);
      }
      Unlock(s);
      t->thread.Join(kyx::platform::kInfinite);
      Lock(s);
      CloseThreadSockets(t);
      for (PollSocketNode* node : t->nodes) delete node;
      // Entries of its last batch are freed with the others.
      for (PollEntry* e : t->ready) s->readyList.push_back(e);
      delete t;
      cs.socketThreads[i] = nullptr;
    }
    cs.numSocketThreads = 0;
  }
}
