#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/pollDefault/poll.h"

namespace {

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

void ExpectCarries(int from, int to, const std::string& text) {
  ASSERT_EQ(static_cast<ssize_t>(text.size()), send(from, text.data(), text.size(), 0));
  ASSERT_TRUE(Readable(to, 5000));
  char buf[256] = {};
  ASSERT_EQ(static_cast<ssize_t>(text.size()), recv(to, buf, sizeof buf, 0));
  EXPECT_EQ(text, std::string(buf, text.size()));
}

TEST(PollSocketPairTest, PairsCarryDataBothWays) {
  for (bool stream : {true, false}) {
    int fds[2];
    ASSERT_EQ(0, Poll_SocketPair(false, stream, fds)) << stream;
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(0, getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &type, &len));
    EXPECT_EQ(stream ? SOCK_STREAM : SOCK_DGRAM, type);
    ExpectCarries(fds[0], fds[1], "ping");
    ExpectCarries(fds[1], fds[0], "pong");
    // Both ends are loopback sockets of this process.
    sockaddr_storage peer{};
    len = sizeof peer;
    ASSERT_EQ(0, getpeername(fds[1], reinterpret_cast<sockaddr*>(&peer), &len));
    EXPECT_TRUE(peer.ss_family == AF_INET6 || peer.ss_family == AF_INET);
    close(fds[0]);
    close(fds[1]);
  }
}

// A datagram pair is connected both ways: a stranger that sends to either
// socket's address is not heard.
TEST(PollSocketPairTest, DatagramPairIgnoresStrangers) {
  int fds[2];
  ASSERT_EQ(0, Poll_SocketPair(false, false, fds));
  for (int target : fds) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, getsockname(target, reinterpret_cast<sockaddr*>(&addr), &len));
    int stranger = socket(addr.ss_family, SOCK_DGRAM, 0);
    ASSERT_GE(stranger, 0);
    ASSERT_EQ(5, sendto(stranger, "alien", 5, 0, reinterpret_cast<sockaddr*>(&addr), len));
    EXPECT_FALSE(Readable(target, 100));
    close(stranger);
  }
  ExpectCarries(fds[0], fds[1], "still works");
  close(fds[0]);
  close(fds[1]);
}

TEST(PollSocketPairTest, QelmPairFailsWithBothSocketsInvalid) {
  for (bool stream : {true, false}) {
    int fds[2] = {7, 7};
    EXPECT_EQ(-1, Poll_SocketPair(true, stream, fds));
    EXPECT_EQ(-1, fds[0]);
    EXPECT_EQ(-1, fds[1]);
  }
}

TEST(PollSocketPairTest, ManyPairsLeakNothing) {
  for (int i = 0; i < 200; ++i) {
    int fds[2];
    ASSERT_EQ(0, Poll_SocketPair(false, i % 2 == 0, fds));
    close(fds[0]);
    close(fds[1]);
  }
  // The next descriptor is still a low number: nothing was left open.
  int probe = dup(0);
  EXPECT_LT(probe, 64);
  close(probe);
}

}  // namespace
