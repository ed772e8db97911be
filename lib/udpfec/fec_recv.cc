// The receive path of FEC sockets: the host callbacks of connected sockets
// and listeners, the dispatch by state, the window check and the handler of
// established connections.
#include <string.h>

#include <algorithm>
#include <cmath>

#include "lib/hashMap/hash_map.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/udpfec/fec_coef.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_receive_matrix.h"
#include "lib/udpfec/fec_send_matrix.h"
#include "lib/udpfec/fec_socket_internal.h"

using kyx::platform::DatagramLocal;
using kyx::platform::SocketAddress;

namespace {

// The lengths are compared first, so memcmp covers only bytes that are valid in both addresses.
bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.length == b.length && memcmp(a.get(), b.get(), a.length) == 0;
}

}  // namespace

void FECSocketRecvCb(void* clientData, int fd) {
  auto* s = static_cast<FECSocket*>(clientData);
  FECSocketScope scope(s);
  uint8_t buffer[kFECReceiveBufferSize];
  // The state is read again on each turn because a dispatched datagram can close the socket. The
  // cap on datagrams gives control back to the host loop under steady traffic.
  for (int i = 0; i < kFECDatagramsPerCall && s->state != FEC_CLOSED; ++i) {
    SocketAddress from;
    const int n = FECHost_ReceiveDatagram(s->host, fd, buffer, sizeof(buffer), &from, nullptr);
    if (n < 0) {
      if (kyx::platform::SocketLastError() == kyx::platform::kSocketWouldBlock) break;
      // Other errors use up a turn of the loop, so a descriptor that keeps failing cannot hold the
      // callback for ever.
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
    // Lengths are bounded before the header is read below. FECSocketDispatch tests them again,
    // against the child's own options.
    if (static_cast<size_t>(n) < kFECOverhead ||
        static_cast<uint32_t>(n) > parent->options.maxLowLevelPacketSize) {
      continue;
    }
    // The key is the whole address storage, zero-filled so that the bytes past a shorter address
    // are the same at every lookup.
    uint8_t key[sizeof(sockaddr_storage)] = {};
    memcpy(key, from.get(), std::min<size_t>(from.length, sizeof(key)));
    void* found = HashMap_Get(parent->childMap, key);
    if (found != nullptr) {
      // The map entry holds a pointer to the child, so it is dereferenced once more to reach the
      // socket.
      FECSocket* child = *static_cast<FECSocket**>(found);
      FECSocketScope childScope(child);
      FECSocketDispatch(child, buffer, static_cast<size_t>(n));
      continue;
    }
    // Beyond this point the datagram belongs to no known child, and only an open listener takes
    // new peers.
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
      // A listener's datagrams go through FECSocketParentRecvCb, which passes them to a child or
      // to the new-peer handler, so arriving here is a programming error.
      Panic("FECSocketDispatch: socket %d is a listener\n", s->serial);
    // Established and all closing states share one handler, TIME_WAIT included, since a repeated
    // FIN must still be answered there.
    default:
      FECSocketSegmentArrives_ESTABLISHED(s, &h, payload, payloadLength);
      return;
  }
}

// Judges the range against rcvCutoff below and rcvNxt plus the window above, in wrapping sequence
// arithmetic. Passing does not mean the row will be inserted: rows between the cutoff and rcvBase
// pass, so that the acknowledgement they carry is still processed.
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
  // How many rows the range reaches past the window. With rcvNxt 100 and a window of 64, seq 160
  // with 4 rows gives 0 and passes, and with 8 rows gives 4 and is refused. From 10 on only the
  // log text differs.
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

namespace {

// kProgress means rcvNxt or rcvDelivered moved; kCorrupt obliges the caller to reset the
// connection.
enum class Decode { kNothing, kProgress, kCorrupt };

// Decoded rows into the delivery buffer while it has room for a row.
Decode DeliverRows(FECSocket* s) {
  const size_t rowCap = s->options.maxLowLevelPacketSize - kFECOverhead;
  Decode result = Decode::kNothing;
  // Room for the largest payload is asked for before the next row's length is known. Rows from
  // rcvDelivered up to rcvNxt are decoded but wait in the matrix until a read makes that room.
  while (s->deliveryFill + rowCap <= kFECDeliveryBufferSize &&
         FECSeqLT(s->rcvDelivered, s->rcvNxt)) {
    uint32_t length = 0;
    // The matrix counts from rcvBase. As rcvDelivered is below rcvNxt, the index is below the
    // matrix's nextOut, which GetRow insists on.
    const uint8_t* row = FECReceiveMatrix_GetRow(
        s->recvMatrix, static_cast<uint32_t>(FECSeqDiff(s->rcvDelivered, s->rcvBase)), &length);
    FECChunkHeader chunk;
    size_t headerSize = 0;
    if (length < kFECChunkHeaderSize) return Decode::kCorrupt;
    FECChunkHeader_Read(row, length, &chunk, &headerSize);
    // A row may be longer than its chunk, and the bytes after the chunk are ignored. A chunk
    // longer than its row would make the copy read past the row.
    if (chunk.length + headerSize > length) {
      TOVA_Warning("socket %d: Invalid chunk length, possible data corruption\n", s->serial);
      return Decode::kCorrupt;
    }
    memcpy(s->delivery + s->deliveryFill, row + headerSize, chunk.length);
    s->deliveryFill += chunk.length;
    s->rcvDelivered = FECSeqAdd(s->rcvDelivered, 1);
    result = Decode::kProgress;
  }
  return result;
}

Decode DecodeAndDeliver(FECSocket* s) {
  Decode result = Decode::kNothing;
  for (int32_t index; (index = FECReceiveMatrix_NextDecoded(s->recvMatrix)) >= 0;) {
    // The matrix and the socket each count handed-out rows and must agree: with rcvBase 40, index
    // 3 has to meet rcvNxt 43.
    VERIFY(FECSeqAdd(s->rcvBase, index) == s->rcvNxt);
    // Fires only when nothing was waiting, neither bytes in the buffer nor decoded rows. Raising
    // rcvNxt afterwards makes the condition false for the further rows of the same burst.
    if (s->deliveryFill == 0 && s->rcvNxt == s->rcvDelivered && s->readableCb != nullptr) {
      s->readableCb(s, s->clientData);
    }
    s->rcvNxt = FECSeqAdd(s->rcvNxt, 1);
    result = Decode::kProgress;
  }
  const Decode delivered = DeliverRows(s);
  if (delivered == Decode::kCorrupt) return delivered;
  if (delivered == Decode::kProgress) result = Decode::kProgress;
  // Comes after delivery because the base cannot pass rcvDelivered; rows just copied out may now
  // leave the matrix.
  FECSocketSlideRecvWindow(s);
  return result;
}

// Rows the receive path cannot take: no payload, less than a chunk header,
// or a coded row in a coding mode that does not exist (3).
bool InvalidRow(const FECHeader* h, size_t length) {
  // Insert stops the process on a mode above the last one, so such a datagram has to be turned
  // away here. The mode of a single source row is not looked at, and the caller passes 0 for it.
  return (h->count > 0 && length == 0) || (length >= 1 && length < kFECChunkHeaderSize) ||
         (h->count > 1 && h->codingMode > kFECCodingField);
}

}  // namespace

void FECSocketSlideRecvWindow(FECSocket* s) {
  // A row stays until it has been delivered and the peer's una has passed it, because coded rows
  // may still cover it until then. With peerUna 50 and rcvDelivered 47 the base becomes 47. The
  // bound by rcvDelivered also keeps the slide within handed-out rows.
  const uint32_t newBase = FECSeqLT(s->peerUna, s->rcvDelivered) ? s->peerUna : s->rcvDelivered;
  if (FECSeqLT(s->rcvBase, newBase)) {
    if (s->recvMatrix != nullptr) {
      FECReceiveMatrix_Slide(s->recvMatrix, static_cast<uint32_t>(FECSeqDiff(newBase, s->rcvBase)));
    }
    s->rcvBase = newBase;
  }
  // The cutoff trails the base by at most 100 and only moves forward: base 250 with cutoff 120
  // gives 150. Late duplicates inside that margin do not count as too old.
  if (FECSeqDiff(newBase, s->rcvCutoff) > 100) s->rcvCutoff = FECSeqAdd(newBase, -100);
}

void FECSocketSegmentArrives_ESTABLISHED(FECSocket* s, const FECHeader* h, const uint8_t* payload,
                                         size_t length) {
  const double now = FECSocketNow(s);
  const bool rst = (h->flags & kFECFlagRST) != 0;
  // 1. A row must fit the matrix as it stands: the window allows rows up to
  // rcvNxt + window while the matrix starts at rcvBase.
  bool fits = true;
  // Rows below rcvBase are not asked about: they are never inserted, and their negative distance
  // would turn into a huge start.
  if (h->count > 0 && !FECSeqLT(h->seq, s->rcvBase) && s->recvMatrix != nullptr &&
      !FECReceiveMatrix_Fits(s->recvMatrix, static_cast<uint32_t>(FECSeqDiff(h->seq, s->rcvBase)),
                             h->count)) {
    TOVA_Warning("%s: cannot make enough room in matrix for incoming packet\n",
                 "FECSocketCheckSegmentSeq");
    fits = false;
  }
  if (!FECSocketCheckSegmentSeq(s, h->seq, h->count) || !fits || InvalidRow(h, length)) {
    // A refused datagram is answered with the current position so that the peer can correct
    // itself. A reset gets no answer.
    if (!rst) FECSocketSendCtl(s, s->sndNxt, s->rcvNxt, kFECFlagACK);
    return;
  }
  // 2.
  if (rst) {
    FECSocketTransition(s, FEC_CLOSED, "es,val-seq,rst");
    return;
  }
  if ((h->flags & kFECFlagSYN) != 0) {
    FECSocketResetAndClose(s, "es,val-seq,syn");
    return;
  }
  // Without ACK the acknowledgement fields mean nothing, so only a FIN is looked at and a row is
  // not inserted.
  if ((h->flags & kFECFlagACK) == 0) {
    if ((h->flags & kFECFlagFIN) != 0) FECSocketCheckFIN(s, h);
    return;
  }
  // 3.
  if (FECPktDiff(h->echoPktNum, s->echoHigh) < -1024 ||
      FECPktDiff(h->echoPktNum, s->lastPktNum) > 0) {
    return;
  }
  if (FECSeqDiff(h->ack, s->sndUna) < -1024 || FECSeqLT(s->sndNxt, h->ack)) {
    TOVA_Warning("[badAckSeq]\n");
    return;
  }
  // 4.
  s->lastValidAck = now;
  // 5. The peer's packet numbers.
  bool ackNeeded = false;
  // Bit k of the bitmap stands for packet peerPktNumHigh - k and is set for packets that carried
  // rows. If the highest is 10 and 13 arrives, the map shifts by 3 and packet 10 moves to bit 3.
  // From 64 on the map is cleared, since shifting a 64-bit value that far is undefined.
  const int32_t ahead = FECPktDiff(h->pktNum, s->peerPktNumHigh);
  if (ahead > 0) {
    s->peerPktBitmap = ahead >= 64 ? 0 : s->peerPktBitmap << ahead;
    if (h->count > 0) {
      s->peerPktBitmap |= 1;
      s->rcvCount = (s->rcvCount + 1) & 0xFFFF;
    }
    s->lastArrival = now;
    s->peerPktNumHigh = h->pktNum;
    ackNeeded = true;
  } else if (h->count > 0) {
    const uint32_t back = static_cast<uint32_t>(-ahead);
    // A row packet seen before, or too far back for the map to tell, is dropped whole, which keeps
    // rcvCount from counting it twice. Bare datagrams skip this test.
    if (back >= 64 || (s->peerPktBitmap & (uint64_t{1} << back)) != 0) return;
    s->peerPktBitmap |= uint64_t{1} << back;
    s->rcvCount = (s->rcvCount + 1) & 0xFFFF;
    ackNeeded = true;
  }
  // 6. Out of order.
  if (s->haveLastHeader && s->lastHeader.pktNum != 0 &&
      (FECPktDiff(h->echoPktNum, s->lastHeader.echoPktNum) < 0 ||
       FECPktDiff(h->pktNum, s->lastHeader.pktNum) < 0 ||
       FECRcvCountDiff(h->rcvCount, s->lastHeader.rcvCount) < 0)) {
    FECSocketStartLossRound(s, now);
    FECSocketSyncPort(s);
    if (s->port.cc != nullptr) s->port.cc->onOutOfOrder(&s->port);
  }
  // 7. Acknowledgements, estimates, acknowledged rows.
  FECSocketOnAck(s, h, now);
  if (FECSeqLT(s->sndUna, h->ack) && FECSeqLEQ(h->ack, s->sndNxt)) {
    // The send matrix drops this many rows from its front, so sndUna must advance by the same
    // amount: ack 25 over sndUna 20 removes 5.
    const uint32_t acked = static_cast<uint32_t>(FECSeqDiff(h->ack, s->sndUna));
    if (s->sendMatrix != nullptr) FECSendMatrix_RemoveAcked(s->sendMatrix, acked);
    s->sndUna = h->ack;
  }
  // The peer's claim is clamped to what is outstanding. With sndUna 25, sndNxt 30, ack 25 and 8
  // held rows, 33 becomes 30. peerHolds never moves back, so a reordered datagram cannot lower it.
  uint32_t holds = FECSeqAdd(h->ack, static_cast<int32_t>(h->heldRows));
  if (FECSeqLT(holds, s->sndUna)) holds = s->sndUna;
  if (FECSeqLT(s->sndNxt, holds)) holds = s->sndNxt;
  if (FECSeqLT(s->peerHolds, holds)) s->peerHolds = holds;
  // 8.
  const uint32_t end = FECSeqAdd(h->seq, static_cast<int32_t>(h->count));
  if (FECSeqLT(s->rcvHigh, end)) {
    s->rcvHigh = end;
    ackNeeded = true;
  }
  // The oldest row the peer still keeps, sent as a distance below seq: 90 with offset 12 gives 78.
  const uint32_t una = FECSeqAdd(h->seq, -static_cast<int32_t>(h->unaOffset));
  if (FECSeqLT(s->peerUna, una)) s->peerUna = una;
  // 9.
  FECSocketSlideRecvWindow(s);
  // 10.
  if (h->count == 0) {
    ++s->rcvdCtl;
  } else if (h->count == 1) {
    ++s->rcvdSource;
  } else {
    ++s->rcvdCoded;
  }
  s->peerWnd = h->wnd;
  // 11. The row.
  if (h->count > 0 && !FECSeqLT(h->seq, s->rcvBase) && s->recvMatrix != nullptr) {
    // The packet number is the seed from which the matrix draws the coefficients of a coded row.
    FECReceiveMatrix_Insert(s->recvMatrix, static_cast<uint32_t>(FECSeqDiff(h->seq, s->rcvBase)),
                            h->count, h->count == 1 ? 0 : h->codingMode, h->pktNum, payload,
                            length);
    const Decode d = DecodeAndDeliver(s);
    // 12.
    if (d == Decode::kCorrupt) {
      FECSocketSetError(s, kyx::platform::kSocketFault);
      FECSocketResetAndClose(s, "corruption");
      return;
    }
    if (d == Decode::kProgress) ackNeeded = true;
  }
  // 13. The acknowledgement timer never runs in TIME_WAIT, so "not armed"
  // would answer every bare datagram there; two ends in TIME_WAIT would
  // answer each other's (each carrying its FIN, each restarting the other's
  // wait) for ever. There only rows (a FIN repeated) are answered.
  bool ackNow = h->count > 0 || ackNeeded || (!s->ackTimer.armed && s->state != FEC_TIME_WAIT);
  if (s->finRcvd && !s->finSent) ackNow = true;
  // 14.
  FECSocketCheckFIN(s, h);
  // 15.
  if (ackNow) s->ackPending = true;
  if (h->count > 0) s->dataRcvd = true;
  // The FIN check may have closed the socket, and a closed one must not be scheduled again.
  if (s->state != FEC_CLOSED) FECSocketSchedule(s, now);
  // 16.
  s->lastHeader = *h;
  s->haveLastHeader = true;
  // 17. What one datagram costs bounds the window worth offering.
  if (h->count > 0) {
    const double t = FECSocketNow(s) - now;
    // The first sample is taken as it is, later ones weigh 1 %: an average of 1.00 ms and a sample
    // of 2 ms give 1.01 ms.
    s->avgProcessing = s->haveProcessing ? 0.99 * s->avgProcessing + 0.01 * t : t;
    s->haveProcessing = true;
    if (s->avgProcessing > 0) {
      // Datagrams that can be processed in one round trip: 50 ms at 0.5 ms each gives 100. The
      // test above avoids dividing by zero when the clock did not advance, and the clamp keeps at
      // least one row on offer.
      const double cap = std::floor(s->rttMs / 1000.0 / s->avgProcessing);
      s->rwndCap = static_cast<uint32_t>(std::clamp(cap, 1.0, static_cast<double>(s->rcvWndMax)));
    }
  }
}

// Records where the peer's stream ends and moves the closing states on. It runs for datagrams
// without a FIN too, since an acknowledgement or a late row can complete a step begun earlier.
void FECSocketCheckFIN(FECSocket* s, const FECHeader* h) {
  const uint32_t state = s->state;
  if (state < FEC_ESTABLISHED || state > FEC_TIME_WAIT) {
    Panic("FECSocketCheckFIN: socket %d in state %s\n", s->serial, FECSocketStateName(state));
  }
  // A FIN sits just behind the rows of its datagram: seq 70 with 2 rows puts it at 72. A repeated
  // FIN must give the same position, or the connection is closed.
  const uint32_t end = FECSeqAdd(h->seq, static_cast<int32_t>(h->count));
  const bool fin = (h->flags & kFECFlagFIN) != 0;
  if (!fin) {
    // Rows beyond the peer's FIN cannot be.
    if (s->finRcvd && h->count > 0 && FECSeqLT(s->peerFinSeq, end)) {
      FECSocketTransition(s, FEC_CLOSED, "FECSocketCheckFIN");
      return;
    }
  } else if (s->finRcvd) {
    if (end != s->peerFinSeq) {
      FECSocketTransition(s, FEC_CLOSED, "FECSocketCheckFIN");
      return;
    }
  } else {
    s->finRcvd = true;
    s->peerFinSeq = end;
  }
  const bool ourFinAcked =
      (h->flags & kFECFlagACK) != 0 && s->finSent && !FECSeqLT(h->ack, s->finSeq);
  // True once every row before the FIN is decoded, whether or not this datagram carries the flag.
  const bool finHere = s->finRcvd && s->peerFinSeq == s->rcvNxt;
  switch (state) {
    case FEC_ESTABLISHED:
      if (finHere) FECSocketTransition(s, FEC_CLOSE_WAIT, "es,val-seq,ack,fin");
      break;
    case FEC_LAST_ACK:
      if (ourFinAcked) FECSocketTransition(s, FEC_CLOSED, "lastack,acked-fin");
      break;
    case FEC_FIN_WAIT_1:
      // Our FIN is not acknowledged yet. If the peer's stream is complete both ends are closing at
      // once, hence CLOSING instead of TIME_WAIT.
      if (!ourFinAcked) {
        if (finHere) {
          s->recvShut = true;
          FECSocketTransition(s, FEC_CLOSING, "fw1,!ack-fin,fin");
          FECSocketArmTimeWait(s);
        }
      } else if (finHere) {
        s->recvShut = true;
        FECSocketTransition(s, FEC_TIME_WAIT, "fw1,ack-fin,fin");
      } else {
        FECSocketTransition(s, FEC_FIN_WAIT_2, "fw1,ack-fin,!fin");
      }
      break;
    case FEC_FIN_WAIT_2:
      if (finHere) {
        s->recvShut = true;
        FECSocketTransition(s, FEC_TIME_WAIT, "fw2,!ack-fin,fin");
      }
      break;
    case FEC_CLOSING:
      if (ourFinAcked) FECSocketTransition(s, FEC_TIME_WAIT, "closing,acked-fin");
      break;
    case FEC_TIME_WAIT:
      // Only a datagram with the FIN itself restarts the wait; plain acknowledgements do not
      // prolong it.
      if (fin && finHere) FECSocketArmTimeWait(s);
      break;
    default:
      break;
  }
}

int FECSocketDoRecv(FECSocket* s, uint8_t* buffer, size_t length) {
  if (buffer == nullptr) {
    FECSocketSetError(s, kyx::platform::kSocketFault);
    return -1;
  }
  // ESTABLISHED and CLOSE_WAIT get past this switch. In the latter, rows sent before the peer's
  // FIN may still be unread.
  switch (s->state) {
    case FEC_CLOSED:
    case FEC_LAST_ACK:
    case FEC_FIN_WAIT_1:
    case FEC_FIN_WAIT_2:
    case FEC_CLOSING:
    case FEC_TIME_WAIT:
    case FEC_PARENT:
    case FEC_LISTEN:
    case FEC_SYN_SENT:
    case FEC_SYN_RECEIVED:
      FECSocketSetError(s, kyx::platform::kSocketNotConnected);
      return -1;
    default:
      break;
  }
  if (s->recvShut) return 0;
  size_t copied = 0;
  bool deliveredMore = false;
  // Takes bytes from the delivery buffer and refills it from the matrix in turn, so one call can
  // return more than the buffer holds. The first turn may copy nothing when only undelivered rows
  // are waiting.
  while (copied < length) {
    if (s->deliveryFill == 0 && !FECSeqLT(s->rcvDelivered, s->rcvNxt)) break;
    const size_t n = std::min(length - copied, s->deliveryFill);
    memcpy(buffer + copied, s->delivery, n);
    // The remaining bytes move to the front because DeliverRows appends at deliveryFill; source
    // and target can overlap.
    memmove(s->delivery, s->delivery + n, s->deliveryFill - n);
    s->deliveryFill -= n;
    copied += n;
    if (FECSeqLT(s->rcvDelivered, s->rcvNxt)) {
      const Decode d = DeliverRows(s);
      if (d == Decode::kCorrupt) {
        FECSocketSetError(s, kyx::platform::kSocketFault);
        FECSocketResetAndClose(s, "corruption");
        return -1;
      }
      if (d == Decode::kProgress) {
        deliveredMore = true;
        FECSocketSlideRecvWindow(s);
      }
      // Nothing was copied and nothing delivered, so another turn would change nothing and the
      // loop would not end.
      if (n == 0 && d == Decode::kNothing) break;
    }
  }
  // One acknowledgement for the whole call, after the loop, tells the peer that rows have left the
  // receive side.
  if (deliveredMore) FECSocketSendCtl(s, s->sndNxt, s->rcvNxt, kFECFlagACK);
  if (copied > 0) return static_cast<int>(std::min<size_t>(copied, 0x7fffffff));
  // After the peer's FIN an empty stream is its end, reported as 0; before that more may come,
  // reported as would-block.
  if (s->state == FEC_CLOSE_WAIT) return 0;
  FECSocketSetError(s, kyx::platform::kSocketWouldBlock);
  return -1;
}
