// What happened to one request of a two-process channel test, recorded by
// the request callbacks on the thread that owns the requesting object.
#ifndef KYX_TESTS_CHANNEL_ENDPOINT_REQUEST_OUTCOME_H_
#define KYX_TESTS_CHANNEL_ENDPOINT_REQUEST_OUTCOME_H_

#include <cstdint>
#include <vector>

#include "channel/channel_ctx.h"
#include "channel/rpc_callbacks.h"
#include "channel/variant.h"
#include "platform/thread.h"

namespace kyx::endpoint_test {

struct Outcome {
  int done = 0;
  int aborted = 0;
  uint32_t error = 0;
  uint32_t contextId = 0;
  uint32_t thread = 0;  // the thread the last callback ran on
  uint32_t returnCode = 0;
  uint32_t replyType = 0;
  std::vector<Variant> returns;
  bool finished() const { return done + aborted > 0; }
};

inline bool AllFinished(const std::vector<Outcome>& outcomes) {
  for (const Outcome& o : outcomes) {
    if (!o.finished()) return false;
  }
  return true;
}

// The request callbacks; userData is the Outcome.
inline void OnDone(void* userData, uint32_t contextId, void* reply) {
  auto* outcome = static_cast<Outcome*>(userData);
  auto* context = static_cast<ChannelCtx*>(reply);
  ++outcome->done;
  outcome->contextId = contextId;
  outcome->thread = platform::CurrentThreadId();
  outcome->returnCode = context->GetReturnCode();
  outcome->replyType = context->GetType();
  for (uint32_t i = 0; i < context->GetReturnValCount(); ++i) {
    outcome->returns.push_back(*context->GetReturnVal(static_cast<int32_t>(i)));
  }
}

inline void OnAbort(void* userData, uint32_t contextId, bool, uint32_t error) {
  auto* outcome = static_cast<Outcome*>(userData);
  ++outcome->aborted;
  outcome->contextId = contextId;
  outcome->error = error;
  outcome->thread = platform::CurrentThreadId();
}

inline constexpr _KYXRPC_RequestCallback kCallback{1, &OnDone, &OnAbort};

}  // namespace kyx::endpoint_test

#endif  // KYX_TESTS_CHANNEL_ENDPOINT_REQUEST_OUTCOME_H_
