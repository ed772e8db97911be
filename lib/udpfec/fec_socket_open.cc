// Opening FEC connections: the active open, listening (on a new
// descriptor, in a port range, on the application's descriptor), the
// listener's children for new peers, the handshake segments, the accept
// queue and the reaping of closed children.
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/hashMap/hash_map.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/udpfec/fec_coef.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/user/userlock.h"

using kyx::platform::DatagramLocal;
using kyx::platform::SocketAddress;

namespace {

constexpr size_t kChildKeySize = sizeof(sockaddr_storage);

// A map key is the whole address storage, so the family, address and port all count: two peers
// behind one host differ by port and get separate children.
struct ChildKey {
  uint8_t bytes[kChildKeySize];
};

ChildKey KeyOf(const SocketAddress& a) {
  ChildKey k;
  // Bytes past the address length must be equal between two keys for the same peer. Without the
  // zero fill, stack leftovers would enter the comparison and a known peer's datagram would miss
  // its child.
  memset(k.bytes, 0, sizeof(k.bytes));
  memcpy(k.bytes, a.get(), std::min<size_t>(a.length, sizeof(k.bytes)));
  return k;
}

// The address must be IPv4 or IPv6, since the port is written at a fixed offset whatever the
// family says. The argument is in host byte order.
void SetPort(SocketAddress* a, uint16_t port) {
  auto* in = reinterpret_cast<sockaddr_in*>(a->get());
  in->sin_port = htons(port);  // same place in sockaddr_in6
}

std::string NumericHost(const SocketAddress& a) {
  std::string host;
  if (kyx::platform::SocketNumericHost(a, &host) != 0 || host.empty()) return "unknown";
  return host;
}

std::string NumericPort(const SocketAddress& a) {
  if (a.family() == kyx::platform::kFamilyUnspecified) return "unknown";
  return std::to_string(a.port());
}

// The loss estimate and sent-datagram bookkeeping of a fresh connection.
void ResetSendState(FECSocket* s) {
  s->lossLost = 1.0;
  s->lossRcvd = 9.0;
  s->lossScanNext = s->freeNext = s->lastPktNum + 1;
  s->lastDecay = s->lastCreditTime = FECSocketNow(s);
  FECSocketSyncPort(s);
}

// The port inputs are filled first, since the host creates the controller on that port. On false
// the caller has to undo its own setup.
bool CreateCc(FECSocket* s) {
  FECSocketSyncPort(s);
  if (!FECHost_CreateCc(s->host, &s->port, FECSocketNow(s))) {
    TOVA_Warning("socket %d: no congestion control\n", s->serial);
    return false;
  }
  return true;
}

// The reference is taken only when the host accepted the watch, and `watching` records that.
// Teardown must test the flag, or it would release a reference nobody took.
void Watch(FECSocket* s, FECHostFdCallback callback) {
  if (FECHost_WatchFd(s->host, s->fd, s, callback)) {
    FECSocket_AddRef(s);
    s->watching = true;
  }
}

// Turns a socket into a listener. The caller holds the lock and has set `fd` to a bound descriptor
// and `peer` to the local address, whose family selects the packet info option. The child map
// exists before the watch starts, because datagrams from new peers are entered in it. If the map
// can't be allocated the descriptor is closed here, not by the caller.
int DoListen(FECSocket* s) {
  const char* fn = "FECSocketDoListen";
  s->childMap = HashMap_Alloc(16, kChildKeySize, sizeof(FECSocket*));
  if (s->childMap == nullptr) {
    TOVA_Warning("%s: Failed to allocate childMap\n", fn);
    FECHost_CloseSocket(s->host, s->fd);
    s->fd = -1;
    FECSocketSetError(s, kyx::platform::kSocketNotEnoughMemory);
    return -1;
  }
  Watch(s, FECSocketParentRecvCb);
  const int family = s->peer.family();
  // Failure is not fatal: listening goes on, and `packetInfo` records whether the option took.
  const int e = FECHost_SetSocketPacketInfo(s->host, s->fd, family);
  if (e != 0) {
    TOVA_Warning("%s: Could not set packet info socket option for family %d, error %d\n", fn,
                 family, kyx::platform::SocketLastError());
    s->packetInfo = false;
  } else {
    s->packetInfo = true;
  }
  FECSocketTransition(s, FEC_PARENT, fn);
  return 0;
}

// Binds the first address that works and listens on it. `s->fd` stays negative until a bind
// succeeds and is what ends the loop, so later addresses are not tried. A range of 0, 0 comes from
// the plain listen call.
int ListenOn(FECSocket* s, const SocketAddress* addresses, size_t count, uint16_t firstPort,
             uint32_t portCount) {
  FECSocketScope scope(s);
  if (s->state != FEC_CLOSED || s->fd >= 0) {
    FECSocketSetError(s, kyx::platform::kSocketBadHandle);
    return -1;
  }
  // Reported when no descriptor could even be created. Otherwise the last bind error replaces it:
  // if the first address fails to bind and creation fails for the second, the caller sees the
  // first one's bind error.
  int error = kyx::platform::kSocketAddressNotAvailable;
  for (size_t i = 0; i < count && s->fd < 0; ++i) {
    const int fd = FECHost_CreateUdpSocket(s->host, addresses[i].family(), -1);
    if (fd < 0) continue;
    const int e = FECHost_BindSocket(s->host, fd, addresses[i], firstPort, portCount);
    if (e == 0) {
      s->fd = fd;
    } else {
      error = e;
      FECHost_CloseSocket(s->host, fd);
    }
  }
  if (s->fd < 0) {
    TOVA_Warning("could not bind\n");
    FECSocketSetError(s, error);
    return -1;
  }
  // For a listener `peer` holds its own bound address, read back from the descriptor after the
  // bind.
  if (FECHost_GetSocketLocalAddr(s->host, s->fd, &s->peer) != 0) s->peer = SocketAddress{};
  return DoListen(s);
}

// The mode the peer announced, as far as it names one: 3 is no mode, and
// coding in it would stop the process; the field mode stands in.
uint32_t PeerMode(const FECHeader* h) {
  return h->codingMode <= kFECCodingField ? h->codingMode : kFECCodingField;
}

// Only gathers the pointers during the map walk, so that entries can be removed after the walk has
// ended.
void CollectChild(void*, void* data, void* out) {
  static_cast<std::vector<FECSocket*>*>(out)->push_back(*static_cast<FECSocket**>(data));
}

}  // namespace

