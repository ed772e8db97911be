// The lifecycle of a Channel over the PCoIP client host in this process:
// connect/close/destroy cycles that leave no thread or object behind, the
// session monitor following the host's session, and a protocol switch held
// until the main connection has disconnected.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_obj.h"
#include "channel/testing/captured_log.h"
#include "channel/testing/recording_side_channel.h"
#include "hosts/pcoip/client_host.h"
#include "platform/messages.h"
#include "platform/thread.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using testing::gLiveDoubles;
using testing::RecordingSideChannel;

constexpr uint32_t kSession = 11;

size_t ThreadCount() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A channel whose side channels are recording doubles.
class CycleChannel : public Channel {
 public:
  CycleChannel() : Channel("cycle") {}
  RCPtr<SideChannelConnection> MakeSideChannel(const std::string& name, uint32_t type,
                                               uint32_t capabilities, const PCoIPVChanAPI* table,
                                               const RuvoConnectionInfo* ruvo,
                                               PollParamPtr) override {
    return RCPtr<SideChannelConnection>(
        new RecordingSideChannel(this, GetName(), name, type, capabilities, table, ruvo));
  }
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kyx_lifecycle_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "session");
    fs::permissions(root_ / "session", fs::perms::owner_all, fs::perm_options::replace);
    host_ = std::make_unique<pcoip::ClientHost>(kSession, (root_ / "session").string());
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    VChanInterface table;
    static_assert(sizeof(table) == sizeof(*host_->Table()));
    std::memcpy(&table, host_->Table(), sizeof(table));
    record_ = PCoIPVChanAPI::FromTable(table, kSession);
  }
  void TearDown() override {
    if (host_) host_->Stop();
    host_.reset();
    fs::remove_all(root_);
  }

  fs::path root_;
  std::unique_ptr<pcoip::ClientHost> host_;
  PCoIPVChanAPI record_;
};

std::atomic<int> gJobsRun{0};
std::atomic<int> gAborts{0};
std::atomic<int> gStateCallbacks{0};

void CountJob(uint64_t) {
  ++gJobsRun;
}
void NoInvoke(void*, void*, void*) {}
void CountState(void*, void*) {
  ++gStateCallbacks;
}
void NoDone(void*, uint32_t, void*) {}
void CountAbort(void*, uint32_t, bool, uint32_t) {
  ++gAborts;
}

// Connect, close and destroy a thousand times: every second channel is torn
// down in order, the others are destroyed with their object, a side
// channel, a refused request and a job queued from another thread still in
// place. Nothing may run after destruction and no thread may stay.
TEST_F(LifecycleTest, ThousandConnectCloseDestroyCyclesLeaveNothingBehind) {
  host_->ConnectSession();
  // One warm-up cycle starts what lives for the process (the host's threads,
  // the registered window messages); the count is taken after it.
  size_t baseline = 0;
  constexpr int kCycles = 1000;
  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    if (cycle == 1) baseline = ThreadCount();
    auto channel = std::make_unique<CycleChannel>();
    ASSERT_TRUE(channel->SessionChannel_Init(&record_, nullptr, nullptr, kSession));
    ASSERT_TRUE(channel->Init("RPC#cycle", 0));
    ASSERT_NE(channel->ThreadInitialize(), 0u);
    // No peer opens the name: the open waits for one.
    ASSERT_TRUE(channel->Create());
    _KYXRPC_ObjectNotifySink sink{1, &NoInvoke, &CountState};
    ChannelObj* object = nullptr;
    ASSERT_TRUE(channel->CreateChannelObject("obj", &sink, nullptr, kScOptAnyThread, &object));
    uint32_t sideChannel = 0;
    ASSERT_TRUE(channel->AddSideChannelConnection(object->GetObjectHandle(), kSideChannelPcoip, "",
                                                  object->GetCapabilities(), &sideChannel, nullptr,
                                                  nullptr));
    // The peer has no such object: the request is refused through abort.
    static const _KYXRPC_RequestCallback callback{1, &NoDone, &CountAbort};
    ChannelCtx* context = object->CreateContext();
    context->SetCommand(1);
    if (!object->SendContextAsRequest(context, &callback, nullptr)) delete context;
    // A job posted from another thread waits in this thread's queue, which
    // is never pumped here.
    uint32_t dispatcher = channel->GetDispatcherFromThreadId();
    std::thread([dispatcher] { Channel::RequestLocalJob(dispatcher, &CountJob, 0); }).join();
    if (cycle % 2 == 0) {
      channel->Close();
      channel->DestroyChannelObject("obj", true);
      channel->Stop();
      EXPECT_TRUE(channel->ThreadUninitialize());
    }
    channel.reset();
    ASSERT_EQ(gLiveDoubles.load(), 0) << "cycle " << cycle;
  }
  // Late callbacks would show up now.
  platform::WaitForMultipleOrMessage({}, false, 50);
  platform::Message message;
  while (platform::Peek(&message, {}, true)) platform::Dispatch(message);
  EXPECT_EQ(gJobsRun.load(), 0);
  // Each refused request heard of it exactly once.
  EXPECT_EQ(gAborts.load(), kCycles + 1);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= baseline; }))
      << ThreadCount() << " threads, " << baseline << " before";
}

