// Two processes, each with a Channel over the PCoIP host: this test process
// is the client (the client host's table), endpoint_agent the agent
// (libpcoip_vchan.so through the loader). Objects are paired by name and
// invoked both ways; replies, deferred answers, one-way completions and
// aborts are checked to arrive once, on the thread that owns the object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/testing/captured_log.h"
#include "hosts/pcoip/client_host.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "tests/channel_endpoint/endpoint_protocol.h"
#include "tests/channel_endpoint/endpoint_teardown.h"
#include "tests/channel_endpoint/request_outcome.h"
#include "tests/support/message_pump.h"
#include "tests/support/two_process_session.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using namespace endpoint_test;
using testing::PumpMessages;
using testing::PumpUntil;

constexpr uint32_t kSession = 9;

bool SameVariant(const _KYX_RPC_VARIANT& a, const _KYX_RPC_VARIANT& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case KYX_VT_STRING:
      return std::strcmp(a.value.str, b.value.str) == 0;
    case KYX_VT_BLOB:
      return a.value.blob.size == b.value.blob.size &&
             (a.value.blob.size == 0 ||
              std::memcmp(a.value.blob.data, b.value.blob.data, a.value.blob.size) == 0);
    case KYX_VT_I1:
      return a.value.i1 == b.value.i1;
    case KYX_VT_I2:
      return a.value.i2 == b.value.i2;
    case KYX_VT_UI2:
      return a.value.ui2 == b.value.ui2;
    case KYX_VT_I4:
      return a.value.i4 == b.value.i4;
    case KYX_VT_UI4:
      return a.value.ui4 == b.value.ui4;
    case KYX_VT_R4:
      return a.value.r4 == b.value.r4;
    case KYX_VT_R8:
      return a.value.r8 == b.value.r8;
    default:
      return a.value.ui8 == b.value.ui8;
  }
}

Variant Blob(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  RpcBlob blob{static_cast<uint32_t>(size), bytes.data()};
  return Variant(&blob);
}

