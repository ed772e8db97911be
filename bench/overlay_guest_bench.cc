// From a move of the application's top-level window (by the python3-xlib
// peer, on an Xvfb of this benchmark) to the client process hearing of it:
// through the guest (hook, visible region, CLIP_REGION_CHANGED through the
// message manager) into this process's client-role manager, beside the
// same chain without the guest (overlay_guest_agent's anchor: a bare XCB
// client that sees the ConfigureNotify and sends one request of the same
// size on a plain channel object), same run and same moves.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "backends/pcoip_vchan_loader.h"
#include "bench/support/bench_main.h"
#include "channel/channel.h"
#include "kyxService.h"
#include "overlay/message_mgr.h"
#include "overlay/transport.h"
#include "service/query_interface.h"
#include "tests/overlay/overlay_cases.h"
#include "tests/support/bench_session.h"
#include "tests/support/xvfb_server.h"

namespace kyx {
namespace {

using namespace overlay_test;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSession = 14;

struct Session {
  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<testing::XPeer> peer;
  testing::BenchSession bench;
  std::unique_ptr<Channel> channel;
  platform::ChildProcess agent;
  KYXService_ChannelInterface_V3 ch{};
  KYXRPC_ChannelObjectInterface_V4 obj{};
  KYXOverlayMessageMgr* manager = nullptr;
  KYXRPC_ChannelObj* anchor = nullptr;
  uint32_t top = 0, v1 = 0;
  int asked = 0;
};
Session* gSession = nullptr;
int gClips = 0;
int gAnchors = 0;
bool gRegistered = false;

void OnEvent(uint64_t, const KYXOverlayEvent* e) {
  if (e->eventId == KYX_OVERLAY_CLIP_REGION_CHANGED) ++gClips;
  if (e->eventId == KYX_OVERLAY_WINDOW_REGISTERED) gRegistered = true;
}

void OnAnchor(void*, KYXRPC_ChannelCtx*, KYXRPC_ChannelObj*) {
  ++gAnchors;
}

template <typename Done>
bool PumpUntil(Done done, int seconds = 30) {
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > until) return false;
    gSession->ch.Channel_TimedPoll(1);
  }
  return true;
}

std::string StatusLine(Session* s) {
  FILE* f = std::fopen(s->bench.StatusPath().c_str(), "r");
  if (f == nullptr) return "";
  char line[256] = "";
  if (std::fgets(line, sizeof(line), f) == nullptr) line[0] = 0;
  std::fclose(f);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool Start(Session* s) {
  std::string error;
  s->server = testing::XvfbServer::Start(1024, 768, &error);
  if (s->server == nullptr) return false;
  setenv("DISPLAY", s->server->display().c_str(), 1);
  s->peer = testing::XPeer::Start(KYX_PYTHON3, KYX_X_PEER, &error);
  if (s->peer == nullptr) return false;
  if (!s->bench.Start("kyx_guestbench_", PCOIP_VCHAN_LIBRARY, kSession)) return false;
  VChanInterface table;
  std::memcpy(&table, s->bench.host()->Table(), sizeof(table));
  PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(table, kSession);
  Channel::Channel_Init(&record, nullptr);
  GUID chId = IID_KYXService_ChannelInterface_V3, objId = IID_KYXRPC_ChannelObjectInterface_V4;
  if (!KYXService_QueryInterface(&chId, &s->ch) || !KYXService_QueryInterface(&objId, &s->obj)) {
    return false;
  }
  s->channel = std::make_unique<Channel>("overlay-guest-bench");
  if (!s->channel->Init(kChannelName, 0) ||
      !s->ch.Channel_ThreadInitialize(reinterpret_cast<KYXService_Channel*>(s->channel.get()), 0)) {
    return false;
  }
  if (!s->bench.Spawn({OVERLAY_GUEST_AGENT, s->bench.StatusPath(), "quiet"}, &s->agent)) {
    return false;
  }
  if (!PumpUntil([&] { return StatusLine(s).rfind("windows ", 0) == 0; })) return false;
  unsigned v2 = 0, early = 0;
  if (std::sscanf(StatusLine(s).c_str(), "windows %u %u %u early=%u", &s->top, &s->v1, &v2,
                  &early) != 4) {
    return false;
  }
  if (!KYXOverlayMessageMgr_Init(OnEvent, 1, 0, &s->manager) || !s->ch.Channel_Connect()) {
    return false;
  }
  if (!PumpUntil([&] { return KYXOverlayMessageMgr_IsReady(s->manager) && gRegistered; })) {
    return false;
  }
  // A clipping client: every move is a new visible region.
  KYXOverlayMessageMgr_OverlayReady(s->manager, s->v1, 0);
  if (!PumpUntil([&] { return gClips > 0; })) return false;
  if (!SendControl(s->manager, "anchor") ||
      !PumpUntil([&] { return StatusLine(s) == "1 anchor"; })) {
    return false;
  }
  static const ::_KYXRPC_ObjectNotifySink kSink = {1, OnAnchor, nullptr};
  if (!s->obj.Channel_CreateChannelObject("overlay.anchor", &kSink, nullptr, 0, &s->anchor)) {
    return false;
  }
  return PumpUntil(
      [&] { return s->obj.ChannelObj_GetObjectState(s->anchor) == KYX_OBJECT_STATE_CONNECTED; });
}

void Stop(Session* s) {
  if (s->manager != nullptr) {
    SendControl(s->manager, "exit");
    PumpUntil([&] { return s->agent.Wait(0); }, 20);
    gOverlayHostPluginExiting.store(true);
    KYXOverlayMessageMgr_Exit(s->manager);
    gOverlayHostPluginExiting.store(false);
  }
  if (s->anchor != nullptr) s->obj.Channel_DestroyChannelObject(s->anchor);
  s->agent.Kill();
  s->agent.Wait(10000);
  s->ch.Channel_ThreadUninitialize();
  if (s->channel) s->channel->Stop();
  s->channel.reset();
  s->bench.Stop();
  s->peer.reset();
  s->server.reset();
}

Session* Get(benchmark::State& state) {
  return bench::StartSessionOnce(&gSession, &Start, state);
}

// One move after another, each timed from the peer's command to `*count`
// growing (both roads hear every move; each benchmark waits for its own).
void Moves(benchmark::State& state, int* count) {
  Session* s = Get(state);
  if (s == nullptr) return;
  int x = 100;
  for (auto _ : state) {
    x = x == 100 ? 140 : 100;
    // Both roads settle before the clock starts.
    PumpUntil([] { return false; }, 0);
    s->ch.Channel_TimedPoll(20);
    const int before = *count;
    auto start = Clock::now();
    s->peer->Ask("move " + std::to_string(s->top) + " " + std::to_string(x) + " 100");
    if (!PumpUntil([&] { return *count > before; }, 10)) {
      state.SkipWithError("the move was not heard");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_Guest_MoveToClipRegion(benchmark::State& state) {
  Moves(state, &gClips);
}
BENCHMARK(BM_Guest_MoveToClipRegion)->UseManualTime()->Iterations(200);

void BM_Anchor_MoveToRequest(benchmark::State& state) {
  Moves(state, &gAnchors);
}
BENCHMARK(BM_Anchor_MoveToRequest)->UseManualTime()->Iterations(200);

}  // namespace
}  // namespace kyx

int main(int argc, char** argv) {
  return kyx::bench::RunBenchmarksThenStop(argc, argv, &kyx::gSession, &kyx::Stop);
}
