// TCP socket channels between two processes through kyx-privd: the agent
// end here, opened by the table's server road for a side channel's own
// secret, and the client end in tcp_channel_peer. Bulk data both ways with
// OpenSSL's SHA-256 on each side, the hand-overs the daemon must refuse
// (no acknowledgement, the connection closed), and a peer killed while
// data flows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/pcoip_vchan_api.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/asock_channel.h"
#include "sidechannel/shared_secret.h"
#include "sidechannel/side_channel_connection.h"
#include "sidechannel/tcp_channel.h"
#include "tests/side_channel/tcp_channel_fixture.h"
#include "tests/side_channel/tcp_channel_peer.h"

namespace kyx {
namespace {

using tcppeer::ChannelIo;
using tcptest::ContextEvents;
using tcptest::Events;
using tcptest::OpenDescriptors;
using tcptest::OwnRegistry;
using tcptest::PeerProcess;
using tcptest::TcpServerChannelTest;

std::string AuthIdHex(uint64_t authId) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(authId >> (8 * i));
  return tcppeer::ToHex(bytes, sizeof bytes);
}

// The SHA-256 of `bytes` bytes made from `seed`, as the peer makes them.
std::string SeededHash(uint64_t seed, uint64_t bytes) {
  tcppeer::SeededBytes source(seed);
  tcppeer::Sha256 hash;
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    source.Fill(chunk.data(), n);
    hash.Update(chunk.data(), n);
    left -= n;
  }
  return hash.Hex();
}

size_t Occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The agent end of one side channel: a TCP side channel with its secret,
// and the server channel the table's server road opened for it.
struct AgentEnd {
  RCPtr<SideChannelConnection> connection;
  SharedSecret secret{};
  uint32_t handle = 0;
  std::string name;
};

// 256 MiB each way between the two processes: what each sent arrives with
// the same SHA-256, both ends saw their opened event and each reader was
// woken by its receive event.
TEST_F(TcpServerChannelTest, TwoProcessesCarryBulkDataEachWay) {
  constexpr uint64_t kBytes = 256ull << 20;
  constexpr uint64_t kOurSeed = 1, kPeerSeed = 2;
  OwnRegistry registry;
  PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(AsockChanServerTable(), 0xFFFFFFFFu);
  record.wholeNames = true;
  AgentEnd agent;
  agent.connection = CreateSideChannelConnection(nullptr, "TcpObject", "127.0.0.1:1",
                                                 kSideChannelTcp, 0, &record, nullptr, nullptr);
  ASSERT_NE(agent.connection, nullptr);
  ASSERT_TRUE(agent.connection->GenerateSharedSecret(&agent.secret));
  void* data = agent.connection->GetCallbackData();
  agent.name = PrivdName("_" + std::to_string(getpid()) + "_1");
  ASSERT_EQ(AsockChanServerOpen(&iface_, agent.name.c_str(), ContextEvents::Callback, data,
                                &agent.handle),
            0);
  ChannelIo io(agent.handle, agent.name);
  ASSERT_TRUE(io.HasEvent());

  PeerProcess peer({"client", PrivdName("_peer_2"), AuthIdHex(agent.secret.authId), "transfer",
                    std::to_string(kBytes), std::to_string(kPeerSeed)});
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(peer.ReadLine(), "acked 1");
  ASSERT_TRUE(WaitFor([&] { return ContextEvents::Count(data, vchan::kEventOpened) == 1; }));

  std::string ourSent;
  bool sendOk = true;
  std::thread sender([&] {
    tcppeer::SeededBytes source(kOurSeed);
    tcppeer::Sha256 hash;
    std::vector<uint8_t> chunk(64 * 1024);
    for (uint64_t left = kBytes; left > 0 && sendOk;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      source.Fill(chunk.data(), n);
      hash.Update(chunk.data(), n);
      sendOk = io.SendAll(chunk.data(), n);
      left -= n;
    }
    ourSent = hash.Hex();
  });
  tcppeer::Sha256 received;
  uint64_t count = 0;
  std::vector<uint8_t> buffer(256 * 1024);
  while (count < kBytes) {
    long got = io.Recv(buffer.data(),
                       static_cast<size_t>(std::min<uint64_t>(kBytes - count, buffer.size())));
    if (got <= 0) break;
    received.Update(buffer.data(), static_cast<size_t>(got));
    count += static_cast<uint64_t>(got);
  }
  sender.join();
  EXPECT_TRUE(sendOk);
  EXPECT_EQ(count, kBytes);
  const std::string peerHash = SeededHash(kPeerSeed, kBytes);
  EXPECT_EQ(received.Hex(), peerHash);
  EXPECT_GT(io.wakeups(), 0u);

  const std::vector<std::string> sentLine = Words(peer.ReadLine());
  ASSERT_EQ(sentLine.size(), 2u);
  EXPECT_EQ(sentLine[1], peerHash);
  const std::vector<std::string> receivedLine = Words(peer.ReadLine());
  ASSERT_EQ(receivedLine.size(), 4u);
  EXPECT_EQ(receivedLine[1], std::to_string(kBytes));
  EXPECT_EQ(receivedLine[2], ourSent);
  EXPECT_NE(receivedLine[3], "0");  // the peer's reader was woken too
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(asock_chan_close(agent.handle, 1, 0), 0);
  WipeSecret(&agent.secret);
}

