/*
 * Keeps a window, pacing rate and burst that never change after creation and counts the events the
 * port reports. The state hangs off the port's ccState and the table functions reach it by a plain
 * cast, so FixedCcCreate must come first and the free slot last.
 */
#include "lib/udpfec/testing/fixed_cc.h"

#include <new>

#include "lib/misc/log_hooks.h"

namespace kyx::testing {

namespace {

struct FixedCc {
  uint32_t cwnd;
  double pacingRate;
  double burst;
  FixedCcCounts counts;
};

FixedCc* Of(FECCcPort* port) {
  return static_cast<FixedCc*>(port->ccState);
}

// Overwrites whatever the port holds. It runs at creation and at each acknowledgement, so a change
// made elsewhere lasts until the next one.
void Apply(FECCcPort* port) {
  port->pacingRate = Of(port)->pacingRate;
  port->burstLimit = Of(port)->burst;
}

void OnAck(FECCcPort* port, double, double, const FECHeader*, const FECRateSample*, double) {
  ++Of(port)->counts.acks;
  Apply(port);
}
void OnLoss(FECCcPort* port, double) {
  ++Of(port)->counts.losses;
}
bool OnRto(FECCcPort* port, double) {
  ++Of(port)->counts.rtos;
  return true;
}
uint32_t GetCwnd(FECCcPort* port) {
  return Of(port)->cwnd;
}
double GetBandwidth(FECCcPort* port) {
  return Of(port)->pacingRate * port->maxLowLevelPacketSize;
}
void Log(FECCcPort* port) {
  TOVA_Log("socket %d cc: fixed cwnd %u pacing %.1f\n", port->serial, Of(port)->cwnd,
           Of(port)->pacingRate);
}
void OnRtt(FECCcPort* port, double sample, double) {
  ++Of(port)->counts.rtts;
  Of(port)->counts.lastRtt = sample;
}
void Nothing(FECCcPort*) {}
void OnSend(FECCcPort* port, double bytes, double) {
  ++Of(port)->counts.sends;
  Of(port)->counts.bytesSent += bytes;
}
void Free(FECCcPort* port) {
  delete Of(port);
  port->ccState = nullptr;
}

// Filled by position, so the order must follow FECCongestionOps. GetCwnd fills both window slots,
// and Nothing the two events that are not counted.
const FECCongestionOps kFixedOps = {OnAck, OnLoss, OnRto,   GetCwnd, GetBandwidth, GetCwnd,
                                    Log,   OnRtt,  Nothing, Nothing, OnSend,       Free};

}  // namespace

bool FixedCcCreate(FECCcPort* port, uint32_t cwnd, double pacingRate, double burst) {
  auto* f = new (std::nothrow) FixedCc{cwnd, pacingRate, burst, {}};
  if (f == nullptr) return false;
  port->ccState = f;
  port->cc = &kFixedOps;
  Apply(port);
  return true;
}

const FixedCcCounts& FixedCcCountsOf(const FECCcPort* port) {
  return static_cast<const FixedCc*>(port->ccState)->counts;
}

}  // namespace kyx::testing
