// The send path of FEC sockets: application bytes into source rows, coded
// (repair) rows when the expected losses exceed what the peer lacks, the
// paced scheduler, the ring of sent datagrams, and what acknowledgements
// say about delivery, loss and round-trip time.
#include <algorithm>
#include <cmath>

#include "lib/misc/log_hooks.h"
#include "lib/udpfec/fec_coef.h"
#include "lib/udpfec/fec_format.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_send_matrix.h"
#include "lib/udpfec/fec_socket_internal.h"

namespace {

// Packet numbers kFECRingSlots apart share a slot, so a caller must compare pktNum before it
// trusts the record. The ring must not be empty here.
FECSentRecord* Slot(FECSocket* s, uint32_t pktNum) {
  return &s->ring[pktNum % kFECRingSlots];
}

// The record of `pktNum`, or null when its slot holds another.
FECSentRecord* Find(FECSocket* s, uint32_t pktNum) {
  if (s->ring.empty()) return nullptr;
  FECSentRecord* r = Slot(s, pktNum);
  return r->used && r->pktNum == pktNum ? r : nullptr;
}

// Syncs the port first, so the congestion controller answers from current socket values. Without a
// controller the window is 0, and each check of window against inflight then refuses to send.
uint32_t Cwnd(FECSocket* s) {
  FECSocketSyncPort(s);
  return s->port.cc != nullptr ? s->port.cc->getCwnd(&s->port) : 0;
}

// Rows sent but not yet acknowledged. Since row 0 of the send matrix is sndUna, this count is also
// the index of the next row to send.
uint32_t Outstanding(const FECSocket* s) {
  return static_cast<uint32_t>(FECSeqDiff(s->sndNxt, s->sndUna));
}

bool Waiting(const FECSocket* s) {
  return s->sendMatrix != nullptr && FECSendMatrix_HasUnsent(s->sendMatrix, Outstanding(s));
}

// Keeps the socket and its port on the same count, and stops at zero so that repeated decrements
// cannot make the window look larger than it is.
void SetInflight(FECSocket* s, double value) {
  s->inflight = std::max(0.0, value);
  s->port.inflight = s->inflight;
}

void MarkAppLimited(FECSocket* s) {
  s->appLimitedMark = true;
  s->appLimitedPkt = s->lastPktNum;
  s->port.appLimited = true;
  if (s->port.cc != nullptr) s->port.cc->onAppLimited(&s->port);
}

// Call this after lastPktNum has been advanced to the datagram just sent: the slot, the record and
// the limit marks all refer to that number.
void RecordSent(FECSocket* s, size_t size, double now) {
  FECSentRecord* r = Slot(s, s->lastPktNum);
  // The ring has wrapped onto a datagram whose fate is still open. It leaves inflight here, and
  // lostCarry hands the loss to the next FECSocketOnAck.
  if (r->used && !r->done) {
    ++s->lostCarry;
    SetInflight(s, s->inflight - 1);
  }
  r->used = false;
  // With nothing in flight, the last acknowledgement is no base for a rate: the idle time would
  // count as sending time.
  if (s->inflight == 0) s->snapValid = false;
  s->bytesSent += static_cast<double>(size);
  SetInflight(s, s->inflight + 1);
  r->used = true;
  r->acked = r->done = false;
  r->pktNum = s->lastPktNum;
  r->sentTime = now;
  r->sentBytes = s->bytesSent;
  if (s->snapValid) {
    r->firstSentTime = s->snapSentTime;
    r->prevAckTime = s->snapAckTime;
    r->prevRcvCount = s->snapRcvCount;
    r->prevSentBytes = s->snapSentBytes;
    r->prevAckedPkt = s->snapPktNum;
  } else {
    // These stand in for a missing snapshot. prevAckedPkt 0 makes FECSocketOnAck skip the rate
    // sample for this record, though it still yields a round-trip time.
    r->firstSentTime = now - s->rttMs / 1000.0;
    r->prevAckTime = now;
    r->prevRcvCount = s->lastEchoCount;
    r->prevSentBytes = s->bytesSent - static_cast<double>(size);
    r->prevAckedPkt = 0;
  }
  r->appLimited = s->appLimitedMark;
  r->cwndLimited = s->cwndLimitedMark;
  r->lossRound = s->lossRoundMark;
  FECSocketSyncPort(s);
  if (s->port.cc != nullptr) s->port.cc->onSend(&s->port, static_cast<double>(size), now);
}

// A row-carrying datagram: `seq`, `count` rows, in `mode`.
bool SendRow(FECSocket* s, uint32_t seq, uint32_t count, uint32_t unaOffset, uint32_t mode,
             const uint8_t* payload, uint32_t length) {
  FECHeader h{};
  FECSocketFillHeader(s, &h, seq, s->rcvNxt, kFECFlagACK);
  h.count = count;
  h.unaOffset = unaOffset;
  h.codingMode = mode;
  // The number is provisional: callers advance lastPktNum after a successful transmit, so a failed
  // send leaves no gap.
  h.pktNum = s->lastPktNum + 1;
  // FIN is set when the last row covered is the FIN row. With finSeq 11, both source row 10 and a
  // coded row over 8 to 10 carry it.
  if (s->finSent && FECSeqAdd(seq, static_cast<int32_t>(count)) == s->finSeq)
    h.flags |= kFECFlagFIN;
  return FECSocketTransmit(s, s->peer, s->haveLocal ? &s->local : nullptr, &h, payload, length);
}

void ArmPacing(FECSocket* s, double now) {
  if (s->pacingArmed) return;
  // Waits until the credit reaches one datagram, between 1 microsecond and 10 ms. At credit 0.25
  // and a rate of 1000 per second that is 0.75 ms. The floor on the rate avoids a division by
  // zero.
  const double rate = std::max(s->port.pacingRate, 1e-3);
  const double wait = std::min(0.01, std::max(1e-6, (1.0 - s->credit) / rate));
  // The timer holds its own reference, which FECSocketPacingCb gives back.
  FECSocket_AddRef(s);
  s->pacingArmed = true;
  FECHost_AddTimer(s->host, FECSocketPacingCb, s, now + wait);
}

double Clamp(double v, double lo, double hi) {
  return std::min(hi, std::max(lo, v));
}

}  // namespace