// How the client end fares with the auth id it proves: acknowledged (the
// echo) and handed over, or refused: no echo, the connection closed (the
// stream ends and the channel reports the lost connection).
struct Proof {
  bool acked = false;
  bool ended = false;
  bool lost = false;
};

Proof ProveAuthId(const std::string& name, const uint8_t authId[8]) {
  Events events;
  uint32_t handle = 0;
  Proof proof;
  if (OpenTcpClientChannel(name, Events::Callback, &events, &handle) != 0) return proof;
  ChannelIo io(handle, name);
  uint8_t echo[8] = {};
  io.SendAll(authId, 8);
  proof.acked = io.RecvAll(echo, sizeof echo, 15000) && std::memcmp(echo, authId, 8) == 0;
  if (!proof.acked) {
    uint8_t byte;
    proof.ended = io.Recv(&byte, 1, 15000) == 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (events.Count(vchan::kEventClosed, vchan::kCloseReasonConnLost) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    proof.lost = events.Count(vchan::kEventClosed, vchan::kCloseReasonConnLost) == 1;
  }
  asock_chan_close(handle, 1, 0);
  return proof;
}

// What the daemon must refuse, each through a client channel proving an auth
// id: none is acknowledged, each connection is closed, and no server channel
// gets a socket.
TEST_F(TcpServerChannelTest, RefusedHandOvers) {
  // An auth id nobody registered; the first connection also makes what the
  // socket layer keeps for the process (its poll wake-up pair).
  const uint8_t nobody[8] = {'N', 'O', 'B', 'O', 'D', 'Y', '0', '1'};
  Proof first = ProveAuthId(PrivdName("_nobody_1"), nobody);
  EXPECT_FALSE(first.acked);
  EXPECT_TRUE(first.ended && first.lost);
  const size_t before = OpenDescriptors();
  uint8_t secret[16];
  for (int i = 0; i < 16; ++i) secret[i] = static_cast<uint8_t>(0x30 + i);
  const struct Case {
    const char* label;
    // Makes the registration (or none) and gives the auth id to prove;
    // false when it could not.
    std::function<bool(Events*, uint32_t* server, uint8_t authId[8])> arrange;
  } cases[] = {
      {"wrong auth id",
       [&](Events* events, uint32_t* server, uint8_t authId[8]) {
         if (OpenTcpServerChannel(PrivdName(), &iface_, secret, 5000, Events::Callback, events,
                                  server) != 0) {
           return false;
         }
         std::memcpy(authId, secret, 8);
         authId[7] ^= 0x01;
         return true;
       }},
      {"replayed auth id",
       [&](Events* events, uint32_t* server, uint8_t authId[8]) {
         if (OpenTcpServerChannel(PrivdName(), &iface_, secret, 5000, Events::Callback, events,
                                  server) != 0) {
           return false;
         }
         std::memcpy(authId, secret, 8);
         // The first proof is handed over; the registration is used up.
         if (!ProveAuthId(PrivdName("_first_1"), authId).acked) return false;
         auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (events->Count(vchan::kEventOpened) == 0 &&
                std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         return events->Count(vchan::kEventOpened) == 1;
       }},
      {"expired registration",
       [&](Events* events, uint32_t* server, uint8_t authId[8]) {
         if (OpenTcpServerChannel(PrivdName(), &iface_, secret, 200, Events::Callback, events,
                                  server) != 0) {
           return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(600));
         std::memcpy(authId, secret, 8);
         return true;
       }},
      {"registration naming another process",
       [&](Events*, uint32_t*, uint8_t authId[8]) {
         auto ignore = [](uint32_t, uint32_t, const platform::SocketHandover* h) {
           platform::CloseSocketHandover(h);
         };
         // The library refuses it: the daemon takes a request only for the
         // requester's own process.
         if (iface_.requestTcp(1, 77, secret, 16, 5000, ignore) != 0) return false;
         std::memcpy(authId, secret, 8);
         return true;
       }},
      {"registering process killed",
       [&](Events*, uint32_t*, uint8_t authId[8]) {
         PeerProcess registrant({"server", KYX_PRIV_LIBRARY, PrivdName("_reg_3"),
                                 tcppeer::ToHex(secret, 16), "60000"});
         if (registrant.ReadLine() != "registered") return false;
         const size_t withdrawn = Occurrences(privd_.Log(), "withdrew");
         registrant.Kill();
         registrant.Wait();
         // The daemon sees the registrant's connection close in its next round.
         auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (Occurrences(privd_.Log(), "withdrew") == withdrawn &&
                std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         std::memcpy(authId, secret, 8);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Events server;
    uint32_t serverHandle = 0;
    uint8_t authId[8];
    ASSERT_TRUE(c.arrange(&server, &serverHandle, authId));
    const size_t openedBefore = server.Count(vchan::kEventOpened);
    Proof proof = ProveAuthId(PrivdName("_client_2"), authId);
    EXPECT_FALSE(proof.acked);
    EXPECT_TRUE(proof.ended);
    EXPECT_TRUE(proof.lost);
    EXPECT_EQ(server.Count(vchan::kEventOpened), openedBefore);
    if (serverHandle != 0) {
      EXPECT_EQ(asock_chan_close(serverHandle, 1, 0), 0);
    }
  }
  // Every connection and registration is gone with its channel.
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == before; }))
      << OpenDescriptors() << " descriptors open, " << before << " before";
}

// The peer dies while both ways carry data: the agent end reports the lost
// connection (reason 2), its reader sees the stream end, its sender fails.
TEST_F(TcpServerChannelTest, PeerKilledMidTransfer) {
  uint8_t secret[16];
  for (int i = 0; i < 16; ++i) secret[i] = static_cast<uint8_t>(0x60 + i);
  Events server;
  uint32_t handle = 0;
  const std::string name = PrivdName("_" + std::to_string(getpid()) + "_4");
  ASSERT_EQ(OpenTcpServerChannel(name, &iface_, secret, 5000, Events::Callback, &server, &handle),
            0);
  ChannelIo io(handle, name);
  PeerProcess peer({"client", PrivdName("_peer_5"), tcppeer::ToHex(secret, 8), "transfer",
                    std::to_string(64ull << 30), "3"});
  ASSERT_EQ(peer.ReadLine(), "acked 1");
  ASSERT_TRUE(WaitFor([&] { return server.Count(vchan::kEventOpened) == 1; }));
  std::atomic<bool> sending{true};
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    std::vector<uint8_t> chunk(64 * 1024, 0x42);
    while (sending.load()) {
      if (!io.SendAll(chunk.data(), chunk.size())) {
        sendFailed = true;
        return;
      }
    }
  });
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t count = 0;
  while (count < (8u << 20)) {
    long got = io.Recv(buffer.data(), buffer.size());
    if (got <= 0) {
      ADD_FAILURE() << "the stream ended after " << count << " bytes";
      break;
    }
    count += static_cast<uint64_t>(got);
  }
  peer.Kill();
  EXPECT_EQ(peer.Wait(), -1);
  tcptest::RemoveEventOfKilledProcess(PrivdName("_peer_5"));
  EXPECT_TRUE(
      WaitFor([&] { return server.Count(vchan::kEventClosed, vchan::kCloseReasonConnLost) == 1; }));
  // What had arrived is still read; then the stream has ended.
  long got = 1;
  while (got > 0) got = io.Recv(buffer.data(), buffer.size(), 10000);
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(WaitFor([&] { return sendFailed.load(); }));
  sending = false;
  sender.join();
  EXPECT_EQ(asock_chan_close(handle, 1, 0), 0);
  EXPECT_EQ(server.Count(vchan::kEventClosed, vchan::kCloseReasonLocalClose), 1u);
}

}  // namespace
}  // namespace kyx