// The test thread is the dispatcher of the client's channel.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(session_.Create("kyx_endpoint_", PCOIP_VCHAN_LIBRARY, kSession));
    ASSERT_NO_FATAL_FAILURE(session_.StartHost());
    PCoIPVChanAPI record = session_.HostRecord();
    Channel::Channel_Init(&record, nullptr);

    channel_ = std::make_unique<Channel>("endpoint-client");
    ASSERT_TRUE(channel_->Init(kChannelName, 0));
    ASSERT_NE(channel_->ThreadInitialize(), 0u);
    owner_ = platform::CurrentThreadId();
    _KYXService_ChannelNotifySink sink{nullptr, nullptr, &OnChannelState, &OnPeerObject};
    ASSERT_TRUE(channel_->GetChannelAsyncQueue()->RegisterNotifySink(
        &sink, reinterpret_cast<uintptr_t>(this), nullptr));
    if (!BarePeer()) {
      ASSERT_NO_FATAL_FAILURE(StartAgentAndPair());
    }
  }

  // The peer is the agent's bare "nopost" mode (the test starts it).
  virtual bool BarePeer() const { return false; }

  void TearDown() override {
    if (agent_running_) {
      QuitAgent(&agent_, [&](Outcome* quit) { Invoke(echo_, kCmdQuit, {}, quit); });
    }
    if (channel_) {
      DestroyObjects();
      EndChannel(&channel_);
    }
    session_.Close();
  }

  static void OnChannelState(void* userData, int32_t current, int32_t, void*) {
    auto* self = static_cast<EndpointTest*>(userData);
    self->channelStates_.push_back(current);
    self->callbackThreads_.insert(platform::CurrentThreadId());
  }
  static void OnPeerObject(void* userData, const char* name, void*) {
    auto* self = static_cast<EndpointTest*>(userData);
    self->peerObjects_.insert(name);
    self->callbackThreads_.insert(platform::CurrentThreadId());
  }
  // The client's echo object answers kCmdEcho like the agent's.
  static void OnInvoke(void* userData, void* handle, void*) {
    auto* self = static_cast<EndpointTest*>(userData);
    auto* context = static_cast<ChannelCtx*>(handle);
    self->callbackThreads_.insert(platform::CurrentThreadId());
    ++self->invoked_;
    if (context->GetCommand() != kCmdEcho) return;
    Variant* first = context->GetParam(0);
    if (first != nullptr && first->type == KYX_VT_UI4) self->sequence_.push_back(first->value.ui4);
    for (uint32_t i = 0; i < context->GetParamCount(); ++i) {
      context->AppendReturnVal(*context->GetParam(static_cast<int32_t>(i)));
    }
    context->SetReturnCode(100 + context->GetParamCount());
  }
  static void OnObjectState(void* userData, void*) {
    auto* self = static_cast<EndpointTest*>(userData);
    self->callbackThreads_.insert(platform::CurrentThreadId());
  }

  std::string StatusLine() const { return session_.StatusLine(); }

  // Starts an agent, opens the main channel and pairs both objects.
  void StartAgentAndPair() {
    fs::remove(session_.StatusPath());
    std::vector<std::string> argv = {ENDPOINT_AGENT, session_.StatusPath().string()};
    if (BarePeer()) argv.push_back("nopost");
    ASSERT_EQ(session_.Spawn(argv, &agent_), platform::kErrorSuccess);
    agent_running_ = true;
    ASSERT_TRUE(channel_->Create());
    ASSERT_TRUE(PumpUntil([&] { return channel_->GetChannelState() == kChannelStateConnected; }));
    _KYXRPC_ObjectNotifySink sink{1, &OnInvoke, &OnObjectState};
    ASSERT_TRUE(channel_->CreateChannelObject(kEchoObject, &sink, this, kScOptAnyThread, &echo_));
    if (BarePeer()) {
      ASSERT_TRUE(PumpUntil([&] { return echo_->GetObjectState() == kObjStateConnected; }));
      return;
    }
    // Created without ANY_THREAD.
    ASSERT_TRUE(channel_->CreateChannelObject(kAgentOnlyObject, &sink, this, 0, &strict_));
    ASSERT_TRUE(PumpUntil([&] {
      return echo_->GetObjectState() == kObjStateConnected &&
             strict_->GetObjectState() == kObjStateConnected && StatusLine() == "paired";
    })) << "echo "
        << echo_->GetObjectState() << " status " << StatusLine();
  }

  void DestroyObjects() {
    if (echo_ != nullptr) channel_->DestroyChannelObject(kEchoObject, true);
    if (strict_ != nullptr) channel_->DestroyChannelObject(kAgentOnlyObject, true);
    echo_ = strict_ = nullptr;
  }

  // Sends one request; its outcome lands in *outcome.
  bool Invoke(ChannelObj* object, uint32_t command, const std::vector<Variant>& params,
              Outcome* outcome, bool oneWay = false) {
    ChannelCtx* context = object->CreateContext();
    context->SetCommand(command);
    for (const Variant& p : params) context->AppendParam(p);
    if (oneWay) context->SetOps(kCtxOpNoReply, Variant(1u));
    if (object->SendContextAsRequest(context, &kCallback, outcome)) return true;
    delete context;
    return false;
  }

  // Sends and waits for the outcome.
  void Call(ChannelObj* object, uint32_t command, const std::vector<Variant>& params,
            Outcome* outcome, bool oneWay = false) {
    ASSERT_TRUE(Invoke(object, command, params, outcome, oneWay));
    ASSERT_TRUE(PumpUntil([&] { return outcome->finished(); }));
    EXPECT_EQ(outcome->thread, owner_);
  }

  testing::TwoProcessSession session_;
  std::unique_ptr<Channel> channel_;
  platform::ChildProcess agent_;
  bool agent_running_ = false;
  uint32_t owner_ = 0;
  ChannelObj* echo_ = nullptr;
  ChannelObj* strict_ = nullptr;
  std::vector<int32_t> channelStates_;
  std::set<std::string> peerObjects_;
  std::set<uint32_t> callbackThreads_;
  int invoked_ = 0;
  std::vector<uint32_t> sequence_;  // the u32 echo requests the peer sent us, in arrival order
};

