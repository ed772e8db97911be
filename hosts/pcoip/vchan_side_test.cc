/*
 * Drives one VchanSide with no real link behind it: the tests call its table entries as an API
 * would and play the other end by calling the On* methods themselves. What goes out is recorded by
 * a fake peer, and what is delivered on the callback thread is turned into short lines of text, so
 * both can be compared as values. Because callbacks run on another thread, expected events are
 * waited for by count, and the absence of further ones is checked by posting a marker behind
 * whatever is already queued.
 */
#include "hosts/pcoip/vchan_side.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/named_event.h"

namespace kyx::pcoip {
namespace {

// Records what the side sends to the other end.
class FakePeer : public VchanSide::Peer {
 public:
  // The log line holds the name, then the handle, as in "open x 1". Returning open_result lets a
  // test refuse the announcement; it has to be set before Open is called.
  int32_t SendOpen(uint32_t handle, const std::string& name, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("open " + name + " " + std::to_string(handle));
    return open_result;
  }
  void SendReject(const std::string& name, uint32_t reason) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("reject " + name + " " + std::to_string(reason));
  }
  void SendClose(uint32_t handle, uint32_t reason) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("close " + std::to_string(handle) + " " + std::to_string(reason));
  }
  // Appends only the payload, so `sent` is the byte stream of all channels together and its size
  // is the total that passed the send window.
  void SendData(uint32_t, const uint8_t* data, uint32_t size) override {
    std::lock_guard<std::mutex> lock(mu);
    sent.insert(sent.end(), data, data + size);
  }
  // Keeps a running sum and not the single grants, which shows how much window was returned but
  // not in how many steps.
  void SendCredit(uint32_t, uint32_t bytes) override {
    std::lock_guard<std::mutex> lock(mu);
    credit += bytes;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  std::mutex mu;
  // Success by default, which leaves a new channel waiting until the test calls OnOpened,
  // OnOpenWait or OnRejected for it.
  int32_t open_result = PCOIP_VCHAN_SUCCESS;
  std::vector<std::string> calls;
  std::vector<uint8_t> sent;
  uint64_t credit = 0;
};

// Every callback, as text, in the order it ran.
class Events {
 public:
  // Reads two 32-bit words from the event data whatever the event is, and writes "ch<handle>
  // ev<event> <word0> <word1>". An open completed with capability 5 on handle 1 becomes "ch1 ev0 5
  // 0".
  static void OnChannel(void* context, uint32_t handle, int32_t event, void* data) {
    auto* self = static_cast<Events*>(context);
    const uint32_t* w = static_cast<const uint32_t*>(data);
    self->Add("ch" + std::to_string(handle) + " ev" + std::to_string(event) + " " +
              std::to_string(w[0]) + " " + std::to_string(w[1]));
  }
  // The event code decides what data points to: one state word for a connection change, otherwise
  // an open event from which the name is copied into the text. The registration handle is not
  // recorded, so tests tell registrations apart by giving each its own Events.
  static void OnConnect(void* context, uint32_t, int32_t event, void* data) {
    auto* self = static_cast<Events*>(context);
    if (event == PCOIP_VCHAN_CONNECT_EVENT_CONN) {
      self->Add("conn " + std::to_string(*static_cast<uint32_t*>(data)));
    } else {
      self->Add(std::string("peer-open ") + static_cast<pcoip_vchan_open_event_t*>(data)->name);
    }
  }
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    list_.push_back(text);
    cv_.notify_all();
  }
  // Waits until at least n events arrived; returns all of them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Running into the 10 second limit is not reported here: the shorter list is returned, and the
    // caller's comparison or its at() fails. The list may also hold more than n entries.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return list_.size() >= n; });
    return list_;
  }
  // All events once the callback thread has run what was queued before.
  std::vector<std::string> Settled(VchanSide& side) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    // The posted function runs behind the events queued so far, so anything they produced is in
    // list_ by then. This is how a test shows that no further event came. Calling it on the
    // callback thread would only wait for itself.
    side.Post([&] {
      std::lock_guard<std::mutex> lock(done_mu);
      done = true;
      // Notified with the lock held because the condition variable lives on the waiter's stack:
      // the waiter can see done and return only after this call has been made.
      done_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done_mu);
    done_cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    std::lock_guard<std::mutex> list_lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// Every test starts with a connected session, no channels and no connect callbacks.
class VchanSideTest : public ::testing::Test {
 protected:
  // Open is refused without a session. As nothing is registered yet, this change reaches no
  // callback and leaves no "conn 1" in a test's events.
  void SetUp() override { side.OnSession(true); }

  // Opens name and completes the open from the other end.
  uint32_t OpenChannel(const char* name, uint32_t cfg = PCOIP_VCHAN_CFG_PRIO_MED) {
    // EXPECT is used since a function that returns a value cannot use gtest's ASSERT macros. The
    // completed open queues "ev0 0 0", which is therefore the first event of a channel opened this
    // way.
    uint32_t handle = 0;
    EXPECT_EQ(side.Open(name, 1, cfg, Events::OnChannel, &events, &handle), PCOIP_VCHAN_SUCCESS);
    side.OnOpened(handle, 0);
    return handle;
  }

  // The order of these members matters. They are destroyed in reverse, so the side goes first and
  // its Shutdown stops the callback thread while the peer and the event list it points to still
  // exist.
  FakePeer peer;
  Events events;
  VchanSide side{&peer};
};

TEST_F(VchanSideTest, OpenChecksNameSessionAndDuplicates) {
  uint32_t handle = 0;
  EXPECT_EQ(side.Open("", 1, 0, nullptr, nullptr, &handle), PCOIP_VCHAN_ERR_INVALID_ARG);
  EXPECT_EQ(side.Open(nullptr, 1, 0, nullptr, nullptr, &handle), PCOIP_VCHAN_ERR_INVALID_ARG);
  // Names have a limit of 31 characters, which with the terminator fills the 32-byte buffer a
  // caller hands to GetInfo: 32 is refused here and 31 is accepted below.
  EXPECT_EQ(side.Open(std::string(32, 'n').c_str(), 1, 0, nullptr, nullptr, &handle),
            PCOIP_VCHAN_ERR_INVALID_ARG);
  EXPECT_EQ(side.Open("a", 1, 0, nullptr, nullptr, nullptr), PCOIP_VCHAN_ERR_NULL_PTR);
  EXPECT_EQ(side.Open(std::string(31, 'n').c_str(), 1, 0, nullptr, nullptr, &handle),
            PCOIP_VCHAN_SUCCESS);
  // The first open is still unanswered, and that alone reserves the name.
  EXPECT_EQ(side.Open(std::string(31, 'n').c_str(), 1, 0, nullptr, nullptr, &handle),
            PCOIP_VCHAN_ERR_BUSY);
  side.OnSession(false);
  EXPECT_EQ(side.Open("b", 1, 0, nullptr, nullptr, &handle), PCOIP_VCHAN_ERR_INVALID_STATE);
}

TEST_F(VchanSideTest, FailedAnnouncementFailsTheOpen) {
  peer.open_result = PCOIP_VCHAN_ERR_INVALID_STATE;
  // Starts at a value that is not zero, so that the check below proves Open cleared it on failure.
  // The state below starts at 9 for the same reason.
  uint32_t handle = 7;
  EXPECT_EQ(side.Open("x", 1, 0, nullptr, nullptr, &handle), PCOIP_VCHAN_ERR_INVALID_STATE);
  EXPECT_EQ(handle, 0u);
  uint32_t state = 9;
  // A name without a channel is no error: the call succeeds and reports NONE, which shows that the
  // failed open left no entry behind.
  EXPECT_EQ(side.GetStateByName("x", &state), PCOIP_VCHAN_SUCCESS);
  EXPECT_EQ(state, static_cast<uint32_t>(PCOIP_VCHAN_STATE_NONE));
}

TEST_F(VchanSideTest, StatesFollowTheOpen) {
  uint32_t handle = 0, state = 0;
  ASSERT_EQ(side.Open("s", 1, 0x2, Events::OnChannel, &events, &handle), PCOIP_VCHAN_SUCCESS);
  // Each output of GetInfo may be null when the caller does not want it.
  side.GetInfo(handle, nullptr, nullptr, &state, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(state, static_cast<uint32_t>(PCOIP_VCHAN_STATE_OPEN_SENT));
  side.OnOpenWait(handle);
  side.GetInfo(handle, nullptr, nullptr, &state, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(state, static_cast<uint32_t>(PCOIP_VCHAN_STATE_WAIT_PEER));
  side.OnOpened(handle, 5);
  char name[32];
  uint32_t cfg = 0, caps = 0;
  ASSERT_EQ(side.GetInfo(handle, name, nullptr, &state, &cfg, &caps, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "s");
  EXPECT_EQ(state, static_cast<uint32_t>(PCOIP_VCHAN_STATE_OPEN));
  EXPECT_EQ(cfg, 0x2u);
  EXPECT_EQ(caps, 5u);
  // The capability the other end gave to OnOpened travels as the first word of the opened event.
  EXPECT_EQ(events.WaitFor(1).at(0), "ch" + std::to_string(handle) + " ev0 5 0");
  EXPECT_EQ(
      side.GetInfo(handle + 100, nullptr, nullptr, &state, nullptr, nullptr, nullptr, nullptr),
      PCOIP_VCHAN_ERR_INVALID_ARG);
}

TEST_F(VchanSideTest, PartialReadsKeepTheRestAndTheOrder) {
  uint32_t h = OpenChannel("r");
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // Two arrivals of 60 and 40 bytes must read as one stream of 100; message boundaries are not
  // kept.
  ASSERT_TRUE(side.OnData(h, data.data(), 60));
  ASSERT_TRUE(side.OnData(h, data.data() + 60, 40));
  uint32_t count = 0;
  ASSERT_EQ(side.GetNumRxBytes(h, &count), 0);
  EXPECT_EQ(count, 100u);

  uint8_t buf[1000];
  uint32_t got = 0;
  // Exactly what was asked for: success.
  ASSERT_EQ(side.Recv(h, buf, 24, &got, 0), PCOIP_VCHAN_SUCCESS);
  EXPECT_EQ(got, 24u);
  // More than is waiting: the rest is read, and "nothing more for now".
  ASSERT_EQ(side.Recv(h, buf + 24, 900, &got, 0), PCOIP_VCHAN_ERR_EMPTY);
  // 24 of the 100 bytes are gone, so a request for 900 gets the other 76. The result is EMPTY
  // although bytes were copied, so a caller must look at the count and not only at the result.
  EXPECT_EQ(got, 76u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 100), data);
  EXPECT_EQ(side.Recv(h, buf, 10, &got, 0), PCOIP_VCHAN_ERR_EMPTY);
  EXPECT_EQ(got, 0u);
  // With a wait limit the same answer is a time-out.
  EXPECT_EQ(side.Recv(h, buf, 10, &got, 20), PCOIP_VCHAN_ERR_TIMEOUT);
  EXPECT_EQ(got, 0u);
  // Asking for nothing succeeds even on an empty buffer, while the same call with bytes wanted
  // answers EMPTY.
  EXPECT_EQ(side.Recv(h, buf, 0, &got, 0), PCOIP_VCHAN_SUCCESS);
  EXPECT_EQ(side.Recv(h, nullptr, 4, &got, 0), PCOIP_VCHAN_ERR_NULL_PTR);
}

// Buffers taken over from the link carry a prefix (the message's own words)
// that is never data: reads start at each buffer's offset, also when it
// arrives behind data that is still unread.
TEST_F(VchanSideTest, TakenBuffersAreReadFromTheirOffsets) {
  uint32_t h = OpenChannel("t");
  struct Piece {
    size_t prefix;
    size_t size;
  };
  // The sizes add up to 48 data bytes, numbered 1 to 48, so a prefix byte of 0xEE that slipped
  // into the data would stand out.
  const Piece pieces[] = {{4, 10}, {3, 1}, {0, 7}, {12, 30}};
  std::vector<uint8_t> expected;
  uint8_t next = 1;
  for (const Piece& piece : pieces) {
    std::vector<uint8_t> buffer(piece.prefix, 0xEE);
    for (size_t i = 0; i < piece.size; ++i) buffer.push_back(next++);
    expected.insert(expected.end(), buffer.begin() + piece.prefix, buffer.end());
    ASSERT_TRUE(side.OnData(h, std::move(buffer), piece.prefix));
  }
  // The refused buffer must add nothing, which the count that follows confirms.
  EXPECT_FALSE(side.OnData(h, std::vector<uint8_t>(2), 3));  // offset beyond the buffer
  uint32_t count = 0;
  ASSERT_EQ(side.GetNumRxBytes(h, &count), 0);
  EXPECT_EQ(count, expected.size());

  // Reads of 3 bytes cross every buffer boundary somewhere.
  std::vector<uint8_t> got_all;
  // The fourth read takes bytes 10 to 12: the last of the first buffer, the only one of the second
  // and the first of the third.
  uint8_t buf[3];
  for (;;) {
    uint32_t got = 0;
    side.Recv(h, buf, sizeof(buf), &got, 0);
    // The loop ends on the count, because a short read that still delivers bytes also returns
    // something other than success.
    if (got == 0) break;
    got_all.insert(got_all.end(), buf, buf + got);
  }
  EXPECT_EQ(got_all, expected);

  // Emptied, then refilled: the new first buffer's offset applies.
  std::vector<uint8_t> again = {0xEE, 0xEE, 42, 43};
  ASSERT_TRUE(side.OnData(h, std::move(again), 2));
  uint32_t got = 0;
  ASSERT_EQ(side.Recv(h, buf, 2, &got, 0), PCOIP_VCHAN_SUCCESS);
  EXPECT_EQ(buf[0], 42);
  EXPECT_EQ(buf[1], 43);
}

TEST_F(VchanSideTest, ConsumedBuffersComeBackAsSpares) {
  uint32_t h = OpenChannel("t");
  EXPECT_EQ(side.SpareBuffer().capacity(), 0u);  // none yet
  std::vector<uint8_t> first(4 + 1000, 7);
  // Taken before the move. Moving a vector keeps its allocation, so finding this address again in
  // the spare proves that the storage was reused and not copied.
  const uint8_t* storage = first.data();
  ASSERT_TRUE(side.OnData(h, std::move(first), 4));
  std::vector<uint8_t> buf(1000);
  uint32_t got = 0;
  // Half read: the buffer still holds unread bytes and is not handed out.
  ASSERT_EQ(side.Recv(h, buf.data(), 500, &got, 0), PCOIP_VCHAN_SUCCESS);
  EXPECT_EQ(side.SpareBuffer().capacity(), 0u);
  ASSERT_EQ(side.Recv(h, buf.data(), 500, &got, 0), PCOIP_VCHAN_SUCCESS);
  std::vector<uint8_t> spare = side.SpareBuffer();
  EXPECT_EQ(spare.size(), 1004u);  // kept as it was, for the next read to overwrite
  EXPECT_GE(spare.capacity(), 1004u);
  EXPECT_EQ(spare.data(), storage);
  EXPECT_EQ(side.SpareBuffer().capacity(), 0u);  // handed out once

  // At most about a window's worth of storage is kept, however much was
  // read through the side.
  const size_t kPiece = PCOIP_VCHAN_RX_WINDOW / 4;
  std::vector<uint8_t> all(kPiece);
  // Twelve quarters are three windows' worth. Each piece is read before the next arrives, so the
  // receive window is not exceeded, and no spare is taken in between, so only the side's own limit
  // keeps the store small.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(side.OnData(h, std::vector<uint8_t>(kPiece, 1), 0));
    ASSERT_EQ(side.Recv(h, all.data(), static_cast<uint32_t>(kPiece), &got, 0),
              PCOIP_VCHAN_SUCCESS);
  }
  size_t kept = 0;
  for (;;) {
    std::vector<uint8_t> b = side.SpareBuffer();
    // A buffer without capacity means that the store is empty, as SpareBuffer then returns a new
    // one.
    if (b.capacity() == 0) break;
    kept += b.capacity();
  }
  EXPECT_GE(kept, PCOIP_VCHAN_RX_WINDOW / 2);
  EXPECT_LE(kept, PCOIP_VCHAN_RX_WINDOW + 4096u);
}

TEST_F(VchanSideTest, SendStopsAtTheWindowAndResumesWithCredit) {
  uint32_t h = OpenChannel("w");
  std::vector<uint8_t> big(PCOIP_VCHAN_RX_WINDOW + 10, 0xAB);
  uint32_t sent = 0;
  ASSERT_EQ(side.Send(h, big.data(), static_cast<uint32_t>(big.size()), &sent, 0), 0);
  // A send larger than the window is cut, not refused: it succeeds and reports the part that went
  // out, and the caller must send the last 10 bytes again.
  EXPECT_EQ(sent, static_cast<uint32_t>(PCOIP_VCHAN_RX_WINDOW));
  // With the window used up, the wait decides the answer: FULL without one, TIMEOUT once a wait
  // has run out.
  EXPECT_EQ(side.Send(h, big.data(), 10, &sent, 0), PCOIP_VCHAN_ERR_FULL);
  EXPECT_EQ(side.Send(h, big.data(), 10, &sent, 20), PCOIP_VCHAN_ERR_TIMEOUT);
  EXPECT_EQ(sent, 0u);
  ASSERT_TRUE(side.OnCredit(h, 4));
  ASSERT_EQ(side.Send(h, big.data(), 10, &sent, 0), 0);
  EXPECT_EQ(sent, 4u);
  // A peer that returns more than it was given is broken.
  EXPECT_FALSE(side.OnCredit(h, PCOIP_VCHAN_RX_WINDOW + 1));
  // One window plus the 4 credited bytes: the sends that failed passed nothing to the peer.
  EXPECT_EQ(peer.sent.size(), PCOIP_VCHAN_RX_WINDOW + 4u);
}

TEST_F(VchanSideTest, BlockedSendWakesWhenCreditArrives) {
  uint32_t h = OpenChannel("b");
  std::vector<uint8_t> big(PCOIP_VCHAN_RX_WINDOW, 1);
  uint32_t sent = 0;
  ASSERT_EQ(side.Send(h, big.data(), static_cast<uint32_t>(big.size()), &sent, 0), 0);
  // The delay gives the send below time to start waiting. If the credit comes first, the send
  // simply finds it there, so the outcome is the same.
  std::thread credit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    side.OnCredit(h, 100);
  });
  // "No limit" waits up to the host's 100 ms at a time.
  int32_t rc;
  do {
    rc = side.Send(h, big.data(), 1000, &sent, PCOIP_VCHAN_WAIT_FOREVER);
  } while (rc == PCOIP_VCHAN_ERR_TIMEOUT);
  EXPECT_EQ(rc, 0);
  // The send returns as soon as it can pass something on: 100 of the 1000 bytes, without waiting
  // for room for the rest.
  EXPECT_EQ(sent, 100u);
  credit.join();
}

