// FEC connections on the real host: its thread, UDP descriptors on
// loopback (IPv4 and IPv6), the listener's packet information, listening on
// a passed descriptor and in a port range, and closing from another thread
// while handshakes run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/testing/line_process.h"
#include "platform/socket.h"

namespace {

using kyx::platform::SocketAddress;

// Drives real sockets over loopback and checks that connections form, reach the right peer and
// leave nothing behind. The fixture starts a host thread for each test and, before stopping it,
// waits for the live socket count to return to its starting value, so every test is also a leak
// check. State changes happen on the host thread, so the tests poll with WaitFor instead of
// expecting results at once. Connections are matched by port number, since the order of acceptance
// is not fixed. Two tests put one side in a separate process and follow it through the lines it
// prints.
SocketAddress Loopback(int family) {
  SocketAddress a;
  if (family == kyx::platform::kFamilyInet6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(a.get());
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    a.length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(a.get());
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof(sockaddr_in);
  }
  return a;
}

// Polls every 2 ms until the condition holds or the time is up. The condition is tested before the
// deadline, so one that already holds succeeds even with no time left. It may have side effects:
// several callers accept connections inside it.
bool WaitFor(const std::function<bool()>& done, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class FecSocketHostTest : public ::testing::Test {
 protected:
  FecSocketHostTest() {
    // Sockets alive before the test are subtracted, so only those the test made count as leaks.
    baseline = FECSocketLiveCount();
    host = FECHost_Create("fecHost");
    EXPECT_NE(host, nullptr);
    EXPECT_TRUE(FECHost_StartThread(host, "fecHostThread"));
  }
  ~FecSocketHostTest() override {
    // Every socket ends by reset or close; the host lets go of them once its
    // deferred work has run.
    EXPECT_TRUE(WaitFor([&] { return FECSocketLiveCount() == baseline; }))
        << FECSocketLiveCount() - baseline << " sockets left";
    FECHost_StopThread(host);
    FECHost_Destroy(host);
  }

  // A graceful close would wait out its peer for seconds: reset instead,
  // whatever state the handshake has reached meanwhile.
  static void CloseNow(FECSocket* s) {
    // The reset sends RST and leaves the socket CLOSED. The close after it then runs the close
    // callback and cancels remaining timers, whose references would otherwise keep the socket
    // alive. The release comes last because it gives up the caller's only reference.
    FECSocketResetAndClose(s, "test");
    FECSocketDoClose(s);
    FECSocket_Release(s);
  }

  // A listener, `count` connectors, every one established and accepted
  // once.
  void ConnectMany(FECSocket* listener, int family, int count) {
    SocketAddress target;
    ASSERT_EQ(FECSocket_GetRemoteAddr(listener, &target), 0);
    // The listener reports its bound address as its remote one, and the port must be known before
    // anyone can connect.
    ASSERT_NE(target.port(), 0);
    std::vector<FECSocket*> connectors;
    for (int i = 0; i < count; ++i) {
      // The connectors use tag 7 while the callers make their listeners with tag 0, so accepting
      // must not depend on equal tags.
      FECSocket* c = FECSocketCreate(host, false, 7, nullptr, 0, nullptr);
      const SocketAddress to = Loopback(family);
      ASSERT_EQ(FECSocketDoConnect(c, &to, 1, target.port(), -1), 0);
      connectors.push_back(c);
    }
    std::vector<FECSocket*> children;
    // Each poll drains all waiting children, and the vector keeps them from one poll to the next
    // until there is one per connector.
    EXPECT_TRUE(WaitFor([&] {
      FECSocket* child;
      while (FECSocketDoAccept(listener, &child) == 0) children.push_back(child);
      return children.size() == connectors.size();
    }));
    std::set<uint16_t> connectorPorts, childPorts;
    for (FECSocket* c : connectors) {
      EXPECT_TRUE(WaitFor([&] { return FECSocket_GetState(c) == FEC_ESTABLISHED; }));
      SocketAddress local;
      ASSERT_EQ(FECSocket_GetLocalAddr(c, &local), 0);
      connectorPorts.insert(local.port());
    }
    for (FECSocket* child : children) {
      EXPECT_EQ(FECSocket_GetState(child), FEC_ESTABLISHED);
      SocketAddress remote;
      FECSocket_GetRemoteAddr(child, &remote);
      EXPECT_EQ(remote.family(), family);
      childPorts.insert(remote.port());
    }
    // The remote ports the children see must be exactly the connectors' local ports. Sets ignore
    // the order of acceptance, and the size check below catches two children that share a port.
    EXPECT_EQ(childPorts, connectorPorts);
    EXPECT_EQ(childPorts.size(), static_cast<size_t>(count));
    for (FECSocket* c : connectors) CloseNow(c);
    for (FECSocket* child : children) CloseNow(child);
  }

  FECHost* host = nullptr;
  int baseline = 0;
};

TEST_F(FecSocketHostTest, FiftyConnectorsOverLoopbackBothFamilies) {
  // Each family gets a listener of its own, and the trace names the family if a check inside the
  // helper fails.
  for (int family : {kyx::platform::kFamilyInet, kyx::platform::kFamilyInet6}) {
    SCOPED_TRACE(family);
    FECSocket* l = FECSocketCreate(host, true, 0, nullptr, 0, nullptr);
    const SocketAddress at = Loopback(family);
    ASSERT_EQ(FECSocket_Listen(l, &at, 1), 0);
    ConnectMany(l, family, 50);
    FECSocketDoClose(l);
    FECSocket_Release(l);
  }
}

TEST_F(FecSocketHostTest, ListenOnAPassedDescriptorAndInAPortRange) {
  const SocketAddress at = Loopback(kyx::platform::kFamilyInet);
  // The descriptor is bound before it is handed over. After that the listener closes it with its
  // own teardown, so the test does not close it, unlike the blocker further down.
  const int fd =
      kyx::platform::SocketCreate(kyx::platform::kFamilyInet, kyx::platform::kSocketDatagram);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kyx::platform::SocketBind(fd, at), 0);
  FECSocket* onFd = FECSocketCreate(host, true, 0, nullptr, 0, nullptr);
  ASSERT_EQ(FECSocket_ListenOnFd(onFd, fd), 0);
  ConnectMany(onFd, kyx::platform::kFamilyInet, 3);
  FECSocketDoClose(onFd);
  FECSocket_Release(onFd);

  // A range of ports, the first of them taken.
  const uint16_t first = static_cast<uint16_t>(42000 + getpid() % 2000 * 8);
  SocketAddress taken = at;
  reinterpret_cast<sockaddr_in*>(taken.get())->sin_port = htons(first);
  const int blocker =
      kyx::platform::SocketCreate(kyx::platform::kFamilyInet, kyx::platform::kSocketDatagram);
  // The bind may fail if another program has the port. The test goes on either way, and the lower
  // bound moves up by one only when the blocker really holds the first port.
  const bool blocked = kyx::platform::SocketBind(blocker, taken) == 0;
  FECSocket* ranged = FECSocketCreate(host, true, 0, nullptr, 0, nullptr);
  ASSERT_EQ(FECSocket_ListenInPortRange(ranged, &at, 1, first, 8), 0);
  SocketAddress bound;
  FECSocket_GetRemoteAddr(ranged, &bound);
  EXPECT_GE(bound.port(), first + (blocked ? 1 : 0));
  EXPECT_LT(bound.port(), first + 8);
  ConnectMany(ranged, kyx::platform::kFamilyInet, 3);
  FECSocketDoClose(ranged);
  FECSocket_Release(ranged);
  kyx::platform::SocketClose(blocker);
}

// Has no check on the outcome of the handshakes, which may end at any stage. What it proves comes
// from the fixture: no crash or deadlock, and no socket left over.
TEST_F(FecSocketHostTest, CloseFromAnotherThreadAmidHandshakes) {
  for (int round = 0; round < 5; ++round) {
    FECSocket* l = FECSocketCreate(host, true, 0, nullptr, 0, nullptr);
    const SocketAddress at = Loopback(kyx::platform::kFamilyInet);
    ASSERT_EQ(FECSocket_Listen(l, &at, 1), 0);
    SocketAddress target;
    FECSocket_GetRemoteAddr(l, &target);
    std::vector<FECSocket*> connectors;
    for (int i = 0; i < 20; ++i) {
      FECSocket* c = FECSocketCreate(host, false, 0, nullptr, 0, nullptr);
      // Port 0 keeps the port already in the target address.
      ASSERT_EQ(FECSocketDoConnect(c, &target, 1, 0, -1), 0);
      connectors.push_back(c);
    }
    // While the host thread answers, this thread closes everything.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    // Accepted children are closed one by one; those that arrive too late are reset by the
    // listener's own close. Meanwhile this thread resets the connectors, so both ends are torn
    // down at once.
    std::thread closer([&] {
      FECSocket* child;
      while (FECSocketDoAccept(l, &child) == 0) CloseNow(child);
      FECSocketDoClose(l);
    });
    for (FECSocket* c : connectors) CloseNow(c);
    // The thread still uses the listener, so its reference may be dropped only after the join.
    closer.join();
    FECSocket_Release(l);
  }
}

// fec_peer in a process of its own, its stdout read line by line.
class PeerProcess : public kyx::testing::LineProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args) : LineProcess(KYX_FEC_PEER, args) {}
};

