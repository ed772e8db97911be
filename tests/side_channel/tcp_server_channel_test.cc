// The agent end of a TCP socket channel through kyx-privd and the private
// service library: the channel waits for the connection whose first 8 bytes
// are its auth id, the daemon acknowledges them and hands the socket over,
// and the two channels carry data. Hand-over faults leave no descriptor.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backends/priv_sidechannel.h"
#include "channel/testing/captured_log.h"
#include "hosts/priv/testing/privd_process.h"
#include "lib/asyncsocket/testing/poll_loop_fixture.h"
#include "platform/testing/registry_roots.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/asock_channel.h"
#include "sidechannel/shared_secret.h"
#include "sidechannel/side_channel_connection.h"
#include "sidechannel/tcp_channel.h"
#include "tests/side_channel/tcp_channel_fixture.h"

namespace kyx {
namespace {

using tcptest::ContextEvents;
using tcptest::Events;
using tcptest::OpenDescriptors;
using tcptest::OwnRegistry;
using tcptest::TcpServerChannelTest;

TEST_F(TcpServerChannelTest, HandedOverConnectionCarriesDataBothWays) {
  uint8_t secret[16];
  for (int i = 0; i < 16; ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
  Events server, client;
  uint32_t serverHandle = 0, clientHandle = 0;
  ASSERT_EQ(OpenTcpServerChannel(PrivdName(), &iface_, secret, 5000, Events::Callback, &server,
                                 &serverHandle),
            0);
  EXPECT_EQ(server.Count(vchan::kEventOpened), 0u);  // no socket yet
  ASSERT_EQ(OpenTcpClientChannel(PrivdName(), Events::Callback, &client, &clientHandle), 0);
  // The client proves itself with the auth id; the daemon echoes it.
  uint32_t sent = 0;
  ASSERT_EQ(asock_chan_send(clientHandle, secret, 8, &sent, 0), 0);
  uint8_t echo[8] = {};
  uint32_t got = 0;
  ASSERT_TRUE(WaitFor([&] {
    uint32_t n = 0;
    if (asock_chan_recv(clientHandle, echo + got, 8 - got, &n, 0) == 0) got += n;
    return got == 8;
  }));
  EXPECT_EQ(std::memcmp(echo, secret, 8), 0);
  ASSERT_TRUE(WaitFor([&] { return server.Count(vchan::kEventOpened) == 1; }));

  // 4 MiB each way.
  constexpr size_t kSize = 4 << 20;
  std::vector<uint8_t> up(kSize), down(kSize);
  std::mt19937 random(3);
  for (auto& b : up) b = static_cast<uint8_t>(random());
  for (auto& b : down) b = static_cast<uint8_t>(random());
  auto pump = [](uint32_t from, uint32_t to, const std::vector<uint8_t>& data,
                 std::vector<uint8_t>* arrived) {
    size_t out = 0;
    std::vector<uint8_t> buf(65536);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((out < data.size() || arrived->size() < data.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      if (out < data.size()) {
        uint32_t n = 0;
        asock_chan_send(from, data.data() + out, static_cast<uint32_t>(data.size() - out), &n, 0);
        out += n;
      }
      uint32_t n = 0;
      if (asock_chan_recv(to, buf.data(), static_cast<uint32_t>(buf.size()), &n, 0) == 0) {
        arrived->insert(arrived->end(), buf.begin(), buf.begin() + n);
      }
    }
  };
  std::vector<uint8_t> atServer, atClient;
  std::thread a([&] { pump(clientHandle, serverHandle, up, &atServer); });
  std::thread b([&] { pump(serverHandle, clientHandle, down, &atClient); });
  a.join();
  b.join();
  EXPECT_TRUE(atServer == up);
  EXPECT_TRUE(atClient == down);
  EXPECT_GE(tcp_chan_get_scoket_handle(serverHandle), 0);

  EXPECT_EQ(asock_chan_close(clientHandle, 1, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return server.Count(vchan::kEventClosed, 2) == 1; }));
  EXPECT_EQ(asock_chan_close(serverHandle, 1, 0), 0);
  EXPECT_EQ(server.Count(vchan::kEventClosed, 0), 1u);
}

// A hand-over for a handle nobody waits for, and a second one for an open
// channel: closed, never kept or leaked.
TEST_F(TcpServerChannelTest, UnwantedHandOversAreClosed) {
  size_t before = OpenDescriptors();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  platform::SocketHandover unknown{fds[0], AF_INET, SOCK_STREAM, 0};
  EXPECT_EQ(TcpSideChannelConnectionCB(1, 0xABCDEF, &unknown), 0u);
  // Not a TCP socket: refused and closed, and the channel stays waiting.
  uint8_t secret[16] = {1};
  Events server;
  uint32_t handle = 0;
  ASSERT_EQ(
      OpenTcpServerChannel(PrivdName(), &iface_, secret, 5000, Events::Callback, &server, &handle),
      0);
  testing::CapturedLog log(kLogError);
  platform::SocketHandover notTcp{fds[1], AF_INET, SOCK_STREAM, 0};
  EXPECT_EQ(TcpSideChannelConnectionCB(1, handle, &notTcp), 1u);
  EXPECT_TRUE(log.Contains("is not a connected TCP socket"));
  EXPECT_TRUE(log.Contains("Rejecting additional TCP connection request."));
  EXPECT_EQ(server.Count(vchan::kEventOpened), 0u);
  EXPECT_EQ(asock_chan_close(handle, 1, 0), 0);
  // The request's connection to the daemon is closed by the library's
  // thread, a moment after the close returned.
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == before; }))
      << OpenDescriptors() << " descriptors open, " << before << " before";
}