TEST_F(VchanSideTest, ReadsReturnWindowInBatches) {
  uint32_t h = OpenChannel("c");
  std::vector<uint8_t> data(PCOIP_VCHAN_RX_WINDOW / 4, 3);
  // One byte short of a quarter of the window, so that reading it all must not return any credit
  // yet.
  ASSERT_TRUE(side.OnData(h, data.data(), data.size() - 1));
  std::vector<uint8_t> buf(data.size());
  uint32_t got = 0;
  side.Recv(h, buf.data(), static_cast<uint32_t>(buf.size()), &got, 0);
  EXPECT_EQ(peer.credit, 0u);  // below one batch
  ASSERT_TRUE(side.OnData(h, data.data(), 1));
  side.Recv(h, buf.data(), 1, &got, 0);
  // The single byte completes the batch, and the credit covers all bytes read since the start, not
  // just this last read.
  EXPECT_EQ(peer.credit, PCOIP_VCHAN_RX_WINDOW / 4u);
  // The other end may not exceed the window it was given.
  std::vector<uint8_t> flood(PCOIP_VCHAN_RX_WINDOW + 1);
  // All consumed bytes have been credited, so the full window is open again and this is exactly
  // one byte too many.
  EXPECT_FALSE(side.OnData(h, flood.data(), flood.size()));
}

