// The agent end of a TCP socket channel through kyx-privd and the private
// service library: the channel waits for the connection whose first 8 bytes
// are its auth id, the daemon acknowledges them and hands the socket over,
// and the two channels carry data. Hand-over faults leave no descriptor.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backends/priv_sidechannel.h"
#include "channel/testing/captured_log.h"
#include "hosts/priv/testing/privd_process.h"
#include "lib/asyncsocket/testing/poll_loop_fixture.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/asock_channel.h"
#include "sidechannel/tcp_channel.h"

namespace kyx {
namespace {

struct Events {
  std::mutex mu;
  std::vector<std::pair<int32_t, uint32_t>> seen;
  static void Callback(void* context, uint32_t, int32_t event, void* data) {
    auto* self = static_cast<Events*>(context);
    uint32_t value = 0;
    std::memcpy(&value, data, sizeof(value));
    std::lock_guard<std::mutex> hold(self->mu);
    self->seen.emplace_back(event, value);
  }
  size_t Count(int32_t event, uint32_t value = 0) {
    std::lock_guard<std::mutex> hold(mu);
    size_t n = 0;
    for (const auto& e : seen) n += e.first == event && e.second == value;
    return n;
  }
};

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class TcpServerChannelTest : public testing::PollLoopFixture {
 protected:
  void SetUp() override {
    PollLoopFixture::SetUp();
    std::string error;
    ASSERT_TRUE(privd_.Start(KYX_PRIVD, &error)) << error;
    setenv("KYX_PRIV_SOCKET", privd_.socketPath().c_str(), 1);
    module_ = dlopen(KYX_PRIV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    init_ = reinterpret_cast<void (*)(void*)>(dlsym(module_, "KyxservicePriv_Init"));
    exit_ = reinterpret_cast<void (*)()>(dlsym(module_, "KyxservicePriv_Exit"));
    auto get = reinterpret_cast<uint32_t (*)(uint32_t, KyxSideChannelInterface*)>(
        dlsym(module_, "KyxservicePriv_GetSidechannelInterface"));
    ASSERT_TRUE(init_ && exit_ && get);
    init_(nullptr);
    ASSERT_EQ(get(2, &iface_), 1u);
  }
  void TearDown() override {
    if (exit_ != nullptr) exit_();
    if (module_ != nullptr) dlclose(module_);
    PollLoopFixture::TearDown();
  }

  std::string PrivdName() const { return "127.0.0.1:" + std::to_string(privd_.port()) + "_1_1"; }

  priv::testing::PrivdProcess privd_;
  void* module_ = nullptr;
  void (*init_)(void*) = nullptr;
  void (*exit_)() = nullptr;
  KyxSideChannelInterface iface_{};
};

TEST_F(TcpServerChannelTest, HandedOverConnectionCarriesDataBothWays) {
  uint8_t secret[16];
  for (int i = 0; i < 16; ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
  Events server, client;
  uint32_t serverHandle = 0, clientHandle = 0;
  ASSERT_EQ(OpenTcpServerChannel(PrivdName(), &iface_, secret, 5000, Events::Callback, &server,
                                 &serverHandle),
            0);
  EXPECT_EQ(server.Count(vchan::kEventOpened), 0u);  // no socket yet
  ASSERT_EQ(OpenTcpClientChannel(PrivdName(), Events::Callback, &client, &clientHandle), 0);
  // The client proves itself with the auth id; the daemon echoes it.
  uint32_t sent = 0;
  ASSERT_EQ(asock_chan_send(clientHandle, secret, 8, &sent, 0), 0);
  uint8_t echo[8] = {};
  uint32_t got = 0;
  ASSERT_TRUE(WaitFor([&] {
    uint32_t n = 0;
    if (asock_chan_recv(clientHandle, echo + got, 8 - got, &n, 0) == 0) got += n;
    return got == 8;
  }));
  EXPECT_EQ(std::memcmp(echo, secret, 8), 0);
  ASSERT_TRUE(WaitFor([&] { return server.Count(vchan::kEventOpened) == 1; }));

  // 4 MiB each way.
  constexpr size_t kSize = 4 << 20;
  std::vector<uint8_t> up(kSize), down(kSize);
  std::mt19937 random(3);
  for (auto& b : up) b = static_cast<uint8_t>(random());
  for (auto& b : down) b = static_cast<uint8_t>(random());
  auto pump = [](uint32_t from, uint32_t to, const std::vector<uint8_t>& data,
                 std::vector<uint8_t>* arrived) {
    size_t out = 0;
    std::vector<uint8_t> buf(65536);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((out < data.size() || arrived->size() < data.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      if (out < data.size()) {
        uint32_t n = 0;
        asock_chan_send(from, data.data() + out, static_cast<uint32_t>(data.size() - out), &n, 0);
        out += n;
      }
      uint32_t n = 0;
      if (asock_chan_recv(to, buf.data(), static_cast<uint32_t>(buf.size()), &n, 0) == 0) {
        arrived->insert(arrived->end(), buf.begin(), buf.begin() + n);
      }
    }
  };
  std::vector<uint8_t> atServer, atClient;
  std::thread a([&] { pump(clientHandle, serverHandle, up, &atServer); });
  std::thread b([&] { pump(serverHandle, clientHandle, down, &atClient); });
  a.join();
  b.join();
  EXPECT_TRUE(atServer == up);
  EXPECT_TRUE(atClient == down);
  EXPECT_GE(tcp_chan_get_scoket_handle(serverHandle), 0);

  EXPECT_EQ(asock_chan_close(clientHandle, 1, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return server.Count(vchan::kEventClosed, 2) == 1; }));
  EXPECT_EQ(asock_chan_close(serverHandle, 1, 0), 0);
  EXPECT_EQ(server.Count(vchan::kEventClosed, 0), 1u);
}

// A hand-over for a handle nobody waits for, and a second one for an open
// channel: closed, never kept or leaked.
TEST_F(TcpServerChannelTest, UnwantedHandOversAreClosed) {
  size_t before = OpenDescriptors();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  platform::SocketHandover unknown{fds[0], AF_INET, SOCK_STREAM, 0};
  EXPECT_EQ(TcpSideChannelConnectionCB(1, 0xABCDEF, &unknown), 0u);
  // Not a TCP socket: refused and closed, and the channel stays waiting.
  uint8_t secret[16] = {1};
  Events server;
  uint32_t handle = 0;
  ASSERT_EQ(
      OpenTcpServerChannel(PrivdName(), &iface_, secret, 5000, Events::Callback, &server, &handle),
      0);
  testing::CapturedLog log(kLogError);
  platform::SocketHandover notTcp{fds[1], AF_INET, SOCK_STREAM, 0};
  EXPECT_EQ(TcpSideChannelConnectionCB(1, handle, &notTcp), 1u);
  EXPECT_TRUE(log.Contains("is not a connected TCP socket"));
  EXPECT_TRUE(log.Contains("Rejecting additional TCP connection request."));
  EXPECT_EQ(server.Count(vchan::kEventOpened), 0u);
  EXPECT_EQ(asock_chan_close(handle, 1, 0), 0);
  // The request's connection to the daemon is closed by the library's
  // thread, a moment after the close returned.
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == before; }))
      << OpenDescriptors() << " descriptors open, " << before << " before";
}

TEST_F(TcpServerChannelTest, OpenWithoutTheLibraryFails) {
  testing::CapturedLog log(kLogError);
  uint8_t secret[16] = {};
  Events server;
  uint32_t handle = 0;
  KyxSideChannelInterface none{};
  EXPECT_EQ(
      OpenTcpServerChannel(PrivdName(), &none, secret, 5000, Events::Callback, &server, &handle),
      vchan::kFailure);
  EXPECT_TRUE(log.Contains("Failed to set server channel to listen."));
  EXPECT_EQ(
      OpenTcpServerChannel("no-colon", &iface_, secret, 5000, Events::Callback, &server, &handle),
      vchan::kFailure);
  EXPECT_TRUE(log.Contains("Failed to initialize server channel."));
}

}  // namespace
}  // namespace kyx
