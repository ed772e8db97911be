// The timers of an FEC socket: acknowledgement, retransmission, time-wait,
// keepalive and statistics. Each registered host timer holds a socket
// reference; a callback takes the lock, re-checks the state and drops the
// timer's reference at the end.
#include <algorithm>

#include "lib/misc/log_hooks.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_send_matrix.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/user/userlock.h"

namespace {

constexpr double kEarly = 0.001;
constexpr double kTimeWait = 10.0;

// Arms an acknowledgement or retransmission timer: one host timer at most,
// moved earlier when the new deadline is earlier; a later deadline is met
// by the early fire re-arming itself.
void Arm(FECSocket* s, FECTimer* t, FECHostTimerCallback cb, double interval) {
  t->interval = interval;
  t->deadline = FECSocketNow(s) + interval;
  t->armed = true;
  // A timer registered for 10.2 stays put when the deadline becomes 10.5, and Early moves it on
  // when it fires. Registered for 10.5 with a new deadline of 10.2, it must be cancelled, or it
  // would fire late. The reference is dropped here only if the cancel succeeded; otherwise it
  // still belongs to the callback.
  if (t->registered && t->registeredAt > t->deadline) {
    if (FECHost_CancelTimer(s->host, cb, s)) FECSocket_Release(s);
    t->registered = false;
  }
  if (!t->registered) {
    FECSocket_AddRef(s);
    t->registered = true;
    t->registeredAt = t->deadline;
    FECHost_AddTimer(s->host, cb, s, t->deadline);
  }
}

// A timer that fired before its deadline registers again for the rest.
bool Early(FECSocket* s, FECTimer* t, FECHostTimerCallback cb, double now) {
  if (now >= t->deadline - kEarly) return false;
  // The new registration needs its own reference, because TimerScope drops the one held for the
  // fire now being handled.
  FECSocket_AddRef(s);
  t->registered = true;
  t->registeredAt = t->deadline;
  FECHost_AddTimer(s->host, cb, s, t->deadline);
  return true;
}

// Loops until the host has no registration left for this callback, releasing one reference for
// each one removed.
void Cancel(FECSocket* s, FECHostTimerCallback cb) {
  while (FECHost_CancelTimer(s->host, cb, s)) FECSocket_Release(s);
}

// The callbacks' frame: the lock, and the timer's reference dropped last.
class TimerScope {
 public:
  explicit TimerScope(FECSocket* s) : s_(s) { MXUser_AcquireRecLock(s_->lock); }
  ~TimerScope() {
    // Unlock comes before the release: the lock is reached through the socket, which may not
    // outlive its last reference.
    MXUser_ReleaseRecLock(s_->lock);
    FECSocket_Release(s_);
  }
  TimerScope(const TimerScope&) = delete;
  TimerScope& operator=(const TimerScope&) = delete;

 private:
  FECSocket* s_;
};

// Any single mismatch, such as unacknowledged sends or a last header without inSync set, keeps the
// acknowledgement timer repeating.
bool InSync(const FECSocket* s) {
  return s->rcvNxt == s->rcvHigh && s->rcvHigh == s->peerUna && s->sndUna == s->sndNxt &&
         s->haveLastHeader && s->lastHeader.inSync != 0;
}

}  // namespace

void FECSocketArmAckTimer(FECSocket* s, double interval) {
  Arm(s, &s->ackTimer, FECSocketAckTimerCb, interval);
}

void FECSocketArmRexmit(FECSocket* s, double interval) {
  Arm(s, &s->rexmitTimer, FECSocketRexmitCb, interval);
}

void FECSocketArmTimeWait(FECSocket* s) {
  // Unlike Arm, this restarts the wait in full, so the deadline can also move later.
  Cancel(s, FECSocketTimeWaitCb);
  FECSocket_AddRef(s);
  s->timeWaitArmed = true;
  FECHost_AddTimer(s->host, FECSocketTimeWaitCb, s, FECSocketNow(s) + kTimeWait);
}