TEST_F(EndpointTest, ObjectsArePairedAndPeerOnlyObjectsAnnounced) {
  // The agent's request to our echo object was answered (its status says
  // "paired"); a name only the agent has reads as "announced by the peer".
  EXPECT_GE(invoked_, 1);
  EXPECT_EQ(channel_->GetObjectStateByName(kEchoObject), kObjStateConnected);
  EXPECT_EQ(channel_->GetObjectStateByName("nothing"), -1);
  ASSERT_TRUE(PumpUntil([&] { return peerObjects_.count(kAgentExtraObject) == 1; }));
  EXPECT_EQ(channel_->GetObjectStateByName(kAgentExtraObject), 5);
  // Every application callback ran on the dispatcher thread.
  EXPECT_EQ(callbackThreads_, std::set<uint32_t>{owner_});
}

TEST_F(EndpointTest, RequestIdsStartAtProcessIdTimes1000) {
  ChannelObj* fresh = nullptr;
  _KYXRPC_ObjectNotifySink sink{1, &OnInvoke, &OnObjectState};
  ASSERT_TRUE(channel_->CreateChannelObject(kAgentExtraObject, &sink, this, 0, &fresh));
  ASSERT_TRUE(PumpUntil([&] { return fresh->GetObjectState() == kObjStateConnected; }));
  uint32_t first = platform::CurrentProcessId() * 1000u;
  for (uint32_t i = 0; i < 2; ++i) {
    Outcome outcome;
    ASSERT_NO_FATAL_FAILURE(Call(fresh, kCmdRequestId, {}, &outcome));
    ASSERT_EQ(outcome.returns.size(), 1u);
    EXPECT_EQ(outcome.returns[0].value.ui4, first + i);
  }
  EXPECT_TRUE(channel_->DestroyChannelObject(kAgentExtraObject, true));
}

TEST_F(EndpointTest, InvokeCarriesEveryParameterType) {
  Variant i1, i2, ui2, i8, r4, r8;
  Variant_SetI1(i1.record(), -7);
  Variant_SetI2(i2.record(), -30000);
  Variant_SetUI2(ui2.record(), 65000);
  Variant_SetI8(i8.record(), -(int64_t{1} << 40));
  Variant_SetR4(r4.record(), 1.5f);
  Variant_SetR8(r8.record(), -2.25e300);
  struct Case {
    const char* name;
    std::vector<Variant> params;
  };
  std::vector<Case> cases = {
      {"no parameters", {}},
      {"integers",
       {i1, i2, ui2, Variant(int32_t{-123456}), Variant(uint32_t{4000000000u}), i8,
        Variant(uint64_t{0xFEDCBA9876543210ull})}},
      {"floats", {r4, r8}},
      {"strings", {Variant(""), Variant("text with spaces"), Variant("\xC3\xA9t\xC3\xA9")}},
      {"empty blob", {Blob(0)}},
      {"1 MiB blob", {Blob(1u << 20)}},
      {"mixed", {Variant("a"), Blob(3), Variant(uint32_t{5}), r8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    ASSERT_NO_FATAL_FAILURE(Call(echo_, kCmdEcho, c.params, &outcome));
    EXPECT_EQ(outcome.done, 1);
    EXPECT_EQ(outcome.aborted, 0);
    EXPECT_EQ(outcome.replyType, static_cast<uint32_t>(kCtxTypeReply));
    EXPECT_EQ(outcome.returnCode, 100 + c.params.size());
    ASSERT_EQ(outcome.returns.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_TRUE(SameVariant(outcome.returns[i], c.params[i])) << "value " << i;
    }
  }
}

TEST_F(EndpointTest, ManyReturnValuesKeepTheirOrder) {
  Outcome outcome;
  ASSERT_NO_FATAL_FAILURE(Call(echo_, kCmdMany, {Variant(uint32_t{5000})}, &outcome));
  ASSERT_EQ(outcome.returns.size(), 5000u);
  for (uint32_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(outcome.returns[i].type, KYX_VT_UI4);
    ASSERT_EQ(outcome.returns[i].value.ui4, i);
  }
}

TEST_F(EndpointTest, DeferredAnswerLooksLikeAnImmediateOne) {
  Outcome outcome;
  ASSERT_NO_FATAL_FAILURE(Call(echo_, kCmdDefer, {Variant(uint32_t{1})}, &outcome));
  EXPECT_EQ(outcome.done, 1);
  ASSERT_EQ(outcome.returns.size(), 1u);
  EXPECT_STREQ(outcome.returns[0].value.str, "deferred");
}

TEST_F(EndpointTest, OneWayRequestCompletesOnceTheFrameIsWritten) {
  constexpr int kCount = 50;
  std::vector<Outcome> outcomes(kCount);
  for (Outcome& o : outcomes) ASSERT_TRUE(Invoke(echo_, kCmdCount, {Variant("x")}, &o, true));
  ASSERT_TRUE(PumpUntil([&] { return AllFinished(outcomes); }));
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.done, 1);
    EXPECT_EQ(o.aborted, 0);
    EXPECT_EQ(o.thread, owner_);
    EXPECT_TRUE(o.returns.empty());  // an empty reply: the callee sent none
  }
  // The agent saw them all as one-way requests (and answered none of them:
  // a reply would have completed a request twice or been logged unexpected).
  Outcome stats;
  ASSERT_NO_FATAL_FAILURE(Call(echo_, kCmdStats, {}, &stats));
  ASSERT_EQ(stats.returns.size(), 2u);
  EXPECT_EQ(stats.returns[0].value.ui4, static_cast<uint32_t>(kCount));
  EXPECT_EQ(stats.returns[1].value.ui4, static_cast<uint32_t>(kCount));
  for (const Outcome& o : outcomes) EXPECT_EQ(o.done, 1);
}

