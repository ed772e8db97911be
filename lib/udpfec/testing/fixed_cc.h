// A congestion control for tests only: a fixed window and a fixed pacing
// rate behind the same 12-slot table as BBR, so that the send and receive
// paths can be tested without BBR's dynamics. Never used by the real host.
#ifndef KYX_LIB_UDPFEC_TESTING_FIXED_CC_H_
#define KYX_LIB_UDPFEC_TESTING_FIXED_CC_H_

#include <cstdint>

#include "lib/udpfec/fec_cc.h"

namespace kyx::testing {

// What a fixed control saw, for tests to check.
struct FixedCcCounts {
  uint64_t acks = 0, losses = 0, rtos = 0, rtts = 0, sends = 0;
  double bytesSent = 0, lastRtt = 0;
};

// Installs a control with `cwnd` datagrams, `pacingRate` datagrams per second
// and a burst of `burst` in the port (freed through the table's free slot).
// Its bandwidth is pacingRate × the port's datagram size; onRto keeps the
// retransmission timer.
bool FixedCcCreate(FECCcPort* port, uint32_t cwnd, double pacingRate, double burst);
// The counts of a port whose control FixedCcCreate installed.
const FixedCcCounts& FixedCcCountsOf(const FECCcPort* port);

}  // namespace kyx::testing

#endif  // KYX_LIB_UDPFEC_TESTING_FIXED_CC_H_
