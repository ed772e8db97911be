/*
 * Runs the public socket calls and the shared internal routines against an in-memory socket, so no
 * OS socket or poll loop is involved. Receive tests arm a buffer, push bytes in with Deliver, and
 * compare what RecordRecv stored in a Recorder, whose action also makes the callback close, cancel
 * or re-arm from inside a delivery. The fixture compares the number of live sockets before and
 * after each of its tests, so a test must give back every reference it took. Tests that call an
 * internal routine directly bracket it with AsyncSocketLock and AsyncSocketUnlock, which also hold
 * a reference. Error texts need no socket and are tested without the fixture.
 */
#include "lib/asyncsocket/asyncsocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/asyncsocket/testing/memory_socket.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/user/userlock.h"

namespace {

using kyx::testing::CapturedLogLines;
using kyx::testing::ClearCapturedLogLines;
using kyx::testing::Logged;
using kyx::testing::MemorySocketCreate;
using kyx::testing::MemorySocketDeliver;
using kyx::testing::MemorySocketsAlive;

// Recording a receive is refused while no error handler is set, so most tests install this one. It
// leaves the socket open, whereas an error without a handler would close it.
void IgnoreError(int, AsyncSocket*, void*) {}

// What a receive callback saw, and what it does next.
struct Recorder {
  // Set before bytes are delivered; it applies to every delivery, not just the first.
  enum Action { kNothing, kClose, kCancel, kRecordAnew } action = kNothing;
  std::vector<std::string> deliveries;
  std::vector<void*> buffers;
  // Four bytes, unlike the two-byte first buffer of the re-arming test, so the chunk sizes show
  // which buffer was filled.
  uint8_t other[4] = {};
};

void RecordRecv(void* buf, int len, AsyncSocket* asock, void* data) {
  auto* r = static_cast<Recorder*>(data);
  // The bytes are copied because an armed receive refills the same buffer from offset 0, which
  // would overwrite what an earlier delivery showed.
  r->deliveries.emplace_back(static_cast<char*>(buf), len);
  r->buffers.push_back(buf);
  switch (r->action) {
    case Recorder::kNothing:
      break;
    case Recorder::kClose:
      AsyncSocket_Close(asock);
      break;
    case Recorder::kCancel:
      AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr);
      break;
    case Recorder::kRecordAnew:
      // The new receive names this same callback and recorder, so each later delivery records
      // again into the same buffer.
      AsyncSocket_RecvPartial(asock, r->other, sizeof(r->other), RecordRecv, r);
      break;
  }
}

class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearCapturedLogLines();
    // A baseline instead of an assumed zero, so that TearDown judges only the sockets of this
    // test.
    alive_ = MemorySocketsAlive();
  }
  void TearDown() override { EXPECT_EQ(MemorySocketsAlive(), alive_) << "a socket leaked"; }

  // Null poll parameters give the socket no lock and the default class set. The error starts at -1
  // so that the check passes only if creation wrote 0. A fatal ASSERT cannot be used here, because
  // the function returns a value.
  AsyncSocket* Make(uint32_t state = ASYNCSOCKET_STATE_CONNECTED) {
    int error = -1;
    AsyncSocket* s = MemorySocketCreate(nullptr, &error, state);
    EXPECT_EQ(error, 0);
    return s;
  }
  AsyncSocket* MakeWithHandler() {
    AsyncSocket* s = Make();
    AsyncSocket_SetErrorFn(s, IgnoreError, nullptr);
    return s;
  }
  int Deliver(AsyncSocket* s, const std::string& bytes, size_t* consumed = nullptr) {
    return MemorySocketDeliver(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                               consumed);
  }

  int alive_ = 0;
};

