// The agent end of the two-process channel-endpoint tests: a Channel over
// the vendor's vchan library (loaded through the loader from the machine
// root of the registry named by the environment), with the objects and
// commands of endpoint_protocol.h, run on the program's main thread as a
// dispatcher that pumps its messages.
//
//   endpoint_agent <status file>
//
// Status lines: "paired" once the agent's own request to the client's echo
// object was answered correctly; "hang" when it holds a kCmdHang request.
// Exits 0 on kCmdQuit, 2 when the channel closed first, other codes on
// set-up failures.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "backends/pcoip_vchan_loader.h"
#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/waitable.h"
#include "tests/channel_endpoint/endpoint_protocol.h"

namespace {

using namespace kyx;
using namespace kyx::endpoint_test;

struct Agent {
  const char* status = nullptr;
  Channel* channel = nullptr;
  ChannelObj* echo = nullptr;
  bool quit = false;
  bool wasConnected = false;
  bool askedPeer = false;
  ChannelCtx* deferred = nullptr;
  uint32_t counted = 0;
  uint32_t oneWay = 0;
};

void WriteStatus(const char* path, const char* text) {
  std::ofstream out(path, std::ios::trunc);
  out << text << "\n";
}

void OnInvoke(void* userData, void* handle, void*) {
  auto* agent = static_cast<Agent*>(userData);
  auto* context = static_cast<ChannelCtx*>(handle);
  switch (context->GetCommand()) {
    case kCmdEcho:
      for (uint32_t i = 0; i < context->GetParamCount(); ++i) {
        context->AppendReturnVal(*context->GetParam(static_cast<int32_t>(i)));
      }
      context->SetReturnCode(100 + context->GetParamCount());
      break;
    case kCmdMany: {
      Variant* count = context->GetParam(0);
      uint32_t n = count != nullptr ? count->value.ui4 : 0;
      for (uint32_t i = 0; i < n; ++i) context->AppendReturnVal(Variant(i));
      break;
    }
    case kCmdDefer:
      context->SetOps(kCtxOpDeferReply, Variant(1u));
      agent->deferred = context;
      break;
    case kCmdCount:
      ++agent->counted;
      if (context->GetType() == kCtxTypeOneWay) ++agent->oneWay;
      break;
    case kCmdStats:
      context->AppendReturnVal(Variant(agent->counted));
      context->AppendReturnVal(Variant(agent->oneWay));
      break;
    case kCmdHang:
      context->SetOps(kCtxOpDeferReply, Variant(1u));  // kept, never answered
      WriteStatus(agent->status, "hang");
      break;
    case kCmdQuit:
      agent->quit = true;
      break;
    default:
      break;
  }
}

void OnPeerReply(void* userData, uint32_t, void* handle) {
  auto* agent = static_cast<Agent*>(userData);
  auto* reply = static_cast<ChannelCtx*>(handle);
  Variant* value = reply->GetReturnVal(0);
  if (reply->GetReturnCode() == 101 && value != nullptr && value->type == KYX_VT_STRING &&
      std::strcmp(value->value.str, "from agent") == 0) {
    WriteStatus(agent->status, "paired");
  }
}

void OnState(void* userData, void* handle) {
  auto* agent = static_cast<Agent*>(userData);
  auto* object = static_cast<ChannelObj*>(handle);
  if (object->GetObjectState() != kObjStateConnected || agent->askedPeer) return;
  agent->askedPeer = true;
  ChannelCtx* request = object->CreateContext();
  request->SetCommand(kCmdEcho);
  request->AppendParam(Variant("from agent"));
  _KYXRPC_RequestCallback callback{1, &OnPeerReply, nullptr};
  if (!object->SendContextAsRequest(request, &callback, agent)) delete request;
}

// Runs what is queued for this thread, waiting up to `ms` for it.
void Pump(uint32_t ms) {
  platform::WaitForMultipleOrMessage({}, false, ms);
  platform::Message message;
  while (platform::Peek(&message, {}, true)) {
    if (message.id == platform::kQuitMessage) return;
    platform::Dispatch(message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  Agent agent;
  agent.status = argv[1];

  PCoIPVChanAPI record;
  PCoIPVChanAPI::Reset(&record);
  if (!PCoIPVChanAPI::Load(&record, 0xFFFFFFFF, nullptr, false, nullptr)) {
    std::fprintf(stderr, "agent: cannot load the vchan library\n");
    return 10;
  }
  int exitCode = 0;
  {
    Channel channel("endpoint-agent");
    agent.channel = &channel;
    channel.SessionChannel_Init(&record, nullptr, nullptr, platform::CurrentSessionId());
    channel.Init(kChannelName, 0);
    if (channel.ThreadInitialize() == 0) return 13;
    // The library links to the session's broker in the background.
    for (int i = 0; i < 400 && channel.GetConnectionState() != kChannelStateConnected; ++i) {
      Pump(50);
    }
    bool open = channel.Create();
    if (!open) {
      std::fprintf(stderr, "agent: connect failed\n");
      exitCode = 11;
    } else {
      _KYXRPC_ObjectNotifySink sink{1, &OnInvoke, &OnState};
      ChannelObj* other = nullptr;
      channel.CreateChannelObject(kEchoObject, &sink, &agent, kScOptAnyThread, &agent.echo);
      channel.CreateChannelObject(kAgentOnlyObject, &sink, &agent, 0, &other);
      channel.CreateChannelObject(kAgentExtraObject, &sink, &agent, 0, &other);
      for (;;) {
        Pump(20);
        if (agent.deferred != nullptr) {
          ChannelCtx* context = agent.deferred;
          agent.deferred = nullptr;
          context->AppendReturnVal(Variant("deferred"));
          context->SetOps(kCtxOpSendDeferredReply, Variant(1u));
        }
        int32_t state = channel.GetChannelState();
        if (state == kChannelStateConnected) agent.wasConnected = true;
        if (agent.quit) break;
        if (agent.wasConnected && state == kChannelStateDisconnected) {
          exitCode = 2;
          break;
        }
      }
      // Let the last reply leave before the channel goes.
      for (int i = 0; i < 10; ++i) Pump(10);
      channel.DestroyChannelObject(kEchoObject, true);
      channel.DestroyChannelObject(kAgentOnlyObject, true);
      channel.DestroyChannelObject(kAgentExtraObject, true);
    }
    channel.Close();
    channel.Stop();
    channel.ThreadUninitialize();
  }
  PCoIPVChanAPI::Unload(&record, false);
  return exitCode;
}
