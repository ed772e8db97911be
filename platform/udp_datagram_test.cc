// Datagrams with packet information and DSCP marks on real loopback sockets.
#include "platform/udp_datagram.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace kyx::platform {
namespace {

// The length must be set along with the fields, because DatagramSend takes an address of length 0
// to mean a connected socket.
SocketAddress Address(int family, const char* host, uint16_t port) {
  SocketAddress a;
  if (family == kFamilyInet) {
    auto* in = reinterpret_cast<sockaddr_in*>(a.get());
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, host, &in->sin_addr);
    a.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(a.get());
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &in6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

// A datagram socket bound to host:0, closed at the end of the scope.
struct Udp {
  SocketHandle s = kInvalidSocket;
  SocketAddress local;
  // Port 0 lets the system pick a free port, so tests cannot collide on a fixed one. The address
  // is read back after the bind because only then is the port known.
  Udp(int family, const char* host) {
    s = SocketCreate(family, kSocketDatagram);
    EXPECT_NE(s, kInvalidSocket);
    EXPECT_EQ(SocketBind(s, Address(family, host, 0)), 0);
    EXPECT_EQ(SocketLocalAddress(s, &local), 0);
  }
  ~Udp() { SocketClose(s); }
  uint16_t port() const { return local.port(); }
};

// Waits at most two seconds, so a lost datagram fails the test instead of hanging it in a blocking
// receive.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 2000) == 1;
}

std::string Host(const SocketAddress& a) {
  std::string host;
  EXPECT_EQ(SocketNumericHost(a, &host), 0);
  return host;
}

int Send(SocketHandle s, const std::string& bytes, const SocketAddress& to,
         const DatagramLocal* source = nullptr, uint32_t dscp = kDscpUnset) {
  // Three pieces, as the transport sends mac, header and payload.
  const size_t a = bytes.size() / 3, b = bytes.size() / 3;
  // The last piece takes the remainder of the division: 19 bytes go out as 6, 6 and 7, and 5 bytes
  // as 1, 1 and 3.
  const DatagramPiece pieces[3] = {
      {bytes.data(), a}, {bytes.data() + a, b}, {bytes.data() + a + b, bytes.size() - a - b}};
  return DatagramSend(s, pieces, 3, to, source, dscp);
}

// One address family's case: `any` is what both sockets bind to, and `target` is the loopback
// address the first datagram is sent to.
struct Road {
  int family;
  const char* any;
  const char* target;
};

class DatagramRoadTest : public ::testing::TestWithParam<Road> {};

// A receiver on the unspecified address learns which local address and
// interface a datagram reached, and its reply with that source leaves from
// that address (the road of a listener's children).
TEST_P(DatagramRoadTest, PacketInfoNamesTheArrivalAndTheReplySource) {
  const Road road = GetParam();
  Udp receiver(road.family, road.any);
  Udp sender(road.family, road.any);
  // Switched on before the first send, so that it is already in force when the datagram arrives.
  ASSERT_EQ(DatagramEnablePacketInfo(receiver.s, road.family), 0);
  const std::string hello = "hello over loopback";
  ASSERT_EQ(Send(sender.s, hello, Address(road.family, road.target, receiver.port())),
            static_cast<int>(hello.size()));
  ASSERT_TRUE(Readable(receiver.s));
  char buf[64];
  SocketAddress from;
  DatagramLocal local;
  const int n = DatagramReceive(receiver.s, buf, sizeof(buf), &from, &local);
  ASSERT_EQ(n, static_cast<int>(hello.size()));
  EXPECT_EQ(std::string(buf, n), hello);
  // The receiver is bound to the unspecified address, so this host can only have come from the
  // packet information record, not from the socket's own address.
  EXPECT_EQ(Host(local.address), road.target);
  EXPECT_EQ(local.interfaceIndex, if_nametoindex("lo"));
  EXPECT_EQ(from.port(), sender.port());

  const std::string reply = "reply";
  // The arrival record is passed back unchanged as the source. The mark of 46 makes the send carry
  // two control records, so the step from the first to the second is exercised too.
  ASSERT_EQ(Send(receiver.s, reply, from, &local, 46), static_cast<int>(reply.size()));
  ASSERT_TRUE(Readable(sender.s));
  SocketAddress replyFrom;
  ASSERT_EQ(DatagramReceive(sender.s, buf, sizeof(buf), &replyFrom, nullptr), 5);
  // The receiver's socket has no address of its own to send from, so seeing the target here shows
  // that the source record was honoured.
  EXPECT_EQ(Host(replyFrom), road.target);
  EXPECT_EQ(replyFrom.port(), receiver.port());
}

INSTANTIATE_TEST_SUITE_P(Families, DatagramRoadTest,
                         ::testing::Values(Road{kFamilyInet, "0.0.0.0", "127.0.0.2"},
                                           Road{kFamilyInet6, "::", "::1"}));

// The TOS / traffic class a datagram arrives with, read by a receiver that
// asks for it.
int ArrivingClass(int family, uint32_t dscp, bool withSource) {
  Udp receiver(family, family == kFamilyInet ? "127.0.0.1" : "::1");
  Udp sender(family, family == kFamilyInet ? "127.0.0.1" : "::1");
  const int on = 1;
  // Linux attaches the class to a received datagram only when asked, and each family has its own
  // option for it.
  if (family == kFamilyInet) {
    EXPECT_EQ(setsockopt(receiver.s, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on)), 0);
  } else {
    EXPECT_EQ(setsockopt(receiver.s, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on)), 0);
  }
  DatagramLocal source;
  // Without a source the unspecified address is passed rather than a null pointer, so that
  // DatagramSend's address check is what drops the control data, mark included.
  source.address =
      withSource ? sender.local : Address(family, family == kFamilyInet ? "0.0.0.0" : "::", 0);
  source.interfaceIndex = if_nametoindex("lo");
  EXPECT_EQ(Send(sender.s, "marked", receiver.local, &source, dscp), 6);
  EXPECT_TRUE(Readable(receiver.s));
  char buf[16];
  alignas(cmsghdr) unsigned char control[128];
  iovec iov{buf, sizeof(buf)};
  // Calls recvmsg directly because DatagramReceive looks only for packet information and would
  // pass over the class record.
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  EXPECT_EQ(recvmsg(receiver.s, &msg, 0), 6);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // The IPv4 record holds a single byte, while the IPv6 one below holds an int; reading an int
    // here would go past the data.
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) return *CMSG_DATA(c);
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      int v;
      memcpy(&v, CMSG_DATA(c), sizeof(v));
      return v;
    }
  }
  // Differs from 0, the class of an unmarked datagram, so a missing record cannot pass for an
  // unmarked one.
  return -1;
}

