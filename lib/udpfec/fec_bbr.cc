/*
 * Estimates a path's bandwidth and minimum RTT and turns them into a window in datagrams and a
 * pacing rate. BBRCreate hangs the state on the port and installs kBBROps, through which the
 * port's events arrive. OnSend and OnRtt mostly record measurements, while OnAck feeds the rate
 * filters, closes rounds, steps the mode and finishes with UpdateControl. Startup leads through
 * drain to the PROBE_BW gain cycle, with detours to PROBE_RTT when inflight has not dipped low
 * enough and to REPROBE after 8 seconds without a bandwidth sample.
 */
#include "lib/udpfec/fec_bbr.h"

#include <algorithm>
#include <new>

#include "lib/misc/log_hooks.h"
#include "lib/udpfec/fec_coef.h"

namespace {

constexpr double kHighGain = 2.885;
constexpr double kDrainGain = 1 / 2.885;
constexpr double kMinCwnd = 2.0;
constexpr double kMaxCwnd = 2048.0;  // the ring of sent-datagram records
constexpr double kMinFloor = 7000.0;

// The mode is passed by value, so a caller may pass b->previousMode to go back: it is read before
// the history shifts.
void SetMode(BBRState* b, int mode) {
  b->olderMode = b->previousMode;
  b->previousMode = b->mode;
  b->mode = mode;
}

void ResetMaxFilters(BBRState* b, double value) {
  b->maxBw.Reset(value, b->roundCount);
  b->maxDelivery.Reset(value, b->roundCount);
  b->maxSendRate.Reset(value, b->roundCount);
}

// Lowest rate a cut may leave, in bytes per second: two datagrams per minimum RTT, but at least
// 7000. With 1000-byte datagrams, 0.1 s gives 20000, while 0.5 s gives 4000 and so 7000.
double RateFloor(const BBRState* b) {
  return std::max(kMinFloor, 2 * b->packetSize / std::max(1e-6, b->minRtt.Best()));
}

// roundNo advances at most once per round and only in rounds that qualify, unlike roundCount,
// which stamps the maximum filters. The three-round plateau test in NewRound counts roundNo, so
// rounds that offered too little do not end startup.
void CountRound(BBRState* b) {
  if (!b->round.counted) {
    ++b->roundNo;
    b->round.counted = true;
  }
}

// Recomputes all outputs from the filters and the mode, so callers run it after changing either.
// With 1000-byte datagrams, 0.1 s and 100000 B/s, bdp is 10 and the PROBE_BW target is 2 * 10 + 2
// = 22.
void UpdateControl(BBRState* b, FECCcPort* port, double acked) {
  const double rtt = std::max(1e-6, b->minRtt.Best());
  const double bw = std::max(b->packetSize / rtt, std::max(2000.0, b->maxBw.Best()));
  b->bdp = std::max(2.0, bw * rtt / b->packetSize);
  switch (b->mode) {
    case BBR_STARTUP:
      b->cwndGain = kHighGain;
      b->pacingGain = kHighGain;
      break;
    case BBR_DRAIN:
      b->cwndGain = kHighGain;
      b->pacingGain = kDrainGain;
      break;
    case BBR_PROBE_BW:
      b->cwndGain = 2.0;
      b->pacingGain = b->cycleGain;
      break;
    case BBR_PROBE_RTT:
      b->cwndGain = b->pacingGain = 1 / b->probeRttDiv;
      break;
    case BBR_REPROBE:
      b->cwndGain = kHighGain;
      b->pacingGain = b->reprobeGain;
      break;
  }
  b->targetCwnd = std::clamp(b->cwndGain * b->bdp + 2.0, kMinCwnd, kMaxCwnd);
  if (b->cwnd <= b->targetCwnd) {
    b->cwnd = b->targetCwnd;
  } else {
    // The window grows at once but shrinks by half of what was acked: 30 with a target of 22 and 4
    // acked becomes 28. Callers passing 0 leave a larger window as it is.
    b->cwnd = std::max(b->targetCwnd, b->cwnd - 0.5 * acked);
  }
  if (port->inflight > b->targetCwnd) b->pacingGain = std::min(b->pacingGain, 0.75);
  port->burstLimit = 3.0;
  port->pacingRate = bw / b->packetSize * b->pacingGain;
}

void EnterProbeBw(BBRState* b, FECCcPort* port, double now) {
  // Rejecting residue 1 places the 0.75 phase at an index from 1 to 7, where CycleAdvance computes
  // gains. A seed with residue 3 meets it at index 6.
  do {
    FECCoef_Next(kFECCodingField, &b->phaseSeed);
  } while (b->phaseSeed % 8 == 1);
  b->cycleStart = now;
  b->cycleIndex = 0;
  b->cycleStartPkt = port->lastPktNum;
  // Restarting a cycle must not overwrite the mode history with PROBE_BW itself.
  if (b->mode != BBR_PROBE_BW) SetMode(b, BBR_PROBE_BW);
}

void EnterProbeRtt(BBRState* b, double now) {
  SetMode(b, BBR_PROBE_RTT);
  b->probeRttEnd = now + 0.1;
}

// If inflight never dipped to a fraction of the bdp, the minimum RTT may include queueing delay.
// With bdp 10 and divisor 2, a minimum of 6 starts a probe and 5 does not.
void RttProbeCheck(BBRState* b, double now) {
  if (b->minInflight.Best() > std::max(2.0, b->bdp / b->probeRttDiv)) EnterProbeRtt(b, now);
}

void NewRound(BBRState* b, double now) {
  b->roundCount += 1;
  b->previousRound = b->round;
  // Zero sent makes OnSend fix a new end packet, and keeps OnAck from closing the round before
  // anything is sent.
  b->round = BBRRound{b->mode, false, 0, 0};
  // Only growth above 25% restarts the plateau count: from 7000, the maximum must pass 8750.
  if (b->maxBw.Best() > 1.25 * b->fullBw) {
    b->fullBwRound = b->roundNo;
    b->fullBw = b->maxBw.Best();
    b->fullBwSendRate = b->maxSendRate.Best();
  }
  if (b->mode == BBR_STARTUP) {
    if (b->roundNo >= b->fullBwRound + 3) {
      SetMode(b, BBR_DRAIN);
    } else {
      RttProbeCheck(b, now);
    }
  } else if (b->mode == BBR_REPROBE) {
    if (b->roundNo >= b->fullBwRound + 3) {
      b->bwEstimate = b->maxBw.Best();
      // bwEstimate is frozen during REPROBE, so it still holds the rate from before; beating it
      // ends the search early.
      SetMode(b, BBR_DRAIN);
    } else if (b->bwEstimate < b->maxBw.Best()) {
      b->maxBw.Feed(b->bwEstimate, b->roundCount);
      SetMode(b, b->previousMode);
    } else {
      RttProbeCheck(b, now);
    }
  }
}

// Restarts the search from the recently delivered rate when the bandwidth maximum has gone stale.
// The gain aims at the old estimate: 40000 against 20000 now gives 2.0.
void IdleCheck(BBRState* b, FECCcPort* port, double now) {
  if (b->mode != BBR_STARTUP && b->mode != BBR_PROBE_BW && b->mode != BBR_REPROBE) return;
  if (now - b->lastBwSampleTime <= 8.0) return;
  const double bw = std::max(RateFloor(b), b->maxDelivery.Best());
  b->reprobeGain = std::clamp(b->bwEstimate / bw, 1.25, kHighGain);
  ResetMaxFilters(b, bw);
  b->lastBwSampleTime = now;
  b->fullBwRound = b->roundNo;
  b->fullBw = b->fullBwSendRate = bw;
  if (b->mode != BBR_REPROBE) SetMode(b, BBR_REPROBE);
  UpdateControl(b, port, 0);
  // Set directly, because UpdateControl with 0 acked would not lower a larger window.
  b->cwnd = b->targetCwnd;
}

void CycleAdvance(BBRState* b, FECCcPort* port, const FECRateSample* rs, double now) {
  // A phase lasts at least until a packet numbered after its start is sampled, so its gain has had
  // time to show.
  if (FECPktDiff(rs->pktNum, b->cycleStartPkt) <= 0) return;
  if (b->cycleGain > 1 && !rs->lossSignificant) {
    // Probing above 1 goes on while the RTT stays low and inflight is short of the goal. Variance
    // 5 ms and minimum 50 ms give t = 0.08, so up to 0.1 s counts as low; the 10 ms margin matters
    // only for t below 0.04.
    const double t = port->rttVarMs / 1000.0 + b->minRtt.Best() + 0.025;
    const bool rttLow = b->lastRtt <= 1.25 * t || b->lastRtt <= t + 0.01;
    if (rttLow && port->inflight + 1 < std::max(2.0, b->bdp * b->pacingGain)) return;
  }
  if (++b->cycleIndex >= 8) {
    if (b->minInflight.Best() <= std::max(2.0, b->bdp / b->probeRttDiv)) {
      EnterProbeBw(b, port, now);
    } else {
      EnterProbeRtt(b, now);
    }
    UpdateControl(b, port, 0);
    return;
  }
  b->cycleStart = now;
  b->cycleStartPkt = port->lastPktNum;
  const uint32_t p = (b->phaseSeed + b->cycleIndex) % 8;
  if (p == 0) {
    // A loss rate of 1 (or more) would divide by zero: the gain is capped.
    const double loss = std::clamp(port->lossRate, 0.0, 1.0);
    // The gain makes up for lost datagrams: a loss of 0.2 gives 1.25 / 0.8 = 1.5625.
    b->cycleGain = loss >= 1.0 ? kHighGain : std::min(1.25 / (1 - loss), kHighGain);
  } else if (p == 1) {
    b->cycleGain = 0.75;
  } else {
    b->cycleGain = 1.0;
  }
}

void OnAck(FECCcPort* port, double newlyRcvd, double, const FECHeader* header,
           const FECRateSample* rs, double now) {
  BBRState* b = BBRStateOf(port);
  b->minInflight.Feed(port->inflight, now);
  const FECRateSample* sample = rs != nullptr && rs->valid ? rs : nullptr;
  if (sample != nullptr) {
    // The cap ends once a sample's starting point lies past the packet that was last when the loss
    // was seen. Until then the bandwidth and send-rate maxima are not fed, rounds stay open and
    // further loss cuts nothing.
    if (b->lossCap && FECPktDiff(b->lossCapEndPkt, sample->priorPktNum) < 0) b->lossCap = false;
    if (sample->lossSignificant && !b->lossCap) {
      const double v = std::max({RateFloor(b), sample->deliveryRate, 0.5 * b->maxBw.Best()});
      ResetMaxFilters(b, v);
      b->lossCap = true;
      b->lossCapEndPkt = port->lastPktNum;
      CountRound(b);
    }
    if (!b->lossCap) {
      const bool windowFull =
          sample->cwndLimited && sample->deliveredBytes > 0.8 * b->packetSize * sample->delivered;
      // A window-full sample is fed too: the windowed maximum ages only by
      // what it is fed, and a sender held by its window after the path
      // slowed down sends nothing else, so its estimate would keep the old
      // rate for ever (and the queue full).
      if (!sample->appLimited || sample->deliveryRate >= b->maxBw.Best() ||
          sample->sendRate >= 1.1 * b->maxBw.Best()) {
        b->maxBw.Feed(sample->deliveryRate, b->roundCount);
        b->lastBwSampleTime = now;
      }
      if ((!sample->appLimited || windowFull || sample->sendRate > b->maxSendRate.Best()) &&
          sample->sendRate > 0) {
        b->maxSendRate.Feed(sample->sendRate, b->roundCount);
      }
      // The round counts only if the sender offered more than at the last bandwidth growth;
      // otherwise a flat maximum proves nothing about the path.
      if ((!sample->appLimited || windowFull || sample->sendRate > 1.3 * b->fullBwSendRate) &&
          sample->sendRate > b->fullBwSendRate) {
        CountRound(b);
      }
    }
    // Fed even under the loss cap or when application-limited, so IdleCheck and OnRto have a
    // recent rate to fall back on.
    b->maxDelivery.Feed(sample->deliveryRate, b->roundCount);
    if (b->mode != BBR_PROBE_RTT && b->mode != BBR_REPROBE) b->bwEstimate = b->maxBw.Best();
    if (sample->appLimited) IdleCheck(b, port, now);
  }
  if (!b->lossCap && b->round.sent > 0 && header != nullptr &&
      FECPktDiff(header->echoPktNum, b->round.endPkt) >= 0) {
    NewRound(b, now);
  }
  switch (b->mode) {
    case BBR_DRAIN:
      // The startup window is about 2.885 times the bdp, so this waits until inflight is near one
      // bdp.
      if (port->inflight <= b->cwnd / kHighGain) {
        EnterProbeBw(b, port, now);
        UpdateControl(b, port, 0);
      }
      break;
    case BBR_PROBE_BW:
      if (sample != nullptr) CycleAdvance(b, port, sample, now);
      break;
    case BBR_PROBE_RTT:
      // If the 32-second minimum RTT is clearly lower than the 8-second one, the queue did not
      // empty and the next probe goes deeper. For 50 and 60 ms, 0.0545 < 0.060 doubles the
      // divisor.
      if (b->bdp >= b->minInflight.Best() && now > b->probeRttEnd) {
        b->probeRttDiv =
            1.03 * b->minRtt32.Best() + 0.003 < b->minRtt.Best() ? b->probeRttDiv * 2 : 2.0;
        SetMode(b, b->previousMode);
      }
      break;
    default:
      break;
  }
  UpdateControl(b, port, newlyRcvd);
}

// Halves the bandwidth maximum once per loss episode, subject to the floor, and enters PROBE_BW
// from whatever mode was active. The estimate is read after the reset so that it takes the cut
// value.
void OnLoss(FECCcPort* port, double now) {
  BBRState* b = BBRStateOf(port);
  if (b->lossCap) return;
  b->lossCap = true;
  b->lossCapEndPkt = port->lastPktNum;
  ResetMaxFilters(b, std::max(RateFloor(b), 0.5 * b->maxBw.Best()));
  b->minInflight.Feed(port->inflight, now);
  b->bwEstimate = b->maxBw.Best();
  b->lastBwSampleTime = now;
  EnterProbeBw(b, port, now);
  UpdateControl(b, port, 0);
}

bool OnRto(FECCcPort* port, double now) {
  BBRState* b = BBRStateOf(port);
  const double floor = RateFloor(b);
  // Taken before IdleCheck, which may reset maxDelivery.
  const double best = std::max(floor, 0.9 * b->maxDelivery.Best());
  const bool keep = best > floor;
  if (now - b->lastRtoTime > 1.0) {
    // Without acks no round ends, so the timeout itself ages the maximum filters, at most once a
    // second.
    b->roundCount += 1;
    IdleCheck(b, port, now);
    if (b->mode == BBR_REPROBE) {
      ResetMaxFilters(b, best);
      UpdateControl(b, port, 0);
      b->cwnd = b->targetCwnd;
    }
    b->lastRtoTime = now;
  }
  return keep;
}

uint32_t GetCwnd(FECCcPort* port) {
  return static_cast<uint32_t>(BBRStateOf(port)->cwnd);
}

double GetBandwidth(FECCcPort* port) {
  const BBRState* b = BBRStateOf(port);
  return b->mode == BBR_STARTUP ? b->bwEstimate * 1.25 : b->bwEstimate;
}

void Log(FECCcPort* port) {
  const BBRState* b = BBRStateOf(port);
  TOVA_Log("socket %d cc: mode %d mnr %.3f/%.3f mnp %.1f mxb %.1f/%.1f/%.1f b %.1f g %.2f\n",
           port->serial, b->mode, b->minRtt.Best() * 1000, b->minRtt32.Best() * 1000,
           b->minInflight.Best(), b->maxBw.Best() * 8 / 1000, b->maxDelivery.Best() * 8 / 1000,
           b->bwEstimate * 8 / 1000, b->bdp, b->pacingGain);
}

void OnRtt(FECCcPort* port, double sample, double now) {
  BBRState* b = BBRStateOf(port);
  b->lastRtt = sample;
  b->minRtt.Feed(sample, now);
  // Samples with more than two datagrams in flight may contain queueing delay, so they count here
  // only when they match or lower the minimum.
  if (port->inflight <= 2 || sample <= b->minRtt32.Best()) b->minRtt32.Feed(sample, now);
}

void Nothing(FECCcPort*) {}

void OnSend(FECCcPort* port, double, double now) {
  BBRState* b = BBRStateOf(port);
  // Sending is held back on purpose here, so the resulting rates must not pass for the path's
  // limit.
  if (b->mode == BBR_PROBE_RTT) port->appLimited = true;
  if (b->round.sent == 0) b->round.endPkt = port->lastPktNum;
  ++b->round.sent;
  b->minInflight.Feed(port->inflight, now);
}

void Free(FECCcPort* port) {
  delete BBRStateOf(port);
  port->ccState = nullptr;
}

}  // namespace

