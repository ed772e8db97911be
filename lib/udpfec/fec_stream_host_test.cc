// The byte stream between processes on the real host, through the
// impairing UDP relay: a seeded stream arrives whole (its SHA-256 as
// Python's hashlib computes it), a killed receiver is given up and freed,
// and a transfer survives a blackhole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/misc/testing/python_peer.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/testing/line_process.h"
#include "lib/udpfec/testing/seeded_stream.h"
#include "tests/support/udp_impair_relay/udp_impair_relay.h"

namespace kyx::testing {
namespace {

using kyx::platform::SocketAddress;

// Runs a client socket on a host with its own thread, sends from the test's thread, and lets a
// separate receiver process report what arrived. The fixture counts live sockets and starts the
// host; a test then connects through a relay, pushes a seeded stream with Send and closes the
// client, upon which the receiver prints its total and digest. Teardown waits for the socket count
// to return to its baseline before it stops the host. State that changes on the host's thread is
// polled with WaitFor, which checks the condition before the clock and so accepts one that already
// holds.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// SHA-256 of the first n bytes of stream `seed`, by Python.
std::string PythonDigest(uint64_t seed, uint64_t n) {
  const std::vector<std::string> out =
      PythonPerInput("exec(b.decode())", {SeededStreamPython(seed, n)});
  return out.empty() ? "" : out[0];
}

class FecStreamHostTest : public ::testing::Test {
 protected:
  FecStreamHostTest() {
    // Taken before the test creates a socket, so teardown compares against what was already alive
    // and not against zero.
    baseline = FECSocketLiveCount();
    host = FECHost_Create("fecHost");
    EXPECT_TRUE(host != nullptr && FECHost_StartThread(host, "fecHostThread"));
    // KilledReceiverIsGivenUp counts log lines, so those of earlier tests must be gone.
    ClearCapturedLogLines();
  }
  ~FecStreamHostTest() override {
    // The host's thread must still be running here, since closing sockets need its timers to
    // finish. The 20 s leave room for the 10 s a socket spends in TIME_WAIT.
    EXPECT_TRUE(WaitFor([&] { return FECSocketLiveCount() == baseline; }, 20))
        << FECSocketLiveCount() - baseline << " sockets left";
    FECHost_StopThread(host);
    FECHost_Destroy(host);
  }

  // fec_peer receiving on loopback, and the relay in front of it.
  void StartReceiver(const SimLink& up, const SimLink& down) {
    receiver = std::make_unique<LineProcess>(KYX_FEC_PEER,
                                             std::vector<std::string>{"recv", "127.0.0.1", "0"});
    const std::string line = receiver->ReadLine();
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
    // The receiver was given port 0 and prints the one it got. "listening " is ten characters, so
    // "listening 40123" yields 40123.
    const uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(10)));
    std::string error;
    ASSERT_TRUE(relay.StartOnLoopback(port, up, down, 7, &error)) << error;
    client = FECSocketCreate(host, false, 0, nullptr, 0, nullptr);
    // Connects to the relay's port, not the receiver's, so the traffic of both directions passes
    // through the impairment.
    const SocketAddress to = LoopbackAddress(relay.port());
    ASSERT_EQ(FECSocketDoConnect(client, &to, 1, 0, -1), 0);
    ASSERT_TRUE(WaitFor([&] { return FECSocket_GetState(client) == FEC_ESTABLISHED; }, 10));
    // This line has to be consumed here: the next one a test reads is expected to be the
    // "received" report.
    ASSERT_EQ(receiver->ReadLine(), "accepted");
  }

