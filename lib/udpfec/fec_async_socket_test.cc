// FEC connections through the asynchronous-socket calls, both ends in this
// process on the default poll loop: connecting by name and address, the
// listener's accepted sockets, the pumps' edge cases, faults, and the
// transport's start and stop.
#include "lib/udpfec/fec_async_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/udpfec/fec_async_socket_internal.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/testing/fec_async_fixture.h"
#include "lib/udpfec/testing/fec_test_stream.h"
#include "tests/support/udp_impair_relay/udp_impair_relay.h"

namespace {

using kyx::testing::ClearCapturedLogLines;
using kyx::testing::Logged;

// Counts the entries of /proc/self/task, where Linux keeps one directory for each thread of the
// process. Names with a leading dot are "." and "..", not threads. Gives 0 when the directory
// cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// One end of a connection: what its callbacks saw. Touched only under the
// test's poll lock; kept by the fixture, so it outlives the socket.
struct End {
  AsyncSocket* sock = nullptr;
  std::vector<uint8_t> received;
  std::vector<int> errors;
  bool connected = false;
  bool offThread = false;
  bool closeOnError = true;
  // Part of the end and not a local of Arm, because the standing receive goes on writing here
  // after the call that posted it has returned.
  uint8_t buf[65536];
};

class FecAsyncTest : public kyx::testing::FecAsyncFixture {
 protected:
  End* NewEnd() { return Keep<End>(); }

  void Check(End* e) {
    if (std::this_thread::get_id() != loopThread()) e->offThread = true;
  }

  // Records the error before closing, so a test can still read it when the socket is gone. The
  // close happens inside the handler itself.
  static void OnError(int error, AsyncSocket* sock, void* data) {
    auto* e = static_cast<End*>(data);
    e->errors.push_back(error);
    if (e->closeOnError) {
      AsyncSocket_Close(sock);
    }
  }
  // A partial receive delivers whatever has come, so one send may arrive in several calls. The
  // bytes are appended at once, since the standing receive fills the same buffer again.
  static void OnRecv(void* buf, int len, AsyncSocket*, void* data) {
    auto* e = static_cast<End*>(data);
    e->received.insert(e->received.end(), static_cast<uint8_t*>(buf),
                       static_cast<uint8_t*>(buf) + len);
  }
  // Arms an end once connected: error handler and a standing receive.
  static void Arm(End* e) {
    // The handler goes in before the receive, so an error that turns up while receiving has
    // somewhere to go.
    AsyncSocket_SetErrorFn(e->sock, OnError, e);
    EXPECT_EQ(AsyncSocket_RecvPartial(e->sock, e->buf, sizeof(e->buf), OnRecv, e), 0);
  }

  struct Listener {
    FecAsyncTest* test;
    AsyncSocket* sock = nullptr;
    std::vector<End*> accepted;
    // Entry i is the state that accepted[i] had inside the accept callback.
    std::vector<int> acceptedStates;
    bool offThread = false;
    // When false, OnAccept leaves the accepted end with neither an error handler nor a receive,
    // and data sent to it stays in its FEC socket.
    bool arm = true;
  };
  static void OnAccept(AsyncSocket* sock, void* data) {
    auto* l = static_cast<Listener*>(data);
    if (std::this_thread::get_id() != l->test->loopThread()) l->offThread = true;
    End* e = l->test->NewEnd();
    e->sock = sock;
    e->connected = true;
    // Read here and not later, because the point is the state in which the socket is handed over;
    // arming or a close could follow.
    l->acceptedStates.push_back(AsyncSocket_GetState(sock));
    l->accepted.push_back(e);
    l->test->Hold(sock);
    if (l->arm) Arm(e);
  }
  static void OnConnect(AsyncSocket* sock, void* data) {
    auto* e = static_cast<End*>(data);
    // Holds because Connect assigns e->sock under the poll lock, which this callback's pump needs
    // before it can run.
    EXPECT_EQ(e->sock, sock);
    e->connected = true;
    Arm(e);
  }

