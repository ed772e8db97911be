// The other process of the TCP socket-channel tests and benchmark.
//
//   tcp_channel_peer client NAME AUTHID transfer BYTES SEED
//     Opens a client channel through the table to NAME (kyx-privd's port),
//     proves the 8-byte auth id (16 hex digits) and prints "acked <opened
//     events seen>" or "noack"; then sends BYTES bytes made from SEED while it receives
//     BYTES bytes, and prints "sent <sha256>" and "received <count>
//     <sha256> <wakeups>" (how often the receive event woke the reader).
//   tcp_channel_peer client NAME AUTHID serve RAWPORT
//     As above up to the acknowledgement, then serves the benchmark's
//     requests on the channel and on a plain TCP connection to
//     127.0.0.1:RAWPORT, each on a thread of its own, until both quit.
//   tcp_channel_peer server LIBRARY NAME SECRET TTL
//     Loads the private service library LIBRARY, opens a server channel
//     waiting for the 16-byte SECRET (32 hex digits) for TTL ms, prints
//     "registered" and waits to be killed.
//
// Exit status 0 when everything went as asked, 2 for bad arguments, 3 when
// the channel did not open or was not acknowledged, 4 for a broken stream.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backends/priv_sidechannel.h"
#include "lib/pollDefault/poll.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/tcp_channel.h"
#include "tests/side_channel/tcp_channel_peer.h"

namespace kyx {
namespace {

using tcppeer::ChannelIo;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The default poll loop for class 0 on a thread of its own, as the socket
// library's poll thread runs it (connect completions, error handlers).
class PollThread {
 public:
  PollThread() {
    Poll_InstallDefault();
    thread_ = std::thread([this] { Poll_RunLoop(true, &exit_, POLL_CLASS_MAIN); });
  }
  ~PollThread() {
    exit_ = true;
    Poll_AddCallback(
        POLL_CS_MAIN, 0, [](void*) {}, nullptr, POLL_REALTIME, 0, nullptr);
    thread_.join();
    Poll_Exit();
  }