TEST_F(LifecycleTest, SessionApiIsSetOnceAndCloseOfAFreshChannelTouchesNothing) {
  testing::CapturedLog log(kLogError);
  Channel channel("once");
  EXPECT_FALSE(channel.SessionChannel_Init(nullptr, &record_, nullptr, kSession));
  EXPECT_TRUE(log.Contains("Invalid vchan API args"));
  ASSERT_TRUE(channel.SessionChannel_Init(&record_, nullptr, nullptr, kSession));
  EXPECT_FALSE(channel.SessionChannel_Init(&record_, nullptr, nullptr, kSession));
  EXPECT_TRUE(log.Contains("Hot swapping Session API is not supported"));
  EXPECT_FALSE(channel.StartMonitorSession());
  EXPECT_TRUE(log.Contains("Please create connection message queue."));
  // Session type not decided: no vchan table.
  EXPECT_EQ(channel.SessionChannel_GetIf(kConnectionTypeVChan), nullptr);
  EXPECT_TRUE(log.Contains("Session is not decided in kyxservice yet"));
}

// A connect that fails (the session is not there) leaves the channel
// disconnected, so the application can connect again once it is.
TEST_F(LifecycleTest, FailedConnectCanBeRetried) {
  Channel channel("retry");
  ASSERT_TRUE(channel.SessionChannel_Init(&record_, nullptr, nullptr, kSession));
  ASSERT_TRUE(channel.Init("RPC#retry", 0));
  ASSERT_NE(channel.ThreadInitialize(), 0u);
  int32_t before = channel.GetChannelState();
  EXPECT_FALSE(channel.Create());  // the host's session is disconnected
  EXPECT_EQ(channel.GetChannelState(), before);
  host_->ConnectSession();
  EXPECT_TRUE(channel.Create());
  EXPECT_EQ(channel.GetChannelState(), kChannelStatePending);  // no peer opens the name
  channel.Stop();
  channel.ThreadUninitialize();
}

// The host's open event can reach the channel while Create is still asking
// the host for the channel's state. The wrapped table forces that order: the
// state is read (still pending), then the open is reported and handled, and
// only then does the state reach Create. The open must win.
struct OpenDuringStateQuery {
  static inline VChanOpenFn open = nullptr;
  static inline VChanGetInfoFn getInfo = nullptr;
  static inline std::atomic<VChanEventCallback> callback{nullptr};
  static inline std::atomic<void*> context{nullptr};
  static inline std::atomic<Channel*> channel{nullptr};
  static inline std::atomic<bool> opened{false};

