// The end of a two-process test against the endpoint agent: the agent is
// asked to quit and reaped, the test's channel closed on its owner thread.
#ifndef KYX_TESTS_CHANNEL_ENDPOINT_ENDPOINT_TEARDOWN_H_
#define KYX_TESTS_CHANNEL_ENDPOINT_ENDPOINT_TEARDOWN_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "channel/channel.h"
#include "platform/process.h"
#include "tests/channel_endpoint/request_outcome.h"
#include "tests/support/message_pump.h"

namespace kyx::endpoint_test {

// `sendQuit` sends kCmdQuit with the outcome to record; the agent must then
// end with exit code 0.
inline void QuitAgent(platform::ChildProcess* agent,
                      const std::function<void(Outcome*)>& sendQuit) {
  Outcome quit;
  sendQuit(&quit);
  kyx::testing::PumpUntil([&] { return quit.finished(); }, 20000);
  EXPECT_TRUE(agent->Wait(60000));
  int code = -1;
  EXPECT_TRUE(agent->ExitCode(&code));
  EXPECT_EQ(code, 0) << "the agent did not end cleanly";
}

// Closes and stops the channel, ends this thread's part in it and frees it.
inline void EndChannel(std::unique_ptr<Channel>* channel) {
  (*channel)->Close();
  (*channel)->Stop();
  (*channel)->ThreadUninitialize();
  channel->reset();
}

}  // namespace kyx::endpoint_test

#endif  // KYX_TESTS_CHANNEL_ENDPOINT_ENDPOINT_TEARDOWN_H_
