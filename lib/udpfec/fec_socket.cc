// The FEC socket object: creation, references, transitions with their entry
// actions, close and reset, control datagrams, getters and setters.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

#include "lib/hashMap/hash_map.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_receive_matrix.h"
#include "lib/udpfec/fec_send_matrix.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/gf8.h"
#include "lib/user/userlock.h"

using kyx::platform::DatagramLocal;
using kyx::platform::DatagramPiece;
using kyx::platform::SocketAddress;

namespace {

// Carries a socket from creation to destruction and sends its control datagrams.
// FECSocketTransition is the hub: it records the old and new state, runs the entry action, then
// calls the state callback. EnterEstablished builds the coding matrices and EnterClosed tears them
// down and lets go of the descriptor. Most public calls go through FECSocketScope, which pairs a
// reference with the recursive lock. Leaving CLOSED takes a reference and returning to it drops
// that one, so an open socket outlives its owner's release. Resets are sent before the transition
// to CLOSED, because that transition takes the descriptor away.
std::atomic<int> gSerial{100};
std::atomic<int> gLive{0};

// The listener ranks one below other sockets, which fits CloseListener: it takes each child's lock
// while the listener's own is held.
constexpr uint32_t kListenerRank = 0xf000704e;
constexpr uint32_t kSocketRank = 0xf000704f;

// Runs when the last reference goes. An open socket holds a reference to itself, so CLOSED is the
// one state expected here. The matrices and the delivery buffer may already be null, since
// EnterClosed frees them and clears the pointers.
void Destroy(FECSocket* s) {
  VERIFY(s->state == FEC_CLOSED);
  if (s->port.cc != nullptr) s->port.cc->free(&s->port);
  FECMac_Free(&s->mac);
  HashMap_Free(s->childMap);
  FECReceiveMatrix_Free(s->recvMatrix);
  FECSendMatrix_Free(s->sendMatrix);
  delete[] s->delivery;
  MXUser_DestroyRecLock(s->lock);
  s->state = kFECDestroyedState;
  delete s;
  gLive.fetch_sub(1, std::memory_order_relaxed);
}

// The reference the descriptor watch held, dropped once the host has let go
// of the descriptor.
void DropWatchRefCb(void* clientData) {
  FECSocket_Release(static_cast<FECSocket*>(clientData));
}

}  // namespace

void FECSocketCloseDescriptor(FECSocket* s) {
  FECHost_CloseSocket(s->host, s->fd);
  // The watch's reference is dropped from a zero-delay timer, not here, so the socket stays valid
  // for the host until it is done with the descriptor. Clearing the flag first makes sure the
  // reference is dropped once.
  s->fd = -1;
  if (s->watching) {
    s->watching = false;
    FECHost_AddTimer(s->host, DropWatchRefCb, s, 0);
  }
}