// Expected values are the DSCP shifted left by two: 46 gives 184 and 10 gives 40. With 0 or
// kDscpUnset no mark is added, and the class stays at the socket's default of 0.
TEST(DatagramTest, DscpMarks) {
  struct {
    uint32_t dscp;
    bool withSource;
    int expected;
  } cases[] = {{46, true, 184},
               {0, true, 0},
               {kDscpUnset, true, 0},
               {10, true, 40},
               {46, false, 0}};  // the unspecified source sends no control data
  for (int family : {kFamilyInet, kFamilyInet6}) {
    for (const auto& c : cases) {
      EXPECT_EQ(ArrivingClass(family, c.dscp, c.withSource), c.expected)
          << family << " dscp " << c.dscp << " source " << c.withSource;
    }
  }
}

// The first datagram is one byte longer than the 32768-byte buffer and the second fits exactly, so
// the pair tests both sides of the limit. Both are queued before the first receive.
TEST(DatagramTest, LongerDatagramIsReportedNotCut) {
  Udp receiver(kFamilyInet, "127.0.0.1");
  Udp sender(kFamilyInet, "127.0.0.1");
  const std::string big(32769, 'x');
  ASSERT_EQ(Send(sender.s, big, receiver.local), 32769);
  ASSERT_EQ(Send(sender.s, std::string(32768, 'y'), receiver.local), 32768);
  std::vector<char> buf(32768);
  ASSERT_TRUE(Readable(receiver.s));
  EXPECT_EQ(DatagramReceive(receiver.s, buf.data(), buf.size(), nullptr, nullptr), -1);
  EXPECT_EQ(SocketLastError(), kSocketMessageSize);
  // The long datagram is gone; the next one is whole.
  ASSERT_TRUE(Readable(receiver.s));
  EXPECT_EQ(DatagramReceive(receiver.s, buf.data(), buf.size(), nullptr, nullptr), 32768);
  // The fill letter tells the datagrams apart: an 'x' would mean that the rest of the first one
  // had been delivered as the second.
  EXPECT_EQ(buf[0], 'y');
}

// Uses a Unix socket pair because it pushes back on the sender when the unread peer's queue is
// full, where UDP over loopback would drop datagrams instead. The pair is connected, hence the
// empty address.
TEST(DatagramTest, FullPathWouldBlock) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  const std::string datagram(1200, 'z');
  int sent = 0;
  int result = 0;
  while ((result = Send(pair[0], datagram, SocketAddress{})) > 0 && sent < 100000) ++sent;
  // At least one send must succeed, so that the failure comes from a full queue and not from a bad
  // call. Should the loop stop at its cap of 100000 instead, the next check fails.
  EXPECT_GT(sent, 0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(SocketLastError(), kSocketWouldBlock);
  close(pair[0]);
  close(pair[1]);
}

TEST(DatagramTest, EmptyReceiveWouldBlockAndBadFamily) {
  Udp receiver(kFamilyInet, "127.0.0.1");
  // Nothing is ever sent to this socket, so a blocking receive would wait forever.
  ASSERT_EQ(SocketSetNonBlocking(receiver.s, true), 0);
  char buf[8];
  EXPECT_EQ(DatagramReceive(receiver.s, buf, sizeof(buf), nullptr, nullptr), -1);
  EXPECT_EQ(SocketLastError(), kSocketWouldBlock);
  // 7 is neither of the two families handled, so the call is refused before any socket option is
  // touched.
  EXPECT_EQ(DatagramEnablePacketInfo(receiver.s, 7), -1);
  EXPECT_EQ(SocketLastError(), kSocketFamilyNotSupported);
}

}  // namespace
}  // namespace kyx::platform