TEST_F(VchanSideTest, ReceiveEventIsSetOnEveryArrivalOfAnRxEventChannel) {
  char name[PCOIP_VCHAN_RX_EVENT_NAME_SIZE];
  char again[PCOIP_VCHAN_RX_EVENT_NAME_SIZE];
  EXPECT_EQ(side.GetRxEventName("r", nullptr), PCOIP_VCHAN_ERR_NULL_PTR);
  EXPECT_EQ(side.GetRxEventName("", name), PCOIP_VCHAN_ERR_INVALID_ARG);
  ASSERT_EQ(side.GetRxEventName("r", name), PCOIP_VCHAN_SUCCESS);
  ASSERT_EQ(side.GetRxEventName("r", again), PCOIP_VCHAN_SUCCESS);
  EXPECT_STREQ(name, again);
  ASSERT_EQ(side.GetRxEventName("other", again), PCOIP_VCHAN_SUCCESS);
  EXPECT_STRNE(name, again);

  // The reader opens the event by the name it was given, as another process would.
  platform::Handle event;
  ASSERT_EQ(platform::OpenNamedEvent(name, &event), platform::kErrorSuccess);
  uint32_t h = OpenChannel("r", PCOIP_VCHAN_CFG_PRIO_MED | PCOIP_VCHAN_CFG_RX_EVENT);
  // Opening the channel must not set the event; only arriving data does.
  EXPECT_EQ(platform::WaitForOne(event, 0).status, platform::WaitResult::Status::kTimeout);
  uint8_t byte = 1;
  side.OnData(h, &byte, 1);
  EXPECT_EQ(platform::WaitForOne(event, 10000).status, platform::WaitResult::Status::kSignaled);
  // The wait above reset the event, so a second signal can only come from this arrival, even
  // though the first byte is still unread.
  side.OnData(h, &byte, 1);
  EXPECT_EQ(platform::WaitForOne(event, 10000).status, platform::WaitResult::Status::kSignaled);
  // No receive-ready events on this road.
  std::string prefix = "ch" + std::to_string(h);
  EXPECT_EQ(events.Settled(side), (std::vector<std::string>{prefix + " ev0 0 0"}));

  // A channel of the name opened without the flag leaves the event alone.
  side.Close(h, 1, 0);
  // The event belongs to the name and outlives the closed channel, so the handle opened above
  // would still notice a set caused by this one.
  uint32_t plain = OpenChannel("r", PCOIP_VCHAN_CFG_PRIO_MED);
  side.OnData(plain, &byte, 1);
  events.Settled(side);
  EXPECT_EQ(platform::WaitForOne(event, 0).status, platform::WaitResult::Status::kTimeout);
  platform::CloseHandle(event);
}

