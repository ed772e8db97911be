// Fuzzes what the peer controls of an overlay message: the bytes of a
// request context, decoded the way the receive path decodes it, then read
// by the message manager. Every record handed on must describe itself: a
// message of at most 1024 bytes, a clip region of 2 to 64 rectangles that
// its blob held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "overlay/testing/wire_peer.h"

namespace {

void Check(uint64_t, const kyx::KYXOverlayEvent* event) {
  if ((event->eventId == kyx::KYX_OVERLAY_GUEST_USER_MSG ||
       event->eventId == kyx::KYX_OVERLAY_CLIENT_USER_MSG) &&
      event->msg.length > kyx::kOverlayMaxMsgBytes) {
    std::abort();
  }
  if (event->eventId == kyx::KYX_OVERLAY_CLIP_REGION_CHANGED &&
      (event->clip.nRects < 2 || event->clip.nRects > kyx::kOverlayMaxRects)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<kyx::KYXOverlayMessageMgr> manager =
      kyx::testing::BareManager(0, Check, 1);
  if (!manager) std::abort();
  // The input is one frame: the 24-byte header and the context.
  std::string frame(reinterpret_cast<const char*>(data), size);
  kyx::ChannelCtx context;
  if (!kyx::testing::ContextOf(frame, &context)) return 0;
  kyx::OnTransportMsgRecv(manager.get(), kyx::testing::Handle(&context));
  return 0;
}
