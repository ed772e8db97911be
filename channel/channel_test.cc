/*
 * Drives a Channel from the test thread and from pump threads, covering registration, local jobs,
 * object creation and destruction, peer announcements and incoming contexts. Tests that need an
 * async queue first register their own thread with ThreadInitialize and end with
 * ThreadUninitialize; those that need a second thread use Dispatcher, which is ready for work once
 * constructed. Jobs report back through atomics that the test polls. Since several calls return
 * false for quite different outcomes, the tests also look at out pointers, object states and
 * captured log text to tell them apart.
 */
#include "channel/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/testing/captured_log.h"
#include "channel/variant.h"
#include "platform/messages.h"
#include "platform/thread.h"
#include "platform/waitable.h"

namespace kyx {
namespace {

// Drains what is queued for the calling thread and returns when nothing is left. A quit message
// ends only this drain: the loop in Dispatcher goes on until stop_ is set.
void DispatchAll() {
  platform::Message message;
  while (platform::Peek(&message, {}, true)) {
    if (message.id == platform::kQuitMessage) break;
    platform::Dispatch(message);
  }
}

// A dispatcher thread of a channel that pumps its messages until stopped.
class Dispatcher {
 public:
  // Returns only after the new thread has registered, so id() and threadId() can be used at once.
  // A refused registration shows as id() == 0, not as a hang, because ready_ is set either way.
  explicit Dispatcher(Channel* channel) {
    // Started in the body, not in the initializer list: thread_ is declared before the atomics, so
    // a thread started there could use them before they are constructed.
    thread_ = std::thread([this, channel] {
      id_ = channel->ThreadInitialize();
      threadId_ = platform::CurrentThreadId();
      // Stored last, so whoever sees ready_ true also sees both ids.
      ready_ = true;
      while (!stop_) {
        // The destructor posts no message, so the 10 ms limit is what lets an idle thread notice
        // stop_.
        platform::WaitForMultipleOrMessage({}, false, 10);
        DispatchAll();
      }
      // Registration belongs to the calling thread, so it has to be undone here, before the thread
      // ends.
      channel->ThreadUninitialize();
    });
    while (!ready_) std::this_thread::yield();
  }
  // Blocks until the thread has unregistered. The channel must still exist then, which is why the
  // tests declare the Channel before its Dispatcher.
  ~Dispatcher() {
    stop_ = true;
    thread_.join();
  }
  uint32_t id() const { return id_; }
  uint32_t threadId() const { return threadId_; }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> id_{0};
  std::atomic<uint32_t> threadId_{0};
};

TEST(ChannelRegistryTest, DispatcherIdsCountUpAndSkipZeroWhenTheyWrap) {
  Channel channel("ids");
  uint32_t first = channel.ThreadInitialize();
  ASSERT_NE(first, 0u);
  // A second registration of the same thread is refused; the first stays.
  EXPECT_EQ(channel.ThreadInitialize(), 0u);
  EXPECT_EQ(channel.GetDispatcherFromThreadId(), first);
  EXPECT_EQ(Channel::GetCurrentThreadChannel(), &channel);
  {
    Dispatcher next(&channel);
    EXPECT_EQ(next.id(), first + 1);
  }
  testing::CapturedLog log(kLogWarn);
  // Sets the next id to hand out: `last` gets 0xFFFFFFFF and `wrapped` gets 1. Zero is skipped
  // because ThreadInitialize returns it for a refusal.
  Channel::SetDispatcherCounterForTesting(0xFFFFFFFFu);
  {
    Dispatcher last(&channel);
    EXPECT_EQ(last.id(), 0xFFFFFFFFu);
    Dispatcher wrapped(&channel);
    EXPECT_EQ(wrapped.id(), 1u);
  }
  EXPECT_TRUE(log.Contains("Local job dispatcher wrap around."));
  EXPECT_TRUE(channel.ThreadUninitialize());
  // Without a queue: false, yet the dispatcher entries are gone.
  EXPECT_FALSE(channel.ThreadUninitialize());
}

// Written on the dispatcher thread and polled on the test thread, hence the atomics.
struct JobRecord {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> thread{0};
};
void Job(uint64_t data) {
  auto* record = reinterpret_cast<JobRecord*>(static_cast<uintptr_t>(data));
  // Stored before runs is incremented, so a poller that sees runs == 1 reads the thread that ran
  // the job.
  record->thread = platform::CurrentThreadId();
  ++record->runs;
}

TEST(ChannelRegistryTest, LocalJobsRunOnTheirDispatcher) {
  Channel channel("jobs");
  // Declared outside the dispatcher's scope: the job holds only its address, so it must outlive
  // the thread that runs the job.
  JobRecord record;
  uint32_t threadId;
  {
    Dispatcher dispatcher(&channel);
    threadId = dispatcher.threadId();
    ASSERT_TRUE(
        Channel::RequestLocalJob(dispatcher.id(), &Job, reinterpret_cast<uintptr_t>(&record)));
    // Polls with up to 10000 sleeps of 1 ms, so a lost job fails the expectation after ten seconds
    // or more and does not hang the test.
    for (int i = 0; i < 10000 && record.runs == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(record.runs, 1);
    EXPECT_EQ(record.thread, threadId);
    // A null job is refused even though the dispatcher is alive.
    EXPECT_FALSE(Channel::RequestLocalJob(dispatcher.id(), nullptr, 0));
  }
  testing::CapturedLog log(kLogWarn);
  // The dispatcher id is unknown, and the log line names thread 4294967295 (0xFFFFFFFF), not the
  // id that was asked for.
  EXPECT_FALSE(Channel::RequestLocalJob(0x7FFFFFF0u, &Job, 0));
  EXPECT_TRUE(log.Contains("No channel related to thread[4294967295]"));
}

// Jobs for the destruction test, run on the dispatcher thread.
std::atomic<uint32_t> gCreatedHandle{0};
// -1 means not answered yet, 0 that the object is gone, 1 that it is still in the table. The start
// value lets the poll tell "no answer" from "gone".
std::atomic<int> gStillInTable{-1};
// Runs as a job so that the dispatcher thread, not the test thread, owns the object.
void CreateOnDispatcher(uint64_t) {
  Channel* channel = Channel::GetCurrentThreadChannel();
  ChannelObj* object = nullptr;
  _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
  channel->CreateChannelObject("remote", &sink, nullptr, 0, &object);  // no connection: not sent
  // Success is read from the out pointer, because the call returns false for an object that is
  // registered but not announced. A stored 0 leaves the test polling until its limit, and its
  // handle assertion then fails.
  gCreatedHandle = object != nullptr ? object->GetObjectHandle() : 0;
}
void CheckOnDispatcher(uint64_t handle) {
  // 0xFFFFFFFF selects the calling thread's own queue, so the table is looked up on the thread
  // that owns it.
  AsyncQueue* queue = Channel::GetCurrentThreadChannel()->GetAsyncQueueByThreadId(0xFFFFFFFFu);
  gStillInTable = queue->FindObject(static_cast<uint32_t>(handle)) != nullptr ? 1 : 0;
}

TEST(ChannelRegistryTest, DestroyFromAnotherThreadRunsOnTheOwner) {
  Channel channel("remote destroy");
  Dispatcher dispatcher(&channel);
  ASSERT_TRUE(Channel::RequestLocalJob(dispatcher.id(), &CreateOnDispatcher, 0));
  for (int i = 0; i < 10000 && gCreatedHandle == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint32_t handle = gCreatedHandle;
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(channel.DestroyObjectOnThread(dispatcher.threadId(), handle));
  // Requested only after the destroy call has returned: the expected 0 depends on the removal
  // coming before this lookup.
  ASSERT_TRUE(Channel::RequestLocalJob(dispatcher.id(), &CheckOnDispatcher, handle));
  for (int i = 0; i < 10000 && gStillInTable < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(gStillInTable, 0);
  // No dispatcher is registered under thread id 12345, so there is no owner to run the
  // destruction.
  EXPECT_FALSE(channel.DestroyObjectOnThread(12345, handle));
}

TEST(ChannelRegistryTest, QueuesAnswerOnlyForTheirThread) {
  Channel channel("queues");
  EXPECT_EQ(channel.GetChannelAsyncQueue(), nullptr);
  ASSERT_NE(channel.ThreadInitialize(), 0u);
  // Three ways lead to the same queue: 0xFFFFFFFF, the thread's own id, and GetChannelAsyncQueue.
  // An id without a dispatcher gives null, as does asking before registration.
  AsyncQueue* mine = channel.GetAsyncQueueByThreadId(0xFFFFFFFFu);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine, channel.GetAsyncQueueByThreadId(platform::CurrentThreadId()));
  EXPECT_EQ(mine, channel.GetChannelAsyncQueue());
  EXPECT_EQ(channel.GetAsyncQueueByThreadId(12345), nullptr);
  EXPECT_TRUE(channel.ThreadUninitialize());
}

TEST(ChannelMessageTest, ContextsForUnknownObjectsAreDroppedNeverUsed) {
  Channel channel("unknown");
  ASSERT_NE(channel.ThreadInitialize(), 0u);
  // An object handle no announcement ever named.
  auto* stray = new ChannelCtx();
  stray->SetType(kCtxTypeReply);
  stray->SetObjectAndRequestId(0x41414141, 7);
  // True although the handle is unknown, so the return value does not say that an object received
  // the context.
  EXPECT_TRUE(channel.ProcessMessage(stray));
  // An unknown command.
  auto* command = ChannelCtx::CreateCommandCtx(4242);
  EXPECT_TRUE(channel.ProcessMessage(command));
  // A context for a local handle this channel does not route: the caller
  // keeps it.
  ChannelCtx local;
  local.SetObjectAndRequestId(0x41414141, 1);
  EXPECT_FALSE(channel.SendToAsyncQueue(&local));
  // Has neither object handle nor request id, and is refused like the unrouted one. Both can live
  // on the stack because a refused context stays with the caller.
  ChannelCtx headerless;
  EXPECT_FALSE(channel.SendToAsyncQueue(&headerless));
  EXPECT_TRUE(channel.ThreadUninitialize());
}

TEST(ChannelMessageTest, PeerAnnouncementsAreBounded) {
  testing::CapturedLog log(kLogError);
  Channel channel("bounded");
  // 0 and 0xFFFFFFFF are refused as handles, whatever the name. This thread is not registered, so
  // peer announcements need no dispatcher.
  EXPECT_FALSE(channel.PeerCreateChannelObjHandler("zero", 0, 0x3000009, 0));
  EXPECT_FALSE(channel.PeerCreateChannelObjHandler("none", 0xFFFFFFFFu, 0x3000009, 0));
  // Fills the table to its limit. Handles are i + 1 because 0 would be refused.
  for (size_t i = 0; i < kMaxPeerOnlyObjects; ++i) {
    ASSERT_TRUE(channel.PeerCreateChannelObjHandler("obj" + std::to_string(i),
                                                    static_cast<uint32_t>(i + 1), 0x3000009, 0));
  }
  EXPECT_FALSE(channel.PeerCreateChannelObjHandler("one more", 99999, 0x3000009, 0));
  // 5 is the state of a name the peer announced and no local object has claimed; -1 means the name
  // is unknown.
  EXPECT_EQ(channel.GetObjectStateByName("obj0"), 5);
  EXPECT_EQ(channel.GetObjectStateByName("one more"), -1);
  // A withdrawn name makes room again.
  EXPECT_TRUE(channel.PeerDestroyChannelObjHandler("obj0", 1));
  EXPECT_EQ(channel.GetObjectStateByName("obj0"), -1);
  EXPECT_TRUE(channel.PeerCreateChannelObjHandler("one more", 99999, 0x3000009, 0));
  // A repeated announcement refreshes the waiting entry (and reports that
  // no local object waits for it).
  EXPECT_FALSE(channel.PeerCreateChannelObjHandler("one more", 100000, 0x3000009, 0));
  EXPECT_TRUE(log.Contains("Cannot find AsyncQueue for handle -1"));
  EXPECT_EQ(channel.GetObjectStateByName("one more"), 5);
  EXPECT_FALSE(channel.PeerDestroyChannelObjHandler("never", 5));
}

// Names up to kMaxObjectNameBytes pass on both sides; a longer one is
// refused before anything is registered, from the peer as from this side.
TEST(ChannelMessageTest, ObjectNamesAreBoundedOnBothSides) {
  testing::CapturedLog log(kLogError);
  Channel channel("names");
  ASSERT_NE(channel.ThreadInitialize(), 0u);
  // Exactly at the limit of 255 bytes, with tooLong one byte above it and frame far above, so an
  // off-by-one in the check would show.
  const std::string longest(kMaxObjectNameBytes, 'p');
  const std::string tooLong(kMaxObjectNameBytes + 1, 'p');
  const std::string frame(60000, 'q');
  EXPECT_TRUE(channel.PeerCreateChannelObjHandler(longest, 7, 0x3000009, 0));
  EXPECT_EQ(channel.GetObjectStateByName(longest.c_str()), 5);
  for (const std::string* name : {&tooLong, &frame}) {
    // Cleared in each round, so the message found belongs to this name and its size.
    log.Clear();
    EXPECT_FALSE(channel.PeerCreateChannelObjHandler(*name, 8, 0x3000009, 0));
    EXPECT_TRUE(log.Contains("refused peer object name of " + std::to_string(name->size()) +
                             " bytes (longest 255)"));
    EXPECT_EQ(channel.GetObjectStateByName(name->c_str()), -1);
  }
  // Through the command path too.
  Variant nameValue(tooLong.c_str());
  Variant handleValue(uint32_t{9});
  // ProcessMessage returns true even for a refused announcement; the refusal shows only in the
  // state, which stays -1.
  EXPECT_TRUE(channel.ProcessMessage(ChannelCtx::CreateCommandCtxWithTwoParams(
      static_cast<uint32_t>(kCmdCreateObject), &nameValue, &handleValue)));
  EXPECT_EQ(channel.GetObjectStateByName(tooLong.c_str()), -1);

  _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
  const std::string mine(kMaxObjectNameBytes, 'm');
  const std::string mineTooLong(kMaxObjectNameBytes + 1, 'm');
  ChannelObj* object = nullptr;
  log.Clear();
  EXPECT_FALSE(channel.CreateChannelObject(mineTooLong, &sink, nullptr, 0, &object));
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(log.Contains("object name of 256 bytes refused (longest 255)"));
  EXPECT_EQ(channel.GetObjectStateByName(mineTooLong.c_str()), -1);
  // The longest name is taken (here registered without a main connection).
  EXPECT_FALSE(channel.CreateChannelObject(mine, &sink, nullptr, 0, &object));
  // False with a non-null object means registered but not announced, whereas the refused name
  // above left the pointer null.
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(channel.DestroyChannelObject(mine, true));
  EXPECT_TRUE(channel.ThreadUninitialize());
}

// A stopped main connection refuses the announcement: the object is not
// created (the caller hears so) and the registry is as before, also for a
// name the peer had announced.
TEST(ChannelMessageTest, AnAnnouncementTheConnectionRefusesCreatesNothing) {
  testing::CapturedLog log(kLogError);
  Channel channel("refused");
  ASSERT_NE(channel.ThreadInitialize(), 0u);
  // Init has to come before Stop: without a main connection the object would be registered
  // unannounced, and the refusal under test would not occur.
  ASSERT_TRUE(channel.Init("RPC#refused", 0));
  channel.Stop();
  ASSERT_TRUE(channel.PeerCreateChannelObjHandler("theirs", 7, 0x3000009, 0));
  _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
  for (const char* name : {"mine", "theirs"}) {
    SCOPED_TRACE(name);
    // -1 for "mine" and 5 for "theirs"; a failed creation must leave either value as it was.
    int32_t before = channel.GetObjectStateByName(name);
    log.Clear();
    ChannelObj* object = nullptr;
    EXPECT_FALSE(channel.CreateChannelObject(name, &sink, nullptr, 0, &object));
    EXPECT_EQ(object, nullptr);
    EXPECT_TRUE(log.Contains(std::string("could not announce object [") + name + "], not created"));
    EXPECT_EQ(channel.GetObjectStateByName(name), before);
    // Nothing of it is left: the same name fails the same way again.
    log.Clear();
    EXPECT_FALSE(channel.CreateChannelObject(name, &sink, nullptr, 0, &object));
    EXPECT_TRUE(log.Contains("could not announce object"));
  }
  // The peer's waiting name is routed nowhere.
  auto* reply = new ChannelCtx();
  reply->SetType(kCtxTypeReply);
  // Handle 7 is the one announced for "theirs", so a link left behind by the failed creation would
  // give this reply a target.
  reply->SetObjectAndRequestId(7, 1);
  EXPECT_TRUE(channel.ProcessMessage(reply));
  EXPECT_TRUE(channel.ThreadUninitialize());
}

TEST(ChannelMessageTest, ObjectsNeedADispatcherAndAUniqueName) {
  Channel channel("objects");
  ChannelObj* object = nullptr;
  _KYXRPC_ObjectNotifySink sink{1, nullptr, nullptr};
  // The thread is not registered yet, so nothing is created and the pointer stays null.
  EXPECT_FALSE(channel.CreateChannelObject("obj", &sink, nullptr, 0, &object));
  EXPECT_EQ(object, nullptr);
  ASSERT_NE(channel.ThreadInitialize(), 0u);
  // Without a main connection the object is registered but not announced.
  EXPECT_FALSE(channel.CreateChannelObject("obj", &sink, nullptr, 0, &object));
  ASSERT_NE(object, nullptr);
  ChannelObj* twin = nullptr;
  EXPECT_FALSE(channel.CreateChannelObject("obj", &sink, nullptr, 0, &twin));
  // Both calls return false, so only the null pointer shows that the duplicate name was refused.
  EXPECT_EQ(twin, nullptr);
  EXPECT_TRUE(channel.DestroyChannelObject("obj", true));
  EXPECT_EQ(channel.GetObjectStateByName("obj"), -1);
  EXPECT_TRUE(channel.ThreadUninitialize());
}

TEST(ChannelObjTest, HandlesCountUpAndAreChecked) {
  // Peeking does not use up a handle: `a` gets exactly this value and `b` the next one.
  uint32_t next = ChannelObj::PeekNextObjectHandle();
  ChannelObj a;
  ChannelObj b;
  EXPECT_EQ(a.GetObjectHandle(), next);
  EXPECT_EQ(b.GetObjectHandle(), next + 1);
  EXPECT_TRUE(ChannelObj::IsValidChannelObjHandle(&a));
  EXPECT_FALSE(ChannelObj::IsValidChannelObjHandle(nullptr));
  int local = 0;
  // The address of something that is not a ChannelObj is rejected too, not just null.
  EXPECT_FALSE(ChannelObj::IsValidChannelObjHandle(&local));
}

TEST(ChannelObjTest, CapabilitiesAreAgreedOnTheSurvivingBits) {
  ChannelObj object;
  // The common bits of 0x3C00849 and 0x300000B are 0x3000009. Bit 1 is set on one side only and
  // drops out, and the version bits are not kept, which leaves 0x9.
  object.DetermineCapacity(0x3C00849, 0x3000009 | (1u << 1), true);
  EXPECT_EQ(object.GetCapabilities(), 0x9u);
  object.DetermineCapacity(0xFFFFFFFF, 0xFFFFFFFF, false);
  EXPECT_EQ(object.GetCapabilities(), kAgreedCapabilityMask);
}

}  // namespace
}  // namespace kyx
