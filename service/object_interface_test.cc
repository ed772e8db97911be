/*
 * Exercises the channel, channel-object and local-job function tables from a client's side. The
 * tests fetch them by interface id and call through their pointers, while the Channel, ChannelObj
 * and ChannelCtx classes behind the opaque handles are used directly to set up state and check
 * results. Calls that act on the thread's channel need Channel_ThreadInitialize, or its V4 form,
 * to have run on that same thread, and an uninitialize ends that state. The refusal tests preload
 * output variables and capture the log, so a failed call is checked by its return value, its side
 * effects and often its message.
 */
#include "service/object_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/testing/captured_log.h"
#include "kyxService.h"
#include "platform/messages.h"
#include "service/query_interface.h"

namespace kyx {
namespace {

template <typename Table>
Table Query(GUID id) {
  // Zeroed first, so a failed query yields null entries instead of garbage. EXPECT is used because
  // gtest's ASSERT macros cannot appear in a function that returns a value.
  Table table{};
  EXPECT_TRUE(KYXService_QueryInterface(&id, &table));
  return table;
}

// A handle is the object's own address under an opaque type, so these casts stand in for what a
// client would have been given.
KYXService_Channel* Handle(Channel* channel) {
  return reinterpret_cast<KYXService_Channel*>(channel);
}
KYXRPC_ChannelObj* Handle(ChannelObj* object) {
  return reinterpret_cast<KYXRPC_ChannelObj*>(object);
}

// The queries run in the member initializers, so constructing this also checks that the three
// interface ids are answered.
struct Tables {
  KYXService_ChannelInterface_V4 ch =
      Query<KYXService_ChannelInterface_V4>(IID_KYXService_ChannelInterface_V4);
  KYXRPC_ChannelObjectInterface_V4 obj =
      Query<KYXRPC_ChannelObjectInterface_V4>(IID_KYXRPC_ChannelObjectInterface_V4);
  KYXService_LocalJobInterface_V1 job =
      Query<KYXService_LocalJobInterface_V1>(IID_KYXService_LocalJobInterface_V1);
};

// Runs until the queue reports no message. A quit message ends the loop undispatched, and what is
// queued behind it stays there.
void DispatchAll() {
  platform::Message message;
  while (platform::Peek(&message, {}, true)) {
    if (message.id == platform::kQuitMessage) break;
    platform::Dispatch(message);
  }
}

// Every function that acts on the calling thread's channel, on a thread
// that is no dispatcher: its failure value, and nothing else happens.
TEST(ChannelTableTest, AThreadWithoutAChannelGetsTheFailureValues) {
  Tables t;
  ::_KYXService_ChannelNotifySink sink{};
  // An arbitrary preset: still reading 7 afterwards shows that the refused registration did not
  // write its output.
  uint32_t sinkId = 7;
  EXPECT_FALSE(t.ch.Channel_ThreadUninitialize());
  t.ch.Channel_Poll();
  t.ch.Channel_TimedPoll(0);
  EXPECT_FALSE(t.ch.Channel_RegisterChannelNotifySink(&sink, 1, &sinkId));
  EXPECT_EQ(sinkId, 7u);
  EXPECT_FALSE(t.ch.Channel_UnregisterChannelNotifySink(0));
  EXPECT_FALSE(t.ch.Channel_Connect());
  EXPECT_FALSE(t.ch.Channel_Disconnect());
  // The state getters fail with -1, not 0, because 0 is a real state: a channel with a fresh
  // dispatcher reports it in a later test.
  EXPECT_EQ(t.ch.Channel_GetConnectionState(), -1);
  EXPECT_EQ(t.ch.Channel_GetChannelState(), -1);
  EXPECT_EQ(t.ch.Channel_GetSessionType(), -1);

  testing::CapturedLog log(kLogDebug);
  KYXRPC_ChannelObj* object = nullptr;
  EXPECT_FALSE(t.obj.Channel_CreateChannelObject("o", nullptr, nullptr, 0, &object));
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(log.Contains("channel not existed"));
  // The thread still has no channel here, yet the null output pointer gets its own message.
  EXPECT_FALSE(t.obj.Channel_CreateChannelObject("o", nullptr, nullptr, 0, nullptr));
  EXPECT_TRUE(log.Contains("object handle is null"));
  EXPECT_FALSE(t.obj.Channel_IsSideChannelAvailable(KYX_SIDECHANNEL_TCP));
  EXPECT_TRUE(log.Contains("Current thread has not been initialized."));
  EXPECT_EQ(t.obj.ChannelObj_GetObjectStateByName("o"), -1);
}

TEST(ChannelTableTest, BadChannelHandlesAreRefusedUntouched) {
  Tables t;
  // Plain memory that carries the channel tag in its first two words, so a matching tag must not
  // be enough to pass as a channel.
  uint64_t notAChannel[8] = {kChannelHandleTag, kChannelHandleTag};
  ChannelObj wrongKind;
  KYXService_Channel* handles[] = {nullptr, reinterpret_cast<KYXService_Channel*>(notAChannel),
                                   reinterpret_cast<KYXService_Channel*>(&wrongKind)};
  for (KYXService_Channel* handle : handles) {
    EXPECT_FALSE(t.ch.Channel_ThreadInitialize(handle, 0));
    EXPECT_EQ(t.ch.Channel_ThreadInitialize_V4(handle), 0u);
    EXPECT_EQ(t.ch.Channel_GetChannelLocalJobDispatcher(handle), 0u);
    // Unlike the sink id, this output is overwritten on failure: 5 must become 0xFFFFFFFF, so a
    // caller cannot mistake a stale value for a socket.
    uint32_t socket = 5;
    EXPECT_FALSE(t.ch.Channel_SwitchToStreamDataMode("tcp", handle, &socket));
    EXPECT_EQ(socket, 0xFFFFFFFFu);
  }
  // A tagged word and a zero word are both unchanged, so the refused calls left no mark in the
  // foreign memory.
  EXPECT_EQ(notAChannel[0], kChannelHandleTag);
  EXPECT_EQ(notAChannel[2], 0u);
  testing::CapturedLog log(kLogError);
  EXPECT_FALSE(t.ch.Channel_SwitchToStreamDataMode("tcp", nullptr, nullptr));
  EXPECT_TRUE(log.Contains("Invalid parameter"));
}

TEST(ChannelTableTest, DispatcherIdsSinksAndLocalJobs) {
  Tables t;
  Channel channel("tables");
  // No dispatcher yet: the channel's main thread has none.
  EXPECT_EQ(t.ch.Channel_GetChannelLocalJobDispatcher(Handle(&channel)), 0u);
  // The V4 form returns the dispatcher id itself, with 0 as failure. The same id must come back
  // from the dispatcher lookup and is what LocalJob_Request takes.
  uint32_t id = t.ch.Channel_ThreadInitialize_V4(Handle(&channel));
  ASSERT_NE(id, 0u);
  EXPECT_EQ(t.ch.Channel_ThreadInitialize_V4(Handle(&channel)), 0u);  // already one
  EXPECT_FALSE(t.ch.Channel_ThreadInitialize(Handle(&channel), 0));
  EXPECT_EQ(t.ch.Channel_GetChannelLocalJobDispatcher(Handle(&channel)), id);
  EXPECT_EQ(t.ch.Channel_GetChannelState(), 0);
  EXPECT_EQ(t.ch.Channel_GetSessionType(), -1);
  // No session yet: nothing to disconnect, no stream socket to hand out.
  EXPECT_FALSE(t.ch.Channel_Disconnect());
  uint32_t socket = 1;
  EXPECT_FALSE(t.ch.Channel_SwitchToStreamDataMode("tcp", Handle(&channel), &socket));
  EXPECT_EQ(socket, 0xFFFFFFFFu);

  ::_KYXService_ChannelNotifySink sink{};
  uint32_t sinkId = 0xFFFF;
  EXPECT_TRUE(t.ch.Channel_RegisterChannelNotifySink(&sink, 99, &sinkId));
  EXPECT_FALSE(t.ch.Channel_RegisterChannelNotifySink(nullptr, 99, &sinkId));
  // The refused null registration was handed the same variable, so success here relies on the
  // first id still being in it.
  EXPECT_TRUE(t.ch.Channel_UnregisterChannelNotifySink(sinkId));
  EXPECT_FALSE(t.ch.Channel_UnregisterChannelNotifySink(sinkId));

  // Static, so the lambda can reach it without a capture and still convert to a plain function
  // pointer. It outlives a run of the test, hence the reset that follows.
  static std::atomic<uint64_t> ran{0};
  ran = 0;
  auto job = [](uint64_t argument) { ran = argument; };
  // The refused requests carry 5 and the accepted one 42, so a refused job that ran would be told
  // apart by its value.
  EXPECT_FALSE(t.job.LocalJob_Request(id + 1000, job, 5));
  EXPECT_FALSE(t.job.LocalJob_Request(id, nullptr, 5));
  // From another thread, run here when this thread pumps its queue.
  std::thread other([&] { EXPECT_TRUE(t.job.LocalJob_Request(id, job, 42)); });
  // Joining before pumping means the request has to return without waiting for its job, since this
  // thread cannot run the job while it is blocked here.
  other.join();
  // Bounded, so a lost job shows up as a failed check on the value below instead of a hang.
  for (int i = 0; i < 1000 && ran.load() == 0; ++i) {
    t.ch.Channel_TimedPoll(10);
    DispatchAll();
  }
  EXPECT_EQ(ran.load(), 42u);
  EXPECT_TRUE(t.ch.Channel_ThreadUninitialize());
  EXPECT_FALSE(t.ch.Channel_ThreadUninitialize());
}

// Gives each test a channel with a dispatcher on the test's thread and one registered object,
// "abcdef". The creation result is ignored on purpose and the object pointer checked instead.
// TearDown ends the dispatcher while the channel member is still alive, because members are
// destroyed only after it returns.
class ObjectTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.ch.Channel_ThreadInitialize(Handle(&channel), 0));
    // Without a main connection the channel registers the object but
    // reports that it could not announce it.
    channel.CreateChannelObject("abcdef", nullptr, nullptr, 0, &object);
    ASSERT_NE(object, nullptr);
  }
  void TearDown() override { t.ch.Channel_ThreadUninitialize(); }

  Tables t;
  Channel channel{"objects"};
  ChannelObj* object = nullptr;
};

