// The owner side of a main-channel connection in tests: a stand-in for the
// channel endpoint that records what the connection reports and hands
// received contexts to the test.
#ifndef KYX_TESTS_MAIN_CHANNEL_TEST_OWNER_H_
#define KYX_TESTS_MAIN_CHANNEL_TEST_OWNER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "channel/channel_connection.h"
#include "channel/channel_ctx.h"
#include "channel/variant.h"

namespace kyx::testing {

class TestOwner : public ChannelConnectionOwner {
 public:
  // sessionType: 0 PCoIP, 1 Flurn (JEX: the connection sends without
  // blocking).
  explicit TestOwner(const PCoIPVChanAPI& record, int32_t sessionType = 0)
      : record_(record), sessionType_(sessionType) {}

  // Called on the connection thread for every received context.
  std::function<void(std::unique_ptr<ChannelCtx>)> onMessage;

  const PCoIPVChanAPI* SessionChannel_GetIf(uint32_t) override { return &record_; }
  int32_t GetSessionType() override { return sessionType_; }
  bool ProcessMessage(ChannelCtx* context) override {
    std::unique_ptr<ChannelCtx> owned(context);
    if (onMessage) onMessage(std::move(owned));
    return true;
  }
  bool SendToAsyncQueue(ChannelCtx* context) override {
    std::lock_guard<std::mutex> lock(mu_);
    completed_.emplace_back(context);
    cv_.notify_all();
    return true;
  }
  void SetChannelState(int32_t state) override {
    std::lock_guard<std::mutex> lock(mu_);
    channelState_ = state;
    if (state == kChannelStateConnected) ++connectedCount_;
    ++channelEvents_;
    cv_.notify_all();
  }
  void Disconnect() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++disconnects_;
  }
  void Emit(uint32_t, int32_t) override {}
  uint32_t GetChannelKind() override { return 1; }
  bool HasPeerSharedSecret() override { return false; }
  bool ConnectSideChannel(uint32_t) override { return true; }

  // Waits up to `ms` for the channel state to become `state`.
  bool WaitChannelState(int32_t state, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return channelState_ == state; });
  }
  // How often the channel has become connected so far.
  uint32_t ConnectedCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return connectedCount_;
  }
  // Waits up to `ms` until the channel has become connected more than
  // `before` times, even if it has left that state again since (a peer may
  // close at once).
  bool WaitConnectedAfter(uint32_t before, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return connectedCount_ > before; });
  }
  int32_t ChannelState() {
    std::lock_guard<std::mutex> lock(mu_);
    return channelState_;
  }
  // Contexts handed back through SendToAsyncQueue (one-way completions).
  std::vector<std::unique_ptr<ChannelCtx>> TakeCompleted(size_t atLeast, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return completed_.size() >= atLeast; });
    return std::move(completed_);
  }

 private:
  PCoIPVChanAPI record_;
  const int32_t sessionType_;
  std::mutex mu_;
  std::condition_variable cv_;
  int32_t channelState_ = -1;
  uint32_t connectedCount_ = 0;
  int channelEvents_ = 0;
  int disconnects_ = 0;
  std::vector<std::unique_ptr<ChannelCtx>> completed_;
};

// Commands of the test protocol.
inline constexpr uint32_t kCmdData = 1;   // client -> agent, echoed back as a reply
inline constexpr uint32_t kCmdAgent = 2;  // agent -> client
inline constexpr uint32_t kCmdQuit = 99;  // client -> agent: exit
inline constexpr uint32_t kCmdSync = 3;   // client -> agent: answered with an empty reply

// The payload of message `seq` of a stream: its size and bytes follow from
// the seed and the number, so either side can check what arrived.
inline std::vector<uint8_t> Payload(uint32_t seed, uint32_t seq, uint32_t maxSize) {
  uint64_t x = (static_cast<uint64_t>(seed) << 32 | seq) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  uint32_t size = maxSize == 0 ? 0 : static_cast<uint32_t>(x % (maxSize + 1));
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seq * 31 + i * 7 + seed);
  return bytes;
}

// A request of the test protocol: header (1, seq), the command, then the
// sequence number and the payload as parameters.
inline ChannelCtx* MakeMessage(uint32_t command, uint32_t seq, const std::vector<uint8_t>& bytes,
                               uint32_t type = kCtxTypeRequest) {
  auto* context = new ChannelCtx();
  context->SetType(type);
  context->SetObjectAndRequestId(1, seq);
  context->SetCommand(command);
  context->AppendParam(Variant(seq));
  RpcBlob blob{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
  context->AppendParam(Variant(&blob));
  return context;
}

// Checks a message against what `seq` must carry.
inline bool MatchesMessage(ChannelCtx* context, uint32_t seed, uint32_t seq, uint32_t maxSize) {
  if (context->GetParamCount() != 2) return false;
  Variant* number = context->GetParam(0);
  Variant* blob = context->GetParam(1);
  if (number->type != KYX_VT_UI4 || number->value.ui4 != seq) return false;
  if (blob->type != KYX_VT_BLOB) return false;
  std::vector<uint8_t> want = Payload(seed, seq, maxSize);
  if (blob->value.blob.size != want.size()) return false;
  return want.empty() || std::memcmp(blob->value.blob.data, want.data(), want.size()) == 0;
}

}  // namespace kyx::testing

#endif  // KYX_TESTS_MAIN_CHANNEL_TEST_OWNER_H_
