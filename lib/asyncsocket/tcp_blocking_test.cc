/*
 * Runs the blocking calls of TCP sockets, and the listener, against real loopback connections
 * while a poll loop runs on another thread. Sockets made with the fixture's poll parameters share
 * its lock, and a test that holds the lock keeps the poll thread from completing the work, so the
 * callback must run on the test's own thread. The callbacks write to an Owner, whose counters tell
 * the test when its other fields are ready. Calls made directly through the socket's vt are mostly
 * placed inside that lock.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/asyncsocket/tcp_socket.h"
#include "lib/asyncsocket/testing/poll_loop_fixture.h"
#include "lib/asyncsocket/testing/tcp_peer.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/user/userlock.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace {

using kyx::testing::CapturedLogLines;
using kyx::testing::ClearCapturedLogLines;
using kyx::testing::Logged;
using kyx::testing::TcpPeer;
using namespace std::chrono_literals;

// What the connect and error callbacks saw. The counters are atomic because the callbacks may run
// on the poll thread while the test waits. connectThread is a plain field, to be read after
// connects has changed.
struct Owner {
  std::atomic<int> connects{0};
  std::atomic<int> errors{0};
  std::atomic<int> lastError{-1};
  std::thread::id connectThread;
  std::mutex m;
  std::vector<AsyncSocket*> accepted;
};

void OnConnect(AsyncSocket* asock, void* data) {
  auto* o = static_cast<Owner*>(data);
  o->connectThread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> g(o->m);
    o->accepted.push_back(asock);
  }
  // Raised last, so a test that sees the new count also finds the socket in accepted and the
  // thread recorded.
  o->connects++;
}

void OnError(int error, AsyncSocket*, void* data) {
  auto* o = static_cast<Owner*>(data);
  // Stored before the count is raised, so a waiter on errors reads the code that belongs to it.
  o->lastError = error;
  o->errors++;
}

// Holds a reference of the test's own, so the socket can be asked after a
// close by someone else.
void Hold(AsyncSocket* s) {
  AsyncSocketLock(s);
  AsyncSocketAddRef(s);
  AsyncSocketUnlock(s);
}
// Gives back one reference taken by Hold. The caller must not use the socket afterwards unless it
// has another.
void Drop(AsyncSocket* s) {
  AsyncSocketLock(s);
  AsyncSocketRelease(s);
  AsyncSocketUnlock(s);
}

// Fixture with one recursive lock and the poll parameters that carry it to each socket.
class TcpBlockingTest : public kyx::testing::PollLoopFixture {
 protected:
  void SetUp() override {
    PollLoopFixture::SetUp();
    ClearCapturedLogLines();
    // The lock is created before params_ is filled, because the parameters store the pointer.
    lock_ = MXUser_CreateRecLock("tcpBlockingTest", 0);
    params_ = AsyncSocketPollParams{0, lock_, POLL_CS_MAIN, nullptr};
  }
  void TearDown() override {
    // The poll loop's fixture is torn down first, while the lock its callbacks use still exists.
    PollLoopFixture::TearDown();
    MXUser_DestroyRecLock(lock_);
  }

  // Connects and waits up to five seconds on the calling thread for completion. It may return null
  // after recording a failure, so callers assert on the result; ASSERT macros cannot be used here
  // because they need a void function.
  AsyncSocket* Connect(const char* host, int port, Owner* owner,
                       const AsyncSocketPollParams* params = nullptr) {
    int error = -1;
    AsyncSocket* s = AsyncSocket_Connect(host, static_cast<unsigned>(port), OnConnect, owner, 0,
                                         params != nullptr ? params : &params_, &error);
    EXPECT_NE(s, nullptr) << error;
    if (s == nullptr) return nullptr;
    AsyncSocket_SetErrorFn(s, OnError, owner);
    EXPECT_EQ(AsyncSocket_WaitForConnection(s, 5000), 0);
    return s;
  }

  MXUserRecLock* lock_ = nullptr;
  AsyncSocketPollParams params_{};
};

// One peer stays connected and sends nothing, the other closes without sending. The first must use
// up the whole timeout and the second must end the wait early.
TEST_F(TcpBlockingTest, PartialReceiveTimesOutOrSeesTheClose) {
  TcpPeer silent({"silent"});
  Owner o1;
  AsyncSocket* s = Connect("127.0.0.1", silent.port(), &o1);
  ASSERT_NE(s, nullptr);
  char buf[16];
  int got = -1;
  uint64_t start = kyx::platform::MonotonicMs();
  EXPECT_EQ(AsyncSocket_RecvPartialBlocking(s, buf, sizeof(buf), &got, 200), ASOCKERR_TIMEOUT);
  EXPECT_GE(kyx::platform::MonotonicMs() - start, 200u);
  // got started at -1; the call resets it to 0 before its first read, so a timeout reports no
  // bytes.
  EXPECT_EQ(got, 0);
  AsyncSocket_Close(s);

  TcpPeer closing({"send", "--count", "0"});
  Owner o2;
  s = Connect("127.0.0.1", closing.port(), &o2);
  ASSERT_NE(s, nullptr);
  start = kyx::platform::MonotonicMs();
  EXPECT_EQ(AsyncSocket_RecvPartialBlocking(s, buf, sizeof(buf), &got, 5000),
            ASOCKERR_REMOTE_DISCONNECT);
  // Far below the 5000 ms limit, which shows the close itself ended the wait.
  EXPECT_LT(kyx::platform::MonotonicMs() - start, 2000u);
  EXPECT_TRUE(Logged("blocking recv detected peer closed connection\n"));
  // Bad arguments and blocking send.
  EXPECT_EQ(AsyncSocket_RecvPartialBlocking(s, nullptr, 4, &got, 10), ASOCKERR_INVAL);
  // The length is checked before the connection state, so the peer having gone does not change the
  // answer.
  EXPECT_EQ(AsyncSocket_SendBlocking(s, buf, 0, &got, 10), ASOCKERR_INVAL);
  AsyncSocket_Close(s);
}

// Sends 1 MiB to an echo peer and receives it back, both in single calls that must loop over many
// partial transfers.
TEST_F(TcpBlockingTest, BlockingReceiveAndSendMoveWholeBuffers) {
  TcpPeer peer({"echo"});
  Owner owner;
  AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
  ASSERT_NE(s, nullptr);
  std::vector<char> out(1 << 20), in(1 << 20);
  // The values step by 7 modulo 256, so index 37 holds 259 - 256 = 3. Lost or shifted bytes show
  // up in the comparison unless the shift is a multiple of 256.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
  // The echo has to be drained while the send is under way. Otherwise the buffers on the way back
  // fill, the peer stops reading and the send stalls.
  std::thread reader([&] {
    int got = 0;
    MXUser_AcquireRecLock(lock_);
    EXPECT_EQ(s->vt->recvBlocking(s, in.data(), static_cast<int>(in.size()), &got, 10000), 0);
    MXUser_ReleaseRecLock(lock_);
    EXPECT_EQ(got, static_cast<int>(in.size()));
  });
  int sent = 0;
  EXPECT_EQ(AsyncSocket_SendBlocking(s, out.data(), static_cast<int>(out.size()), &sent, 10000), 0);
  EXPECT_EQ(sent, static_cast<int>(out.size()));
  reader.join();
  EXPECT_EQ(in, out);
  AsyncSocket_Close(s);
}

// The peer never reads and has a small receive buffer, so 8 MiB cannot leave the queue and the
// flush has to give up.
TEST_F(TcpBlockingTest, FlushTimesOutWithSendsQueued) {
  TcpPeer peer({"silent", "--rcvbuf", "4096"});
  Owner owner;
  AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
  ASSERT_NE(s, nullptr);
  MXUser_AcquireRecLock(lock_);
  EXPECT_EQ(s->vt->flush(s, 1000), 0);  // nothing queued: no wait
  int small = 4096;
  EXPECT_EQ(s->vt->setOption(s, 0xFFFF, 0x1001, &small, sizeof(small)), 0);
  std::vector<char> big(8 << 20, 'x');
  // The send only queues what the system does not take at once and returns success; the flush that
  // follows has to wait.
  ASSERT_EQ(s->vt->send(s, big.data(), static_cast<int>(big.size()), nullptr, nullptr), 0);
  uint64_t start = kyx::platform::MonotonicMs();
  EXPECT_EQ(s->vt->flush(s, 200), ASOCKERR_TIMEOUT);
  // Allows 10 ms less than the requested 200 for timer rounding.
  EXPECT_GE(kyx::platform::MonotonicMs() - start, 190u);
  MXUser_ReleaseRecLock(lock_);
  EXPECT_TRUE(Logged("flush timed out\n"));
  AsyncSocket_Close(s);
}

// A receive callback runs inside the read loop; a DoOneMsg read from there
// is a second reader.
TEST_F(TcpBlockingTest, DoOneMsgRefusesASecondReader) {
  TcpPeer peer({"echo"});
  Owner owner;
  AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
  ASSERT_NE(s, nullptr);
  std::atomic<int> inside{-1};
  char buf[8];
  // The lambda captures nothing, so it converts to a plain callback pointer. The result travels
  // back through data, and -1 means it has not run yet.
  auto reenter = [](void*, int, AsyncSocket* asock, void* data) {
    static_cast<std::atomic<int>*>(data)->store(asock->vt->doOneMsg(asock, 1, 100));
  };
  ASSERT_EQ(AsyncSocket_RecvPartial(s, buf, sizeof(buf), reenter, &inside), 0);
  char msg[] = "x";
  // The echoed byte is what makes the receive callback run on the poll thread.
  ASSERT_EQ(AsyncSocket_Send(s, msg, 1, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] { return inside.load() != -1; }));
  EXPECT_EQ(inside.load(), ASOCKERR_BUSY);
  EXPECT_TRUE(Logged("busy: another thread in recv loop\n"));
  AsyncSocket_Close(s);
}

// Shows that doOneMsg delivers to the recorded receive callback on the calling thread, then leaves
// the callback registered for the poll loop.
TEST_F(TcpBlockingTest, DoOneMsgReadsOnTheCallersThread) {
  TcpPeer peer({"echo"});
  Owner owner;
  AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
  ASSERT_NE(s, nullptr);
  struct Got {
    std::string bytes;
    std::thread::id thread;
  } got;
  char buf[16];
  MXUser_AcquireRecLock(lock_);  // the poll thread stays out
  ASSERT_EQ(AsyncSocket_RecvPartial(
                s, buf, sizeof(buf),
                [](void* b, int n, AsyncSocket*, void* d) {
                  static_cast<Got*>(d)->bytes.append(static_cast<char*>(b), n);
                  static_cast<Got*>(d)->thread = std::this_thread::get_id();
                },
                &got),
            0);
  int sent = 0;
  char msg[] = "hello";
  ASSERT_EQ(AsyncSocket_SendBlocking(s, msg, 5, &sent, 5000), 0);
  // TCP may deliver the five bytes in pieces and each partial receive reports what it got, so
  // several rounds are allowed. The limit of ten keeps a failure from looping forever.
  for (int i = 0; i < 10 && got.bytes.size() < 5; ++i) {
    EXPECT_EQ(s->vt->doOneMsg(s, 1, 2000), 0);
  }
  EXPECT_EQ(got.bytes, "hello");
  EXPECT_EQ(got.thread, std::this_thread::get_id());
  EXPECT_EQ(static_cast<AsyncTCPSocket*>(s)->recvCbRegistered, 1);  // registered again
  MXUser_ReleaseRecLock(lock_);
  AsyncSocket_Close(s);
}

// Goes through the connecting, connected and closed answers of the wait on one socket.
TEST_F(TcpBlockingTest, WaitForConnectionStates) {
  TcpPeer peer({"echo"});
  Owner owner;
  int error = -1;
  // Holding the lock keeps the poll thread from completing the connect, so
  // the completion runs here.
  MXUser_AcquireRecLock(lock_);
  AsyncSocket* s = AsyncSocket_Connect("127.0.0.1", static_cast<unsigned>(peer.port()), OnConnect,
                                       &owner, 0, &params_, &error);
  ASSERT_NE(s, nullptr);
  AsyncSocket_SetErrorFn(s, OnError, &owner);
  EXPECT_EQ(AsyncSocket_WaitForConnection(s, 5000), 0);
  MXUser_ReleaseRecLock(lock_);
  EXPECT_EQ(owner.connects, 1);
  EXPECT_EQ(owner.connectThread, std::this_thread::get_id());
  EXPECT_EQ(AsyncSocket_WaitForConnection(s, 5000), 0);  // connected: at once
  // The extra reference keeps the object valid for the wait that follows the close.
  Hold(s);
  AsyncSocket_Close(s);
  EXPECT_EQ(AsyncSocket_WaitForConnection(s, 5000), ASOCKERR_GENERIC);  // closed
  Drop(s);
}

// Checks that a timed-out wait leaves the connect pending and that no callback completes or fails
// it later.
TEST_F(TcpBlockingTest, WaitForConnectionTimesOutOnAFullBacklog) {
  // A listener that never accepts, its backlog filled: further connects
  // stay pending.
  int l = kyx::platform::SocketCreate(kyx::platform::kFamilyInet, kyx::platform::kSocketStream);
  kyx::platform::SocketAddress a;
  ASSERT_EQ(
      kyx::platform::SocketResolve("127.0.0.1", "0", kyx::platform::kFamilyInet, true, &a, nullptr),
      0);
  ASSERT_EQ(kyx::platform::SocketBind(l, a), 0);
  ASSERT_EQ(kyx::platform::SocketListen(l, 0), 0);
  // The bind chose a free port; reading the address back into a gives the fillers and the tested
  // socket their target.
  ASSERT_EQ(kyx::platform::SocketLocalAddress(l, &a), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = kyx::platform::SocketCreate(kyx::platform::kFamilyInet, kyx::platform::kSocketStream);
    // Non-blocking, because a filler that finds the backlog full would otherwise hang the test in
    // its own connect.
    kyx::platform::SocketSetNonBlocking(c, true);
    kyx::platform::SocketConnect(c, a);
    fillers.push_back(c);
  }
  // Gives the fillers' handshakes time to occupy the queue before the real attempt starts.
  std::this_thread::sleep_for(100ms);
  Owner owner;
  int error = -1;
  AsyncSocket* s =
      AsyncSocket_Connect("127.0.0.1", a.port(), OnConnect, &owner, 0, &params_, &error);
  ASSERT_NE(s, nullptr);
  AsyncSocket_SetErrorFn(s, OnError, &owner);
  EXPECT_EQ(AsyncSocket_WaitForConnection(s, 300), ASOCKERR_TIMEOUT);
  EXPECT_EQ(AsyncSocket_GetState(s), ASYNCSOCKET_STATE_CONNECTING);
  std::this_thread::sleep_for(600ms);  // past the periodic check: it was removed
  EXPECT_EQ(AsyncSocket_GetState(s), ASYNCSOCKET_STATE_CONNECTING);
  EXPECT_EQ(owner.connects, 0);
  AsyncSocket_Close(s);
  for (int c : fillers) kyx::platform::SocketClose(c);
  kyx::platform::SocketClose(l);
}

// The lock is left free here, so the poll thread does the accepting, in contrast to the waiting
// accept in the next test.
TEST_F(TcpBlockingTest, ListenerAcceptsEveryClient) {
  Owner owner;
  int error = -1;
  AsyncSocket* l = AsyncTCPSocket_Listen("127.0.0.1", 0, OnConnect, &owner, &params_, &error);
  ASSERT_NE(l, nullptr) << error;
  AsyncSocket_SetErrorFn(l, OnError, &owner);
  EXPECT_EQ(AsyncSocket_GetState(l), ASYNCSOCKET_STATE_LISTEN);
  int port = AsyncSocket_GetPort(l);
  ASSERT_GT(port, 0);
  kyx::platform::SocketAddress a;
  ASSERT_EQ(kyx::platform::SocketResolve("127.0.0.1", std::to_string(port).c_str(),
                                         kyx::platform::kFamilyInet, false, &a, nullptr),
            0);
  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) {
    int c = kyx::platform::SocketCreate(kyx::platform::kFamilyInet, kyx::platform::kSocketStream);
    // The system completes these connects from the backlog of 128, so 100 of them succeed even
    // before the poll thread has accepted one.
    ASSERT_EQ(kyx::platform::SocketConnect(c, a), 0);
    clients.push_back(c);
  }
  ASSERT_TRUE(WaitFor([&] { return owner.connects == 100; }));
  EXPECT_EQ(owner.errors, 0);
  EXPECT_EQ(owner.connectThread, loopThread());
  // Read without the mutex: the count has reached 100, so the expected callbacks have all finished
  // adding their sockets.
  for (AsyncSocket* s : owner.accepted) {
    EXPECT_EQ(AsyncSocket_GetState(s), ASYNCSOCKET_STATE_CONNECTED);
    AsyncSocket_Close(s);
  }
  EXPECT_EQ(AsyncSocket_Close(l), 0);
  for (int c : clients) kyx::platform::SocketClose(c);
}

// Listens without an address, which gives a parent over one socket per family, and checks that one
// port serves both. The lock is held from before the listen until the last wait, so the poll
// thread cannot take the clients first.
TEST_F(TcpBlockingTest, ListenerOnBothFamiliesAndWaitingAccept) {
  Owner owner;
  int error = -1;
  MXUser_AcquireRecLock(lock_);
  AsyncSocket* l = AsyncTCPSocket_Listen(nullptr, 0, OnConnect, &owner, &params_, &error);
  ASSERT_NE(l, nullptr) << error;
  AsyncSocket_SetErrorFn(l, OnError, &owner);
  int port = AsyncSocket_GetPort(l);
  ASSERT_GT(port, 0);
  char* text = nullptr;
  EXPECT_EQ(l->vt->getINETIPStr(l, 2, &text), 0);
  EXPECT_STREQ(text, "0.0.0.0");
  free(text);
  EXPECT_EQ(l->vt->getINETIPStr(l, 23, &text), 0);
  EXPECT_STREQ(text, "::");
  free(text);
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    kyx::platform::SocketAddress a;
    ASSERT_EQ(kyx::platform::SocketResolve(host, std::to_string(port).c_str(),
                                           kyx::platform::kFamilyUnspecified, false, &a, nullptr),
              0);
    int c = kyx::platform::SocketCreate(a.family(), kyx::platform::kSocketStream);
    ASSERT_EQ(kyx::platform::SocketConnect(c, a), 0);
    // Taken before the wait, so the check proves that exactly one client was accepted for this
    // host.
    int before = owner.connects;
    // The accept happens here, on this thread, while the lock is ours.
    EXPECT_EQ(AsyncSocket_WaitForConnection(l, 5000), 0);
    EXPECT_EQ(owner.connects, before + 1);
    EXPECT_EQ(owner.connectThread, std::this_thread::get_id());
    kyx::platform::SocketClose(c);
  }
  // With no client left, the wait has to time out and not report the earlier accept again.
  EXPECT_EQ(AsyncSocket_WaitForConnection(l, 100), ASOCKERR_TIMEOUT);
  MXUser_ReleaseRecLock(lock_);
  for (AsyncSocket* s : owner.accepted) AsyncSocket_Close(s);
  EXPECT_EQ(AsyncSocket_Close(l), 0);
}

// Listens on the IPv6 wildcard with dualStack set, so the IPv4 client's connect succeeds and its
// address arrives in mapped form. The accept must then refuse it and report the error without
// calling OnConnect.
TEST_F(TcpBlockingTest, MappedPeerOnDualStackListenerIsRefused) {
  Owner owner;
  int error = -1;
  AsyncSocket* l =
      AsyncTCPSocket_Listen("::", 0, OnConnect, &owner, &params_, &error, /*dualStack=*/true);
  ASSERT_NE(l, nullptr) << error;
  AsyncSocket_SetErrorFn(l, OnError, &owner);
  int port = AsyncSocket_GetPort(l);
  kyx::platform::SocketAddress a;
  ASSERT_EQ(kyx::platform::SocketResolve("127.0.0.1", std::to_string(port).c_str(),
                                         kyx::platform::kFamilyInet, false, &a, nullptr),
            0);
  int c = kyx::platform::SocketCreate(kyx::platform::kFamilyInet, kyx::platform::kSocketStream);
  ASSERT_EQ(kyx::platform::SocketConnect(c, a), 0);
  ASSERT_TRUE(WaitFor([&] { return owner.errors > 0; }));
  EXPECT_EQ(owner.lastError, ASOCKERR_ACCEPT);
  EXPECT_EQ(owner.connects, 0);
  EXPECT_TRUE(Logged("due to a IPv4-mapped IPv6 remote connection address.\n"));
  // The refused connection is closed at once.
  char b;
  // A receive of 0 is the end of the stream, so the client sees a close and is not left hanging.
  EXPECT_EQ(kyx::platform::SocketRecv(c, &b, 1, 0), 0);
  kyx::platform::SocketClose(c);
  EXPECT_EQ(AsyncSocket_Close(l), 0);
}