// A burst of small one-way requests queues up behind the sending thread,
// which writes what it finds queued in one send; each request still
// completes once, after its own frame was written, and the agent takes them
// all.
TEST_F(EndpointTest, QueuedSmallFramesGoOutTogetherAndEachCompletes) {
  constexpr int kCount = 300;
  testing::CapturedLog log(kLogTrace);
  std::vector<Outcome> outcomes(kCount);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(Invoke(echo_, kCmdCount, {Variant(std::to_string(i).c_str())}, &outcomes[i], true));
  }
  ASSERT_TRUE(PumpUntil([&] { return AllFinished(outcomes); }));
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.done, 1);
    EXPECT_EQ(o.aborted, 0);
    EXPECT_EQ(o.thread, owner_);
  }
  Outcome stats;
  ASSERT_NO_FATAL_FAILURE(Call(echo_, kCmdStats, {}, &stats));
  ASSERT_EQ(stats.returns.size(), 2u);
  EXPECT_EQ(stats.returns[1].value.ui4, static_cast<uint32_t>(kCount));
  EXPECT_TRUE(log.Contains("frames written together")) << log.Count("package sent");
  EXPECT_LT(log.Count("package sent"), static_cast<size_t>(kCount));
}

TEST_F(EndpointTest, ForeignThreadInvokeNeedsAnyThread) {
  Outcome marshalled;
  Outcome refused;
  bool marshalledSent = false;
  bool refusedSent = true;
  uint32_t foreign = 0;
  std::thread other([&] {
    foreign = platform::CurrentThreadId();
    marshalledSent = Invoke(echo_, kCmdEcho, {Variant("hop")}, &marshalled);
    refusedSent = Invoke(strict_, kCmdEcho, {Variant("no")}, &refused);
  });
  other.join();
  EXPECT_TRUE(marshalledSent);
  EXPECT_FALSE(refusedSent);
  // Refused at once, on the calling thread.
  EXPECT_EQ(refused.aborted, 1);
  EXPECT_EQ(refused.error, kRpcErrorWrongThread);
  EXPECT_EQ(refused.thread, foreign);
  // Sent from the owner thread once it pumps; the reply arrives there.
  EXPECT_FALSE(marshalled.finished());
  ASSERT_TRUE(PumpUntil([&] { return marshalled.finished(); }));
  EXPECT_EQ(marshalled.done, 1);
  EXPECT_EQ(marshalled.thread, owner_);
  ASSERT_EQ(marshalled.returns.size(), 1u);
  EXPECT_STREQ(marshalled.returns[0].value.str, "hop");
}

