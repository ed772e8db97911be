// The agent end of the two-process main-channel tests: loads the vendor's
// vchan library through the loader (from the machine root of the registry
// named by the environment), opens the main channel and plays one role.
//
//   main_channel_agent <status file> echo <count> <seed> <max size>
//       echoes every kCmdData request back as a reply and sends <count> own
//       kCmdAgent requests; exits 0 on kCmdQuit, 2 when the channel closes
//       first.
//   main_channel_agent <status file> midframe
//       writes a frame header and part of its payload, then waits to be
//       killed.
//   main_channel_agent <status file> badheader
//       writes a header whose length is below the header size; exits 0 once
//       the peer has closed the channel.
//   main_channel_agent <status file> bench <socket path>
//       for the benchmark: replies to kCmdData (echo) and kCmdSync, counts
//       kCmdAgent; and serves the same over a plain Unix socket at <socket
//       path> (length-prefixed messages: 'P' echoed, 'S' counted, 'Y'
//       answered). Exits on kCmdQuit.
// The agent writes "open" into the status file once the channel is open.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel_connection.h"
#include "platform/hop_trace.h"
#include "tests/main_channel/agent_roles.h"
#include "tests/main_channel/test_owner.h"
#include "tests/support/agent_start.h"

namespace {

using namespace kyx;

constexpr char kChannelName[] = "RPC#main";

// Writes raw bytes on the channel, bypassing the frame layer.
bool RawSend(const PCoIPVChanAPI* record, uint32_t handle, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    uint32_t sent = 0;
    int32_t r = CallVChanSend(record, handle, bytes.data() + at,
                              static_cast<uint32_t>(bytes.size() - at), &sent, 1000);
    if (r != 0 && r != vchan::kTimeout && r != vchan::kFull) return false;
    at += sent;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const char* status = argv[1];
  std::string mode = argv[2];

  // Before any thread starts: the benchmark's hop record, when it names one.
  platform::hop_trace::AttachFromEnvironment();
  PCoIPVChanAPI record;
  if (!testing::LoadVChanLibrary(&record)) return 10;

  int exitCode = 0;
  {
    testing::TestOwner owner(record);
    ChannelConnection connection(&owner, kChannelName, kConnectionTypeVChan);
    testing::AgentFlags flags;
    uint32_t seed = 0, count = 0, maxSize = 0;
    if (mode == "echo") {
      if (argc < 6) return 64;
      count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
      seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
      maxSize = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    }
    owner.onMessage = testing::AnswerRequests(&connection, &flags);
    std::thread raw;
    if (mode == "bench") {
      if (argc < 4) return 64;
      raw = std::thread(testing::ServeRawPeer, std::string(argv[3]));
    }
    connection.Init("");
    testing::WaitForBroker(&connection);
    if (!connection.Connect(kChannelName, vchan::kCfgPrioMed | vchan::kCfgGenRecvRdy, 1)) {
      std::fprintf(stderr, "agent: connect failed\n");
      exitCode = 11;
    } else if (!owner.WaitChannelState(kChannelStateConnected)) {
      std::fprintf(stderr, "agent: channel did not open\n");
      exitCode = 12;
    } else {
      testing::WriteStatus(status, "open");
      uint32_t handle = connection.GetVChanHandle();
      if (mode == "echo") {
        testing::SendOwnStream(&connection, count, seed + 1, maxSize, &flags);
        testing::WaitForQuitOrClose(&owner, flags, std::chrono::milliseconds(5));
        exitCode = flags.failed ? 3 : (flags.quit ? 0 : 2);
      } else if (mode == "bench" || mode == "idle") {
        // The idle agent looks rarely: its own look costs CPU, which the
        // idle test counts as the agent's.
        testing::WaitForQuitOrClose(&owner, flags,
                                    std::chrono::milliseconds(mode == "idle" ? 100 : 5));
        exitCode = flags.failed ? 3 : 0;
      } else if (mode == "midframe") {
        std::vector<uint8_t> bytes = testing::FrameHeader(24 + 100000);
        bytes.resize(24 + 5000, 0x5A);
        RawSend(&record, handle, bytes);
        testing::WriteStatus(status, "sent");
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      } else if (mode == "badheader") {
        RawSend(&record, handle, testing::FrameHeader(8));
        exitCode = owner.WaitChannelState(kChannelStateDisconnected) ? 0 : 4;
      } else {
        exitCode = 64;
      }
    }
    connection.CloseChannel(1, 0);
    connection.Shutdown();
    if (raw.joinable()) raw.join();
  }
  PCoIPVChanAPI::Unload(&record, false);
  return exitCode;
}