  // A listener on `host` (any port) of this process; kept by the fixture.
  Listener* Listen(const char* host, bool arm = true) {
    Listener* l = Keep<Listener>();
    l->test = this;
    l->arm = arm;
    // Starts at a value that is not a success, so the check below also proves that the call wrote
    // it. Connect does the same.
    int error = -1;
    Locked([&] {
      // Port 0 with a count of 1 means any port; the tests ask for the chosen one with Port.
      l->sock = FECAsyncSocketListen(-1, host, 0, 1, OnAccept, l, &params_, nullptr, &error);
    });
    EXPECT_EQ(error, 0);
    EXPECT_NE(l->sock, nullptr);
    Hold(l->sock);
    return l;
  }
  End* Connect(const char* host, int port) {
    End* e = NewEnd();
    AsyncSocket* sock = nullptr;
    int error = -1;
    Locked([&] {
      e->sock = FECAsyncSocketConnect(-1, host, static_cast<unsigned>(port), OnConnect, e, 0,
                                      &params_, 0, nullptr, 0, nullptr, &error);
      // A copy for the checks after the lock is given up; the fields of e are touched under the
      // lock alone.
      sock = e->sock;
    });
    EXPECT_EQ(error, 0);
    EXPECT_NE(sock, nullptr);
    Hold(sock);
    return e;
  }
  // A connected pair on IPv4 loopback: the connector and the accepted end.
  std::pair<End*, End*> Pair(Listener* l, bool armServer = true) {
    l->arm = armServer;
    // A listener may have served earlier pairs, so success is judged by growth over this count and
    // not by a fixed number.
    const size_t before = l->accepted.size();
    const int port = Port(l->sock);
    End* c = Connect("127.0.0.1", port);
    // The two ends report independently and in either order, so both are awaited before the pair
    // is given out.
    EXPECT_TRUE(WaitLocked([&] { return c->connected && l->accepted.size() > before; }));
    // The second member is null when nothing was accepted. The newest accepted socket is taken as
    // the partner, which holds when no other connection is being made to this listener meanwhile.
    return {c, l->accepted.empty() ? nullptr : l->accepted.back()};
  }
  int Port(AsyncSocket* sock) {
    int port = -1;
    Locked([&] { port = AsyncSocket_GetPort(sock); });
    return port;
  }
  void Close(AsyncSocket* sock) {
    Locked([&] { AsyncSocket_Close(sock); });
  }

  // Needs a socket of this transport, since the cast is not checked. The result is null once the
  // socket has been closed.
  static FECSocket* FecOf(AsyncSocket* sock) {
    return static_cast<FECAsyncSocket*>(sock)->fecSocket;
  }
};

TEST_F(FecAsyncTest, ConnectsByNameAndByNumericAddress) {
  // "::" takes both families (IPv4 peers arrive mapped).
  auto l = Listen("::");
  const int port = Port(l->sock);
  ASSERT_GT(port, 0);
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // One listener serves the three rounds, so the accepted count is compared with its value
    // before this connect: 0, 1, then 2.
    const size_t before = l->accepted.size();
    End* c = Connect(host, port);
    ASSERT_TRUE(WaitLocked([&] { return c->connected && l->accepted.size() == before + 1; }));
    End* s = l->accepted.back();
    uint8_t hello[] = "hello over fec";
    Locked(
        [&] { EXPECT_EQ(AsyncSocket_Send(c->sock, hello, sizeof(hello), nullptr, nullptr), 0); });
    // The size includes the terminating zero, so 15 bytes are awaited. The wait also keeps the
    // local array alive until its bytes have been taken.
    ASSERT_TRUE(WaitLocked([&] { return s->received.size() == sizeof(hello); }));
    Locked([&] {
      EXPECT_EQ(memcmp(s->received.data(), hello, sizeof(hello)), 0);
      char* text = nullptr;
      EXPECT_EQ(static_cast<FECAsyncSocket*>(c->sock)->vt->getRemoteIPStr(c->sock, &text), 0);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), std::string(host) == "::1" ? "::1" : "127.0.0.1");
      // The string belongs to the caller and comes from the C heap, so it is freed and not
      // deleted.
      free(text);
    });
    Close(c->sock);
    Close(s->sock);
  }
  Close(l->sock);
}

TEST_F(FecAsyncTest, OneListenerAcceptsTwentyConnections) {
  auto l = Listen("127.0.0.1");
  const int port = Port(l->sock);
  std::vector<End*> clients;
  // All twenty are started before one is awaited, so their handshakes overlap on the one listener.
  for (int i = 0; i < 20; ++i) clients.push_back(Connect("127.0.0.1", port));
  ASSERT_TRUE(WaitLocked([&] {
    for (End* c : clients) {
      if (!c->connected) return false;
    }
    return l->accepted.size() == 20;
  }));
  Locked([&] {
    EXPECT_FALSE(l->offThread);
    for (int state : l->acceptedStates) EXPECT_EQ(state, ASYNCSOCKET_STATE_CONNECTED);
    // Accepting must not change the listener: after twenty connections it is still in the
    // listening state.
    EXPECT_EQ(AsyncSocket_GetState(l->sock), ASYNCSOCKET_STATE_LISTEN);
    for (End* c : clients) AsyncSocket_Close(c->sock);
    for (End* s : l->accepted) AsyncSocket_Close(s->sock);
    AsyncSocket_Close(l->sock);
  });
}

