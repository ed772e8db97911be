// The vchan tables over JEX (backends/jex_vchan_table.h) through their slots:
// this process is the display client's side on kyx_jex_client_host's table,
// built with the session-less builder; a child agent on libkyxjex.so is the
// peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/jex_vchan_manager.h"
#include "backends/jex_vchan_table.h"
#include "channel/vchan_interface.h"
#include "hosts/jex/client_host.h"
#include "hosts/pcoip/testdata/child_process.h"
#include "tests/support/core_events.h"

namespace kyx {
namespace {

using pcoip::testing::ChildProcess;
using Core = testing::CoreEvents;

// A completion object that counts its end.
class Completion : public RCObject {
 public:
  explicit Completion(std::atomic<int>* ended) : ended_(ended) {}
  ~Completion() override { ++*ended_; }

 private:
  std::atomic<int>* ended_;
};

uint32_t HostApi(void*, JexApiTable* table) {
  return jex::JexClientHost::GetApi(nullptr, reinterpret_cast<::JexApiTable*>(table));
}
uint32_t FailingApi(void*, JexApiTable*) {
  return 5;
}

bool SamplePlugins(const char* name) {
  return std::strncmp(name, "RPC#Sample#", 11) == 0;
}

template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Waits for each of `lines`, in any order: the agent's command thread
// writes a call's return and its library thread the completion, so either
// may come first (a line read while waiting for another is in the
// transcript).
bool WaitLines(ChildProcess& agent, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (agent.Transcript().find(line) == std::string::npos && !agent.WaitLine(line)) return false;
  }
  return true;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jex-table-XXXXXX";
    folder_ = mkdtemp(tmpl);
    setenv("KYX_JEX_SESSION_DIR", folder_.c_str(), 1);
    unsetenv("KYX_JEX_FLURN_SESSION");
    jex::JexClientHost::Options options;
    options.flurn_session = 3;
    options.have_args = true;
    options.plugin_args = "VChan.Sample.args=on;EnableFIPSMode=FALSE";
    host_ = std::make_unique<jex::JexClientHost>(options);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    vc_ = jex_vchan_get_interface(nullptr, HostApi);
    ASSERT_NE(vc_, nullptr);
    JexVchanManager::SetPluginLookup(SamplePlugins);
    host_->ConnectSession();
  }
  void TearDown() override {
    // The adapter's objects are process-wide: none may outlive its host.
    if (wildcard_ != 0) vc_->unregister_connect_cback(wildcard_);
    for (uint32_t listener : listeners_) vc_->unregister_connect_cback(listener);
    host_->Stop();
    std::string cmd = "rm -rf '" + folder_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  ChildProcess Agent() {
    ChildProcess agent({JEX_TEST_AGENT});
    EXPECT_TRUE(agent.WaitLine("agent: init rc=0")) << agent.Transcript();
    agent.WriteLine("listen unused pend");
    EXPECT_TRUE(agent.WaitLine("agent: connect unused session=3")) << agent.Transcript();
    return agent;
  }
  // The agent opens name; the core accepts it through the table.
  uint32_t Accept(ChildProcess& agent, const std::string& name) {
    if (wildcard_ == 0) {
      EXPECT_EQ(vc_->register_connect_cback("", Core::OnConnect, &core_, &wildcard_), 0);
    }
    agent.WriteLine("open " + name + " hold");
    EXPECT_TRUE(core_.Wait("peer-open " + name)) << core_.Text();
    uint32_t handle = 0;
    EXPECT_EQ(vc_->open(name.c_str(), 0, 0, 0, Core::OnChannel, &core_, &handle), 0);
    EXPECT_TRUE(agent.WaitLine("agent: open " + name + " status=0")) << agent.Transcript();
    return handle;
  }
  // The core opens name toward an agent that listens for it with mode.
  uint32_t OpenTo(ChildProcess& agent, const std::string& name, const std::string& mode) {
    agent.WriteLine("listen " + name + " " + mode);
    EXPECT_TRUE(agent.WaitLine("agent: connect " + name + " session=3")) << agent.Transcript();
    if (name.compare(0, 5, "RPC##") != 0) {
      // A creator opens on its listener's connection, as the core does.
      uint32_t listener = 0;
      EXPECT_EQ(vc_->register_connect_cback(name.c_str(), Core::OnConnect, &core_, &listener), 0);
      listeners_.push_back(listener);
      EXPECT_TRUE(Eventually([&] {
        auto object = JexVchanManager::FindChannelByHandle(listener);
        return object && object->connection.load() != nullptr;
      }));
    }
    std::string open_name = name.compare(0, 5, "RPC##") == 0 ? name.substr(5) : name;
    uint32_t handle = 0;
    EXPECT_EQ(vc_->open(open_name.c_str(), 0, 0, 0, Core::OnChannel, &core_, &handle), 0);
    return handle;
  }
  uint32_t State(uint32_t handle) {
    uint32_t state = 99;
    EXPECT_EQ(vc_->get_info(handle, nullptr, nullptr, &state, nullptr, nullptr, nullptr, nullptr),
              0);
    return state;
  }

  std::string folder_;
  std::unique_ptr<jex::JexClientHost> host_;
  VChanInterface* vc_ = nullptr;
  Core core_;
  uint32_t wildcard_ = 0;
  std::vector<uint32_t> listeners_;
};

TEST_F(TableTest, BuildersFillTheSlotsOrChangeNothing) {
  JexApiTable* before = JexApi();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->size, kJexApiTableSize);
  EXPECT_NE(before->CreateListener, nullptr);
  // A refusing get-API: null, the process's table and vchan table stay.
  EXPECT_EQ(jex_vchan_get_interface(nullptr, FailingApi), nullptr);
  EXPECT_EQ(jex_vchan_get_interface(nullptr, nullptr), nullptr);
  EXPECT_EQ(JexApi(), before);
  EXPECT_NE(vc_->open, nullptr);
  // The session-less table.
  EXPECT_EQ(vc_->version, 1u);
  const void* null_slots[] = {reinterpret_cast<void*>(vc_->send_dgram),
                              reinterpret_cast<void*>(vc_->recv_dgram),
                              reinterpret_cast<void*>(vc_->get_num_rx_dgrams),
                              reinterpret_cast<void*>(vc_->get_max_dgram_size),
                              reinterpret_cast<void*>(vc_->log_msg),
                              reinterpret_cast<void*>(vc_->get_rx_event_name)};
  for (const void* slot : null_slots) EXPECT_EQ(slot, nullptr);
  for (void* slot : vc_->reserved) EXPECT_EQ(slot, nullptr);
  EXPECT_NE(vc_->get_state_by_name, nullptr);
  using StateByName = int32_t (*)(const char*, void*, void*);
  EXPECT_EQ(reinterpret_cast<StateByName>(vc_->get_state_by_name)("RPC#Sample", nullptr, nullptr),
            vchan::kNotSupported);
  // The session-aware table over the same library.
  VChanInterfaceEx* ex = jex_vchan_get_interface_ex(
      0, nullptr, [](JexIntfVersion*, JexApiTable* table) { return HostApi(nullptr, table); });
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->zero[0], 0u);
  EXPECT_EQ(ex->zero[1], 0u);
  EXPECT_NE(ex->register_connect_cback, nullptr);
  EXPECT_EQ(ex->send_dgram, nullptr);
  EXPECT_EQ(ex->get_rx_event_name, nullptr);
  using StateByNameEx = int32_t (*)(uint32_t, const char*, void*, void*);
  EXPECT_EQ(reinterpret_cast<StateByNameEx>(ex->get_state_by_name)(4, "x", nullptr, nullptr),
            vchan::kNotSupported);
}

