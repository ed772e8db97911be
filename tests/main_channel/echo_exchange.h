// The echo exchange of the two-process main-channel tests (the PCoIP and the
// JEX roads): what our end received, the two streams sent and checked, and
// the agent's clean end.
#ifndef KYX_TESTS_MAIN_CHANNEL_ECHO_EXCHANGE_H_
#define KYX_TESTS_MAIN_CHANNEL_ECHO_EXCHANGE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "channel/channel_connection.h"
#include "channel/channel_ctx.h"
#include "platform/process.h"
#include "tests/main_channel/test_owner.h"

namespace kyx::testing {

// The contexts a TestOwner received, for the test thread to take.
class ReceivedContexts {
 public:
  explicit ReceivedContexts(TestOwner* owner) {
    owner->onMessage = [this](std::unique_ptr<ChannelCtx> context) {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(std::move(context));
      cv_.notify_all();
    };
  }

  // Waits up to `ms` until `count` contexts have arrived; takes all there
  // are by then.
  std::vector<std::unique_ptr<ChannelCtx>> Take(size_t count, int ms = 120000) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return received_.size() >= count; });
    return std::move(received_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<ChannelCtx>> received_;
};

// Sends `count` data requests of the stream `seed` to an agent started in
// "echo" mode with the same numbers and checks what came back: each request
// once as a reply, and the agent's own `count` messages (stream seed + 1),
// both whole and in order, each header carrying the agent's own word.
inline void ExchangeEchoStreams(ChannelConnection* connection, ReceivedContexts* received,
                                uint32_t count, uint32_t seed, uint32_t maxSize) {
  for (uint32_t seq = 0; seq < count; ++seq) {
    ASSERT_TRUE(connection->Send(MakeMessage(kCmdData, seq, Payload(seed, seq, maxSize))));
  }
  std::vector<std::unique_ptr<ChannelCtx>> got = received->Take(2 * count);
  ASSERT_EQ(got.size(), 2 * count);
  uint32_t nextReply = 0, nextAgent = 0;
  for (const auto& context : got) {
    if (context->GetCommand() == kCmdData) {
      ASSERT_EQ(context->GetType(), static_cast<uint32_t>(kCtxTypeReply));
      ASSERT_TRUE(MatchesMessage(context.get(), seed, nextReply, maxSize)) << nextReply;
      ++nextReply;
    } else {
      ASSERT_EQ(context->GetCommand(), kCmdAgent);
      ASSERT_TRUE(MatchesMessage(context.get(), seed + 1, nextAgent, maxSize)) << nextAgent;
      ++nextAgent;
    }
    // The header carried the agent's own word, not an echo of ours.
    EXPECT_EQ(context->options, kDefaultCapability);
  }
  EXPECT_EQ(nextReply, count);
  EXPECT_EQ(nextAgent, count);
}

// Asks the agent to quit and expects it to exit 0.
inline void QuitAgent(ChannelConnection* connection, platform::ChildProcess* agent) {
  ASSERT_TRUE(connection->Send(MakeMessage(kCmdQuit, 0, {})));
  ASSERT_TRUE(agent->Wait(60000));
  int code = -1;
  ASSERT_TRUE(agent->ExitCode(&code));
  EXPECT_EQ(code, 0);
}

}  // namespace kyx::testing

#endif  // KYX_TESTS_MAIN_CHANNEL_ECHO_EXCHANGE_H_