void FECSocketArmKeepalive(FECSocket* s, double delay) {
  Cancel(s, FECSocketKeepaliveCb);
  FECSocket_AddRef(s);
  s->keepaliveArmed = true;
  FECHost_AddTimer(s->host, FECSocketKeepaliveCb, s, FECSocketNow(s) + delay);
}

void FECSocketArmStats(FECSocket* s, double delay) {
  Cancel(s, FECSocketStatsCb);
  FECSocket_AddRef(s);
  s->statsArmed = true;
  FECHost_AddTimer(s->host, FECSocketStatsCb, s, FECSocketNow(s) + delay);
}

// The caller needs a reference of its own, since the fields below are written after the timers'
// references are gone. An acknowledgement or retransmission callback that still runs finds armed
// false and returns.
void FECSocketCancelTimers(FECSocket* s) {
  Cancel(s, FECSocketRexmitCb);
  Cancel(s, FECSocketAckTimerCb);
  Cancel(s, FECSocketTimeWaitCb);
  Cancel(s, FECSocketStatsCb);
  Cancel(s, FECSocketKeepaliveCb);
  Cancel(s, FECSocketPacingCb);
  s->ackTimer.armed = s->ackTimer.registered = false;
  s->rexmitTimer.armed = s->rexmitTimer.registered = false;
  s->timeWaitArmed = s->keepaliveArmed = s->statsArmed = s->pacingArmed = false;
}

void FECSocketAckTimerCb(void* clientData) {
  auto* s = static_cast<FECSocket*>(clientData);
  TimerScope scope(s);
  FECTimer* t = &s->ackTimer;
  t->registered = false;
  const uint32_t state = s->state;
  if (!t->armed || state == FEC_CLOSED || state == FEC_LISTEN || state == FEC_TIME_WAIT ||
      state == FEC_PARENT) {
    t->armed = false;
    return;
  }
  if (Early(s, t, FECSocketAckTimerCb, FECSocketNow(s))) return;
  const double cap = (state == FEC_SYN_SENT || state == FEC_SYN_RECEIVED) ? 0.2 : 0.5;
  // Each repeat waits half as long again, up to the cap: from 0.1 s, a handshake goes 0.15 then
  // 0.2, other states 0.15, 0.225, 0.3375, 0.5.
  const double interval = std::min(cap, 1.5 * t->interval);
  t->interval = interval;
  if (state == FEC_SYN_SENT) {
    FECSocketSendCtl(s, s->iss, 0, kFECFlagSYN);
  } else if (state == FEC_SYN_RECEIVED) {
    FECSocketSendCtl(s, s->iss, s->rcvNxt, kFECFlagSYN | kFECFlagACK);
  } else {
    if (InSync(s)) {
      t->armed = false;
      return;
    }
    FECSocketSendCtl(s, s->sndNxt, s->rcvNxt, kFECFlagACK);
  }
  FECSocketArmAckTimer(s, interval);
}

