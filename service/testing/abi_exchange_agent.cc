// The agent end of the two-process exchange test. It loads the vendor's
// vchan library through the loader, makes one channel, and from then on
// uses only the service's tables: it becomes a dispatcher, connects,
// creates the object "abi.echo", answers every "echo" request with the
// request's values (every kDeferEvery-th one deferred and answered from a
// local job), sends `count` "ping" requests of its own and checks their
// replies, reports the tally as a one-way "report" request, and leaves
// when "quit" arrives.
//
//   abi_exchange_agent <count>
//
// Exit status: 0 after "quit", 2 when the channel never connected or
// closed first, 3 on a failed table call, 10 when the library is missing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel.h"
#include "channel/testing/captured_log.h"
#include "service/testing/abi_tables.h"
#include "tests/support/agent_start.h"

namespace {

using kyx::testing::AbiTables;

struct Agent {
  AbiTables t;
  uint32_t dispatcherId = 0;
  bool quit = false;
  bool failed = false;
  uint32_t pingsAnswered = 0;
  uint32_t pingsRight = 0;
  std::vector<KYXRPC_ChannelCtx*> deferred;
};

Agent* gAgent = nullptr;  // the one agent of this process, for the C callbacks

void Fail(const char* what) {
  std::fprintf(stderr, "agent: %s\n", what);
  gAgent->failed = true;
}

// Copies every parameter of the request into its return values, in order
// and with their names; the return code is the sequence number.
void Answer(KYXRPC_ChannelCtx* request) {
  AbiTables& t = gAgent->t;
  uint32_t count = t.ctx.Context_GetParamCount(request);
  uint32_t seq = 0;
  for (uint32_t i = 0; i < count; ++i) {
    char name[32];
    KYX_RPC_VARIANT value;
    t.var.Variant_Init(&value);
    if (!t.ctx.Context_GetNamedParam(request, i, name, sizeof(name), &value)) Fail("read param");
    if (i == 0) seq = value.value.ui4;
    bool ok = name[0] == '\0' ? t.ctx.Context_AppendReturnVal(request, &value)
                              : t.ctx.Context_AppendNamedReturnVal(request, name, &value);
    if (!ok) Fail("append return value");
    t.var.Variant_Clear(&value);
  }
  KYX_RPC_VARIANT from;
  t.var.Variant_Init(&from);
  t.var.Variant_SetString(&from, "agent");
  t.ctx.Context_AppendNamedReturnVal(request, "from", &from);
  t.var.Variant_Clear(&from);
  t.ctx.Context_SetReturnCode(request, seq);
}

void AnswerDeferred(uint64_t) {
  AbiTables& t = gAgent->t;
  KYX_RPC_VARIANT on;
  t.var.Variant_Init(&on);
  t.var.Variant_SetUI4(&on, 1);
  for (KYXRPC_ChannelCtx* request : gAgent->deferred) {
    Answer(request);
    if (!t.ctx.Context_SetOps(request, KYX_CONTEXT_OP_SEND_DEFERRED, &on)) Fail("send deferred");
  }
  gAgent->deferred.clear();
}

void OnInvoke(void*, KYXRPC_ChannelCtx* request, KYXRPC_ChannelObj*) {
  AbiTables& t = gAgent->t;
  std::string command = t.NamedCommand(request);
  if (command == kyx::testing::kQuitCommand) {
    gAgent->quit = true;
    return;
  }
  if (command != kyx::testing::kEchoCommand) {
    Fail("unknown command");
    return;
  }
  KYX_RPC_VARIANT seq;
  t.var.Variant_Init(&seq);
  t.ctx.Context_GetParam(request, 0, &seq);
  if (seq.value.ui4 % kyx::testing::kDeferEvery == 0) {
    KYX_RPC_VARIANT on;
    t.var.Variant_Init(&on);
    t.var.Variant_SetUI4(&on, 1);
    if (!t.ctx.Context_SetOps(request, KYX_CONTEXT_OP_DEFER_REPLY, &on)) Fail("defer");
    gAgent->deferred.push_back(request);
    if (!t.job.LocalJob_Request(gAgent->dispatcherId, AnswerDeferred, 0)) Fail("local job");
    return;
  }
  Answer(request);
}

void OnPingDone(void*, uint32_t, KYXRPC_ChannelCtx* reply) {
  AbiTables& t = gAgent->t;
  KYX_RPC_VARIANT value;
  t.var.Variant_Init(&value);
  bool right = t.ctx.Context_GetReturnVal(reply, 0, &value) && value.type == KYX_VT_UI4 &&
               t.ctx.Context_GetReturnCode(reply) == value.value.ui4 + 1;
  t.var.Variant_Clear(&value);
  ++gAgent->pingsAnswered;
  if (right) ++gAgent->pingsRight;
}

void OnPingAbort(void*, uint32_t, KYX_BOOL, uint32_t) {
  ++gAgent->pingsAnswered;
  Fail("ping aborted");
}

bool SendRequest(KYXRPC_ChannelObj* object, const char* command, uint32_t value, bool oneWay) {
  AbiTables& t = gAgent->t;
  KYXRPC_ChannelCtx* context = nullptr;
  if (!t.obj.ChannelObj_CreateContext(object, &context)) return false;
  t.ctx.Context_SetNamedCommand(context, command);
  KYX_RPC_VARIANT v;
  t.var.Variant_Init(&v);
  t.var.Variant_SetUI4(&v, value);
  t.ctx.Context_AppendParam(context, &v);
  t.var.Variant_SetUI4(&v, 1);
  if (oneWay) t.ctx.Context_SetOps(context, KYX_CONTEXT_OP_ONE_WAY, &v);
  t.var.Variant_Clear(&v);
  static const _KYXRPC_RequestCallback callback = {1, OnPingDone, OnPingAbort};
  if (!t.obj.ChannelObj_Invoke(object, context, oneWay ? nullptr : &callback, nullptr)) {
    t.obj.ChannelObj_DestroyContext(context);
    return false;
  }
  return true;
}

// Runs the thread's events until `done` or the deadline.
template <typename Done>
bool PumpUntil(Done done, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    gAgent->t.ch.Channel_TimedPoll(20);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  uint32_t count = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));

  // With ABI_DEBUG set, the agent's log goes to stderr when it fails.
  kyx::testing::CapturedLog log(std::getenv("ABI_DEBUG") ? kyx::kLogTrace : kyx::kLogError);
  kyx::PCoIPVChanAPI record;
  if (!kyx::testing::LoadVChanLibrary(&record)) return 10;
  kyx::Channel::Channel_Init(&record, nullptr);
  int exitCode = 0;
  {
    // The channel itself is made here; everything after goes through the
    // tables.
    kyx::Channel channel("abi-agent");
    channel.Init(kyx::testing::kChannelName, 0);
    auto* handle = reinterpret_cast<KYXService_Channel*>(&channel);

    Agent agent;
    gAgent = &agent;
    AbiTables& t = agent.t;
    KYXRPC_ChannelObj* object = nullptr;
    static const _KYXRPC_ObjectNotifySink sink = {1, OnInvoke, nullptr};
    if (!t.Load("abi-agent") ||
        (agent.dispatcherId = t.ch.Channel_ThreadInitialize_V4(handle)) == 0) {
      exitCode = 3;
    } else if (!PumpUntil(
                   // The vchan library links to the session's broker in the
                   // background; the main channel can open once it has.
                   [&] { return t.ch.Channel_GetConnectionState() == KYX_STATE_CONNECTED; }, 60) ||
               !t.ch.Channel_Connect() ||
               !PumpUntil([&] { return t.ch.Channel_GetChannelState() == KYX_STATE_CONNECTED; },
                          60)) {
      std::fprintf(stderr, "agent: not connected\n");
      exitCode = 2;
    } else if (!t.obj.Channel_CreateChannelObject(kyx::testing::kObjectName, &sink, nullptr, 0,
                                                  &object)) {
      exitCode = 3;
    } else {
      bool ok = PumpUntil(
          [&] { return t.obj.ChannelObj_GetObjectState(object) == KYX_OBJECT_STATE_CONNECTED; },
          60);
      for (uint32_t seq = 0; ok && seq < count; ++seq) {
        ok = SendRequest(object, kyx::testing::kPingCommand, seq, false);
      }
      ok = ok && PumpUntil([&] { return agent.pingsAnswered == count || agent.quit; }, 120);
      ok = ok && SendRequest(object, kyx::testing::kReportCommand, agent.pingsRight, true);
      ok = ok && PumpUntil([&] { return agent.quit; }, 120);
      if (!ok) exitCode = 2;
      if (agent.failed) exitCode = 3;
      if (!t.obj.Channel_DestroyChannelObject(object) && exitCode == 0) exitCode = 3;
    }
    t.ch.Channel_ThreadUninitialize();
    channel.Stop();
    gAgent = nullptr;
  }
  kyx::PCoIPVChanAPI::Unload(&record, false);
  if (exitCode != 0) {
    for (const std::string& line : log.Lines())
      std::fprintf(stderr, "agent log: %s\n", line.c_str());
  }
  return exitCode;
}