  static int32_t Open(const char* name, uint32_t version, uint32_t cfg, uint32_t reserved,
                      VChanEventCallback cb, void* ctx, uint32_t* handle) {
    callback.store(cb);
    context.store(ctx);
    return open(name, version, cfg, reserved, cb, ctx, handle);
  }
  static int32_t GetInfo(uint32_t handle, char* name, uint32_t* o1, uint32_t* state, uint32_t* o3,
                         uint32_t* o4, uint32_t* o5, uint32_t* o6) {
    int32_t result = getInfo(handle, name, o1, state, o3, o4, o5, o6);
    Channel* target = channel.load();
    if (result == vchan::kSuccess && target != nullptr && !opened.exchange(true)) {
      uint32_t capability = 0;
      callback.load()(context.load(), handle, vchan::kEventOpened, &capability);
      WaitFor([&] { return target->GetChannelState() == kChannelStateConnected; });
    }
    return result;
  }
};

TEST_F(LifecycleTest, AnOpenHeardWhileConnectingIsNotUndoneByTheStateConnectRead) {
  VChanInterface table;
  std::memcpy(&table, host_->Table(), sizeof(table));
  OpenDuringStateQuery::open = table.open;
  OpenDuringStateQuery::getInfo = table.get_info;
  OpenDuringStateQuery::opened.store(false);
  table.open = &OpenDuringStateQuery::Open;
  table.get_info = &OpenDuringStateQuery::GetInfo;
  PCoIPVChanAPI record = PCoIPVChanAPI::FromTable(table, kSession);

  Channel channel("race");
  ASSERT_TRUE(channel.SessionChannel_Init(&record, nullptr, nullptr, kSession));
  ASSERT_TRUE(channel.Init("RPC#race", 0));
  ASSERT_NE(channel.ThreadInitialize(), 0u);
  host_->ConnectSession();
  OpenDuringStateQuery::channel.store(&channel);
  ASSERT_TRUE(channel.Create());
  OpenDuringStateQuery::channel.store(nullptr);
  EXPECT_TRUE(OpenDuringStateQuery::opened.load());
  // The host still says pending (no peer opened the name); the event said
  // open, and it came later than what the host said.
  EXPECT_EQ(channel.GetChannelState(), kChannelStateConnected);
  channel.Stop();
  channel.ThreadUninitialize();
}

TEST_F(LifecycleTest, MonitorFollowsTheSessionAndReusesTheConnection) {
  testing::CapturedLog log(kLogInfo);
  Channel channel("monitor");
  ASSERT_TRUE(channel.SessionChannel_Init(&record_, nullptr, nullptr, kSession, nullptr, true));
  ASSERT_NE(channel.GetSessionDecidedEvent(), nullptr);
  EXPECT_EQ(channel.GetSessionType(), -1);  // the session starts disconnected
  host_->ConnectSession();
  // The connect callback decides the session before the monitor runs.
  ASSERT_EQ(channel.GetSessionDecidedEvent()->Wait(20000), 0);
  EXPECT_EQ(channel.GetSessionType(), 0);
  ASSERT_TRUE(channel.Init("RPC#monitor", channel.GetSessionType()));
  ASSERT_TRUE(channel.StartMonitorSession());
  EXPECT_TRUE(WaitFor([&] { return log.Contains("We already in Session[0]"); }));

  host_->DisconnectSession();
  ASSERT_TRUE(WaitFor([&] { return channel.GetSessionType() == -1; }));
  EXPECT_TRUE(log.Contains("Session[0] disconnected."));
  EXPECT_TRUE(log.Contains("Set session change from 0 to None."));

  // The monitor and the connection both hear the session come back. When
  // the monitor is first, it re-initialises the connection of the same
  // protocol; when the connection is first, it is connected already and the
  // (same) session type waits for its next disconnect, or, when it came up
  // while the monitor's change was on its way, is left as it is.
  host_->ConnectSession();
  ASSERT_TRUE(WaitFor([&] {
    return log.Contains("Same session[0], reuse.") || log.Contains("Postpone session 0") ||
           log.Contains("Same session[0], already connected.");
  }));
  EXPECT_EQ(channel.GetSessionType(), 0);
  EXPECT_FALSE(log.Contains("recreate new channelConnection"));
  // The re-initialised connection follows the session again.
  EXPECT_TRUE(WaitFor([&] { return channel.GetConnectionState() == kChannelStateConnected; }));
}