TEST_F(FecSocketHostTest, FiftyConnectorsToAListenerInAnotherProcess) {
  for (int family : {kyx::platform::kFamilyInet, kyx::platform::kFamilyInet6}) {
    SCOPED_TRACE(family);
    const char* loopback = family == kyx::platform::kFamilyInet ? "127.0.0.1" : "::1";
    PeerProcess peer({"listen", loopback, "0"});
    const std::string first = peer.ReadLine();
    ASSERT_EQ(first.rfind("listening ", 0), 0u) << first;
    // Skips the 10 characters of the prefix, so "listening 45678" gives 45678.
    const uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(10)));
    std::vector<FECSocket*> connectors;
    std::set<std::string> expected;
    for (int i = 0; i < 50; ++i) {
      FECSocket* c = FECSocketCreate(host, false, 0, nullptr, 0, nullptr);
      const SocketAddress to = Loopback(family);
      ASSERT_EQ(FECSocketDoConnect(c, &to, 1, port, -1), 0);
      connectors.push_back(c);
    }
    for (FECSocket* c : connectors) {
      ASSERT_TRUE(WaitFor([&] { return FECSocket_GetState(c) == FEC_ESTABLISHED; }));
      SocketAddress local;
      ASSERT_EQ(FECSocket_GetLocalAddr(c, &local), 0);
      // Built in the form the peer prints, address and port joined by a colon, with no brackets
      // around the IPv6 address.
      expected.insert(std::string(loopback) + ":" + std::to_string(local.port()));
    }
    // A multiset keeps duplicates. If the peer reported one address twice, the loop would end with
    // another one missing, and the comparison of the sets would fail.
    std::multiset<std::string> accepted;
    while (accepted.size() < expected.size()) {
      const std::string line = peer.ReadLine();
      ASSERT_EQ(line.rfind("accepted ", 0), 0u) << line;
      accepted.insert(line.substr(9));
    }
    EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()), expected);
    EXPECT_EQ(accepted.size(), expected.size());  // each once
    for (FECSocket* c : connectors) CloseNow(c);
  }
}