  // Writes n bytes of stream `seed`; `progress` hears the bytes taken so
  // far. False when the connection ends first or after `seconds`.
  bool Send(uint64_t seed, size_t n, double seconds,
            const std::function<void(size_t)>& progress = nullptr) {
    SeededStream stream(seed);
    std::vector<uint8_t> chunk(65536);
    size_t have = 0, at = 0, sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (sent < n) {
      // Refills only when the chunk is used up, so a partial send carries on at `at` and no stream
      // bytes are skipped. For n = 100000 the chunks are 65536 and then 34464 bytes.
      if (at == have) {
        have = std::min(chunk.size(), n - sent);
        stream.Fill(chunk.data(), have);
        at = 0;
      }
      int error = 0;
      const int taken = FECSocket_Send(client, chunk.data() + at, have - at, &error);
      if (taken > 0) {
        at += static_cast<size_t>(taken);
        sent += static_cast<size_t>(taken);
        // Runs on the sending thread: a callback that sleeps halts the sending, and its time
        // counts towards the deadline.
        if (progress) progress(sent);
        continue;
      }
      // 10035 is the one error that is retried; any other ends the send. The deadline is looked at
      // only when nothing was taken, so a steadily moving transfer may run past it.
      if (error != 10035 || std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
  }

  void CloseClient() {
    FECSocketDoClose(client);
    // Gives up the test's reference; the close may still be in progress, which is why teardown
    // waits.
    FECSocket_Release(client);
    client = nullptr;
  }

  FECHost* host = nullptr;
  int baseline = 0;
  UdpImpairRelay relay;
  std::unique_ptr<LineProcess> receiver;
  FECSocket* client = nullptr;
};

// Times are in seconds and the rest are fractions: 1 ms of delay, 5 % lost, 5 % reordered with a 3
// ms reorder delay.
SimLink Lossy() {
  SimLink l;
  l.delay = 0.001;
  l.loss = 0.05;
  l.reorder = 0.05;
  l.reorderDelay = 0.003;
  return l;
}

TEST_F(FecStreamHostTest, ThirtyTwoMebibytesAtFivePercentLossWithReordering) {
  StartReceiver(Lossy(), Lossy());
#if defined(KYX_SANITIZER_address) || defined(KYX_SANITIZER_thread)
  // Instrumented, 32 MiB of loss recovery took more than the send's two
  // minutes on a loaded machine; 8 MiB still loses thousands of packets.
  const size_t n = 8 << 20;
#else
  const size_t n = 32 << 20;
#endif
  ASSERT_TRUE(Send(42, n, 120));
  // The receiver reports at the end of the stream, so the close has to come before the read.
  CloseClient();
  const std::string line = receiver->ReadLine(120);
  EXPECT_EQ(line, "received " + std::to_string(n) + " " + PythonDigest(42, n));
  const RelayCounts up = relay.Counts(kRelayUp);
  // Guards against an empty pass: the digest would also match if the relay had impaired nothing.
  EXPECT_GT(up.lost, 0u);
  EXPECT_GT(up.reordered, 0u);
  relay.Stop();
}

TEST_F(FecStreamHostTest, KilledReceiverIsGivenUp) {
  StartReceiver(SimLink{}, SimLink{});
  bool killed = false;
  // The result is ignored because the send is expected to be cut short. Killing at 4 MiB of 64
  // leaves plenty unsent, so the connection has data outstanding when its peer vanishes.
  Send(1, 64 << 20, 30, [&](size_t sent) {
    if (!killed && sent >= (4u << 20)) {
      receiver->Kill();
      killed = true;
    }
  });
  ASSERT_TRUE(killed);
  ASSERT_TRUE(WaitFor([&] { return FECSocket_GetState(client) == FEC_CLOSED; }, 30));
  int reasons = 0;
  // Read before CloseClient, so that only the transition made by the retransmission timer can be
  // counted.
  for (const CapturedLine& l : CapturedLogLines()) {
    reasons +=
        l.text.find("transition to state CLOSED, reason FECSocketRexmitCb") != std::string::npos;
  }
  EXPECT_EQ(reasons, 1);
  CloseClient();
  relay.Stop();
}

// The relay as its own program, blackholing both ways for 5 s mid-transfer.
TEST_F(FecStreamHostTest, TransferResumesAfterABlackhole) {
  receiver = std::make_unique<LineProcess>(KYX_FEC_PEER,
                                           std::vector<std::string>{"recv", "127.0.0.1", "0"});
  std::string line = receiver->ReadLine();
  ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
  // The receiver's port is passed on as text. The program answers "relay " and its own port, hence
  // the substr(6) below.
  LineProcess program(KYX_UDP_IMPAIR_RELAY,
                      {"127.0.0.1", "0", "127.0.0.1", line.substr(10), "--seed", "3", "--up",
                       "delay=0.001,loss=0.01", "--down", "delay=0.001"});
  line = program.ReadLine();
  ASSERT_EQ(line.rfind("relay ", 0), 0u) << line;
  client = FECSocketCreate(host, false, 0, nullptr, 0, nullptr);
  const SocketAddress to = LoopbackAddress(static_cast<uint16_t>(std::stoi(line.substr(6))));
  ASSERT_EQ(FECSocketDoConnect(client, &to, 1, 0, -1), 0);
  ASSERT_TRUE(WaitFor([&] { return FECSocket_GetState(client) == FEC_ESTABLISHED; }, 10));
  ASSERT_EQ(receiver->ReadLine(), "accepted");
  const size_t n = 8 << 20;
  bool holed = false;
  const bool sent = Send(9, n, 60, [&](size_t bytes) {
    if (holed || bytes < (2u << 20)) return;
    // Set first so that later progress calls return at once and there is just one hole, opened
    // after 2 of the 8 MiB.
    holed = true;
    program.WriteLine("blackhole both on");
    // Waiting for "ok" makes sure the hole is open before the 5 s begin. The sleep stops only the
    // sending thread; the host's thread goes on with the rows already queued.
    EXPECT_EQ(program.ReadLine(), "ok");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    program.WriteLine("blackhole both off");
    EXPECT_EQ(program.ReadLine(), "ok");
  });
  ASSERT_TRUE(sent);
  // Still established means the same connection outlived the hole.
  EXPECT_EQ(FECSocket_GetState(client), FEC_ESTABLISHED);
  CloseClient();
  EXPECT_EQ(receiver->ReadLine(60), "received " + std::to_string(n) + " " + PythonDigest(9, n));
  program.WriteLine("counts");
  line = program.ReadLine();
  EXPECT_EQ(line.rfind("up read ", 0), 0u) << line;
  // Shows that datagrams really fell into the hole on the way up, so the transfer did have
  // something to recover from.
  EXPECT_EQ(line.find("blackholed 0 "), std::string::npos) << line;
  program.ReadLine();
}

}  // namespace
}  // namespace kyx::testing
