// A client or server channel destroyed while its main connection's thread
// is still inside the channel: the connection hears the session go, and its
// thread closes the virtual channel through the channel (Disconnect) just as
// the application, told of the disconnect, destroys it. That thread calls
// the channel's overrides afterwards; they must still be the derived
// channel's, whole, until the thread has ended.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "channel/channel.h"
#include "hosts/pcoip/client_host.h"
#include "service/client_channel.h"
#include "service/server_channel.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSession = 12;

bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The host's table with its close wrapped: a close from a thread other
// than the test's (the connection's, in Disconnect) says so, stays long
// enough for the test to start destroying the channel, and then asks the
// channel for its kind, as the connection's thread may.
struct SlowClose {
  static inline VChanCloseFn close = nullptr;
  static inline std::thread::id testThread;
  static inline std::atomic<Channel*> channel{nullptr};
  static inline std::atomic<bool> entered{false};
  static inline std::atomic<uint32_t> kindAfter{0};

  static int32_t Close(uint32_t handle, uint32_t local, uint32_t reason) {
    Channel* target = channel.load();
    if (target != nullptr && std::this_thread::get_id() != testThread && !entered.exchange(true)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kindAfter.store(target->GetChannelKind());
    }
    return close(handle, local, reason);
  }
};

class DerivedTeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kyx_teardown_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "session");
    fs::permissions(root_ / "session", fs::perms::owner_all, fs::perm_options::replace);
    host_ = std::make_unique<pcoip::ClientHost>(kSession, (root_ / "session").string());
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
  }
  void TearDown() override {
    if (host_) host_->Stop();
    host_.reset();
    fs::remove_all(root_);
  }

  fs::path root_;
  std::unique_ptr<pcoip::ClientHost> host_;
};

TEST_F(DerivedTeardownTest, TheConnectionsThreadEndsBeforeTheDerivedChannelGoes) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<Channel>()> make;
    uint32_t kind;
  } cases[] = {
      {"client", [] { return std::make_unique<ClientChannel>("Teardown", PluginArgs{}); }, 3},
      {"server", [] { return std::make_unique<ServerChannel>("Teardown", kSession); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VChanInterface table;
    static_assert(sizeof(table) == sizeof(*host_->Table()));
    std::memcpy(&table, host_->Table(), sizeof(table));
    SlowClose::close = table.close;
    SlowClose::testThread = std::this_thread::get_id();
    SlowClose::entered.store(false);
    SlowClose::kindAfter.store(0);
    table.close = &SlowClose::Close;
    PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(table, kSession);

    std::unique_ptr<Channel> channel = c.make();
    ASSERT_EQ(channel->GetChannelKind(), c.kind);
    ASSERT_TRUE(channel->SessionChannel_Init(&record, nullptr, nullptr, kSession));
    ASSERT_TRUE(channel->Init("RPC#teardown", 0));
    ASSERT_NE(channel->ThreadInitialize(), 0u);
    host_->ConnectSession();
    ASSERT_TRUE(channel->Create());
    ASSERT_TRUE(WaitFor([&] { return channel->GetConnectionState() == kChannelStateConnected; }));
    SlowClose::channel.store(channel.get());
    host_->DisconnectSession();
    // The connection's thread is inside Disconnect: the channel is
    // destroyed now, as a plugin instance does once told of the disconnect.
    ASSERT_TRUE(WaitFor([] { return SlowClose::entered.load(); }));
    channel.reset();
    SlowClose::channel.store(nullptr);
    EXPECT_EQ(SlowClose::kindAfter.load(), c.kind);
  }
}

}  // namespace
}  // namespace kyx