// Starts an active open and returns once the SYN is handed over; the handshake finishes in
// FECSocketSegmentArrives_OPENING. Addresses are tried only until a descriptor can be created for
// one, so a peer that stays silent does not lead to the next address. Port 0 keeps the port in
// each address.
int FECSocketDoConnect(FECSocket* s, const SocketAddress* addresses, size_t count, uint16_t port,
                       int appFd) {
  const char* fn = "FECSocketDoConnect";
  FECSocketScope scope(s);
  if (s->state != FEC_CLOSED || s->fd >= 0) {
    FECSocketSetError(s, kyx::platform::kSocketBadHandle);
    return -1;
  }
  int fd = -1;
  SocketAddress peer;
  for (size_t i = 0; i < count && fd < 0; ++i) {
    peer = addresses[i];
    if (port != 0) SetPort(&peer, port);
    fd = FECHost_CreateUdpSocket(s->host, peer.family(), appFd);
  }
  if (fd < 0) {
    TOVA_Warning("%s: FECHostSocket_Create failed\n", fn);
    FECSocketSetError(s, kyx::platform::kSocketConnectionAborted);
    return -1;
  }
  if (!FECSocketChooseInitialSequenceNumbers(&s->pktNumBase, &s->iss)) {
    TOVA_Warning("%s: FECSocketChooseInitialSequenceNumbers failed\n", fn);
    FECHost_CloseSocket(s->host, fd);
    FECSocketSetError(s, kyx::platform::kSocketConnectionAborted);
    return -1;
  }
  s->peer = peer;
  s->fd = fd;
  TOVA_Log("%s: Not applying Dscp values for Windows platform\n", fn);
  Watch(s, FECSocketRecvCb);
  // The SYN takes one row number. With iss 7, sndUna is 7 and sndNxt 8, so the only ack accepted
  // in SYN_SENT is 8.
  s->sndUna = s->iss;
  s->sndNxt = FECSeqAdd(s->iss, 1);
  s->lastPktNum = s->echoHigh = s->pktNumBase;
  // The controller is created before anything is sent, so a failure here leaves no half-open
  // connection at the peer.
  if (!CreateCc(s)) {
    FECSocketSetError(s, kyx::platform::kSocketConnectionAborted);
    // Not CLOSED yet: the descriptor goes as on any close.
    FECHost_CloseSocket(s->host, s->fd);
    s->fd = -1;
    if (s->watching) {
      s->watching = false;
      FECSocket_Release(s);
    }
    return -1;
  }
  // The lock is held from before the SYN until the state, timers and send bookkeeping are set, so
  // a fast answer is not handled against a half-prepared socket.
  FECSocketSendCtl(s, s->iss, 0, kFECFlagSYN);
  FECSocketTransition(s, FEC_SYN_SENT, fn);
  FECSocketArmAckTimer(s, 0.05);
  FECSocketArmRexmit(s, 1.0);
  ResetSendState(s);
  return 0;
}

