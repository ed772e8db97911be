/*
 * Runs the TCP socket over loopback connections and a socket pair, checking connects, data,
 * errors, closing and use from several threads. The fixture's poll loop delivers callbacks on its
 * own thread, while the test body sends, waits and inspects from another. Sockets made with
 * params_ share lock_, under which the callbacks fill Owner and the recorder structs; plain fields
 * are therefore read under that lock, and atomic ones can be polled without it. Those structs and
 * many of the buffers are locals of the test, so the socket has to be closed before they go out of
 * scope.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "platform/socket.h"

namespace {

using kyx::testing::CapturedLogLines;
using kyx::testing::ClearCapturedLogLines;
using kyx::testing::Logged;
using kyx::testing::TcpPeer;

// What the owner of one socket sees; every field is written on the poll
// thread (or the sender's, in low-latency mode) under the socket's lock.
struct Owner {
  std::atomic<int> connects{0};
  std::atomic<int> errors{0};
  // -1 stands for no error reported yet.
  std::atomic<int> lastError{-1};
  std::atomic<bool> closeOnError{false};
  // Not atomic: OnConnect stores it before raising connects, so a test that has seen connects
  // above 0 reads a finished value.
  std::thread::id connectThread;
};

void OnConnect(AsyncSocket*, void* data) {
  auto* o = static_cast<Owner*>(data);
  o->connectThread = std::this_thread::get_id();
  o->connects++;
}

void OnError(int error, AsyncSocket* asock, void* data) {
  auto* o = static_cast<Owner*>(data);
  // Stored before errors is raised, so a test woken by the count finds the matching code.
  o->lastError = error;
  o->errors++;
  // Closes from inside the error callback. A test that sets this needs a reference of its own to
  // look at the socket afterwards.
  if (o->closeOnError) AsyncSocket_Close(asock);
}

class TcpSocketTest : public kyx::testing::PollLoopFixture {
 protected:
  void SetUp() override {
    PollLoopFixture::SetUp();
    // Lines captured during an earlier test must not satisfy this one's Logged checks.
    ClearCapturedLogLines();
    // Recursive, because tests call public functions, which take the lock themselves, while
    // already holding it.
    lock_ = MXUser_CreateRecLock("tcpTest", 0);
    params_ = AsyncSocketPollParams{0, lock_, POLL_CS_MAIN, nullptr};
  }
  void TearDown() override {
    // The base teardown goes first, so the lock still exists for anything the loop does until
    // then.
    PollLoopFixture::TearDown();
    MXUser_DestroyRecLock(lock_);
  }

  // A connected socket to host:port with `owner` as its handler's data.
  AsyncSocket* Connect(const char* host, int port, Owner* owner) {
    int error = -1;
    AsyncSocket* s = AsyncSocket_Connect(host, static_cast<unsigned>(port), OnConnect, owner, 0,
                                         &params_, &error);
    EXPECT_NE(s, nullptr) << error;
    if (s == nullptr) return nullptr;
    EXPECT_EQ(error, 0);
    AsyncSocket_SetErrorFn(s, OnError, owner);
    // Waits for either outcome, so a failed connect shows up at the state check below instead of
    // running into the time-out.
    EXPECT_TRUE(WaitFor([&] { return owner->connects > 0 || owner->errors > 0; }));
    EXPECT_EQ(AsyncSocket_GetState(s), ASYNCSOCKET_STATE_CONNECTED);
    return s;
  }

  // Reads a field of the socket under its lock.
  template <typename F>
  auto Locked(F f) {
    // Returns a copy, so the caller can compare the value after the lock is released. f should
    // only read: the poll thread cannot run callbacks while it holds the lock.
    MXUser_AcquireRecLock(lock_);
    auto v = f();
    MXUser_ReleaseRecLock(lock_);
    return v;
  }

  MXUserRecLock* lock_ = nullptr;
  AsyncSocketPollParams params_{};
};

// Each case starts a peer of the matching family, connects, and checks which address the socket
// says it reached.
TEST_F(TcpSocketTest, ConnectsByNameAndAddress) {
  struct Case {
    const char* host;
    bool v6;
  } cases[] = {{"127.0.0.1", false}, {"localhost", false}, {"::1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ClearCapturedLogLines();
    TcpPeer peer(c.v6 ? std::vector<std::string>{"echo", "--v6"}
                      : std::vector<std::string>{"echo"});
    ASSERT_NE(peer.port(), 0);
    Owner owner;
    AsyncSocket* s = Connect(c.host, peer.port(), &owner);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(owner.connects, 1);
    // The connect must be reported from the poll thread, not from inside the caller's
    // AsyncSocket_Connect.
    EXPECT_EQ(owner.connectThread, loopThread());
    char* remote = nullptr;
    // A table slot expects the lock to be held already, unlike the public AsyncSocket_ calls.
    MXUser_AcquireRecLock(lock_);
    EXPECT_EQ(s->vt->getRemoteIPStr(s, &remote), 0);
    MXUser_ReleaseRecLock(lock_);
    EXPECT_STREQ(remote, c.v6 ? "::1" : "127.0.0.1");
    // The query hands back an allocated string that the caller frees.
    free(remote);
    // The logged line shows that IPv4 is tried first even for "::1"; the connect then succeeds
    // over IPv6.
    if (c.v6) {
      EXPECT_TRUE(Logged("SOCKET Failed to resolve IPv4 address '::1' and port " +
                             std::to_string(peer.port()) + "\n",
                         4));
    }
    EXPECT_EQ(AsyncSocket_Close(s), 0);
  }
}

// Obtains a port with no listener by binding port 0, reading back the number the system chose and
// closing the probe socket.
TEST_F(TcpSocketTest, RefusedConnectReachesTheErrorHandler) {
  int probe = kyx::platform::SocketCreate(kyx::platform::kFamilyInet, kyx::platform::kSocketStream);
  kyx::platform::SocketAddress a;
  ASSERT_EQ(
      kyx::platform::SocketResolve("127.0.0.1", "0", kyx::platform::kFamilyInet, true, &a, nullptr),
      0);
  ASSERT_EQ(kyx::platform::SocketBind(probe, a), 0);
  ASSERT_EQ(kyx::platform::SocketLocalAddress(probe, &a), 0);
  kyx::platform::SocketClose(probe);  // nothing listens on that port now

  Owner owner;
  int error = -1;
  MXUser_AcquireRecLock(lock_);  // the handler is in place before the loop can report
  AsyncSocket* s =
      AsyncSocket_Connect("127.0.0.1", a.port(), OnConnect, &owner, 0, &params_, &error);
  ASSERT_NE(s, nullptr);
  AsyncSocket_SetErrorFn(s, OnError, &owner);
  MXUser_ReleaseRecLock(lock_);
  ASSERT_TRUE(WaitFor([&] { return owner.errors > 0; }));
  EXPECT_EQ(owner.lastError, ASOCKERR_GENERIC);
  EXPECT_EQ(owner.connects, 0);
  // A failed connect does not close the socket: it stays in the connecting state until the owner
  // closes it.
  EXPECT_EQ(AsyncSocket_GetState(s), ASYNCSOCKET_STATE_CONNECTING);
  // The handler gets only the generic code; the system's reason is kept for getLastError.
  EXPECT_EQ(Locked([&] { return s->vt->getLastError(s); }),
            kyx::platform::kSocketConnectionRefused);
  EXPECT_EQ(AsyncSocket_Close(s), 0);
}

// Bad arguments must fail in the call itself, with a null socket and the reason in error, not
// later through a callback.
TEST_F(TcpSocketTest, ConnectArgumentsAndResolution) {
  int error = -1;
  Owner owner;
  EXPECT_EQ(AsyncSocket_Connect(nullptr, 1, OnConnect, &owner, 0, &params_, &error), nullptr);
  EXPECT_EQ(error, ASOCKERR_INVAL);
  EXPECT_TRUE(Logged("SOCKET invalid arguments to connect!\n", 2));
  EXPECT_EQ(AsyncSocket_Connect("127.0.0.1", 1, nullptr, &owner, 0, &params_, &error), nullptr);
  EXPECT_EQ(error, ASOCKERR_INVAL);
  // 70000 is above the largest port, 65535, and counts as an unresolvable address rather than an
  // invalid argument.
  EXPECT_EQ(AsyncSocket_Connect("127.0.0.1", 70000, OnConnect, &owner, 0, &params_, &error),
            nullptr);
  EXPECT_EQ(error, ASOCKERR_ADDRUNRESV);
  EXPECT_TRUE(Logged("SOCKET port number requested (70000) is out of range.\n", 4));
  // The .invalid domain is reserved and never resolves.
  EXPECT_EQ(
      AsyncSocket_Connect("kyx-no-such-host.invalid", 80, OnConnect, &owner, 0, &params_, &error),
      nullptr);
  EXPECT_EQ(error, ASOCKERR_ADDRUNRESV);
  // The pointer only has to be non-null: parameters with an outside poll must be refused before it
  // is used.
  AsyncSocketPollParams outside{0, nullptr, POLL_CS_MAIN,
                                reinterpret_cast<AsyncSocketOutsidePoll*>(0x1)};
  EXPECT_EQ(AsyncSocket_Connect("127.0.0.1", 1, OnConnect, &owner, 0, &outside, &error), nullptr);
  EXPECT_EQ(error, ASOCKERR_INVAL);
  EXPECT_EQ(AsyncSocket_Init(), 0);
}

// A child in a network namespace of its own: 127.0.0.1 cannot be reached, and
// the IPv4 attempt's 14 is what the caller hears, not the IPv6 resolution's 15.
TEST(TcpSocketIsolatedTest, UnreachableNetworkIsReported) {
  // The child's result comes back through a pipe, since a failed expectation inside the forked
  // child would not reach the parent's test run.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    // Neither -2 (no namespace could be made) nor -3 (a socket was returned) equals the expected
    // code, so the parent's comparison fails for both.
    int error = -2;
    // A network namespace alone needs privileges; the second attempt adds a user namespace, which
    // an ordinary user may be allowed to create.
    if (unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
      AsyncSocket* s =
          AsyncSocket_Connect("127.0.0.1", 9427, OnConnect, nullptr, 0, nullptr, &error);
      if (s != nullptr) error = -3;
    }
    (void)!write(report[1], &error, sizeof(error));
    // Leaves without running the exit handlers the child inherited from the test program.
    _exit(0);
  }
  // With the parent's write end closed, the read below sees end of file if the child dies before
  // reporting, instead of waiting forever.
  close(report[1]);
  int error = 0;
  ASSERT_EQ(read(report[0], &error, sizeof(error)), static_cast<ssize_t>(sizeof(error)));
  close(report[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(error, ASOCKERR_NETUNREACH);
}

// Echo of `total` bytes in random send sizes, received in random lengths
// with random partial flags.
struct EchoState {
  std::vector<uint8_t> sent, received;
  std::vector<int> sendOrder;
  // A fixed seed makes the data and the drawn sequence repeatable.
  std::mt19937 rng{12345};
  uint8_t buf[65536];
  // The two atomics let the test thread wait for progress without the lock; the vectors above need
  // it.
  std::atomic<size_t> receivedBytes{0};
  std::atomic<int> sendDone{0};
};

// Saves the bytes, then asks for the next random length into the same buffer, so the copy must
// come before the new receive.
void EchoRecv(void* buf, int len, AsyncSocket* asock, void* data) {
  auto* st = static_cast<EchoState*>(data);
  st->received.insert(st->received.end(), static_cast<uint8_t*>(buf),
                      static_cast<uint8_t*>(buf) + len);
  st->receivedBytes = st->received.size();
  size_t left = st->sent.size() - st->received.size();
  if (left == 0) return;
  // Draws 1 to 65536 bytes, capped at what is left: with 10 bytes left and a draw of 500 it asks
  // for 10. A full receive for more than will arrive would never complete.
  int want = static_cast<int>(std::min<size_t>(left, 1 + st->rng() % sizeof(st->buf)));
  // Calls the slot directly because the callback already runs under the lock. The last bit of the
  // draw picks a full or a partial receive.
  asock->vt->recv(asock, st->buf, want, st->rng() % 2, EchoRecv, st);
}

struct SendTag {
  EchoState* st;
  int index;
};

// Records the tag's index, so the test can compare the completion order with the send order.
void EchoSent(void*, int, AsyncSocket*, void* data) {
  auto* tag = static_cast<SendTag*>(data);
  tag->st->sendOrder.push_back(tag->index);
  tag->st->sendDone++;
}

TEST_F(TcpSocketTest, SixtyFourMebibytesEchoIntactAndInOrder) {
  TcpPeer peer({"echo"});
  Owner owner;
  AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
  ASSERT_NE(s, nullptr);
  EchoState st;
  const size_t total = 64u << 20;
  st.sent.resize(total);
  // Fills four bytes per step, which fits exactly because 64 MiB (67108864 bytes) is a multiple of
  // four.
  for (size_t i = 0; i < total; i += 4) {
    uint32_t v = st.rng();
    memcpy(&st.sent[i], &v, 4);
  }
  st.received.reserve(total);
  ASSERT_EQ(AsyncSocket_RecvPartial(s, st.buf, sizeof(st.buf), EchoRecv, &st), 0);
  std::vector<SendTag> tags;
  // A generator of its own, because EchoRecv draws from st.rng on the poll thread once the receive
  // is posted.
  std::mt19937 sizes(99);
  std::vector<std::pair<size_t, size_t>> pieces;
  for (size_t off = 0; off < total;) {
    // Pieces are 1 to 200000 bytes long, the last one cut to what remains.
    size_t n = std::min<size_t>(total - off, 1 + sizes() % 200000);
    pieces.emplace_back(off, n);
    off += n;
  }
  // Sized before the first send: the queue keeps pointers to these elements, and a later
  // reallocation would leave them dangling.
  tags.resize(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    tags[i] = SendTag{&st, static_cast<int>(i)};
    // Nothing waits between sends, so entries pile up in the queue while the echo is already
    // arriving.
    ASSERT_EQ(AsyncSocket_Send(s, &st.sent[pieces[i].first], static_cast<int>(pieces[i].second),
                               EchoSent, &tags[i]),
              0);
  }
  ASSERT_TRUE(WaitFor([&] { return st.receivedBytes == total; }, 60000));
  EXPECT_EQ(owner.errors, 0);
  MXUser_AcquireRecLock(lock_);
  // Getting everything back means everything was written, and holding the lock means the callback
  // of the last write has finished too.
  EXPECT_EQ(st.sendDone, static_cast<int>(pieces.size()));
  for (size_t i = 0; i < st.sendOrder.size(); ++i) ASSERT_EQ(st.sendOrder[i], static_cast<int>(i));
  EXPECT_TRUE(st.received == st.sent);
  MXUser_ReleaseRecLock(lock_);
  EXPECT_EQ(AsyncSocket_Close(s), 0);
}

struct Deliveries {
  std::string bytes;
  std::vector<void*> buffers;
};

// Posts no new receive, which leaves the next step to the socket.
void RecordRecv(void* buf, int len, AsyncSocket*, void* data) {
  auto* d = static_cast<Deliveries*>(data);
  d->bytes.append(static_cast<char*>(buf), len);
  d->buffers.push_back(buf);
}

// 26 bytes through a 4-byte buffer need at least seven deliveries, yet only one receive is posted.
// The rest arrive because the socket keeps using the same request.
TEST_F(TcpSocketTest, ReceiveThatDoesNothingRefillsTheSameBuffer) {
  TcpPeer peer({"echo"});
  Owner owner;
  AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
  ASSERT_NE(s, nullptr);
  Deliveries d;
  char buf[4];
  ASSERT_EQ(AsyncSocket_RecvPartial(s, buf, sizeof(buf), RecordRecv, &d), 0);
  char msg[] = "abcdefghijklmnopqrstuvwxyz";
  // Without a send callback the writer just drops the finished entry. The count of 26 leaves out
  // the terminating zero.
  ASSERT_EQ(AsyncSocket_Send(s, msg, 26, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] { return Locked([&] { return d.bytes.size(); }) == 26u; }));
  MXUser_AcquireRecLock(lock_);
  EXPECT_EQ(d.bytes, msg);
  // The same pointer on each delivery shows that the buffer was refilled from its start.
  for (void* b : d.buffers) EXPECT_EQ(b, buf);
  MXUser_ReleaseRecLock(lock_);
  EXPECT_EQ(AsyncSocket_Close(s), 0);
}

TEST_F(TcpSocketTest, LowLatencySendCompletesOnTheSendersThread) {
  TcpPeer peer({"sink"});
  Owner owner;
  AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
  ASSERT_NE(s, nullptr);
  struct Seen {
    std::thread::id thread;
    int calls = 0;
  } seen;
  // Stores the thread before the count, both under the lock, so a test that has seen the new count
  // can read the thread.
  auto sent = [](void*, int, AsyncSocket*, void* data) {
    static_cast<Seen*>(data)->thread = std::this_thread::get_id();
    static_cast<Seen*>(data)->calls++;
  };
  ASSERT_EQ(AsyncSocket_SetSendLowLatencyMode(s, true), 0);
  char msg[] = "ping";
  // With nothing queued and no callback registered, the send runs the writer inline, and the four
  // bytes complete before it returns.
  ASSERT_EQ(AsyncSocket_Send(s, msg, 4, sent, &seen), 0);
  EXPECT_EQ(seen.calls, 1);  // before Send returned
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  // Without the mode, the write waits for the poll thread.
  ASSERT_EQ(AsyncSocket_SetSendLowLatencyMode(s, false), 0);
  ASSERT_EQ(AsyncSocket_Send(s, msg, 4, sent, &seen), 0);
  ASSERT_TRUE(WaitFor([&] { return Locked([&] { return seen.calls; }) == 2; }));
  EXPECT_EQ(seen.thread, loopThread());
  EXPECT_EQ(AsyncSocket_Close(s), 0);
}

struct Completion {
  std::vector<int> counts;
};

void RecordSent(void*, int len, AsyncSocket*, void* data) {
  static_cast<Completion*>(data)->counts.push_back(len);
}

// Checks what the callbacks are told on close: the bytes that went out for a partly written send,
// and 0 for sends not started.
TEST_F(TcpSocketTest, CloseCompletesQueuedSendsWithWhatWentOut) {
  TcpPeer peer({"silent", "--rcvbuf", "4096"});
  Owner owner;
  AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
  ASSERT_NE(s, nullptr);
  int small = 4096;
  ASSERT_EQ(AsyncSocket_SetOption(s, 0xFFFF, 0x1001, &small, sizeof(small)), 0);
  // The first send is far larger than the small buffers, so it stalls partway with the two
  // 1000-byte sends waiting behind it.
  std::vector<char> a(4 << 20, 'a'), b(1000, 'b'), c(1000, 'c');
  Completion done;
  ASSERT_EQ(AsyncSocket_Send(s, a.data(), static_cast<int>(a.size()), RecordSent, &done), 0);
  ASSERT_EQ(AsyncSocket_Send(s, b.data(), static_cast<int>(b.size()), RecordSent, &done), 0);
  ASSERT_EQ(AsyncSocket_Send(s, c.data(), static_cast<int>(c.size()), RecordSent, &done), 0);
  auto* tcp = static_cast<AsyncTCPSocket*>(s);
  // Both conditions are needed: headSent above 0 shows that part of the first send went out, and
  // the would-block flag shows that the writer has stopped.
  ASSERT_TRUE(
      WaitFor([&] { return Locked([&] { return tcp->headSent > 0 && tcp->sendWouldBlock; }); }));
  EXPECT_TRUE(Locked([&] { return s->vt->sendsPending(s); }));
  // Taken before the close to compare with the first count. If 20000 bytes had gone out, the
  // callbacks would get 20000, 0 and 0.
  uint32_t headSent = Locked([&] { return tcp->headSent; });
  EXPECT_EQ(AsyncSocket_Close(s), 0);
  // Read straight after the close, so the queued sends must have been completed before it
  // returned.
  ASSERT_EQ(done.counts.size(), 3u);
  EXPECT_EQ(done.counts[0], static_cast<int>(headSent));
  EXPECT_GT(done.counts[0], 0);
  EXPECT_LT(done.counts[0], static_cast<int>(a.size()));
  EXPECT_EQ(done.counts[1], 0);
  EXPECT_EQ(done.counts[2], 0);
}

TEST_F(TcpSocketTest, CancelReceiveRefusedWhileSendsArePending) {
  TcpPeer peer({"sink"});
  Owner owner;
  AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
  ASSERT_NE(s, nullptr);
  char buf[16], msg[] = "data";
  Deliveries d;
  ASSERT_EQ(AsyncSocket_RecvPartial(s, buf, sizeof(buf), RecordRecv, &d), 0);
  MXUser_AcquireRecLock(lock_);  // the poll thread cannot write the send meanwhile
  ASSERT_EQ(AsyncSocket_Send(s, msg, 4, nullptr, nullptr), 0);
  // Refused while an entry is queued, even though no write has been tried yet.
  EXPECT_EQ(AsyncSocket_CancelRecv(s, nullptr, nullptr, nullptr), ASOCKERR_INVAL);
  MXUser_ReleaseRecLock(lock_);
  EXPECT_TRUE(Logged("SOCKET Can't cancel request as socket has send operation pending.\n", 2));
  EXPECT_EQ(AsyncSocket_Close(s), 0);
}

// The rows differ in how the peer leaves and in whether a receive is pending. Without one, only a
// failing write can reveal the loss.
TEST_F(TcpSocketTest, PeerCloseResetAndKillGiveRemoteDisconnect) {
  struct Case {
    const char* name;
    std::vector<std::string> peer;
    bool recv;  // a receive is pending; else the socket only sends
    bool kill;
  } cases[] = {
      {"close", {"close", "--count", "4"}, true, false},
      {"reset on the read side", {"reset", "--count", "4"}, true, false},
      {"reset on the write side", {"reset", "--count", "4"}, false, false},
      {"killed mid-stream", {"sink"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPeer peer(c.peer);
    Owner owner;
    // The handler closes the socket, as an owner would, and the test then looks at the closed
    // socket.
    owner.closeOnError = true;
    AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
    ASSERT_NE(s, nullptr);
    // The test's own reference: the handler's close may come at any moment.
    AsyncSocketLock(s);
    AsyncSocketAddRef(s);
    AsyncSocketUnlock(s);
    char buf[64];
    Deliveries d;
    if (c.recv) {
      ASSERT_EQ(AsyncSocket_RecvPartial(s, buf, sizeof(buf), RecordRecv, &d), 0);
    }
    // Static because queued sends keep pointing at it after the loop has ended.
    static char chunk[65536];
    // Keep sending until the socket is told the peer is gone: the first
    // bytes make the close/reset peers act, the later ones meet the reset.
    for (int i = 0; i < 2000 && owner.errors == 0; ++i) {
      // Ten sends have been accepted by then, so the peer dies in the middle of the traffic.
      if (i == 10 && c.kill) peer.Kill();
      int r =
          AsyncSocket_Send(s, chunk, i == 0 ? 4 : (c.recv ? 4 : sizeof(chunk)), nullptr, nullptr);
      // A send is refused once the handler has closed the socket, which can happen between the
      // loop's check and this call.
      if (r != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WaitFor([&] { return owner.errors > 0; }));
    // The loss may be noticed while reading and while writing, but the owner must hear of it once.
    EXPECT_EQ(owner.errors, 1);
    EXPECT_EQ(owner.lastError, ASOCKERR_REMOTE_DISCONNECT);
    EXPECT_EQ(AsyncSocket_GetState(s), ASYNCSOCKET_STATE_CLOSED);  // the handler closed it
    AsyncSocketLock(s);
    AsyncSocketRelease(s);
    AsyncSocketUnlock(s);
  }
}

// Tries supported and unsupported options, then the address queries over IPv4, over IPv6 and on a
// socket with no descriptor.
TEST_F(TcpSocketTest, OptionsAndAddressQueries) {
  TcpPeer peer({"echo"});
  Owner owner;
  AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
  ASSERT_NE(s, nullptr);
  int one = 1;
  struct Case {
    uint32_t layer, option;
    int result;
    // Matched as part of the logged text, so a row needs only the piece that identifies its
    // outcome.
    const char* line;
  } cases[] = {
      {6, 1, 0, "successfully set OS option for TCP socket.\n"},
      {6, 2, ASOCKERR_INVAL, "could not set OS option for TCP socket; option not supported.\n"},
      {0xFFFF, 0x1001, 0, "Option layer/level [65535], option/name [4097]: successfully set OS"},
      {0xFFFF, 0x1002, 0, "option/name [4098]: successfully set OS option"},
      {0xFFFF, 0x1007, ASOCKERR_INVAL, "option not supported"},
      {7, 1, ASOCKERR_INVAL, "Option layer [7] (option [1]) is not supported for TCP socket.\n"},
      {66535, 5, ASOCKERR_INVAL, "option not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layer << "/" << c.option);
    // Rows can expect the same text, so lines from the row before must be gone.
    ClearCapturedLogLines();
    EXPECT_EQ(AsyncSocket_SetOption(s, c.layer, c.option, &one, sizeof(one)), c.result);
    EXPECT_TRUE(Logged(c.line, 4)) << c.line;
  }
  int value = 0;
  // Passed by pointer, starting as the size of the caller's buffer; it is set again before the
  // one-byte query.
  int32_t len = sizeof(value);
  MXUser_AcquireRecLock(lock_);
  EXPECT_EQ(s->vt->getOption(s, 6, 1, &value, &len), 0);
  EXPECT_NE(value, 0);
  // Starts at 7 so that the 0 checked below must have been written by the query.
  int8_t mode = 7;
  len = 1;
  EXPECT_EQ(s->vt->getOption(s, 66535, 0, &mode, &len), 0);
  EXPECT_EQ(mode, 0);
  char* local = nullptr;
  EXPECT_EQ(s->vt->getINETIPStr(s, 2, &local), 0);
  EXPECT_STREQ(local, "127.0.0.1");
  free(local);
  // Family 23 is answered by the IPv6 socket further down but refused by this IPv4 one; a missing
  // output pointer is refused as well.
  EXPECT_EQ(s->vt->getINETIPStr(s, 23, &local), ASOCKERR_INVAL);
  EXPECT_EQ(s->vt->getINETIPStr(s, 0, nullptr), ASOCKERR_INVAL);
  MXUser_ReleaseRecLock(lock_);
  EXPECT_GT(AsyncSocket_GetPort(s), 0);
  // The port reported is the socket's own end, not the one it connected to.
  EXPECT_NE(AsyncSocket_GetPort(s), peer.port());
  EXPECT_EQ(AsyncSocket_Close(s), 0);

  // IPv6.
  TcpPeer peer6({"echo", "--v6"});
  Owner owner6;
  AsyncSocket* s6 = Connect("::1", peer6.port(), &owner6);
  ASSERT_NE(s6, nullptr);
  MXUser_AcquireRecLock(lock_);
  char* text = nullptr;
  EXPECT_EQ(s6->vt->getINETIPStr(s6, 23, &text), 0);
  EXPECT_STREQ(text, "::1");
  free(text);
  EXPECT_EQ(s6->vt->getRemoteIPStr(s6, &text), 0);
  EXPECT_STREQ(text, "::1");
  free(text);
  MXUser_ReleaseRecLock(lock_);
  EXPECT_EQ(AsyncSocket_Close(s6), 0);

  // A socket without a descriptor has no port.
  AsyncTCPSocket bare{};
  // Value initialization leaves 0, which is a valid descriptor number, so "none" has to be set
  // explicitly.
  bare.fd = -1;
  EXPECT_EQ(AsyncTCPSocketGetPort(&bare), -1);
}

// Attaches one end of a socket pair, first with parameters that must be refused and then with good
// ones. The test writes to the other end itself, so no peer is needed.
TEST_F(TcpSocketTest, AttachToConnectedDescriptor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  AsyncSocketPollParams outside{0, lock_, POLL_CS_MAIN,
                                reinterpret_cast<AsyncSocketOutsidePoll*>(0x1)};
  int error = -1;
  EXPECT_EQ(AsyncSocket_AttachToFd(sv[0], &outside, &error), nullptr);
  EXPECT_EQ(error, ASOCKERR_INVAL);
  // F_GETFD fails on a closed descriptor, so any other result shows that the caller still owns it
  // after the refusal.
  EXPECT_NE(fcntl(sv[0], F_GETFD), -1) << "a refused wrap closed the descriptor";

  // The same descriptor is used again, which works only because the refused attempt left it open.
  AsyncSocket* s = AsyncSocket_AttachToFd(sv[0], &params_, &error);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(AsyncSocket_GetState(s), ASYNCSOCKET_STATE_CONNECTED);
  EXPECT_EQ(AsyncSocket_GetFd(s), sv[0]);
  Owner owner;
  AsyncSocket_SetErrorFn(s, OnError, &owner);
  Deliveries d;
  char buf[8];
  ASSERT_EQ(AsyncSocket_RecvPartial(s, buf, sizeof(buf), RecordRecv, &d), 0);
  ASSERT_EQ(write(sv[1], "hello", 5), 5);
  ASSERT_TRUE(WaitFor([&] { return Locked([&] { return d.bytes; }) == "hello"; }));
  EXPECT_EQ(AsyncSocket_Close(s), 0);
  // Ownership passed to the socket with the successful attach, so its close must close the
  // descriptor too.
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1) << "close left the descriptor open";
  close(sv[1]);
}

// Four threads send while the poll thread receives, and a fifth closes at a
// random moment: every callback runs at most once and nothing is used after
// the socket is gone.
TEST_F(TcpSocketTest, SendersReceiverAndCloserRace) {
  // One peer serves the five rounds, each over a new connection.
  TcpPeer peer({"echo"});
  for (int round = 0; round < 5; ++round) {
    Owner owner;
    owner.closeOnError = false;
    AsyncSocket* s = Connect("127.0.0.1", peer.port(), &owner);
    ASSERT_NE(s, nullptr);
    // Each sender holds a reference of its own across the close.
    for (int i = 0; i < 4; ++i) {
      AsyncSocketLock(s);
      AsyncSocketAddRef(s);
      AsyncSocketUnlock(s);
    }
    char buf[4096];
    Deliveries d;
    ASSERT_EQ(AsyncSocket_RecvPartial(s, buf, sizeof(buf), RecordRecv, &d), 0);
    constexpr int kPerThread = 200;
    // Static, so that queued entries can point at it whatever the timing of the close.
    static char payload[1024];
    // One counter per send, 800 in all, starting at zero, so a callback that ran twice shows up on
    // its own send.
    std::vector<std::atomic<int>> calls(4 * kPerThread);
    struct Tag {
      std::atomic<int>* counter;
    };
    std::vector<Tag> tags(4 * kPerThread);
    for (size_t i = 0; i < tags.size(); ++i) tags[i].counter = &calls[i];
    auto sent = [](void*, int, AsyncSocket*, void* data) {
      static_cast<Tag*>(data)->counter->fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kPerThread; ++k) {
          // The result is ignored because sends after the close are expected to fail. Tags are
          // split by thread: thread 2 at k = 5 uses index 405. Lengths run from 1 to 200.
          AsyncSocket_Send(s, payload, 1 + k % sizeof(payload), sent, &tags[t * kPerThread + k]);
        }
        AsyncSocketLock(s);
        AsyncSocketRelease(s);
        AsyncSocketUnlock(s);
      });
    }
    std::mt19937 rng(round);
    // Waits 0 to 19999 microseconds, drawn from a generator seeded with the round, so the close
    // lands at a different stage of the sending.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    EXPECT_EQ(AsyncSocket_Close(s), 0);
    // The counters and tags must outlive the senders, and their totals are final only after the
    // join.
    for (auto& th : threads) th.join();
    // Zero is allowed, since a send refused after the close gets no callback; two would mean that
    // one entry was completed twice.
    for (auto& c : calls) EXPECT_LE(c.load(), 1);
  }
}

}  // namespace