bool FECSocketHasOutstanding(const FECSocket* s) {
  return s->sndUna != s->sndNxt;
}

bool FECSocketWindowOpen(FECSocket* s) {
  const uint32_t cwnd = Cwnd(s);
  // Inflight counts datagrams, coded ones included, while the test below counts rows. Both must
  // leave room, and the peer's window limits rows alone.
  if (static_cast<double>(cwnd) <= s->inflight) return false;
  const uint32_t next = Outstanding(s) + 1;
  return next <= std::min(s->peerWnd, s->options.maxWindowSize) && next <= cwnd;
}

bool FECSocketNeedRepair(FECSocket* s, uint32_t extra) {
  if (!FECSocketHasOutstanding(s)) return false;
  const double p = FECSocketLossRate(s);
  const double n = s->inflight;
  const double m = FECSeqDiff(s->sndNxt, s->peerHolds);
  // Expected losses are the mean plus one standard deviation, rounded down. With n = 20 and p =
  // 0.1 that is floor(2 + 1.34) = 3, so 17 should arrive: repair is needed if the peer lacks 18
  // rows, but at 17 only when extra is 1.
  return n - std::floor(n * p + std::sqrt(n * p * (1 - p))) < m + extra;
}

bool FECSocketSendSourceRow(FECSocket* s) {
  if (s->sendMatrix == nullptr || !FECSocketWindowOpen(s)) return false;
  uint32_t length = 0;
  const uint8_t* row = FECSendMatrix_GetRow(s->sendMatrix, Outstanding(s), &length);
  // No finished row is left, so staged bytes are now cut, even into a short row. Leaving this
  // until a row is due lets small writes share one. The second lookup still fails if nothing was
  // staged or the matrix is full.
  if (row == nullptr) {
    if (FECSendMatrix_MoveStaged(s->sendMatrix) && s->writableCb != nullptr) {
      s->writableCb(s, s->clientData);
    }
    row = FECSendMatrix_GetRow(s->sendMatrix, Outstanding(s), &length);
    if (row == nullptr) return false;
  }
  if (!SendRow(s, s->sndNxt, 1, Outstanding(s), 0, row, length)) return false;
  const double now = FECSocketNow(s);
  ++s->lastPktNum;
  // A datagram over 100 bytes short of the maximum shows that the application, not the path, set
  // the rate. The mark must come after the packet number advances and before RecordSent, which
  // copies it into the record.
  if (length + kFECOverhead + 100 < s->options.maxLowLevelPacketSize) MarkAppLimited(s);
  ++s->sentSource;
  s->sndNxt = FECSeqAdd(s->sndNxt, 1);
  RecordSent(s, length + kFECOverhead, now);
  return true;
}

