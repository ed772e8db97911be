/*
 * Exercises a dispatcher thread's queue on real windows and threads, with the test's thread as
 * owner in all tests but one. Handlers write into small log records whose addresses travel as user
 * data, so a test can see whether, how often and where an event ran. Owner posts are checked as
 * soon as they return; posts from a helper thread need a join and then a Poll or a dispatch loop.
 * The remaining tests cover who frees an event that never runs, deferral, sink order and the
 * object table.
 */
#include "channel/async_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/testing/captured_log.h"
#include "platform/messages.h"
#include "platform/thread.h"

namespace kyx {
namespace {

// The posted event carries only this record's address, so the record has to outlive any event that
// might still run.
struct JobLog {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> thread{0};
};

void RecordJob(uint64_t userData) {
  auto* log = reinterpret_cast<JobLog*>(static_cast<uintptr_t>(userData));
  // Stored before the count goes up, so a reader that sees runs at 1 also sees the thread that ran
  // the job.
  log->thread = platform::CurrentThreadId();
  ++log->runs;
}

uint64_t Data(JobLog* log) {
  return reinterpret_cast<uintptr_t>(log);
}

// Dispatches every message waiting for this thread; returns how many.
int DispatchAll() {
  int n = 0;
  platform::Message message;
  while (platform::Peek(&message, {}, true)) {
    // A quit message ends the loop undispatched and is not counted in the result.
    if (message.id == platform::kQuitMessage) break;
    platform::Dispatch(message);
    ++n;
  }
  return n;
}

class AsyncQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_.reset(CreateWin32AsyncQueue());
    ASSERT_NE(queue_, nullptr);
  }
  void TearDown() override {
    // The queue goes first, while its owner thread is still current; the dispatch after it clears
    // what is left so that the next test, on the same thread, starts with no stray messages.
    queue_.reset();
    DispatchAll();
  }
  std::unique_ptr<AsyncQueue> queue_;
};

TEST_F(AsyncQueueTest, MessagesAreRegisteredOnce) {
  uint32_t cmd = GetAsyncCmdMessageId();
  uint32_t quit = GetAsyncQueueQuitMessageId();
  // The ids are 0 until registration, so this also shows that creating the fixture's queue
  // registered them.
  EXPECT_GE(cmd, platform::kFirstRegisteredMessage);
  EXPECT_GE(quit, platform::kFirstRegisteredMessage);
  EXPECT_NE(cmd, quit);
  RegisterAsyncQueueMessages();
  EXPECT_EQ(GetAsyncCmdMessageId(), cmd);
  EXPECT_EQ(platform::RegisterMessage("AsyncCmd"), cmd);
  EXPECT_EQ(platform::RegisterMessage("AsyncQueueQuit"), quit);
}

TEST_F(AsyncQueueTest, OwnerPostRunsBeforeThePostReturns) {
  JobLog log;
  EXPECT_TRUE(queue_->AsyncRequestLocalJob(&RecordJob, Data(&log)));
  EXPECT_EQ(log.runs, 1);
  EXPECT_EQ(log.thread, platform::CurrentThreadId());
}

TEST_F(AsyncQueueTest, ForeignPostRunsWhenTheOwnerPumps) {
  JobLog log;
  bool posted = false;
  std::thread other([&] { posted = queue_->AsyncRequestLocalJob(&RecordJob, Data(&log)); });
  // The join makes the plain bool readable here and proves the post is complete, so a run count of
  // 0 means the job is waiting for the owner, not that it is late.
  other.join();
  EXPECT_TRUE(posted);
  EXPECT_EQ(log.runs, 0);
  EXPECT_TRUE(queue_->Poll(0));
  EXPECT_EQ(log.runs, 1);
  EXPECT_EQ(log.thread, platform::CurrentThreadId());
}

TEST_F(AsyncQueueTest, PollLeavesTheQuitMessagesToTheLoop) {
  JobLog log;
  std::thread other([&] {
    queue_->AsyncRequestLocalJob(&RecordJob, Data(&log));
    queue_->PostAsyncCmd(GetAsyncQueueQuitMessageId(), 0, 0);
  });
  other.join();
  platform::PostQuit(3);
  // Three things wait now: the job, the queue's quit message and the thread's quit request with
  // code 3. Poll may take only the first.
  EXPECT_TRUE(queue_->Poll(0));
  EXPECT_EQ(log.runs, 1);
  // The queue's quit message and the thread's quit request are both still
  // there for the message loop.
  platform::Message message;
  ASSERT_EQ(platform::Get(&message), 1);
  EXPECT_EQ(message.id, GetAsyncQueueQuitMessageId());
  // Get answers 0 for the thread's quit request, where it answered 1 for an ordinary message; the
  // exit code arrives in wparam.
  ASSERT_EQ(platform::Get(&message), 0);
  EXPECT_EQ(message.wparam, 3u);
}