void FECSocketRexmitCb(void* clientData) {
  auto* s = static_cast<FECSocket*>(clientData);
  TimerScope scope(s);
  FECTimer* t = &s->rexmitTimer;
  t->registered = false;
  const uint32_t state = s->state;
  if (!t->armed || state == FEC_CLOSED || state == FEC_LISTEN || state == FEC_TIME_WAIT ||
      state == FEC_PARENT) {
    t->armed = false;
    return;
  }
  const double now = FECSocketNow(s);
  if (Early(s, t, FECSocketRexmitCb, now)) return;
  // Cleared so that the end of this function can tell whether the scheduler armed the timer again.
  t->armed = false;
  ++s->rexmitCount;
  t->interval = std::min(1.0, 1.5 * t->interval);
  const int limit = state == FEC_SYN_SENT ? 3 : 10;
  // The count was raised just above, so the third counted expiry closes a socket in FEC_SYN_SENT
  // and the tenth closes it in other states.
  if (s->rexmitCount >= limit) {
    TOVA_Warning("%s: rexmitCount %d, closing\n", "FECSocketRexmitCb", s->rexmitCount);
    FECSocketTransition(s, FEC_CLOSED, "FECSocketRexmitCb");
    return;
  }
  if (state == FEC_SYN_SENT || state == FEC_SYN_RECEIVED) {
    // The acknowledgement timer repeats the handshake datagram.
    FECSocketArmRexmit(s, t->interval);
    return;
  }
  if (!FECSocketHasOutstanding(s)) {
    if (state == FEC_LAST_ACK || state == FEC_FIN_WAIT_1 || state == FEC_CLOSING) {
      if (!s->finSent) FECSocketQueueFin(s);
      FECSocketArmRexmit(s, t->interval);
    } else {
      FECSocketSyncPort(s);
      // When onRto returns true, the expiry is taken back from the count, so such rounds alone
      // never reach the limit. Otherwise the timer stays off.
      if (s->port.cc != nullptr && s->port.cc->onRto(&s->port, now)) {
        --s->rexmitCount;
        FECSocketArmRexmit(s, t->interval);
      }
    }
    return;
  }
  // Rows outstanding: what timed out is lost, and the scheduler repairs.
  FECSocketDetectLostByTime(s, now);
  const uint64_t coded = s->sentCoded;
  FECSocketSchedule(s, now);
  // Credits only what this pass sent: a counter going from 120 to 123 adds 3.
  s->sentCodedRexmit += s->sentCoded - coded;
  if (!t->armed) FECSocketArmRexmit(s, t->interval);
}

void FECSocketTimeWaitCb(void* clientData) {
  auto* s = static_cast<FECSocket*>(clientData);
  TimerScope scope(s);
  s->timeWaitArmed = false;
  // The state is checked again because the socket may have moved on while the timer was pending.
  if (s->state == FEC_LAST_ACK || s->state == FEC_FIN_WAIT_2 || s->state == FEC_TIME_WAIT) {
    FECSocketTransition(s, FEC_CLOSED, "FECSocketTimeWaitCb");
  }
}

void FECSocketKeepaliveCb(void* clientData) {
  auto* s = static_cast<FECSocket*>(clientData);
  TimerScope scope(s);
  s->keepaliveArmed = false;
  if (s->state != FEC_ESTABLISHED && s->state != FEC_CLOSE_WAIT) return;
  const double now = FECSocketNow(s);
  const double period = s->options.keepaliveSec;
  // Acknowledgements need not touch this timer. With a period of 30, a last one at 100 and a fire
  // at 110, it sleeps another 20.
  if (now - s->lastValidAck < period) {
    FECSocketArmKeepalive(s, s->lastValidAck + period - now);
    return;
  }
  const uint32_t outstanding = static_cast<uint32_t>(FECSeqDiff(s->sndNxt, s->sndUna));
  // The order matters: an empty row is appended only when nothing is waiting to be sent. It gives
  // the probe something for the peer to acknowledge.
  if (FECSendMatrix_HasUnsent(s->sendMatrix, outstanding) ||
      !FECSendMatrix_AppendEmptyRow(s->sendMatrix)) {
    TOVA_Log("%s: socket came back alive!\n", "FECSocketKeepaliveCb");
  } else {
    TOVA_Log("*** socket %d keepalive packet: (seq %d %x)\n", s->serial,
             static_cast<int>(s->sndNxt), s->sndNxt << 10);
    FECSocketSendAckOrRow(s);
    // Arms retransmission so an unanswered probe is followed up; rtoMs is in milliseconds, the
    // timers in seconds.
    FECSocketArmRexmit(s, s->rtoMs / 1000.0);
  }
  FECSocketArmKeepalive(s, period);
}