bool FECSocketSendCodedRow(FECSocket* s) {
  // The peer's window is not checked, because a coded row covers rows already sent and adds no new
  // sequence number.
  if (s->sendMatrix == nullptr || static_cast<double>(Cwnd(s)) <= s->inflight) return false;
  const uint32_t count = Outstanding(s);
  if (count == 0 || count > FECSendMatrix_RowCount(s->sendMatrix)) return false;
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
  uint32_t mode = s->peerMode;
  // The seed must equal the packet number SendRow puts in the header, as the receiver derives the
  // coefficients from it. Nothing may advance lastPktNum between the two calls.
  if (!FECSendMatrix_MakeCodedRow(s->sendMatrix, count, s->lastPktNum + 1, &payload, &length,
                                  &mode)) {
    return false;
  }
  const bool sent = SendRow(s, s->sndUna, count, 0, mode, payload, length);
  // The payload points into the temporary row, so it is dropped after the transmit, and on failure
  // too: the next append or coded row VERIFYs that none is left.
  FECSendMatrix_DropTempRow(s->sendMatrix);
  if (!sent) return false;
  const double now = FECSocketNow(s);
  ++s->lastPktNum;
  if (length + kFECOverhead + 100 < s->options.maxLowLevelPacketSize) MarkAppLimited(s);
  ++s->sentCoded;
  RecordSent(s, length + kFECOverhead, now);
  return true;
}

bool FECSocketSendFin(FECSocket* s) {
  if (s->sendMatrix == nullptr) return false;
  // The FIN takes an empty row of its own, and so a sequence number, once all data is
  // acknowledged. finSent is set when the row is appended; if the transmit then fails, a later
  // call sends the same row without appending another.
  if (!s->finSent && !FECSocketHasOutstanding(s) && FECSocketWindowOpen(s) && !Waiting(s) &&
      FECSendMatrix_AppendEmptyRow(s->sendMatrix)) {
    s->finSent = true;
    s->finSeq = FECSeqAdd(s->sndNxt, 1);
  }
  return s->finSent && FECSocketSendSourceRow(s);
}

void FECSocketQueueFin(FECSocket* s) {
  FECSocketSendFin(s);
}

void FECSocketSendAckOrRow(FECSocket* s) {
  // A source row carries the ACK flag itself, so a separate control packet goes out just when no
  // row can.
  if (!FECSocketSendSourceRow(s)) FECSocketSendCtl(s, s->sndNxt, s->rcvNxt, kFECFlagACK);
}

int FECSocketDoSend(FECSocket* s, const uint8_t* bytes, size_t length) {
  if (s->sendMatrix == nullptr) {
    FECSocketSetError(s, kyx::platform::kSocketNotConnected);
    return -1;
  }
  if (s->sendShut) {
    FECSocketSetError(s, kyx::platform::kSocketBadHandle);
    return -1;
  }
  // Returns before the append, whose result of 0 would be reported as would-block.
  if (length == 0) return 0;
  const size_t taken = FECSendMatrix_Append(s->sendMatrix, bytes, length);
  if (taken == 0) {
    FECSocketSetError(s, kyx::platform::kSocketWouldBlock);
    return -1;
  }
  // An armed pacing timer will run the scheduler anyway, and sending now would get ahead of the
  // pace.
  if (!s->pacingArmed) FECSocketSchedule(s, FECSocketNow(s));
  return static_cast<int>(std::min<size_t>(taken, 0x7fffffff));
}

