// What the TCP socket-channel tests through kyx-privd share: a daemon of
// the test's own with the private service library loaded from the build,
// the events a channel reported, the test's own registry roots, the count
// of open descriptors, and the other process of the two-process cases.
#ifndef KYX_TESTS_SIDE_CHANNEL_TCP_CHANNEL_FIXTURE_H_
#define KYX_TESTS_SIDE_CHANNEL_TCP_CHANNEL_FIXTURE_H_

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backends/priv_sidechannel.h"
#include "hosts/priv/testing/privd_process.h"
#include "lib/asyncsocket/testing/poll_loop_fixture.h"
#include "platform/testing/registry_roots.h"

extern char** environ;

namespace kyx::tcptest {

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

// The events of a side channel's transport, with the callback data each
// came with.
struct ContextEvents {
  static inline std::mutex mu;
  static inline std::vector<std::pair<void*, int32_t>> seen;
  static void Callback(void* context, uint32_t, int32_t event, void*) {
    std::lock_guard<std::mutex> hold(mu);
    seen.emplace_back(context, event);
  }
  static size_t Count(void* context, int32_t event) {
    std::lock_guard<std::mutex> hold(mu);
    size_t n = 0;
    for (const auto& e : seen) n += e.first == context && e.second == event;
    return n;
  }
};

// The test's own registry roots (the handshake time to live is read there).
class OwnRegistry {
 public:
  OwnRegistry() {
    char pattern[] = "/tmp/kyx-tcpchan-reg-XXXXXX";
    folder_ = mkdtemp(pattern);
    kyx::testing::UseRegistryRootsIn(folder_);
  }
  ~OwnRegistry() {
    kyx::testing::DropRegistryRoots();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_;
};

inline size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class TcpServerChannelTest : public kyx::testing::PollLoopFixture {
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

  // A channel name of kyx-privd's port; the tail keeps the receive events of
  // two channels on this machine apart.
  std::string PrivdName(const std::string& tail = "_1_1") const {
    return "127.0.0.1:" + std::to_string(privd_.port()) + tail;
  }

  priv::testing::PrivdProcess privd_;
  void* module_ = nullptr;
  void (*init_)(void*) = nullptr;
  void (*exit_)() = nullptr;
  KyxSideChannelInterface iface_{};
};

// A process killed with a channel open never closes its receive event, so
// the event's backing file (the platform's, in /dev/shm or /tmp) stays with
// no owner: the test that killed it removes it.
inline void RemoveEventOfKilledProcess(const std::string& channelName) {
  const std::string event = channelName + "_ASOCK_RX_EVENT_NAME";
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : event) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  for (const char* folder : {"/dev/shm", "/tmp"}) {
    unlink((std::string(folder) + "/kyx-event-" + std::to_string(geteuid()) + "-" + hex).c_str());
  }
}

// The other process (tcp_channel_peer): its standard output read line by
// line; killed and reaped when the object goes.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), KYX_TCP_CHANNEL_PEER);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~PeerProcess() {
    Kill();
    Wait();
    if (out_ >= 0) close(out_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // One line of its output ("" at its end).
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  // Its exit status, -1 when a signal ended it; reaps it.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace kyx::tcptest

#endif  // KYX_TESTS_SIDE_CHANNEL_TCP_CHANNEL_FIXTURE_H_