TEST_F(VchanSideTest, ReceiveReadyIsRaisedOncePerRead) {
  uint32_t h = OpenChannel("e", PCOIP_VCHAN_CFG_PRIO_MED | PCOIP_VCHAN_CFG_GEN_RECV_RDY);
  uint8_t byte = 1;
  side.OnData(h, &byte, 1);
  side.OnData(h, &byte, 1);
  side.OnData(h, &byte, 1);
  std::string prefix = "ch" + std::to_string(h);
  // Three arrivals raise one event, whose second word is the number of bytes waiting when it was
  // raised.
  EXPECT_EQ(events.WaitFor(2),
            (std::vector<std::string>{prefix + " ev0 0 0", prefix + " ev4 0 1"}));
  uint32_t count = 0;
  // Asking for the count is enough to arm the next event, without reading anything. The following
  // arrival then reports all 4 unread bytes.
  side.GetNumRxBytes(h, &count);
  EXPECT_EQ(count, 3u);
  side.OnData(h, &byte, 1);
  EXPECT_EQ(events.WaitFor(3).at(2), prefix + " ev4 0 4");

  // Without CFG_GEN_RECV_RDY no such event is raised.
  Events quiet;
  uint32_t q = 0;
  ASSERT_EQ(side.Open("q", 1, PCOIP_VCHAN_CFG_PRIO_MED, Events::OnChannel, &quiet, &q), 0);
  side.OnOpened(q, 0);
  side.OnData(q, &byte, 1);
  // The close doubles as a marker: a receive-ready event for the byte before it would have been
  // queued first and would stand at index 1.
  side.OnClosed(q, PCOIP_VCHAN_CLOSE_REASON_PEER_CLOSE, 0);
  std::vector<std::string> got = quiet.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find(" ev2 "), std::string::npos);  // close pending, no ev4
}

