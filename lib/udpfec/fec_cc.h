// The congestion control of an FEC socket: a table of operations in a fixed
// slot order, the rate sample the send path hands it on each
// acknowledgement, and the part of the socket it reads and sets.
//
// Every operation runs under the socket's lock, on its host thread.
#ifndef KYX_LIB_UDPFEC_FEC_CC_H_
#define KYX_LIB_UDPFEC_FEC_CC_H_

#include <cstdint>

#include "lib/udpfec/fec_format.h"

// What one acknowledgement says about the path.
struct FECRateSample {
  bool valid;
  uint32_t priorPktNum;  // packet number at the start of the sample
  uint32_t pktNum;       // packet number acknowledged
  double delivered;      // datagrams delivered in the interval
  double deliveredBytes;
  double interval;      // seconds
  double deliveryRate;  // bytes per second
  double sendRate;      // bytes per second
  double rtt;           // seconds
  bool appLimited;
  bool cwndLimited;
  bool lossRound;
  bool lossSignificant;
};

// The socket as its congestion control sees it. The socket keeps the inputs
// current; the control sets the outputs.
struct FECCcPort {
  int serial;                      // the socket's number, for log lines
  uint32_t maxLowLevelPacketSize;  // bytes per datagram
  uint32_t lastPktNum;             // number of the last row-carrying datagram sent
  double inflight;                 // datagrams in flight
  double rttVarMs;                 // the socket's RTT variance
  double lossRate;                 // the socket's loss estimate, 0..1
  // Outputs.
  double pacingRate;  // datagrams per second
  double burstLimit;  // datagrams
  bool appLimited;    // mark: the sender is application-limited
  // The control's own state and table.
  void* ccState;
  const struct FECCongestionOps* cc;
};

// The table, in slot order.
struct FECCongestionOps {
  void (*onAck)(FECCcPort* port, double newlyRcvd, double lost, const FECHeader* header,
                const FECRateSample* sample, double now);     // 0
  void (*onLoss)(FECCcPort* port, double now);                // 1
  bool (*onRto)(FECCcPort* port, double now);                 // 2
  uint32_t (*getCwnd)(FECCcPort* port);                       // 3
  double (*getBandwidth)(FECCcPort* port);                    // 4
  uint32_t (*getCwndAgain)(FECCcPort* port);                  // 5
  void (*log)(FECCcPort* port);                               // 6
  void (*onRtt)(FECCcPort* port, double sample, double now);  // 7
  void (*onAppLimited)(FECCcPort* port);                      // 8
  void (*onOutOfOrder)(FECCcPort* port);                      // 9
  void (*onSend)(FECCcPort* port, double bytes, double now);  // 10
  void (*free)(FECCcPort* port);                              // 11
};

#endif  // KYX_LIB_UDPFEC_FEC_CC_H_