// Ten sockets are waited on together; idx must name the one whose peer wrote, counted from 0 in
// the array.
TEST_F(TcpBlockingTest, WaitForReadableNamesTheReadySocket) {
  std::vector<AsyncSocket*> socks;
  std::vector<int> peers;
  for (int i = 0; i < 10; ++i) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int error = -1;
    socks.push_back(AsyncSocket_AttachToFd(sv[0], &params_, &error));
    peers.push_back(sv[1]);
  }
  int idx = -1;
  // Nothing has been written yet, so this first wait must time out. It makes sure the later
  // success comes from the write.
  EXPECT_EQ(socks[0]->vt->waitForReadable(socks.data(), 10, 50, &idx), ASOCKERR_TIMEOUT);
  ASSERT_EQ(write(peers[6], "x", 1), 1);
  EXPECT_EQ(socks[0]->vt->waitForReadable(socks.data(), 10, 5000, &idx), 0);
  EXPECT_EQ(idx, 6);
  for (AsyncSocket* s : socks) AsyncSocket_Close(s);
  for (int fd : peers) close(fd);
}

// The socket channels' pattern: a read thread in the blocking partial
// receive, a second thread sending, and a close from a third while the
// reader waits.
TEST_F(TcpBlockingTest, CloseDuringBlockingReceiveIsSafe) {
  TcpPeer peer({"echo"});
  // A fixed seed repeats the same sequence of delays, although thread timing still varies between
  // runs.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Owner owner;
    AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
    ASSERT_NE(s, nullptr);
    // Both references are taken before the threads start, so the close below cannot free the
    // socket while either thread still uses it.
    Hold(s);  // the reader's
    Hold(s);  // the sender's
    std::atomic<int> readerResult{-1};
    std::string received;
    std::thread reader([&] {
      char buf[256];
      for (;;) {
        int got = 0;
        // With no time limit, only an error can end the reader, so a close that failed to wake it
        // would hang the join.
        int r = AsyncSocket_RecvPartialBlocking(s, buf, sizeof(buf), &got, -1);
        // got is 0 at the start of each round, so this adds nothing when the call fails without
        // data.
        received.append(buf, got);
        if (r != 0) {
          readerResult = r;
          break;
        }
      }
      Drop(s);
    });
    std::thread sender([&] {
      for (int i = 0; i < 20; ++i) {
        char msg[8];
        snprintf(msg, sizeof(msg), "%03d;", i);
        int sent = 0;
        // Not checked, since the close may cut the sender off at any message.
        if (AsyncSocket_SendBlocking(s, msg, 4, &sent, 1000) != 0) break;
      }
      Drop(s);
    });
    // A delay from 0 to 2999 microseconds puts the close at different points: before the first
    // read, during an exchange or after the last echo.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    uint64_t closedAt = kyx::platform::MonotonicMs();
    EXPECT_EQ(AsyncSocket_Close(s), 0);
    reader.join();
    EXPECT_LT(kyx::platform::MonotonicMs() - closedAt, 2000u);
    sender.join();
    int r = readerResult;
    // The code depends on where the close lands: during the wait, while the stream reports an end
    // or reset, or before the next call has checked the state.
    EXPECT_TRUE(r == ASOCKERR_CLOSED || r == ASOCKERR_REMOTE_DISCONNECT ||
                r == ASOCKERR_NOTCONNECTED)
        << r;
    // What arrived is a prefix of what was sent, in order.
    std::string expected;
    for (int i = 0; i < 20; ++i) {
      char msg[8];
      snprintf(msg, sizeof(msg), "%03d;", i);
      expected += msg;
    }
    // At most 20 messages of four bytes, 80 in all, are expected. Only the received length is
    // compared, so an early close passes but a lost, repeated or reordered byte does not.
    EXPECT_EQ(expected.compare(0, received.size(), received), 0) << received;
  }
}

}  // namespace