TEST_F(FecSocketHostTest, ConnectorsInAnotherProcess) {
  FECSocket* l = FECSocketCreate(host, true, 0, nullptr, 0, nullptr);
  const SocketAddress at = Loopback(kyx::platform::kFamilyInet);
  ASSERT_EQ(FECSocket_Listen(l, &at, 1), 0);
  SocketAddress bound;
  FECSocket_GetRemoteAddr(l, &bound);
  std::vector<FECSocket*> children;
  {
    // The block bounds the peer's life: all 20 children must be accepted before it ends, and its
    // end is what closes them.
    PeerProcess peer({"connect", "127.0.0.1", std::to_string(bound.port()), "20"});
    for (int i = 0; i < 20; ++i) {
      const std::string line = peer.ReadLine();
      ASSERT_EQ(line.rfind("established ", 0), 0u) << line;
    }
    EXPECT_TRUE(WaitFor([&] {
      FECSocket* child;
      while (FECSocketDoAccept(l, &child) == 0) children.push_back(child);
      return children.size() == 20;
    }));
  }
  // The peer reset its connections as it ended.
  for (FECSocket* child : children) {
    // The children are only released, not closed: the peer's reset has already brought them to
    // CLOSED, which cancels their timers and drops their own references.
    EXPECT_TRUE(WaitFor([&] { return FECSocket_GetState(child) == FEC_CLOSED; }));
    FECSocket_Release(child);
  }
  FECSocketDoClose(l);
  FECSocket_Release(l);
}

}  // namespace