TEST_F(AsyncSocketTest, NullSocketsAndEmptyEntries) {
  // 5 is the invalid-parameter code even though the result is an id, so the value alone does not
  // tell a null socket from the socket numbered 5.
  EXPECT_EQ(AsyncSocket_GetId(nullptr), 5u);
  EXPECT_EQ(AsyncSocket_GetState(nullptr), 5);
  EXPECT_EQ(AsyncSocket_GetFd(nullptr), -1);
  EXPECT_EQ(AsyncSocket_GetPort(nullptr), -1);
  EXPECT_EQ(AsyncSocket_SetErrorFn(nullptr, IgnoreError, nullptr), 5);
  EXPECT_EQ(AsyncSocket_Close(nullptr), 5);
  char buf[4];
  int n = 0;
  EXPECT_EQ(AsyncSocket_Send(nullptr, buf, 4, nullptr, nullptr), 5);
  EXPECT_EQ(AsyncSocket_RecvPartial(nullptr, buf, 4, RecordRecv, nullptr), 5);

  // The memory socket has no port, options, sends or blocking calls.
  AsyncSocket* s = MakeWithHandler();
  EXPECT_EQ(AsyncSocket_GetFd(s), kyx::testing::kMemorySocketFd);
  // An operation the implementation leaves out is answered like a null socket: -1 for the port, 5
  // for the calls that return an error code.
  EXPECT_EQ(AsyncSocket_GetPort(s), -1);
  EXPECT_EQ(AsyncSocket_SetSendLowLatencyMode(s, true), 5);
  EXPECT_EQ(AsyncSocket_Send(s, buf, 4, nullptr, nullptr), 5);
  EXPECT_EQ(AsyncSocket_SendBlocking(s, buf, 4, &n, 10), 5);
  EXPECT_EQ(AsyncSocket_RecvPartialBlocking(s, buf, 4, &n, 10), 5);
  EXPECT_EQ(AsyncSocket_WaitForConnection(s, 10), 5);
  EXPECT_EQ(AsyncSocket_GetState(s), ASYNCSOCKET_STATE_CONNECTED);
  EXPECT_EQ(AsyncSocket_Close(s), 0);
}