TEST_F(EndpointTest, RefusalsReachTheAbortCallback) {
  Outcome nullContext;
  EXPECT_FALSE(echo_->SendContextAsRequest(nullptr, &kCallback, &nullContext));
  EXPECT_EQ(nullContext.aborted, 1);
  EXPECT_EQ(nullContext.contextId, 0u);
  EXPECT_EQ(nullContext.error, kRpcErrorInvalidContext);

  ChannelObj* lonely = nullptr;
  _KYXRPC_ObjectNotifySink sink{1, &OnInvoke, &OnObjectState};
  ASSERT_TRUE(channel_->CreateChannelObject("lonely", &sink, this, 0, &lonely));
  EXPECT_EQ(lonely->GetObjectState(), kObjStatePending);
  Outcome pending;
  EXPECT_FALSE(Invoke(lonely, kCmdEcho, {}, &pending));
  EXPECT_EQ(pending.aborted, 1);
  EXPECT_EQ(pending.error, kRpcErrorNotConnected);
  EXPECT_TRUE(channel_->DestroyChannelObject("lonely", true));
  // A second object of the same name is refused while the first lives.
  ChannelObj* twin = nullptr;
  EXPECT_FALSE(channel_->CreateChannelObject(kEchoObject, &sink, this, 0, &twin));
}

TEST_F(EndpointTest, DestroyedObjectHearsNothingMore) {
  Outcome a, b;
  ASSERT_TRUE(Invoke(echo_, kCmdDefer, {}, &a));
  ASSERT_TRUE(Invoke(echo_, kCmdDefer, {}, &b));
  EXPECT_EQ(echo_->PendingRequestCount(), 2u);
  ASSERT_TRUE(channel_->DestroyChannelObject(kEchoObject, true));
  echo_ = nullptr;
  // The agent answers both later; a request on the other object, answered
  // after them on the same channel, shows they have arrived.
  Outcome sync;
  ASSERT_NO_FATAL_FAILURE(Call(strict_, kCmdEcho, {}, &sync));
  Outcome sync2;
  ASSERT_NO_FATAL_FAILURE(Call(strict_, kCmdEcho, {}, &sync2));
  EXPECT_FALSE(a.finished());
  EXPECT_FALSE(b.finished());
  // Give the agent an echo object to quit through.
  agent_.Kill();
  agent_.Wait(30000);
  agent_running_ = false;
}

// Destroying the channel deletes the objects that remain, and their pending
// requests end with them: no callback runs, then or later, although the
// peer is still connected.
TEST_F(EndpointTest, DestroyingTheChannelEndsPendingRequestsWithoutCallbacks) {
  std::vector<Outcome> outcomes(2);
  for (Outcome& o : outcomes) ASSERT_TRUE(Invoke(echo_, kCmdHang, {}, &o));
  ASSERT_TRUE(PumpUntil([&] { return StatusLine() == "hang"; }));
  echo_ = strict_ = nullptr;
  channel_.reset();
  PumpMessages(50);
  for (const Outcome& o : outcomes) EXPECT_FALSE(o.finished());
  agent_.Kill();
  agent_.Wait(30000);
  agent_running_ = false;
}

