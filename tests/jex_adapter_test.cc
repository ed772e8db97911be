// The JEX adapter (backends/jex_vchan_manager.h) through its manager API:
// this process is the display client's side on kyx_jex_client_host's table,
// a child agent on libkyxjex.so is the peer.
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

#include "backends/jex_api_table.h"
#include "backends/jex_vchan_manager.h"
#include "channel/vchan_interface.h"
#include "hosts/jex/client_host.h"
#include "hosts/pcoip/testdata/child_process.h"
#include "tests/support/core_events.h"

namespace kyx {
namespace {

using pcoip::testing::ChildProcess;

// What the core heard; a receive-ready event is read out at once, as the
// core does, unless read_on_ready is off.
class Core : public testing::CoreEvents {
 public:
  static void OnChannel(void* context, uint32_t handle, int32_t event, void* data) {
    auto* self = static_cast<Core*>(context);
    if (event == vchan::kEventRecvRdy && self->read_on_ready) {
      self->Drain(handle);
      return;
    }
    CoreEvents::OnChannel(context, handle, event, data);
  }
  // Reads everything queued, in small pieces, as the core does from
  // inside the receive-ready event.
  void Drain(uint32_t handle) {
    ++ready_events;
    auto object = JexVchanManager::FindChannelByHandle(handle);
    if (!object || object->GetType() == kJexListener) return;
    auto* channel = static_cast<JexRegularChannel*>(object.get());
    uint8_t buf[5];
    uint32_t got = 0;
    while (channel->ReadData(buf, sizeof(buf), &got) && got > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      received.insert(received.end(), buf, buf + got);
      cv_.notify_all();
    }
  }
  bool WaitReceived(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return received.size() >= n; });
  }

  std::atomic<bool> read_on_ready{true};
  std::atomic<int> ready_events{0};
  std::vector<uint8_t> received;
};

