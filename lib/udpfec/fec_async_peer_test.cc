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
#include "lib/asyncsocket/testing/poll_loop_fixture.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/testing/fec_test_stream.h"
#include "lib/user/userlock.h"

namespace {

// fec_async_peer in a process of its own; closing its stdin ends it, the
// destructor kills it when it does not end.
class AsyncPeer {
 public:
  explicit AsyncPeer(const std::vector<std::string>& args) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(KYX_FEC_ASYNC_PEER));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KYX_FEC_ASYNC_PEER, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~AsyncPeer() {
    Stop();
    if (out_ >= 0) close(out_);
  }
  // Ends the peer through its stdin; false when it had to be killed or
  // failed.
  bool Stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ <= 0) return true;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (!(ended = waitpid(pid_, &status, WNOHANG) == pid_) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // The next line, or "" after `seconds`.
  std::string ReadLine(double seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The port of a "listening <port>" first line, or 0.
  int ListeningPort() {
    const std::string line = ReadLine();
    if (line.rfind("listening ", 0) != 0) {
      ADD_FAILURE() << line;
      return 0;
    }
    return std::stoi(line.substr(10));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buffer_;
};

// A stream client: sends `total` bytes of the test stream in messages of
// random size, keeps at most 2 MiB queued, checks what comes back against the
// same stream. Every callback must run on the poll thread; all fields under
// the test's lock.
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

class FecAsyncPeerTest : public kyx::testing::PollLoopFixture {
 protected:
  void SetUp() override {
    PollLoopFixture::SetUp();
    baseline_ = FECSocketLiveCount();
    ASSERT_TRUE(FECAsyncSocket_Init());
    lock_ = MXUser_CreateRecLock("fecAsyncPeerTest", 0);
    params_ = AsyncSocketPollParams{0, lock_, POLL_CS_MAIN, nullptr};
  }
  void TearDown() override {
    FECAsyncSocket_Exit();
    PollLoopFixture::TearDown();
    MXUser_DestroyRecLock(lock_);
    EXPECT_EQ(FECSocketLiveCount(), baseline_);
  }
  void Locked(const std::function<void()>& f) {
    MXUser_AcquireRecLock(lock_);
    f();
    MXUser_ReleaseRecLock(lock_);
  }
  bool WaitLocked(const std::function<bool()>& done, int timeoutMs) {
    return WaitFor(
        [&] {
          bool r;
          Locked([&] { r = done(); });
          return r;
        },
        timeoutMs);
  }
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
    return sock;
  }

  MXUserRecLock* lock_ = nullptr;
  AsyncSocketPollParams params_{};
  int baseline_ = 0;
};

TEST_F(FecAsyncPeerTest, SixtyFourMiBEachWayThroughAnEchoPeer) {
  AsyncPeer peer({"listen", "::", "0", "echo"});
  const int port = peer.ListeningPort();
  ASSERT_GT(port, 0);
  Streamer s;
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
  EXPECT_TRUE(peer.Stop());
}

TEST_F(FecAsyncPeerTest, AListenerInThePeerAcceptsTwentyConnections) {
  AsyncPeer peer({"listen", "127.0.0.1", "0", "sink"});
  const int port = peer.ListeningPort();
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<Streamer>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Streamer>());
    ASSERT_NE(Connect("127.0.0.1", port, clients.back().get()), nullptr);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(peer.ReadLine(), "accepted 2") << i;
  ASSERT_TRUE(WaitLocked(
      [&] {
        for (auto& c : clients) {
          if (!c->connected) return false;
        }
        return true;
      },
      20000));
  Locked([&] {
    for (auto& c : clients) {
      EXPECT_FALSE(c->offThread);
      if (c->sock != nullptr) AsyncSocket_Close(c->sock);
    }
  });
  EXPECT_TRUE(peer.Stop());
}

TEST_F(FecAsyncPeerTest, ThePeerKilledMidTransferReachesTheErrorHandler) {
  AsyncPeer peer({"listen", "127.0.0.1", "0", "sink"});
  const int port = peer.ListeningPort();
  ASSERT_GT(port, 0);
  Streamer s;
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