// The table's server open waits for the opening side channel's own secret:
// the peer that proves that auth id is handed over, and the events reach
// the side channel's callback data.
TEST_F(TcpServerChannelTest, ServerOpenWaitsForTheSideChannelsSecret) {
  OwnRegistry registry;
  PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(AsockChanServerTable(), 0);
  RCPtr<SideChannelConnection> connection = CreateSideChannelConnection(
      nullptr, "TcpObject", "127.0.0.1:1", kSideChannelTcp, 0, &record, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  SharedSecret secret;
  ASSERT_TRUE(connection->GenerateSharedSecret(&secret));
  void* data = connection->GetCallbackData();
  uint32_t serverHandle = 0, clientHandle = 0;
  ASSERT_EQ(AsockChanServerOpen(&iface_, PrivdName().c_str(), ContextEvents::Callback, data,
                                &serverHandle),
            0);
  Events client;
  ASSERT_EQ(OpenTcpClientChannel(PrivdName(), Events::Callback, &client, &clientHandle), 0);
  uint8_t authId[8];
  for (int i = 0; i < 8; ++i) authId[i] = static_cast<uint8_t>(secret.authId >> (8 * i));
  uint32_t sent = 0;
  ASSERT_EQ(asock_chan_send(clientHandle, authId, 8, &sent, 0), 0);
  uint8_t echo[8] = {};
  uint32_t got = 0;
  ASSERT_TRUE(WaitFor([&] {
    uint32_t n = 0;
    if (asock_chan_recv(clientHandle, echo + got, 8 - got, &n, 0) == 0) got += n;
    return got == 8;
  }));
  EXPECT_EQ(std::memcmp(echo, authId, 8), 0);
  ASSERT_TRUE(WaitFor([&] { return ContextEvents::Count(data, vchan::kEventOpened) == 1; }));
  EXPECT_GE(tcp_chan_get_scoket_handle(serverHandle), 0);
  EXPECT_EQ(asock_chan_close(clientHandle, 1, 0), 0);
  EXPECT_EQ(asock_chan_close(serverHandle, 1, 0), 0);
  WipeSecret(&secret);
}

// Callback data that names no live side channel: nothing is registered.
TEST_F(TcpServerChannelTest, ServerOpenForNoSideChannelFails) {
  testing::CapturedLog log(kLogError);
  size_t before = OpenDescriptors();
  uint32_t handle = 0;
  EXPECT_EQ(AsockChanServerOpen(&iface_, PrivdName().c_str(), ContextEvents::Callback,
                                reinterpret_cast<void*>(uintptr_t{1}), &handle),
            vchan::kFailure);
  EXPECT_TRUE(log.Contains("No side channel for channel"));
  EXPECT_EQ(OpenDescriptors(), before);
}

// A TCP side channel answers with its transport's socket once it is open;
// other kinds, and a closed one, with -1.
TEST_F(TcpServerChannelTest, SideChannelSocketHandleOfTcpTransport) {
  OwnRegistry registry;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(AsockChanClientTable(), 0);
  RCPtr<SideChannelConnection> tcp = CreateSideChannelConnection(
      nullptr, "TcpObject", listen, kSideChannelTcp, 0, &record, nullptr, nullptr);
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->GetSocketHandle(), -1);  // nothing open yet
  // An agent end with its secret counts the open TCP transport as proven
  // (the listener checks the proof); without one its handshake would fail and
  // close the transport under the test.
  SharedSecret secret;
  ASSERT_TRUE(tcp->GenerateSharedSecret(&secret));
  WipeSecret(&secret);
  ASSERT_TRUE(tcp->Connect());
  int fd = tcp->GetSocketHandle();
  ASSERT_GE(fd, 0);
  sockaddr_in peer{};
  length = sizeof peer;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(peer.sin_port, address.sin_port);
  EXPECT_TRUE(tcp->Close());
  EXPECT_EQ(tcp->GetSocketHandle(), -1);

  RCPtr<SideChannelConnection> pcoip = CreateSideChannelConnection(
      nullptr, "PcoipObject", "RPC#x", kSideChannelPcoip, 0, &record, nullptr, nullptr);
  ASSERT_NE(pcoip, nullptr);
  EXPECT_EQ(pcoip->GetSocketHandle(), -1);
  close(listener);
}

