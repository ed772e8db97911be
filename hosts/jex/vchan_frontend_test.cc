// The vchan front end over this process's JEX library, against jex-client
// hosting the test plugin (which accepts "echo*" channels and echoes them,
// and rejects every other name).
#include "hosts/jex/vchan_frontend.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hosts/jex/jex_api.h"
#include "hosts/pcoip/testdata/child_process.h"

namespace kyx::jex {
namespace {

using pcoip::testing::ChildProcess;
using namespace std::chrono_literals;

// Every event the table's callbacks delivered, as text.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
    cv.notify_all();
  }
  // Nothing is ever removed from events, so an event that arrived before the call satisfies it at
  // once. The predicate also covers spurious wake-ups.
  bool Wait(const std::string& e, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] {
      for (const std::string& x : events) {
        if (x == e) return true;
      }
      return false;
    });
  }
};

// The context is the Heard passed at registration. The data is read as a state word for the
// connection event alone, and a state other than connected is noted as "disconnected".
void OnConnect(void* context, uint32_t, int32_t event, void* data) {
  auto* heard = static_cast<Heard*>(context);
  if (event == PCOIP_VCHAN_CONNECT_EVENT_CONN) {
    heard->Add(*static_cast<uint32_t*>(data) == PCOIP_VCHAN_CONN_STATE_CONNECTED ? "connected"
                                                                                 : "disconnected");
  }
}

// Runs on a thread other than the test's, so it just notes what came and leaves the judging to
// Wait. The close reason goes into the text, which lets a test tell a lost connection from another
// kind of close.
void OnEvent(void* context, uint32_t, int32_t event, void* data) {
  auto* heard = static_cast<Heard*>(context);
  switch (event) {
    case PCOIP_VCHAN_EVENT_OPENED:
      heard->Add("opened");
      break;
    case PCOIP_VCHAN_EVENT_OPEN_REJECTED:
      heard->Add("rejected");
      break;
    case PCOIP_VCHAN_EVENT_CLOSED:
      heard->Add("closed reason=" +
                 std::to_string(static_cast<pcoip_vchan_close_event_t*>(data)->reason));
      break;
    default:
      break;
  }
}

class VchanFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kyx_jex_frontend_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Set before the child starts, because a process receives its environment at launch and a
    // later change here would not reach it.
    setenv("KYX_JEX_SESSION_DIR", folder_.c_str(), 1);
    unsetenv("KYX_JEX_FLURN_SESSION");
    client_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{JEX_CLIENT, "--service", JEX_TEST_PLUGIN, "--flurn", "3"});
    ASSERT_TRUE(client_->WaitLine("jex-client: ready flurn=3")) << client_->Transcript();
    JexApiTable api{};
    api.size = JEX_API_TABLE_SIZE;
    JexIntfVersion version{2, 0};
    ASSERT_EQ(JEX_Init(&version, 0, &api), JEX_STATUS_OK);
    frontEnd_ = std::make_shared<VchanFrontEnd>(api);
    // The C entries carry no context and look up the current front end, so it has to be set before
    // the first call through table_.
    VchanFrontEnd::SetCurrent(frontEnd_);
    ASSERT_TRUE(frontEnd_->Start());
    VchanFrontEnd::FillTable(&table_);
    ASSERT_EQ(table_.register_connect_cback(0, "echo", OnConnect, &session_, &connectHandle_), 0);
    // The session may have come up before the registration (as the service
    // does, ask the state rather than wait for the event).
    auto end = std::chrono::steady_clock::now() + 30s;
    // Ends on success or after 30 s; the assertion below tells the two apart.
    while (table_.get_connect_state(0) != 1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(table_.get_connect_state(0), 1);
  }
  void TearDown() override {
    // The front end is made right after JEX_Init succeeds, so a null pointer here means SetUp
    // stopped earlier and there is no library to shut down.
    if (frontEnd_) {
      table_.unregister_connect_cback(0, connectHandle_);
      // The listener has to be closed while the library is still initialised, hence Stop before
      // JEX_Uninit.
      frontEnd_->Stop();
      JEX_Uninit();
      VchanFrontEnd::SetCurrent(nullptr);
      // Members are destroyed in reverse order of declaration, so without this reset the Heard
      // objects would go before the front end that was given their addresses.
      frontEnd_.reset();
    }
    client_.reset();
    unsetenv("KYX_JEX_SESSION_DIR");
    std::string command = "rm -rf '" + folder_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << folder_;
  }

  std::string folder_;
  std::unique_ptr<ChildProcess> client_;
  std::shared_ptr<VchanFrontEnd> frontEnd_;
  pcoip_vchan_interface_ex_t table_{};
  // What the callbacks tell; they outlive the front end's callback thread.
  Heard session_;
  Heard channel_;
  Heard refused_;
  uint32_t connectHandle_ = 0;
};

