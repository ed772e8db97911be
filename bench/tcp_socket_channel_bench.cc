// TCP socket channels through the socket-channel table between two
// processes, the pair made through kyx-privd's hand-over (this process the
// agent end, tcp_channel_peer the client end), beside plain blocking
// loopback TCP between the same two processes, in one run: 64 KiB sends
// (goodput up to the peer's acknowledgement) and 64-byte round trips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/priv_sidechannel.h"
#include "bench/support/bench_main.h"
#include "hosts/priv/testing/privd_process.h"
#include "lib/pollDefault/poll.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/tcp_channel.h"
#include "tests/side_channel/tcp_channel_peer.h"

// Compares a TCP socket channel with a plain TCP connection, both running between this process and
// one spawned peer. Session::Start brings up the poll loop, the daemon, the library, the server
// channel, the peer and the plain connection, in that order, and Stop takes them down. The four
// benchmarks reach the two connections through gSession and share two templates, which take the
// send and receive calls as parameters, so both roads carry the same requests. The connections
// outlive each benchmark, so a run that succeeds must leave no unread answer behind.
extern char** environ;

namespace kyx {
namespace {

using tcppeer::ChannelIo;

// Atomic because the event callback may run on another thread than Start, which polls it.
std::atomic<int> gOpened{0};
void CountOpened(void*, uint32_t, int32_t event, void*) {
  if (event == vchan::kEventOpened) gOpened.fetch_add(1);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE that would end the benchmark.
bool RawSendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// True only when all n bytes came; an orderly close by the peer (recv returns 0) counts as a
// failure too.
bool RawRecvAll(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Everything the run shares: the daemon, the private library, the server
// channel and its reader, the peer process and the plain connection to it.
struct Session {
  priv::testing::PrivdProcess privd;
  void* library = nullptr;
  void (*exit)() = nullptr;
  KyxSideChannelInterface iface{};
  std::atomic<bool> pollExit{false};
  std::thread poll;
  uint32_t handle = 0;
  std::unique_ptr<ChannelIo> io;
  pid_t peer = -1;
  int raw = -1;

  // Returns false at the first step that fails and leaves what was already set up in the members.
  // Stop tests the descriptors, pointers, ids and thread there before it releases them.
  bool Start() {
    Poll_InstallDefault();
    poll = std::thread([this] { Poll_RunLoop(true, &pollExit, POLL_CLASS_MAIN); });
    std::string error;
    if (!privd.Start(KYX_PRIVD, &error)) return false;
    // Set before the library is loaded and initialised, and passed on to the peer through environ.
    setenv("KYX_PRIV_SOCKET", privd.socketPath().c_str(), 1);
    library = dlopen(KYX_PRIV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    auto init = reinterpret_cast<void (*)(void*)>(dlsym(library, "KyxservicePriv_Init"));
    exit = reinterpret_cast<void (*)()>(dlsym(library, "KyxservicePriv_Exit"));
    auto get = reinterpret_cast<uint32_t (*)(uint32_t, KyxSideChannelInterface*)>(
        dlsym(library, "KyxservicePriv_GetSidechannelInterface"));
    if (init == nullptr || exit == nullptr || get == nullptr) return false;
    init(nullptr);
    if (get(2, &iface) != 1) return false;

    // The port stays 0 in the address, so the kernel picks a free one; getsockname reads it back
    // for the peer's command line. Close-on-exec keeps the listener out of the peer.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      close(listener);
      return false;
    }

    uint8_t secret[16];
    for (int i = 0; i < 16; ++i) secret[i] = static_cast<uint8_t>(0x91 + 7 * i);
    const std::string port = std::to_string(privd.port());
    const std::string name = "127.0.0.1:" + port + "_" + std::to_string(getpid()) + "_1";
    // The server end is opened before the peer is spawned. Its opened event is awaited only at the
    // end of Start, once the client end has had its chance to connect.
    if (OpenTcpServerChannel(name, &iface, secret, 10000, CountOpened, nullptr, &handle) != 0) {
      close(listener);
      return false;
    }
    io = std::make_unique<ChannelIo>(handle, name);

    std::vector<std::string> args = {
        KYX_TCP_CHANNEL_PEER,      "client", "127.0.0.1:" + port + "_peer_2",
        tcppeer::ToHex(secret, 8), "serve",  std::to_string(ntohs(address.sin_port))};
    // These pointers lead into the strings of args, which must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Both pipe ends close when the peer is executed; the copy made onto descriptor 1 does not
    // inherit the flag, so only the peer's standard output stays connected.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&peer, argv[0], &actions, nullptr, argv.data(), environ) != 0) peer = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With this copy of the write end still open, the read below would never see end of file if
    // the peer exited without printing a line.
    close(out[1]);
    std::string line;
    char c;
    while (peer > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    // Searching backwards from position 0 tests for a prefix. A failed spawn or an early exit
    // leaves the line empty and ends here as well.
    if (line.rfind("acked", 0) != 0) {
      close(listener);
      return false;
    }
    raw = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (raw < 0) return false;
    int one = 1;
    setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Waits up to about one second, 1000 steps of 1 ms, for the channel's opened event.
    for (int i = 0; i < 1000 && gOpened.load() == 0; ++i) usleep(1000);
    return gOpened.load() == 1;
  }

  void Stop() {
    uint8_t quit[5];
    // A quit request is a bare 5-byte header with payload length 0; it goes out on both
    // connections.
    tcppeer::EncodeHeader(tcppeer::kOpQuit, 0, quit);
    if (raw >= 0) {
      RawSendAll(raw, quit, sizeof quit);
      close(raw);
    }
    if (io != nullptr) io->SendAll(quit, sizeof quit);
    if (peer > 0) {
      int status = 0;
      // Gives the peer about two seconds, 2000 steps of 1 ms, to end after the quit requests.
      for (int i = 0; i < 2000 && waitpid(peer, &status, WNOHANG) == 0; ++i) usleep(1000);
      kill(peer, SIGKILL);
      waitpid(peer, &status, 0);
    }
    if (handle != 0) asock_chan_close(handle, 1, 0);
    io.reset();
    // Must come before dlclose, since the pointer leads into the library's code. The poll loop
    // still runs here and is stopped last.
    if (exit != nullptr) exit();
    if (library != nullptr) dlclose(library);
    privd.Stop();
    if (poll.joinable()) {
      pollExit = true;
      Poll_AddCallback(
          POLL_CS_MAIN, 0, [](void*) {}, nullptr, POLL_REALTIME, 0, nullptr);
      poll.join();
      Poll_Exit();
    }
  }
};

Session* gSession = nullptr;

// One request: header and payload in one buffer, as one send.
std::vector<uint8_t> Request(tcppeer::Op op, size_t payload) {
  // The header overwrites the first 5 filler bytes. A 64 KiB payload makes a buffer of 65541
  // bytes.
  std::vector<uint8_t> request(5 + payload, 0x5A);
  tcppeer::EncodeHeader(op, static_cast<uint32_t>(payload), request.data());
  return request;
}

template <typename SendAll, typename RecvAll>
void Goodput64K(benchmark::State& state, SendAll sendAll, RecvAll recvAll) {
  const std::vector<uint8_t> request = Request(tcppeer::kOpDiscard, 64 * 1024);
  const std::vector<uint8_t> ack = Request(tcppeer::kOpAck, 0);
  for (auto _ : state) {
    if (!sendAll(request.data(), request.size())) {
      state.SkipWithError("send failed");
      return;
    }
  }
  // Counted once the peer has taken all of it.
  uint8_t answer = 0;
  // The stream keeps its order, so the answer to this last request shows that the peer has got
  // through the data sent before it.
  if (!sendAll(ack.data(), ack.size()) || !recvAll(&answer, 1) || answer != 'a') {
    state.SkipWithError("no acknowledgement");
    return;
  }
  // Counts payload only, without the 5-byte headers: 100 iterations give 6553600 bytes, or 6.25
  // MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}

// Sends 69 bytes, header included, and expects just the 64 payload bytes back. The next request
// waits for the full answer, so one is under way at a time.
template <typename SendAll, typename RecvAll>
void RoundTrip64(benchmark::State& state, SendAll sendAll, RecvAll recvAll) {
  const std::vector<uint8_t> request = Request(tcppeer::kOpEcho, 64);
  uint8_t answer[64];
  for (auto _ : state) {
    if (!sendAll(request.data(), request.size()) || !recvAll(answer, sizeof answer)) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
}

void BM_SocketChannelGoodput64K(benchmark::State& state) {
  ChannelIo& io = *gSession->io;
  Goodput64K(
      state, [&](const void* p, size_t n) { return io.SendAll(p, n); },
      [&](void* p, size_t n) { return io.RecvAll(p, n); });
}
void BM_RawTcpGoodput64K(benchmark::State& state) {
  int fd = gSession->raw;
  Goodput64K(
      state, [fd](const void* p, size_t n) { return RawSendAll(fd, p, n); },
      [fd](void* p, size_t n) { return RawRecvAll(fd, p, n); });
}
void BM_SocketChannelRoundTrip64(benchmark::State& state) {
  ChannelIo& io = *gSession->io;
  RoundTrip64(
      state, [&](const void* p, size_t n) { return io.SendAll(p, n); },
      [&](void* p, size_t n) { return io.RecvAll(p, n); });
}
void BM_RawTcpRoundTrip64(benchmark::State& state) {
  int fd = gSession->raw;
  RoundTrip64(
      state, [fd](const void* p, size_t n) { return RawSendAll(fd, p, n); },
      [fd](void* p, size_t n) { return RawRecvAll(fd, p, n); });
}

// Wall time, since part of the work is done in the peer process and would not show in this
// thread's CPU time.
BENCHMARK(BM_SocketChannelGoodput64K)->UseRealTime();
BENCHMARK(BM_RawTcpGoodput64K)->UseRealTime();
BENCHMARK(BM_SocketChannelRoundTrip64)->UseRealTime();
BENCHMARK(BM_RawTcpRoundTrip64)->UseRealTime();

}  // namespace
}  // namespace kyx

int main(int argc, char** argv) {
  return kyx::bench::RunBenchmarksBetween(
      argc, argv, "tcp_socket_channel_bench",
      [] {
        kyx::gSession = new kyx::Session;
        return kyx::gSession->Start();
      },
      [] {
        // Stop has to run before the delete: it joins the poll thread, and destroying a
        // std::thread that is still joinable ends the process.
        if (kyx::gSession != nullptr) kyx::gSession->Stop();
        delete kyx::gSession;
        kyx::gSession = nullptr;
      });
}