int FECSocket_Listen(FECSocket* s, const SocketAddress* addresses, size_t count) {
  return ListenOn(s, addresses, count, 0, 0);
}

int FECSocket_ListenInPortRange(FECSocket* s, const SocketAddress* addresses, size_t count,
                                uint16_t firstPort, uint32_t portCount) {
  return ListenOn(s, addresses, count, firstPort, portCount);
}

// Listens on a descriptor the application has already bound. Its local address is read first
// because the family is needed to adopt it. `s->fd` is set only after both calls succeed, so an
// earlier failure leaves the socket closed and without a descriptor.
int FECSocket_ListenOnFd(FECSocket* s, int appFd) {
  FECSocketScope scope(s);
  if (s->state != FEC_CLOSED || s->fd >= 0) {
    FECSocketSetError(s, kyx::platform::kSocketBadHandle);
    return -1;
  }
  SocketAddress local;
  const int e = FECHost_GetSocketLocalAddr(s->host, appFd, &local);
  if (e != 0) {
    FECSocketSetError(s, e);
    return -1;
  }
  if (FECHost_CreateUdpSocket(s->host, local.family(), appFd) < 0) {
    FECSocketSetError(s, kyx::platform::kSocketInvalidArgument);
    return -1;
  }
  s->fd = appFd;
  s->peer = local;
  return DoListen(s);
}

