/*
 * Exercises the simulated host through the same FECHost_ calls that a protocol would use. Each
 * test builds a SimHost, opens sockets at made-up addresses, describes the links between them and
 * sends datagrams, then steps virtual time with RunFor or RunUntil. Results are read from two
 * sides: ReadAll stores what a watched socket received and when, while captured() tells what the
 * network decided for each datagram. Links must be configured before the sends they are meant to
 * affect.
 */
#include "lib/udpfec/testing/sim_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kyx::testing {
namespace {

using kyx::platform::DatagramPiece;
using kyx::platform::SocketAddress;

// FECHost_WatchFd gets a raw pointer to this struct, so it must stay at one address for as long as
// the simulation may still run ReadAll.
struct Endpoint {
  SimHost* sim;
  int fd;
  std::vector<std::pair<double, std::string>> received;
};

// Drains the socket until a receive fails, so one callback may store several datagrams. An empty
// datagram returns 0 and is still recorded. The buffer is larger than the longest datagram sent to
// a watched socket here, 1000 bytes.
void ReadAll(void* cd, int fd) {
  auto* e = static_cast<Endpoint*>(cd);
  char buf[2048];
  SocketAddress from;
  int n;
  while ((n = FECHost_ReceiveDatagram(e->sim->host(), fd, buf, sizeof(buf), &from, nullptr)) >= 0) {
    // The clock is read after the receive has returned, so time charged by that receive is part of
    // the stamp.
    e->received.emplace_back(FECHost_Clock(e->sim->host()), std::string(buf, n));
  }
}

// A failed ASSERT_EQ returns from this helper only; the calling test is marked failed but runs on.
void SendBytes(SimHost& sim, int fd, const SocketAddress& to, const std::string& bytes) {
  const DatagramPiece piece{bytes.data(), bytes.size()};
  ASSERT_EQ(FECHost_SendDatagram(sim.host(), fd, &piece, 1, to, nullptr, 0),
            static_cast<int>(bytes.size()));
}

// A scripted exchange over an impaired link; the returned history is what
// the network did and what arrived when.
std::string History(uint64_t seed) {
  SimHost sim(seed);
  SimLink link;
  link.delay = 0.02;
  link.jitter = 0.005;
  link.loss = 0.05;
  link.burstStart = 0.01;
  link.reorder = 0.1;
  link.duplicate = 0.05;
  link.corrupt = 0.02;
  link.rate = 1e6;
  link.queueBytes = 20000;
  sim.SetDefaultLink(link);
  Endpoint a{&sim, sim.OpenSocket(SimAddress("10.0.0.1", 0)), {}};
  Endpoint b{&sim, sim.OpenSocket(SimAddress("10.0.0.2", 5000)), {}};
  FECHost_WatchFd(sim.host(), b.fd, &b, ReadAll);
  for (int i = 0; i < 500; ++i) {
    // Sizes run from 100 to 599 bytes, one datagram per millisecond, so about 350 kB/s against a
    // link rate of 1e6 bytes/s. Size and fill byte both follow i, which makes a swapped or missing
    // datagram visible in the history.
    SendBytes(sim, a.fd, sim.LocalAddress(b.fd), std::string(100 + i % 900, static_cast<char>(i)));
    sim.RunFor(0.001);
  }
  // Lets datagrams still under way arrive before b.received is read.
  sim.RunFor(5);
  std::string h;
  for (const SimDatagram& d : sim.captured()) {
    // std::to_string prints six decimals, so two histories are compared to the microsecond.
    h += std::to_string(d.fate) + (d.duplicated ? "d" : "") + (d.corrupted ? "c" : "") +
         (d.reordered ? "r" : "") + std::to_string(d.arrivesAt) + ";";
  }
  for (const auto& [t, bytes] : b.received) h += std::to_string(t) + ":" + bytes.substr(0, 4);
  return h;
}

TEST(SimHostTest, OneSeedOneHistory) {
  const std::string first = History(42);
  EXPECT_EQ(first, History(42));
  EXPECT_NE(first, History(43));
}

TEST(SimHostTest, LossWithinBinomialBounds) {
  SimHost sim(7);
  SimLink link;
  link.loss = 0.05;
  sim.SetDefaultLink(link);
  const int a = sim.OpenSocket(SimAddress("10.0.0.1", 1));
  const int b = sim.OpenSocket(SimAddress("10.0.0.2", 2));
  const int n = 100000;
  for (int i = 0; i < n; ++i) SendBytes(sim, a, sim.LocalAddress(b), "x");
  int lost = 0;
  for (const SimDatagram& d : sim.captured()) lost += d.fate == SimDatagram::kLost;
  // The mean is 5000 and sd is the root of 4750, about 68.9, so roughly 4655 to 5345 losses pass.
  // The fixed seed keeps the outcome the same on every run.
  const double mean = n * 0.05, sd = std::sqrt(n * 0.05 * 0.95);
  EXPECT_NEAR(lost, mean, 5 * sd);
}

TEST(SimHostTest, RateLimitAndTailDropInVirtualTime) {
  SimHost sim(1);
  SimLink link;
  link.rate = 125000;  // 1 Mbit/s
  link.delay = 0.01;
  link.queueBytes = 100000;
  sim.SetDefaultLink(link);
  Endpoint b{&sim, sim.OpenSocket(SimAddress("10.0.0.2", 2)), {}};
  const int a = sim.OpenSocket(SimAddress("10.0.0.1", 1));
  FECHost_WatchFd(sim.host(), b.fd, &b, ReadAll);
  // 200 datagrams of 1000 bytes at once: the queue holds 100, the rest drop.
  for (int i = 0; i < 200; ++i) SendBytes(sim, a, sim.LocalAddress(b.fd), std::string(1000, 'r'));
  // The last queued datagram arrives at 0.01 + 100 * 0.008 = 0.81 s, well inside this run.
  sim.RunFor(10);
  ASSERT_EQ(b.received.size(), 100u);
  for (size_t i = 0; i < b.received.size(); ++i) {
    // Each leaves the bottleneck 8 ms after the one before it.
    EXPECT_NEAR(b.received[i].first, 0.01 + 0.008 * static_cast<double>(i + 1), 1e-9) << i;
  }
  int dropped = 0;
  for (const SimDatagram& d : sim.captured()) dropped += d.fate == SimDatagram::kQueueDrop;
  EXPECT_EQ(dropped, 100);
}

struct Order {
  std::vector<int> fired;
};
// Timers are cancelled by callback and data pointer, so adding &t2 twice creates two timers that
// only their deadlines tell apart.
struct OrderTag {
  Order* o;
  int v;
};
void Fire(void* cd) {
  auto* t = static_cast<OrderTag*>(cd);
  t->o->fired.push_back(t->v);
}

TEST(SimHostTest, TimersAndCloseFollowTheRealHost) {
  SimHost sim(1);
  Order order;
  OrderTag t1{&order, 1}, t2{&order, 2}, t3{&order, 3};
  FECHost_AddTimer(sim.host(), Fire, &t3, 2.0);
  FECHost_AddTimer(sim.host(), Fire, &t1, 1.0);
  FECHost_AddTimer(sim.host(), Fire, &t2, 1.0);  // equal deadline: after t1
  FECHost_AddTimer(sim.host(), Fire, &t2, 5.0);
  EXPECT_TRUE(FECHost_CancelTimer(sim.host(), Fire, &t2));  // the first of the two
  sim.RunUntil(1.5);
  EXPECT_EQ(order.fired, (std::vector<int>{1}));
  // The clock stands at the requested time, not at the last timer that fired (1.0).
  EXPECT_DOUBLE_EQ(FECHost_Clock(sim.host()), 1.5);
  sim.RunUntil(10);
  // Tag 3 fires at 2.0, then the t2 timer left over from the cancel at 5.0.
  EXPECT_EQ(order.fired, (std::vector<int>{1, 3, 2}));

  const int fd = sim.OpenSocket(SimAddress("10.0.0.1", 9));
  FECHost_CloseSocket(sim.host(), fd);
  EXPECT_TRUE(sim.IsOpen(fd));  // closed on the host's next turn
  // A run of zero length still gives the host its turn, without moving the clock.
  sim.RunFor(0);
  EXPECT_FALSE(sim.IsOpen(fd));
}

TEST(SimHostTest, BlackholeAndTooLongDatagrams) {
  SimHost sim(1);
  Endpoint b{&sim, sim.OpenSocket(SimAddress("10.0.0.2", 2)), {}};
  const int a = sim.OpenSocket(SimAddress("10.0.0.1", 1));
  sim.Link(sim.LocalAddress(a), sim.LocalAddress(b.fd))->blackhole = true;
  SendBytes(sim, a, sim.LocalAddress(b.fd), "gone");
  sim.RunFor(1);
  EXPECT_EQ(sim.captured().back().fate, SimDatagram::kBlackholed);
  sim.Link(sim.LocalAddress(a), sim.LocalAddress(b.fd))->blackhole = false;
  SendBytes(sim, a, sim.LocalAddress(b.fd), std::string(100, 'l'));
  sim.RunFor(1);
  char small[10];
  // The 100-byte datagram does not fit in 10 bytes. The first read fails with the size error and
  // uses the datagram up, so the second finds an empty socket.
  EXPECT_EQ(FECHost_ReceiveDatagram(sim.host(), b.fd, small, sizeof(small), nullptr, nullptr), -1);
  EXPECT_EQ(kyx::platform::SocketLastError(), kyx::platform::kSocketMessageSize);
  EXPECT_EQ(FECHost_ReceiveDatagram(sim.host(), b.fd, small, sizeof(small), nullptr, nullptr), -1);
  EXPECT_EQ(kyx::platform::SocketLastError(), kyx::platform::kSocketWouldBlock);
}

TEST(SimHostTest, ReceiveCostMovesTheClockAfterTheNextRead) {
  SimHost sim(1);
  sim.SetReceiveCost(1e-4);
  Endpoint b{&sim, sim.OpenSocket(SimAddress("10.0.0.2", 2)), {}};
  FECHost_WatchFd(sim.host(), b.fd, &b, ReadAll);
  const int a = sim.OpenSocket(SimAddress("10.0.0.1", 1));
  SimLink link;
  link.delay = 0.01;
  sim.SetDefaultLink(link);
  for (int i = 0; i < 3; ++i) SendBytes(sim, a, sim.LocalAddress(b.fd), "x");
  sim.RunFor(1);
  // All three arrive at 10 ms; each read after taking one sees the time
  // its processing began.
  ASSERT_EQ(b.received.size(), 3u);
  // The expected stamps are 10.0, 10.1 and 10.2 ms.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(b.received[i].first, 0.01 + i * 1e-4, 1e-12);
  // Sending costs nothing.
  const double before = FECHost_Clock(sim.host());
  SendBytes(sim, a, sim.LocalAddress(b.fd), "y");
  EXPECT_EQ(FECHost_Clock(sim.host()), before);
}

}  // namespace
}  // namespace kyx::testing