TEST_F(EndpointTest, PeerDropMidRequestAbortsEachOnceThenReconnects) {
  constexpr int kCount = 3;
  std::vector<Outcome> outcomes(kCount);
  for (Outcome& o : outcomes) ASSERT_TRUE(Invoke(echo_, kCmdHang, {}, &o));
  ASSERT_TRUE(PumpUntil([&] { return StatusLine() == "hang"; }));
  agent_.Kill();
  ASSERT_TRUE(agent_.Wait(30000));
  agent_running_ = false;
  ASSERT_TRUE(PumpUntil([&] { return AllFinished(outcomes); }));
  EXPECT_EQ(channel_->GetChannelState(), kChannelStateDisconnected);
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.aborted, 1);
    EXPECT_EQ(o.done, 0);
    EXPECT_EQ(o.error, kRpcErrorNotConnected);
    EXPECT_EQ(o.thread, owner_);
  }
  EXPECT_EQ(echo_->GetObjectState(), kObjStateDisconnected);
  EXPECT_EQ(echo_->PendingRequestCount(), 0u);
  // Reconnection: the application withdraws its objects and makes them
  // again; a new agent pairs with them by name.
  DestroyObjects();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndPair());
  Outcome again;
  ASSERT_NO_FATAL_FAILURE(Call(echo_, kCmdEcho, {Variant("again")}, &again));
  EXPECT_EQ(again.done, 1);
  for (const Outcome& o : outcomes) EXPECT_EQ(o.aborted + o.done, 1);
}

// A peer whose capability word lacks POST: a one-way mark is dropped and
// the request gets the peer's real reply.
class NoPostPeerTest : public EndpointTest {
 protected:
  bool BarePeer() const override { return true; }
};

TEST_F(NoPostPeerTest, OneWayMarkBecomesAnOrdinaryRequest) {
  ASSERT_NO_FATAL_FAILURE(StartAgentAndPair());
  EXPECT_EQ(channel_->GetPeerCapability() & 1, 0);
  // Capabilities agreed for the object lack POST too.
  EXPECT_EQ(echo_->GetCapabilities() & 1u, 0u);
  constexpr int kCount = 5;
  std::vector<Outcome> outcomes(kCount);
  for (Outcome& o : outcomes) ASSERT_TRUE(Invoke(echo_, kCmdCount, {Variant("x")}, &o, true));
  ASSERT_TRUE(PumpUntil([&] { return AllFinished(outcomes); }));
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.done, 1);
    EXPECT_EQ(o.returnCode, kNoPostReturnCode);  // the peer's own reply
  }
  Outcome stats;
  ASSERT_NO_FATAL_FAILURE(Call(echo_, kCmdStats, {}, &stats));
  ASSERT_EQ(stats.returns.size(), 2u);
  EXPECT_EQ(stats.returns[0].value.ui4, static_cast<uint32_t>(kCount));
  EXPECT_EQ(stats.returns[1].value.ui4, 0u);  // none arrived as one-way
}

TEST_F(EndpointTest, SessionDisconnectAbortsPendingRequestsOnce) {
  std::vector<Outcome> outcomes(2);
  for (Outcome& o : outcomes) ASSERT_TRUE(Invoke(echo_, kCmdHang, {}, &o));
  ASSERT_TRUE(PumpUntil([&] { return StatusLine() == "hang"; }));
  session_.host()->DisconnectSession();
  ASSERT_TRUE(PumpUntil([&] { return outcomes[0].finished() && outcomes[1].finished(); }));
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.aborted, 1);
    EXPECT_EQ(o.done, 0);
    EXPECT_EQ(o.error, kRpcErrorNotConnected);
    EXPECT_EQ(o.thread, owner_);
  }
  // The agent saw its channel close and ended on its own.
  ASSERT_TRUE(agent_.Wait(30000));
  agent_running_ = false;
  // A further pump changes nothing: each request ended once.
  PumpMessages(50);
  for (const Outcome& o : outcomes) EXPECT_EQ(o.aborted + o.done, 1);
}

TEST_F(EndpointTest, TransientReadErrorDropsOnlyThePartialFrame) {
  // The next receive that finds the agent's reply fails as a transient
  // error would: the frame in progress is dropped and the channel reads on.
  session_.host()->FailRecvs(kChannelName, -500, 1);
  Outcome first;
  ASSERT_NO_FATAL_FAILURE(Call(echo_, kCmdEcho, {Variant("first")}, &first));
  EXPECT_EQ(first.done, 1);
  ASSERT_EQ(first.returns.size(), 1u);
  EXPECT_STREQ(first.returns[0].value.str, "first");
  EXPECT_EQ(channel_->GetChannelState(), kChannelStateConnected);
  Outcome second;
  ASSERT_NO_FATAL_FAILURE(Call(echo_, kCmdEcho, {Variant("second")}, &second));
  EXPECT_EQ(second.done, 1);
}

