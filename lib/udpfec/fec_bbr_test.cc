#include "lib/udpfec/fec_bbr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/udpfec/fec_coef.h"

namespace {

class BBRTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FECCcPort{};
    port_.serial = 101;
    port_.maxLowLevelPacketSize = 1200;
    port_.lastPktNum = 1000;
    port_.lossRate = 0.1;
    ASSERT_TRUE(BBRCreate(&port_, now_));
    b_ = BBRStateOf(&port_);
  }
  void TearDown() override { port_.cc->free(&port_); }

  // One datagram sent, then acknowledged with a sample of these rates.
  void Round(double deliveryRate, bool appLimited = false, double sendRate = -1,
             bool lossSignificant = false) {
    port_.lastPktNum += 10;
    port_.cc->onSend(&port_, 1200, now_);
    Ack(deliveryRate, appLimited, sendRate < 0 ? deliveryRate : sendRate, lossSignificant);
  }
  void Ack(double deliveryRate, bool appLimited, double sendRate, bool lossSignificant = false) {
    FECRateSample rs{};
    rs.valid = true;
    rs.priorPktNum = port_.lastPktNum - 10;
    rs.pktNum = port_.lastPktNum;
    rs.delivered = 10;
    rs.deliveredBytes = 12000;
    rs.interval = 0.1;
    rs.deliveryRate = deliveryRate;
    rs.sendRate = sendRate;
    rs.appLimited = appLimited;
    rs.lossSignificant = lossSignificant;
    FECHeader h{};
    h.echoPktNum = port_.lastPktNum;
    port_.cc->onAck(&port_, 10, 0, &h, &rs, now_);
  }

  FECCcPort port_;
  BBRState* b_ = nullptr;
  double now_ = 100.0;
};

TEST_F(BBRTest, CreationValues) {
  EXPECT_EQ(b_->mode, BBR_STARTUP);
  EXPECT_EQ(port_.cc->getCwnd(&port_), 2u);
  EXPECT_EQ(port_.cc->getCwndAgain, port_.cc->getCwnd);  // slot 5 repeats slot 3
  // 2000 B/s until the first RTT sample, at the startup gain.
  EXPECT_DOUBLE_EQ(port_.pacingRate, 2000.0 / 1200 * 2.885);
  EXPECT_DOUBLE_EQ(port_.burstLimit, 3.0);
  EXPECT_DOUBLE_EQ(port_.cc->getBandwidth(&port_), 7000.0 * 1.25);
  EXPECT_DOUBLE_EQ(b_->minRtt.Best(), 1.0);
  EXPECT_DOUBLE_EQ(b_->maxBw.Best(), 500.0);
  EXPECT_EQ(b_->cycleStartPkt, 1000u);
}

TEST_F(BBRTest, StartupDrainsAfterThreeRoundsWithoutGrowth) {
  port_.cc->onRtt(&port_, 0.04, now_);
  // Little in flight at the minimum (no RTT probe), enough now that the
  // drain does not end at once.
  b_->minInflight.Reset(0, now_);
  port_.inflight = 60;
  int drainedAt = -1;
  for (int r = 1; r <= 6 && drainedAt < 0; ++r) {
    now_ += 0.05;
    // The sender pushes harder each round (so each round counts) while the
    // delivery rate stays flat.
    Round(1e6, false, 1e6 * (1 + 0.1 * r));
    if (b_->mode == BBR_DRAIN) drainedAt = r;
  }
  // Round 1 grows the bandwidth (fullBwRound 1); rounds 2-4 do not.
  EXPECT_EQ(drainedAt, 4);
  EXPECT_EQ(b_->previousMode, BBR_STARTUP);
  // Drain ends once in flight falls to cwnd / 2.885.
  port_.inflight = b_->cwnd;
  Ack(1e6, false, 1e6);
  EXPECT_EQ(b_->mode, BBR_DRAIN);
  port_.inflight = b_->cwnd / 2.885;
  Ack(1e6, false, 1e6);
  EXPECT_EQ(b_->mode, BBR_PROBE_BW);
}