void FECSocketSchedule(FECSocket* s, double now) {
  if (s->sendMatrix == nullptr) return;
  FECSocketSyncPort(s);
  // 1. Credit.
  if (s->inflight == 0) s->credit = 1.0;
  // Credit is counted in datagrams. A clock that steps back adds nothing, and the cap below keeps
  // a long pause from turning into a burst beyond burstLimit.
  s->credit += std::max(0.0, now - s->lastCreditTime) * s->port.pacingRate;
  s->credit = std::min(s->credit, std::max(1.0, s->port.burstLimit));
  s->lastCreditTime = now;
  // A credit a rounding error short of a whole datagram counts as one:
  // otherwise the pacing timer would wait for it without end.
  const int budget = static_cast<int>(s->credit + 1e-9);
  // 2. Send loop.
  int sent = 0;
  double bytes = 0;
  while (sent < budget) {
    if (static_cast<double>(Cwnd(s)) <= s->inflight) break;
    const double before = s->bytesSent;
    bool ok;
    // Repair of what the peer lacks comes before new data. If a waiting source row cannot go, for
    // instance because the peer's window is full, a coded row may use the turn. With no data
    // waiting, a long lossy path gets one spare coded row ahead of need, which can save a round
    // trip.
    if (FECSocketNeedRepair(s, 0)) {
      ok = FECSocketSendCodedRow(s);
    } else if (Waiting(s)) {
      ok = FECSocketSendSourceRow(s) || (FECSocketNeedRepair(s, 1) && FECSocketSendCodedRow(s));
    } else if (s->rttMs > 100 && FECSocketLossRate(s) > 0.02 && FECSocketNeedRepair(s, 1)) {
      ok = FECSocketSendCodedRow(s);
    } else if (s->state == FEC_LAST_ACK || s->state == FEC_FIN_WAIT_1) {
      if (FECSocketSendFin(s)) {
        ++sent;
        bytes += s->bytesSent - before;
      }
      break;
    } else {
      break;
    }
    if (!ok) break;
    ++sent;
    bytes += s->bytesSent - before;
  }
  // 3.
  s->credit -= bytes / s->options.maxLowLevelPacketSize;
  // 4.
  if (sent == 0 && budget >= 1 && static_cast<double>(Cwnd(s)) <= s->inflight) {
    s->cwndLimitedMark = true;
    s->cwndLimitedPkt = s->lastPktNum;
  }
  // 5.
  bool pacing;
  if (!Waiting(s) && !FECSocketNeedRepair(s, 0)) {
    if (sent < budget) {
      MarkAppLimited(s);
      // Unused credit is not saved while there is nothing to send, so the next write starts with
      // one datagram rather than a burst.
      s->credit = std::min(s->credit, 1.0);
    }
    pacing = sent > 0;
  } else {
    // With work left but a closed window and nothing sent, no timer is armed: it would fire again
    // and again without being able to send.
    pacing = FECSocketWindowOpen(s) || sent > 0;
  }
  // 6. Acknowledgements.
  if (sent > 0) {
    // The rows just sent carried the acknowledgement, so none is owed any more.
    s->ackPending = s->dataRcvd = false;
    FECSocketArmRexmit(s, s->rtoMs / 1000.0);
  } else if (s->ackPending) {
    // If no data arrived and rows are waiting, the acknowledgement is left for the next row to
    // carry.
    if (s->dataRcvd || !Waiting(s)) {
      if (FECSocketSendCtl(s, s->sndNxt, s->rcvNxt, kFECFlagACK))
        s->ackPending = s->dataRcvd = false;
    }
    FECSocketArmAckTimer(s, 0.05);
  }
  if (s->ackPending || s->dataRcvd || sent > 0) {
    // A quarter of the RTT plus four variations, from 50 ms to 1 s. An RTT of 400 ms with a
    // variation of 100 ms gives 200 ms.
    FECSocketArmAckTimer(s, Clamp((s->rttMs + 4.0 * s->rttVarMs) / 4.0, 50, 1000) / 1000.0);
  }
  // 7. Pacing.
  if (pacing) ArmPacing(s, now);
}