TEST_F(FecAsyncTest, UnresolvableHostFailsAtOnce) {
  int error = 0;
  AsyncSocket* s = nullptr;
  Locked([&] {
    // The top-level name "invalid" is reserved and does not resolve. The connect data can be null
    // because OnConnect does not run for a connect that returned null.
    s = FECAsyncSocketConnect(-1, "no-such-host.invalid", 9, OnConnect, nullptr, 0, &params_, 0,
                              nullptr, 0, nullptr, &error);
  });
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(error, ASOCKERR_ADDRUNRESV);
  EXPECT_TRUE(Logged("FECAsyncSocketConnect: getaddrinfo failed with ERROR:"));
  // The name is resolved before an FEC socket is made, so the number of live ones must be what it
  // was.
  EXPECT_EQ(FECSocketLiveCount(), baseline_);
}

TEST_F(FecAsyncTest, CallsWithoutTheTransportAreRefused) {
  // The fixture has the transport running, so it is stopped here to reach the refusals, which come
  // before the name lookup and before a socket is made.
  FECAsyncSocket_Exit();
  int error = 0;
  EXPECT_EQ(FECAsyncSocketConnect(-1, "127.0.0.1", 9, OnConnect, nullptr, 0, &params_, 0, nullptr,
                                  0, nullptr, &error),
            nullptr);
  EXPECT_EQ(error, ASOCKERR_INVAL);
  EXPECT_TRUE(Logged("FECAsyncSocketConnect called without FECAsyncSocket_Init"));
  EXPECT_EQ(
      FECAsyncSocketListen(-1, "127.0.0.1", 0, 1, OnAccept, nullptr, &params_, nullptr, &error),
      nullptr);
  EXPECT_EQ(error, ASOCKERR_INVAL);
  EXPECT_TRUE(Logged("FECAsyncSocketListen called without FECAsyncSocket_Init"));
  // Leaves the transport running again, as this test found it. The second call returns early
  // because the host exists.
  EXPECT_TRUE(FECAsyncSocket_Init());
  EXPECT_TRUE(FECAsyncSocket_Init());  // idempotent
}

TEST_F(FecAsyncTest, ReceivePostedWhileDataWaitsCompletesFromThePump) {
  auto l = Listen("127.0.0.1");
  auto [c, s] = Pair(l, /*armServer=*/false);
  ASSERT_NE(s, nullptr);
  // The server end was not armed, so it gets its error handler by hand and has no receive.
  Locked([&] { AsyncSocket_SetErrorFn(s->sock, OnError, s); });
  // The client's standing receive goes away, then 3000 bytes arrive and
  // wait in its FEC socket.
  Locked([&] { EXPECT_EQ(AsyncSocket_CancelRecv(c->sock, nullptr, nullptr, nullptr), 0); });
  std::vector<uint8_t> data(3000);
  kyx::testing::FillStream(0, data.data(), data.size());
  Locked([&] { AsyncSocket_Send(s->sock, data.data(), 3000, nullptr, nullptr); });
  FECSocket* fs = FecOf(c->sock);
  // Waits on the FEC socket itself, because with no receive posted the asynchronous socket has
  // nothing to report. All 3000 bytes must be there before the receive is posted.
  ASSERT_TRUE(WaitFor([&] {
    FECSocketScope scope(fs);
    return fs->deliveryFill == 3000;
  }));
  // What has arrived so far, source and coded together. The lambda ends the scope and so frees the
  // FEC socket's lock before the poll lock is taken below; the pumps take the two in the order
  // poll lock, then FEC lock.
  const uint64_t before = [&] {
    FECSocketScope scope(fs);
    return fs->rcvdSource + fs->rcvdCoded;
  }();
  Locked(
      [&] { EXPECT_EQ(AsyncSocket_RecvPartial(c->sock, c->buf, sizeof(c->buf), OnRecv, c), 0); });
  ASSERT_TRUE(WaitLocked([&] { return c->received.size() == 3000; }));
  EXPECT_EQ(c->received, data);
  FECSocketScope scope(fs);
  // The sum has not moved, so the 3000 bytes came from what was already waiting. No new arrival
  // woke the receive; posting it had to schedule the pump.
  EXPECT_EQ(fs->rcvdSource + fs->rcvdCoded, before);
}

// The fields are atomic because the test thread polls them without the poll lock. `loop` is plain
// and must be set before the send that uses the record.
struct SendRecord {
  std::atomic<int> calls{0};
  std::atomic<int> len{-1};
  std::atomic<bool> onLoop{false};
  std::thread::id loop;
};

void OnSendDone(void*, int len, AsyncSocket*, void* data) {
  auto* r = static_cast<SendRecord*>(data);
  r->len = len;
  r->onLoop = std::this_thread::get_id() == r->loop;
  // Counted last, so that a thread which sees the new count also finds len and onLoop written.
  ++r->calls;
}

