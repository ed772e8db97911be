/*
 * Drives the fixed control through the port's function table, as a socket would, and checks that
 * its values hold and that the events it is told of are counted.
 */
#include "lib/udpfec/testing/fixed_cc.h"

#include <gtest/gtest.h>

namespace kyx::testing {
namespace {

TEST(FixedCcTest, FixedValuesThroughTheTable) {
  FECCcPort port{};
  port.maxLowLevelPacketSize = 1200;
  ASSERT_TRUE(FixedCcCreate(&port, 16, 500.0, 4.0));
  EXPECT_EQ(port.cc->getCwnd(&port), 16u);
  EXPECT_EQ(port.cc->getCwndAgain(&port), 16u);
  // 500 datagrams per second of 1200 bytes each.
  EXPECT_DOUBLE_EQ(port.cc->getBandwidth(&port), 600000.0);
  EXPECT_DOUBLE_EQ(port.pacingRate, 500.0);
  EXPECT_DOUBLE_EQ(port.burstLimit, 4.0);
  FECRateSample rs{};
  FECHeader h{};
  port.pacingRate = 0;  // whatever the path did, an acknowledgement restores it
  port.cc->onAck(&port, 1, 0, &h, &rs, 1.0);
  EXPECT_DOUBLE_EQ(port.pacingRate, 500.0);
  port.cc->onSend(&port, 1200, 1.0);
  port.cc->onRtt(&port, 0.05, 1.0);
  port.cc->onLoss(&port, 1.0);
  EXPECT_TRUE(port.cc->onRto(&port, 2.0));
  port.cc->onAppLimited(&port);
  port.cc->onOutOfOrder(&port);
  // The reference points into the state that the free slot deletes, so the counts are checked
  // before that call.
  const FixedCcCounts& c = FixedCcCountsOf(&port);
  EXPECT_EQ(c.acks, 1u);
  EXPECT_EQ(c.sends, 1u);
  EXPECT_DOUBLE_EQ(c.bytesSent, 1200.0);
  EXPECT_DOUBLE_EQ(c.lastRtt, 0.05);
  EXPECT_EQ(c.losses, 1u);
  EXPECT_EQ(c.rtos, 1u);
  port.cc->free(&port);
  EXPECT_EQ(port.ccState, nullptr);
}

}  // namespace
}  // namespace kyx::testing