TEST_F(VchanSideTest, PeerCloseLeavesUnreadDataReadable) {
  uint32_t h = OpenChannel("p");
  uint8_t data[5] = {1, 2, 3, 4, 5};
  side.OnData(h, data, 5);
  side.OnClosed(h, PCOIP_VCHAN_CLOSE_REASON_PEER_CLOSE, 9);
  std::string prefix = "ch" + std::to_string(h);
  // With 5 bytes unread the close is only pending: ev2 comes now, and ev3 with the same two words
  // once the data is drained.
  EXPECT_EQ(events.WaitFor(2).at(1), prefix + " ev2 1 9");
  uint32_t sent = 0, state = 0;
  EXPECT_EQ(side.Send(h, data, 1, &sent, 0), PCOIP_VCHAN_ERR_INVALID_STATE);
  side.GetInfo(h, nullptr, nullptr, &state, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(state, static_cast<uint32_t>(PCOIP_VCHAN_STATE_CLOSE_PENDING));
  uint8_t buf[8];
  uint32_t got = 0;
  // This read empties the buffer and thereby completes the close. From then on the handle is still
  // known but answers INVALID_STATE until Close frees it.
  EXPECT_EQ(side.Recv(h, buf, 8, &got, 0), PCOIP_VCHAN_ERR_EMPTY);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(events.WaitFor(3).at(2), prefix + " ev3 1 9");
  EXPECT_EQ(side.Recv(h, buf, 8, &got, 0), PCOIP_VCHAN_ERR_INVALID_STATE);
  // Closing the handle now frees it without another event or message.
  EXPECT_EQ(side.Close(h, 1, 0), 0);
  EXPECT_EQ(side.Close(h, 1, 0), PCOIP_VCHAN_ERR_INVALID_ARG);
  EXPECT_EQ(events.Settled(side).size(), 3u);
  // rfind with position 0 matches only at the start of the text, so this checks that no close
  // message went back to an end that had closed by itself.
  for (const std::string& call : peer.Calls()) EXPECT_EQ(call.rfind("close", 0), std::string::npos);
}

TEST_F(VchanSideTest, LocalCloseTellsThePeerAndEndsTheEvents) {
  uint32_t h = OpenChannel("l", PCOIP_VCHAN_CFG_GEN_RECV_RDY);
  events.WaitFor(1);
  ASSERT_EQ(side.Close(h, 1, 7), 0);
  uint8_t byte = 0;
  // The other end may have sent this before it heard of the close. False would declare the link
  // faulty, so data for a handle already gone has to be accepted.
  EXPECT_TRUE(side.OnData(h, &byte, 1));  // crossed the close: dropped
  // Waits for the closed event first; settling afterwards shows that the dropped byte raised no
  // third one.
  events.WaitFor(2);
  std::vector<std::string> got = events.Settled(side);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "ch" + std::to_string(h) + " ev3 0 7");
  EXPECT_EQ(peer.Calls().back(), "close " + std::to_string(h) + " 7");
  uint32_t count;
  EXPECT_EQ(side.GetNumRxBytes(h, &count), PCOIP_VCHAN_ERR_INVALID_ARG);
}

