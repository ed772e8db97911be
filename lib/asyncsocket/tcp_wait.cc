// Waiting for TCP sockets on the caller's thread.
#include <vector>

#include "lib/asyncsocket/tcp_socket.h"
#include "lib/misc/err.h"
#include "lib/misc/log_hooks.h"
#include "lib/user/userlock.h"
#include "platform/clock.h"

using kyx::platform::SocketLastError;
using kyx::platform::SocketSet;

namespace {

constexpr const char* kPollWork = "AsyncTCPSocketPollWork";

// The distinct locks of the sockets that this thread holds: released fully
// for the wait (a recursive lock may be held more than once, for instance
// when two sockets share it) and taken back as often after it.
struct HeldLocks {
  MXUserRecLock* locks[kyx::platform::kSocketSetSize];
  int depth[kyx::platform::kSocketSetSize];
  int count = 0;

  HeldLocks(AsyncTCPSocket** socks, int num) {
    for (int i = 0; i < num; ++i) {
      MXUserRecLock* l = socks[i]->pollParams.lock;
      if (l == nullptr || !MXUser_IsCurThreadHoldingRecLock(l)) continue;
      bool seen = false;
      for (int k = 0; k < count; ++k) seen = seen || locks[k] == l;
      if (!seen && count < kyx::platform::kSocketSetSize) locks[count++] = l;
    }
  }
  void Release() {
    for (int k = 0; k < count; ++k) {
      depth[k] = 0;
      while (MXUser_IsCurThreadHoldingRecLock(locks[k])) {
        MXUser_ReleaseRecLock(locks[k]);
        ++depth[k];
      }
    }
  }
  void Acquire() {
    for (int k = count - 1; k >= 0; --k) {
      for (int d = 0; d < depth[k]; ++d) MXUser_AcquireRecLock(locks[k]);
    }
  }
};

}  // namespace