// Each case breaks one condition and keeps the others valid, so the expected log line shows which
// check refused. The handler is checked first, then the arguments, then the state, and only the
// state gives 3 instead of 5.
TEST_F(AsyncSocketTest, RecordingAReceiveChecksItsArguments) {
  uint8_t buf[8];
  Recorder r;
  struct Case {
    const char* name;
    bool handler;
    uint32_t state;
    void* buf;
    int len;
    AsyncSocketRecvCallback cb;
    int result;
    const char* line;
  } cases[] = {
      {"no handler", false, ASYNCSOCKET_STATE_CONNECTED, buf, 8, RecordRecv, 5,
       "AsyncSocketSetRecvBuf: no registered error handler!\n"},
      {"null buffer", true, ASYNCSOCKET_STATE_CONNECTED, nullptr, 8, RecordRecv, 5,
       "Recv called with invalid arguments!\n"},
      {"null callback", true, ASYNCSOCKET_STATE_CONNECTED, buf, 8, nullptr, 5,
       "Recv called with invalid arguments!\n"},
      {"zero length", true, ASYNCSOCKET_STATE_CONNECTED, buf, 0, RecordRecv, 5,
       "Recv called with invalid arguments!\n"},
      {"negative length", true, ASYNCSOCKET_STATE_CONNECTED, buf, -1, RecordRecv, 5,
       "Recv called with invalid arguments!\n"},
      {"connecting", true, ASYNCSOCKET_STATE_CONNECTING, buf, 8, RecordRecv, 3,
       "recv called but state is not connected!\n"},
      {"callbacks cancelled", true, ASYNCSOCKET_STATE_CB_CANCELLED, buf, 8, RecordRecv, 3,
       "recv called but state is not connected!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCapturedLogLines();
    AsyncSocket* s = Make(c.state);
    if (c.handler) AsyncSocket_SetErrorFn(s, IgnoreError, nullptr);
    EXPECT_EQ(AsyncSocket_RecvPartial(s, c.buf, c.len, c.cb, &r), c.result);
    // One line: the socket's prefix and the message together, at WARN.
    std::string expected =
        "SOCKET " + std::to_string(AsyncSocket_GetId(s)) + " (99) " + std::string(c.line);
    EXPECT_TRUE(Logged(expected, 2)) << expected;
    // A refused call must leave nothing armed: these bytes find no pending receive and the
    // recorder stays empty.
    EXPECT_EQ(Deliver(s, "abc"), 0);
    EXPECT_TRUE(r.deliveries.empty());
    AsyncSocket_Close(s);
  }
}

TEST_F(AsyncSocketTest, ReceiveStaysArmedAndRefillsFromTheStart) {
  AsyncSocket* s = MakeWithHandler();
  uint8_t buf[4] = {};
  Recorder r;
  ASSERT_EQ(AsyncSocket_RecvPartial(s, buf, sizeof(buf), RecordRecv, &r), 0);
  size_t consumed = 0;
  // Ten bytes into a four-byte buffer make three deliveries. After "abcd" the position is 4, the
  // callback records nothing new, and the dispatcher puts the buffer back with position 0. The
  // last two bytes are delivered short because the receive is partial.
  EXPECT_EQ(Deliver(s, "abcdefghij", &consumed), 0);
  EXPECT_EQ(consumed, 10u);
  ASSERT_EQ(r.deliveries, (std::vector<std::string>{"abcd", "efgh", "ij"}));
  for (void* b : r.buffers) EXPECT_EQ(b, buf);
  AsyncSocket_Close(s);
}

TEST_F(AsyncSocketTest, WholeReceiveWaitsForAllItsBytes) {
  AsyncSocket* s = MakeWithHandler();
  uint8_t buf[5] = {};
  Recorder r;
  // The public header offers only the partial form, so a receive that waits for its full length is
  // recorded through the shared routine. That routine takes no lock itself, hence the bracket.
  AsyncSocketLock(s);
  ASSERT_EQ(AsyncSocketSetRecvBuf(s, buf, sizeof(buf), false, RecordRecv, &r), 0);
  AsyncSocketUnlock(s);
  // The position reaches 3 of 5, so the dispatcher returns without calling back. The next two
  // bytes bring it to 5 and deliver all five at once.
  EXPECT_EQ(Deliver(s, "abc"), 0);
  EXPECT_TRUE(r.deliveries.empty());
  EXPECT_EQ(Deliver(s, "de"), 0);
  EXPECT_EQ(r.deliveries, (std::vector<std::string>{"abcde"}));
  AsyncSocket_Close(s);
}

TEST_F(AsyncSocketTest, CallbackThatClosesStopsDeliveryWithClosed) {
  AsyncSocket* s = MakeWithHandler();
  // The dispatcher reads the socket's state after the callback returns. The close inside the
  // callback drops the creator's reference, so this one keeps the memory valid for that read and
  // for the checks below.
  AsyncSocketLock(s);  // the read loop's own reference
  uint8_t buf[4] = {};
  Recorder r;
  r.action = Recorder::kClose;
  ASSERT_EQ(AsyncSocket_RecvPartial(s, buf, sizeof(buf), RecordRecv, &r), 0);
  size_t consumed = 0;
  // The first four bytes fill the buffer and trigger the close; the dispatcher then reports 9 and
  // the other four are left unconsumed.
  EXPECT_EQ(Deliver(s, "abcdefgh", &consumed), ASOCKERR_CLOSED);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(r.deliveries.size(), 1u);
  EXPECT_TRUE(Logged("owner closed connection in recv callback\n", 4));
  EXPECT_EQ(AsyncSocket_GetState(s), ASYNCSOCKET_STATE_CLOSED);
  EXPECT_EQ(MemorySocketsAlive(), alive_ + 1);  // our reference keeps it
  // Gives up the last reference, which destroys the socket. No second close is needed, since the
  // callback already did it.
  AsyncSocketUnlock(s);
}

TEST_F(AsyncSocketTest, CallbackThatCancelsStopsDelivery) {
  AsyncSocket* s = MakeWithHandler();
  uint8_t buf[4] = {};
  Recorder r;
  r.action = Recorder::kCancel;
  ASSERT_EQ(AsyncSocket_RecvPartial(s, buf, sizeof(buf), RecordRecv, &r), 0);
  size_t consumed = 0;
  // The dispatcher recognises a cancel by the cleared callback and zero length. It stops the
  // reading as it does for a close, but with error 0, because the socket is still usable.
  EXPECT_EQ(Deliver(s, "abcdefgh", &consumed), 0);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(r.deliveries.size(), 1u);
  // The socket is still connected but has no receive armed, so the count of deliveries stays at
  // one.
  EXPECT_EQ(Deliver(s, "more"), 0);
  EXPECT_EQ(r.deliveries.size(), 1u);
  AsyncSocket_Close(s);
}

TEST_F(AsyncSocketTest, CallbackThatRecordsAnewGetsTheNextBytesThere) {
  AsyncSocket* s = MakeWithHandler();
  uint8_t buf[2] = {};
  Recorder r;
  r.action = Recorder::kRecordAnew;
  ASSERT_EQ(AsyncSocket_RecvPartial(s, buf, sizeof(buf), RecordRecv, &r), 0);
  // "ab" fills the two-byte buffer, then "cdef" and "gh" go to the recorder's own. Recording sets
  // the position back to 0, which tells the dispatcher not to put the old buffer back. During the
  // callback the socket's buffer pointer is null, so the position of 2 left from "ab" does not
  // count as a partly filled receive.
  EXPECT_EQ(Deliver(s, "abcdefgh"), 0);
  ASSERT_EQ(r.deliveries, (std::vector<std::string>{"ab", "cdef", "gh"}));
  EXPECT_EQ(r.buffers[0], buf);
  EXPECT_EQ(r.buffers[1], r.other);
  EXPECT_EQ(r.buffers[2], r.other);
  // Recording while the old one was empty warns about nothing.
  EXPECT_FALSE(Logged("partially read buffer discarded"));
  AsyncSocket_Close(s);
}

TEST_F(AsyncSocketTest, ReplacingAPartlyFilledReceiveWarns) {
  AsyncSocket* s = MakeWithHandler();
  uint8_t first[8] = {}, second[8] = {};
  Recorder r;
  AsyncSocketLock(s);
  // It must be a whole receive: a partial one would be delivered at the first bytes and never stay
  // partly filled.
  ASSERT_EQ(AsyncSocketSetRecvBuf(s, first, sizeof(first), false, RecordRecv, &r), 0);
  AsyncSocketUnlock(s);
  EXPECT_EQ(Deliver(s, "abc"), 0);
  EXPECT_EQ(AsyncSocket_RecvPartial(s, second, sizeof(second), RecordRecv, &r), 0);
  EXPECT_TRUE(Logged("Recv called -- partially read buffer discarded.\n", 2));
  EXPECT_EQ(Deliver(s, "xy"), 0);
  // The three bytes already in the first buffer are not carried over; the new receive starts at
  // position 0 and delivers only what came after it.
  EXPECT_EQ(r.deliveries, (std::vector<std::string>{"xy"}));
  EXPECT_EQ(r.buffers[0], second);
  AsyncSocket_Close(s);
}

TEST_F(AsyncSocketTest, CancelHandsOutThePendingReceive) {
  AsyncSocket* s = MakeWithHandler();
  uint8_t buf[8] = {};
  Recorder r;
  AsyncSocketLock(s);
  ASSERT_EQ(AsyncSocketSetRecvBuf(s, buf, sizeof(buf), false, RecordRecv, &r), 0);
  AsyncSocketUnlock(s);
  EXPECT_EQ(Deliver(s, "abc"), 0);
  int got = 0;
  void* b = nullptr;
  AsyncSocketRecvCallback fn = nullptr;
  // Three of eight bytes had arrived, so the position comes out as 3 along with the original
  // buffer and callback, and the callback itself is not run.
  EXPECT_EQ(AsyncSocket_CancelRecv(s, &got, &b, &fn), 0);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(b, buf);
  EXPECT_EQ(fn, RecordRecv);
  // Cancelling with nothing pending succeeds too, and all three outputs may be left null.
  EXPECT_EQ(AsyncSocket_CancelRecv(s, nullptr, nullptr, nullptr), 0);
  AsyncSocket_Close(s);
}

TEST_F(AsyncSocketTest, HandleErrorCallsTheHandlerOrCloses) {
  struct Seen {
    int code = -1;
    AsyncSocket* asock = nullptr;
  } seen;
  AsyncSocket* s = Make();
  AsyncSocket_SetErrorFn(
      s,
      [](int code, AsyncSocket* asock, void* data) {
        static_cast<Seen*>(data)->code = code;
        static_cast<Seen*>(data)->asock = asock;
      },
      &seen);
  AsyncSocketLock(s);
  // With a handler set, the error is only marked and passed on. The socket stays connected,
  // because closing it is left to the handler.
  AsyncSocketHandleError(s, ASOCKERR_REMOTE_DISCONNECT);
  EXPECT_EQ(s->errorReported, 1);
  AsyncSocketUnlock(s);
  EXPECT_EQ(seen.code, ASOCKERR_REMOTE_DISCONNECT);
  EXPECT_EQ(seen.asock, s);
  EXPECT_EQ(AsyncSocket_GetState(s), ASYNCSOCKET_STATE_CONNECTED);
  // Removing the handler makes the next error close the socket.
  EXPECT_EQ(AsyncSocket_SetErrorFn(s, nullptr, nullptr), 0);
  AsyncSocketLock(s);
  // Without a handler this closes the socket, dropping the creator's reference. The reference from
  // the lock call is then the last one, so the state can still be read until the unlock destroys
  // the socket.
  AsyncSocketHandleError(s, ASOCKERR_GENERIC);
  EXPECT_EQ(s->state, ASYNCSOCKET_STATE_CLOSED);
  EXPECT_EQ(AsyncSocket_Close(s), ASOCKERR_CLOSED);  // still ours to ask: we hold a reference
  AsyncSocketUnlock(s);
}

TEST_F(AsyncSocketTest, OutsidePollInterfaceIsRefused) {
  // The address is just a non-null value with nothing behind it, so creation has to refuse it
  // without reading through it.
  AsyncSocketPollParams params{0, nullptr, POLL_CS_MAIN,
                               reinterpret_cast<AsyncSocketOutsidePoll*>(0x1)};
  int error = 0;
  EXPECT_EQ(MemorySocketCreate(&params, &error), nullptr);
  EXPECT_EQ(error, ASOCKERR_INVAL);
  EXPECT_TRUE(Logged("SOCKET outside poll interfaces are not supported\n", 2));
}

TEST_F(AsyncSocketTest, PollParametersAreCopiedOrDefaulted) {
  AsyncSocket* plain = Make();
  EXPECT_EQ(AsyncSocketGetPollParams(plain)->flags, 0u);
  EXPECT_EQ(AsyncSocketGetPollParams(plain)->lock, nullptr);
  EXPECT_EQ(AsyncSocketGetPollParams(plain)->classSet, 1u);
  MXUserRecLock* lock = MXUser_CreateRecLock("asockTest", 0);
  AsyncSocketPollParams params{0x40, lock, 0x6, nullptr};
  int error = 0;
  AsyncSocket* locked = MemorySocketCreate(&params, &error);
  params.flags = 0;  // a copy: later changes of the creator's block do not reach the socket
  EXPECT_EQ(AsyncSocketGetPollParams(locked)->flags, 0x40u);
  EXPECT_EQ(AsyncSocketGetPollParams(locked)->lock, lock);
  EXPECT_EQ(AsyncSocketGetPollParams(locked)->classSet, 0x6u);
  AsyncSocket_Close(plain);
  AsyncSocket_Close(locked);
  // The sockets hold only a pointer to the lock and take it while closing, so it has to outlive
  // both closes.
  MXUser_DestroyRecLock(lock);
}

TEST_F(AsyncSocketTest, FirstIdIsOneAndIdsAreNeverReused) {
  // In a fresh process of its own, so no other test's sockets came first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test program again for the child, so its id counter starts
  // afresh. The child's variables are not visible here, so the outcome travels back as the exit
  // status.
  EXPECT_EXIT(
      {
        int error = 0;
        AsyncSocket* s = MemorySocketCreate(nullptr, &error);
        uint32_t id = AsyncSocket_GetId(s);
        AsyncSocket_Close(s);
        _exit(id == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  uint32_t last = 0;
  for (int i = 0; i < 100; ++i) {
    AsyncSocket* s = Make();
    uint32_t id = AsyncSocket_GetId(s);
    // Each socket is closed before the next is made, so a larger id every time shows that closing
    // does not free an id for reuse.
    EXPECT_GT(id, last);
    last = id;
    AsyncSocket_Close(s);
  }
}

TEST_F(AsyncSocketTest, DestroyedOnlyAfterTheLastReference) {
  MXUserRecLock* lock = MXUser_CreateRecLock("asockRefTest", 0);
  AsyncSocketPollParams params{0, lock, POLL_CS_MAIN, nullptr};
  // Repeated so that the close falls at different points of the workers' loops.
  for (int round = 0; round < 50; ++round) {
    int error = 0;
    AsyncSocket* s = MemorySocketCreate(&params, &error);
    AsyncSocket_SetErrorFn(s, IgnoreError, nullptr);
    constexpr int kThreads = 4;
    // Each worker holds a reference (taken under the lock) across the close.
    for (int i = 0; i < kThreads; ++i) {
      // The lock call takes a passing reference that the unlock returns, and the one added in
      // between stays. After the loop the count is 5: the creator's and one for each of the four
      // workers.
      AsyncSocketLock(s);
      AsyncSocketAddRef(s);
      AsyncSocketUnlock(s);
    }
    std::atomic<int> states{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
      workers.emplace_back([&] {
        // The close may come before, between or after these reads. Connected is 2 and closed is 4,
        // so both satisfy the test and each of the 80 reads must count.
        for (int k = 0; k < 20; ++k) states += AsyncSocket_GetState(s) >= 2;
        AsyncSocketLock(s);
        // Dropped while the lock call's reference still stands, so the count cannot reach 0 here.
        // Destruction is left to the unlock, which lets go of the lock first.
        AsyncSocketRelease(s);  // our held reference; the lock's one remains
        AsyncSocketUnlock(s);
      });
    }
    // Runs against the workers and drops the creator's reference; whichever thread gives up the
    // last one destroys the socket.
    EXPECT_EQ(AsyncSocket_Close(s), 0);
    // The workers use this round's locals by reference, so they must finish before the round ends,
    // and before the live count can be final.
    for (auto& t : workers) t.join();
    EXPECT_EQ(states.load(), kThreads * 20);
    EXPECT_EQ(MemorySocketsAlive(), alive_);
  }
  MXUser_DestroyRecLock(lock);
}

TEST(AsyncSocketErrorTest, EveryCodeHasItsTexts) {
  struct Case {
    int code;
    const char* id;
    const char* text;
  } cases[] = {
      {0, "success", "Success"},
      {1, "generic", "Asyncsocket error"},
      {2, "timeout", "Time-out error"},
      {3, "notconnected", "Local socket not connected"},
      {4, "remotedisconnect", "Remote disconnected"},
      {5, "invalid", "Invalid parameters"},
      {6, "connect", "Connection error"},
      {8, "poll", "Poll registration error"},
      {9, "closed", "Closed socket"},
      {10, "bind", "Socket bind error"},
      {11, "bindaddrinuse", "Socket bind address already in use"},
      {12, "listen", "Socket listen error"},
      {13, "connectssl", "Connection error: could not negotiate SSL"},
      {14, "netunreach", "Network unreachable"},
      {15, "addrunresv", "Address unresolvable"},
      {16, "busy", "Concurrent operations on socket"},
  };
  for (const Case& c : cases) {
    ClearCapturedLogLines();
    EXPECT_EQ(std::string(AsyncSocket_MsgError(c.code)),
              std::string("@&!*@*@(msg.asyncsocket.") + c.id + ")" + c.text);
    EXPECT_STREQ(AsyncSocket_ErrorText(c.code), c.text);
    EXPECT_TRUE(CapturedLogLines().empty()) << c.code;
  }
  // 7 lies inside the table but has no text, 17 is the first index past its end, and -1 tests the
  // lower bound.
  for (int bad : {7, 17, 99, -1}) {
    ClearCapturedLogLines();
    EXPECT_STREQ(AsyncSocket_MsgError(bad), "@&!*@*@(msg.asyncsocket.unknown)Unknown error");
    EXPECT_TRUE(
        Logged("AsyncSocket_MsgError was passed bad code " + std::to_string(bad) + "\n", 2));
    // Cleared so that the next warning must come from the second call, which looks the text up
    // through AsyncSocket_MsgError and so logs that name.
    ClearCapturedLogLines();
    EXPECT_STREQ(AsyncSocket_ErrorText(bad), "Unknown error");
    EXPECT_TRUE(
        Logged("AsyncSocket_MsgError was passed bad code " + std::to_string(bad) + "\n", 2));
  }
}

}  // namespace
