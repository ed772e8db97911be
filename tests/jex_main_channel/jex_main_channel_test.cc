// Two processes exchange framed contexts over one main channel over JEX:
// this test process is the display client's side (kyx_jex_client_host's
// table through the session-less builder), a child process
// (jex_main_channel_agent) the agent (libkyxjex.so through the JEX loader,
// the session-aware table). Both connections send without blocking.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/jex_loader.h"
#include "backends/jex_vchan_manager.h"
#include "backends/jex_vchan_table.h"
#include "channel/channel_connection.h"
#include "hosts/jex/client_host.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "tests/main_channel/echo_exchange.h"
#include "tests/main_channel/test_owner.h"
#include "tests/support/agent_start.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using testing::TestOwner;

// Has to equal the name the agent program opens, since the plugin lookup below accepts this name
// alone.
constexpr char kChannelName[] = "RPC#main";

// Bridges two declarations of the same table, the service's and the host's. The cast holds only
// while their layouts agree, which the layout test checks.
uint32_t HostApi(void*, JexApiTable* table) {
  return jex::JexClientHost::GetApi(nullptr, reinterpret_cast<::JexApiTable*>(table));
}

bool MainChannelOnly(const char* name) {
  return std::strcmp(name, kChannelName) == 0;
}

// The wildcard listener's events: the agent's open of the main channel.
struct Listener {
  // Static so that it can serve as a plain callback; the fixture's listener comes back through the
  // context pointer. Events other than an open are ignored.
  static void OnConnect(void* context, uint32_t, int32_t event, void*) {
    if (event == vchan::kConnectEventOpen) ++static_cast<Listener*>(context)->peerOpens;
  }
  // Atomic because the test thread polls it while the callback may be adding to it.
  std::atomic<int> peerOpens{0};
};

