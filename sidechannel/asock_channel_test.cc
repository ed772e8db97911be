// TCP socket channels: the channel name's host and port, the data queue and
// the map as tables, and a client channel against a peer made with Python's
// socket and hashlib modules.
#include "sidechannel/asock_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/testing/captured_log.h"
#include "lib/asyncsocket/testing/poll_loop_fixture.h"
#include "platform/named_event.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/tcp_channel.h"

#ifndef KYX_PYTHON3
#define KYX_PYTHON3 "/usr/bin/python3"
#endif

namespace kyx {
namespace {

TEST(TcpChannelName, HostAndPort) {
  const struct {
    const char* name;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"[fe80::1]:9427_4711_3", true, "fe80::1", 9427},
      {"127.0.0.1:9427", true, "127.0.0.1", 9427},
      {"127.0.0.1:9427_4711_3", true, "127.0.0.1", 9427},
      {"host:", true, "host", 0},
      {"host:port", true, "host", 0},
      {"a:b:7", true, "a:b", 7},
      {"]:5", true, "", 5},
      {"nocolon", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host;
    int port = -1;
    ASSERT_EQ(ParseTcpChannelName(c.name, &host, &port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  testing::CapturedLog log(kLogError);
  TcpClientChannel channel;
  EXPECT_FALSE(channel.Initialize("nocolon"));
  EXPECT_TRUE(log.Contains("Channel name (nocolon) is invalid."));
}

RCPtr<ReceiveBuffer> Buffer(const std::string& text) {
  RCPtr<ReceiveBuffer> b(new ReceiveBuffer(static_cast<uint32_t>(text.size() + 8)));
  std::memcpy(b->data(), text.data(), text.size());
  b->size = static_cast<uint32_t>(text.size());
  return b;
}

// Reads of each size in turn from a queue of these buffers.
TEST(DataQueueTest, ReadsAcrossBuffers) {
  const struct {
    const char* label;
    std::vector<std::string> buffers;
    std::vector<uint32_t> reads;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", {}, {4}, {""}},
      {"one whole", {"abcd"}, {4, 4}, {"abcd", ""}},
      {"partial then rest", {"abcdef"}, {2, 10}, {"ab", "cdef"}},
      {"across three", {"ab", "cd", "ef"}, {5, 5}, {"abcde", "f"}},
      {"empty buffer skipped", {"", "xy"}, {8}, {"xy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DataQueue queue;
    uint64_t total = 0;
    for (const std::string& b : c.buffers) {
      queue.Append(Buffer(b));
      total += b.size();
    }
    EXPECT_EQ(queue.BytesQueued(), total);
    for (size_t i = 0; i < c.reads.size(); ++i) {
      std::vector<uint8_t> out(c.reads[i]);
      uint32_t got = 99;
      ASSERT_TRUE(queue.Read(out.data(), c.reads[i], &got));
      EXPECT_EQ(std::string(out.begin(), out.begin() + got), c.expected[i]);
      total -= got;
      EXPECT_EQ(queue.BytesQueued(), total);
    }
    EXPECT_EQ(queue.BufferCount(), total == 0 ? 0u : queue.BufferCount());
  }
  testing::CapturedLog log(kLogError);
  DataQueue queue;
  uint32_t got = 0;
  uint8_t byte = 0;
  EXPECT_FALSE(queue.Read(nullptr, 1, &got));
  EXPECT_FALSE(queue.Read(&byte, 1, nullptr));
  EXPECT_TRUE(log.Contains("Invalid parameters (buffer is NULL or pDataRecv is OK)."));
  EXPECT_TRUE(log.Contains("Invalid parameters (buffer is OK or pDataRecv is NULL)."));
  // Full at its capacity: the read loop stops reading the socket.
  RCPtr<ReceiveBuffer> big(new ReceiveBuffer(DataQueue::kCapacity));
  big->size = DataQueue::kCapacity;
  queue.Append(big);
  EXPECT_TRUE(queue.Full());
}

TEST(ASockChannelMap, HandlesCountUpAndSkipZeroAndAllOnes) {
  RCPtr<ASockChannel> channel(new TcpClientChannel());
  SetNextASockChannelHandleForTest(0xFFFFFFFEu);
  uint32_t a = AddASockChannelToMap(channel);
  uint32_t b = AddASockChannelToMap(channel);
  EXPECT_EQ(a, 0xFFFFFFFEu);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(GetASockChannelFromMap(a), channel);
  EXPECT_TRUE(RemoveASockChannelFromMap(a));
  EXPECT_TRUE(RemoveASockChannelFromMap(b));
  EXPECT_FALSE(RemoveASockChannelFromMap(b));
  testing::CapturedLog log(kLogError);
  EXPECT_EQ(GetASockChannelFromMap(b), nullptr);
  EXPECT_TRUE(log.Contains("Unable to locate channel with handle (1)."));
  SetNextASockChannelHandleForTest(100);
}

TEST(ASockChannelEvent, NamesFitOrAreRefused) {
  EXPECT_EQ(ASockChannel::ReceiveEventName("Ruvo_1_2", 100), "Ruvo_1_2_ASOCK_RX_EVENT_NAME");
  std::string fits(100 - 1 - 20, 'n');
  EXPECT_EQ(ASockChannel::ReceiveEventName(fits, 100).size(), 99u);
  EXPECT_EQ(ASockChannel::ReceiveEventName(fits + "x", 100), "");
}

// --- A client channel against Python -------------------------------------

struct Events {
  std::mutex mu;
  std::vector<std::pair<int32_t, uint32_t>> seen;  // event, first data word
  static void Callback(void* context, uint32_t, int32_t event, void* data) {
    auto* self = static_cast<Events*>(context);
    uint32_t value = 0;
    std::memcpy(&value, data, sizeof(value));
    std::lock_guard<std::mutex> hold(self->mu);
    self->seen.emplace_back(event, value);
  }
  size_t Count(int32_t event, uint32_t value) {
    std::lock_guard<std::mutex> hold(mu);
    size_t n = 0;
    for (const auto& e : seen) n += e.first == event && e.second == value;
    return n;
  }
};

// A peer that takes `n` bytes, answers with their SHA-256 (hex) and the same
// bytes, then closes.
class PythonPeer {
 public:
  explicit PythonPeer(size_t n) {
    std::string command =
        std::string(KYX_PYTHON3) +
        " -c \"import socket,hashlib,sys\n"
        "s=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen(1)\ns.settimeout(30)\n"
        "print(s.getsockname()[1],flush=True)\nc,_=s.accept()\n"
        "c.settimeout(30)\n"
        "d=b''\nwhile len(d)<" +
        std::to_string(n) +
        ":\n  p=c.recv(65536)\n  if not p: break\n  d+=p\n"
        "c.sendall(hashlib.sha256(d).hexdigest().encode()+d)\nc.close()\"";
    pipe_ = popen(command.c_str(), "r");
    if (pipe_ != nullptr && fscanf(pipe_, "%d", &port_) != 1) port_ = -1;
  }
  ~PythonPeer() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  int port() const { return port_; }

 private:
  FILE* pipe_ = nullptr;
  int port_ = -1;
};

class TcpClientChannelTest : public testing::PollLoopFixture {};

TEST_F(TcpClientChannelTest, CarriesBytesBothWaysAndEndsOnThePeersClose) {
  constexpr size_t kSize = 1 << 20;
  PythonPeer peer(kSize);
  ASSERT_GT(peer.port(), 0) << "python3 did not start";
  Events events;
  uint32_t handle = 0;
  std::string name = "127.0.0.1:" + std::to_string(peer.port()) + "_77_3";
  ASSERT_EQ(OpenTcpClientChannel(name, Events::Callback, &events, &handle), vchan::kSuccess);
  // Opened before the open returned.
  EXPECT_EQ(events.Count(vchan::kEventOpened, 0), 1u);
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(handle);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->state(), ASockChannel::kOpen);
  // Nothing has come yet: empty, at once.
  uint8_t byte;
  uint32_t got = 0;
  EXPECT_EQ(channel->Recv(&byte, 1, &got), vchan::kEmpty);

  std::vector<uint8_t> data(kSize);
  std::mt19937 random(7);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  size_t sent = 0;
  while (sent < kSize) {
    uint32_t n = 0;
    int32_t r = channel->Send(data.data() + sent, static_cast<uint32_t>(kSize - sent), &n, 200);
    ASSERT_TRUE(r == vchan::kSuccess || r == vchan::kFull) << r;
    sent += n;
  }
  QXEvent* event = channel->GetReceiveEvent();
  ASSERT_NE(event, nullptr);
  std::vector<uint8_t> back;
  int32_t last = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> buf(65536);
    last = channel->Recv(buf.data(), static_cast<uint32_t>(buf.size()), &got);
    if (last == vchan::kSuccess) {
      back.insert(back.end(), buf.begin(), buf.begin() + got);
      continue;
    }
    if (last == vchan::kAbort) break;
    event->Wait(200);
  }
  EXPECT_EQ(last, vchan::kAbort);  // the stream ended with the peer's close
  ASSERT_EQ(back.size(), 64 + kSize);
  std::string hex(back.begin(), back.begin() + 64);
  std::vector<uint8_t> echoed(back.begin() + 64, back.end());
  EXPECT_EQ(echoed, data);
  EXPECT_EQ(hex.size(), 64u);
  // The peer's close is a lost connection (reason 2); closing twice reports
  // the local close once.
  EXPECT_TRUE(WaitFor([&] { return events.Count(vchan::kEventClosed, 2) == 1; }));
  channel->Close();
  channel->Close();
  EXPECT_EQ(events.Count(vchan::kEventClosed, 0), 1u);
  EXPECT_EQ(channel->state(), ASockChannel::kClosed);
  EXPECT_TRUE(RemoveASockChannelFromMap(handle));
}

TEST_F(TcpClientChannelTest, NoListenerFailsTheOpenAndLeavesNoChannel) {
  // A port that was free a moment ago and has no listener now.
  int port = 0;
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
    close(s);
  }
  testing::CapturedLog log(kLogError);
  Events events;
  uint32_t handle = 0;
  SetNextASockChannelHandleForTest(500);
  EXPECT_EQ(OpenTcpClientChannel("127.0.0.1:" + std::to_string(port), Events::Callback, &events,
                                 &handle, 2000),
            vchan::kFailure);
  EXPECT_TRUE(log.Contains("Failed to connect to server."));
  EXPECT_EQ(GetASockChannelFromMap(500), nullptr);
  EXPECT_EQ(events.Count(vchan::kEventOpened, 0), 0u);
}

// A loopback listener of the test's own; `backlog` connections complete
// before it is accepted from.
class Listener {
 public:
  explicit Listener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, backlog) != 0) {
      return;
    }
    socklen_t size = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A peer that takes the connection and does not read: the first send that
// outruns the socket buffers gives -505 with what went out, a second one
// -505 with nothing; what went out arrives intact once the peer reads.
TEST_F(TcpClientChannelTest, PeerThatDoesNotReadFillsTheSend) {
  Listener listener(1);
  ASSERT_GT(listener.port(), 0);
  Events events;
  uint32_t handle = 0;
  const std::string name = "127.0.0.1:" + std::to_string(listener.port());
  ASSERT_EQ(asock_chan_client_open(name.c_str(), 1, 0, 0, Events::Callback, &events, &handle), 0);
  int peer = accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  constexpr uint32_t kSize = 64u << 20;  // far more than loopback buffers hold
  std::vector<uint8_t> data(kSize);
  uint64_t word = 11;
  for (size_t i = 0; i < kSize; i += sizeof word) {
    word = word * 6364136223846793005ull + 1442695040888963407ull;
    std::memcpy(data.data() + i, &word, sizeof word);
  }
  uint32_t first = 0, second = 99;
  EXPECT_EQ(asock_chan_send(handle, data.data(), kSize, &first, 0), vchan::kFull);
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, kSize);
  EXPECT_EQ(asock_chan_send(handle, data.data() + first, kSize - first, &second, 0), vchan::kFull);
  EXPECT_LT(second, kSize - first);
  const size_t went = size_t{first} + second;
  std::vector<uint8_t> arrived(went);
  size_t have = 0;
  while (have < went) {
    ssize_t n = recv(peer, arrived.data() + have, went - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), data.begin()));
  // Nothing more than the counts said went out.
  pollfd p{peer, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);
  EXPECT_EQ(asock_chan_close(handle, 1, 0), 0);
  close(peer);
}

// The reader waits on the receive event only when the channel is empty: for
// streams of whole and part buffers, below and above what the read loop takes
// before it wakes the reader, every byte is there after a wake-up, none
// waits for one that does not come.
TEST_F(TcpClientChannelTest, EveryArrivalWakesTheReader) {
  Listener listener(1);
  ASSERT_GT(listener.port(), 0);
  const size_t sizes[] = {100, 4096, 3 * 4096, 16 * 4096, 17 * 4096 + 5, 1 << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    Events events;
    uint32_t handle = 0;
    ASSERT_EQ(OpenTcpClientChannel("127.0.0.1:" + std::to_string(listener.port()), Events::Callback,
                                   &events, &handle),
              0);
    int peer = accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    RCPtr<ASockChannel> channel = GetASockChannelFromMap(handle);
    ASSERT_NE(channel, nullptr);
    QXEvent* event = channel->GetReceiveEvent();
    ASSERT_NE(event, nullptr);
    // Sent in pieces, each once the reader has taken the one before, so
    // every piece arrives on an empty channel whose reader waits.
    std::vector<uint8_t> data(size, 0x3C);
    size_t total = 0;
    std::vector<uint8_t> buffer(1 << 20);
    for (size_t piece = 0; piece < 3; ++piece) {
      ASSERT_EQ(send(peer, data.data(), size, 0), static_cast<ssize_t>(size));
      size_t got = 0;
      while (got < size) {
        uint32_t n = 0;
        int32_t r = channel->Recv(buffer.data(), static_cast<uint32_t>(buffer.size()), &n);
        if (r == vchan::kSuccess) {
          got += n;
          continue;
        }
        ASSERT_EQ(r, vchan::kEmpty);
        ASSERT_EQ(event->Wait(5000), 0) << got << " of " << size << " bytes in piece " << piece;
      }
      EXPECT_EQ(got, size);
      total += got;
    }
    EXPECT_EQ(total, 3 * size);
    EXPECT_EQ(asock_chan_close(handle, 1, 0), 0);
    close(peer);
  }
}

// A server that never answers: its accept queue is full, so the connect
// waits out the open's time-out and the open fails with nothing left.
TEST_F(TcpClientChannelTest, FullAcceptQueueFailsTheOpenAfterTheWait) {
  Listener listener(0);
  ASSERT_GT(listener.port(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(listener.port()));
  // The queue takes one connection; the next handshakes are dropped.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  testing::CapturedLog log(kLogDebug);
  Events events;
  uint32_t handle = 0;
  SetNextASockChannelHandleForTest(700);
  constexpr uint32_t kWaitMs = 1000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenTcpClientChannel("127.0.0.1:" + std::to_string(listener.port()) + "_1_1",
                                 Events::Callback, &events, &handle, kWaitMs),
            vchan::kFailure);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs));
  EXPECT_TRUE(log.Contains("Failed to wait for connection success"));
  EXPECT_TRUE(log.Contains("Failed to connect to server."));
  EXPECT_EQ(GetASockChannelFromMap(700), nullptr);
  EXPECT_EQ(events.seen.size(), 0u);
  for (int s : fillers) close(s);
}