// A stand-in for the JEX adapter's table: it only registers connect
// callbacks, so that the test can raise a Flurn session's connect event.
struct FakeJex {
  static inline std::atomic<VChanConnectCallback> callback{nullptr};
  static inline std::atomic<void*> context{nullptr};
  static int32_t Register(const char*, VChanConnectCallback cb, void* ctx, uint32_t* handle) {
    callback = cb;
    context = ctx;
    *handle = 77;
    return 0;
  }
  static int32_t Unregister(uint32_t) {
    callback = nullptr;
    return 0;
  }
  static void Raise(uint32_t state) {
    VChanConnectCallback cb = callback.load();
    if (cb != nullptr) cb(context.load(), 77, vchan::kConnectEventConn, &state);
  }
};

TEST_F(LifecycleTest, FlurnConnectWhileConnectedWaitsForTheDisconnect) {
  testing::CapturedLog log(kLogInfo);
  VChanInterface jexTable{};
  jexTable.register_connect_cback = &FakeJex::Register;
  jexTable.unregister_connect_cback = &FakeJex::Unregister;
  PCoIPVChanAPI jex = PCoIPVChanAPI::FromTable(jexTable, kSession);
  host_->ConnectSession();
  {
    Channel channel("switch");
    ASSERT_TRUE(channel.SessionChannel_Init(&record_, nullptr, &jex, kSession, nullptr, true));
    // Already connected at set-up: decided at once.
    EXPECT_EQ(channel.GetSessionType(), 0);
    ASSERT_EQ(channel.GetSessionDecidedEvent()->Wait(0), 0);
    ASSERT_TRUE(channel.Init("RPC#switch", 0));
    ASSERT_TRUE(channel.StartMonitorSession());
    ASSERT_TRUE(WaitFor([&] { return channel.GetConnectionState() == kChannelStateConnected; }));

    FakeJex::Raise(1);
    ASSERT_TRUE(WaitFor([&] { return channel.GetPendingSessionType() == 1; }));
    EXPECT_EQ(channel.GetSessionType(), 1);  // at once, the switch itself waits
    EXPECT_TRUE(log.Contains("Postpone session 1"));
    EXPECT_FALSE(log.Contains("recreate new channelConnection"));

    // The PCoIP connection goes down: now the switch happens.
    host_->DisconnectSession();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Make pending session change 1 1"); }));
    ASSERT_TRUE(WaitFor(
        [&] { return log.Contains("Switch from 0 to 1, recreate new channelConnection"); }));
    EXPECT_EQ(channel.GetPendingSessionType(), -1);
    EXPECT_EQ(channel.GetSessionType(), 1);
  }
  // The destructor unregistered the callback and ended the monitor.
  EXPECT_EQ(FakeJex::callback.load(), nullptr);
  EXPECT_TRUE(log.Contains("Connection monitor thread quit successfully."));
}

}  // namespace
}  // namespace kyx

