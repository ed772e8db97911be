// The impairing relay on loopback: what it forwards, loses, truncates,
// duplicates and delays matches its settings and its records, both ways,
// and the blackhole switches at run time.
#include "tests/support/udp_impair_relay/udp_impair_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace kyx::testing {
namespace {

using kyx::platform::SocketAddress;

double Clock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A loopback endpoint on a port the system picks, playing either client or server. Its socket
// blocks, so Drain polls before it receives.
struct Udp {
  int fd = -1;
  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    const SocketAddress any = LoopbackAddress(0);
    bind(fd, any.get(), any.length);
  }
  ~Udp() { close(fd); }
  uint16_t port() const {
    SocketAddress a;
    a.length = sizeof(a.storage);
    getsockname(fd, a.get(), &a.length);
    return a.port();
  }
  void SendTo(uint16_t port, const std::string& bytes) {
    const SocketAddress to = LoopbackAddress(port);
    sendto(fd, bytes.data(), bytes.size(), 0, to.get(), to.length);
  }
  // Everything that arrives until `quiet` seconds pass without any, with
  // the arrival times and senders' ports.
  std::vector<std::pair<double, std::string>> Drain(double quiet, uint16_t* from = nullptr) {
    std::vector<std::pair<double, std::string>> out;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The quiet time starts over after each datagram: with 0.3 the call returns 300 ms after the
      // last arrival, however long the stream lasted.
      if (poll(&p, 1, static_cast<int>(quiet * 1000)) <= 0) return out;
      SocketAddress src;
      src.length = sizeof(src.storage);
      const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, src.get(), &src.length);
      if (n < 0) return out;
      // With several senders, *from ends up as the port of the last one; it is left alone when
      // nothing arrives.
      if (from != nullptr) *from = src.port();
      out.emplace_back(Clock(), std::string(buf, static_cast<size_t>(n)));
    }
  }
};

// Gives a payload of exactly size bytes as long as the number and colon fit: Numbered(27, 200) is
// "27:" followed by 197 times 'b', as 27 % 26 is 1.
std::string Numbered(int i, size_t size) {
  std::string s(size, static_cast<char>('a' + i % 26));
  const std::string n = std::to_string(i) + ":";
  s.replace(0, n.size(), n);
  return s;
}

// Checks the same run three ways: the counters against the set probabilities, the datagrams
// received against the counters, and the short ones against the records. The seed is fixed.
TEST(UdpImpairRelayTest, LossTruncationAndDuplicationAsSetAndRecorded) {
  Udp client, server;
  SimLink up;
  up.loss = 0.1;
  up.truncate = 0.1;
  up.duplicate = 0.1;
  UdpImpairRelay relay;
  std::string error;
  ASSERT_TRUE(relay.StartOnLoopback(server.port(), up, SimLink{}, 5, &error)) << error;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    client.SendTo(relay.port(), Numbered(i, 200));
    if (i % 100 == 99) usleep(2000);  // within the sockets' buffers
  }
  // Draining comes before reading the counters: once the server has been quiet for 0.3 s, the
  // relay has had time to handle the whole burst.
  const auto got = server.Drain(0.3);
  const RelayCounts c = relay.Counts(kRelayUp);
  EXPECT_EQ(c.read, static_cast<uint64_t>(n));
  // Binomial bounds (5 sigma) for 10 % of 3000, and of what was forwarded.
  const double sigma = std::sqrt(n * 0.1 * 0.9);
  EXPECT_NEAR(static_cast<double>(c.lost), n * 0.1, 5 * sigma);
  EXPECT_NEAR(static_cast<double>(c.truncated), c.forwarded * 0.1, 5 * sigma);
  EXPECT_NEAR(static_cast<double>(c.duplicated), c.forwarded * 0.1, 5 * sigma);
  // A duplicate counts once in forwarded and once more in duplicated, which makes the sum the
  // number of datagrams sent on.
  EXPECT_EQ(got.size(), c.forwarded + c.duplicated);
  // What arrived short is what the records say was cut (twice when also
  // duplicated).
  size_t shorter = 0, cut = 0;
  for (const auto& [t, bytes] : got) shorter += bytes.size() < 200;
  const std::vector<RelayRecord> records = relay.Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(n));
  for (const RelayRecord& r : records) {
    EXPECT_EQ(r.direction, kRelayUp);
    EXPECT_EQ(r.size, 200u);
    if (r.fate.kind == LinkFate::kDelivered && r.fate.truncated) {
      EXPECT_LT(r.fate.length, 200u);
      cut += r.fate.duplicated ? 2 : 1;
    }
  }
  EXPECT_EQ(shorter, cut);
}