TEST_F(TableTest, RegistrationAndAnswersForUnknownHandles) {
  // An empty name registers the wildcard listener; a null out handle fails.
  uint32_t handle = 0;
  ASSERT_EQ(vc_->register_connect_cback("", Core::OnConnect, &core_, &handle), 0);
  auto object = JexVchanManager::FindChannelByHandle(handle);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->name, "RPC#*");
  object.reset();
  EXPECT_TRUE(core_.Wait("conn 1")) << core_.Text();
  EXPECT_EQ(vc_->register_connect_cback("RPC#Sample", Core::OnConnect, &core_, nullptr),
            vchan::kNullPtr);
  uint32_t refused = 0;
  EXPECT_EQ(vc_->register_connect_cback("foo", Core::OnConnect, &core_, &refused), vchan::kNullPtr);
  // Unknown handles.
  uint32_t out[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(vc_->get_info(0xABCDu, nullptr, nullptr, &out[0], &out[1], &out[2], &out[3], &out[4]),
            0);
  for (uint32_t v : out) EXPECT_EQ(v, 0u);
  // A listener is no channel either.
  EXPECT_EQ(State(handle), 0u);
  uint32_t count = 7;
  EXPECT_EQ(vc_->get_num_rx_bytes(0xABCDu, &count), 0);
  EXPECT_EQ(count, 0u);
  uint8_t buf[4];
  uint32_t got = 0;
  EXPECT_EQ(vc_->recv(0xABCDu, buf, sizeof(buf), &got, 0), vchan::kFailure);
  EXPECT_EQ(vc_->close(0xABCDu, 1, 0), vchan::kFailure);
  EXPECT_EQ(vc_->open_reject("RPC#Sample#none", 0), vchan::kFailure);
  EXPECT_EQ(vc_->unregister_connect_cback(0xABCDu), vchan::kInvalidArg);
  // A send on a dead handle fails and leaves the count alone.
  uint32_t sent = 77;
  EXPECT_EQ(vc_->send(0xABCDu, buf, sizeof(buf), &sent, 0), vchan::kFailure);
  EXPECT_EQ(sent, 77u);
  EXPECT_EQ(vc_->get_connect_state(), 1);
  EXPECT_EQ(vc_->unregister_connect_cback(handle), 0);
  EXPECT_EQ(vc_->get_connect_state(), 0);
}