void FECSocketPacingCb(void* clientData) {
  auto* s = static_cast<FECSocket*>(clientData);
  {
    FECSocketScope scope(s);
    // Cleared before scheduling, so that FECSocketSchedule can arm the next timer with a fresh
    // reference. The old one is released after the scope has ended, since that may free the socket
    // the scope still uses.
    s->pacingArmed = false;
    if (s->state >= FEC_ESTABLISHED && s->state <= FEC_TIME_WAIT) {
      FECSocketSchedule(s, FECSocketNow(s));
    }
  }
  FECSocket_Release(s);  // the timer's
}

void FECSocketStartLossRound(FECSocket* s, double now) {
  // Each call renews the start time, which keeps a running round alive, but the end packet and
  // tallies are set for a new round alone.
  s->lossRoundStart = now;
  if (!s->lossRoundMark) {
    s->lossRoundMark = true;
    s->lossRoundEnd = s->lastPktNum;
    s->lossRoundRcvd = s->lossRoundLost = 0;
  }
}

void FECSocketOnAck(FECSocket* s, const FECHeader* h, double now) {
  // 1.
  const double newlyRcvd =
      std::max(0, static_cast<int>(FECRcvCountDiff(h->rcvCount, s->lastEchoCount)));
  const uint64_t carryAtStart = s->lostCarry;
  // 2. RTT and rate sample.
  double rttSample = 0;
  FECRateSample sample{};
  FECSentRecord* r = Find(s, h->echoPktNum);
  // A repeated echo that brings no new count is skipped, as its delay would say nothing about the
  // path.
  if (r != nullptr && (newlyRcvd > 0 || !r->acked)) {
    r->acked = true;
    rttSample = std::max(1e-6, now - r->sentTime - h->ackDelayMs / 1000.0);
    if (r->prevAckedPkt != 0) {
      const double delivered = static_cast<double>(FECPktDiff(r->pktNum, r->prevAckedPkt));
      const double deliveredBytes = r->sentBytes - r->prevSentBytes;
      // The longer of the sending and acknowledging spans is used, so bunched acknowledgements do
      // not inflate the rate. For 12000 bytes sent in 10 ms and acknowledged over 20 ms, with 8 of
      // 10 datagrams received, the send rate is 600000 bytes/s and the delivery rate 480000.
      const double interval = std::max(r->sentTime - r->firstSentTime, now - r->prevAckTime);
      const double rcvd = FECRcvCountDiff(h->rcvCount, r->prevRcvCount);
      // A zero interval would give infinite rates: no sample then.
      if (delivered > 0 && interval > 0) {
        const double share = std::min(1.0, rcvd / delivered);
        sample.valid = true;
        sample.priorPktNum = r->prevAckedPkt;
        sample.pktNum = r->pktNum;
        sample.delivered = delivered;
        sample.deliveredBytes = deliveredBytes;
        sample.interval = interval;
        sample.sendRate = deliveredBytes / interval;
        sample.deliveryRate = share * deliveredBytes / interval;
        sample.rtt = rttSample;
        sample.appLimited = r->appLimited;
        sample.cwndLimited = r->cwndLimited;
        sample.lossRound = r->lossRound;
        // Within a loss round the verdict comes from the round's tallies in step 4 instead.
        if (delivered > 4 && delivered - rcvd > 1 && !r->lossRound) {
          sample.lossSignificant =
              FECLossIsSignificant(FECSocketLossRate(s), static_cast<uint32_t>(delivered),
                                   static_cast<uint32_t>(std::max(0.0, rcvd)));
        }
      }
    }
    // Datagrams sent from now on measure their rates from this acknowledgement; RecordSent copies
    // the snapshot into them.
    s->snapValid = true;
    s->snapSentTime = r->sentTime;
    s->snapSentBytes = r->sentBytes;
    s->snapPktNum = r->pktNum;
    s->snapAckTime = now;
    s->snapRcvCount = h->rcvCount;
    // The mark ends once a datagram sent after the limited one is echoed.
    if (s->appLimitedMark && FECPktDiff(s->appLimitedPkt, r->pktNum) < 0) {
      s->appLimitedMark = false;
      s->port.appLimited = false;
    }
    if (s->cwndLimitedMark && FECPktDiff(s->cwndLimitedPkt, r->pktNum) < 0) {
      s->cwndLimitedMark = false;
    }
  }
  // 3. Loss scan.
  double countedRcvd = 0, declaredLost = 0;
  const bool recentRound = s->lossRoundMark && now - s->lossRoundStart < 5.0;
  const double young = s->srtt + 3 * s->rttvar;
  while (!s->ring.empty() && FECPktDiff(s->lossScanNext, h->echoPktNum) <= 0 &&
         FECPktDiff(s->lossScanNext, s->lastPktNum) <= 0) {
    FECSentRecord* rec = Find(s, s->lossScanNext);
    if (rec != nullptr && !rec->done) {
      // The count says how many arrived, not which, so the oldest open records are taken as
      // received and the rest up to the echo as lost. With the scan at 5, echo 9 and 3 new
      // receipts, 5 to 7 are received and 8 and 9 lost.
      if (countedRcvd < newlyRcvd) {
        rec->done = true;
        ++countedRcvd;
        SetInflight(s, s->inflight - 1);
      } else {
        // In a recent loss round a young datagram may just be late, so the scan stops here and
        // resumes from it on a later call.
        if (recentRound && now - rec->sentTime <= young) break;
        rec->done = true;
        ++declaredLost;
        SetInflight(s, s->inflight - 1);
      }
    }
    ++s->lossScanNext;
  }
  // 4. Loss round.
  if (s->lossRoundMark) {
    s->lossRoundRcvd += countedRcvd;
    s->lossRoundLost += declaredLost;
    // The round ends when the scan has passed its last packet, and waits for a valid sample
    // because the verdict travels in it. It then rolls over to the packets sent since, unless it
    // was last renewed 5 seconds ago or more.
    if (sample.valid && FECPktDiff(s->lossScanNext, s->lossRoundEnd) > 0) {
      if (s->lossRoundRcvd > 4 && s->lossRoundLost > 1) {
        sample.lossSignificant = FECLossIsSignificant(
            FECSocketLossRate(s), static_cast<uint32_t>(s->lossRoundRcvd + s->lossRoundLost),
            static_cast<uint32_t>(s->lossRoundRcvd));
      }
      s->lossRoundEnd = s->lastPktNum;
      s->lossRoundRcvd = s->lossRoundLost = 0;
      s->lossRoundMark = now - s->lossRoundStart < 5.0;
    }
  }
  // 5. Records older than the sample's start are of no further use.
  if (sample.valid) {
    while (FECPktDiff(s->freeNext, sample.priorPktNum) < 0) {
      FECSentRecord* rec = Find(s, s->freeNext);
      if (rec != nullptr) {
        if (!rec->done) {
          ++s->lostCarry;
          SetInflight(s, s->inflight - 1);
        }
        rec->used = false;
      }
      ++s->freeNext;
    }
  }
  // 6. Records dropped before they were done count as lost once.
  (void)carryAtStart;
  // Receipts beyond the open records belong to datagrams already given up, so they offset the
  // carried losses. With 5 new receipts, 3 matched and a carry of 4, the loss is 0 - 2 + 4 = 2.
  double lost = declaredLost - (newlyRcvd - countedRcvd) + static_cast<double>(s->lostCarry);
  lost = std::max(0.0, lost);
  s->lostCarry = 0;

  FECSocketSyncPort(s);
  if (s->port.cc != nullptr) {
    s->port.cc->onAck(&s->port, newlyRcvd, lost, h, sample.valid ? &sample : nullptr, now);
  }
  s->lossLost += lost;
  s->lossRcvd += newlyRcvd;
  const double total = s->lossLost + s->lossRcvd;
  // Scaling both tallies keeps the loss rate as it is but lets newer events weigh more. The
  // minimum total stops a small history from shrinking further.
  if (now - s->lastDecay > 0.5 && now - s->lastDecay > 10.0 * s->rttMs / 1000.0 &&
      total > 10.0 * Cwnd(s) && total >= 201) {
    s->lossLost *= 0.75;
    s->lossRcvd *= 0.75;
    s->lastDecay = now;
  }

  // RTT estimate.
  const bool echoNewer = FECPktDiff(h->echoPktNum, s->echoHigh) > 0;
  const bool countNewer = FECRcvCountDiff(h->rcvCount, s->lastEchoCount) > 0;
  // Both the echo and the count must advance, so reordered or repeated acknowledgements cannot
  // disturb the estimate.
  if (echoNewer && countNewer && rttSample > 0) {
    if (!s->haveRtt) {
      s->srtt = rttSample;
      s->rttvar = rttSample / 4;
      s->haveRtt = true;
    } else {
      // The gain falls as the window grows, since a larger window gives more samples per round
      // trip: 0.05 for a window of 10, 0.005 for 100. rttvar is updated first because it needs the
      // previous srtt.
      const double a = std::min(0.5 / std::max<uint32_t>(1, Cwnd(s)), 0.05);
      s->rttvar = a * std::fabs(s->srtt - rttSample) + (1 - a) * s->rttvar;
      s->srtt = (1 - 2 * a) * s->srtt + 2 * a * rttSample;
    }
    s->rttMs = std::max(1, static_cast<int>(s->srtt * 1000));
    s->rttVarMs = static_cast<int>(s->rttvar * 1000);
    // An RTT of 800 ms with a variation of 200 ms gives 1.25 * 1600 = 2000 ms; short paths end up
    // at the 1000 ms floor.
    s->rtoMs = static_cast<int>(Clamp(1.25 * (s->rttMs + 4.0 * s->rttVarMs), 1000, 5000));
    FECSocketSyncPort(s);
    if (s->port.cc != nullptr) s->port.cc->onRtt(&s->port, rttSample, now);
  }
  if (echoNewer || countNewer) {
    if (echoNewer) s->echoHigh = h->echoPktNum;
    if (countNewer) {
      s->peerRcvTotal += static_cast<uint64_t>(FECRcvCountDiff(h->rcvCount, s->lastEchoCount));
      s->lastEchoCount = h->rcvCount;
    }
    // Either kind of progress restarts the retransmission timer and its count.
    FECSocketArmRexmit(s, s->rtoMs / 1000.0);
    s->rexmitCount = 0;
  }
}

