// BBR congestion control for FEC sockets: delivery-rate samples and the
// minimum RTT set the congestion window and the pacing rate, with a loss
// cap, a re-probe after 8 s without a bandwidth sample and a randomised
// eight-phase probing cycle.
//
// Rates are bytes per second, times seconds on the host clock, windows in
// datagrams. Called under the socket's lock only.
#ifndef KYX_LIB_UDPFEC_FEC_BBR_H_
#define KYX_LIB_UDPFEC_FEC_BBR_H_

#include <cstdint>

#include "lib/udpfec/fec_cc.h"
#include "lib/udpfec/fec_windowed_filter.h"

enum BBRMode : int {
  BBR_STARTUP = 0,
  BBR_DRAIN = 1,
  BBR_PROBE_BW = 2,
  BBR_PROBE_RTT = 3,
  BBR_REPROBE = 4
};

struct BBRRound {
  int mode;
  bool counted;
  uint32_t endPkt;
  uint32_t sent;  // datagrams sent in the round; the end is set by the first
};

struct BBRState {
  double packetSize;
  int mode, previousMode, olderMode;
  FECWindowedFilter minRtt, minRtt32, minInflight;
  FECWindowedFilter maxBw, maxDelivery, maxSendRate;
  double bwEstimate;
  double fullBw, fullBwSendRate;
  double roundCount;
  uint32_t roundNo, fullBwRound;
  BBRRound round, previousRound;
  double bdp;
  double cwndGain, pacingGain;
  double cwnd, targetCwnd;
  double cycleGain;
  uint32_t cycleIndex;
  double cycleStart;
  uint32_t cycleStartPkt;
  uint32_t phaseSeed;
  double probeRttDiv, probeRttEnd;
  double reprobeGain;
  bool lossCap;
  uint32_t lossCapEndPkt;
  double lastBwSampleTime, lastRtoTime, lastRtt;
};

// The BBR table, slot by slot.
extern const FECCongestionOps kBBROps;

// Allocates the state with its initial values, computes the control values
// once and installs the table in the port. False when memory runs out.
bool BBRCreate(FECCcPort* port, double now);

// The state behind a port's table (tests and logs).
inline BBRState* BBRStateOf(FECCcPort* port) {
  return static_cast<BBRState*>(port->ccState);
}

#endif  // KYX_LIB_UDPFEC_FEC_BBR_H_