// Handles a datagram on a listener from an address without a child. Only a SYN without ACK creates
// one. The child then has the creator's reference, dropped at the end, and the map's, which keeps
// it alive; the child in turn holds one on the parent.
void FECSocketHandleRecvFromNewPeer(FECSocket* parent, const FECHeader* h,
                                    const SocketAddress& from, const DatagramLocal* local) {
  const char* fn = "FECSocketHandleRecvFromNewPeer";
  // A reset is never answered with a reset, or two ends could keep resetting each other.
  if ((h->flags & kFECFlagRST) != 0) return;
  if ((h->flags & kFECFlagACK) != 0) {
    // The reset takes its row number from the sender's ack, the number the sender expects next
    // from this side, so that it fits the sender's window.
    FECSocketSendCtlTo(parent, from, local, h->ack, 0, kFECFlagRST);
    return;
  }
  if ((h->flags & kFECFlagSYN) == 0 || parent->state != FEC_PARENT) return;
  const double now = FECSocketNow(parent);
  // At 256 half-open children the SYN is dropped without an answer, before anything is allocated.
  // The peer may retransmit it later, when a place may be free. The warning is limited to one a
  // second per listener.
  if (parent->halfOpen.load(std::memory_order_relaxed) >= kFECHalfOpenMax) {
    // Every SYN would otherwise hold a child for 10 s.
    if (now - parent->lastHalfOpenLog >= 1.0) {
      parent->lastHalfOpenLog = now;
      TOVA_Warning("%s: %d connections half open, dropping SYNs from new peers\n", fn,
                   kFECHalfOpenMax);
    }
    return;
  }
  FECSocket* child = FECSocketCreate(parent->host, false, 0, nullptr, 0, &parent->options);
  if (child == nullptr) {
    TOVA_Warning("%s: FECSocketCreate failed\n", fn);
    return;
  }
  {
    FECSocketScope scope(child);
    if (local != nullptr && local->address.length != 0) {
      child->local = *local;
      child->haveLocal = true;
    }
    TOVA_Log("%s: create FECSocket %d for %s:%s\n", fn, child->serial, NumericHost(from).c_str(),
             NumericPort(from).c_str());
    const ChildKey key = KeyOf(from);
    if (!HashMap_Put(parent->childMap, key.bytes, &child)) {
      TOVA_Warning("%s: Failed to insert new child into childMap\n", fn);
      // Registered timers hold references. They are cancelled so that releasing the creator's
      // reference below can let the child go.
      FECSocketCancelTimers(child);
    } else {
      FECSocket_AddRef(child);  // the map's
      child->peer = from;
      // The child sends through the listener's descriptor and registers no watch of its own. The
      // descriptor must therefore outlive the children, even when the listener closes first.
      child->fd = parent->fd;
      child->dscpIPv4.store(parent->dscpIPv4.load());
      child->dscpIPv6.store(parent->dscpIPv6.load());
      const uint32_t dscp = FECSocket_GetDscp(child);
      if (dscp != kFECDscpUnset) {
        FECHost_SetSocketDscp(child->host, child->fd, &from, from.family(), dscp);
      }
      FECSocket_AddRef(parent);
      child->parent = parent;
      child->halfOpenCounted = true;
      parent->halfOpen.fetch_add(1, std::memory_order_relaxed);
      FECSocketTransition(child, FEC_LISTEN, fn);
      if (!FECSocketChooseInitialSequenceNumbers(&child->pktNumBase, &child->iss)) {
        TOVA_Warning("%s: FECSocketChooseInitialSequenceNumbers failed\n", fn);
        // The setup is undone by hand here: map entry, parent link, then both references. The
        // scope still holds a reference on the child, so these releases cannot free it while it is
        // locked.
        if (!HashMap_Remove(parent->childMap, key.bytes)) {
          TOVA_Warning("%s: Failed to remove new child from childMap\n", fn);
        }
        FECSocketTransition(child, FEC_CLOSED, fn);
        child->parent = nullptr;
        FECSocket_Release(parent);
        FECSocket_Release(child);  // the map's
      } else {
        // The peer's SYN also takes one row number. A SYN with seq 500 makes 501 the next expected
        // row, and every receive mark starts there.
        child->irs = h->seq;
        const uint32_t next = FECSeqAdd(child->irs, 1);
        child->rcvNxt = child->rcvHigh = child->rcvBase = child->rcvCutoff = child->peerUna =
            child->rcvDelivered = next;
        child->sndUna = child->peerHolds = child->iss;
        child->sndNxt = FECSeqAdd(child->iss, 1);
        child->peerPktNumBase = child->peerPktNumHigh = h->pktNum;
        child->lastPktNum = child->echoHigh = child->pktNumBase;
        child->peerMode = PeerMode(h);
        child->lastArrival = now;
        if (!CreateCc(child)) {
          // Unlike the branch above, this leaves the child in the map and linked to its parent.
          // FECSocketReapClosedChildCb later removes closed children and drops both references.
          FECSocketResetAndClose(child, fn);
        } else {
          FECSocketSendCtl(child, child->iss, child->rcvNxt, kFECFlagSYN | kFECFlagACK);
          FECSocketTransition(child, FEC_SYN_RECEIVED, fn);
          FECSocketArmAckTimer(child, 0.05);
          FECSocketArmRexmit(child, 1.0);
          ResetSendState(child);
        }
      }
    }
  }
  FECSocket_Release(child);  // the creator's
}