TEST_F(EndpointTest, BrokenLengthWordClosesTheChannel) {
  testing::CapturedLog log(kLogError);
  // A header whose length word is below the header's own size: nothing
  // after it can be split into frames.
  std::vector<uint8_t> garbage(kFrameHeaderSize, 0);
  garbage[3] = 5;
  ASSERT_TRUE(session_.host()->InjectRecvBytes(kChannelName, garbage));
  ASSERT_TRUE(PumpUntil([&] { return channel_->GetChannelState() == kChannelStateDisconnected; }));
  EXPECT_TRUE(log.Contains("the stream is broken"));
  // The agent saw its channel close and ended on its own.
  ASSERT_TRUE(agent_.Wait(30000));
  agent_running_ = false;
}

// A done callback that destroys its own object, creates one of the same name
// and invokes on it: the new object's first request id is the old one's
// (process id x 1000), and in a normal build it gets the freed address back.
// The new request still completes exactly once.
struct Renewal {
  EndpointTest* test = nullptr;
  Channel* channel = nullptr;
  ChannelObj* old = nullptr;
  ChannelObj* fresh = nullptr;
  bool sameAddress = false;
  bool sent = false;
  Outcome first;
  Outcome second;
};

void RenewInDone(void* userData, uint32_t contextId, void* reply) {
  auto* renewal = static_cast<Renewal*>(userData);
  OnDone(&renewal->first, contextId, reply);
  renewal->channel->DestroyChannelObject(kAgentExtraObject, true);
  _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
  if (!renewal->channel->CreateChannelObject(kAgentExtraObject, &sink, nullptr, 0,
                                             &renewal->fresh)) {
    return;
  }
  renewal->sameAddress = renewal->fresh == renewal->old;
  // The peer still has its object: it hears of ours again and pairs.
  ChannelObj* fresh = renewal->fresh;
  if (!PumpUntil([&] { return fresh->GetObjectState() == kObjStateConnected; })) return;
  ChannelCtx* context = fresh->CreateContext();
  context->SetCommand(kCmdRequestId);
  renewal->sent = fresh->SendContextAsRequest(context, &kCallback, &renewal->second);
  if (!renewal->sent) delete context;
}

TEST_F(EndpointTest, DoneCallbackThatRecreatesItsObjectKeepsTheNewRequest) {
  Renewal renewal;
  renewal.channel = channel_.get();
  _KYXRPC_ObjectNotifySink sink{1, &OnInvoke, &OnObjectState};
  ASSERT_TRUE(channel_->CreateChannelObject(kAgentExtraObject, &sink, this, 0, &renewal.old));
  ASSERT_TRUE(PumpUntil([&] { return renewal.old->GetObjectState() == kObjStateConnected; }));
  ChannelCtx* context = renewal.old->CreateContext();
  context->SetCommand(kCmdRequestId);
  _KYXRPC_RequestCallback callback{1, &RenewInDone, &OnAbort};
  ASSERT_TRUE(renewal.old->SendContextAsRequest(context, &callback, &renewal));
  ASSERT_TRUE(PumpUntil([&] { return renewal.first.finished(); }));
  ASSERT_TRUE(renewal.sent) << "the re-created object did not pair";
  ASSERT_TRUE(PumpUntil([&] { return renewal.second.finished(); }))
      << "the new request got neither its reply nor an abort (same address: " << renewal.sameAddress
      << ")";
  EXPECT_EQ(renewal.second.done, 1);
  EXPECT_EQ(renewal.second.aborted, 0);
  ASSERT_EQ(renewal.second.returns.size(), 1u);
  EXPECT_EQ(renewal.second.returns[0].value.ui4, platform::CurrentProcessId() * 1000u);
  testing::PumpMessages(50);
  EXPECT_EQ(renewal.first.done + renewal.first.aborted, 1);
  EXPECT_EQ(renewal.second.done + renewal.second.aborted, 1);
  EXPECT_EQ(renewal.fresh->PendingRequestCount(), 0u);
  EXPECT_TRUE(channel_->DestroyChannelObject(kAgentExtraObject, true));
}