// The same road through the client form of the table, with its edges.
TEST_F(TcpClientChannelTest, ThroughTheTable) {
  constexpr size_t kSize = 64 * 1024;
  PythonPeer peer(kSize);
  ASSERT_GT(peer.port(), 0) << "python3 did not start";
  VChanInterface table = AsockChanClientTable();
  EXPECT_EQ(table.version, 1u);
  EXPECT_EQ(table.register_connect_cback, nullptr);
  EXPECT_EQ(table.get_connect_state, nullptr);
  Events events;
  uint32_t handle = 0;
  std::string name = "127.0.0.1:" + std::to_string(peer.port()) + "_9_1";
  ASSERT_EQ(table.open(name.c_str(), 1, 0, 0, Events::Callback, &events, &handle), 0);
  // The event a reader opens by the table's name is the one the channel sets.
  char eventName[vchan::kRxEventNameSize] = {};
  ASSERT_EQ(table.get_rx_event_name(name.c_str(), eventName), 0);
  EXPECT_EQ(std::string(eventName), name + "_ASOCK_RX_EVENT_NAME");
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(handle);
  ASSERT_NE(channel, nullptr);
  ASSERT_NE(channel->GetReceiveEvent(), nullptr);
  platform::Handle opened;
  ASSERT_EQ(platform::OpenNamedEvent(eventName, &opened), platform::kErrorSuccess);
  QXEvent byName(opened);
  EXPECT_GE(tcp_chan_get_scoket_handle(handle), 0);

  std::vector<uint8_t> data(kSize, 0x5A);
  size_t sent = 0;
  while (sent < kSize) {
    uint32_t n = 0;
    int32_t r = table.send(handle, data.data() + sent, static_cast<uint32_t>(kSize - sent), &n, 0);
    ASSERT_TRUE(r == 0 || r == vchan::kFull) << r;
    sent += n;
  }
  EXPECT_EQ(byName.Wait(10000), 0);  // set by the first arrival
  uint32_t count = 0;
  ASSERT_TRUE(
      WaitFor([&] { return table.get_num_rx_bytes(handle, &count) == 0 && count >= 64 + kSize; }));
  std::vector<uint8_t> buf(64 + kSize);
  uint32_t got = 0;
  EXPECT_EQ(table.recv(handle, buf.data(), static_cast<uint32_t>(buf.size()), &got, 0), 0);
  EXPECT_EQ(got, 64 + kSize);

  EXPECT_EQ(table.open_reject(name.c_str(), 0), vchan::kNotSupported);
  EXPECT_EQ(table.get_info(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            vchan::kNotSupported);
  EXPECT_EQ(table.close(handle, 1, 0), 0);
  testing::CapturedLog log(kLogError);
  EXPECT_EQ(table.close(handle, 1, 0), vchan::kNotFound);
  EXPECT_EQ(table.get_num_rx_bytes(handle, &count), vchan::kFailure);
  EXPECT_EQ(table.send(handle, data.data(), 1, &got, 0), vchan::kFailure);
  EXPECT_EQ(table.recv(handle, buf.data(), 1, &got, 0), vchan::kFailure);
  EXPECT_EQ(tcp_chan_get_scoket_handle(handle), -1);
  EXPECT_FALSE(tcp_chan_switch_to_stream_data_mode(handle));
  EXPECT_TRUE(log.Contains("Failed to lookup channel with handle (" + std::to_string(handle)));
  EXPECT_TRUE(log.Contains("Could not lookup channel by handle (" + std::to_string(handle)));
  EXPECT_TRUE(log.Contains("Unable to locate channel with handle (" + std::to_string(handle)));
  EXPECT_EQ(events.Count(vchan::kEventClosed, 0), 1u);

  // Names: as written for short ones; nothing for one that would be cut.
  EXPECT_EQ(table.get_rx_event_name("Ruvo_1_2", eventName), 0);
  EXPECT_EQ(std::string(eventName), "Ruvo_1_2_ASOCK_RX_EVENT_NAME");
  std::memset(eventName, 'q', sizeof(eventName));
  EXPECT_EQ(table.get_rx_event_name(std::string(90, 'n').c_str(), eventName), vchan::kInvalidArg);
  EXPECT_EQ(eventName[0], 'q');
}

// A stream-data switch stops the reading: the socket is the caller's.
TEST_F(TcpClientChannelTest, StreamDataSwitchStopsTheReader) {
  PythonPeer peer(4);
  ASSERT_GT(peer.port(), 0) << "python3 did not start";
  Events events;
  uint32_t handle = 0;
  std::string name = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_EQ(OpenTcpClientChannel(name, Events::Callback, &events, &handle), 0);
  int fd = tcp_chan_get_scoket_handle(handle);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(tcp_chan_switch_to_stream_data_mode(handle));
  // The caller reads the socket itself now: the peer's answer is there.
  ASSERT_EQ(::send(fd, "abcd", 4, 0), 4);
  char answer[68] = {};
  size_t have = 0;
  // The socket stays non-blocking as the socket library left it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (have < sizeof(answer) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, answer + have, sizeof(answer) - have, 0);
    if (n == 0) break;
    if (n > 0) have += static_cast<size_t>(n);
  }
  EXPECT_EQ(have, sizeof(answer));
  EXPECT_EQ(std::string(answer + 64, 4), "abcd");
  uint32_t count = 99;
  EXPECT_EQ(asock_chan_get_num_rx_bytes(handle, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(asock_chan_close(handle, 1, 0), 0);
}

}  // namespace
}  // namespace kyx
