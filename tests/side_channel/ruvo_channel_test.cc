// RUVO socket channels: side channels over FEC connections between this
// process and ruvo_peer (directly and through the impairing relay), and on a
// pair of connections inside this process for the edge cases, the bounds,
// and closes racing the callbacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/capability.h"
#include "channel/channel_ctx.h"
#include "channel/testing/captured_log.h"
#include "channel/variant.h"
#include "lib/pollDefault/poll.h"
#include "lib/udpfec/testing/line_process.h"
#include "platform/socket.h"
#include "platform/testing/registry_roots.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/asock_channel.h"
#include "sidechannel/ruvo_channel.h"
#include "sidechannel/side_channel_connection.h"
#include "sidechannel/testing/loopback_vchan.h"
#include "tests/support/ruvo_pair.h"
#include "tests/support/udp_impair_relay/udp_impair_relay.h"

namespace kyx {
namespace {

using testing::ChannelEvents;
using testing::LineProcess;
using testing::RuvoPairEnd;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kScale = 4;  // the sanitizers run the same paths with less data
#else
constexpr uint64_t kScale = 1;
#endif

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The words of a line.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The test's own machine store (the side channels read their handshake
// time to live there).
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kyx-ruvo-test-XXXXXX";
    folder_ = mkdtemp(pattern);
    testing::UseRegistryRootsIn(folder_);
    Poll_InstallDefault();
    end_ = std::make_unique<RuvoPairEnd>();
    ASSERT_TRUE(end_->started());
  }
  void TearDown() override {
    end_.reset();
    Poll_Exit();
    testing::DropRegistryRoots();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The peer listens and accepts; this process connects, through `relay`
  // when it is given.
  AsyncSocket* ConnectToPeer(LineProcess& peer, testing::UdpImpairRelay* relay = nullptr,
                             const testing::SimLink& up = {}, const testing::SimLink& down = {}) {
    EXPECT_TRUE(peer.WriteLine("listen"));
    std::vector<std::string> w = Words(peer.ReadLine());
    if (w.size() != 2 || w[0] != "listening") {
      ADD_FAILURE() << "the peer does not listen";
      return nullptr;
    }
    uint16_t port = static_cast<uint16_t>(std::stoi(w[1]));
    if (relay != nullptr) {
      platform::SocketAddress listen, server;
      platform::SocketResolve("127.0.0.1", "0", platform::kFamilyInet, true, &listen, nullptr);
      platform::SocketResolve("127.0.0.1", std::to_string(port).c_str(), platform::kFamilyInet,
                              false, &server, nullptr);
      std::string error;
      if (!relay->Start(listen, server, up, down, 7, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
      }
      port = relay->port();
    }
    EXPECT_TRUE(peer.WriteLine("accept"));
    std::string error;
    AsyncSocket* socket = end_->Connect("127.0.0.1", port, 10000, &error);
    EXPECT_NE(socket, nullptr) << error;
    EXPECT_EQ(peer.ReadLine(), "accepted");
    return socket;
  }

  // Both ends of a connection inside this process.
  void LocalPair(AsyncSocket** server, AsyncSocket** client) {
    uint16_t port = 0;
    std::string error;
    ASSERT_TRUE(end_->Listen(&port, &error)) << error;
    *client = end_->Connect("127.0.0.1", port, 10000, &error);
    ASSERT_NE(*client, nullptr) << error;
    *server = end_->Accept(10000);
    ASSERT_NE(*server, nullptr);
  }

  struct Bare {
    uint32_t handle = 0;
    std::string name;
    void* context = nullptr;
  };
  Bare Open(bool server, AsyncSocket* socket) {
    Bare b;
    EXPECT_EQ(end_->OpenChannel(server, socket, &b.handle, &b.name, &b.context), 0);
    return b;
  }

  std::string folder_;
  std::unique_ptr<RuvoPairEnd> end_;
};

using RuvoTwoProcessTest = Fixture;

// The opened event comes inside the open; bytes the peer sent before this
// end had its handle are all there, in order; then both ways at once.
TEST_F(RuvoTwoProcessTest, OpenedBeforeReturnAndEarlyBytesKept) {
  LineProcess peer(KYX_RUVO_PEER, {folder_});
  AsyncSocket* socket = ConnectToPeer(peer);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(peer.WriteLine("open server"));
  EXPECT_EQ(peer.ReadLine(), "opened 0 1");
  ASSERT_TRUE(peer.WriteLine("send 11 300000 1000"));
  EXPECT_EQ(Words(peer.ReadLine())[1], "ok");
  // Everything sent has reached this process's transport or is under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Bare b = Open(false, socket);
  EXPECT_EQ(ChannelEvents::Count(b.context, vchan::kEventOpened), 1u);
  EXPECT_EQ(tcp_chan_get_scoket_handle(b.handle), -1);
  EXPECT_FALSE(tcp_chan_switch_to_stream_data_mode(b.handle));
  auto early = testing::ReceiveStream(b.handle, b.name, 11, 300000, 20000);
  EXPECT_TRUE(early.ok) << early.error;

  const uint64_t size = (32u << 20) / kScale;
  ASSERT_TRUE(peer.WriteLine("recv 12 " + std::to_string(size)));
  ASSERT_TRUE(peer.WriteLine("send 13 " + std::to_string(size) + " 65536"));
  testing::StreamResult got;
  std::thread reader([&] { got = testing::ReceiveStream(b.handle, b.name, 13, size, 120000); });
  auto sent = testing::SendStream(b.handle, 12, size, 65536, 120000);
  reader.join();
  EXPECT_TRUE(sent.ok) << sent.error;
  EXPECT_TRUE(got.ok) << got.error << " at " << got.bytes;
  std::vector<std::string> lines = {peer.ReadLine(60), peer.ReadLine(60)};
  for (const std::string& line : lines) EXPECT_EQ(Words(line).at(1), "ok") << line;
  ASSERT_TRUE(peer.WriteLine("close"));
  EXPECT_EQ(peer.ReadLine(), "closed 0 1");
  // The peer's close reaches this end as a lost connection.
  EXPECT_TRUE(ChannelEvents::WaitFor(b.context, vchan::kEventClosed, 2, 1));
  EXPECT_EQ(asock_chan_close(b.handle, 1, 0), 0);
  EXPECT_EQ(ChannelEvents::Count(b.context, vchan::kEventClosed, 0), 1u);
}

struct ImpairCase {
  const char* label;
  testing::SimLink link;
};

testing::SimLink Link(double loss, double reorder, double duplicate, double delay) {
  testing::SimLink l;
  l.loss = loss;
  l.reorder = reorder;
  l.reorderDelay = 0.005;
  l.duplicate = duplicate;
  l.delay = delay;
  return l;
}

class RuvoRelayTest : public Fixture, public ::testing::WithParamInterface<ImpairCase> {};

// Through the relay, each way impaired alike: everything arrives once,
// intact and in order, both ways at once.
TEST_P(RuvoRelayTest, EverythingArrivesOnceInOrder) {
  LineProcess peer(KYX_RUVO_PEER, {folder_});
  testing::UdpImpairRelay relay;
  AsyncSocket* socket = ConnectToPeer(peer, &relay, GetParam().link, GetParam().link);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(peer.WriteLine("open server"));
  EXPECT_EQ(peer.ReadLine(), "opened 0 1");
  Bare b = Open(false, socket);
  const uint64_t size = (4u << 20) / kScale;
  ASSERT_TRUE(peer.WriteLine("recv 21 " + std::to_string(size)));
  ASSERT_TRUE(peer.WriteLine("send 22 " + std::to_string(size) + " 16384"));
  testing::StreamResult got;
  std::thread reader([&] { got = testing::ReceiveStream(b.handle, b.name, 22, size, 120000); });
  auto sent = testing::SendStream(b.handle, 21, size, 16384, 120000);
  reader.join();
  EXPECT_TRUE(sent.ok) << sent.error;
  EXPECT_TRUE(got.ok) << got.error << " at " << got.bytes;
  for (int i = 0; i < 2; ++i) {
    std::string line = peer.ReadLine(120);
    EXPECT_EQ(Words(line + " x").at(1), "ok") << line;
  }
  EXPECT_EQ(asock_chan_close(b.handle, 1, 0), 0);
  // The relay did impair what it carried.
  const testing::SimLink& link = GetParam().link;
  for (auto direction : {testing::kRelayUp, testing::kRelayDown}) {
    const testing::RelayCounts counts = relay.Counts(direction);
    EXPECT_GT(counts.forwarded, 1000u);
    EXPECT_EQ(counts.lost > 0, link.loss > 0);
    EXPECT_EQ(counts.reordered > 0, link.reorder > 0);
    EXPECT_EQ(counts.duplicated > 0, link.duplicate > 0);
  }
  relay.Stop();
}

INSTANTIATE_TEST_SUITE_P(Links, RuvoRelayTest,
                         ::testing::Values(ImpairCase{"Loss1", Link(0.01, 0, 0, 0.001)},
                                           ImpairCase{"Loss5", Link(0.05, 0, 0, 0.001)},
                                           ImpairCase{"Reordering", Link(0, 0.05, 0, 0.001)},
                                           ImpairCase{"Duplication", Link(0, 0, 0.05, 0.001)},
                                           ImpairCase{"Delay20ms", Link(0, 0, 0, 0.020)}),
                         [](const auto& info) { return std::string(info.param.label); });

// The agent end of a side channel reads the auth id as it comes, also in
// pieces, and echoes it; a wrong one fails the side channel.
TEST_F(RuvoTwoProcessTest, AgentReadsTheAuthIdInPieces) {
  LineProcess peer(KYX_RUVO_PEER, {folder_});
  AsyncSocket* socket = ConnectToPeer(peer);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(peer.WriteLine("agent 0"));
  std::vector<std::string> w = Words(peer.ReadLine());
  ASSERT_EQ(w.size(), 2u);
  SharedSecret secret;
  ASSERT_TRUE(testing::SecretFromHex(w[1], &secret));
  Bare b = Open(false, socket);
  uint8_t id[8];
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(secret.authId >> (8 * i));
  for (auto [at, n] : {std::pair<int, int>{0, 3}, {3, 1}, {4, 4}}) {
    uint32_t sent = 0;
    ASSERT_EQ(asock_chan_send(b.handle, id + at, static_cast<uint32_t>(n), &sent, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  uint8_t echo[8] = {};
  uint32_t got = 0;
  ASSERT_TRUE(WaitFor([&] {
    uint32_t n = 0;
    if (asock_chan_recv(b.handle, echo + got, 8 - got, &n, 0) == 0) got += n;
    return got == 8;
  }));
  EXPECT_EQ(std::memcmp(echo, id, 8), 0);
  EXPECT_EQ(peer.ReadLine(), "agent connected");
  WipeSecret(&secret);
  EXPECT_EQ(asock_chan_close(b.handle, 1, 0), 0);
}

TEST_F(RuvoTwoProcessTest, AgentRefusesAWrongAuthId) {
  LineProcess peer(KYX_RUVO_PEER, {folder_});
  AsyncSocket* socket = ConnectToPeer(peer);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(peer.WriteLine("agent 0"));
  ASSERT_EQ(Words(peer.ReadLine()).size(), 2u);
  Bare b = Open(false, socket);
  uint8_t wrong[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t sent = 0;
  ASSERT_EQ(asock_chan_send(b.handle, wrong, 8, &sent, 0), 0);
  EXPECT_EQ(peer.ReadLine(30), "agent failed");
  // The agent closed its transport: this end hears of it.
  EXPECT_TRUE(ChannelEvents::WaitFor(b.context, vchan::kEventClosed, 2, 1, 20000));
  EXPECT_EQ(asock_chan_close(b.handle, 1, 0), 0);
}

// Whole side channels on both ends: the client here proves the agent's
// secret, and contexts (MiniRPC blobs, and full contexts) with integrity
// hashes, snappy and AES go to the agent and come back intact.
struct SideCase {
  const char* label;
  bool miniRpc;
  uint64_t bytes;
};

class RuvoSideChannelTest : public Fixture, public ::testing::WithParamInterface<SideCase> {};

std::vector<uint8_t> Payload(uint32_t index, size_t size) {
  std::vector<uint8_t> bytes(size);
  // Half compress well, half not at all.
  if (index % 2 == 0) {
    for (size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<uint8_t>("abcdabcdefgh"[(i + index) % 12]);
  } else {
    testing::FillRuvoStream(index, 0, bytes.data(), size);
  }
  return bytes;
}

TEST_P(RuvoSideChannelTest, ContextsBothWaysIntact) {
  const SideCase& c = GetParam();
  const uint32_t caps = kCapSnappy | kCapAes | (c.miniRpc ? kCapMiniRpc : 0);
  LineProcess peer(KYX_RUVO_PEER, {folder_});
  AsyncSocket* socket = ConnectToPeer(peer);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(peer.WriteLine("agent " + std::to_string(caps)));
  std::vector<std::string> w = Words(peer.ReadLine());
  ASSERT_EQ(w.size(), 2u);
  SharedSecret secret;
  ASSERT_TRUE(testing::SecretFromHex(w[1], &secret));

  constexpr size_t kSize = 64 * 1024;
  const uint32_t count = static_cast<uint32_t>(c.bytes / kScale / kSize);
  std::atomic<uint32_t> back{0};
  std::atomic<uint32_t> bad{0};
  testing::RecordingChannel channel(3);
  channel.keepReceived = false;
  channel.onReceive = [&](ChannelCtx* ctx) {
    Variant* blob = ctx->GetParam(c.miniRpc ? 0 : 2);
    const uint32_t index = ctx->GetCommand();
    std::vector<uint8_t> expected = Payload(index, kSize);
    if (index != back.load() || blob == nullptr || blob->value.blob.size != kSize ||
        std::memcmp(blob->value.blob.data, expected.data(), kSize) != 0) {
      bad.fetch_add(1);
    }
    back.fetch_add(1);
  };
  channel.SetSharedSecret(secret);
  RCPtr<SideChannelConnection> client =
      end_->MakeSideChannel(&channel, "RPC#ruvo#1", false, caps, socket, 5);
  ASSERT_NE(client, nullptr);
  client->SetObjectHandle(11);
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->SendSharedSecret(&secret));
  WipeSecret(&secret);
  EXPECT_EQ(peer.ReadLine(30), "agent connected");
  ASSERT_TRUE(channel.WaitFor([](testing::RecordingChannel& r) { return !r.connected.empty(); }));
  EXPECT_EQ(client->GetOptions() & caps, caps);

  for (uint32_t i = 0; i < count; ++i) {
    auto* ctx = new ChannelCtx();
    ctx->SetType(kCtxTypeRequest);
    ctx->SetObjectAndRequestId(11, i + 1);
    ctx->SetCommand(i);
    ctx->options = kCapSnappy | kCapAes;
    std::vector<uint8_t> bytes = Payload(i, kSize);
    RpcBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
    if (!c.miniRpc) {
      ctx->AppendParam(Variant(static_cast<int32_t>(i)));
      ctx->AppendParam(Variant("text"));
    }
    ctx->AppendParam(Variant(&blob));
    ASSERT_TRUE(client->Send(ctx));
  }
  EXPECT_TRUE(WaitFor([&] { return back.load() >= count; }, 180000)) << back.load();
  EXPECT_EQ(bad.load(), 0u);
  ASSERT_TRUE(peer.WriteLine("count"));
  EXPECT_EQ(peer.ReadLine(),
            "count " + std::to_string(count) + " " + std::to_string(uint64_t{count} * kSize));
  channel.WaitFor([](testing::RecordingChannel& r) {
    EXPECT_TRUE(r.failed.empty());
    return true;
  });
  client->Close();
}

INSTANTIATE_TEST_SUITE_P(Framing, RuvoSideChannelTest,
                         ::testing::Values(SideCase{"MiniRpc64MiB", true, 64u << 20},
                                           SideCase{"Contexts16MiB", false, 16u << 20}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- Inside this process -------------------------------------------------------

using RuvoChannelTest = Fixture;

TEST_F(RuvoChannelTest, EdgeCases) {
  AsyncSocket* serverSocket = nullptr;
  AsyncSocket* clientSocket = nullptr;
  ASSERT_NO_FATAL_FAILURE(LocalPair(&serverSocket, &clientSocket));
  Bare server = Open(true, serverSocket);
  Bare client = Open(false, clientSocket);
  EXPECT_EQ(ChannelEvents::Count(server.context, vchan::kEventOpened), 1u);
  EXPECT_EQ(ChannelEvents::Count(client.context, vchan::kEventOpened), 1u);
  EXPECT_EQ(tcp_chan_get_scoket_handle(server.handle), -1);
  EXPECT_FALSE(tcp_chan_switch_to_stream_data_mode(server.handle));

  // A receive callback with no bytes queues nothing and sets no event.
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(server.handle);
  ASSERT_NE(channel, nullptr);
  QXEvent* event = channel->GetReceiveEvent();
  ASSERT_NE(event, nullptr);
  event->Reset();
  uint8_t dummy[4] = {};
  RuvoChannel::AsockRecvCb(dummy, 0, serverSocket, channel.get());
  EXPECT_EQ(channel->QueuedBytes(), 0u);
  EXPECT_EQ(event->Wait(0), -1);

  channel = nullptr;

  // The socket of a side channel goes behind one channel only: it is gone
  // once that channel closed.
  EXPECT_EQ(asock_chan_close(server.handle, 1, 0), 0);
  {
    testing::CapturedLog log(kLogError);
    uint32_t h = 0;
    VChanInterface table = AsockChanServerTable();
    EXPECT_EQ(table.open(server.name.c_str(), 1, 0, 0, ChannelEvents::Callback, server.context, &h),
              vchan::kFailure);
    EXPECT_TRUE(log.Contains("was used already"));
  }
  // The closed channel closed the socket: the other end hears of it.
  EXPECT_TRUE(ChannelEvents::WaitFor(client.context, vchan::kEventClosed, 2, 1));

  // A send after the peer closed fails with its line; what was queued is
  // read, then the end of the stream.
  {
    testing::CapturedLog log(kLogError);
    uint8_t data[16] = {};
    uint32_t sent = 7;
    EXPECT_EQ(asock_chan_send(client.handle, data, sizeof data, &sent, 0), vchan::kFailure);
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(log.Contains("Unable to send data on socket"));
    uint32_t got = 0;
    EXPECT_EQ(asock_chan_recv(client.handle, data, sizeof data, &got, 0), vchan::kAbort);
  }
  EXPECT_EQ(asock_chan_close(client.handle, 1, 0), 0);
  EXPECT_EQ(asock_chan_close(client.handle, 1, 0), vchan::kNotFound);
  EXPECT_EQ(ChannelEvents::Count(client.context, vchan::kEventClosed, 0), 1u);
}

// A reader that stops: the queue stays within its bound (the receive is
// held back and the transport's window pushes back), the sender meets FULL
// with its outstanding bytes bounded, and once reading resumes everything
// arrives intact.
TEST_F(RuvoChannelTest, BackPressureBoundsBothEnds) {
  AsyncSocket* serverSocket = nullptr;
  AsyncSocket* clientSocket = nullptr;
  ASSERT_NO_FATAL_FAILURE(LocalPair(&serverSocket, &clientSocket));
  Bare server = Open(true, serverSocket);
  Bare client = Open(false, clientSocket);
  RCPtr<ASockChannel> reader = GetASockChannelFromMap(server.handle);
  RCPtr<ASockChannel> writer = GetASockChannelFromMap(client.handle);
  auto* ruvoReader = dynamic_cast<RuvoChannel*>(reader.get());
  auto* ruvoWriter = dynamic_cast<RuvoChannel*>(writer.get());
  ASSERT_TRUE(ruvoReader != nullptr && ruvoWriter != nullptr);

  const uint64_t total = 32u << 20;
  constexpr uint32_t kChunk = 65536;
  std::atomic<uint64_t> maxPending{0};
  std::atomic<bool> done{false};
  testing::StreamResult sent;
  std::thread sender([&] {
    sent = testing::SendStream(client.handle, 31, total, kChunk, 120000);
    done = true;
  });
  uint64_t maxQueued = 0;
  bool paused = false;
  // Not read for a while: at least a second, and until the queue reached
  // its bound (at most 20 s).
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    maxQueued = std::max(maxQueued, reader->QueuedBytes());
    maxPending = std::max(maxPending.load(), ruvoWriter->PendingSendBytes());
    paused = paused || ruvoReader->ReceivePaused();
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited > std::chrono::seconds(20)) break;
    if (paused && maxQueued >= RuvoChannel::kReceiveBound && waited > std::chrono::seconds(1))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(paused);
  EXPECT_GE(maxQueued, RuvoChannel::kReceiveBound);
  EXPECT_LE(maxQueued, RuvoChannel::kReceiveBound + RuvoChannel::kReceiveBufferSize);
  EXPECT_LE(maxPending.load(), RuvoChannel::kSendBound);
  EXPECT_FALSE(done.load());
  auto got = testing::ReceiveStream(server.handle, server.name, 31, total, 120000);
  sender.join();
  EXPECT_TRUE(sent.ok) << sent.error;
  EXPECT_GT(sent.fulls, 0u);
  EXPECT_TRUE(got.ok) << got.error << " at " << got.bytes;
  asock_chan_close(client.handle, 1, 0);
  asock_chan_close(server.handle, 1, 0);
}

// Closes while receive and send callbacks run on the poll thread and the
// table's calls run on other threads: nothing waits for ever, the closed
// event comes once, and the calls after the close fail cleanly.
TEST_F(RuvoChannelTest, CloseWhileCallbacksRun) {
  for (int round = 0; round < 6; ++round) {
    AsyncSocket* serverSocket = nullptr;
    AsyncSocket* clientSocket = nullptr;
    ASSERT_NO_FATAL_FAILURE(LocalPair(&serverSocket, &clientSocket));
    Bare server = Open(true, serverSocket);
    Bare client = Open(false, clientSocket);
    std::atomic<bool> stop{false};
    auto pump = [&](uint32_t handle) {
      std::vector<uint8_t> buffer(16384, 0x5A);
      while (!stop.load()) {
        uint32_t n = 0;
        asock_chan_send(handle, buffer.data(), 16384, &n, 0);
        asock_chan_recv(handle, buffer.data(), 16384, &n, 0);
        asock_chan_get_num_rx_bytes(handle, &n);
      }
    };
    std::thread a(pump, server.handle), b(pump, client.handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 40 * round));
    Bare first = round % 2 == 0 ? server : client;
    Bare second = round % 2 == 0 ? client : server;
    EXPECT_EQ(asock_chan_close(first.handle, 1, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(asock_chan_close(second.handle, 1, 0), 0);
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(ChannelEvents::Count(first.context, vchan::kEventClosed, 0), 1u);
    EXPECT_EQ(ChannelEvents::Count(second.context, vchan::kEventClosed, 0), 1u);
  }
}

// The peer process is killed in the middle of a transfer: the local close
// ends the channel at once and leaves nothing behind.
TEST_F(RuvoTwoProcessTest, KilledPeerLocalCloseEndsEverything) {
  LineProcess peer(KYX_RUVO_PEER, {folder_});
  AsyncSocket* socket = ConnectToPeer(peer);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(peer.WriteLine("open server"));
  EXPECT_EQ(peer.ReadLine(), "opened 0 1");
  ASSERT_TRUE(peer.WriteLine("echo"));
  Bare b = Open(false, socket);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint8_t> buffer(32768, 0x33);
    while (!stop.load()) {
      uint32_t n = 0;
      int32_t r = asock_chan_send(b.handle, buffer.data(), 32768, &n, 0);
      asock_chan_recv(b.handle, buffer.data(), 32768, &n, 0);
      if (r == vchan::kFailure) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer.Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(asock_chan_close(b.handle, 1, 0), 0);
  EXPECT_EQ(ChannelEvents::Count(b.context, vchan::kEventClosed, 0), 1u);
  stop = true;
  writer.join();
  uint32_t n = 0;
  EXPECT_EQ(asock_chan_send(b.handle, &n, 4, &n, 0), vchan::kFailure);
}

}  // namespace
}  // namespace kyx