TEST_F(AsyncQueueTest, WindowDropsParametersItDidNotIssue) {
  testing::CapturedLog log(kLogWarn);
  auto* window = static_cast<Win32AsyncQueue*>(queue_.get());
  // Tokens count up from 1 and this queue has issued none, so the parameter names no event. The
  // message is still dispatched and counted, but only a warning comes of it.
  ASSERT_EQ(platform::PostToWindow(window->window(), GetAsyncCmdMessageId(), 0xDEADBEEF, 0),
            platform::kErrorSuccess);
  EXPECT_EQ(DispatchAll(), 1);
  EXPECT_TRUE(log.Contains("did not issue"));
}

TEST_F(AsyncQueueTest, EventsLeftAtTeardownAreFreedNotRun) {
  JobLog log;
  std::thread other([&] {
    EXPECT_TRUE(queue_->AsyncRequestLocalJob(&RecordJob, Data(&log)));
    EXPECT_TRUE(queue_->PostPeerObjectCreated("freed"));  // a heap string
    auto* context = new ChannelCtx();
    EXPECT_TRUE(queue_->PostObjectInvoked(7, context));  // owned by the event now
  });
  other.join();
  // Destroyed with three events waiting, each owning a different kind of payload: a job record, a
  // string and a context. The dispatch count of 0 shows their messages went with the window.
  queue_.reset();
  EXPECT_EQ(DispatchAll(), 0);
  EXPECT_EQ(log.runs, 0);
  // (The sanitizer build checks that nothing leaked.)
}

// Stays off the fixture because the owner must be a thread that has already ended, taking the
// window with it.
TEST(AsyncQueueOrphanTest, PostToAQueueWhoseThreadEndedFails) {
  AsyncQueue* queue = nullptr;
  std::thread owner([&] { queue = CreateWin32AsyncQueue(); });
  owner.join();
  ASSERT_NE(queue, nullptr);
  JobLog log;
  EXPECT_FALSE(queue->AsyncRequestLocalJob(&RecordJob, Data(&log)));
  auto* context = new ChannelCtx();
  EXPECT_FALSE(queue->PostObjectInvoked(1, context));
  delete context;  // still ours after a failed post
  delete queue;
  EXPECT_EQ(log.runs, 0);
}

TEST_F(AsyncQueueTest, DeferralHoldsOwnerPostsUntilItEnds) {
  JobLog log;
  {
    OwnerPostDeferral outer;
    {
      OwnerPostDeferral inner;
      EXPECT_TRUE(queue_->AsyncRequestLocalJob(&RecordJob, Data(&log)));
    }
    // The inner scope has ended but the outer has not, so the job must still be held.
    EXPECT_EQ(log.runs, 0);
  }
  EXPECT_EQ(log.runs, 1);
}

TEST_F(AsyncQueueTest, HeldPostsForADestroyedQueueAreDropped) {
  JobLog log;
  {
    OwnerPostDeferral defer;
    EXPECT_TRUE(queue_->AsyncRequestLocalJob(&RecordJob, Data(&log)));
    // The job is held when its queue dies, so the deferral, ending after this, must not reach into
    // the deleted queue.
    queue_.reset();
  }
  EXPECT_EQ(log.runs, 0);
}

// Both sinks append to one list, which therefore records their order relative to each other as
// well as the states.
struct SinkLog {
  std::vector<std::pair<int, int32_t>> calls;  // sink number, reported state
  std::vector<std::string> names;
};
void SinkZero(void* data, int32_t, int32_t reported, void*) {
  static_cast<SinkLog*>(data)->calls.push_back({0, reported});
}
void SinkOne(void* data, int32_t, int32_t reported, void*) {
  static_cast<SinkLog*>(data)->calls.push_back({1, reported});
}
void SinkName(void* data, const char* name, void*) {
  static_cast<SinkLog*>(data)->names.push_back(name);
}