TEST_F(VchanSideTest, RejectAnswersTheOpener) {
  uint32_t h = 0;
  ASSERT_EQ(side.Open("j", 1, 0, Events::OnChannel, &events, &h), 0);
  side.OnRejected(h, PCOIP_VCHAN_REJECT_AUTO, 2);
  EXPECT_EQ(events.WaitFor(1).at(0), "ch" + std::to_string(h) + " ev1 2 2");
  // The name is free again; the old handle is freed silently.
  uint32_t again = 0;
  // A rejected channel no longer holds its name, unlike one still waiting for its answer, even
  // though its handle has not been closed yet.
  EXPECT_EQ(side.Open("j", 1, 0, Events::OnChannel, &events, &again), 0);
  EXPECT_EQ(side.Close(h, 1, 0), 0);
  EXPECT_EQ(events.Settled(side).size(), 1u);
}

TEST_F(VchanSideTest, OpenRejectNeedsAPendingPeerOpen) {
  EXPECT_EQ(side.OpenReject("nobody", 2), PCOIP_VCHAN_ERR_NOT_FOUND);
  side.OnPeerOpen("asked", 0);
  // Answering uses up the pending open, so the second attempt finds nothing to reject.
  EXPECT_EQ(side.OpenReject("asked", 2), PCOIP_VCHAN_SUCCESS);
  EXPECT_EQ(peer.Calls().back(), "reject asked 2");
  EXPECT_EQ(side.OpenReject("asked", 2), PCOIP_VCHAN_ERR_NOT_FOUND);
}