TEST_F(ObjectTableTest, NamesAreCopiedWithTheirSize) {
  KYXRPC_ChannelObj* h = Handle(object);
  uint32_t size = 0;
  // A null buffer asks for the size needed: six characters and the terminator make 7.
  EXPECT_TRUE(t.obj.ChannelObj_GetObjectName(h, nullptr, &size));
  EXPECT_EQ(size, 7u);
  char buffer[16];
  // Size 0 with a real buffer is also a size query, and succeeds.
  size = 0;
  EXPECT_TRUE(t.obj.ChannelObj_GetObjectName(h, buffer, &size));
  EXPECT_EQ(size, 7u);
  size = sizeof(buffer);
  EXPECT_TRUE(t.obj.ChannelObj_GetObjectName(h, buffer, &size));
  EXPECT_STREQ(buffer, "abcdef");
  EXPECT_EQ(size, 7u);
  // The exact size, terminator included, is enough and does not count as truncation.
  size = 7;
  EXPECT_TRUE(t.obj.ChannelObj_GetObjectName(h, buffer, &size));
  testing::CapturedLog log(kLogDebug);
  // A short buffer gets what fits plus a terminator, yet the call returns false and leaves the
  // size alone. Size 6 gives "abcde", 4 gives "abc" and 1 gives an empty string.
  for (uint32_t small : {6u, 4u, 1u}) {
    size = small;
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_FALSE(t.obj.ChannelObj_GetObjectName(h, buffer, &size));
    EXPECT_EQ(size, small);
    EXPECT_EQ(std::string(buffer), std::string("abcdef").substr(0, small - 1));
  }
  EXPECT_TRUE(log.Contains("Object name has been truncated due to the limited size"));
  EXPECT_FALSE(t.obj.ChannelObj_GetObjectName(h, buffer, nullptr));
}

