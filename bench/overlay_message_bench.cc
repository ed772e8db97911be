// Overlay messages between two processes (this one the client, with a
// client-role message manager on the client host's table; overlay_peer_agent
// the guest): round trips of WINDOW_POSITION_CHANGED and of a 64-rectangle
// CLIP_REGION_CHANGED through manager, transport and the guest's reader,
// beside the same requests built and invoked directly on a plain channel
// object with the object and context tables, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "bench/support/bench_main.h"
#include "channel/channel.h"
#include "kyxService.h"
#include "overlay/message_mgr.h"
#include "overlay/transport.h"
#include "service/query_interface.h"
#include "tests/overlay/overlay_cases.h"
#include "tests/support/bench_session.h"

namespace kyx {
namespace {

using namespace overlay_test;

constexpr uint32_t kSession = 12;

// Filled step by step by Start. Stop tests manager, direct and channel for null before using them,
// so it can also end a session whose start broke off early.
struct Session {
  testing::BenchSession bench;
  std::unique_ptr<Channel> channel;
  platform::ChildProcess agent;
  KYXService_ChannelInterface_V3 ch{};
  KYXRPC_ChannelObjectInterface_V4 obj{};
  KYXRPC_ChannelContextInterface_V1 ctx{};
  KYXRPC_VariantInterface_V1 var{};
  KYXOverlayMessageMgr* manager = nullptr;
  KYXRPC_ChannelObj* direct = nullptr;
};
// PumpUntil polls through this pointer and not through an argument, so it must already be set when
// Start begins to pump.
Session* gSession = nullptr;
int gDirectDone = 0;

void OnEvent(uint64_t, const KYXOverlayEvent*) {}
void OnDirectDone(void*, uint32_t, KYXRPC_ChannelCtx*) {
  ++gDirectDone;
}
// An abort counts like an answer, so a waiting benchmark goes on at once and does not sit out the
// 60 seconds.
void OnDirectAbort(void*, uint32_t, KYX_BOOL, uint32_t) {
  ++gDirectDone;
}
const ::_KYXRPC_RequestCallback kDirectCallback = {1, OnDirectDone, OnDirectAbort};

// Polls on the calling thread, which must be the one Start bound to the channel. The condition is
// tested first, so nothing is polled if it already holds.
template <typename Done>
bool PumpUntil(Done done, int seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    gSession->ch.Channel_TimedPoll(1);
  }
  return true;
}

bool Start(Session* s) {
  if (!s->bench.Start("kyx_overlaybench_", PCOIP_VCHAN_LIBRARY, kSession)) return false;
  VChanInterface table;
  std::memcpy(&table, s->bench.host()->Table(), sizeof(table));
  PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(table, kSession);
  Channel::Channel_Init(&record, nullptr);
  const GUID ids[] = {IID_KYXService_ChannelInterface_V3, IID_KYXRPC_ChannelObjectInterface_V4,
                      IID_KYXRPC_ChannelContextInterface_V1, IID_KYXRPC_VariantInterface_V1};
  // Paired with the ids above by index. The void pointers hide the types from the compiler, so
  // both lists must keep the same order.
  void* tables[] = {&s->ch, &s->obj, &s->ctx, &s->var};
  for (int i = 0; i < 4; ++i) {
    if (!KYXService_QueryInterface(&ids[i], tables[i])) return false;
  }
  s->channel = std::make_unique<Channel>("overlay-bench");
  // The channel is bound to this thread before the manager and the plain object are created, as
  // both are used from here.
  if (!s->channel->Init(kChannelName, 0) ||
      !s->ch.Channel_ThreadInitialize(reinterpret_cast<KYXService_Channel*>(s->channel.get()), 0)) {
    return false;
  }
  // The manager exists before the agent is spawned and the channel connected, so it is in place
  // when the other process arrives.
  if (!KYXOverlayMessageMgr_Init(OnEvent, 1, 0, &s->manager)) return false;
  if (!s->bench.Spawn({OVERLAY_PEER_AGENT, s->bench.StatusPath()}, &s->agent)) return false;
  if (!s->ch.Channel_Connect()) return false;
  if (!PumpUntil([&] { return KYXOverlayMessageMgr_IsReady(s->manager); })) return false;
  // No handlers are needed: this side only invokes on the object and polls for its state.
  static const ::_KYXRPC_ObjectNotifySink kSink = {1, nullptr, nullptr};
  if (!s->obj.Channel_CreateChannelObject(kDirectObject, &kSink, nullptr,
                                          KYX_OBJECT_OPTION_ANY_THREAD, &s->direct)) {
    return false;
  }
  return PumpUntil(
      [&] { return s->obj.ChannelObj_GetObjectState(s->direct) == KYX_OBJECT_STATE_CONNECTED; });
}

void Stop(Session* s) {
  if (s->manager != nullptr) {
    SendControl(s->manager, "quit");
    // Pumping carries the quit message out and gives the agent up to 20 seconds to leave by
    // itself. The Kill below is for one that has not.
    PumpUntil([&] { return s->agent.Wait(0); }, 20);
    // The flag is process-wide, so it is raised just for the manager's exit and lowered again
    // straight after.
    gOverlayHostPluginExiting.store(true);
    KYXOverlayMessageMgr_Exit(s->manager);
    gOverlayHostPluginExiting.store(false);
  }
  // Objects go before the thread's binding to the channel, the channel before the host under it.
  // The calls use the tables in the session, so it has to stay alive throughout.
  if (s->direct != nullptr) s->obj.Channel_DestroyChannelObject(s->direct);
  s->agent.Kill();
  s->agent.Wait(10000);
  s->ch.Channel_ThreadUninitialize();
  if (s->channel) s->channel->Stop();
  s->channel.reset();
  s->bench.Stop();
}

Session* Get(benchmark::State& state) {
  return bench::StartSessionOnce(&gSession, &Start, state);
}

// The 64-rectangle region of the guest's clip messages.
struct Region {
  KYXOverlayRect desktop{0, 0, 1920, 1080};
  KYXOverlayRect client{100, 100, 740, 580};
  std::vector<KYXOverlayRect> visible;
  Region() {
    // Columns 10 wide that touch, from 100..110 to 710..720. With the desktop and client
    // rectangles they make up the 64.
    for (int i = 0; i < 62; ++i) visible.push_back({100 + i * 10, 100, 110 + i * 10, 580});
  }
};

// The transport has nothing pending once the request is settled, so each iteration covers one full
// exchange and requests never pile up.
void WaitManager(Session* s) {
  PumpUntil([&] { return KYXOverlayTransport_PendingCount(s->manager->transport) == 0; });
}

void BM_Overlay_PositionChanged(benchmark::State& state) {
  Session* s = Get(state);
  if (s == nullptr) return;
  int32_t x = 0;
  for (auto _ : state) {
    ++x;
    KYXOverlayMessageMgr_WindowPositionChanged(s->manager, 0x10, x, -x);
    WaitManager(s);
  }
}
// Wall time is what counts here, because the wait for the other process uses little CPU time in
// this one.
BENCHMARK(BM_Overlay_PositionChanged)->UseRealTime();

void BM_Overlay_ClipRegion64(benchmark::State& state) {
  Session* s = Get(state);
  if (s == nullptr) return;
  Region r;
  for (auto _ : state) {
    KYXOverlayMessageMgr_ClipRegionChanged(s->manager, 0x10, &r.desktop, &r.client,
                                           r.visible.data(), 62);
    WaitManager(s);
  }
}
BENCHMARK(BM_Overlay_ClipRegion64)->UseRealTime();

// The same request made by hand: command, positional variants, invoke.
bool InvokeDirect(Session* s, uint32_t command, const std::vector<_KYX_RPC_VARIANT>& params) {
  KYXRPC_ChannelCtx* context = nullptr;
  if (!s->obj.ChannelObj_CreateContext(s->direct, &context)) return false;
  s->ctx.Context_SetCommand(context, command);
  // Parameters are told apart by position, so the order in the vector is part of the message.
  for (const _KYX_RPC_VARIANT& v : params) s->ctx.Context_AppendParam(context, &v);
  if (!s->obj.ChannelObj_Invoke(s->direct, context, &kDirectCallback, nullptr)) {
    // The context still belongs to this function when the invoke is refused. After an accepted one
    // it is left alone.
    s->obj.ChannelObj_DestroyContext(context);
    return false;
  }
  return true;
}

void BM_Direct_PositionChanged(benchmark::State& state) {
  Session* s = Get(state);
  if (s == nullptr) return;
  int32_t x = 0;
  for (auto _ : state) {
    // Built anew inside the timed loop, so the cost of making the variants is part of the measured
    // round trip.
    std::vector<_KYX_RPC_VARIANT> params(3);
    for (auto& v : params) s->var.Variant_Init(&v);
    s->var.Variant_SetUI4(&params[0], 0x10);
    s->var.Variant_SetI4(&params[1], ++x);
    s->var.Variant_SetI4(&params[2], -x);
    // Read before the invoke, so a completion that arrives early is still seen as growth.
    int before = gDirectDone;
    InvokeDirect(s, KYX_OVERLAY_WINDOW_POSITION_CHANGED, params);
    for (auto& v : params) s->var.Variant_Clear(&v);
    PumpUntil([&] { return gDirectDone > before; });
  }
}
BENCHMARK(BM_Direct_PositionChanged)->UseRealTime();

void BM_Direct_ClipRegion64(benchmark::State& state) {
  Session* s = Get(state);
  if (s == nullptr) return;
  Region r;
  std::vector<KYXOverlayRect> all = {r.desktop, r.client};
  // One contiguous array in the order desktop, client, visible, since the blob below is sent as a
  // single run of bytes. It must outlive the loop's use of that pointer.
  all.insert(all.end(), r.visible.begin(), r.visible.end());
  for (auto _ : state) {
    std::vector<_KYX_RPC_VARIANT> params(3);
    for (auto& v : params) s->var.Variant_Init(&v);
    s->var.Variant_SetUI4(&params[0], 0x10);
    s->var.Variant_SetI4(&params[1], 64);
    // 64 rectangles of 16 bytes each make 1024 bytes. The size is written out, so it has to follow
    // any change to the rectangle or to the number of them.
    RpcBlob blob{64 * 16, reinterpret_cast<uint8_t*>(all.data())};
    s->var.Variant_SetBlob(&params[2], &blob);
    int before = gDirectDone;
    InvokeDirect(s, KYX_OVERLAY_CLIP_REGION_CHANGED, params);
    for (auto& v : params) s->var.Variant_Clear(&v);
    PumpUntil([&] { return gDirectDone > before; });
  }
}
BENCHMARK(BM_Direct_ClipRegion64)->UseRealTime();

}  // namespace
}  // namespace kyx

int main(int argc, char** argv) {
  // The four benchmarks share one session, so it is stopped once, after the last of them has run.
  return kyx::bench::RunBenchmarksThenStop(argc, argv, &kyx::gSession, &kyx::Stop);
}
