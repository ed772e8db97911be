// Fuzzes what a peer controls on the main channel: the byte stream that the
// frame reader cuts into frames, and the context decoder behind it.
//
// Input: byte 0 picks the sizes in which the stream "arrives" (low six
// bits) and, with its top bit, whether the peer's side-channel commands meet
// an agent's or a client's channel; byte 1 the most one receive call hands
// out; the rest is the stream. Every complete frame's payload is decoded as
// a context, and so is the whole stream. A context that decodes must encode
// again, and its encoding must decode to the same encoding. A decoded
// EXCHANGESECRET or SENDPCOIPSIDECHANNAME is handed to a channel that has a
// PCoIP and a TCP side channel: the secret never opens the PCoIP one, and an
// agent's channel opens none. A decoded RUVO_REQUEST or RUVO_REPLY goes to a
// channel (an agent's or a client's, as above) with an object "fuzz" whose
// thread then runs what was queued: only a reply of an i32 other than 0 for
// "fuzz" reaching an agent makes a side channel (one, PCoIP); a request
// makes none (this channel knows no RUVO listener), nor does anything on the
// wrong end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "channel/buffer_info.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/testing/recording_side_channel.h"
#include "channel/variant.h"

namespace {

using kyx::BufferInfo;
using kyx::Channel;

struct Stream {
  std::deque<uint8_t> waiting;
  uint32_t recvLimit;
};

Stream* Of(Channel* owner) {
  return reinterpret_cast<Stream*>(owner);
}

int32_t Count(Channel* owner, uint32_t, uint32_t, uint32_t* count) {
  *count = static_cast<uint32_t>(Of(owner)->waiting.size());
  return 0;
}

int32_t Recv(Channel* owner, uint32_t, uint32_t, void* buffer, uint32_t size, uint32_t* read,
             uint32_t) {
  Stream* s = Of(owner);
  uint32_t n = size;
  if (n > s->recvLimit) n = s->recvLimit;
  if (n > s->waiting.size()) n = static_cast<uint32_t>(s->waiting.size());
  for (uint32_t i = 0; i < n; ++i) {
    static_cast<uint8_t*>(buffer)[i] = s->waiting.front();
    s->waiting.pop_front();
  }
  *read = n;
  return n == 0 ? -506 : 0;
}

int32_t Send(Channel*, uint32_t, uint32_t, const void*, uint32_t, uint32_t*, uint32_t) {
  return -500;
}

const kyx::FrameDataCalls kCalls = {Count, Recv, Send};

std::vector<uint8_t> Encode(kyx::ChannelCtx* ctx) {
  kyx::XdrCodec codec;
  codec.InitEncode(nullptr, 0);
  if (!kyx::XdrChannelCtx(&codec, ctx)) abort();  // whatever decoded must encode
  uint32_t length = 0;
  const uint8_t* data = codec.GetBuffer(&length);
  return std::vector<uint8_t>(data, data + length);
}

// A channel whose side channels record what it asks of them.
class SideChannelOwner : public Channel {
 public:
  explicit SideChannelOwner(uint32_t kind) : Channel("fuzz"), kind_(kind) {}
  // The connection's thread asks the kind while it runs: it must end before
  // this object stops being one.
  ~SideChannelOwner() override { EndCallsIntoChannel(); }
  uint32_t GetChannelKind() override { return kind_; }
  kyx::RCPtr<kyx::SideChannelConnection> MakeSideChannel(const std::string& name, uint32_t type,
                                                         uint32_t capabilities,
                                                         const kyx::PCoIPVChanAPI* table,
                                                         const kyx::RuvoConnectionInfo* ruvo,
                                                         kyx::PollParamPtr) override {
    auto* made = new kyx::testing::RecordingSideChannel(this, GetName(), name, type, capabilities,
                                                        table, ruvo);
    made_.push_back(kyx::RCPtr<kyx::testing::RecordingSideChannel>(made));
    return kyx::RCPtr<kyx::SideChannelConnection>(made);
  }
  bool GetListenerInformation(const std::string&, std::string& out) override {
    out = "127.0.0.1:1";
    return true;
  }
  void Deliver(kyx::ChannelCtx* context) { ProcessMessage(context); }
  size_t MadeCount() const { return made_.size(); }
  const kyx::testing::RecordingSideChannel* Made(uint32_t type) const {
    for (const auto& sc : made_) {
      if (sc->GetType() == type) return sc.get();
    }
    return nullptr;
  }