TEST_F(BBRTest, FirstCycleStartsAtPhaseSevenAndRunsEightPhases) {
  port_.cc->onLoss(&port_, now_);  // enters PROBE_BW with a new cycle
  ASSERT_EQ(b_->mode, BBR_PROBE_BW);
  EXPECT_EQ(b_->phaseSeed, 16807u);  // 1 was drawn first and redrawn
  EXPECT_EQ(b_->phaseSeed % 8, 7u);
  EXPECT_DOUBLE_EQ(b_->cycleGain, 1.0);
  port_.inflight = 100;  // too much in flight to stay probing up
  const double gains[] = {1.25 / 0.9, 0.75, 1.0, 1.0, 1.0, 1.0, 1.0};
  for (uint32_t i = 1; i <= 7; ++i) {
    port_.lastPktNum += 1;
    Ack(1e5, false, 1e5);
    EXPECT_EQ(b_->cycleIndex, i);
    EXPECT_DOUBLE_EQ(b_->cycleGain, gains[i - 1]) << i;
  }
  // The eighth phase ends the cycle: minInflight is low, so a new cycle.
  b_->minInflight.Reset(0, now_);
  const uint32_t seedBefore = b_->phaseSeed;
  port_.lastPktNum += 1;
  Ack(1e5, false, 1e5);
  EXPECT_EQ(b_->mode, BBR_PROBE_BW);
  EXPECT_EQ(b_->cycleIndex, 0u);
  uint32_t expected = seedBefore;
  do {
    FECCoef_Next(kFECCodingField, &expected);
  } while (expected % 8 == 1);
  EXPECT_EQ(b_->phaseSeed, expected);
}

TEST_F(BBRTest, CycleEndsInProbeRttAndLeavesItByTheDivisorRule) {
  port_.cc->onLoss(&port_, now_);
  port_.inflight = 100;
  b_->minInflight.Reset(50, now_);  // too much in flight at the minimum
  for (int i = 0; i < 8; ++i) {
    port_.lastPktNum += 1;
    Ack(1e5, false, 1e5);
  }
  ASSERT_EQ(b_->mode, BBR_PROBE_RTT);
  EXPECT_DOUBLE_EQ(b_->probeRttEnd, now_ + 0.1);
  EXPECT_DOUBLE_EQ(b_->cwndGain, 0.5);
  // Not before 0.1 s, not while bdp is below minInflight.
  b_->minInflight.Reset(1, now_);
  Ack(1e5, false, 1e5);
  EXPECT_EQ(b_->mode, BBR_PROBE_RTT);
  now_ += 0.2;
  // minRtt32 well below minRtt: the divisor doubles.
  b_->minRtt.Reset(0.1, now_);
  b_->minRtt32.Reset(0.05, now_);
  Ack(1e5, false, 1e5);
  EXPECT_EQ(b_->mode, BBR_PROBE_BW);
  EXPECT_DOUBLE_EQ(b_->probeRttDiv, 4.0);
}

TEST_F(BBRTest, ReprobeAfterEightSecondsAndBothWaysOut) {
  port_.cc->onLoss(&port_, now_);  // PROBE_BW
  port_.lastPktNum += 20;          // the next samples start beyond the loss cap
  const double previous = b_->mode;
  // Application-limited samples below maxBw are not bandwidth samples.
  now_ += 5;
  Ack(100, true, 100);
  EXPECT_EQ(b_->mode, BBR_PROBE_BW);
  now_ += 3.5;
  Ack(100, true, 100);
  ASSERT_EQ(b_->mode, BBR_REPROBE);
  EXPECT_EQ(b_->previousMode, previous);
  EXPECT_GE(b_->reprobeGain, 1.25);
  EXPECT_LE(b_->reprobeGain, 2.885);
  EXPECT_EQ(port_.cc->getCwnd(&port_), static_cast<uint32_t>(b_->targetCwnd));
  // Out one way: a new round while bwEstimate is below maxBw.
  b_->bwEstimate = 1;
  Round(1e7);
  EXPECT_EQ(b_->mode, BBR_PROBE_BW);
}

TEST_F(BBRTest, ReprobeByTimeoutsEndsInDrainAfterThreeRounds) {
  port_.cc->onLoss(&port_, now_);
  port_.lastPktNum += 20;
  now_ += 9;
  EXPECT_FALSE(port_.cc->onRto(&port_, now_));  // nothing delivered above the floor
  ASSERT_EQ(b_->mode, BBR_REPROBE);
  b_->bwEstimate = 1e12;  // never below maxBw: stays until 3 counted rounds
  b_->minInflight.Reset(0, now_);
  port_.inflight = 1000;
  for (int r = 0; r < 3; ++r) {
    now_ += 0.1;
    Round(1e3, false, 1e9 * (r + 1));
  }
  EXPECT_EQ(b_->mode, BBR_DRAIN);
}

