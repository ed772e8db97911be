// What the agents of the two-process main-channel tests (the PCoIP and the
// JEX roads) do alike once their connection is made: answer the client's
// requests, send their own stream, wait for the quit, and write a raw frame
// header for the framing faults.
#ifndef KYX_TESTS_MAIN_CHANNEL_AGENT_ROLES_H_
#define KYX_TESTS_MAIN_CHANNEL_AGENT_ROLES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "channel/channel_connection.h"
#include "channel/channel_ctx.h"
#include "tests/main_channel/test_owner.h"

namespace kyx::testing {

// What an agent's connection saw: the client's quit, and a send that failed.
struct AgentFlags {
  std::atomic<bool> quit{false};
  std::atomic<bool> failed{false};
};

// Answers on `connection`: kCmdData echoed back as a reply, kCmdSync with an
// empty reply; kCmdQuit sets flags->quit; anything else is dropped.
inline std::function<void(std::unique_ptr<ChannelCtx>)> AnswerRequests(
    ChannelConnection* connection, AgentFlags* flags) {
  return [connection, flags](std::unique_ptr<ChannelCtx> context) {
    const uint32_t command = context->GetCommand();
    if (command == kCmdQuit) {
      flags->quit = true;
    } else if (command == kCmdData || command == kCmdSync) {
      context->SetType(kCtxTypeReply);
      if (command == kCmdSync) context->ClearParams();
      if (!connection->Send(context.release())) flags->failed = true;
    }
  };
}

// The agent's own `count` kCmdAgent messages of the stream `seed`.
inline void SendOwnStream(ChannelConnection* connection, uint32_t count, uint32_t seed,
                          uint32_t maxSize, AgentFlags* flags) {
  for (uint32_t seq = 0; seq < count; ++seq) {
    if (!connection->Send(MakeMessage(kCmdAgent, seq, Payload(seed, seq, maxSize)))) {
      flags->failed = true;
    }
  }
}

// Until the client asks to quit or the channel leaves the connected state,
// looking every `pause`.
inline void WaitForQuitOrClose(TestOwner* owner, const AgentFlags& flags,
                               std::chrono::milliseconds pause) {
  while (!flags.quit && owner->ChannelState() == kChannelStateConnected) {
    std::this_thread::sleep_for(pause);
  }
}

// A frame header (24 bytes) announcing a frame of `totalLength` bytes.
inline std::vector<uint8_t> FrameHeader(uint32_t totalLength) {
  std::vector<uint8_t> h(24, 0);
  h[0] = static_cast<uint8_t>(totalLength >> 24);
  h[1] = static_cast<uint8_t>(totalLength >> 16);
  h[2] = static_cast<uint8_t>(totalLength >> 8);
  h[3] = static_cast<uint8_t>(totalLength);
  h[4] = 0x03;
  h[7] = 0x01;
  return h;
}

}  // namespace kyx::testing

#endif  // KYX_TESTS_MAIN_CHANNEL_AGENT_ROLES_H_
