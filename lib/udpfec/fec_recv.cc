// The receive path of FEC sockets: the host callbacks of connected sockets
// and listeners, the dispatch by state, the window check and the handler of
// established connections.
#include <string.h>

#include "lib/hashMap/hash_map.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_send_matrix.h"
#include "lib/udpfec/fec_socket_internal.h"

using kyx::platform::DatagramLocal;
using kyx::platform::SocketAddress;

namespace {

bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.length == b.length && memcmp(a.get(), b.get(), a.length) == 0;
}

}  // namespace

void FECSocketRecvCb(void* clientData, int fd) {
  auto* s = static_cast<FECSocket*>(clientData);
  FECSocketScope scope(s);
  uint8_t buffer[kFECReceiveBufferSize];
  for (int i = 0; i < kFECDatagramsPerCall && s->state != FEC_CLOSED; ++i) {
    SocketAddress from;
    const int n = FECHost_ReceiveDatagram(s->host, fd, buffer, sizeof(buffer), &from, nullptr);
    if (n < 0) {
      if (kyx::platform::SocketLastError() == kyx::platform::kSocketWouldBlock) break;
      continue;
    }
    // Only the peer's datagrams: anyone can send to the descriptor.
    if (SameAddress(from, s->peer)) FECSocketDispatch(s, buffer, static_cast<size_t>(n));
  }
}

void FECSocketParentRecvCb(void* clientData, int fd) {
  auto* parent = static_cast<FECSocket*>(clientData);
  FECSocketScope scope(parent);
  // A closed listener still serves the children it handed out, over the
  // descriptor they share, until the last of them is gone.
  if (parent->state == FEC_CLOSED &&
      (parent->childMap == nullptr || parent->childMap->count == 0)) {
    return;
  }
  uint8_t buffer[kFECReceiveBufferSize];
  for (int i = 0; i < kFECDatagramsPerCall; ++i) {
    SocketAddress from;
    DatagramLocal local;
    const int n = FECHost_ReceiveDatagram(parent->host, fd, buffer, sizeof(buffer), &from,
                                          parent->packetInfo ? &local : nullptr);
    if (n < 0) break;
    if (static_cast<size_t>(n) < kFECOverhead ||
        static_cast<uint32_t>(n) > parent->options.maxLowLevelPacketSize) {
      continue;
    }
    uint8_t key[sizeof(sockaddr_storage)] = {};
    memcpy(key, from.get(), std::min<size_t>(from.length, sizeof(key)));
    void* found = HashMap_Get(parent->childMap, key);
    if (found != nullptr) {
      FECSocket* child = *static_cast<FECSocket**>(found);
      FECSocketScope childScope(child);
      FECSocketDispatch(child, buffer, static_cast<size_t>(n));
      continue;
    }
    if (parent->state != FEC_PARENT) continue;
    FECHeader h;
    FECHeader_Read(buffer + kFECMacSize, kFECHeaderSize, &h);
    FECSocketHandleRecvFromNewPeer(parent, &h, from, &local);
  }
}

void FECSocketDispatch(FECSocket* s, const uint8_t* datagram, size_t length) {
  if (length < kFECOverhead || length > s->options.maxLowLevelPacketSize) return;
  FECHeader h;
  FECHeader_Read(datagram + kFECMacSize, kFECHeaderSize, &h);
  const uint8_t* payload = datagram + kFECOverhead;
  const size_t payloadLength = length - kFECOverhead;
  switch (s->state) {
    case FEC_CLOSED:
      return;
    case FEC_LISTEN:
    case FEC_SYN_SENT:
    case FEC_SYN_RECEIVED:
      FECSocketSegmentArrives_OPENING(s, &h, payload, payloadLength);
      return;
    case FEC_PARENT:
      Panic("FECSocketDispatch: socket %d is a listener\n", s->serial);
    default:
      FECSocketSegmentArrives_ESTABLISHED(s, &h, payload, payloadLength);
      return;
  }
}

