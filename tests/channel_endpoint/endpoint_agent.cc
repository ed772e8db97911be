// The agent end of the two-process channel-endpoint tests: a Channel over
// the vendor's vchan library (loaded through the loader from the machine
// root of the registry named by the environment), with the objects and
// commands of endpoint_protocol.h, run on the program's main thread as a
// dispatcher that pumps its messages.
//
//   endpoint_agent <status file> [nopost | bench <socket path>]
//
// With "nopost" the agent is a bare peer instead: a main-channel connection
// whose frames lack the POST capability, which announces one "echo" object
// (kNoPostHandle) and answers every request to it with a real reply (return
// code kNoPostReturnCode; kCmdStats returns the requests and one-way
// requests it saw) until kCmdQuit.
//
// Status lines: "paired" once the agent's own request to the client's echo
// object was answered correctly; "hang" when it holds a kCmdHang request.
// With "bench" it also serves a plain Unix socket at <socket path> for the
// benchmark's raw comparison (messages of a u32 length in native order, a
// kind byte and the payload: 'P' echoed, 'S' taken, 'Y' answered with 'Y').
// Exits 0 on kCmdQuit, 2 when the channel closed first, other codes on
// set-up failures.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "platform/hop_trace.h"
#include "platform/process.h"
#include "tests/channel_endpoint/endpoint_protocol.h"
#include "tests/support/agent_start.h"
#include "tests/support/message_pump.h"

namespace {

using namespace kyx;
using namespace kyx::endpoint_test;
using kyx::testing::PumpMessages;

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
      testing::WriteStatus(agent->status, "hang");
      break;
    case kCmdRequestId: {
      uint32_t object = 0, requestId = 0;
      context->GetObjectAndRequestId(&object, &requestId);
      context->AppendReturnVal(Variant(requestId));
      break;
    }
    case kCmdFlood: {
      Variant* count = context->GetParam(0);
      uint32_t n = count != nullptr ? count->value.ui4 : 0;
      Variant* padding = context->GetParam(1);
      std::string pad(padding != nullptr ? padding->value.ui4 : 0, 'p');
      _KYXRPC_RequestCallback none{1, nullptr, nullptr};
      for (uint32_t i = 0; i < n; ++i) {
        ChannelCtx* request = agent->echo->CreateContext();
        request->SetCommand(kCmdEcho);
        request->AppendParam(Variant(i));
        if (!pad.empty()) request->AppendParam(Variant(pad.c_str()));
        if (!agent->echo->SendContextAsRequest(request, &none, nullptr)) delete request;
      }
      testing::WriteStatus(agent->status, "flooded");
      break;
    }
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
    testing::WriteStatus(agent->status, "paired");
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

// The bare peer's side of its connection: received contexts are queued for
// its main loop.
class BareOwner : public ChannelConnectionOwner {
 public:
  explicit BareOwner(const PCoIPVChanAPI& record) : record_(record) {}
  const PCoIPVChanAPI* SessionChannel_GetIf(uint32_t) override { return &record_; }
  int32_t GetSessionType() override { return 0; }
  bool ProcessMessage(ChannelCtx* context) override {
    std::lock_guard<std::mutex> hold(mutex_);
    received_.emplace_back(context);
    return true;
  }
  bool SendToAsyncQueue(ChannelCtx* context) override {
    delete context;
    return true;
  }
  void SetChannelState(int32_t state) override { state_ = state; }
  void Disconnect() override {}
  void Emit(uint32_t, int32_t) override {}
  uint32_t GetChannelKind() override { return 2; }
  bool HasPeerSharedSecret() override { return false; }
  bool ConnectSideChannel(uint32_t) override { return true; }

  std::unique_ptr<ChannelCtx> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (received_.empty()) return nullptr;
    std::unique_ptr<ChannelCtx> front = std::move(received_.front());
    received_.pop_front();
    return front;
  }
  std::atomic<int32_t> state_{kChannelStateUninitialized};

 private:
  PCoIPVChanAPI record_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<ChannelCtx>> received_;
};