// A socket channel's name is its address: a client side channel whose
// listener address is longer than a virtual channel's 31 characters reaches
// it only through a record that passes whole names (the cut loses the port).
TEST_F(TcpServerChannelTest, LongListenerAddressReachesTheSocketTableWhole) {
  OwnRegistry registry;
  int listener = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string listen =
      "[0000:0000:0000:0000:0000:0000:0000:0001]:" + std::to_string(ntohs(address.sin6_port));
  ASSERT_GT(listen.size(), vchan::kNameSize);

  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole names" : "cut names");
    PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(AsockChanClientTable(), 0xFFFFFFFFu);
    record.wholeNames = whole;
    RCPtr<SideChannelConnection> tcp = CreateSideChannelConnection(
        nullptr, "TcpObject", listen, kSideChannelTcp, 0, &record, nullptr, nullptr);
    ASSERT_NE(tcp, nullptr);
    SharedSecret secret;
    ASSERT_TRUE(tcp->GenerateSharedSecret(&secret));
    WipeSecret(&secret);
    EXPECT_EQ(tcp->Connect(), whole);
    if (whole) {
      sockaddr_in6 peer{};
      length = sizeof peer;
      ASSERT_EQ(getpeername(tcp->GetSocketHandle(), reinterpret_cast<sockaddr*>(&peer), &length),
                0);
      EXPECT_EQ(peer.sin6_port, address.sin6_port);
    }
    tcp->Close();
  }
  close(listener);
}

TEST_F(TcpServerChannelTest, OpenWithoutTheLibraryFails) {
  testing::CapturedLog log(kLogError);
  uint8_t secret[16] = {};
  Events server;
  uint32_t handle = 0;
  KyxSideChannelInterface none{};
  EXPECT_EQ(
      OpenTcpServerChannel(PrivdName(), &none, secret, 5000, Events::Callback, &server, &handle),
      vchan::kFailure);
  EXPECT_TRUE(log.Contains("Failed to set server channel to listen."));
  EXPECT_EQ(
      OpenTcpServerChannel("no-colon", &iface_, secret, 5000, Events::Callback, &server, &handle),
      vchan::kFailure);
  EXPECT_TRUE(log.Contains("Failed to initialize server channel."));
}

}  // namespace
}  // namespace kyx