std::atomic<int> gSleeps{0};
void CountingSleep(uint32_t) {
  ++gSleeps;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool SamplePlugins(const char* name) {
  return std::strncmp(name, "RPC#Sample#", 11) == 0;
}

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jex-adapter-XXXXXX";
    folder_ = mkdtemp(tmpl);
    setenv("KYX_JEX_SESSION_DIR", folder_.c_str(), 1);
    unsetenv("KYX_JEX_FLURN_SESSION");
    jex::JexClientHost::Options options;
    options.flurn_session = 4;
    host_ = std::make_unique<jex::JexClientHost>(options);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    ::JexApiTable table;
    std::memset(&table, 0, sizeof(table));
    table.size = JEX_API_TABLE_SIZE;
    ASSERT_EQ(jex::JexClientHost::GetApi(nullptr, &table), 0u);
    static_assert(sizeof(table) == sizeof(api_));
    std::memcpy(&api_, &table, sizeof(api_));
    SetJexApi(&api_);
    JexVchanManager::SetPluginLookup(SamplePlugins);
    JexVchanManager::SetCloseSleep(CountingSleep);
    host_->ConnectSession();
  }
  void TearDown() override {
    host_->Stop();
    std::string cmd = "rm -rf '" + folder_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  ChildProcess Agent() {
    ChildProcess agent({JEX_TEST_AGENT});
    EXPECT_TRUE(agent.WaitLine("agent: init rc=0")) << agent.Transcript();
    return agent;
  }
  void Listen(ChildProcess& agent, const std::string& name, const std::string& mode) {
    agent.WriteLine("listen " + name + " " + mode);
    ASSERT_TRUE(agent.WaitLine("agent: connect " + name + " session=4")) << agent.Transcript();
  }
  // A wildcard listener of the core, connected.
  uint32_t Wildcard() {
    uint32_t handle = 0;
    EXPECT_TRUE(JexVchanManager::RegisterListener(-1, "RPC#*", Core::OnConnect, &core_, &handle));
    EXPECT_TRUE(core_.Wait("conn 1")) << core_.Text();
    return handle;
  }
  // The agent opens name; the core hears it and accepts.
  uint32_t AcceptFromAgent(ChildProcess& agent, const std::string& name) {
    agent.WriteLine("open " + name + " hold");
    EXPECT_TRUE(core_.Wait("peer-open " + name)) << core_.Text();
    uint32_t handle = 0;
    EXPECT_TRUE(
        JexVchanManager::OpenChannel(-1, name.c_str(), 1, 2, 3, Core::OnChannel, &core_, &handle));
    EXPECT_TRUE(agent.WaitLine("agent: open " + name + " status=0")) << agent.Transcript();
    return handle;
  }
  // The core opens name toward the agent (registering its listener first).
  uint32_t OpenToAgent(const std::string& name) {
    uint32_t listener = 0;
    EXPECT_TRUE(
        JexVchanManager::RegisterListener(-1, name.c_str(), Core::OnConnect, &core_, &listener));
    uint32_t handle = 0;
    // The creator opens through its listener's connection.
    for (int i = 0;
         i < 3000 && JexVchanManager::FindChannelByHandle(listener)->connection.load() == nullptr;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(
        JexVchanManager::OpenChannel(-1, name.c_str(), 0, 0, 0, Core::OnChannel, &core_, &handle));
    EXPECT_EQ(handle, listener);
    EXPECT_TRUE(core_.WaitOn("event 0", handle)) << core_.Text();
    return handle;
  }
  JexRegularChannel* Regular(uint32_t handle) {
    auto object = JexVchanManager::FindChannelByHandle(handle);
    held_.push_back(object);
    return object && object->GetType() != kJexListener
               ? static_cast<JexRegularChannel*>(object.get())
               : nullptr;
  }

  std::string folder_;
  std::unique_ptr<jex::JexClientHost> host_;
  JexApiTable api_{};
  Core core_;
  std::vector<std::shared_ptr<JexListenerChannel>> held_;
};

TEST_F(AdapterTest, UseCountsAndTheFirstHandle) {
  uint32_t first = 0, second = 0;
  ASSERT_TRUE(JexVchanManager::RegisterListener(-1, "RPC#Sample", Core::OnConnect, &core_, &first));
  EXPECT_EQ(first, 2u);  // the first object of the process
  Core other;
  ASSERT_TRUE(
      JexVchanManager::RegisterListener(-1, "RPC#Sample", Core::OnConnect, &other, &second));
  EXPECT_EQ(second, first);
  EXPECT_EQ(JexVchanManager::FindChannelByHandle(first)->useCount, 2);
  // The second registration's callback replaced the first one's: the next
  // event goes there.
  host_->DisconnectSession();
  EXPECT_TRUE(other.Wait("conn 0")) << other.Text();
  host_->ConnectSession();
  EXPECT_TRUE(other.Wait("conn 1")) << other.Text();
  ASSERT_TRUE(JexVchanManager::UnregisterListener(first));
  EXPECT_NE(JexVchanManager::FindChannelByHandle(first), nullptr);
  ASSERT_TRUE(JexVchanManager::UnregisterListener(first));
  EXPECT_EQ(JexVchanManager::FindChannelByHandle(first), nullptr);
  EXPECT_FALSE(JexVchanManager::UnregisterListener(first));
  EXPECT_EQ(JexVchanManager::ObjectCount(), 0u);
  // Names of no kind are refused; the next object takes a new handle.
  uint32_t handle = 7;
  EXPECT_FALSE(JexVchanManager::RegisterListener(-1, "foo", Core::OnConnect, &core_, &handle));
  EXPECT_EQ(handle, 0u);
  Core session;
  ASSERT_TRUE(
      JexVchanManager::RegisterListener(-1, "RPC#@0001_0002", Core::OnConnect, &session, &handle));
  EXPECT_GT(handle, first);
  // The agent's session listener is not a connection.
  ASSERT_TRUE(session.Wait("conn 1")) << session.Text();
  EXPECT_EQ(JexVchanManager::FindChannelByHandle(handle)->connected.load(), 1u);
  EXPECT_EQ(JexVchanManager::GetConnectState(-1), 0u);
}

TEST_F(AdapterTest, PeerOpensAreRoutedByName) {
  ChildProcess agent = Agent();
  Listen(agent, "unused", "pend");
  Wildcard();
  uint32_t held = 0;
  ASSERT_TRUE(JexVchanManager::RegisterListener(-1, "RPC#Held", Core::OnConnect, &core_, &held));
  EXPECT_EQ(JexVchanManager::GetConnectState(-1), 1u);
  struct Case {
    std::string name;
    const char* agent_hears;  // nullptr: the core hears a peer open
    const char* core_hears;
  } cases[] = {
      {"RPC#Sample#1", nullptr, "peer-open RPC#Sample#1"},
      {"RPC##side1", nullptr, "peer-open side1"},
      {"RPC#NoPlugin#1", "status=9", nullptr},
      {"RPC#Sample#" + std::string(29, 'x'), "status=9", nullptr},
      {"RPC#Held", "status=9", nullptr},
  };
  std::thread::id side_thread, sample_thread;
  for (const Case& c : cases) {
    agent.WriteLine("open " + c.name + " hold");
    if (c.agent_hears != nullptr) {
      ASSERT_TRUE(agent.WaitLine("agent: open " + c.name + " " + c.agent_hears))
          << agent.Transcript();
    } else {
      std::thread::id* thread = c.name == "RPC##side1" ? &side_thread : &sample_thread;
      ASSERT_TRUE(core_.Wait(c.core_hears, nullptr, thread)) << core_.Text();
    }
  }
  // The peer side channel's open reached the core on its own helper thread.
  EXPECT_NE(side_thread, sample_thread);
  // The core accepts the side channel under its short name.
  uint32_t side = 0;
  ASSERT_TRUE(JexVchanManager::OpenChannel(-1, "side1", 0, 0, 0, Core::OnChannel, &core_, &side));
  ASSERT_TRUE(agent.WaitLine("agent: open RPC##side1 status=0")) << agent.Transcript();
  ASSERT_TRUE(core_.WaitOn("event 0", side)) << core_.Text();
  EXPECT_EQ(JexVchanManager::FindChannel(-1, "RPC##side1")->name, "side1");
  ASSERT_TRUE(JexVchanManager::CloseChannel(side, true, 0));
  // The core rejects the other.
  ASSERT_TRUE(JexVchanManager::RejectChannel(-1, "RPC#Sample#1", 0));
  ASSERT_TRUE(agent.WaitLine("agent: open RPC#Sample#1 status=9")) << agent.Transcript();
  EXPECT_EQ(JexVchanManager::FindChannel(-1, "RPC#Sample#1"), nullptr);
  EXPECT_FALSE(JexVchanManager::RejectChannel(-1, "RPC#Sample#1", 0));
}

TEST_F(AdapterTest, CloseByState) {
  ChildProcess agent = Agent();
  Listen(agent, "unused", "pend");
  Wildcard();
  // Open, closed locally: the close callback removes it.
  uint32_t a = AcceptFromAgent(agent, "RPC#Sample#a");
  ASSERT_TRUE(JexVchanManager::CloseChannel(a, true, 0));
  EXPECT_FALSE(JexVchanManager::CloseChannel(a, true, 0));  // issued already, or gone
  ASSERT_TRUE(agent.WaitLine("agent: close RPC#Sample#a value=7")) << agent.Transcript();
  for (int i = 0; i < 3000 && JexVchanManager::FindChannelByHandle(a); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(JexVchanManager::FindChannelByHandle(a), nullptr);
  // Closed by the peer: the core hears it, and its close only cleans up.
  uint32_t b = AcceptFromAgent(agent, "RPC#Sample#b");
  agent.WriteLine("close RPC#Sample#b");
  ASSERT_TRUE(core_.WaitOn("event 3", b)) << core_.Text();
  for (int i = 0; i < 3000 && Regular(b)->state.load() != kJexStatePeerClosed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Regular(b)->state.load(), kJexStatePeerClosed);
  held_.clear();
  ASSERT_TRUE(JexVchanManager::CloseChannel(b, true, 0));
  EXPECT_EQ(JexVchanManager::FindChannelByHandle(b), nullptr);
  // A close that waits: the library's close callback makes it peer-closed
  // within the looks, through the injected sleep.
  uint32_t c = AcceptFromAgent(agent, "RPC#Sample#c");
  ASSERT_TRUE(JexVchanManager::CloseChannel(c, false, 0));
  EXPECT_EQ(JexVchanManager::FindChannelByHandle(c), nullptr);
  EXPECT_LE(gSleeps.load(), 30);
  // A handle of no channel.
  EXPECT_FALSE(JexVchanManager::CloseChannel(0xFFFFFFF0u, true, 0));
}

TEST_F(AdapterTest, ReceiveQueueThroughEverySplit) {
  ChildProcess agent = Agent();
  Listen(agent, "unused", "pend");
  Wildcard();
  size_t total = 0;
  int n = 0;
  for (uint32_t split : {1u, 7u, 23u}) {
    host_->SetSplit(split);
    std::string name = "RPC#Sample#r" + std::to_string(n++);
    AcceptFromAgent(agent, name);
    agent.WriteLine("send " + name + " 100");
    total += 100;
    ASSERT_TRUE(core_.WaitReceived(total)) << split;
  }
  ASSERT_EQ(core_.received.size(), total);
  for (size_t i = 0; i < total; ++i) {
    ASSERT_EQ(core_.received[i], static_cast<uint8_t>((i % 100) * 7 + 3)) << i;
  }
  EXPECT_GE(core_.ready_events.load(), 3);
}

// In agent mode an opened channel is named to the library by the feature of
// the first short name in its name, and sessions resolve through the library.
TEST_F(AdapterTest, AgentModeNamesFeatures) {
  JexVchanManager::SetAgentMode(true);
  EXPECT_EQ(JexVchanManager::GetCurrentSesssionId(), 4u);
  ChildProcess agent = Agent();
  Listen(agent, "unused", "pend");
  uint32_t wildcard = Wildcard();
  EXPECT_EQ(JexVchanManager::FindChannelByHandle(wildcard)->resolvedSession, 4u);
  AcceptFromAgent(agent, "RPC#Sample#f");
  bool named = false;
  for (int i = 0; i < 3000 && !named; ++i) {
    for (const std::string& text : host_->Channels())
      named |= text.rfind("RPC#Sample#f[kyx-sample]", 0) == 0;
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(named);
}

TEST_F(AdapterTest, BlockingSendsFromEightThreads) {
  ChildProcess agent = Agent();
  Listen(agent, "RPC#Echo*", "echo");
  uint32_t handle = OpenToAgent("RPC#Echo1");
  JexRegularChannel* channel = Regular(handle);
  ASSERT_NE(channel, nullptr);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  std::vector<uint8_t> data(1000, 0x11);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        uint32_t sent = 0;
        if (channel->SendData(data.data(), data.size(), nullptr, &sent) && sent == data.size())
          ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 400);
  ASSERT_TRUE(core_.WaitReceived(400 * 1000));
  // A blocking send whose channel is dropped returns false.
  Listen(agent, "RPC#Hold*", "hold");
  uint32_t hold = OpenToAgent("RPC#Hold1");
  JexRegularChannel* stalled = Regular(hold);
  std::vector<uint8_t> big(2 * 1024 * 1024, 0x22);
  std::atomic<int> result{-1};
  std::thread sender([&] {
    uint32_t sent = 0;
    result = stalled->SendData(big.data(), big.size(), nullptr, &sent) ? 1 : 0;
  });
  ASSERT_TRUE(agent.WaitLine("agent: held RPC#Hold1 total=1048576")) << agent.Transcript();
  ASSERT_TRUE(host_->DropChannel("RPC#Hold1"));
  sender.join();
  EXPECT_EQ(result.load(), 0);
}

// A completion that comes after its channel was destroyed is dropped; its
// record still releases the sender's completion object.
TEST_F(AdapterTest, LateCompletionAfterTheChannelWent) {
  struct Flag : RCObject {
    explicit Flag(std::atomic<bool>* released) : released_(released) {}
    ~Flag() override { *released_ = true; }
    std::atomic<bool>* released_;
  };
  ChildProcess agent = Agent();
  Listen(agent, "RPC#Echo*", "echo");
  uint32_t handle = OpenToAgent("RPC#Echo1");
  host_->SetCompletionDelay(300);
  std::atomic<bool> released{false};
  {
    JexRegularChannel* channel = Regular(handle);
    static const char kData[] = "late";
    RCPtr<RCObject> completion(new Flag(&released));
    uint32_t sent = 0;
    ASSERT_TRUE(channel->SendData(kData, 4, completion, &sent));
    EXPECT_EQ(sent, 4u);
  }
  held_.clear();
  // Both uses go: the object is destroyed before the completion arrives.
  ASSERT_TRUE(JexVchanManager::RemoveChannel(-1, "RPC#Echo1"));
  ASSERT_TRUE(JexVchanManager::RemoveChannel(-1, "RPC#Echo1"));
  EXPECT_EQ(JexVchanManager::FindChannelByHandle(handle), nullptr);
  EXPECT_FALSE(released.load());
  for (int i = 0; i < 5000 && !released.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(released.load());
}

TEST_F(AdapterTest, PeerKilledLeavesNothing) {
  uint32_t wildcard = 0;
  {
    ChildProcess agent = Agent();
    Listen(agent, "unused", "pend");
    wildcard = Wildcard();
    uint32_t a = AcceptFromAgent(agent, "RPC#Sample#k1");
    uint32_t b = AcceptFromAgent(agent, "RPC#Sample#k2");
    agent.Kill(SIGKILL);
    agent.Wait(10000);
    ASSERT_TRUE(core_.WaitOn("event 3", a)) << core_.Text();
    ASSERT_TRUE(core_.WaitOn("event 3", b)) << core_.Text();
    // The core closes what it heard closed; nothing stays behind.
    for (uint32_t h : {a, b}) {
      for (int i = 0; i < 3000 && Regular(h) && Regular(h)->state.load() != kJexStatePeerClosed;
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      held_.clear();
      EXPECT_TRUE(JexVchanManager::CloseChannel(h, true, 0));
    }
  }
  EXPECT_EQ(JexVchanManager::ObjectCount(), 1u);
  EXPECT_TRUE(JexVchanManager::UnregisterListener(wildcard));
  EXPECT_EQ(JexVchanManager::ObjectCount(), 0u);
}

}  // namespace
}  // namespace kyx

namespace kyx {
namespace {

// Peer side channels that no local side channel takes wait in a bounded
// number per session and go after the handshake time-out.
TEST_F(AdapterTest, UnclaimedSideChannelsAreCappedAndExpire) {
  JexVchanManager::SetHandshakeTtl(3600000);
  ChildProcess agent = Agent();
  Listen(agent, "unused", "pend");
  Wildcard();
  for (size_t i = 0; i < JexVchanManager::kMaxUnclaimedSideChannels; ++i) {
    agent.WriteLine("open RPC##u" + std::to_string(i) + " hold");
    ASSERT_TRUE(core_.Wait("peer-open u" + std::to_string(i))) << core_.Text();
  }
  agent.WriteLine("open RPC##full hold");
  ASSERT_TRUE(agent.WaitLine("agent: open RPC##full status=9")) << agent.Transcript();
  // Taking one makes room for another.
  uint32_t taken = 0;
  ASSERT_TRUE(JexVchanManager::OpenChannel(-1, "u0", 0, 0, 0, Core::OnChannel, &core_, &taken));
  ASSERT_TRUE(agent.WaitLine("agent: open RPC##u0 status=0")) << agent.Transcript();
  agent.WriteLine("open RPC##room hold");
  ASSERT_TRUE(core_.Wait("peer-open room")) << core_.Text();
  // Past the time-out the waiting ones are closed at the next peer open;
  // the taken one stays.
  JexVchanManager::SetHandshakeTtl(0);
  agent.WriteLine("open RPC##late hold");
  ASSERT_TRUE(core_.Wait("peer-open late")) << core_.Text();
  for (size_t i = 1; i < JexVchanManager::kMaxUnclaimedSideChannels; ++i) {
    ASSERT_TRUE(agent.WaitLine("agent: open RPC##u" + std::to_string(i) + " status=7"))
        << agent.Transcript();
  }
  EXPECT_NE(JexVchanManager::FindChannelByHandle(taken), nullptr);
  EXPECT_EQ(JexVchanManager::FindChannel(-1, "RPC##room"), nullptr);
  EXPECT_NE(JexVchanManager::FindChannel(-1, "RPC##late"), nullptr);
  // What is left goes (and with it the open threads of its channels).
  EXPECT_TRUE(JexVchanManager::RejectChannel(-1, "RPC##late", 0));
  ASSERT_TRUE(JexVchanManager::CloseChannel(taken, true, 0));
  for (int i = 0; i < 5000 && JexVchanManager::FindChannelByHandle(taken); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(JexVchanManager::FindChannelByHandle(taken), nullptr);
}

}  // namespace
}  // namespace kyx