TEST_F(AsyncQueueTest, SinksGetIdsInOrderAndHearEvents) {
  SinkLog log;
  _KYXService_ChannelNotifySink zero{nullptr, nullptr, &SinkZero, &SinkName};
  // Has no name callback, so the peer announcement must pass it over and "peer" is recorded once.
  _KYXService_ChannelNotifySink one{nullptr, nullptr, &SinkOne, nullptr};
  // Preset to 99 so that an id of 0 can only come from the registration.
  uint32_t id0 = 99, id1 = 99;
  EXPECT_FALSE(queue_->RegisterNotifySink(nullptr, 0, nullptr));
  ASSERT_TRUE(queue_->RegisterNotifySink(&zero, reinterpret_cast<uintptr_t>(&log), &id0));
  ASSERT_TRUE(queue_->RegisterNotifySink(&one, reinterpret_cast<uintptr_t>(&log), &id1));
  EXPECT_EQ(id0, 0u);
  EXPECT_EQ(id1, 1u);
  queue_->PostChannelEvent(2, 1);
  queue_->PostPeerObjectCreated("peer");
  EXPECT_TRUE(queue_->UnregisterNotifySink(0));
  EXPECT_FALSE(queue_->UnregisterNotifySink(0));
  queue_->PostChannelEvent(1, 1);
  // State 2 reaches sink 0 and then sink 1; after sink 0 is removed, state 1 reaches sink 1 alone.
  std::vector<std::pair<int, int32_t>> want = {{0, 2}, {1, 2}, {1, 1}};
  EXPECT_EQ(log.calls, want);
  EXPECT_EQ(log.names, std::vector<std::string>{"peer"});
}

struct ObjectLog {
  int invokes = 0;
  int states = 0;
};
void ObjectInvoke(void* data, void*, void*) {
  ++static_cast<ObjectLog*>(data)->invokes;
}
void ObjectState(void* data, void*) {
  ++static_cast<ObjectLog*>(data)->states;
}

TEST_F(AsyncQueueTest, RequestsReachOnlyConnectedObjectsOfTheTable) {
  testing::CapturedLog log(kLogWarn);
  ObjectLog calls;
  _KYXRPC_ObjectNotifySink sink{1, &ObjectInvoke, &ObjectState};
  ChannelObj object;
  object.RegisterNotifySink("obj", queue_.get(), &sink, &calls, 0, nullptr);
  uint32_t handle = object.GetObjectHandle();
  queue_->AddObject(handle, &object);
  // Builds a fresh context per post, since a successful post takes ownership of it even when the
  // handler then discards the request.
  auto request = [&] {
    auto* context = new ChannelCtx();
    context->SetObjectAndRequestId(handle, 1);
    return context;
  };
  // Not connected yet: dropped (and freed).
  EXPECT_TRUE(queue_->PostObjectInvoked(handle, request()));
  EXPECT_TRUE(log.Contains("Object is not connected, discard request"));
  EXPECT_EQ(calls.invokes, 0);
  // A handle the table does not hold: dropped.
  EXPECT_TRUE(queue_->PostObjectInvoked(handle + 1000, request()));
  EXPECT_TRUE(log.Contains("Receive command for invalid object id"));
  // Connected: delivered to the sink; the state change fired once.
  EXPECT_TRUE(queue_->PostObjectStateChanged(handle, kObjStateConnected));
  // Repeating the current state must not notify the sink again, so the count stays at 1.
  EXPECT_TRUE(queue_->PostObjectStateChanged(handle, kObjStateConnected));
  EXPECT_EQ(calls.states, 1);
  EXPECT_TRUE(queue_->PostObjectInvoked(handle, request()));
  EXPECT_EQ(calls.invokes, 1);
  // A context stamped for another object is refused by the object itself.
  auto* stray = new ChannelCtx();
  stray->SetObjectAndRequestId(handle + 1, 1);
  EXPECT_FALSE(object.DoInvoke(stray));
  EXPECT_EQ(calls.invokes, 1);
  // Removes the table's raw pointer before the local object goes out of scope, as the fixture's
  // queue outlives it. The object is shut down, not deleted, so its state can still be read below.
  EXPECT_TRUE(queue_->DestroyObject(handle));
  EXPECT_FALSE(queue_->DestroyObject(handle));
  EXPECT_EQ(object.GetObjectState(), kObjStateDisconnected);
}

}  // namespace
}  // namespace kyx