// In low-latency mode a send the FEC socket takes whole at once calls back
// before it returns, on the caller's thread. The FEC socket is only tried, never
// waited for: while its host thread holds it the send is queued and the pump
// calls back later on the loop, as every send does in the normal mode.
TEST_F(FecAsyncTest, LowLatencySendCallsBackBeforeReturning) {
  auto l = Listen("127.0.0.1");
  auto [c, s] = Pair(l);
  uint8_t bytes[100] = {1, 2, 3};
  auto* as = static_cast<FECAsyncSocket*>(c->sock);
  // One send; true when it was taken inline. Either way it is called back
  // once, with every byte, on the thread its road promises.
  auto sendOnce = [&](bool lowLatency) {
    SendRecord r;
    r.loop = loopThread();
    bool inline_ = false;
    Locked([&] {
      EXPECT_EQ(AsyncSocket_SetSendLowLatencyMode(c->sock, lowLatency), 0);
      uint8_t mode = 9;
      int32_t modeLen = 1;
      EXPECT_EQ(as->vt->getOption(c->sock, kFECAsyncOptionLayer, kFECAsyncOptionLowLatency, &mode,
                                  &modeLen),
                0);
      EXPECT_EQ(mode, lowLatency ? 1 : 0);
      EXPECT_EQ(AsyncSocket_Send(c->sock, bytes, sizeof(bytes), OnSendDone, &r), 0);
      // Under the poll lock the pump cannot have run: a send called back now
      // was taken inline, one not called back is queued.
      inline_ = r.calls.load() == 1;
      EXPECT_EQ(inline_, as->sendHead == nullptr);
      if (!lowLatency) {
        EXPECT_FALSE(inline_);
      }
    });
    EXPECT_TRUE(WaitFor([&] { return r.calls.load() == 1; }));
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_EQ(r.len.load(), 100);
    // An inline callback runs on the test's own thread, a queued one on the loop's, so the two
    // flags must be opposites.
    EXPECT_EQ(r.onLoop.load(), !inline_);
    return inline_;
  };

  {
    SCOPED_TRACE("low latency, FEC socket free");
    // Its host thread holds the FEC socket now and then (timers, datagrams
    // in), which queues a send; a free one must take it inline soon.
    bool sawInline = false;
    // At most 50 tries with 10 ms between them, so about half a second of pauses before the test
    // gives up. A failed check inside sendOnce ends the loop early.
    for (int attempt = 0; attempt < 50 && !sawInline && !HasFailure(); ++attempt) {
      sawInline = sendOnce(true);
      if (!sawInline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sawInline);
  }
  {
    SCOPED_TRACE("low latency, FEC socket busy");
    FECSocket* fs = FecOf(c->sock);
    SendRecord r;
    r.loop = loopThread();
    // The poll lock first, then the FEC socket's, the order the pumps take
    // them in.
    Locked([&] {
      std::atomic<bool> held{false}, release{false};
      // A second thread occupies the FEC socket, so that the send on this thread finds it held.
      std::thread holder([&] {
        FECSocketScope scope(fs);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // `release` is set after this call, so a send that waited for the FEC socket's lock would
      // hang here. Returning with the entry queued shows that it was just tried.
      EXPECT_EQ(AsyncSocket_Send(c->sock, bytes, sizeof(bytes), OnSendDone, &r), 0);
      EXPECT_EQ(r.calls.load(), 0);
      EXPECT_NE(as->sendHead, nullptr);
      release = true;
      // Joined before the poll lock is given up, since the thread uses the two flags and they are
      // locals of this lambda.
      holder.join();
    });
    EXPECT_TRUE(WaitFor([&] { return r.calls.load() == 1; }));
    EXPECT_EQ(r.len.load(), 100);
    EXPECT_TRUE(r.onLoop.load());
  }
  {
    SCOPED_TRACE("normal mode");
    // Even with a free FEC socket, the normal mode leaves the callback to the pump.
    EXPECT_FALSE(sendOnce(false));
  }
}

TEST_F(FecAsyncTest, CloseWithSendsPendingCallsEachBackWithItsBytesTaken) {
  auto l = Listen("127.0.0.1");
  auto [c, s] = Pair(l, /*armServer=*/false);
  // The peer reads nothing, so only what fits the FEC socket is taken.
  constexpr int kBuffers = 6, kSize = 1 << 20;
  // Six buffers of 1 MiB each, more than the FEC socket takes without a reader. They are declared
  // outside the lock scopes because queued sends point into them.
  std::vector<std::vector<uint8_t>> bufs(kBuffers, std::vector<uint8_t>(kSize, 7));
  struct Done {
    std::vector<std::pair<void*, int>> calls;
  } done;
  auto cb = [](void* buf, int len, AsyncSocket*, void* data) {
    static_cast<Done*>(data)->calls.push_back({buf, len});
  };
  Locked([&] {
    for (auto& b : bufs) EXPECT_EQ(AsyncSocket_Send(c->sock, b.data(), kSize, cb, &done), 0);
  });
  // Gives the pump time to move what fits, so that the close below meets finished, partly taken
  // and untouched sends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<int> taken;
  Locked([&] {
    // Sends that were taken whole have been called back by now. If that was one, the queue holds
    // the other five, and calls 1 to 5 must match taken[0] to taken[4].
    const size_t already = done.calls.size();
    for (FECAsyncSendEntry* e = static_cast<FECAsyncSocket*>(c->sock)->sendHead; e != nullptr;
         e = e->next) {
      // Noted before the close, which empties the queue.
      taken.push_back(e->taken);
    }
    EXPECT_LT(already, static_cast<size_t>(kBuffers));
    EXPECT_EQ(already + taken.size(), static_cast<size_t>(kBuffers));
    EXPECT_TRUE(AsyncSocket_Close(c->sock) == 0);
    // Checked right after the close and under the same lock, so the remaining callbacks must have
    // run from within the close and not from a later pump.
    ASSERT_EQ(done.calls.size(), static_cast<size_t>(kBuffers));
    for (size_t i = 0; i < taken.size(); ++i) {
      // The queue runs from the oldest send to the newest, so the callbacks must come in the order
      // in which the buffers were sent.
      EXPECT_EQ(done.calls[already + i].first, bufs[already + i].data());
      EXPECT_EQ(done.calls[already + i].second, taken[i]) << i;
    }
    // The last buffer had not been started, which shows that the close also calls back a send of
    // which nothing was taken.
    EXPECT_EQ(taken.back(), 0);
  });
}

TEST_F(FecAsyncTest, OptionsAndQueries) {
  auto l = Listen("127.0.0.1");
  auto [c, s] = Pair(l);
  Locked([&] {
    const AsyncSocketVTable* vt = static_cast<FECAsyncSocket*>(c->sock)->vt;
    // A DSCP value has six bits, so 63 is the largest: 64 (0x40) is refused as a value and 46 is
    // accepted. The last two cases name an unknown option in the right layer and a foreign layer.
    struct Case {
      uint32_t layer, option, value;
      int result;
      const char* line;
    } cases[] = {
        {kFECAsyncOptionLayer, kFECAsyncOptionDscp, 64, ASOCKERR_GENERIC,
         "Invalid DSCP value to set:0x40"},
        {kFECAsyncOptionLayer, kFECAsyncOptionDscp, 46, ASOCKERR_SUCCESS, nullptr},
        {kFECAsyncOptionLayer, 7, 1, ASOCKERR_INVAL,
         "FECAsyncSocketSetOption: Option layer [66535] (option [7]) is not supported for UDPFEC "
         "socket."},
        {6, 1, 1, ASOCKERR_INVAL,
         "FECAsyncSocketSetOption: Option layer [6] (option [1]) is not supported"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.option);
      // Cleared for each case, so that a line found below was written by this call and not by an
      // earlier one.
      ClearCapturedLogLines();
      EXPECT_EQ(AsyncSocket_SetOption(c->sock, k.layer, k.option, &k.value, 4), k.result);
      if (k.line != nullptr) {
        EXPECT_TRUE(Logged(k.line));
      }
    }
    uint32_t dscp = 0;
    int32_t len = 4;
    EXPECT_EQ(vt->getOption(c->sock, kFECAsyncOptionLayer, kFECAsyncOptionDscp, &dscp, &len), 0);
    // Reads back 46, which shows that the refused 64 left no trace.
    EXPECT_EQ(dscp, 46u);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(vt->getOption(c->sock, 65535, 0x1001, &dscp, &len), ASOCKERR_INVAL);
    EXPECT_TRUE(Logged("FECAsyncSocketGetOption: Option layer [65535] (option [4097])"));

    EXPECT_EQ(AsyncSocket_GetFd(c->sock), -1);
    int got = 0;
    // The table has no blocking receive, so the call is refused at once and `got` is not used.
    EXPECT_EQ(AsyncSocket_RecvPartialBlocking(c->sock, c->buf, 10, &got, 0), ASOCKERR_INVAL);
    EXPECT_GT(AsyncSocket_GetPort(c->sock), 0);
    char* text = nullptr;
    EXPECT_EQ(vt->getINETIPStr(c->sock, 0, &text), 0);
    EXPECT_STREQ(text, "0.0.0.0");  // a connector's descriptor is not bound to an address
    free(text);
    EXPECT_EQ(vt->getINETIPStr(c->sock, 23, &text), ASOCKERR_INVAL);
    ClearCapturedLogLines();
    EXPECT_EQ(vt->getINETIPStr(c->sock, 0, nullptr), ASOCKERR_INVAL);
    EXPECT_TRUE(Logged("FECAsyncSocketGetINETIPStr: Output string is not usable."));
    // The warning is prefixed with the socket's id and its descriptor, which is -1 here.
    EXPECT_TRUE(Logged("SOCKET " + std::to_string(AsyncSocket_GetId(c->sock)) + " (-1) "));
    // The table: what the FEC socket does and nothing more.
    const void* const* slots = reinterpret_cast<const void* const*>(vt);
    for (int i = 0; i < 38; ++i) {
      // Must change together with kFECAsyncSocketVTable: a slot filled or emptied there without
      // the same change here fails with its number.
      const bool filled =
          i <= 3 || (i >= 5 && i <= 7) || i == 14 || (i >= 17 && i <= 22) || i == 37;
      EXPECT_EQ(slots[i] != nullptr, filled) << "slot " << i;
    }
  });
}

TEST_F(FecAsyncTest, DscpReachesAReceiverInTheTosByte) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at 0 for the system to choose; getsockname below reads it back for the
  // connect.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t alen = sizeof(a);
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen);
  int on = 1;
  // Asks the system to deliver the TOS byte of each datagram as a control message, where recvmsg
  // can find it.
  ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on)), 0);
  // Each receive gives up after 200 ms, so the loop below gets to look at its deadline when
  // nothing arrives.
  timeval tv{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Nobody answers: the connector repeats its SYN, marked from now on.
  End* c = Connect("127.0.0.1", ntohs(a.sin_port));
  Locked([&] {
    uint32_t dscp = 46;
    EXPECT_EQ(AsyncSocket_SetOption(c->sock, kFECAsyncOptionLayer, kFECAsyncOptionDscp, &dscp, 4),
              0);
  });
  int tos = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The first SYN may have left before the option was set, so datagrams with another mark are
  // passed over until the right one comes or three seconds are gone.
  while (tos != 184 && std::chrono::steady_clock::now() < end) {
    uint8_t data[2048];
    char control[64];
    iovec iov{data, sizeof(data)};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    if (recvmsg(rx, &m, 0) < 0) continue;
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); h != nullptr; h = CMSG_NXTHDR(&m, h)) {
      if (h->cmsg_level == IPPROTO_IP && h->cmsg_type == IP_TOS) tos = *CMSG_DATA(h);
    }
  }
  // The DSCP value fills the upper six bits of the TOS byte: 46 shifted left by 2 is 184.
  EXPECT_EQ(tos, 184);
  close(rx);
  Close(c->sock);
}

