// The agent end of the two-process main-channel tests over JEX: loads the
// JEX library through the loader (the machine root of the registry named by
// the environment), opens the main channel on the session-aware table and
// plays one role.
//
//   jex_main_channel_agent <status file> echo <count> <seed> <max size>
//       echoes every kCmdData request back as a reply and sends <count> own
//       kCmdAgent requests; exits 0 on kCmdQuit, 2 when the channel closes
//       first.
//   jex_main_channel_agent <status file> midframe
//       writes a frame header and part of its payload, then waits to be
//       killed.
//   jex_main_channel_agent <status file> bench <socket path>
//       for the benchmark: replies to kCmdData and kCmdSync, and serves the
//       same over a plain Unix socket at <socket path>. Exits on kCmdQuit.
// The agent writes "open" into the status file once the channel is open.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backends/jex_loader.h"
#include "channel/channel_connection.h"
#include "tests/main_channel/agent_roles.h"
#include "tests/main_channel/test_owner.h"
#include "tests/support/agent_start.h"

namespace {

using namespace kyx;

constexpr char kChannelName[] = "RPC#main";

bool RawSend(const PCoIPVChanAPI* record, uint32_t handle, const std::vector<uint8_t>& bytes) {
  uint32_t sent = 0;
  return CallVChanSend(record, handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &sent,
                       0) == 0;
}

// Until the session is up and the connection thread has taken the event
// (Connect needs the connection's own state).
bool WaitConnected(ChannelConnection* connection) {
  for (int i = 0; i < 2000; ++i) {
    if (connection->GetConnectionState() == kChannelStateConnected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const char* status = argv[1];
  std::string mode = argv[2];

  VChanInterfaceEx* table = LoadJEXChanEx(false);
  if (table == nullptr) {
    std::fprintf(stderr, "agent: cannot load the JEX library\n");
    return 10;
  }
  PCoIPVChanAPI record;
  PCoIPVChanAPI::Reset(&record);
  // As KYXService_ServerInit: no particular session, which the adapter
  // resolves to the library's Flurn session.
  record.sessionId = 0xFFFFFFFFu;
  record.sessionAware = true;
  record.vchanEx = *table;

  int exitCode = 0;
  {
    testing::TestOwner owner(record, 1);
    ChannelConnection connection(&owner, kChannelName, kConnectionTypeVChan);
    testing::AgentFlags flags;
    uint32_t seed = 0, count = 0, maxSize = 0;
    if (mode == "echo") {
      if (argc < 6) return 64;
      count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
      seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
      maxSize = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    }
    if (mode == "echo" || mode == "bench") {
      owner.onMessage = testing::AnswerRequests(&connection, &flags);
    }
    std::thread raw;
    if (mode == "bench") {
      if (argc < 4) return 64;
      raw = std::thread(testing::ServeRawPeer, std::string(argv[3]));
    }
    connection.Init("");
    if (!WaitConnected(&connection)) std::fprintf(stderr, "agent: JEX session not connected\n");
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
      } else if (mode == "bench") {
        testing::WaitForQuitOrClose(&owner, flags, std::chrono::milliseconds(5));
        exitCode = flags.failed ? 3 : 0;
      } else if (mode == "midframe") {
        std::vector<uint8_t> bytes = testing::FrameHeader(24 + 100000);
        bytes.resize(24 + 5000, 0x5A);
        RawSend(&record, handle, bytes);
        testing::WriteStatus(status, "sent");
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      } else {
        exitCode = 64;
      }
    }
    connection.CloseChannel(1, 0);
    connection.Shutdown();
    if (raw.joinable()) raw.join();
  }
  UnloadJEX();
  return exitCode;
}