// Sends one ping and one pong at a time, so each measured time belongs to a single datagram. Both
// 0.1 s drains outlast the longest delay set here.
TEST(UdpImpairRelayTest, DelayBothWaysAndAnswersToTheClient) {
  Udp client, server;
  SimLink up, down;
  up.delay = 0.02;
  down.delay = 0.03;
  down.jitter = 0.01;
  UdpImpairRelay relay;
  std::string error;
  ASSERT_TRUE(relay.StartOnLoopback(server.port(), up, down, 1, &error)) << error;
  for (int i = 0; i < 5; ++i) {
    const double sent = Clock();
    client.SendTo(relay.port(), "ping");
    uint16_t relayPort = 0;
    // relayPort is the relay's server-facing port, not relay.port(); the answer has to go there to
    // be relayed back.
    const auto atServer = server.Drain(0.1, &relayPort);
    ASSERT_EQ(atServer.size(), 1u);
    EXPECT_GE(atServer[0].first - sent, 0.02);
    // The upper bound is the 0.02 s delay plus 15 ms for scheduling. The way back allows 0.03 s,
    // up to 0.01 s of jitter and the same 15 ms, so 0.055 s.
    EXPECT_LT(atServer[0].first - sent, 0.035);
    const double answered = Clock();
    server.SendTo(relayPort, "pong");
    uint16_t from = 0;
    const auto atClient = client.Drain(0.1, &from);
    ASSERT_EQ(atClient.size(), 1u);
    EXPECT_EQ(atClient[0].second, "pong");
    // The client must see the answer come from the port it sent to, as if the relay were the
    // server.
    EXPECT_EQ(from, relay.port());
    EXPECT_GE(atClient[0].first - answered, 0.03);
    EXPECT_LT(atClient[0].first - answered, 0.055);
  }
  EXPECT_EQ(relay.Counts(kRelayDown).forwarded, 5u);
}

TEST(UdpImpairRelayTest, BlackholeSwitchesAtRunTime) {
  Udp client, server;
  UdpImpairRelay relay;
  std::string error;
  ASSERT_TRUE(relay.StartOnLoopback(server.port(), SimLink{}, SimLink{}, 1, &error)) << error;
  relay.SetBlackhole(kRelayUp, true);
  for (int i = 0; i < 50; ++i) client.SendTo(relay.port(), "gone");
  EXPECT_TRUE(server.Drain(0.1).empty());
  // All 50 must have been read before the switch goes off again, or a late one would be forwarded
  // and spoil the second half.
  EXPECT_EQ(relay.Counts(kRelayUp).blackholed, 50u);
  relay.SetBlackhole(kRelayUp, false);
  for (int i = 0; i < 50; ++i) client.SendTo(relay.port(), "back");
  EXPECT_EQ(server.Drain(0.1).size(), 50u);
}

TEST(UdpImpairRelayTest, LinkSettingsParse) {
  SimLink l;
  EXPECT_TRUE(ParseSimLink("delay=0.02,loss=0.05,queue=64000,truncate=0.1", &l));
  EXPECT_DOUBLE_EQ(l.delay, 0.02);
  EXPECT_DOUBLE_EQ(l.loss, 0.05);
  EXPECT_EQ(l.queueBytes, 64000u);
  EXPECT_DOUBLE_EQ(l.truncate, 0.1);
  // In turn: no '=', an empty value, not a number, an unknown key, and a negative number.
  for (const char* bad : {"delay", "delay=", "delay=x", "speed=1", "loss=-1"}) {
    EXPECT_FALSE(ParseSimLink(bad, &l)) << bad;
  }
}

}  // namespace
}  // namespace kyx::testing