TEST_F(FecAsyncTest, SlowReaderGetsEveryByteBeforeTheRemoteClose) {
  auto l = Listen("127.0.0.1");
  auto [c, s] = Pair(l, /*armServer=*/false);
  constexpr size_t kTotal = 8 << 20;
  std::vector<uint8_t> data(kTotal);
  kyx::testing::FillStream(0, data.data(), kTotal);
  // The reader takes 64 KiB at a time and asks again only when the test
  // thread says so, every 2 ms or later.
  struct Slow {
    End* e;
    bool waiting = false;
  } slow{c};
  auto slowRecv = [](void* buf, int len, AsyncSocket* sock, void* d) {
    auto* sl = static_cast<Slow*>(d);
    OnRecv(buf, len, sock, sl->e);
    // A receive stands until it is cancelled. Without this the pump would go on reading by itself
    // and the reader would not be slow.
    AsyncSocket_CancelRecv(sock, nullptr, nullptr, nullptr);
    sl->waiting = false;
  };
  Locked([&] {
    AsyncSocket_CancelRecv(c->sock, nullptr, nullptr, nullptr);
    AsyncSocket_SetErrorFn(s->sock, OnError, s);
    // The server closes once the last byte was taken.
    auto closeWhenTaken = [](void*, int, AsyncSocket* sock, void*) { AsyncSocket_Close(sock); };
    // The close runs when the FEC socket has taken the last byte, not when the peer has read it,
    // so the end of the stream can arrive while data is still unread.
    AsyncSocket_Send(s->sock, data.data(), static_cast<int>(kTotal), closeWhenTaken, nullptr);
  });
  bool sawCloseWaitWithData = false;
  int held = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        bool finished = false;
        Locked([&] {
          // The first error ends the wait, whichever it is; the checks after the loop decide
          // whether it was the right one.
          if (c->sock == nullptr || !c->errors.empty()) {
            finished = true;
            return;
          }
          FECSocket* fs = FecOf(c->sock);
          // The peer's end has arrived while bytes are still missing: the situation the test is
          // about. It must have been seen once, or the result proves nothing.
          if (fs != nullptr && FECSocket_GetState(fs) == FEC_CLOSE_WAIT &&
              c->received.size() < kTotal) {
            sawCloseWaitWithData = true;
          }
          // With the last half MiB unread the reader waits for the FIN, so
          // the close overtakes bytes not read yet.
          const bool holdForFin = c->received.size() >= kTotal - (512u << 10) &&
                                  !sawCloseWaitWithData && held++ < 10000;
          if (!slow.waiting && !holdForFin) {
            slow.waiting = true;
            AsyncSocket_RecvPartial(c->sock, c->buf, sizeof(c->buf), slowRecv, &slow);
          }
        });
        // Slept without the lock, so that the pumps can run between two looks.
        if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return finished;
      },
      60000));
  Locked([&] {
    EXPECT_TRUE(sawCloseWaitWithData);
    // Exactly one error, and the full count and content below show that it did not cut off the
    // unread bytes.
    ASSERT_EQ(c->errors, std::vector<int>{ASOCKERR_REMOTE_DISCONNECT});
    EXPECT_EQ(c->received.size(), kTotal);
    EXPECT_TRUE(c->received == data);
  });
}