 private:
  uint32_t kind_;
  std::vector<kyx::RCPtr<kyx::testing::RecordingSideChannel>> made_;
};

// The peer's RUVO commands against a channel with one object.
void CheckRuvoCommand(std::unique_ptr<kyx::ChannelCtx> context, bool agent) {
  uint32_t command = context->GetCommand();
  kyx::Variant* name = context->GetParam(0);
  kyx::Variant* value = context->GetParam(1);
  bool wanted = agent && command == kyx::kCmdRuvoReply && context->GetParamCount() == 2 &&
                name != nullptr && name->type == KYX_VT_STRING && name->value.str != nullptr &&
                std::strcmp(name->value.str, "fuzz") == 0 && value != nullptr &&
                value->type == KYX_VT_I4 && value->value.i4 != 0;
  static const kyx::VChanInterface kNone{};
  kyx::PCoIPVChanAPI pcoip = kyx::PCoIPVChanAPI::FromTable(kNone, 1);
  kyx::PCoIPVChanAPI sockets = kyx::PCoIPVChanAPI::FromTable(kNone, 1);
  {
    SideChannelOwner channel(agent ? 2 : 3);
    if (!channel.SessionChannel_Init(&pcoip, &sockets, &pcoip, 1) || !channel.Init("RPC#fuzz", 1) ||
        channel.ThreadInitialize() == 0) {
      abort();
    }
    kyx::_KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
    kyx::ChannelObj* object = nullptr;
    channel.CreateChannelObject("fuzz", &sink, nullptr, 0, &object);
    if (object == nullptr) abort();
    channel.Deliver(context.release());
    for (int i = 0; i < 4; ++i) channel.GetChannelAsyncQueue()->Poll(0);
    if (channel.MadeCount() != (wanted ? 1u : 0u)) abort();
    if (wanted && channel.Made(kyx::kSideChannelPcoip) == nullptr) abort();
    if (object->HoldsRuvoResources()) abort();
    channel.DestroyChannelObject("fuzz", true);
    channel.ThreadUninitialize();
  }
  if (kyx::testing::gLiveDoubles.load() != 0) abort();
}

// The peer's side-channel commands against a channel with side channels.
void CheckSideChannelCommand(const uint8_t* data, size_t size, bool agent) {
  auto context = std::make_unique<kyx::ChannelCtx>();
  kyx::XdrCodec codec;
  codec.InitDecode(data, static_cast<uint32_t>(size), false);
  if (!kyx::XdrChannelCtx(&codec, context.get())) abort();
  uint32_t command = context->GetCommand();
  uint32_t object = 0, request = 0;
  if (!context->GetObjectAndRequestId(&object, &request)) object = 0;
  if (object == 0 && (command == kyx::kCmdRuvoRequest || command == kyx::kCmdRuvoReply)) {
    CheckRuvoCommand(std::move(context), agent);
    return;
  }
  if (object != 0 ||
      (command != kyx::kCmdExchangeSecret && command != kyx::kCmdSendPcoipSideChanName)) {
    return;
  }
  static const kyx::VChanInterface kNone{};
  kyx::PCoIPVChanAPI pcoip = kyx::PCoIPVChanAPI::FromTable(kNone, 1);
  kyx::PCoIPVChanAPI sockets = kyx::PCoIPVChanAPI::FromTable(kNone, 1);
  {
    SideChannelOwner channel(agent ? 1 : 3);
    if (!channel.SessionChannel_Init(&pcoip, &sockets, nullptr, 1) ||
        !channel.Init("RPC#fuzz", 0)) {
      abort();
    }
    uint32_t handle = 0;
    if (!channel.AddSideChannelConnection(7, kyx::kSideChannelPcoip, "", kyx::kObjectBaseCapability,
                                          &handle, nullptr, nullptr) ||
        !channel.AddSideChannelConnection(8, kyx::kSideChannelTcp, "", kyx::kObjectBaseCapability,
                                          &handle, nullptr, nullptr)) {
      abort();
    }
    channel.Deliver(context.release());
    const auto* pcoipSide = channel.Made(kyx::kSideChannelPcoip);
    const auto* tcpSide = channel.Made(kyx::kSideChannelTcp);
    if (pcoipSide == nullptr || tcpSide == nullptr) abort();
    if (agent && (!pcoipSide->connects.empty() || !tcpSide->connects.empty())) abort();
    if (command == kyx::kCmdExchangeSecret && !pcoipSide->connects.empty()) abort();
    if (pcoipSide->connects.size() > 1 || tcpSide->connects.size() > 1) abort();
  }
  if (kyx::testing::gLiveDoubles.load() != 0) abort();
}

void CheckContext(const uint8_t* data, size_t size, bool agent) {
  kyx::ChannelCtx ctx;
  kyx::XdrCodec codec;
  codec.InitDecode(data, static_cast<uint32_t>(size), false);
  if (!kyx::XdrChannelCtx(&codec, &ctx)) return;
  std::vector<uint8_t> once = Encode(&ctx);
  kyx::ChannelCtx again;
  kyx::XdrCodec decoder;
  decoder.InitDecode(once.data(), static_cast<uint32_t>(once.size()), false);
  if (!kyx::XdrChannelCtx(&decoder, &again)) abort();
  if (Encode(&again) != once) abort();
  CheckSideChannelCommand(data, size, agent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0] % 64;
  bool agent = (data[0] & 0x80) != 0;
  Stream stream;
  stream.recvLimit = data[1] == 0 ? 0xFFFFFFFFu : data[1];
  data += 2;
  size -= 2;

  CheckContext(data, size, agent);

  kyx::RCPtr<BufferInfo> frame(new BufferInfo(reinterpret_cast<Channel*>(&stream), &kCalls));
  size_t offset = 0;
  for (int round = 0; round < 100000; ++round) {
    if (offset < size) {
      size_t n = size - offset < piece ? size - offset : piece;
      stream.waiting.insert(stream.waiting.end(), data + offset, data + offset + n);
      offset += n;
    }
    size_t before = stream.waiting.size();
    frame->ReadChannel(5, 0);
    if (frame->IsStreamBroken()) break;
    if (frame->GetStatus() == BufferInfo::kStatusComplete) {
      const std::vector<uint8_t>& bytes = frame->data();
      if (bytes.size() != frame->header().totalLength) abort();
      CheckContext(bytes.data() + kyx::kFrameHeaderSize, bytes.size() - kyx::kFrameHeaderSize,
                   agent);
      frame = new BufferInfo(reinterpret_cast<Channel*>(&stream), &kCalls);
      continue;
    }
    // Nothing more will come and nothing was taken: the reader waits.
    if (offset >= size && stream.waiting.size() == before) break;
  }
  return 0;
}