// The initializers are positional and must keep the order of the struct's fields; GetCwnd fills
// two slots.
const FECCongestionOps kBBROps = {OnAck, OnLoss, OnRto,   GetCwnd, GetBandwidth, GetCwnd,
                                  Log,   OnRtt,  Nothing, Nothing, OnSend,       Free};

// Returns false with the port untouched if allocation fails. The datagram size must be nonzero,
// since UpdateControl divides by it.
bool BBRCreate(FECCcPort* port, double now) {
  auto* b = new (std::nothrow) BBRState{};
  if (b == nullptr) return false;
  b->packetSize = port->maxLowLevelPacketSize;
  b->mode = b->previousMode = b->olderMode = BBR_STARTUP;
  b->minRtt = FECMinFilter(8.0, 1.0, now - 8);
  b->minRtt32 = FECMinFilter(32.0, 1.0, now - 32);
  b->minInflight = FECMinFilter(8.0, 100.0, now);
  b->roundCount = 0;
  b->maxBw = FECMaxFilter(8.0, 500.0, 0);
  b->maxDelivery = FECMaxFilter(8.0, 500.0, 0);
  b->maxSendRate = FECMaxFilter(8.0, 500.0, 0);
  b->bwEstimate = 7000.0;
  b->fullBw = b->fullBwSendRate = 7000.0;
  b->cycleGain = 1.0;
  b->cycleStartPkt = port->lastPktNum;
  b->phaseSeed = 0;
  b->probeRttDiv = 2.0;
  b->reprobeGain = 1.25;
  b->lastBwSampleTime = now;
  b->lastRtoTime = 0;
  b->lastRtt = 1.0;
  port->ccState = b;
  port->cc = &kBBROps;
  // The control values (pacing from the 2000 B/s floor) are computed once;
  // the window itself starts at 2 datagrams.
  b->cwnd = kMinCwnd;
  UpdateControl(b, port, 0);
  b->cwnd = b->targetCwnd = kMinCwnd;
  return true;
}