bool FECSocketCheckSegmentSeq(FECSocket* s, uint32_t seq, uint32_t count) {
  const char* fn = "FECSocketCheckSegmentSeq";
  if (count > s->rcvWndMax) {
    TOVA_Warning("socket %d %s: packet count greater than matrix size\n", s->serial, fn);
    return false;
  }
  if (FECSeqLT(seq, s->rcvCutoff)) {
    TOVA_Warning("socket %d %s: segSeq too old seq %u/%u cutoff %u\n", s->serial, fn, seq, count,
                 s->rcvCutoff);
    return false;
  }
  const int32_t over = FECSeqDiff(FECSeqAdd(seq, static_cast<int32_t>(count)),
                                  FECSeqAdd(s->rcvNxt, static_cast<int32_t>(s->rcvWndMax)));
  if (over <= 0) return true;
  if (over >= 10) {
    TOVA_Warning("%s: segment sequence numbers don't match up\n", fn);
    TOVA_Warning("segSeq %u segCount %d rcvNxt %u rcvWnd %d\n", seq, static_cast<int>(count),
                 s->rcvNxt, static_cast<int>(s->rcvWndMax));
  } else {
    TOVA_Warning("%s: cannot make enough room in matrix for incoming packet\n", fn);
  }
  return false;
}

// The steps that need no rows: checks, resets, the peer's packet numbers,
// acknowledged rows and the peer's window. Rows, their decoding and
// delivery, RTT and loss estimates and the FIN check build on this.
void FECSocketSegmentArrives_ESTABLISHED(FECSocket* s, const FECHeader* h, const uint8_t* payload,
                                         size_t length) {
  (void)payload;
  const double now = FECSocketNow(s);
  const bool rst = (h->flags & kFECFlagRST) != 0;
  if (!FECSocketCheckSegmentSeq(s, h->seq, h->count) || (h->count > 0 && length == 0) ||
      (length >= 1 && length <= 3)) {
    if (!rst) FECSocketSendCtl(s, s->sndNxt, s->rcvNxt, kFECFlagACK);
    return;
  }
  if (rst) {
    FECSocketTransition(s, FEC_CLOSED, "es,val-seq,rst");
    return;
  }
  if ((h->flags & kFECFlagSYN) != 0) {
    FECSocketResetAndClose(s, "es,val-seq,syn");
    return;
  }
  if ((h->flags & kFECFlagACK) == 0) return;
  if (FECPktDiff(h->echoPktNum, s->echoHigh) < -1024 ||
      FECPktDiff(h->echoPktNum, s->lastPktNum) > 0) {
    return;
  }
  if (FECSeqDiff(h->ack, s->sndUna) < -1024 || FECSeqLT(s->sndNxt, h->ack)) {
    TOVA_Warning("[badAckSeq]\n");
    return;
  }
  s->lastValidAck = now;

  const int32_t ahead = FECPktDiff(h->pktNum, s->peerPktNumHigh);
  if (ahead > 0) {
    s->peerPktBitmap = ahead >= 64 ? 0 : s->peerPktBitmap << ahead;
    if (h->count > 0) {
      s->peerPktBitmap |= 1;
      s->rcvCount = (s->rcvCount + 1) & 0xFFFF;
    }
    s->lastArrival = now;
    s->peerPktNumHigh = h->pktNum;
  } else if (h->count > 0) {
    const uint32_t back = static_cast<uint32_t>(-ahead);
    if (back >= 64 || (s->peerPktBitmap & (uint64_t{1} << back)) != 0) return;
    s->peerPktBitmap |= uint64_t{1} << back;
    s->rcvCount = (s->rcvCount + 1) & 0xFFFF;
  }

  if (FECSeqLT(s->sndUna, h->ack) && FECSeqLEQ(h->ack, s->sndNxt)) {
    const uint32_t acked = static_cast<uint32_t>(FECSeqDiff(h->ack, s->sndUna));
    if (s->sendMatrix != nullptr) FECSendMatrix_RemoveAcked(s->sendMatrix, acked);
    s->sndUna = h->ack;
  }
  const uint32_t holds = FECSeqAdd(h->ack, static_cast<int32_t>(h->heldRows));
  uint32_t clamped = holds;
  if (FECSeqLT(clamped, s->sndUna)) clamped = s->sndUna;
  if (FECSeqLT(s->sndNxt, clamped)) clamped = s->sndNxt;
  if (FECSeqLT(s->peerHolds, clamped)) s->peerHolds = clamped;

  const uint32_t end = FECSeqAdd(h->seq, static_cast<int32_t>(h->count));
  if (FECSeqLT(s->rcvHigh, end)) s->rcvHigh = end;
  const uint32_t una = FECSeqAdd(h->seq, -static_cast<int32_t>(h->unaOffset));
  if (FECSeqLT(s->peerUna, una)) s->peerUna = una;

  if (h->count == 0) {
    ++s->rcvdCtl;
  } else if (h->count == 1) {
    ++s->rcvdSource;
  } else {
    ++s->rcvdCoded;
  }
  s->peerWnd = h->wnd;
  s->lastHeader = *h;
  s->haveLastHeader = true;
}