int AsyncTCPSocketPollWork(AsyncTCPSocket** socks, int num, bool read, int timeoutMs,
                           AsyncTCPSocket** outSock) {
  if (read) {
    // Bytes the TLS layer holds already are ready without the system.
    for (int i = 0; i < num; ++i) {
      if (socks[i]->sslSock != nullptr && SSLSocket_Pending(socks[i]->sslSock) > 0) {
        *outSock = socks[i];
        return ASOCKERR_SUCCESS;
      }
    }
  }
  uint64_t deadline = timeoutMs < 0 ? 0 : kyx::platform::MonotonicMs() + timeoutMs;
  for (;;) {
    SocketSet ready, except;
    for (int i = 0; i < num; ++i) {
      if (socks[i]->fd == -1 || socks[i]->state == ASYNCSOCKET_STATE_CLOSED) return ASOCKERR_CLOSED;
      ready.Add(socks[i]->fd);
      except.Add(socks[i]->fd);
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      uint64_t now = kyx::platform::MonotonicMs();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    // Each socket waited on keeps a reference of this wait (a listener's
    // per-family sockets have none of the caller's), so a close meanwhile
    // leaves it alive until the wait is over.
    HeldLocks held(socks, num);
    for (int i = 0; i < num; ++i) {
      ++socks[i]->waiters;
      AsyncSocketAddRef(socks[i]);
    }
    held.Release();
    int n =
        kyx::platform::SocketWait(read ? &ready : nullptr, read ? nullptr : &ready, &except, wait);
    int err = SocketLastError();
    held.Acquire();
    bool closed = false;
    for (int i = 0; i < num; ++i) {
      --socks[i]->waiters;
      // A close while this thread waited shut the socket down to wake it.
      closed = closed || socks[i]->state == ASYNCSOCKET_STATE_CLOSED;
    }
    for (int i = 0; i < num; ++i) AsyncSocketRelease(socks[i]);
    if (closed) return ASOCKERR_CLOSED;
    if (n == 0) {
      AsyncSocketLog(socks[0], "%s: Timeout waiting for a ready socket.\n", kPollWork);
      return ASOCKERR_TIMEOUT;
    }
    if (n < 0) {
      if (err == kyx::platform::kSocketInterrupted) {
        AsyncSocketLog(socks[0], "%s: Socket interrupted by a signal.\n", kPollWork);
        continue;
      }
      for (int i = 0; i < num; ++i) socks[i]->lastError = static_cast<uint32_t>(err);
      AsyncSocketLog(socks[0], "%s: Failed with error %d: %s\n", kPollWork, err,
                     Err_CodeToString(static_cast<Err_Number>(err)));
      return ASOCKERR_GENERIC;
    }
    if (except.count > 0) {
      for (int i = 0; i < num; ++i) {
        int value = 0, len = sizeof(value);
        if (kyx::platform::SocketGetOption(socks[i]->fd, kyx::platform::kLevelSocket,
                                           kyx::platform::kOptionError, &value, &len) == 0) {
          socks[i]->lastError = static_cast<uint32_t>(value);
          AsyncSocketLog(socks[i], "%s: Socket error lookup returned %d: %s\n", kPollWork, value,
                         Err_CodeToString(static_cast<Err_Number>(value)));
        } else {
          int e = SocketLastError();
          socks[i]->lastError = static_cast<uint32_t>(e);
          AsyncSocketLog(socks[i], "%s: Last socket error %d: %s\n", kPollWork, e,
                         Err_CodeToString(static_cast<Err_Number>(e)));
        }
      }
      return ASOCKERR_GENERIC;
    }
    for (int i = 0; i < num; ++i) {
      if (ready.Contains(socks[i]->fd)) {
        *outSock = socks[i];
        return ASOCKERR_SUCCESS;
      }
    }
    AsyncSocketWarn(socks[0], "%s: Failed to return a ready socket.\n", kPollWork);
    return ASOCKERR_GENERIC;
  }
}

int AsyncTCPSocketPoll(AsyncTCPSocket* s, bool read, int timeoutMs, AsyncTCPSocket** outSock) {
  AsyncTCPSocket* socks[2];
  int num = 0;
  if (s->fd != -1) {
    socks[num++] = s;
  } else {
    if (s->listener6 != nullptr) socks[num++] = s->listener6;
    if (s->listener4 != nullptr) socks[num++] = s->listener4;
  }
  if (num == 0) {
    if (s->state == ASYNCSOCKET_STATE_CLOSED) return ASOCKERR_CLOSED;
    AsyncSocketLog(s, "%s: Failed to find listener socket.\n", "AsyncTCPSocketPoll");
    return ASOCKERR_GENERIC;
  }
  AsyncTCPSocket* ready = nullptr;
  int r = AsyncTCPSocketPollWork(socks, num, read, timeoutMs, &ready);
  if (outSock != nullptr) *outSock = ready;
  // The parent's own close shows in its state, not in its sockets'.
  if (r == ASOCKERR_SUCCESS && s->state == ASYNCSOCKET_STATE_CLOSED) return ASOCKERR_CLOSED;
  return r;
}

int AsyncTCPSocketWaitForReadable(AsyncSocket** asock, int numSock, int timeoutMs, int* outIdx) {
  if (asock == nullptr || numSock < 1 || numSock > kyx::platform::kSocketSetSize) {
    return ASOCKERR_INVAL;
  }
  std::vector<AsyncTCPSocket*> socks(static_cast<size_t>(numSock));
  for (int i = 0; i < numSock; ++i) {
    if (asock[i] == nullptr || asock[i]->vt != &kAsyncTCPSocketVTable) return ASOCKERR_INVAL;
    socks[i] = static_cast<AsyncTCPSocket*>(asock[i]);
  }
  // No public call took the sockets' locks and references: this does.
  for (AsyncTCPSocket* s : socks) AsyncSocketLock(s);
  AsyncTCPSocket* ready = nullptr;
  int r = AsyncTCPSocketPollWork(socks.data(), numSock, true, timeoutMs, &ready);
  if (r == ASOCKERR_SUCCESS && outIdx != nullptr) {
    for (int i = 0; i < numSock; ++i) {
      if (socks[i] == ready) *outIdx = i;
    }
  }
  for (int i = numSock - 1; i >= 0; --i) AsyncSocketUnlock(socks[i]);
  return r;
}