TEST_F(VchanSideTest, ConnectCallbacksFilterOpensByPrefix) {
  Events all, rpc;
  uint32_t a = 0, r = 0;
  // The empty prefix matches any name, so this registration hears both opens, while "RPC#" hears
  // only the second.
  ASSERT_EQ(side.RegisterConnect("", Events::OnConnect, &all, &a), 0);
  ASSERT_EQ(side.RegisterConnect("RPC#", Events::OnConnect, &rpc, &r), 0);
  EXPECT_NE(a, r);
  side.OnPeerOpen("other", 0);
  side.OnPeerOpen("RPC#tok#1", 0);
  EXPECT_EQ(all.WaitFor(2), (std::vector<std::string>{"peer-open other", "peer-open RPC#tok#1"}));
  EXPECT_EQ(rpc.WaitFor(1), (std::vector<std::string>{"peer-open RPC#tok#1"}));
  EXPECT_EQ(side.UnregisterConnect(r), 0);
  EXPECT_EQ(side.UnregisterConnect(r), PCOIP_VCHAN_ERR_INVALID_ARG);
  side.OnSession(false);
  EXPECT_EQ(all.WaitFor(3).at(2), "conn 0");
  all.WaitFor(3);
  // Still only the one open: the removed callback did not hear the session end that the other
  // registration received.
  EXPECT_EQ(rpc.Settled(side).size(), 1u);
}