// Sending more than one window can finish only if consumed bytes are credited back to the sender,
// so this covers flow control as well as content.
TEST_F(VchanFrontEndTest, AnOpenedChannelCarriesMoreThanTheWindowBothWays) {
  uint32_t handle = 0;
  // A zero result means that the open was issued; the peer's answer arrives later through OnEvent.
  ASSERT_EQ(table_.open(0, "echo-1", 0, 0, 0, OnEvent, &channel_, &handle), 0);
  ASSERT_TRUE(channel_.Wait("opened"));
  // Four windows of random bytes, read back while they are still sent.
  std::vector<uint8_t> out(4u * JEX_RECV_WINDOW);
  // A fixed seed gives the same bytes on every run, so a mismatch can be repeated.
  std::mt19937 random(7);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> in;
  // Reading has to run beside sending: unread echoes fill the receive window and would in the end
  // stall the send loop. The thread alone touches in until the join.
  std::thread reader([&] {
    std::vector<uint8_t> buf(70000);
    auto end = std::chrono::steady_clock::now() + 30s;
    while (in.size() < out.size() && std::chrono::steady_clock::now() < end) {
      // Reset on every pass, so a recv that delivers nothing appends nothing and the loop simply
      // tries again until its deadline.
      uint32_t got = 0;
      table_.recv(0, handle, buf.data(), static_cast<uint32_t>(buf.size()), &got, 100);
      in.insert(in.end(), buf.begin(), buf.begin() + got);
    }
  });
  size_t sent = 0;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (sent < out.size() && std::chrono::steady_clock::now() < end) {
    uint32_t n = 0;
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(out.size() - sent, 100000));
    table_.send(0, handle, out.data() + sent, chunk, &n, 100);
    // A send may take part of the chunk. If 60000 of 100000 bytes are taken, the next pass starts
    // 60000 further on.
    sent += n;
  }
  reader.join();
  EXPECT_EQ(sent, out.size());
  // Compared as a plain bool so that a failure prints the two sizes and not the vectors' contents.
  EXPECT_TRUE(in == out) << in.size() << " of " << out.size() << " bytes came back";
  EXPECT_EQ(table_.close(0, handle, 1, 0), 0);
}

TEST_F(VchanFrontEndTest, ARefusedOpenIsRejectedAndALostSessionClosesWithConnLost) {
  uint32_t handle = 0;
  // The open itself succeeds even for a name the plugin refuses; the refusal comes as an event. It
  // has its own Heard, so it cannot mix with the events of the next channel.
  ASSERT_EQ(table_.open(0, "other", 0, 0, 0, OnEvent, &refused_, &handle), 0);
  EXPECT_TRUE(refused_.Wait("rejected"));

  ASSERT_EQ(table_.open(0, "echo-2", 0, 0, 0, OnEvent, &channel_, &handle), 0);
  ASSERT_TRUE(channel_.Wait("opened"));
  client_->WriteLine("disconnect");
  EXPECT_TRUE(channel_.Wait("closed reason=" + std::to_string(PCOIP_VCHAN_CLOSE_REASON_CONN_LOST)));
  EXPECT_TRUE(session_.Wait("disconnected"));
  // Checked after the disconnect event has been heard, since the loss reaches this process
  // asynchronously.
  EXPECT_EQ(table_.get_connect_state(0), 0);
  client_->WriteLine("connect");
  EXPECT_TRUE(session_.Wait("connected"));
}

}  // namespace
}  // namespace kyx::jex