// A done callback that destroys its own object: the request is not touched
// afterwards and nothing else runs for the object.
void DestroyInDone(void* userData, uint32_t contextId, void* reply) {
  auto* renewal = static_cast<Renewal*>(userData);
  OnDone(&renewal->first, contextId, reply);
  renewal->channel->DestroyChannelObject(kAgentExtraObject, true);
}

TEST_F(EndpointTest, DoneCallbackThatDestroysItsObject) {
  Renewal renewal;
  renewal.channel = channel_.get();
  _KYXRPC_ObjectNotifySink sink{1, &OnInvoke, &OnObjectState};
  ASSERT_TRUE(channel_->CreateChannelObject(kAgentExtraObject, &sink, this, 0, &renewal.old));
  ASSERT_TRUE(PumpUntil([&] { return renewal.old->GetObjectState() == kObjStateConnected; }));
  ChannelCtx* context = renewal.old->CreateContext();
  context->SetCommand(kCmdEcho);
  _KYXRPC_RequestCallback callback{1, &DestroyInDone, &OnAbort};
  ASSERT_TRUE(renewal.old->SendContextAsRequest(context, &callback, &renewal));
  ASSERT_TRUE(PumpUntil([&] { return renewal.first.finished(); }));
  testing::PumpMessages(50);
  EXPECT_EQ(renewal.first.done, 1);
  EXPECT_EQ(renewal.first.aborted, 0);
  EXPECT_EQ(channel_->GetObjectStateByName(kAgentExtraObject), -1);
  // The channel goes on.
  Outcome after;
  ASSERT_NO_FATAL_FAILURE(Call(echo_, kCmdEcho, {Variant("after")}, &after));
  EXPECT_EQ(after.done, 1);
}

// The resident size of this process in bytes.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The number of contexts this process made so far (ids count from 1).
uint32_t ContextsMade() {
  ChannelCtx probe;
  return probe.GetContextId();
}

TEST_F(EndpointTest, FloodAtAThreadThatDoesNotPumpIsHeldBackThenServedInOrder) {
  constexpr uint32_t kFlood = 30000;
  Outcome flood;
  ASSERT_TRUE(Invoke(echo_, kCmdFlood, {Variant(kFlood), Variant(uint32_t{1024})}, &flood));
  const uint32_t contextsBefore = ContextsMade();
  const size_t residentBefore = ResidentBytes();
  // This thread does not pump while the peer sends.
  for (int i = 0; i < 6000 && StatusLine() != "flooded"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(StatusLine(), "flooded");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // What was decoded for this thread is bounded by its queue, not by what
  // the peer sent: the rest waits in the channel.
  const uint32_t decoded = ContextsMade() - contextsBefore;
  EXPECT_LT(decoded, platform::kMaxPostedMessages + 2000u);
  EXPECT_TRUE(sequence_.empty());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer allocators keep freed memory; the plain one shows the bound.
  EXPECT_LT(ResidentBytes() - std::min(ResidentBytes(), residentBefore), size_t{40} << 20);
#else
  (void)residentBefore;
#endif
  // Pumping again serves every request, once and in order.
  ASSERT_TRUE(PumpUntil([&] { return sequence_.size() >= kFlood && flood.finished(); }, 120000))
      << sequence_.size() << " of " << kFlood;
  EXPECT_EQ(flood.done, 1);
  ASSERT_EQ(sequence_.size(), kFlood);
  for (uint32_t i = 0; i < kFlood; ++i) ASSERT_EQ(sequence_[i], i) << "at " << i;
  EXPECT_EQ(channel_->GetChannelState(), kChannelStateConnected);
}

}  // namespace
}  // namespace kyx