TEST_F(VchanSideTest, SessionLossClosesChannelsBeforeReportingIt) {
  uint32_t cb = 0;
  // Connect and channel events go to the same list here, which makes their order relative to each
  // other visible.
  ASSERT_EQ(side.RegisterConnect("", Events::OnConnect, &events, &cb), 0);
  uint32_t h = OpenChannel("x");
  side.OnPeerOpen("pending", 0);
  side.OnSession(false);
  std::string prefix = "ch" + std::to_string(h);
  // The first word of ev3 tells why the channel ended: 2 for the lost session, against 1 after a
  // close by the peer and 0 after a local one.
  EXPECT_EQ(events.WaitFor(4), (std::vector<std::string>{prefix + " ev0 0 0", "peer-open pending",
                                                         prefix + " ev3 2 0", "conn 0"}));
  EXPECT_EQ(side.GetConnectState(), 0);
  side.OnSession(true);
  EXPECT_EQ(side.OpenReject("pending", 2), PCOIP_VCHAN_ERR_NOT_FOUND);  // forgotten
  EXPECT_EQ(events.WaitFor(5).at(4), "conn 1");
}

TEST_F(VchanSideTest, ShutdownReleasesBlockedCalls) {
  uint32_t h = OpenChannel("z");
  std::thread reader([&] {
    uint8_t buf[4];
    uint32_t got = 0;
    EXPECT_EQ(side.Recv(h, buf, 4, &got, PCOIP_VCHAN_WAIT_FOREVER),
              PCOIP_VCHAN_ERR_NOT_INITIALIZED);
  });
  // Lets the reader get into its wait. Should it start later than that, it still gets the same
  // answer, since entries called after Shutdown return it too.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  side.Shutdown();
  reader.join();
  uint32_t handle = 0;
  EXPECT_EQ(side.Open("y", 1, 0, nullptr, nullptr, &handle), PCOIP_VCHAN_ERR_NOT_INITIALIZED);
}

TEST_F(VchanSideTest, DetachReleasesACallbackBlockedInSend) {
  uint32_t h = OpenChannel("d", PCOIP_VCHAN_CFG_GEN_RECV_RDY);
  std::vector<uint8_t> big(PCOIP_VCHAN_RX_WINDOW, 1);
  uint32_t sent = 0;
  // Uses up the whole window, so that the send made in the callback has to wait.
  ASSERT_EQ(side.Send(h, big.data(), static_cast<uint32_t>(big.size()), &sent, 0), 0);
  // A plugin that answers from its callback and finds the window closed.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  int32_t result = 0;
  side.Post([&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      entered = true;
    }
    cv.notify_all();
    uint32_t n = 0;
    do {
      // Each wait ends after at most kMaxSendWaitMs, so the callback keeps trying on a time-out
      // and leaves the loop only with another result.
      result = side.Send(h, big.data(), 1, &n, PCOIP_VCHAN_WAIT_FOREVER);
    } while (result == PCOIP_VCHAN_ERR_TIMEOUT);
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Detaching before the callback has started would not exercise the release of a running one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  side.DetachCallbacks();  // returns only after the callback finished
  // Read without a lock: the callback has finished by now, and with it the use of the locals it
  // captured by reference.
  EXPECT_EQ(result, PCOIP_VCHAN_ERR_NOT_INITIALIZED);
}

TEST_F(VchanSideTest, SendWithoutLimitWaitsTheHostsOwnTime) {
  uint32_t h = OpenChannel("w");
  std::vector<uint8_t> big(PCOIP_VCHAN_RX_WINDOW, 1);
  uint32_t sent = 0;
  ASSERT_EQ(side.Send(h, big.data(), static_cast<uint32_t>(big.size()), &sent, 0), 0);
  // The window stays closed: the channel core's "no limit" comes back.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(side.Send(h, big.data(), 1, &sent, PCOIP_VCHAN_WAIT_FOREVER), PCOIP_VCHAN_ERR_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound allows 5 ms for timer inaccuracy, so 95 ms is enough; the upper bound is wide
  // for slow machines and only rules out a wait that is really unlimited.
  EXPECT_GE(waited, std::chrono::milliseconds(kMaxSendWaitMs - 5));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(sent, 0u);
}

}  // namespace
}  // namespace kyx::pcoip