// Takes a segment through the handshake, for the active side in SYN_SENT and for a listener's
// child in SYN_RECEIVED. The order of the checks matters: the ack or sequence number is judged
// before RST is obeyed, so a stray reset from an older connection does not end this one.
void FECSocketSegmentArrives_OPENING(FECSocket* s, const FECHeader* h, const uint8_t* payload,
                                     size_t length) {
  const uint32_t flags = h->flags;
  const bool rst = (flags & kFECFlagRST) != 0, syn = (flags & kFECFlagSYN) != 0,
             ack = (flags & kFECFlagACK) != 0;
  const double now = FECSocketNow(s);
  if (s->state == FEC_SYN_SENT) {
    if (!ack) {
      // A SYN without ACK means both ends are opening at once. That is not supported: the peer is
      // reset and this side closes. Anything else without ACK, a bare RST included, is ignored.
      if (syn && !rst) {
        FECSocketRstReply(s, h);
        FECSocketTransition(s, FEC_CLOSED, "ss,syn");
      }
      return;
    }
    const bool acceptable =
        FECSeqLT(s->iss, h->ack) && FECSeqLEQ(h->ack, s->sndNxt) && FECSeqLEQ(s->sndUna, h->ack);
    // An ack for something never sent is answered with a reset, but the state stays SYN_SENT, so
    // the proper SYN-ACK can still complete the open.
    if (!acceptable) {
      if (!rst) FECSocketRstReply(s, h);
      return;
    }
    if (rst) {
      FECSocketTransition(s, FEC_CLOSED, "FECSocketSegmentArrives_OPENING");
      return;
    }
    if (!syn) return;
    s->irs = h->seq;
    const uint32_t next = FECSeqAdd(s->irs, 1);
    s->rcvNxt = s->rcvHigh = s->rcvBase = s->rcvCutoff = s->peerUna = s->rcvDelivered = next;
    // The accepted ack equals sndNxt, so the SYN is no longer outstanding.
    s->sndUna = s->peerHolds = h->ack;
    s->peerPktNumBase = s->peerPktNumHigh = h->pktNum;
    s->echoHigh = h->echoPktNum;
    s->lastEchoCount = h->rcvCount;
    s->peerMode = PeerMode(h);
    s->lastArrival = s->lastValidAck = now;
    s->lastHeader = *h;
    s->haveLastHeader = true;
    FECSocketTransition(s, FEC_ESTABLISHED, "FECSocketSegmentArrives_OPENING");
    // The third step of the handshake; it carries the first source row if one can be sent.
    FECSocketSendAckOrRow(s);
    FECSocketArmAckTimer(s, 0.05);
    FECSocketArmRexmit(s, 1.0);
    return;
  }
  if (s->state != FEC_SYN_RECEIVED) return;  // LISTEN is left at once
  if (!FECSocketCheckSegmentSeq(s, h->seq, h->count)) {
    // The reply states the numbers this side expects, so the peer can correct itself. A reset
    // outside the window gets no reply.
    if (!rst) FECSocketSendCtl(s, s->sndNxt, s->rcvNxt, kFECFlagACK);
    return;
  }
  if (rst) {
    FECSocketTransition(s, FEC_CLOSED, "sr,rst/connection refused");
    return;
  }
  if (syn) {
    FECSocketResetAndClose(s, "sr,val-seq,syn");
    return;
  }
  if (!ack) return;
  if (FECSeqLEQ(s->sndUna, h->ack) && FECSeqLEQ(h->ack, s->sndNxt)) {
    FECSocket* parent = s->parent;
    // The same refusal and message also cover a listener that is gone or no longer listening. With
    // 100 children waiting, the next one is reset.
    if (parent == nullptr || parent->state != FEC_PARENT ||
        parent->acceptQueue.size() >= kFECAcceptQueueMax) {
      TOVA_Warning("%s: accept queue full, dropping incoming connection\n",
                   "FECSocketAddToAcceptQueue");
      FECSocketResetAndClose(s, "sr,ack,queue-full");
      return;
    }
    // Read before the push, so the callback runs only when the queue goes from empty to non-empty.
    // An acceptor that takes one of three waiting children gets no further call for the other two
    // and has to keep accepting until the queue is empty.
    const bool wasEmpty = parent->acceptQueue.empty();
    FECSocket_AddRef(s);  // the queue's
    parent->acceptQueue.push_back(s);
    FECSocketTransition(s, FEC_ESTABLISHED, "sr,ack");
    // The acceptable acks are iss and iss + 1; either way no row is
    // outstanding (an ack of iss would leave the SYN counted as one).
    s->sndUna = s->sndNxt;
    s->lastValidAck = now;
    // The datagram that completes the handshake may already carry rows. They go to the established
    // path at once; the other branch records the header and arms the timers itself.
    if (h->count > 0) {
      FECSocketSegmentArrives_ESTABLISHED(s, h, payload, length);
    } else {
      s->lastHeader = *h;
      s->haveLastHeader = true;
      FECSocketSendAckOrRow(s);
      FECSocketArmAckTimer(s, 0.05);
      FECSocketArmRexmit(s, 1.0);
    }
    // Only now that the child is established and queued: an acceptor that
    // accepts inside the callback finds it.
    if (wasEmpty && parent->acceptCb != nullptr) parent->acceptCb(parent, parent->clientData);
    return;
  }
  // Reached when the ack is invalid. A FIN ending exactly at rcvNxt closes without a reset: with
  // rcvNxt 501, seq 501 and count 0 end at 501, while count 1 ends at 502 and is reset.
  const uint32_t end = FECSeqAdd(h->seq, static_cast<int32_t>(h->count));
  if ((flags & kFECFlagFIN) != 0 && end == s->rcvNxt) {
    FECSocketTransition(s, FEC_CLOSED, "sr,val-seq,ack,fin");
  } else {
    FECSocketResetAndClose(s, "sr,val-seq,inv-ack");
  }
}

