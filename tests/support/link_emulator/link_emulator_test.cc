// The bed's link against what it was set to: loss within binomial bounds,
// delay within 1 ms, rate within 5 %. Root only, as CI runs; without root
// the tests fail saying so.
#include "tests/support/link_emulator/link_emulator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kyx::testing {
namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Sockets {
  int tx = -1, rx = -1;
};

void MakeReceiver(void* cd) {
  auto* s = static_cast<Sockets*>(cd);
  s->rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int big = 8 << 20;
  setsockopt(s->rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9000);
  inet_pton(AF_INET, "198.18.0.2", &a.sin_addr);
  bind(s->rx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}
void MakeSender(void* cd) {
  auto* s = static_cast<Sockets*>(cd);
  s->tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int big = 8 << 20;
  setsockopt(s->tx, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
}

class LinkEmulatorTest : public ::testing::Test {
 protected:
  void StartLink(const LinkDirection& d) {
    ASSERT_EQ(geteuid(), 0u) << "the link emulator tests need root (network namespaces)";
    std::string error;
    const std::string name = "kyxle" + std::to_string(getpid());
    ASSERT_TRUE(link_.Start(name, d, LinkDirection{}, 1, &error)) << error;
    ASSERT_TRUE(link_.RunIn(false, MakeReceiver, &s_));
    ASSERT_TRUE(link_.RunIn(true, MakeSender, &s_));
    ASSERT_GE(s_.rx, 0);
    ASSERT_GE(s_.tx, 0);
  }
  void TearDown() override {
    if (s_.tx >= 0) close(s_.tx);
    if (s_.rx >= 0) close(s_.rx);
    link_.Stop();
  }
  void SendOne(const void* data, size_t length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
    ASSERT_EQ(sendto(s_.tx, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(length));
  }
  // Receives until nothing arrives for `quietMs`; returns (arrival, bytes).
  std::vector<std::pair<double, std::string>> Drain(int quietMs) {
    std::vector<std::pair<double, std::string>> got;
    char buf[2048];
    for (;;) {
      pollfd p{s_.rx, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0) break;
      const ssize_t n = recv(s_.rx, buf, sizeof(buf), 0);
      if (n > 0) got.emplace_back(Now(), std::string(buf, n));
    }
    return got;
  }
  LinkEmulator link_;
  Sockets s_;
};

TEST_F(LinkEmulatorTest, LossWithinBinomialBounds) {
  LinkDirection d;
  d.lossPerMille = 50;
  ASSERT_NO_FATAL_FAILURE(StartLink(d));
  const int n = 4000;
  const std::string payload(100, 'l');
  for (int i = 0; i < n; ++i) {
    SendOne(payload.data(), payload.size());
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto got = Drain(300);
  const double lost = n - static_cast<double>(got.size());
  const double sd = std::sqrt(n * 0.05 * 0.95);
  EXPECT_NEAR(lost, n * 0.05, 5 * sd);
  EXPECT_EQ(link_.CountersAToB().lost.load(), static_cast<uint64_t>(lost));
}

TEST_F(LinkEmulatorTest, DelayWithinAMillisecond) {
  LinkDirection d;
  d.delayMs = 20;
  ASSERT_NO_FATAL_FAILURE(StartLink(d));
  std::vector<double> delays;
  for (int i = 0; i < 40; ++i) {
    const double sent = Now();
    SendOne(&sent, sizeof(sent));
    pollfd p{s_.rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    const double arrived = Now();
    double echoed = 0;
    ASSERT_EQ(recv(s_.rx, &echoed, sizeof(echoed), 0), static_cast<ssize_t>(sizeof(echoed)));
    EXPECT_EQ(echoed, sent);
    delays.push_back((arrived - sent) * 1000);
  }
  std::sort(delays.begin(), delays.end());
  // Every datagram waits the whole delay; the quickest one shows how much the
  // bed adds on top when nothing else runs. The others may also carry the
  // scheduling latency of a loaded machine, which is not the bed's.
  EXPECT_GE(delays.front(), 20.0);
  EXPECT_LT(delays.front(), 21.0);
}

TEST_F(LinkEmulatorTest, RateWithinFivePercent) {
  LinkDirection d;
  d.rateMbit = 10;
  d.queueBytes = 4 << 20;
  ASSERT_NO_FATAL_FAILURE(StartLink(d));
  const int n = 2000;  // about 2 s at 10 Mbit/s, so scheduling noise stays small
  const std::string payload(1250, 'r');
  // Arrivals are stamped as they come, by a receiver of their own.
  std::vector<std::pair<double, std::string>> got;
  std::thread receiver([&] { got = Drain(1000); });
  // Offered all at once, far above the bottleneck, whatever the machine's
  // load: the queue holds the whole burst and drains at the link's rate.
  for (int i = 0; i < n; ++i) SendOne(payload.data(), payload.size());
  receiver.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  // Each packet is 1250 bytes plus 28 of IP and UDP header on the link.
  const double seconds = got.back().first - got.front().first;
  const double rate = (n - 1) * 1278.0 * 8 / seconds / 1e6;
  EXPECT_NEAR(rate, 10.0, 0.5);
}

TEST_F(LinkEmulatorTest, JitterSpreadsTheDelay) {
  LinkDirection d;
  d.delayMs = 10;
  d.jitterMs = 10;
  ASSERT_NO_FATAL_FAILURE(StartLink(d));
  std::vector<double> delays;
  std::thread receiver([&] {
    for (const auto& [arrived, bytes] : Drain(500)) {
      double sent;
      memcpy(&sent, bytes.data(), sizeof(sent));
      delays.push_back((arrived - sent) * 1000);
    }
  });
  for (int i = 0; i < 300; ++i) {
    const double sent = Now();
    SendOne(&sent, sizeof(sent));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  receiver.join();
  ASSERT_EQ(delays.size(), 300u);
  std::sort(delays.begin(), delays.end());
  // Uniform over [10, 20) ms: the tenth and ninetieth percentiles near 11
  // and 19 (scheduling latency only adds).
  EXPECT_GE(delays.front(), 10.0);
  EXPECT_LT(delays[30], 13.5);
  EXPECT_GT(delays[270], 17.0);
}

TEST_F(LinkEmulatorTest, ReorderingAndDuplicationWithinBinomialBounds) {
  LinkDirection d;
  d.reorderPerMille = 100;
  d.reorderDelayMs = 20;
  d.duplicatePerMille = 50;
  ASSERT_NO_FATAL_FAILURE(StartLink(d));
  const int n = 2000;
  std::vector<std::pair<double, std::string>> got;
  std::thread receiver([&] { got = Drain(500); });
  for (int i = 0; i < n; ++i) {
    SendOne(&i, sizeof(i));
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  receiver.join();
  const uint64_t duplicated = link_.CountersAToB().duplicated.load();
  const uint64_t reordered = link_.CountersAToB().reordered.load();
  ASSERT_EQ(got.size(), n + duplicated);
  EXPECT_NEAR(static_cast<double>(duplicated), n * 0.05, 5 * std::sqrt(n * 0.05 * 0.95));
  EXPECT_NEAR(static_cast<double>(reordered), n * 0.1, 5 * std::sqrt(n * 0.1 * 0.9));
  std::vector<int> copies(n, 0);
  int late = 0, highest = -1;
  for (const auto& [at, bytes] : got) {
    int seq;
    memcpy(&seq, bytes.data(), sizeof(seq));
    ASSERT_GE(seq, 0);
    ASSERT_LT(seq, n);
    ++copies[seq];
    if (seq < highest) ++late;
    highest = std::max(highest, seq);
  }
  EXPECT_EQ(std::count(copies.begin(), copies.end(), 2), static_cast<long>(duplicated));
  EXPECT_EQ(std::count(copies.begin(), copies.end(), 0), 0);
  // Every delayed datagram arrives behind later ones (its copy too).
  EXPECT_GE(late, static_cast<int>(reordered) - 2);
  EXPECT_LE(late, static_cast<int>(reordered * 2) + 2);
}

TEST_F(LinkEmulatorTest, BurstLossComesInRuns) {
  LinkDirection d;
  d.burstStartPerMille = 20;
  d.burstEndPerMille = 400;
  ASSERT_NO_FATAL_FAILURE(StartLink(d));
  const int n = 4000;
  std::vector<std::pair<double, std::string>> got;
  std::thread receiver([&] { got = Drain(500); });
  for (int i = 0; i < n; ++i) {
    SendOne(&i, sizeof(i));
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  receiver.join();
  std::vector<bool> arrived(n, false);
  for (const auto& [at, bytes] : got) {
    int seq;
    memcpy(&seq, bytes.data(), sizeof(seq));
    arrived[seq] = true;
  }
  int lost = 0, runs = 0;
  for (int i = 0; i < n; ++i) {
    if (arrived[i]) continue;
    ++lost;
    if (i == 0 || arrived[i - 1]) ++runs;
  }
  EXPECT_EQ(static_cast<uint64_t>(lost), link_.CountersAToB().lost.load());
  ASSERT_GT(runs, 20);
  // A burst lasts 1 / 0.4 = 2.5 datagrams on average.
  EXPECT_GT(static_cast<double>(lost) / runs, 1.8);
  EXPECT_LT(static_cast<double>(lost) / runs, 3.5);
}

TEST_F(LinkEmulatorTest, BlackholeOnAndOff) {
  ASSERT_NO_FATAL_FAILURE(StartLink(LinkDirection{}));
  link_.SetBlackhole(true, true);
  for (int i = 0; i < 100; ++i) SendOne(&i, sizeof(i));
  EXPECT_TRUE(Drain(200).empty());
  // A freshly raised device also carries the kernel's own IPv6 chatter
  // (router solicitations, listener reports), which the blackhole takes too.
  EXPECT_GE(link_.CountersAToB().blackholed.load(), 100u);
  EXPECT_LE(link_.CountersAToB().blackholed.load(), 110u);
  link_.SetBlackhole(true, false);
  for (int i = 0; i < 100; ++i) SendOne(&i, sizeof(i));
  EXPECT_EQ(Drain(200).size(), 100u);
}

TEST(LinkEmulatorNamespacesTest, LeftoversAreClearedAndStopRemovesThem) {
  ASSERT_EQ(geteuid(), 0u) << "the link emulator tests need root (network namespaces)";
  const std::string name = "kyxlf" + std::to_string(getpid());
  // A killed run's namespace of the same name.
  ASSERT_EQ(std::system(("ip netns add " + name + "-a").c_str()), 0);
  {
    LinkEmulator link;
    std::string error;
    ASSERT_TRUE(link.Start(name, LinkDirection{}, LinkDirection{}, 1, &error)) << error;
  }
  EXPECT_NE(std::system(("ip netns pids " + name + "-a >/dev/null 2>&1").c_str()), 0);
  EXPECT_NE(std::system(("ip netns pids " + name + "-b >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
}  // namespace kyx::testing

namespace kyx::testing {
namespace {

// The kernel's own dropper in one namespace as a second loss source: the
// bed's path carries its losses as they are set.
TEST_F(LinkEmulatorTest, NftablesDropperLossWithinBinomialBounds) {
  ASSERT_NO_FATAL_FAILURE(StartLink(LinkDirection{}));
  const std::string ns = "ip netns exec " + link_.NamespaceB() + " nft ";
  ASSERT_EQ(std::system((ns + "add table inet kyxle").c_str()), 0);
  ASSERT_EQ(
      std::system(
          (ns + "'add chain inet kyxle input { type filter hook input priority 0; }'").c_str()),
      0);
  ASSERT_EQ(std::system((ns + "add rule inet kyxle input udp dport 9000 numgen random mod 1000 "
                              "'<' 50 drop")
                            .c_str()),
            0);
  const int n = 4000;
  const std::string payload(100, 'n');
  for (int i = 0; i < n; ++i) {
    SendOne(payload.data(), payload.size());
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto got = Drain(300);
  const double lost = n - static_cast<double>(got.size());
  EXPECT_NEAR(lost, n * 0.05, 5 * std::sqrt(n * 0.05 * 0.95));
  EXPECT_EQ(link_.CountersAToB().lost.load(), 0u);  // none of them on the emulator
}

// iperf3's TCP goodput through the bed stays just under the bottleneck.
TEST_F(LinkEmulatorTest, Iperf3TcpGoodputMeetsTheBottleneck) {
  LinkDirection d;
  d.rateMbit = 20;
  d.delayMs = 5;
  d.queueBytes = 64 * 1024;
  LinkDirection back;
  back.delayMs = 5;
  ASSERT_EQ(geteuid(), 0u) << "the link emulator tests need root (network namespaces)";
  std::string error;
  ASSERT_TRUE(link_.Start("kyxli" + std::to_string(getpid()), d, back, 1, &error)) << error;
  const std::string server = "timeout 20 ip netns exec " + link_.NamespaceB() +
                             " iperf3 -s -1 -B 198.18.0.2 -p 5211 >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(server.c_str()), 0);
  std::string out;
  for (int attempt = 0; attempt < 20 && out.find("bits_per_second") == std::string::npos;
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    FILE* p = popen(("timeout 20 ip netns exec " + link_.NamespaceA() +
                     " iperf3 -c 198.18.0.2 -p 5211 -t 2 -J 2>/dev/null")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    out.clear();
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  // The received sum closes the report: its rate is the last bits_per_second.
  const size_t at = out.rfind("\"sum_received\"");
  ASSERT_NE(at, std::string::npos) << out.substr(0, 500);
  const size_t rateAt = out.find("\"bits_per_second\":", at);
  ASSERT_NE(rateAt, std::string::npos);
  const double mbit = std::strtod(out.c_str() + rateAt + 18, nullptr) / 1e6;
  EXPECT_GT(mbit, 20 * 0.75) << mbit;
  EXPECT_LT(mbit, 20 * 1.02) << mbit;
}

}  // namespace
}  // namespace kyx::testing
