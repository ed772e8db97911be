// The byte stream over FEC connections on the simulated host: every byte
// arrives once and in order across lossy, reordering and duplicating
// links, and connections close gracefully.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/testing/fixed_cc.h"
#include "lib/udpfec/testing/sim_host.h"

namespace kyx::testing {
namespace {

using kyx::platform::SocketAddress;

bool Fixed(FECCcPort* port, double, void*) {
  return FixedCcCreate(port, 64, 2000.0, 3.0);
}

std::string Seeded(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Pair {
  SimHost sim;
  SocketAddress at = SimAddress("10.0.0.2", 5000);
  FECSocket* listener = nullptr;
  FECSocket* client = nullptr;
  FECSocket* server = nullptr;
  int baseline = FECSocketLiveCount();

  explicit Pair(const SimLink& link, const SimLink& back, uint64_t seed = 3) : sim(seed) {
    sim.SetDefaultLink(link);
    sim.SetLink(at, SimAddress("10.0.0.1", 40000), back);
    FECHost_SetCcFactory(sim.host(), Fixed, nullptr);
    listener = FECSocketCreate(sim.host(), true, 0, nullptr, 0, nullptr);
    EXPECT_EQ(FECSocket_Listen(listener, &at, 1), 0);
    client = FECSocketCreate(sim.host(), false, 0, nullptr, 0, nullptr);
    EXPECT_EQ(FECSocketDoConnect(client, &at, 1, 0, -1), 0);
    for (int i = 0; i < 200 && server == nullptr; ++i) {
      sim.RunFor(0.05);
      FECSocketDoAccept(listener, &server);
    }
    EXPECT_NE(server, nullptr);
  }
  ~Pair() {
    for (FECSocket* s : {client, server, listener}) {
      if (s == nullptr) continue;
      FECSocketDoClose(s);
    }
    sim.SetDefaultLink(SimLink{});
    sim.RunFor(60);
    for (FECSocket* s : {client, server, listener}) {
      if (s != nullptr) FECSocket_Release(s);
    }
    sim.RunFor(1);
    EXPECT_EQ(FECSocketLiveCount(), baseline);
  }

  // Moves `data` from `from` to `to` with the simulation stepping; returns
  // what arrived.
  std::string Transfer(FECSocket* from, FECSocket* to, const std::string& data, double limit,
                       size_t readSize = 65536, size_t writeSize = 65536) {
    std::string got;
    size_t offset = 0;
    std::vector<char> buf(readSize);
    const double end = FECHost_Clock(sim.host()) + limit;
    while (got.size() < data.size() && FECHost_Clock(sim.host()) < end) {
      while (offset < data.size()) {
        int error = 0;
        const int n = FECSocket_Send(from, data.data() + offset,
                                     std::min(writeSize, data.size() - offset), &error);
        if (n <= 0) break;
        offset += static_cast<size_t>(n);
      }
      for (;;) {
        const int n = FECSocket_Recv(to, buf.data(), buf.size());
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
      }
      sim.RunFor(0.002);
    }
    return got;
  }
};

struct LinkCase {
  const char* name;
  SimLink forward, back;
};

SimLink Make(double loss, double delay = 0.01) {
  SimLink l;
  l.delay = delay;
  l.loss = loss;
  return l;
}

TEST(FecStreamTest, EveryByteArrivesOnceInOrder) {
  SimLink reorder = Make(0.0);
  reorder.reorder = 0.1;
  reorder.reorderDelay = 0.015;
  SimLink duplicate = Make(0.0);
  duplicate.duplicate = 0.1;
  SimLink bursty = Make(0.0);
  bursty.burstStart = 0.02;
  bursty.burstEnd = 0.5;
  SimLink jitter = Make(0.01);
  jitter.jitter = 0.01;
  const LinkCase cases[] = {
      {"clean", Make(0), Make(0)},
      {"1% loss", Make(0.01), Make(0)},
      {"5% loss", Make(0.05), Make(0)},
      {"20% loss", Make(0.2), Make(0)},
      {"5% loss both ways", Make(0.05), Make(0.05)},
      {"reordering", reorder, reorder},
      {"duplication", duplicate, duplicate},
      {"bursts", bursty, Make(0)},
      {"jitter", jitter, jitter},
  };
  const std::string data = Seeded(1 << 20, 11);
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.forward, c.back);
    ASSERT_NE(p.server, nullptr);
    const std::string got = p.Transfer(p.client, p.server, data, 120);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

TEST(FecStreamTest, BothWaysAtOnce) {
  Pair p(Make(0.02), Make(0.02));
  const std::string up = Seeded(300000, 1), down = Seeded(200000, 2);
  std::string gotUp, gotDown;
  size_t upOff = 0, downOff = 0;
  char buf[8192];
  for (int step = 0; step < 60000 && (gotUp.size() < up.size() || gotDown.size() < down.size());
       ++step) {
    int e;
    int n;
    if (upOff < up.size() &&
        (n = FECSocket_Send(p.client, up.data() + upOff, up.size() - upOff, &e)) > 0)
      upOff += n;
    if (downOff < down.size() &&
        (n = FECSocket_Send(p.server, down.data() + downOff, down.size() - downOff, &e)) > 0)
      downOff += n;
    while ((n = FECSocket_Recv(p.server, buf, sizeof(buf))) > 0) gotUp.append(buf, n);
    while ((n = FECSocket_Recv(p.client, buf, sizeof(buf))) > 0) gotDown.append(buf, n);
    p.sim.RunFor(0.002);
  }
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
}

TEST(FecStreamTest, SlowReaderFillsTheDeliveryBuffer) {
  Pair p(Make(0.01), Make(0));
  const std::string data = Seeded(3 << 20, 5);
  size_t off = 0;
  // Nothing is read for a while: the delivery buffer fills, the window
  // closes, and nothing is lost.
  for (int i = 0; i < 2000; ++i) {
    int e;
    const int n = FECSocket_Send(p.client, data.data() + off, data.size() - off, &e);
    if (n > 0) off += n;
    p.sim.RunFor(0.005);
  }
  EXPECT_LT(off, data.size());
  EXPECT_GE(p.server->deliveryFill, kFECDeliveryBufferSize - 1200);
  std::string got;
  char buf[100000];
  for (int i = 0; i < 100000 && got.size() < data.size(); ++i) {
    int e, n;
    if (off < data.size() &&
        (n = FECSocket_Send(p.client, data.data() + off, data.size() - off, &e)) > 0)
      off += n;
    while ((n = FECSocket_Recv(p.server, buf, sizeof(buf))) > 0) got.append(buf, n);
    p.sim.RunFor(0.002);
  }
  EXPECT_TRUE(got == data);
}

TEST(FecStreamTest, OneByteWrites) {
  Pair p(Make(0.05), Make(0));
  const std::string data = Seeded(3000, 9);
  const std::string got = p.Transfer(p.client, p.server, data, 60, 65536, 1);
  EXPECT_TRUE(got == data);
}

TEST(FecStreamTest, GracefulCloseBothWays) {
  for (double loss : {0.0, 0.05}) {
    SCOPED_TRACE(loss);
    Pair p(Make(loss), Make(loss));
    const std::string data = Seeded(100000, 4);
    ASSERT_TRUE(p.Transfer(p.client, p.server, data, 60) == data);
    FECSocketDoClose(p.client);
    char buf[16];
    int n = -1;
    for (int i = 0; i < 5000 && n != 0; ++i) {
      p.sim.RunFor(0.01);
      n = FECSocket_Recv(p.server, buf, sizeof(buf));
    }
    EXPECT_EQ(n, 0);  // end of stream
    EXPECT_EQ(FECSocket_GetState(p.server), FEC_CLOSE_WAIT);
    FECSocketDoClose(p.server);
    p.sim.RunFor(5);
    EXPECT_EQ(FECSocket_GetState(p.server), FEC_CLOSED);
    EXPECT_EQ(FECSocket_GetState(p.client), FEC_TIME_WAIT);
    p.sim.RunFor(11);
    EXPECT_EQ(FECSocket_GetState(p.client), FEC_CLOSED);
  }
}

TEST(FecStreamTest, SendAndReceiveRefusals) {
  Pair p(Make(0), Make(0));
  int e = 0;
  EXPECT_EQ(FECSocket_Send(p.client, "x", 0, &e), 0);
  EXPECT_EQ(FECSocket_Recv(p.server, nullptr, 10), -1);
  EXPECT_EQ(FECSocket_GetLastError(p.server), 10014);
  char buf[4];
  EXPECT_EQ(FECSocket_Recv(p.server, buf, sizeof(buf)), -1);
  EXPECT_EQ(FECSocket_GetLastError(p.server), 10035);
  // A receive without a buffer leaves no mark that could reset later.
  const std::string data = Seeded(5000, 1);
  EXPECT_TRUE(p.Transfer(p.client, p.server, data, 10) == data);
  EXPECT_EQ(FECSocket_GetState(p.server), FEC_ESTABLISHED);
  FECSocket* idle = FECSocketCreate(p.sim.host(), false, 0, nullptr, 0, nullptr);
  EXPECT_EQ(FECSocket_Send(idle, "x", 1, &e), -1);
  EXPECT_EQ(e, 10057);
  FECSocketDoClose(idle);
  FECSocket_Release(idle);
  FECSocketDoClose(p.client);
  EXPECT_EQ(FECSocket_Send(p.client, "x", 1, &e), -1);
  EXPECT_EQ(e, 10009);
}

}  // namespace
}  // namespace kyx::testing