TEST_F(FecAsyncTest, CloseInsideTheReceiveCallbackEndsThePump) {
  auto l = Listen("127.0.0.1");
  auto [c, s] = Pair(l);
  struct Seen {
    int calls = 0;
  } seen;
  auto closing = [](void*, int, AsyncSocket* sock, void* d) {
    ++static_cast<Seen*>(d)->calls;
    AsyncSocket_Close(sock);
  };
  Locked([&] {
    // Takes the place of the standing receive. With 100 bytes a call, the 5000 sent below would
    // make many calls if the pump did not stop at the close.
    AsyncSocket_RecvPartial(c->sock, c->buf, 100, closing, &seen);
    // Static because the end of the send is not awaited, so the bytes must outlive this lambda.
    static uint8_t bytes[5000];
    AsyncSocket_Send(s->sock, bytes, sizeof(bytes), nullptr, nullptr);
  });
  ASSERT_TRUE(WaitLocked([&] { return seen.calls == 1; }));
  // Time for a wrongly continued pump to show itself as a second call.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Locked([&] {
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(c->errors.empty());
    EXPECT_TRUE(Logged("owner closed connection in recv callback"));
    // The socket can still be named after its close, and a second close is answered with an error.
    EXPECT_EQ(AsyncSocket_Close(c->sock), ASOCKERR_CLOSED);
  });
}

