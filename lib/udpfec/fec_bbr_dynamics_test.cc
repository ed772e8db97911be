// BBR on FEC streams over the simulated network, in virtual time: the
// estimate finds a bottleneck and keeps its queue short, follows a change
// of rate, re-probes after an idle spell, and keeps goodput under random
// loss.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lib/udpfec/fec_bbr.h"
#include "lib/udpfec/testing/sim_pair.h"

namespace kyx::testing {
namespace {

constexpr double kRate = 10e6 / 8;  // 10 Mbit/s in bytes per second
constexpr double kOneWay = 0.02;    // 40 ms round trip
constexpr double kBdp = kRate * 2 * kOneWay;

// The bottleneck client -> server, a plain path back.
struct Bottleneck : SimPair {
  explicit Bottleneck(double loss = 0) : SimPair(Forward(loss), Back(), 11, nullptr) {}
  static SimLink Forward(double loss) {
    SimLink l;
    l.delay = kOneWay;
    l.rate = kRate;
    l.queueBytes = static_cast<size_t>(2 * kBdp);
    l.loss = loss;
    return l;
  }
  static SimLink Back() {
    SimLink l;
    l.delay = kOneWay;
    return l;
  }
  SimLink* Forward() { return sim.Link(SimAddress("10.0.0.1", 40000), at); }
  double Estimate() { return client->port.cc->getBandwidth(&client->port); }
  int Mode() { return BBRStateOf(&client->port)->mode; }
};

TEST(FecBbrDynamicsTest, FindsTheBottleneckAndKeepsItsQueueShort) {
  Bottleneck b;
  ASSERT_EQ(b.client->port.cc, &kBBROps);
  const double start = FECHost_Clock(b.sim.host());
  double within = -1;
  std::vector<double> later;
  b.Bulk(8, [&] {
    const double t = FECHost_Clock(b.sim.host()) - start;
    const bool close = std::fabs(b.Estimate() - kRate) <= 0.1 * kRate;
    if (within < 0 && close) within = t;
    if (within >= 0 && t > within + 0.5) later.push_back(b.Estimate());
  });
  ASSERT_GE(within, 0) << "estimate " << b.Estimate();
  EXPECT_LE(within, 20 * 2 * kOneWay + 0.1);  // 20 rounds
  for (double e : later) EXPECT_NEAR(e, kRate, 0.1 * kRate);
  EXPECT_EQ(b.Mode(), BBR_PROBE_BW);
  // The queue behind the bottleneck, from what each datagram waited in it,
  // over the last 4 s (PROBE_BW).
  double queued = 0;
  int n = 0;
  for (const SimDatagram& d : b.sim.captured()) {
    if (d.fate != SimDatagram::kDelivered || d.sentAt < start + 4 || d.to.port() != 5000) continue;
    const double wait =
        d.arrivesAt - d.sentAt - kOneWay - static_cast<double>(d.bytes.size()) / kRate;
    queued += std::max(0.0, wait) * kRate;
    ++n;
  }
  ASSERT_GT(n, 1000);
  EXPECT_LT(queued / n, kBdp);
}

// A drop to 2 Mbit/s is followed within the maximum filter's 8 rounds (of
// the round trip the full queue stretches to ~0.4 s), and the return to
// 10 Mbit/s within 3 s.
TEST(FecBbrDynamicsTest, FollowsAChangeOfRate) {
  Bottleneck b;
  b.Bulk(4, [] {});
  ASSERT_NEAR(b.Estimate(), kRate, 0.1 * kRate);
  b.Forward()->rate = kRate / 5;
  const double dropAt = FECHost_Clock(b.sim.host());
  double followed = -1;
  b.Bulk(5, [&] {
    if (followed < 0 && b.Estimate() <= 1.2 * kRate / 5) {
      followed = FECHost_Clock(b.sim.host()) - dropAt;
    }
  });
  ASSERT_GE(followed, 0) << b.Estimate();
  EXPECT_LE(followed, 4.0);
  b.Forward()->rate = kRate;
  const double backAt = FECHost_Clock(b.sim.host());
  double recovered = -1;
  b.Bulk(4, [&] {
    if (recovered < 0 && b.Estimate() >= 0.85 * kRate) {
      recovered = FECHost_Clock(b.sim.host()) - backAt;
    }
  });
  ASSERT_GE(recovered, 0) << b.Estimate();
  EXPECT_LE(recovered, 3.0);
}

TEST(FecBbrDynamicsTest, AnIdleSpellThenABurstReprobes) {
  Bottleneck b;
  b.Bulk(3, [] {});
  ASSERT_EQ(b.Mode(), BBR_PROBE_BW);
  // What was written drains; then nothing for more than 8 s.
  b.sim.RunFor(2);
  const double lastSample = BBRStateOf(&b.client->port)->lastBwSampleTime;
  b.sim.RunFor(8.5);
  ASSERT_GT(FECHost_Clock(b.sim.host()) - lastSample, 8.0);
  bool reprobed = b.Mode() == BBR_REPROBE;  // the timeouts' idle check may come first
  b.Bulk(1, [&] { reprobed |= b.Mode() == BBR_REPROBE; });
  EXPECT_TRUE(reprobed);
}

TEST(FecBbrDynamicsTest, GoodputUnderRandomLoss) {
  Bottleneck b(0.05);
  b.Bulk(3, [] {});
  const size_t got = b.Bulk(10, [] {});
  EXPECT_GE(static_cast<double>(got), 0.8 * kRate * 10) << got / 10.0 / kRate;
}

}  // namespace
}  // namespace kyx::testing