TEST_F(ObjectTableTest, StatesOptionsAndContexts) {
  KYXRPC_ChannelObj* h = Handle(object);
  EXPECT_EQ(t.obj.ChannelObj_GetObjectState(h), object->GetObjectState());
  EXPECT_EQ(t.obj.ChannelObj_GetObjectStateByName("abcdef"), object->GetObjectState());
  EXPECT_EQ(t.obj.ChannelObj_GetObjectStateByName("nobody"), -1);
  EXPECT_EQ(t.obj.ChannelObj_GetObjectStateByName(nullptr), -1);

  object->SetPeerScOptions(0xFFFFFFFFu);
  uint32_t options = 0;
  EXPECT_TRUE(t.obj.ChannelObj_GetObjectOptions(h, &options));
  // Bits 0x70 come from the peer and the rest from the object's own capabilities. Capabilities of
  // 0x19 would give 0x79 with all peer bits set and 0x09 with none; the peer's other bits must not
  // show through.
  EXPECT_EQ(options, (object->GetCapabilities() & ~0x70u) | 0x70u);
  object->SetPeerScOptions(0);
  EXPECT_TRUE(t.obj.ChannelObj_GetObjectOptions(h, &options));
  EXPECT_EQ(options, object->GetCapabilities() & ~0x70u);
  EXPECT_FALSE(t.obj.ChannelObj_GetObjectOptions(h, nullptr));

  // Without a TCP side channel any options are accepted and recorded.
  KYXRPC_ChannelCtx* context = nullptr;
  ASSERT_TRUE(t.obj.ChannelObj_CreateExtContext(h, 0xC0FC08u, &context));
  ASSERT_TRUE(ChannelCtx::IsValidHandle(context));
  EXPECT_EQ(reinterpret_cast<ChannelCtx*>(context)->options, 0xC0FC08u);
  EXPECT_TRUE(t.obj.ChannelObj_DestroyContext(context));
  EXPECT_FALSE(ChannelCtx::IsValidHandle(context));
  // The stale pointer is passed only as a value; the live-handle check has to reject it without
  // reading the freed memory.
  EXPECT_FALSE(t.obj.ChannelObj_DestroyContext(context));  // already freed
  ASSERT_TRUE(t.obj.ChannelObj_CreateContext(h, &context));
  EXPECT_EQ(reinterpret_cast<ChannelCtx*>(context)->options, 0u);
  EXPECT_TRUE(t.obj.ChannelObj_DestroyContext(context));
  EXPECT_FALSE(t.obj.ChannelObj_CreateContext(h, nullptr));
  // No side channels are offered on this channel.
  EXPECT_FALSE(t.obj.Channel_IsSideChannelAvailable(KYX_SIDECHANNEL_TCP));
  EXPECT_FALSE(t.obj.ChannelObj_RequestSideChannel(h, KYX_SIDECHANNEL_TCP, "tcp"));
}