 private:
  std::atomic<bool> exit_{false};
  std::thread thread_;
};

std::atomic<int> gOpened{0};
void CountOpened(void*, uint32_t, int32_t event, void*) {
  if (event == vchan::kEventOpened) gOpened.fetch_add(1);
}

int Transfer(uint32_t handle, ChannelIo& io, uint64_t bytes, uint64_t seed) {
  std::string sentHex;
  bool sendOk = true;
  std::thread sender([&] {
    tcppeer::SeededBytes source(seed);
    tcppeer::Sha256 hash;
    std::vector<uint8_t> chunk(64 * 1024);
    for (uint64_t left = bytes; left > 0 && sendOk;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      source.Fill(chunk.data(), n);
      hash.Update(chunk.data(), n);
      sendOk = io.SendAll(chunk.data(), n);
      left -= n;
    }
    sentHex = hash.Hex();
  });
  tcppeer::Sha256 hash;
  std::vector<uint8_t> buffer(256 * 1024);
  uint64_t received = 0;
  while (received < bytes) {
    long got = io.Recv(buffer.data(),
                       static_cast<size_t>(std::min<uint64_t>(bytes - received, buffer.size())));
    if (got <= 0) break;
    hash.Update(buffer.data(), static_cast<size_t>(got));
    received += static_cast<uint64_t>(got);
  }
  sender.join();
  Say("sent " + sentHex);
  Say("received " + std::to_string(received) + " " + hash.Hex() + " " +
      std::to_string(io.wakeups()));
  asock_chan_close(handle, 1, 0);
  return sendOk && received == bytes ? 0 : 4;
}

// Requests on one byte stream until Quit or its end: recv fills exactly n
// bytes (false at the end), send writes all.
template <typename RecvAll, typename SendAll>
void Serve(RecvAll recvAll, SendAll sendAll) {
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t header[5];
    if (!recvAll(header, sizeof header)) return;
    uint32_t length = tcppeer::HeaderLength(header);
    payload.resize(length);
    if (length > 0 && !recvAll(payload.data(), length)) return;
    switch (header[0]) {
      case tcppeer::kOpEcho:
        if (!sendAll(payload.data(), length)) return;
        break;
      case tcppeer::kOpAck: {
        const uint8_t ack = 'a';
        if (!sendAll(&ack, 1)) return;
        break;
      }
      case tcppeer::kOpQuit:
        return;
      default:
        break;
    }
  }
}

int ServeBoth(uint32_t handle, ChannelIo& io, int rawPort) {
  int raw = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(rawPort));
  if (connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
  int one = 1;
  setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread rawThread([raw] {
    Serve(
        [raw](uint8_t* p, size_t n) {
          while (n > 0) {
            ssize_t got = recv(raw, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
          }
          return true;
        },
        [raw](const uint8_t* p, size_t n) {
          while (n > 0) {
            ssize_t put = send(raw, p, n, MSG_NOSIGNAL);
            if (put <= 0) return false;
            p += put;
            n -= static_cast<size_t>(put);
          }
          return true;
        });
  });
  // The channel may idle while the plain connection is measured.
  Serve([&io](uint8_t* p, size_t n) { return io.RecvAll(p, n, 0xFFFFFFFFu); },
        [&io](const uint8_t* p, size_t n) { return io.SendAll(p, n); });
  rawThread.join();
  close(raw);
  asock_chan_close(handle, 1, 0);
  return 0;
}

int Client(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string name = argv[2];
  uint8_t authId[8];
  if (!tcppeer::FromHex(argv[3], authId, sizeof authId)) return 2;
  const std::string mode = argv[4];
  PollThread poll;
  uint32_t handle = 0;
  if (asock_chan_client_open(name.c_str(), 1, 0, 0, CountOpened, nullptr, &handle) != 0) {
    Say("noopen");
    return 3;
  }
  ChannelIo io(handle, name);
  uint8_t echo[8] = {};
  if (!io.SendAll(authId, sizeof authId) || !io.RecvAll(echo, sizeof echo) ||
      std::memcmp(echo, authId, sizeof echo) != 0) {
    Say("noack");
    asock_chan_close(handle, 1, 0);
    return 3;
  }
  Say("acked " + std::to_string(gOpened.load()));
  if (mode == "transfer" && argc >= 7) {
    return Transfer(handle, io, std::strtoull(argv[5], nullptr, 10),
                    std::strtoull(argv[6], nullptr, 10));
  }
  if (mode == "serve" && argc >= 6) return ServeBoth(handle, io, std::atoi(argv[5]));
  asock_chan_close(handle, 1, 0);
  return 2;
}

int Server(int argc, char** argv) {
  if (argc < 6) return 2;
  uint8_t secret[16];
  if (!tcppeer::FromHex(argv[4], secret, sizeof secret)) return 2;
  void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 3;
  auto init = reinterpret_cast<void (*)(void*)>(dlsym(library, "KyxservicePriv_Init"));
  auto get = reinterpret_cast<uint32_t (*)(uint32_t, KyxSideChannelInterface*)>(
      dlsym(library, "KyxservicePriv_GetSidechannelInterface"));
  if (init == nullptr || get == nullptr) return 3;
  init(nullptr);
  KyxSideChannelInterface iface{};
  if (get(2, &iface) != 1) return 3;
  PollThread poll;
  uint32_t handle = 0;
  if (OpenTcpServerChannel(argv[3], &iface, secret, static_cast<uint32_t>(std::atoi(argv[5])),
                           CountOpened, nullptr, &handle) != 0) {
    Say("noregister");
    return 3;
  }
  Say("registered");
  for (;;) pause();
}

}  // namespace
}  // namespace kyx

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string role = argv[1];
  if (role == "client") return kyx::Client(argc, argv);
  if (role == "server") return kyx::Server(argc, argv);
  return 2;
}