namespace kyx {
namespace {

// What the connect callbacks cannot act on (another event, a connect event
// without its state) is only logged as the event it is, under the callback's
// name; an empty message reaching the monitor is reported.
TEST_F(LifecycleTest, UnusedConnectEventsAreLoggedAndAnEmptyMonitorMessageIsReported) {
  testing::CapturedLog log(kLogDebug);
  VChanInterface jexTable{};
  jexTable.register_connect_cback = &FakeJex::Register;
  jexTable.unregister_connect_cback = &FakeJex::Unregister;
  PCoIPVChanAPI jex = PCoIPVChanAPI::FromTable(jexTable, kSession);
  Channel channel("events");
  ASSERT_TRUE(channel.SessionChannel_Init(nullptr, nullptr, &jex, kSession, nullptr, true));
  VChanConnectCallback cb = FakeJex::callback.load();
  ASSERT_NE(cb, nullptr);
  VChanConnectOpenEventData open{};
  std::strcpy(open.name, "RPC#peer");
  open.capability = 5;
  cb(FakeJex::context.load(), 77, vchan::kConnectEventOpen, &open);
  cb(FakeJex::context.load(), 77, vchan::kConnectEventConn, nullptr);
  EXPECT_TRUE(log.Contains(
      "Channel::BaseDummyCB()|event CONNECT_EVENT_OPEN - hConnectCB=0x4d  name=RPC#peer  "
      "capability=5\n"));
  EXPECT_TRUE(log.Contains("Channel::BaseDummyCB()|event CONNECT_EVENT_CONN - hConnectCB=0x4d  "));
  EXPECT_EQ(channel.GetSessionType(), -1);  // neither decided anything

  ASSERT_TRUE(channel.StartMonitorSession());
  channel.PostConnMessage(RCPtr<ConnMessage>());
  EXPECT_TRUE(WaitFor(
      [&] { return log.Contains("Channel::SessionMonitorProc()|Connection message is null.\n"); }));
  // The monitor goes on with what follows.
  uint32_t connected = 1;
  cb(FakeJex::context.load(), 77, vchan::kConnectEventConn, &connected);
  EXPECT_TRUE(WaitFor([&] { return log.Contains("Session[1] connected."); }));
}

TEST_F(LifecycleTest, DataCallsPickTheTableAndCheckTheirArguments) {
  host_->ConnectSession();
  Channel channel("data");
  ASSERT_TRUE(channel.SessionChannel_Init(&record_, nullptr, nullptr, kSession));
  ASSERT_TRUE(channel.Init("RPC#data", 0));
  uint8_t byte = 0;
  uint32_t done = 0;
  EXPECT_EQ(Channel::ChannelSend(&channel, kNoHandle, kConnectionTypeVChan, &byte, 1, &done, 0),
            vchan::kFailure);
  EXPECT_EQ(Channel::ChannelRecv(&channel, kNoHandle, kConnectionTypeVChan, &byte, 1, &done, 0),
            vchan::kFailure);
  EXPECT_EQ(Channel::GetRxQueueByteCount(&channel, 1, kConnectionTypeVChan, nullptr),
            vchan::kInvalidArg);
  // No socket-channel table anywhere.
  uint32_t count = 77;
  EXPECT_EQ(Channel::GetRxQueueByteCount(&channel, 1, kConnectionTypeAsock, &count),
            vchan::kFailure);
  // The host's own answer for a handle it does not know; the count stays.
  EXPECT_EQ(Channel::GetRxQueueByteCount(&channel, 12345, kConnectionTypeVChan, &count),
            vchan::kInvalidArg);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(Channel::ChannelSend(&channel, 12345, kConnectionTypeVChan, &byte, 1, &done, 0),
            vchan::kInvalidArg);

  // A table without the entries: NOT_SUPPORTED.
  VChanInterface none{};
  PCoIPVChanAPI empty = PCoIPVChanAPI::FromTable(none, kSession);
  Channel bare("bare");
  ASSERT_TRUE(bare.SessionChannel_Init(&empty, nullptr, nullptr, kSession));
  ASSERT_TRUE(bare.Init("RPC#bare", 0));
  EXPECT_EQ(Channel::ChannelSend(&bare, 1, kConnectionTypeVChan, &byte, 1, &done, 0),
            vchan::kNotSupported);
  EXPECT_EQ(Channel::ChannelRecv(&bare, 1, kConnectionTypeVChan, &byte, 1, &done, 0),
            vchan::kNotSupported);
}

}  // namespace
}  // namespace kyx