// Holds the client side in this process and starts a new agent process for each run. The host and
// the listener last for the whole test, while each agent gets a new connection.
class JexMainChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kyx_jexmain_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "machine");
    fs::create_directories(root_ / "user");
    fs::create_directories(root_ / "jex");
    // Sets the rights to exactly the owner's, whatever the umask left on the new directory.
    fs::permissions(root_ / "jex", fs::perms::owner_all, fs::perm_options::replace);
    env_ = {"KYX_REGISTRY_MACHINE_ROOT=" + (root_ / "machine").string(),
            "KYX_REGISTRY_USER_ROOT=" + (root_ / "user").string(),
            "KYX_JEX_SESSION_DIR=" + (root_ / "jex").string(), "KYX_SESSION_ID=6"};
    for (const std::string& entry : env_) {
      // Splits at the first '=': "KYX_SESSION_ID=6" gives the 14 characters before it as the name
      // and "6" as the value.
      size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    unsetenv("KYX_JEX_FLURN_SESSION");
    // Comes after the variables are set, because they name the registry root this writes to.
    SetLibraryPath(JEX_LIBRARY);

    jex::JexClientHost::Options options;
    options.flurn_session = 2;
    host_ = std::make_unique<jex::JexClientHost>(options);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    VChanInterface* table = jex_vchan_get_interface(nullptr, HostApi);
    ASSERT_NE(table, nullptr);
    record_ = PCoIPVChanAPI::FromTable(*table, 0xFFFFFFFFu);
    JexVchanManager::SetPluginLookup(MainChannelOnly);
    host_->ConnectSession();
    // As the plugin manager does: every peer open reaches one listener.
    ASSERT_EQ(CallVChanRegisterConnectCback(&record_, "", Listener::OnConnect, &listener_,
                                            &listenerHandle_),
              0);
    owner_ = std::make_unique<TestOwner>(record_, 1);
    received_ = std::make_unique<testing::ReceivedContexts>(owner_.get());
  }

  // Takes things down in the order of use: the connection refers to the owner, and the listener is
  // unregistered while the host behind the table still runs.
  void TearDown() override {
    EndConnection();
    owner_.reset();
    CallVChanUnregisterConnectCback(&record_, listenerHandle_);
    host_->Stop();
    for (const std::string& entry : env_) unsetenv(entry.substr(0, entry.find('=')).c_str());
    fs::remove_all(root_);
  }

  void SetLibraryPath(const std::string& path) {
    platform::RegistryKey k;
    ASSERT_EQ(platform::RegistryKey::Create(platform::RegistryRoot::kMachine, kJexLibraryKey,
                                            platform::kKeyAllAccess, &k),
              platform::kErrorSuccess);
    std::u16string wide;
    ASSERT_TRUE(platform::Utf8ToUtf16(path, &wide));
    // Room for the text and a closing zero in UTF-16: a path of 10 units takes (10 + 1) * 2 = 22
    // bytes.
    std::vector<uint8_t> bytes((wide.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
    ASSERT_EQ(k.SetValue("", platform::kRegSz, bytes), platform::kErrorSuccess);
  }

  // Gives an empty string while the file does not exist, so callers can simply poll it.
  std::string StatusLine() {
    std::ifstream in(root_ / "status");
    std::string line;
    std::getline(in, line);
    return line;
  }

  // Does nothing without a connection, so it may be called before the first agent and again in
  // TearDown.
  void EndConnection() {
    if (!connection_) return;
    connection_->CloseChannel(1, 0);
    connection_->Shutdown();
    connection_.reset();
  }

  // Starts the agent in `mode`; once its open of the main channel arrives,
  // our end (a new connection, as a plugin instance's) accepts it.
  void StartAgent(platform::ChildProcess* agent, const std::vector<std::string>& args) {
    EndConnection();
    // A line left by the previous agent would otherwise be taken for the new one's.
    fs::remove(root_ / "status");
    std::vector<std::string> argv = {JEX_MAIN_CHANNEL_AGENT, (root_ / "status").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Both counts are taken before the agent exists, so its events cannot slip into the baseline.
    // They also keep an earlier agent's open or connect from being mistaken for this one's.
    int opensBefore = listener_.peerOpens.load();
    uint32_t connectedBefore = owner_->ConnectedCount();
    ASSERT_EQ(platform::ChildProcess::Spawn(argv, {}, agent), platform::kErrorSuccess);
    // Waits up to 3000 * 10 ms = 30 s; the check after the loop tells an arrival from a timeout.
    for (int i = 0; i < 3000 && listener_.peerOpens.load() == opensBefore; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(listener_.peerOpens.load(), opensBefore);
    connection_ =
        std::make_unique<ChannelConnection>(owner_.get(), kChannelName, kConnectionTypeVChan);
    connection_->Init(kChannelName);
    ASSERT_TRUE(connection_->Connect(kChannelName, vchan::kCfgPrioMed | vchan::kCfgGenRecvRdy, 1));
    ASSERT_TRUE(owner_->WaitConnectedAfter(connectedBefore, 30000));
  }

  // A fatal failure inside a helper returns from that helper only, so each call is wrapped to stop
  // here as well. The closing wait leaves the channel disconnected for the next run.
  void Exchange(uint32_t count, uint32_t seed, uint32_t maxSize) {
    platform::ChildProcess agent;
    ASSERT_NO_FATAL_FAILURE(StartAgent(
        &agent, {"echo", std::to_string(count), std::to_string(seed), std::to_string(maxSize)}));
    ASSERT_NO_FATAL_FAILURE(
        testing::ExchangeEchoStreams(connection_.get(), received_.get(), count, seed, maxSize));
    ASSERT_NO_FATAL_FAILURE(testing::QuitAgent(connection_.get(), &agent));
    ASSERT_TRUE(owner_->WaitChannelState(kChannelStateDisconnected));
  }

  fs::path root_;
  std::vector<std::string> env_;
  std::unique_ptr<jex::JexClientHost> host_;
  PCoIPVChanAPI record_{};
  Listener listener_;
  uint32_t listenerHandle_ = 0;
  std::unique_ptr<TestOwner> owner_;
  std::unique_ptr<testing::ReceivedContexts> received_;
  // Declared last and so destroyed first, before the owner it points to.
  std::unique_ptr<ChannelConnection> connection_;
};

TEST_F(JexMainChannelTest, ThousandsOfContextsBothWays) {
  Exchange(3000, 11, 16384);
}

TEST_F(JexMainChannelTest, HeadersSplitAcrossBuffers) {
  // Pieces of 1, 7 or 23 bytes are all shorter than the 24-byte frame header. The smaller the
  // piece, the fewer and smaller the contexts.
  struct Case {
    uint32_t split;
    uint32_t count;
    uint32_t maxSize;
  } cases[] = {{1, 150, 96}, {7, 600, 1024}, {23, 1500, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.split);
    host_->SetSplit(c.split);
    ASSERT_NO_FATAL_FAILURE(Exchange(c.count, 20 + c.split, c.maxSize));
  }
}

// The agent announces 100000 payload bytes and sends 5000 before it is killed. The unfinished
// frame must never reach the receiver, and a new agent must then work over the same host.
TEST_F(JexMainChannelTest, PeerKilledMidFrameThenReconnect) {
  {
    platform::ChildProcess agent;
    ASSERT_NO_FATAL_FAILURE(StartAgent(&agent, {"midframe"}));
    for (int i = 0; i < 2000 && StatusLine() != "sent"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    agent.Kill();
    ASSERT_TRUE(agent.Wait(30000));
  }
  ASSERT_TRUE(owner_->WaitChannelState(kChannelStateDisconnected));
  EXPECT_TRUE(received_->Take(0, 0).empty());
  Exchange(200, 5, 4096);
}

TEST_F(JexMainChannelTest, DelayedCompletionsKeepFramesAliveAndCompleteOneWaysOnce) {
  platform::ChildProcess agent;
  // With a count of 0 the agent sends nothing of its own and stays until it is told to quit. The
  // delay is set only afterwards, so the opening of the channel is not slowed.
  ASSERT_NO_FATAL_FAILURE(StartAgent(&agent, {"echo", "0", "3", "0"}));
  host_->SetCompletionDelay(50);
  constexpr uint32_t kOneWays = 60;
  for (uint32_t seq = 0; seq < kOneWays; ++seq) {
    // Sent as one-way requests: the agent ignores them (command 2).
    ASSERT_TRUE(connection_->Send(testing::MakeMessage(
        testing::kCmdAgent, seq, testing::Payload(3, seq, 8192), kCtxTypeOneWay)));
  }
  // Each completes exactly once, as a reply, after the library read it.
  std::vector<std::unique_ptr<ChannelCtx>> done = owner_->TakeCompleted(kOneWays, 60000);
  ASSERT_EQ(done.size(), kOneWays);
  // The contexts were sent as one-way and must come back marked as replies.
  for (uint32_t seq = 0; seq < kOneWays; ++seq) {
    EXPECT_EQ(done[seq]->GetType(), static_cast<uint32_t>(kCtxTypeReply));
  }
  // Requests after them still arrive whole and in order.
  for (uint32_t seq = 0; seq < 50; ++seq) {
    ASSERT_TRUE(connection_->Send(
        testing::MakeMessage(testing::kCmdData, seq, testing::Payload(3, seq, 8192))));
  }
  std::vector<std::unique_ptr<ChannelCtx>> got = received_->Take(50);
  ASSERT_EQ(got.size(), 50u);
  for (uint32_t seq = 0; seq < 50; ++seq) {
    EXPECT_TRUE(testing::MatchesMessage(got[seq].get(), 3, seq, 8192)) << seq;
  }
  // Gives a second completion time to turn up, since the check after it does not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(owner_->TakeCompleted(1, 0).empty());  // none twice
  host_->SetCompletionDelay(0);
  // The agent runs until it gets this command; without it the wait below would time out.
  ASSERT_TRUE(connection_->Send(testing::MakeMessage(testing::kCmdQuit, 0, {})));
  ASSERT_TRUE(agent.Wait(60000));
}

}  // namespace
}  // namespace kyx
