// The overlay client's event path and image updates into the recording host
// (storing, not recording): guest position changes and 62-rectangle clip
// regions through KYXOverlayClient_ProcessEvent, and 1280x720 BGRX frames
// through KYXOverlayClient_Update_V2, each beside the same host calls made
// directly, in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "overlay/client_api.h"
#include "overlay/client_context.h"
#include "overlay/testing/recording_host.h"

namespace kyx {
namespace {

// The constructor's order matters: the host table is plugged in before the client is initialised,
// and the context must exist before the window is registered and the local overlay created in it.
struct Fixture {
  testing::RecordingHost host{2};
  uint32_t context = 0;
  uint32_t window = 0x40;
  uint32_t local = 0;
  uint32_t hostId = 0;
  std::vector<uint8_t> frame = std::vector<uint8_t>(1280 * 720 * 4, 0x5A);

  Fixture() {
    host.SetRecording(false);
    KYXOverlayHostPlugin_Init(host.table());
    KYXOverlayClientSink sink{};
    sink.version = KYX_OVERLAY_CLIENT_SINK_V1;
    KYXOverlayClient_Init_V2(&sink, nullptr, &context);
    // A guest's window in this context (its answers have no channel here).
    KYXOverlayEvent reg;
    // Zeroed as a whole because only the fields this event needs are set afterwards.
    std::memset(&reg, 0, sizeof(reg));
    reg.eventId = KYX_OVERLAY_WINDOW_REGISTERED;
    reg.windowId = window;
    reg.args.second = 1;
    KYXOverlayClient_ProcessEvent(context, &reg);
    KYXOverlayClient_CreateOverlay(context, &local);
    // The lowest key is taken as the overlay of the registered window, which came first.
    // BM_Direct_SetImage720p takes the highest key as the local overlay, so creating more overlays
    // here would change what it measures.
    hostId = host.Overlays().begin()->first;
  }
};

Fixture& Get() {
  // Built on first use, shared by all benchmarks here and never deleted, so no teardown runs at
  // exit.
  static Fixture* fixture = new Fixture;
  return *fixture;
}

KYXOverlayEvent Position(uint32_t window, int32_t x) {
  KYXOverlayEvent e;
  std::memset(&e, 0, sizeof(e));
  e.eventId = KYX_OVERLAY_WINDOW_POSITION_CHANGED;
  e.windowId = window;
  e.args.first = static_cast<uint32_t>(x);
  // Signed coordinates travel as their unsigned bit patterns: for x = 1 this is 0xFFFFFFFF, which
  // is -1 again when read as signed.
  e.args.second = static_cast<uint32_t>(-x);
  return e;
}

KYXOverlayEvent Region(uint32_t window) {
  KYXOverlayEvent e;
  std::memset(&e, 0, sizeof(e));
  e.eventId = KYX_OVERLAY_CLIP_REGION_CHANGED;
  e.windowId = window;
  e.clip.nRects = 64;
  e.clip.rects[0] = {0, 0, 1920, 1080};
  e.clip.rects[1] = {100, 100, 740, 580};
  // Slots 0 and 1 are set above. The other 62 are columns 10 wide that touch each other, from
  // 120..130 at i = 2 to 730..740 at i = 63.
  for (int i = 2; i < 64; ++i) e.clip.rects[i] = {100 + i * 10, 100, 110 + i * 10, 580};
  return e;
}

void BM_Client_PositionChanged(benchmark::State& state) {
  Fixture& f = Get();
  int32_t x = 0;
  for (auto _ : state) {
    // The coordinate grows each time, so no event repeats the position before it.
    KYXOverlayEvent e = Position(f.window, ++x);
    KYXOverlayClient_ProcessEvent(f.context, &e);
  }
}
BENCHMARK(BM_Client_PositionChanged);

void BM_Direct_SetPosition(benchmark::State& state) {
  Fixture& f = Get();
  int32_t x = 0;
  for (auto _ : state) {
    ++x;
    f.host.table()->SetPosition(f.hostId, x, -x);
  }
}
BENCHMARK(BM_Direct_SetPosition);

void BM_Client_ClipRegion62(benchmark::State& state) {
  Fixture& f = Get();
  KYXOverlayEvent e = Region(f.window);
  for (auto _ : state) KYXOverlayClient_ProcessEvent(f.context, &e);
}
BENCHMARK(BM_Client_ClipRegion62);

void BM_Direct_SetClipRegion62(benchmark::State& state) {
  Fixture& f = Get();
  KYXOverlayEvent e = Region(f.window);
  // Skips the first two rectangles, so the host gets the 62 columns that remain of the 64.
  for (auto _ : state) f.host.table()->SetClipRegion(f.hostId, &e.clip.rects[2], 62);
}
BENCHMARK(BM_Direct_SetClipRegion62);

void BM_Client_Update720p(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    KYXOverlayClient_Update_V2(f.context, f.local, f.frame.data(), 1280, 720, 1280 * 4,
                               KYX_OVERLAY_FORMAT_BGRX, 1);
  }
}
BENCHMARK(BM_Client_Update720p);

void BM_Direct_SetImage720p(benchmark::State& state) {
  Fixture& f = Get();
  uint32_t localHost = f.host.Overlays().rbegin()->first;
  for (auto _ : state) {
    // The descriptor only points at the fixture's frame. The stride is 1280 * 4 = 5120 bytes.
    KYXOverlayHostImage image{f.frame.data(),          nullptr, 1280, 720, 1280 * 4,
                              KYX_OVERLAY_FORMAT_BGRX, 1};
    f.host.table()->SetImage(localHost, &image);
  }
}
BENCHMARK(BM_Direct_SetImage720p);

}  // namespace
}  // namespace kyx

BENCHMARK_MAIN();