TEST_F(FecAsyncTest, CancelledCallbacksNeverRun) {
  auto l = Listen("127.0.0.1");
  auto [c, s] = Pair(l);
  SendRecord sent;
  sent.loop = loopThread();
  static uint8_t bytes[3000];
  // Holding the lock keeps the pumps from running: data arrives and a send
  // is queued, both pumps are scheduled, and the callbacks are cancelled.
  Locked([&] {
    AsyncSocket_Send(s->sock, bytes, sizeof(bytes), nullptr, nullptr);
    FECAsyncSocket* fc = static_cast<FECAsyncSocket*>(c->sock);
    // Waiting with the poll lock held works because the FEC host thread sets this mark without
    // that lock. The pump it announces cannot run before the lock is given up.
    ASSERT_TRUE(WaitFor([&] { return fc->recvScheduled.load() == 1; }));
    EXPECT_EQ(AsyncSocket_Send(c->sock, bytes, sizeof(bytes), OnSendDone, &sent), 0);
    EXPECT_EQ(fc->sendScheduled.load(), 1);
    ASSERT_NE(fc->sendHead, nullptr);
    // Read before the cancel, which calls the send back and takes it out of the queue.
    const int taken = fc->sendHead->taken;
    EXPECT_EQ(fc->vt->cancelCallbacks(c->sock), 0);
    EXPECT_EQ(AsyncSocket_GetState(c->sock), ASYNCSOCKET_STATE_CB_CANCELLED);
    EXPECT_EQ(sent.calls.load(), 1);  // called back from the cancel, with what was taken
    EXPECT_EQ(sent.len.load(), taken);
  });
  // With the lock free, a pump left registered by the cancel would run in this time and deliver
  // the 3000 bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Locked([&] {
    EXPECT_TRUE(c->received.empty());
    EXPECT_TRUE(c->errors.empty());
    EXPECT_EQ(sent.calls.load(), 1);
    // The cancelled state is final for traffic: new sends and receives are refused, so nothing can
    // schedule a pump again.
    EXPECT_EQ(AsyncSocket_Send(c->sock, bytes, 10, nullptr, nullptr), ASOCKERR_INVAL);
    EXPECT_EQ(AsyncSocket_RecvPartial(c->sock, c->buf, 10, OnRecv, c), ASOCKERR_INVAL);
  });
}