int RunBarePeer(const PCoIPVChanAPI& record) {
  BareOwner owner(record);
  ChannelConnection connection(&owner, kChannelName, kConnectionTypeVChan);
  connection.SetCapability(kNoPostCapability);
  connection.Init("");
  testing::WaitForBroker(&connection);
  if (!connection.Connect(kChannelName, 10, 1)) return 11;
  for (int i = 0; i < 2000 && owner.state_ != kChannelStateConnected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (owner.state_ != kChannelStateConnected) return 12;
  Variant name(kEchoObject);
  Variant handle(kNoPostHandle);
  ChannelCtx* announce = ChannelCtx::CreateCommandCtxWithTwoParams(
      static_cast<uint32_t>(kCmdCreateObject), &name, &handle);
  announce->options = kNoPostCapability;
  if (!connection.Send(announce)) return 14;
  uint32_t peerHandle = kNoHandle;
  uint32_t counted = 0, oneWay = 0;
  for (;;) {
    std::unique_ptr<ChannelCtx> context = owner.Take();
    if (context == nullptr) {
      if (owner.state_ == kChannelStateDisconnected) return 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    uint32_t object = 0, requestId = 0;
    if (!context->GetObjectAndRequestId(&object, &requestId)) continue;
    if (object == 0) {
      Variant* announced = context->GetParam(0);
      if (context->GetCommand() == static_cast<uint32_t>(kCmdCreateObject) &&
          announced != nullptr && announced->type == KYX_VT_STRING &&
          std::strcmp(announced->value.str, kEchoObject) == 0) {
        peerHandle = context->GetParam(1)->value.ui4;
      }
      continue;
    }
    if (object != peerHandle) continue;
    uint32_t command = context->GetCommand();
    if (command == kCmdCount) {
      ++counted;
      if (context->GetType() == kCtxTypeOneWay) ++oneWay;
    }
    if (context->GetType() != kCtxTypeRequest) continue;
    context->SetType(kCtxTypeReply);
    context->ClearParams();
    context->SetObjectAndRequestId(kNoPostHandle, requestId);
    context->SetReturnCode(kNoPostReturnCode);
    if (command == kCmdStats) {
      context->AppendReturnVal(Variant(counted));
      context->AppendReturnVal(Variant(oneWay));
    }
    connection.Send(context.release());
    if (command == kCmdQuit) break;
  }
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  connection.CloseChannel(1, 0);
  connection.Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  Agent agent;
  agent.status = argv[1];

  // Before any thread starts: the benchmark's hop record, when it names one.
  platform::hop_trace::AttachFromEnvironment();
  PCoIPVChanAPI record;
  if (!testing::LoadVChanLibrary(&record)) return 10;
  if (argc >= 3 && std::strcmp(argv[2], "nopost") == 0) {
    int code = RunBarePeer(record);
    PCoIPVChanAPI::Unload(&record, false);
    return code;
  }
  std::thread raw;
  if (argc >= 4 && std::strcmp(argv[2], "bench") == 0)
    raw = std::thread(testing::ServeRawPeer, std::string(argv[3]));
  int exitCode = 0;
  {
    Channel channel("endpoint-agent");
    agent.channel = &channel;
    channel.SessionChannel_Init(&record, nullptr, nullptr, platform::CurrentSessionId());
    channel.Init(kChannelName, 0);
    if (channel.ThreadInitialize() == 0) {
      if (raw.joinable()) raw.detach();
      return 13;
    }
    // The library links to the session's broker in the background.
    for (int i = 0; i < 400 && channel.GetConnectionState() != kChannelStateConnected; ++i) {
      PumpMessages(50);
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
        PumpMessages(20);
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
      for (int i = 0; i < 10; ++i) PumpMessages(10);
      channel.DestroyChannelObject(kEchoObject, true);
      channel.DestroyChannelObject(kAgentOnlyObject, true);
      channel.DestroyChannelObject(kAgentExtraObject, true);
    }
    channel.Close();
    channel.Stop();
    channel.ThreadUninitialize();
  }
  PCoIPVChanAPI::Unload(&record, false);
  if (raw.joinable()) raw.join();
  return exitCode;
}