namespace {

void CollectChild(void*, void* data, void* out) {
  // The map hands over the address of its slot, and the slot holds the socket pointer, hence the
  // double indirection.
  static_cast<std::vector<FECSocket*>*>(out)->push_back(*static_cast<FECSocket**>(data));
}

// A listener that closes resets the children nobody accepted; accepted ones
// keep the shared descriptor until the last of them is gone.
void CloseListener(FECSocket* s) {
  // The children are copied out first, so that the resets below do not run inside the map's
  // iteration.
  std::vector<FECSocket*> children;
  if (s->childMap != nullptr) HashMap_Iterate(s->childMap, CollectChild, false, &children);
  for (FECSocket* child : children) {
    // The scope keeps the child alive through its own reset, where the transition to CLOSED drops
    // the reference the child held on itself.
    FECSocketScope scope(child);
    if (!child->accepted && child->state != FEC_CLOSED) {
      FECSocketResetAndClose(child, "FECSocketDoClose");
    }
  }
  std::deque<FECSocket*> queue;
  // Each queued child carries a reference meant for whoever would accept it. Nobody will now, so
  // the listener drops them itself.
  queue.swap(s->acceptQueue);
  for (FECSocket* child : queue) FECSocket_Release(child);
  // The test uses the list taken above, so children that were just reset still count. With 3
  // children, all unaccepted, the descriptor is still held until they are reaped.
  if (children.empty()) {
    FECSocketCloseDescriptor(s);
  } else {
    s->descriptorHeld = true;
  }
}

// Works from prevState, which FECSocketTransition has set by now. Null pointers left here keep
// Destroy from freeing the same buffers again, and make FECSocketFillHeader fall back to its fixed
// window fields.
void EnterClosed(FECSocket* s) {
  FECReceiveMatrix_Free(s->recvMatrix);
  s->recvMatrix = nullptr;
  FECSendMatrix_Free(s->sendMatrix);
  s->sendMatrix = nullptr;
  delete[] s->delivery;
  s->delivery = nullptr;
  s->deliveryFill = 0;
  s->iss = s->irs = 0;
  FECSocketFreeRecords(s);
  if (s->parent != nullptr) {
    // The child shares its parent's descriptor, so it only forgets the number and leaves the
    // closing to the parent. Reaping is put off to a timer because the child's lock is held here.
    // The added reference keeps the parent alive until that callback runs.
    FECSocket_AddRef(s->parent);
    FECHost_AddTimer(s->host, FECSocketReapClosedChildCb, s->parent, 0);
    s->fd = -1;
  } else if (s->fd >= 0) {
    if (s->prevState == FEC_PARENT) {
      CloseListener(s);
    } else {
      FECSocketCloseDescriptor(s);
    }
  }
  FECSocketCancelTimers(s);
}

void EnterEstablished(FECSocket* s) {
  // A row is what remains of a datagram after the fixed overhead: with the default 1200 bytes and
  // 44 of overhead, 1156 bytes, a multiple of 4 as the matrices need.
  const uint32_t rowSize = s->options.maxLowLevelPacketSize - static_cast<uint32_t>(kFECOverhead);
  s->recvMatrix = FECReceiveMatrix_Create(s->options.maxWindowSize, rowSize);
  s->sendMatrix = FECSendMatrix_Create(s->options.maxWindowSize, rowSize);
  s->delivery = new (std::nothrow) uint8_t[kFECDeliveryBufferSize];
  // Running out of memory here stops the process, so later code may rely on all three buffers once
  // the socket is established.
  VERIFY(s->recvMatrix != nullptr && s->sendMatrix != nullptr && s->delivery != nullptr);
  s->deliveryFill = 0;
  s->ring.assign(kFECRingSlots, FECSentRecord{});
  s->peerWnd = 1;
  FECSocketArmKeepalive(s, s->options.keepaliveSec);
}

// The states in which a child still counts against its parent's halfOpen total.
bool HalfOpenState(uint32_t state) {
  return state == FEC_LISTEN || state == FEC_SYN_RECEIVED;
}

}  // namespace

FECSocketScope::FECSocketScope(FECSocket* s) : s_(s) {
  // The reference comes before the lock, so the socket cannot be freed while this thread waits.
  // The destructor unlocks before releasing, because the last release destroys the lock itself.
  FECSocket_AddRef(s_);
  MXUser_AcquireRecLock(s_->lock);
  VERIFY(s_->state >= FEC_CLOSED && s_->state <= FEC_PARENT);
}

FECSocketScope::~FECSocketScope() {
  MXUser_ReleaseRecLock(s_->lock);
  FECSocket_Release(s_);
}

void FECSocket_AddRef(FECSocket* s) {
  s->refCount.fetch_add(1, std::memory_order_relaxed);
}