// Hands out the oldest child still established. An empty queue gives kSocketWouldBlock; a queue
// that held only children no longer established gives kSocketConnectionAborted. Locks are taken
// parent first, then child.
int FECSocketDoAccept(FECSocket* parent, FECSocket** child) {
  FECSocketScope scope(parent);
  *child = nullptr;
  if (parent->state != FEC_PARENT) {
    FECSocketSetError(parent, kyx::platform::kSocketInvalidArgument);
    return -1;
  }
  if (parent->acceptQueue.empty()) {
    FECSocketSetError(parent, kyx::platform::kSocketWouldBlock);
    return -1;
  }
  while (!parent->acceptQueue.empty()) {
    FECSocket* c = parent->acceptQueue.front();
    parent->acceptQueue.pop_front();
    bool established;
    {
      FECSocketScope childScope(c);
      c->accepted = true;
      established = c->state == FEC_ESTABLISHED;
      // A child can leave ESTABLISHED while it waits. It is closed here, and the queue's reference
      // is dropped after its lock is released.
      if (!established) FECSocketTransition(c, FEC_CLOSED, "FECSocketDoAccept");
    }
    if (established) {
      *child = c;  // the queue's reference is the caller's now
      return 0;
    }
    FECSocket_Release(c);
  }
  FECSocketSetError(parent, kyx::platform::kSocketConnectionAborted);
  return -1;
}

// Removes closed children from a listener's map, in separate passes because the map must not
// change during its walk. The map's references keep the collected pointers valid until each is
// released below.
void FECSocketReapClosedChildCb(void* clientData) {
  auto* parent = static_cast<FECSocket*>(clientData);
  {
    FECSocketScope scope(parent);
    std::vector<FECSocket*> children, closed;
    if (parent->childMap != nullptr)
      HashMap_Iterate(parent->childMap, CollectChild, false, &children);
    for (FECSocket* c : children) {
      FECSocketScope childScope(c);
      if (c->state == FEC_CLOSED) closed.push_back(c);
    }
    for (FECSocket* c : closed) {
      // The key is rebuilt from the child's `peer`, so that address must not change while the
      // child is in the map.
      const ChildKey key = KeyOf(c->peer);
      if (!HashMap_Remove(parent->childMap, key.bytes)) {
        TOVA_Warning("%s: child %p already removed from childMap!\n", "FECSocketReapClosedChildCb",
                     static_cast<void*>(c));
        // With no entry removed there is no map reference to drop, so both releases are skipped.
        continue;
      }
      {
        FECSocketScope childScope(c);
        c->parent = nullptr;
      }
      // This cannot free the parent, because the scope and the timer each still hold a reference
      // on it.
      FECSocket_Release(parent);  // the child's
      FECSocket_Release(c);       // the map's
    }
    // A listener closed while children remained keeps its descriptor for them to send on. It is
    // handed over for closing once the last child has left the map.
    if (parent->state == FEC_CLOSED && parent->descriptorHeld && parent->childMap != nullptr &&
        parent->childMap->count == 0) {
      parent->descriptorHeld = false;
      FECSocketCloseDescriptor(parent);
    }
  }
  // Released after the scope has ended, since this may be the last reference and the lock has to
  // be let go first.
  FECSocket_Release(parent);  // the timer's
}