// Gives up datagrams by age, without an acknowledgement. It moves the same lossScanNext as
// FECSocketOnAck, so no record is declared lost twice. Records are in sending order, hence the
// stop at the first young one, and the controller hears of one loss event however many were lost.
void FECSocketDetectLostByTime(FECSocket* s, double now) {
  const double age = (3.0 * s->rttVarMs + s->rttMs) / 1000.0;
  double lost = 0;
  while (!s->ring.empty() && FECPktDiff(s->lossScanNext, s->lastPktNum) <= 0) {
    FECSentRecord* rec = Find(s, s->lossScanNext);
    if (rec != nullptr && !rec->done) {
      if (now - rec->sentTime <= age) break;
      rec->done = true;
      ++lost;
      SetInflight(s, s->inflight - 1);
    }
    ++s->lossScanNext;
  }
  s->lossLost += lost;
  if (lost > 0 && s->port.cc != nullptr) {
    FECSocketSyncPort(s);
    s->port.cc->onLoss(&s->port, now);
  }
}

// Afterwards Find returns null and both loss scans end at once. RecordSent must not run until the
// ring has slots again.
void FECSocketFreeRecords(FECSocket* s) {
  s->ring.clear();
  s->ring.shrink_to_fit();
  SetInflight(s, 0);
  s->lostCarry = 0;
}