// A registrant whose first connect event stays in its callback for a while
// (the window in which its owner may unregister and destroy it), or
// unregisters from inside it.
struct SlowRegistrant {
  VChanInterface* vc = nullptr;
  bool unregisterInside = false;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool inside = false;
  bool unregistered = false;
  std::thread::id thread;

  static void OnConnect(void* context, uint32_t handle, int32_t, void*) {
    auto* self = static_cast<SlowRegistrant*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      if (self->entered) return;
      self->entered = self->inside = true;
      self->thread = std::this_thread::get_id();
    }
    self->cv.notify_all();
    if (self->unregisterInside) {
      bool ok = self->vc->unregister_connect_cback(handle) == 0;
      std::lock_guard<std::mutex> lock(self->mu);
      self->unregistered = ok;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::lock_guard<std::mutex> lock(self->mu);
    self->inside = false;
    self->cv.notify_all();
  }
};

TEST_F(TableTest, UnregisteringWaitsForAConnectEventUnderWay) {
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "unregistered from its callback" : "unregistered by its owner");
    SlowRegistrant registrant;
    registrant.vc = vc_;
    registrant.unregisterInside = inside;
    uint32_t handle = 0;
    ASSERT_EQ(vc_->register_connect_cback("", SlowRegistrant::OnConnect, &registrant, &handle), 0);
    std::unique_lock<std::mutex> lock(registrant.mu);
    // The session is up: the library reports it connected on its own thread.
    ASSERT_TRUE(
        registrant.cv.wait_for(lock, std::chrono::seconds(10), [&] { return registrant.entered; }));
    EXPECT_NE(registrant.thread, std::this_thread::get_id());
    if (inside) {
      // Unregistering inside its own callback does not wait for itself.
      EXPECT_TRUE(registrant.cv.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return !registrant.inside; }));
      EXPECT_TRUE(registrant.unregistered);
    } else {
      lock.unlock();
      EXPECT_EQ(vc_->unregister_connect_cback(handle), 0);
      lock.lock();
      // The owner may destroy the registrant now: its callback has returned.
      EXPECT_FALSE(registrant.inside);
      registrant.cv.wait(lock, [&] { return !registrant.inside; });
    }
    EXPECT_EQ(JexVchanManager::FindChannelByHandle(handle), nullptr);
  }
}