TEST_F(ObjectTableTest, OnlyTheOwnerThreadDestroysAnObject) {
  KYXRPC_ChannelObj* h = Handle(object);
  testing::CapturedLog log(kLogDebug);
  // The refusal must leave the object both live and findable by name, which is checked after the
  // join.
  std::thread other([&] { EXPECT_FALSE(t.obj.Channel_DestroyChannelObject(h)); });
  other.join();
  EXPECT_TRUE(log.Contains("wrong thread detected"));
  ASSERT_TRUE(ChannelObj::IsValidChannelObjHandle(h));
  EXPECT_EQ(t.obj.ChannelObj_GetObjectStateByName("abcdef"), object->GetObjectState());

  // From here on `object` dangles, so only the handle value and the name are used.
  EXPECT_TRUE(t.obj.Channel_DestroyChannelObject(h));
  EXPECT_FALSE(ChannelObj::IsValidChannelObjHandle(h));
  EXPECT_EQ(t.obj.ChannelObj_GetObjectStateByName("abcdef"), -1);
  EXPECT_FALSE(t.obj.Channel_DestroyChannelObject(h));
  EXPECT_TRUE(log.Contains("invalid pointer"));
}

TEST_F(ObjectTableTest, ObjectsNeedANameAndAUniqueOne) {
  KYXRPC_ChannelObj* created = nullptr;
  EXPECT_FALSE(t.obj.Channel_CreateChannelObject(nullptr, nullptr, nullptr, 0, &created));
  // The fixture's object already holds this name, although it could not be announced.
  EXPECT_FALSE(t.obj.Channel_CreateChannelObject("abcdef", nullptr, nullptr, 0, &created));
  EXPECT_EQ(created, nullptr);
}

