// FEC connections through the asynchronous-socket calls between this process
// and fec_async_peer, which runs its own poll loop: a 64 MiB stream each
// way, a listener in the peer accepting 20 connections, and the peer killed
// mid-transfer.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/udpfec/testing/fec_async_fixture.h"
#include "lib/udpfec/testing/fec_test_stream.h"
#include "lib/udpfec/testing/line_process.h"

namespace {

using kyx::testing::LineProcess;
using kyx::testing::ListeningPort;

// A stream client: sends `total` bytes of the test stream in messages of
// random size, keeps at most 2 MiB queued, checks what comes back against the
// same stream. Every callback must run on the poll thread; all fields under
// the test's lock. Kept by the fixture, so it outlives the socket.
struct Streamer {
  AsyncSocket* sock = nullptr;
  std::thread::id loop;
  uint64_t total = 0;
  uint64_t sent = 0, queued = 0, received = 0;
  int sendsOut = 0;  // sends not called back yet
  int64_t firstBad = -1;
  bool connected = false, offThread = false, checkEcho = true;
  std::vector<int> errors;
  std::mt19937 rng{12345};
  uint8_t buf[65536];

  void Check() {
    if (std::this_thread::get_id() != loop) offThread = true;
  }
  static void OnSent(void* buf, int len, AsyncSocket*, void* d) {
    auto* s = static_cast<Streamer*>(d);
    s->Check();
    delete[] static_cast<uint8_t*>(buf);
    s->queued -= static_cast<uint64_t>(len);
    --s->sendsOut;
    s->Pump();
  }
  void Pump() {
    while (sock != nullptr && sent < total && queued < (2u << 20)) {
      const size_t n = std::min<uint64_t>(total - sent, 1 + rng() % 65536);
      auto* m = new uint8_t[n];
      kyx::testing::FillStream(sent, m, n);
      sent += n;
      queued += n;
      ++sendsOut;
      if (AsyncSocket_Send(sock, m, static_cast<int>(n), OnSent, this) != 0) {
        delete[] m;
        --sendsOut;
        return;
      }
    }
  }
  static void OnRecv(void* buf, int len, AsyncSocket*, void* d) {
    auto* s = static_cast<Streamer*>(d);
    s->Check();
    if (s->checkEcho && s->firstBad < 0) {
      s->firstBad = kyx::testing::CheckStream(s->received, static_cast<uint8_t*>(buf),
                                              static_cast<size_t>(len));
    }
    s->received += static_cast<uint64_t>(len);
  }
  static void OnError(int error, AsyncSocket* sock, void* d) {
    auto* s = static_cast<Streamer*>(d);
    s->Check();
    s->errors.push_back(error);
    s->sock = nullptr;
    AsyncSocket_Close(sock);
  }
  static void OnConnect(AsyncSocket* sock, void* d) {
    auto* s = static_cast<Streamer*>(d);
    s->Check();
    s->connected = true;
    AsyncSocket_SetErrorFn(sock, OnError, s);
    AsyncSocket_RecvPartial(sock, s->buf, sizeof(s->buf), OnRecv, s);
    s->Pump();
  }
};

class FecAsyncPeerTest : public kyx::testing::FecAsyncFixture {
 protected:
  AsyncSocket* Connect(const char* host, int port, Streamer* s) {
    s->loop = loopThread();
    AsyncSocket* sock = nullptr;
    int error = -1;
    Locked([&] {
      sock = FECAsyncSocketConnect(-1, host, static_cast<unsigned>(port), Streamer::OnConnect, s, 0,
                                   &params_, 0, nullptr, 0, nullptr, &error);
      s->sock = sock;
    });
    EXPECT_EQ(error, 0);
    Hold(sock);
    return sock;
  }
};

TEST_F(FecAsyncPeerTest, SixtyFourMiBEachWayThroughAnEchoPeer) {
  LineProcess peer(KYX_FEC_ASYNC_PEER, {"listen", "::", "0", "echo"});
  const int port = ListeningPort(peer);
  ASSERT_GT(port, 0);
  Streamer& s = *Keep<Streamer>();
  s.total = 64ull << 20;
  ASSERT_NE(Connect("localhost", port, &s), nullptr);
  EXPECT_EQ(peer.ReadLine(), "accepted 2");
  ASSERT_TRUE(WaitLocked([&] { return s.received >= s.total || !s.errors.empty(); }, 240000));
  Locked([&] {
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(s.received, s.total);
    EXPECT_EQ(s.firstBad, -1);
    EXPECT_FALSE(s.offThread);
    if (s.sock != nullptr) AsyncSocket_Close(s.sock);
  });
  // The peer hears the close after the whole stream.
  std::string line = peer.ReadLine();
  while (line == "error 4" || line.rfind("error", 0) == 0) line = peer.ReadLine();
  EXPECT_EQ(line, "received " + std::to_string(s.total));
}

TEST_F(FecAsyncPeerTest, AListenerInThePeerAcceptsTwentyConnections) {
  LineProcess peer(KYX_FEC_ASYNC_PEER, {"listen", "127.0.0.1", "0", "sink"});
  const int port = ListeningPort(peer);
  ASSERT_GT(port, 0);
  std::vector<Streamer*> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(Keep<Streamer>());
    ASSERT_NE(Connect("127.0.0.1", port, clients.back()), nullptr);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(peer.ReadLine(), "accepted 2") << i;
  ASSERT_TRUE(WaitLocked(
      [&] {
        for (Streamer* c : clients) {
          if (!c->connected) return false;
        }
        return true;
      },
      20000));
  Locked([&] {
    for (Streamer* c : clients) {
      EXPECT_FALSE(c->offThread);
      if (c->sock != nullptr) AsyncSocket_Close(c->sock);
    }
  });
}

TEST_F(FecAsyncPeerTest, ThePeerKilledMidTransferReachesTheErrorHandler) {
  LineProcess peer(KYX_FEC_ASYNC_PEER, {"listen", "127.0.0.1", "0", "sink"});
  const int port = ListeningPort(peer);
  ASSERT_GT(port, 0);
  Streamer& s = *Keep<Streamer>();
  s.total = 1ull << 40;  // more than will ever go
  s.checkEcho = false;
  ASSERT_NE(Connect("127.0.0.1", port, &s), nullptr);
  ASSERT_EQ(peer.ReadLine(), "accepted 2");
  ASSERT_TRUE(WaitLocked([&] { return s.sent > (8u << 20); }, 20000));
  peer.Kill();
  ASSERT_TRUE(WaitLocked([&] { return !s.errors.empty(); }, 60000));
  Locked([&] {
    EXPECT_EQ(s.errors.size(), 1u);
    EXPECT_TRUE(s.errors[0] == ASOCKERR_REMOTE_DISCONNECT || s.errors[0] == ASOCKERR_GENERIC)
        << s.errors[0];
    EXPECT_EQ(s.sock, nullptr);
    EXPECT_EQ(s.sendsOut, 0);  // every queued send was called back at the close
  });
}

}  // namespace