void FECSocket_Release(FECSocket* s) {
  // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
  // order makes the other threads' earlier writes visible before Destroy runs; adding a reference
  // needs no such order.
  if (s->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(s);
}

int FECSocketLiveCount() {
  return gLive.load(std::memory_order_relaxed);
}

double FECSocketNow(FECSocket* s) {
  return FECHost_Clock(s->host);
}

void FECSocketSetError(FECSocket* s, int error) {
  // The error is kept twice: on the socket for FECSocket_GetLastError, and as the calling thread's
  // socket error.
  s->lastError = error;
  kyx::platform::SetSocketLastError(error);
}

int FECSocketFamily(const FECSocket* s) {
  return s->peer.family();
}

double FECSocketLossRate(const FECSocket* s) {
  // A fraction, not a percentage: FECSocket_GetStats multiplies it by 100.
  return s->lossLost / (s->lossLost + s->lossRcvd);
}

void FECSocketSyncPort(FECSocket* s) {
  // The congestion controller's calls receive only the port, so the socket's values must be copied
  // into it before they can be seen there.
  s->port.lastPktNum = s->lastPktNum;
  s->port.rttVarMs = s->rttVarMs;
  s->port.lossRate = FECSocketLossRate(s);
}

FECSocket* FECSocketCreate(FECHost* host, bool isListener, uint32_t tag, const uint8_t* key,
                           size_t keyLength, const FECSocketOptions* options) {
  // Both checks come before any allocation, so a refusal has nothing to undo.
  if (keyLength > kFECMaxKeySize) {
    TOVA_Warning("Key size exceeds max of %d!\n", static_cast<int>(kFECMaxKeySize));
    return nullptr;
  }
  FECSocketOptions o;
  if (options != nullptr) {
    o = *options;
  } else {
    FECSocket_DefaultOptions(&o);
  }
  if (!FECSocketVerifyOptions(&o)) return nullptr;
  // Coded rows are worthless without the field's tables (built once).
  GF8_InitTables();
  auto* s = new (std::nothrow) FECSocket;
  if (s == nullptr) return nullptr;
  gLive.fetch_add(1, std::memory_order_relaxed);
  s->lock = MXUser_CreateRecLock("FECSocket", isListener ? kListenerRank : kSocketRank);
  // The counter starts at 100 and the new value is used, so the first socket gets serial 101.
  s->serial = gSerial.fetch_add(1) + 1;
  s->isListener = isListener;
  s->host = host;
  s->options = o;
  s->rcvWndMax = o.maxWindowSize;
  s->dscpIPv4.store(o.dscpIPv4);
  s->dscpIPv6.store(o.dscpIPv6);
  s->tag = tag;
  TOVA_Log("%s: hmacAlgo %d\n", "FECSocketGetDigestByType", o.hmacAlgo);
  // An empty key skips the HMAC setup altogether. If the setup fails, the lock, the object and the
  // live count are undone by hand, as no timer or other holder knows the socket yet.
  if (keyLength > 0 && !FECMac_Init(&s->mac, key, keyLength, static_cast<uint32_t>(o.hmacAlgo))) {
    MXUser_DestroyRecLock(s->lock);
    delete s;
    gLive.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  s->port.serial = s->serial;
  s->port.maxLowLevelPacketSize = o.maxLowLevelPacketSize;
  s->lastValidAck = FECHost_Clock(host);
  MXUser_AcquireRecLock(s->lock);
  FECSocketArmStats(s, 10.0);
  MXUser_ReleaseRecLock(s->lock);
  return s;
}

void FECSocketTransition(FECSocket* s, uint32_t newState, const char* reason) {
  // Entering the current state again does nothing, so neither the entry action nor the callback
  // runs twice and the reference count stays balanced.
  if (s->state == newState) return;
  TOVA_Log("socket %d transition to state %s, reason %s refCount %d\n", s->serial,
           FECSocketStateName(newState), reason != nullptr ? reason : "unspecified",
           s->refCount.load(std::memory_order_relaxed));
  s->prevState = s->state;
  s->state = newState;
  s->rexmitCount = 0;
  // The socket's reference to itself, taken on leaving CLOSED and dropped at the end of the
  // transition back to it.
  if (s->prevState == FEC_CLOSED) FECSocket_AddRef(s);
  // The flag makes the parent's counter drop once per child, whichever way the handshake ends.
  if (s->halfOpenCounted && !HalfOpenState(newState)) {
    s->halfOpenCounted = false;
    s->parent->halfOpen.fetch_sub(1, std::memory_order_relaxed);
  }
  switch (newState) {
    case FEC_CLOSED:
      EnterClosed(s);
      break;
    case FEC_ESTABLISHED:
      EnterEstablished(s);
      break;
    case FEC_LAST_ACK:
    case FEC_FIN_WAIT_2:
    case FEC_TIME_WAIT:
      FECSocketArmTimeWait(s);
      break;
    default:
      break;
  }
  // The callback sees the new state with its entry action finished. It may cause another
  // transition, so the release below tests newState rather than s->state.
  if (s->stateCb != nullptr) s->stateCb(s, s->clientData);
  // The caller holds its own reference, so the socket outlives this.
  if (newState == FEC_CLOSED) FECSocket_Release(s);
}

// Fills every field used here except count, which the caller must set or zero. Sequence and
// acknowledgement numbers are masked to the width of the row number.
void FECSocketFillHeader(FECSocket* s, FECHeader* h, uint32_t seq, uint32_t ack, uint32_t flags) {
  h->tag = s->tag;
  h->seq = seq & kFECSeqMask;
  h->ack = ack & kFECSeqMask;
  // Before the matrices exist (handshake) and for resets the window fields
  // describe no rows.
  if ((flags & (kFECFlagSYN | kFECFlagRST)) != 0 || s->recvMatrix == nullptr) {
    h->wnd = 2;
    h->heldRows = 0;
    h->unaOffset = 0;
    h->inSync = 1;
  } else {
    // Free rows, counted from what the application has taken. With 512 rows, rcvDelivered 90 and
    // rcvNxt 100, room is 90 + 512 - 100 = 502. A negative result must become 0 before the cast,
    // or it would turn into a huge window.
    const int32_t room =
        FECSeqDiff(FECSeqAdd(s->rcvDelivered, static_cast<int32_t>(s->rcvWndMax)), s->rcvNxt);
    h->wnd = std::min<uint32_t>(s->rwndCap, static_cast<uint32_t>(std::max(room, 0)));
    // Rows held beyond the next one expected: with rcvBase 90, 30 rows and rcvNxt 100, held is 20.
    const int32_t held = FECSeqDiff(
        FECSeqAdd(s->rcvBase, static_cast<int32_t>(FECReceiveMatrix_RowCount(s->recvMatrix))),
        s->rcvNxt);
    h->heldRows = static_cast<uint32_t>(std::max(held, 0));
    h->unaOffset = static_cast<uint32_t>(FECSeqDiff(h->seq, s->sndUna));
    h->inSync = (s->rcvNxt == s->rcvHigh && s->rcvHigh == s->peerUna) ? 1 : 0;
  }
  h->codingMode = s->ownMode;
  h->pktNum = s->lastPktNum;
  h->echoPktNum = s->peerPktNumHigh;
  h->rcvCount = s->rcvCount;
  h->flags = flags;
  h->ackDelayMs = 0;
  if (s->lastArrival >= 0) {
    // Time since the last arrival in whole milliseconds, capped at 65535; 0.0042 s gives 4. A
    // negative lastArrival means there is no arrival to measure from.
    const double ms = (FECSocketNow(s) - s->lastArrival) * 1000.0;
    h->ackDelayMs = static_cast<uint32_t>(std::clamp(ms, 0.0, 65535.0));
  }
}

bool FECSocketTransmit(FECSocket* s, const SocketAddress& to, const DatagramLocal* local,
                       const FECHeader* h, const uint8_t* payload, size_t length) {
  if (s->fd < 0) return false;
  uint8_t header[kFECHeaderSize];
  uint8_t mac[kFECMacSize];
  FECHeader_Write(header, h);
  FECSocketComputeMac(&s->mac, header, sizeof(header), payload, length, mac);
  // The MAC goes first on the wire but covers the header and payload that follow it, so the header
  // must be serialized before the MAC is computed.
  const DatagramPiece pieces[3] = {{mac, sizeof(mac)}, {header, sizeof(header)}, {payload, length}};
  const uint32_t dscp =
      to.family() == kyx::platform::kFamilyInet6 ? s->dscpIPv6.load() : s->dscpIPv4.load();
  const int sent =
      FECHost_SendDatagram(s->host, s->fd, pieces, length > 0 ? 3 : 2, to, local, dscp);
  // Only a full send buffer counts as not sent. Any other error is treated like a datagram lost on
  // the way.
  return sent >= 0 || kyx::platform::SocketLastError() != kyx::platform::kSocketWouldBlock;
}

bool FECSocketSendCtlTo(FECSocket* s, const SocketAddress& to, const DatagramLocal* local,
                        uint32_t seq, uint32_t ack, uint32_t flags) {
  FECHeader h{};
  FECSocketFillHeader(s, &h, seq, ack, flags);
  // A control datagram that carries the FIN's row number repeats the flag.
  if (s->finSent && h.seq == s->finSeq) h.flags |= kFECFlagFIN;
  if (!FECSocketTransmit(s, to, local, &h, nullptr, 0)) return false;
  ++s->sentCtl;
  return true;
}

bool FECSocketSendCtl(FECSocket* s, uint32_t seq, uint32_t ack, uint32_t flags) {
  return FECSocketSendCtlTo(s, s->peer, s->haveLocal ? &s->local : nullptr, seq, ack, flags);
}

void FECSocketRstReplyTo(FECSocket* s, const FECHeader* h, const SocketAddress& to,
                         const DatagramLocal* local) {
  // A reset is never answered with a reset, or two ends could keep answering each other.
  if ((h->flags & kFECFlagRST) != 0) return;
  if ((h->flags & kFECFlagACK) != 0) {
    FECSocketSendCtlTo(s, to, local, h->ack, 0, kFECFlagRST);
    return;
  }
  // Without an ACK to take a number from, the reply acknowledges what the datagram occupied. A SYN
  // without rows takes one number: seq 500 and count 0 give 501, while 3 rows without a SYN give
  // 503.
  uint32_t ack = h->seq + h->count;
  if ((h->flags & kFECFlagSYN) != 0 && h->count == 0) ++ack;
  FECSocketSendCtlTo(s, to, local, 0, ack, kFECFlagRST | kFECFlagACK);
}

void FECSocketRstReply(FECSocket* s, const FECHeader* h) {
  FECSocketRstReplyTo(s, h, s->peer, s->haveLocal ? &s->local : nullptr);
}

void FECSocketResetAndClose(FECSocket* s, const char* reason) {
  FECSocketScope scope(s);
  // The result is ignored: the socket closes even if the RST could not be sent.
  FECSocketSendCtl(s, s->sndNxt, s->rcvNxt, kFECFlagRST);
  FECSocketTransition(s, FEC_CLOSED, reason);
}

int FECSocketDoClose(FECSocket* s) {
  FECSocketScope scope(s);
  // Repeated closes call the callback once, and both directions are already shut when it runs.
  if (!s->closeCalled) {
    s->closeCalled = true;
    s->sendShut = s->recvShut = true;
    if (s->closeCb != nullptr) s->closeCb(s, s->clientData);
  }
  switch (s->state) {
    case FEC_CLOSED:
      // Nothing is left of a socket that never opened but its statistics
      // timer, whose reference would keep it for 10 s after its owner let go.
      FECSocketCancelTimers(s);
      break;
    case FEC_LISTEN:
    case FEC_SYN_SENT:
    case FEC_PARENT:
      FECSocketTransition(s, FEC_CLOSED, "FECSocketDoClose");
      break;
    case FEC_SYN_RECEIVED:
      // Without matrices there is no FIN row to send: the handshake is reset.
      FECSocketResetAndClose(s, "FECSocketDoClose");
      break;
    case FEC_ESTABLISHED:
    case FEC_CLOSE_WAIT:
      // An established socket closes first and goes to FIN_WAIT_1; in CLOSE_WAIT it goes to
      // LAST_ACK. The state changes before the FIN is queued, and the retransmission timer takes
      // seconds, so rtoMs is divided by 1000.
      FECSocketTransition(s, s->state == FEC_ESTABLISHED ? FEC_FIN_WAIT_1 : FEC_LAST_ACK,
                          "FECSocketDoClose");
      FECSocketQueueFin(s);
      FECSocketArmRexmit(s, s->rtoMs / 1000.0);
      break;
    default:
      break;
  }
  return 0;
}

int FECSocket_Send(FECSocket* s, const void* bytes, size_t length, int* error) {
  FECSocketScope scope(s);
  const int n = FECSocketDoSend(s, static_cast<const uint8_t*>(bytes), length);
  if (error != nullptr) *error = n < 0 ? s->lastError : 0;
  return n;
}

int FECSocket_TrySend(FECSocket* s, const void* bytes, size_t length, int* error) {
  // FECSocketScope would block, so its steps are spelled out with a try-lock. On failure the
  // socket's lastError is left alone, since writing it needs the lock; the error goes to the
  // thread and the caller.
  FECSocket_AddRef(s);
  if (!MXUser_TryAcquireRecLock(s->lock)) {
    FECSocket_Release(s);
    kyx::platform::SetSocketLastError(kyx::platform::kSocketWouldBlock);
    if (error != nullptr) *error = kyx::platform::kSocketWouldBlock;
    return -1;
  }
  const int n = FECSocketDoSend(s, static_cast<const uint8_t*>(bytes), length);
  if (error != nullptr) *error = n < 0 ? s->lastError : 0;
  MXUser_ReleaseRecLock(s->lock);
  FECSocket_Release(s);
  return n;
}

int FECSocket_Recv(FECSocket* s, void* buffer, size_t length) {
  FECSocketScope scope(s);
  return FECSocketDoRecv(s, static_cast<uint8_t*>(buffer), length);
}

int FECSocket_GetLocalAddr(FECSocket* s, SocketAddress* address) {
  FECSocketScope scope(s);
  if (s->fd < 0) {
    FECSocketSetError(s, kyx::platform::kSocketInvalidArgument);
    // The error code itself is returned here, not -1.
    return kyx::platform::kSocketInvalidArgument;
  }
  const int e = FECHost_GetSocketLocalAddr(s->host, s->fd, address);
  if (e != 0) FECSocketSetError(s, e);
  return e;
}

int FECSocket_GetRemoteAddr(FECSocket* s, SocketAddress* address) {
  FECSocketScope scope(s);
  *address = s->peer;
  return 0;
}

FECSocketState FECSocket_GetState(FECSocket* s) {
  FECSocketScope scope(s);
  return static_cast<FECSocketState>(s->state);
}

int FECSocket_GetLastError(FECSocket* s) {
  FECSocketScope scope(s);
  return s->lastError;
}

int FECSocket_GetSerial(FECSocket* s) {
  // Needs no lock: the serial is set in FECSocketCreate before the socket is handed out.
  return s->serial;
}

int FECSocket_GetStats(FECSocket* s, int* bdpBytes, int* rttMs, int* rttVarMs, int* unsentBytes,
                       int* outstandingBytes, double* lossPercent) {
  FECSocketScope scope(s);
  if (s->state != FEC_ESTABLISHED) {
    FECSocketSetError(s, kyx::platform::kSocketNotConnected);
    return -1;
  }
  const double bandwidth = s->port.cc != nullptr ? s->port.cc->getBandwidth(&s->port) : 0.0;
  // Round-trip seconds times bandwidth: 50 ms at 1,000,000 bytes per second gives 50,000 bytes. A
  // result that is not finite is reported as 0, because converting it to int would be undefined.
  const double bdp = s->rttMs * 0.001 * bandwidth;
  *bdpBytes = std::isfinite(bdp) ? static_cast<int>(std::clamp(bdp, 0.0, 2147483647.0)) : 0;
  *rttMs = s->rttMs;
  *rttVarMs = s->rttVarMs;
  // Rows sent but not acknowledged. The byte figure counts each as full, so 10 rows of default
  // size give 10 * 1152 = 11,520, multiplied in 64 bits to avoid overflow.
  const uint32_t outstanding = static_cast<uint32_t>(FECSeqDiff(s->sndNxt, s->sndUna));
  *unsentBytes = static_cast<int>(
      std::min<size_t>(FECSendMatrix_QueuedBytes(s->sendMatrix, outstanding), 2147483647));
  *outstandingBytes = static_cast<int>(std::min<uint64_t>(
      static_cast<uint64_t>(outstanding) * (s->options.maxLowLevelPacketSize - 48), 2147483647));
  *lossPercent = FECSocketLossRate(s) * 100.0;
  return 0;
}

bool FECSocket_SetDscp(FECSocket* s, uint32_t value) {
  // Tested before the range check, which would otherwise log the unset marker as an invalid value.
  if (value == kFECDscpUnset) return false;
  if (value >= 64) {
    TOVA_Warning("Invalid DSCP value to set:0x%x\n", value);
    return false;
  }
  FECSocketScope scope(s);
  // An atomic store: the value is read for every datagram the socket sends.
  const bool v6 = s->peer.family() == kyx::platform::kFamilyInet6;
  (v6 ? s->dscpIPv6 : s->dscpIPv4).store(value);
  // False here means only that there is no descriptor to apply it to; the stored value is still
  // used for later datagrams.
  if (s->fd < 0) return false;
  return FECHost_SetSocketDscp(s->host, s->fd, &s->peer, FECSocketFamily(s), value);
}

uint32_t FECSocket_GetDscp(FECSocket* s) {
  FECSocketScope scope(s);
  return s->peer.family() == kyx::platform::kFamilyInet6 ? s->dscpIPv6.load() : s->dscpIPv4.load();
}

// Taking the lock keeps a callback from being swapped by another thread while one is running.
#define FEC_SETTER(Name, field)                   \
  void Name(FECSocket* s, FECSocketCallback cb) { \
    FECSocketScope scope(s);                      \
    s->field = cb;                                \
  }
FEC_SETTER(FECSocket_SetStateCb, stateCb)
FEC_SETTER(FECSocket_SetReadableCb, readableCb)
FEC_SETTER(FECSocket_SetWritableCb, writableCb)
FEC_SETTER(FECSocket_SetAcceptCb, acceptCb)
FEC_SETTER(FECSocket_SetCloseCb, closeCb)
#undef FEC_SETTER

void FECSocket_SetClientData(FECSocket* s, void* clientData) {
  FECSocketScope scope(s);
  s->clientData = clientData;
}

void* FECSocket_GetClientData(FECSocket* s) {
  FECSocketScope scope(s);
  return s->clientData;
}