// Every object function with a handle that is not a live object.
TEST(ObjectTableBadHandleTest, NullFreedAndForeignHandlesAreRefused) {
  Tables t;
  // Used only for its address once deleted. The other decoys are on the stack, so they cannot take
  // over that address.
  ChannelObj* freed = new ChannelObj();
  delete freed;
  ChannelCtx wrongKind;
  uint32_t fake[8] = {kObjectHandleTag, kObjectHandleTag, kObjectHandleTag};
  KYXRPC_ChannelObj* handles[] = {nullptr, Handle(freed),
                                  reinterpret_cast<KYXRPC_ChannelObj*>(&wrongKind),
                                  reinterpret_cast<KYXRPC_ChannelObj*>(fake)};
  ChannelCtx context;
  KYXRPC_ChannelCtx* liveContext = reinterpret_cast<KYXRPC_ChannelCtx*>(&context);
  testing::CapturedLog log(kLogDebug);
  for (KYXRPC_ChannelObj* h : handles) {
    // Preset on each pass, so a write by one refused call is caught for the handle that caused it.
    char buffer[8] = "keep";
    uint32_t size = 8;
    uint32_t options = 3;
    KYXRPC_ChannelCtx* out = nullptr;
    EXPECT_FALSE(t.obj.Channel_DestroyChannelObject(h));
    EXPECT_EQ(t.obj.ChannelObj_GetObjectState(h), -1);
    EXPECT_FALSE(t.obj.ChannelObj_GetObjectName(h, buffer, &size));
    EXPECT_FALSE(t.obj.ChannelObj_CreateContext(h, &out));
    EXPECT_FALSE(t.obj.ChannelObj_CreateExtContext(h, 0, &out));
    // The context is valid, so the refusal can only be due to the object handle.
    EXPECT_FALSE(t.obj.ChannelObj_Invoke(h, liveContext, nullptr, nullptr));
    EXPECT_FALSE(t.obj.ChannelObj_RequestSideChannel(h, KYX_SIDECHANNEL_TCP, "x"));
    EXPECT_FALSE(t.obj.ChannelObj_GetObjectOptions(h, &options));
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(options, 3u);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_TRUE(log.Contains("invalid channel object pointer"));
  EXPECT_TRUE(log.Contains("Invalid channel object pointer (0x"));
  // The context survived every refused invoke.
  EXPECT_TRUE(ChannelCtx::IsValidHandle(liveContext));
  // A bad context with a live object is refused too.
  ChannelObj object;
  EXPECT_FALSE(t.obj.ChannelObj_Invoke(Handle(&object), nullptr, nullptr, nullptr));
  EXPECT_TRUE(log.Contains("invalid channel context pointer"));
}

TEST(ContextOptionsTest, TcpSideChannelOptionsMustMatchTheCapabilities) {
  // Each group is tested by masking. MiniRPC is 0x8, present in 0x3000009 but not in 0x3000001.
  // Compression 0xC00 against 0x3000809 shares 0x800 and passes, while 0x400 against 0x3000009
  // shares nothing. Security 0x400000 needs that bit, which 0x3400009 has.
  const struct {
    uint32_t options;
    uint32_t capabilities;
    bool ok;
    const char* logged;
  } cases[] = {
      {0, 0, true, nullptr},
      {0x8, 0x3000009, true, nullptr},
      {0x8, 0x3000001, false, "Request MiniRPC format but not supported"},
      {0x400, 0x3000009, false, "Need comp 400 but we only support 3000009"},
      {0xC00, 0x3000809, true, nullptr},  // one of the asked compressions is enough
      {0x400000, 0x3000809, false, "Sec option does not match opt: 400000 cap :3000809"},
      {0x400008, 0x3400009, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // A new capture per case, so a message logged for an earlier row cannot satisfy this one.
    testing::CapturedLog log(kLogError);
    EXPECT_EQ(ContextOptionsSupported(c.options, c.capabilities), c.ok);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
    // Accepted options must also be silent at ERROR level.
    if (c.ok) {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

}  // namespace
}  // namespace kyx
