// Fuzzes the overlay client's reaction to guest records: a sequence of
// records (each decoded from 12 input bytes into a small space of ids,
// windows and values) goes to KYXOverlayClient_ProcessEvent of a context on
// the recording host, which must never be asked about an overlay it does
// not have; at the end the context's end leaves no host overlay behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "overlay/client_api.h"
#include "overlay/client_context.h"
#include "overlay/testing/recording_host.h"

namespace {

const uint32_t kIds[] = {201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 301, 302, 303, 999};

void Sink(void*, uint32_t, uint32_t, uint32_t userArgs, KYX_BOOL* reject, uint32_t* response) {
  *reject = (userArgs & 1u) != 0 ? KYX_TRUE : KYX_FALSE;
  *response = userArgs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kyx::testing::RecordingHost* host = new kyx::testing::RecordingHost(2);
  if (!KYXOverlayHostPlugin_Init(host->table())) std::abort();
  KYXOverlayClientSink sink{};
  sink.version = KYX_OVERLAY_CLIENT_SINK_V1;
  sink.OnWindowRegistered = Sink;
  uint32_t context = 0;
  if (kyx::KYXOverlayClient_Init_V2(&sink, nullptr, &context) != 0) std::abort();
  for (size_t at = 0; at + 12 <= size; at += 12) {
    const uint8_t* p = data + at;
    kyx::KYXOverlayEvent e;
    std::memset(&e, 0, sizeof(e));
    e.eventId = kIds[p[0] % (sizeof(kIds) / sizeof(kIds[0]))];
    e.windowId = p[1] % 4;
    host->Refuse((p[2] & 0x80) != 0 ? (p[2] & 1 ? "Show" : "SetClipRegion") : "");
    int32_t a, b;
    std::memcpy(&a, p + 4, 4);
    std::memcpy(&b, p + 8, 4);
    e.args.first = static_cast<uint32_t>(a);
    e.args.second = static_cast<uint32_t>(b);
    if (e.eventId == kyx::KYX_OVERLAY_CLIP_REGION_CHANGED) {
      // The reader lets 2..64 rectangles through.
      e.clip.nRects = 2 + p[3] % 63;
      for (int32_t i = 0; i < e.clip.nRects; ++i) {
        e.clip.rects[i] = {a % 100 + i, b % 100, a % 100 + i * 3, b % 100 + i};
      }
    } else if (e.eventId == kyx::KYX_OVERLAY_CLIENT_USER_MSG) {
      e.msg.length = p[3] * 4u;
    }
    kyx::KYXOverlayClient_ProcessEvent(context, &e);
  }
  host->Refuse("");
  kyx::KYXOverlayClient_Exit(context);
  if (host->UnknownIds() != 0 || !host->Overlays().empty()) std::abort();
  host->Clear();
  return 0;
}