TEST_F(BBRTest, RtoResultAndItsOneSecondRule) {
  b_->maxDelivery.Reset(1e6, b_->roundCount);
  const double rounds = b_->roundCount;
  EXPECT_TRUE(port_.cc->onRto(&port_, now_));
  EXPECT_DOUBLE_EQ(b_->roundCount, rounds + 1);
  EXPECT_TRUE(port_.cc->onRto(&port_, now_ + 0.5));  // within 1 s: no new round
  EXPECT_DOUBLE_EQ(b_->roundCount, rounds + 1);
  EXPECT_TRUE(port_.cc->onRto(&port_, now_ + 1.5));
  EXPECT_DOUBLE_EQ(b_->roundCount, rounds + 2);
  b_->maxDelivery.Reset(100, b_->roundCount);
  EXPECT_FALSE(port_.cc->onRto(&port_, now_ + 3));
}

TEST_F(BBRTest, LossCapHoldsBandwidthAndAppLimitedPeaksCount) {
  port_.cc->onRtt(&port_, 0.05, now_);
  Round(1e6);
  const double before = b_->maxBw.Best();
  // A significant loss caps: later samples do not raise maxBw until the
  // acknowledgements pass the cap's end.
  Round(5e5, false, 5e5, true);
  EXPECT_TRUE(b_->lossCap);
  const double capped = b_->maxBw.Best();
  EXPECT_LE(capped, before);
  const uint32_t capEnd = b_->lossCapEndPkt;
  Round(1e8);
  EXPECT_DOUBLE_EQ(b_->maxBw.Best(), capped);
  ASSERT_GT(FECPktDiff(port_.lastPktNum - 10, capEnd), -1);
  Round(1e8);  // priorPktNum beyond the cap's end: the cap is over
  EXPECT_FALSE(b_->lossCap);
  EXPECT_DOUBLE_EQ(b_->maxBw.Best(), 1e8);
  // An application-limited sample at or above maxBw still raises it.
  Round(2e8, true, 1);
  EXPECT_DOUBLE_EQ(b_->maxBw.Best(), 2e8);
}

TEST_F(BBRTest, ExtremesStayFiniteAndBounded) {
  port_.lossRate = 1.0;
  port_.cc->onRtt(&port_, 1e-6, now_);
  b_->maxBw.Reset(1e15, b_->roundCount);
  port_.cc->onLoss(&port_, now_);
  port_.inflight = 1e6;
  for (int i = 0; i < 20; ++i) {
    port_.lastPktNum += 1;
    now_ += 1e-3;
    Ack(1e15, false, 1e15);
    ASSERT_TRUE(std::isfinite(port_.pacingRate));
    ASSERT_TRUE(std::isfinite(b_->cycleGain));
    ASSERT_LE(b_->targetCwnd, 2048.0);
    ASSERT_LE(b_->cycleGain, 2.885);
  }
  now_ += 20;  // no sample for 20 s
  EXPECT_FALSE(std::isnan(port_.cc->getBandwidth(&port_)));
  port_.cc->onRto(&port_, now_);
  EXPECT_TRUE(std::isfinite(port_.pacingRate));
  EXPECT_LE(port_.cc->getCwnd(&port_), 2048u);
}

TEST_F(BBRTest, LogLine) {
  kyx::testing::ClearCapturedLogLines();
  port_.cc->log(&port_);
  ASSERT_FALSE(kyx::testing::CapturedLogLines().empty());
  EXPECT_EQ(
      kyx::testing::CapturedLogLines().back().text,
      "socket 101 cc: mode 0 mnr 1000.000/1000.000 mnp 100.0 mxb 4.0/4.0/56.0 b 2.0 g 2.88\n");
}

// The filters against an exact windowed minimum and maximum.
TEST(FECWindowedFilterTest, NeverBetterThanExactAndEqualOnMonotoneRuns) {
  std::mt19937 rng(3);
  for (bool isMax : {false, true}) {
    FECWindowedFilter f = isMax ? FECMaxFilter(10, 0, 0) : FECMinFilter(10, 1e9, 0);
    std::deque<std::pair<double, double>> window;  // (stamp, value)
    double t = 0;
    for (int i = 0; i < 20000; ++i) {
      t += std::uniform_real_distribution<>(0, 1)(rng);
      const double v = std::uniform_real_distribution<>(0, 100)(rng);
      f.Feed(v, t);
      window.emplace_back(t, v);
      while (window.front().first < t - 10) window.pop_front();
      double exact = window.front().second;
      for (const auto& [s, w] : window) exact = isMax ? std::max(exact, w) : std::min(exact, w);
      if (isMax) {
        ASSERT_LE(f.Best(), exact) << i;
      } else {
        ASSERT_GE(f.Best(), exact) << i;
      }
    }
    // A run that only improves: the filter holds the newest, as exact does.
    for (int i = 0; i < 100; ++i) {
      t += 0.5;
      const double v = isMax ? 200.0 + i : -1.0 - i;
      f.Feed(v, t);
      ASSERT_DOUBLE_EQ(f.Best(), v);
    }
  }
}

}  // namespace