TEST_F(TableTest, ReceivedBytesAreCountedAndReadAcrossBuffers) {
  ChildProcess agent = Agent();
  host_->SetSplit(7);
  uint32_t h = Accept(agent, "RPC#Sample#rx");
  EXPECT_EQ(State(h), vchan::kHandleStateOpen);
  // Nothing queued: the frame layer waits (empty, not a failure).
  uint8_t buf[64];
  uint32_t got = 5;
  EXPECT_EQ(vc_->recv(h, buf, sizeof(buf), &got, 0), vchan::kEmpty);
  EXPECT_EQ(got, 0u);
  // 40 bytes arrive in buffers of at most 7: every queued byte counts and
  // one read takes them all, in order.
  agent.WriteLine("send RPC#Sample#rx 40");
  ASSERT_TRUE(WaitLines(agent, {"agent: send RPC#Sample#rx rc=0", "agent: sent bytes=40 status=0"}))
      << agent.Transcript();
  uint32_t count = 0;
  ASSERT_TRUE(Eventually([&] {
    vc_->get_num_rx_bytes(h, &count);
    return count == 40;
  })) << count;
  ASSERT_EQ(vc_->recv(h, buf, 10, &got, 0), 0);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(vc_->get_num_rx_bytes(h, &count), 0);
  EXPECT_EQ(count, 30u);
  ASSERT_EQ(vc_->recv(h, buf + 10, sizeof(buf) - 10, &got, 0), 0);
  EXPECT_EQ(got, 30u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(buf[i], static_cast<uint8_t>(i * 7 + 3)) << i;
  uint32_t info[5] = {};
  vc_->get_info(h, nullptr, nullptr, &info[0], &info[1], &info[2], &info[3], &info[4]);
  EXPECT_EQ(info[4], 40u);  // bytes received
  EXPECT_EQ(vc_->recv(h, buf, sizeof(buf), &got, 0), vchan::kEmpty);
  // Every buffer went back to the library: more than the window flows.
  host_->SetSplit(0);
  agent.WriteLine("send RPC#Sample#rx 1500000");
  std::vector<uint8_t> big(1 << 16);
  uint64_t total = 0;
  ASSERT_TRUE(Eventually([&] {
    while (vc_->recv(h, big.data(), static_cast<uint32_t>(big.size()), &got, 0) == 0) total += got;
    return total == 1500000;
  })) << total;
  ASSERT_TRUE(agent.WaitLine("agent: sent bytes=1500000 status=0")) << agent.Transcript();
  // Closed by the peer: reported as close-pending.
  agent.WriteLine("close RPC#Sample#rx");
  ASSERT_TRUE(core_.WaitOn("event 3", h)) << core_.Text();
  ASSERT_TRUE(Eventually([&] { return State(h) == vchan::kHandleStateClosePending; }));
  EXPECT_EQ(vc_->close(h, 1, 0), 0);
  EXPECT_EQ(vc_->recv(h, buf, sizeof(buf), &got, 0), vchan::kFailure);
}

TEST_F(TableTest, NonBlockingSendsHoldTheirCompletionUntilTheLibraryIsDone) {
  ChildProcess agent = Agent();
  uint32_t h = Accept(agent, "RPC#Sample#nb");
  // Completions held past the send's return, released once each.
  host_->SetCompletionDelay(50);
  std::atomic<int> ended{0};
  std::vector<uint8_t> data(1000, 0x5A);
  PCoIPVChanAPI record;
  PCoIPVChanAPI::Reset(&record);
  constexpr int kSends = 20;
  for (int i = 0; i < kSends; ++i) {
    uint32_t sent = 0;
    ASSERT_EQ(jex_vchan_nb_send(&record, h, data.data(), static_cast<uint32_t>(data.size()),
                                RCPtr<RCObject>(new Completion(&ended)), &sent, 0),
              0);
    EXPECT_EQ(sent, data.size());
  }
  EXPECT_LT(ended.load(), kSends);  // the library still holds some
  ASSERT_TRUE(Eventually([&] { return ended.load() == kSends; })) << ended.load();
  // The blocking slot returns once the library is done with the bytes.
  uint32_t sent = 0;
  ASSERT_EQ(vc_->send(h, data.data(), 10, &sent, 0), 0);
  EXPECT_EQ(sent, 10u);
  ASSERT_TRUE(agent.WaitLine("agent: held RPC#Sample#nb total=20010")) << agent.Transcript();
  // A removed handle: failure, count untouched, the completion released.
  ASSERT_EQ(vc_->close(h, 1, 0), 0);
  ASSERT_TRUE(Eventually([&] { return JexVchanManager::FindChannelByHandle(h) == nullptr; }));
  uint32_t untouched = 5;
  EXPECT_EQ(jex_vchan_nb_send(&record, h, data.data(), 10, RCPtr<RCObject>(new Completion(&ended)),
                              &untouched, 0),
            vchan::kFailure);
  EXPECT_EQ(untouched, 5u);
  EXPECT_EQ(ended.load(), kSends + 1);
}

TEST_F(TableTest, OnlySideChannelsSendBeforeTheyAreOpen) {
  ChildProcess agent = Agent();
  struct Case {
    std::string name;  // as the core names it
    std::string agent_name;
    bool sends_in_state_2;
  } cases[] = {
      {"RPC#Sample#creator", "RPC#Sample#creator", false},
      {"sidechan", "RPC##sidechan", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t h = OpenTo(agent, c.agent_name, "hold");
    (void)c.name;
    ASSERT_TRUE(agent.WaitLine("agent: open " + c.agent_name + " status=0")) << agent.Transcript();
    ASSERT_TRUE(Eventually([&] { return State(h) == vchan::kHandleStateOpen; }));
    // The adapter's own state says opening, the library's channel is open.
    auto object = JexVchanManager::FindChannelByHandle(h);
    ASSERT_NE(object, nullptr);
    static_cast<JexRegularChannel*>(object.get())->state = kJexStateOpening;
    uint8_t bytes[3] = {1, 2, 3};
    uint32_t sent = 0;
    EXPECT_EQ(vc_->send(h, bytes, sizeof(bytes), &sent, 0),
              c.sends_in_state_2 ? 0 : vchan::kFailure);
    EXPECT_EQ(sent, c.sends_in_state_2 ? 3u : 0u);
    static_cast<JexRegularChannel*>(object.get())->state = kJexStateOpen;
    ASSERT_EQ(vc_->send(h, bytes, 1, &sent, 0), 0);
    // What the agent got: 1 byte, plus 3 before it when side.
    ASSERT_TRUE(agent.WaitLine("agent: held " + c.agent_name +
                               " total=" + std::to_string(c.sends_in_state_2 ? 4 : 1)))
        << agent.Transcript();
    object.reset();
    EXPECT_EQ(vc_->close(h, 1, 0), 0);
  }
}

TEST_F(TableTest, DirectQueries) {
  // Plugin arguments: the display client's text, terminated.
  auto args = GetKyxPluginArgs();
  ASSERT_NE(args, nullptr);
  EXPECT_STREQ(args.get(), "VChan.Sample.args=on;EnableFIPSMode=FALSE");
  // RUVO: the session's listener, texts within their fields.
  AuxFlowInfo info{};
  ASSERT_TRUE(GetFlurnRuvoListener(&info));
  EXPECT_STREQ(info.destination, "127.0.0.1");
  EXPECT_EQ(info.port, 9429);
  EXPECT_EQ(info.keySize, 32u);
  EXPECT_STREQ(info.algorithm, "sha256");
  EXPECT_FALSE(GetFlurnRuvoListener(nullptr));
  // Serialized ids.
  EXPECT_TRUE(CompareSerializedIdToJexSessionId(3, host_->serialized_id().c_str()));
  EXPECT_FALSE(CompareSerializedIdToJexSessionId(3, "0123"));
  EXPECT_FALSE(CompareSerializedIdToJexSessionId(0, nullptr));
}

// A library table whose queries answer what the test says.
struct FakeQuery {
  static inline AuxFlowInfo aux{};
  static inline std::string args;
  static int32_t Query(uint32_t type, uint64_t, const void*, uint32_t, void* buffer,
                       uint32_t* size) {
    if (type == 7) {
      std::memcpy(buffer, &aux, sizeof(aux));
      return 0;
    }
    if (type == 4) {
      if (buffer != nullptr) std::memcpy(buffer, args.data(), std::min<size_t>(*size, args.size()));
      *size = static_cast<uint32_t>(args.size());
      return args.empty() ? 3 : 0;
    }
    return 1;
  }
};

TEST(JexDirectQueries, LibraryAnswersAreBounded) {
  JexApiTable* saved = JexApi();
  JexApiTable fake{};
  fake.QueryInfo = FakeQuery::Query;
  SetJexApi(&fake);
  // Unterminated texts are cut within their fields.
  std::memset(&FakeQuery::aux, 'A', sizeof(FakeQuery::aux));
  FakeQuery::aux.keySize = 64;
  AuxFlowInfo info{};
  ASSERT_TRUE(GetFlurnRuvoListener(&info));
  EXPECT_EQ(strnlen(info.destination, sizeof(info.destination)), sizeof(info.destination) - 1);
  EXPECT_EQ(strnlen(info.algorithm, sizeof(info.algorithm)), sizeof(info.algorithm) - 1);
  // A key larger than its field is refused.
  FakeQuery::aux.keySize = 65;
  EXPECT_FALSE(GetFlurnRuvoListener(&info));
  // Plugin arguments without a terminating zero get one.
  FakeQuery::args = "a=b";
  auto args = GetKyxPluginArgs();
  ASSERT_NE(args, nullptr);
  EXPECT_STREQ(args.get(), "a=b");
  FakeQuery::args.clear();
  EXPECT_EQ(GetKyxPluginArgs(), nullptr);
  // Without a table: nothing.
  SetJexApi(nullptr);
  EXPECT_EQ(GetKyxPluginArgs(), nullptr);
  EXPECT_FALSE(GetFlurnRuvoListener(&info));
  EXPECT_FALSE(CompareSerializedIdToJexSessionId(1, "x"));
  SetJexApi(saved);
}

}  // namespace
}  // namespace kyx
