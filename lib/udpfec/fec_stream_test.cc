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
#include "lib/udpfec/testing/sim_pair.h"

namespace kyx::testing {
namespace {

using kyx::platform::SocketAddress;

bool Fixed(FECCcPort* port, double, void*) {
  return FixedCcCreate(port, 64, 2000.0, 3.0);
}

// The stream tests' pair: a fixed window of 64 and 2000 datagrams a second.
struct Pair : SimPair {
  explicit Pair(const SimLink& link, const SimLink& back, uint64_t seed = 3)
      : SimPair(link, back, seed, Fixed) {}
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
  const std::string data = Seeded(6 << 20, 5);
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
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(FecStreamTest, OneByteWrites) {
  Pair p(Make(0.05), Make(0));
  const std::string data = Seeded(3000, 9);
  const std::string got = p.Transfer(p.client, p.server, data, 60, 65536, 1);
  EXPECT_TRUE(got == data);
}

uint32_t FlagsOf(const SimDatagram& d) {
  FECHeader h{};
  FECHeader_Read(reinterpret_cast<const uint8_t*>(d.bytes.data()) + kFECMacSize, kFECHeaderSize,
                 &h);
  return h.flags;
}

// The reasons logged for a socket's transitions to `state`.
std::vector<std::string> Reasons(FECSocket* s, const char* state) {
  std::vector<std::string> out;
  const std::string prefix = "socket " + std::to_string(FECSocket_GetSerial(s)) +
                             " transition to state " + state + ", reason ";
  for (const CapturedLine& l : CapturedLogLines()) {
    if (l.text.rfind(prefix, 0) == 0) {
      const std::string rest = l.text.substr(prefix.size());
      out.push_back(rest.substr(0, rest.find(" refCount")));
    }
  }
  return out;
}

using Strings = std::vector<std::string>;

// One end closes first: the other reads everything, then 0, in CLOSE_WAIT;
// it closes in turn; the first waits out TIME_WAIT for 10 s.
TEST(FecStreamTest, GracefulCloseTable) {
  SimLink reorder = Make(0.0);
  reorder.reorder = 0.3;
  reorder.reorderDelay = 0.03;
  struct Case {
    const char* name;
    SimLink forward, back;
    bool loseFirstFin;
  };
  const Case cases[] = {
      {"clean", Make(0), Make(0), false},
      {"5% loss both ways", Make(0.05), Make(0.05), false},
      {"FIN lost", Make(0), Make(0), true},
      {"data, acknowledgements and FIN reordered", reorder, reorder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.forward, c.back);
    ClearCapturedLogLines();
    bool finLost = false;
    if (c.loseFirstFin) {
      p.sim.SetFilter([&](const SimDatagram& d) {
        SimAction a;
        if (!finLost && (FlagsOf(d) & kFECFlagFIN) != 0) finLost = a.drop = true;
        return a;
      });
    }
    const std::string data = Seeded(100000, 4);
    size_t off = 0;
    while (off < data.size()) {
      int e = 0;
      const int n = FECSocket_Send(p.client, data.data() + off, data.size() - off, &e);
      if (n > 0) off += static_cast<size_t>(n);
      p.sim.RunFor(0.002);
    }
    // Closed with rows still on their way: the FIN follows them.
    FECSocketDoClose(p.client);
    std::string got;
    char buf[65536];
    int n = -1;
    for (int i = 0; i < 20000 && n != 0; ++i) {
      p.sim.RunFor(0.002);
      while ((n = FECSocket_Recv(p.server, buf, sizeof(buf))) > 0) got.append(buf, n);
    }
    EXPECT_EQ(n, 0);  // end of stream
    EXPECT_TRUE(got == data);
    EXPECT_EQ(finLost, c.loseFirstFin);
    EXPECT_EQ(FECSocket_GetState(p.server), FEC_CLOSE_WAIT);
    EXPECT_EQ(Reasons(p.server, "CLOSE_WAIT"), Strings{"es,val-seq,ack,fin"});
    EXPECT_EQ(FECSocket_Recv(p.server, buf, sizeof(buf)), 0);  // and stays so
    FECSocketDoClose(p.server);
    p.sim.RunFor(5);
    EXPECT_EQ(FECSocket_GetState(p.server), FEC_CLOSED);
    EXPECT_EQ(Reasons(p.server, "CLOSED"), Strings{"lastack,acked-fin"});
    EXPECT_EQ(FECSocket_GetState(p.client), FEC_TIME_WAIT);
    EXPECT_EQ(Reasons(p.client, "FIN_WAIT_2"), Strings{"fw1,ack-fin,!fin"});
    EXPECT_EQ(Reasons(p.client, "TIME_WAIT"), Strings{"fw2,!ack-fin,fin"});
    p.sim.RunFor(11);
    EXPECT_EQ(FECSocket_GetState(p.client), FEC_CLOSED);
    EXPECT_EQ(Reasons(p.client, "CLOSED"), Strings{"FECSocketTimeWaitCb"});
  }
}

// Both ends close at once: each sees the other's FIN before its own is
// acknowledged, or after; both pass TIME_WAIT and close. Two ends in
// TIME_WAIT do not keep answering each other (on a path of 400 ms they did,
// each answer carrying its FIN and restarting the other's wait).
TEST(FecStreamTest, BothCloseAtOnce) {
  const struct {
    double loss, delay;
  } cases[] = {{0.0, 0.01}, {0.05, 0.01}, {0.0, 0.2}, {0.05, 0.2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.loss << " " << c.delay);
    Pair p(Make(c.loss, c.delay), Make(c.loss, c.delay));
    ClearCapturedLogLines();
    FECSocketDoClose(p.client);
    FECSocketDoClose(p.server);
    p.sim.RunFor(5);
    for (FECSocket* s : {p.client, p.server}) {
      EXPECT_EQ(FECSocket_GetState(s), FEC_TIME_WAIT);
      const Strings reasons = Reasons(s, "TIME_WAIT");
      ASSERT_EQ(reasons.size(), 1u);
      EXPECT_TRUE(reasons[0] == "closing,acked-fin" || reasons[0] == "fw1,ack-fin,fin" ||
                  reasons[0] == "fw2,!ack-fin,fin")
          << reasons[0];
    }
    const size_t sent = p.sim.captured().size();
    p.sim.RunFor(11);
    EXPECT_LT(p.sim.captured().size() - sent, 10u);
    EXPECT_EQ(FECSocket_GetState(p.client), FEC_CLOSED);
    EXPECT_EQ(FECSocket_GetState(p.server), FEC_CLOSED);
  }
}

// With nothing waiting, a coded row beyond what the repair test demands for
// the rows in flight goes only on a path of more than 100 ms and more than 2 %
// loss.
TEST(FecStreamTest, ProactiveRepairOnlyOnLongPaths) {
  for (const int rttMs : {100, 101}) {
    SCOPED_TRACE(rttMs);
    Pair p(Make(0, 0.2), Make(0, 0.2));
    int e = 0;
    ASSERT_EQ(FECSocket_Send(p.client, "one row", 7, &e), 7);  // sent at once
    FECSocket* s = p.client;
    FECSocketScope scope(s);
    ASSERT_EQ(FECSocketDoSend(s, nullptr, 0), 0);
    ASSERT_EQ(s->inflight, 1.0);
    s->lossLost = 1;
    s->lossRcvd = 19;  // 5 %
    s->rttMs = rttMs;
    s->credit = 3;
    s->lastCreditTime = FECHost_Clock(p.sim.host());
    ASSERT_FALSE(FECSocketNeedRepair(s, 0));
    ASSERT_TRUE(FECSocketNeedRepair(s, 1));
    const uint64_t coded = s->sentCoded;
    FECSocketSchedule(s, FECHost_Clock(p.sim.host()));
    EXPECT_EQ(s->sentCoded - coded, rttMs > 100 ? 1u : 0u);
  }
}

// The RTO stays within 1-5 s whatever the path. On a path whose RTO is 5 s
// the timer backs off to 1 s after its first timeout when it sends nothing;
// a vanished peer is given up at the tenth timeout, each one rtoMs after the
// coded rows the last one sent.
TEST(FecStreamTest, RetransmissionTimeoutBounds) {
  {
    Pair p(Make(0, 0.0005), Make(0, 0.0005));
    ASSERT_TRUE(p.Transfer(p.client, p.server, Seeded(50000, 1), 10) == Seeded(50000, 1));
    EXPECT_LT(p.client->rttMs, 10);
    EXPECT_EQ(p.client->rtoMs, 1000);
  }
  Pair p(Make(0, 1.2), Make(0, 1.2));
  ASSERT_NE(p.server, nullptr);
  const std::string data = Seeded(20000, 2);
  ASSERT_TRUE(p.Transfer(p.client, p.server, data, 60) == data);
  EXPECT_GT(p.client->rttMs, 2000);
  EXPECT_EQ(p.client->rtoMs, 5000);
  // Idle: the first timeout comes rtoMs after the last acknowledgement, the
  // next ones (the control keeps the connection) 1 s apart.
  const double idleFrom = FECHost_Clock(p.sim.host());
  std::vector<double> idle;
  uint64_t rtos = FixedCcCountsOf(&p.client->port).rtos;
  for (int i = 0; i < 1000 && idle.size() < 3; ++i) {
    p.sim.RunFor(0.01);
    if (FixedCcCountsOf(&p.client->port).rtos != rtos) {
      rtos = FixedCcCountsOf(&p.client->port).rtos;
      idle.push_back(FECHost_Clock(p.sim.host()));
    }
  }
  ASSERT_EQ(idle.size(), 3u);
  EXPECT_GT(idle[0] - idleFrom, 5.0);
  EXPECT_NEAR(idle[1] - idle[0], 1.0, 0.02);
  EXPECT_NEAR(idle[2] - idle[1], 1.0, 0.02);
  EXPECT_EQ(p.client->rexmitCount, 0);
  p.sim.SetFilter([](const SimDatagram&) { return SimAction{true, false, 0}; });
  int e = 0;
  ASSERT_EQ(FECSocket_Send(p.client, data.data(), 5000, &e), 5000);
  std::vector<double> timeouts;
  int count = p.client->rexmitCount;
  for (int i = 0; i < 6000 && FECSocket_GetState(p.client) != FEC_CLOSED; ++i) {
    p.sim.RunFor(0.01);
    if (p.client->rexmitCount != count) {
      count = p.client->rexmitCount;
      timeouts.push_back(FECHost_Clock(p.sim.host()));
    }
  }
  EXPECT_EQ(FECSocket_GetState(p.client), FEC_CLOSED);
  ASSERT_EQ(timeouts.size(), 10u);  // the tenth closes
  for (size_t i = 1; i < timeouts.size(); ++i)
    EXPECT_NEAR(timeouts[i] - timeouts[i - 1], 5.0, 0.02);
}

// The keepalive finds rows still queued when no acknowledgement came for
// its period: it only logs.
TEST(FecStreamTest, KeepaliveWithRowsQueuedOnlyLogs) {
  Pair p(Make(0), Make(0));
  {
    FECSocketScope scope(p.client);
    p.client->options.keepaliveSec = 3;
    FECSocketArmKeepalive(p.client, 3);
  }
  ClearCapturedLogLines();
  p.sim.SetFilter([](const SimDatagram&) { return SimAction{true, false, 0}; });
  const std::string data = Seeded(1 << 20, 3);
  int e = 0;
  ASSERT_GT(FECSocket_Send(p.client, data.data(), data.size(), &e), 0);
  p.sim.RunFor(3.5);
  int alive = 0, keepalive = 0;
  for (const CapturedLine& l : CapturedLogLines()) {
    alive += l.text.find("FECSocketKeepaliveCb: socket came back alive!") != std::string::npos;
    keepalive += l.text.find("keepalive packet") != std::string::npos;
  }
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(keepalive, 0);
  EXPECT_EQ(FECSocket_GetState(p.client), FEC_ESTABLISHED);
}

TEST(FecStreamTest, SixteenMebibytes) {
  Pair p(Make(0.01, 0.005), Make(0, 0.005));
  const std::string data = Seeded(16 << 20, 16);
  const std::string got = p.Transfer(p.client, p.server, data, 600, 1 << 20, 1 << 20);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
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