TEST_F(FecAsyncTest, StatisticsCountUntakenBytes) {
  auto l = Listen("127.0.0.1");
  auto [c, s] = Pair(l, /*armServer=*/false);
  // Declared outside the lock because the queued send points into it until the close calls it
  // back.
  std::vector<uint8_t> big(4 << 20);
  Locked([&] {
    AsyncSocket_Send(c->sock, big.data(), static_cast<int>(big.size()), nullptr, nullptr);
    const AsyncSocketVTable* vt = static_cast<FECAsyncSocket*>(c->sock)->vt;
    AsyncSocketNetworkStats stats{};
    ASSERT_EQ(vt->getStats(c->sock, &stats), 0);
    int untaken = 0;
    for (FECAsyncSendEntry* e = static_cast<FECAsyncSocket*>(c->sock)->sendHead; e != nullptr;
         e = e->next) {
      untaken += e->len - e->taken;
    }
    EXPECT_GT(untaken, 0);
    // The figure adds what the FEC socket has not yet sent to the untaken bytes, so the untaken
    // part is the lower bound and the whole 4 MiB send the upper. The lock keeps the queue still
    // between the two readings.
    EXPECT_GE(stats.queuedBytes, static_cast<uint32_t>(untaken));
    EXPECT_LE(stats.queuedBytes, big.size());
    EXPECT_GE(stats.lossRatePercent, 0.0);
    // Closed: nothing to ask.
    AsyncSocket_Close(c->sock);
  });
}

TEST_F(FecAsyncTest, StartAndStopFiftyTimesWithSocketsLeftOpen) {
  FECAsyncSocket_Exit();
  // Counted with the transport stopped, so the host thread is not in it and the last check finds
  // one left over by a round.
  const int threads = ThreadCount();
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(FECAsyncSocket_Init());
    auto listener = Listen("127.0.0.1");
    auto [c, s] = Pair(listener);
    ASSERT_NE(s, nullptr);
    // Rounds 0, 3, 6 and so on up to 48 leave their sockets open, 17 of the 50; the others close
    // them before the stop.
    if (round % 3 != 0) {
      Close(c->sock);
      Close(s->sock);
      Close(listener->sock);
    }
    FECAsyncSocket_Exit();
    // Left open: still usable to be closed after the stop.
    Locked([&] {
      for (AsyncSocket* sock : {c->sock, s->sock, listener->sock}) {
        // The stop has emptied the table, so this close gets false from FECAsyncSocketUntrack and
        // leaves the host, which is gone, alone. It gives up the adapter socket's own reference.
        if (AsyncSocket_GetState(sock) != ASYNCSOCKET_STATE_CLOSED) AsyncSocket_Close(sock);
      }
    });
    // Checked in each round, so that a lost reference is reported with the round it happened in
    // and not as a sum at the end.
    EXPECT_EQ(FECSocketLiveCount(), baseline_) << "round " << round;
  }
  EXPECT_EQ(ThreadCount(), threads);
  ASSERT_TRUE(FECAsyncSocket_Init());
}

TEST_F(FecAsyncTest, TransferThroughARelayAtFivePercentLoss) {
  auto l = Listen("127.0.0.1");
  kyx::testing::SimLink lossy;
  // The same link is used both ways, so acknowledgements are delayed and lost like the data.
  lossy.delay = 0.001;
  lossy.loss = 0.05;
  kyx::testing::UdpImpairRelay relay;
  std::string error;
  ASSERT_TRUE(relay.StartOnLoopback(static_cast<uint16_t>(Port(l->sock)), lossy, lossy, 5, &error))
      << error;
  // The client dials the relay's port, not the listener's, so its datagrams pass through the lossy
  // links to reach the listener.
  End* c = Connect("127.0.0.1", relay.port());
  ASSERT_TRUE(WaitLocked([&] { return c->connected && l->accepted.size() == 1; }));
  End* s = l->accepted[0];
  constexpr size_t kTotal = 4 << 20;
  std::vector<uint8_t> data(kTotal);
  kyx::testing::FillStream(0, data.data(), kTotal);
  Locked(
      [&] { AsyncSocket_Send(c->sock, data.data(), static_cast<int>(kTotal), nullptr, nullptr); });
  // Also ends on an error, so a broken connection fails at once instead of using up the long
  // timeout.
  ASSERT_TRUE(
      WaitLocked([&] { return s->received.size() >= kTotal || !s->errors.empty(); }, 120000))
      << s->received.size();
  Locked([&] {
    EXPECT_TRUE(s->errors.empty());
    EXPECT_TRUE(s->received == data);
  });
  // Without a datagram really lost on the way up, the transfer would say nothing about recovery.
  EXPECT_GT(relay.Counts(kyx::testing::kRelayUp).lost, 0u);
  Close(c->sock);
  Close(s->sock);
  relay.Stop();
}

}  // namespace
