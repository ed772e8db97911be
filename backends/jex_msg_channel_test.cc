// The JEX manager's message channels over a recording library table: what
// reaches the library, what the library's callbacks become, the handle map
// of members, and the copy of the library's member record.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "backends/jex_msg_channel.h"
#include "backends/jex_vchan_manager.h"
#include "backends/testing/fake_msg_channel_library.h"
#include "channel/async_queue.h"
#include "channel/testing/captured_log.h"

namespace kyx {
namespace {

// A flat copy of one reported event. The message bytes are held in a string because the record
// they came from is freed before the event is stored.
struct Event {
  uint32_t session = 0, event = 0;
  uint64_t arg1 = 0;
  uint64_t source = 0, destination = 0;
  std::string data;
};
// Guards gEvents between RecordEvent and the reads in the tests, whichever thread the hook runs
// on.
std::mutex gEventsMu;
std::vector<Event> gEvents;

// The hook owns the payload, so everything needed is read out before it is freed. Only a data
// event carries a record in arg2, so the cast is made for that kind alone.
void RecordEvent(uint32_t session, uint32_t event, uint64_t arg1, uint64_t arg2) {
  Event e;
  e.session = session;
  e.event = event;
  e.arg1 = arg1;
  if (event == kMsgChannelData) {
    auto* record = reinterpret_cast<AsyncMsgChannelData*>(static_cast<uintptr_t>(arg2));
    e.source = record->source;
    e.destination = record->destination;
    // Copied by size and not as a C string, so an empty message, or one without a terminator, is
    // kept exactly.
    e.data.assign(static_cast<const char*>(record->data), record->size);
  }
  FreeAsyncEventPayload(event, arg1, arg2);
  std::lock_guard<std::mutex> hold(gEventsMu);
  gEvents.push_back(e);
}

// Puts a recording fake in the place of the JEX library, so the tests can inspect what the manager
// passed down and fire the library's callbacks by hand.
class MsgChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.Install(&table_);
    SetJexMsgChannelEventHook(RecordEvent);
    std::lock_guard<std::mutex> hold(gEventsMu);
    // The vector outlives each test, so events of an earlier one are dropped here.
    gEvents.clear();
  }
  void TearDown() override {
    // The hook goes before the fake does, and later tests in the process do not inherit it.
    SetJexMsgChannelEventHook(nullptr);
    lib_.Uninstall();
  }
  // Returns a copy, so assertions run without the lock. It does not clear the list, so counts add
  // up over a test.
  static std::vector<Event> Events() {
    std::lock_guard<std::mutex> hold(gEventsMu);
    return gEvents;
  }
  // The session 70001 and protocol session 0x5005 are the numbers that the expectations below look
  // for, the first in events and the second in the library's open call.
  RCPtr<JexMsgChannel> Make(const std::string& name = "chat", const std::string& token = "Sample",
                            uint32_t session = 70001) {
    return RCPtr<JexMsgChannel>(new JexMsgChannel(42, name, token, session, 0x5005, nullptr));
  }

  testing::FakeMsgChannelLibrary lib_;
  JexApiTable table_{};
  testing::CapturedLog log_;
};

// The inner scope holds the only lasting reference; when it ends, the destructor takes the handle
// out of the map and the lookup comes back empty.
TEST_F(MsgChannelTest, TheChannelIsFoundByItsHandleOnlyWhileItLives) {
  _KYXService_MsgChannelSink sink{};
  sink.onMsgChannelOpened = [](uint64_t, uint64_t) {};
  uint64_t handle;
  {
    RCPtr<JexMsgChannel> channel(new JexMsgChannel(1, "chat", "Sample", 3, 4, &sink));
    handle = channel->handle();
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(JexMsgChannel::FindByHandle(handle).get(), channel.get());
    EXPECT_EQ(channel->sink().onMsgChannelOpened, sink.onMsgChannelOpened);
    // A channel with the same arguments still gets its own handle, and a null sink reads as null
    // entries.
    RCPtr<JexMsgChannel> bare(new JexMsgChannel(1, "chat", "Sample", 3, 4, nullptr));
    EXPECT_EQ(bare->sink().onMsgChannelData, nullptr);
    EXPECT_NE(bare->handle(), handle);
  }
  EXPECT_FALSE(JexMsgChannel::FindByHandle(handle));
}

// A token the manager knows becomes its feature name, so Sample turns into kyx-sample. An unknown
// one is passed on as it stands, with a warning. Both strings are cut to 254 characters: 300
// letters of name and 400 of token each arrive as 254.
TEST_F(MsgChannelTest, OpenHandsTheLibraryPackedParametersAndTheChannelsId) {
  struct Case {
    std::string name, token, feature;
    bool warned;
  } cases[] = {
      {"chat", "Sample", "kyx-sample", false},
      {std::string(300, 'n'), "NoSuchPlugin", "NoSuchPlugin", true},
      {"x", std::string(400, 't'), std::string(254, 't'), true},
  };
  for (const Case& c : cases) {
    log_.Clear();
    RCPtr<JexMsgChannel> channel = Make(c.name, c.token);
    ASSERT_TRUE(JexVchanManager::OpenMsgChannel(channel));
    EXPECT_EQ(lib_.params.version, 2u);
    std::string expectName = c.name.substr(0, 254);
    EXPECT_EQ(std::string(lib_.params.name), expectName);
    EXPECT_EQ(std::string(lib_.params.featureName), c.feature);
    EXPECT_EQ(lib_.openSession, 0x5005u);
    // The library holds the channel's handle number and not a pointer, so a callback after the
    // channel's end can be looked up and dropped.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lib_.clientData), channel->handle());
    EXPECT_EQ(lib_.callbacks->version, 2u);
    EXPECT_EQ(log_.Contains("Unable to find feature name"), c.warned);
    // Only the open callback makes it open; the library's handle is kept
    // for a close that comes first.
    EXPECT_FALSE(channel->opened());
    EXPECT_EQ(channel->jexMsgChannel(), 0x7001u);
  }
  // A result other than 0 from the library counts as a failed open.
  lib_.openResult = 5;
  EXPECT_FALSE(JexVchanManager::OpenMsgChannel(Make()));
  EXPECT_TRUE(log_.Contains("openMsgChannel failed."));
}

TEST_F(MsgChannelTest, TheOpenCallbackMapsTheGroupIdAndReportsEvent16) {
  RCPtr<JexMsgChannel> channel = Make();
  ASSERT_TRUE(JexVchanManager::OpenMsgChannel(channel));
  // Status 0 and the member id 0xAB: the channel becomes open, and the id is stored as a mapped
  // handle and not as the raw number.
  lib_.callbacks->open(0x7001, 0, 0xAB, lib_.clientData);
  EXPECT_TRUE(channel->opened());
  EXPECT_EQ(channel->jexMsgChannel(), 0x7001u);
  // Mapping the same session and id again returns the existing handle, which makes this comparison
  // possible.
  EXPECT_EQ(channel->jexGroupHandle(), JexVchanManager::MapMsgChannelHandle(70001, 0xAB));
  EXPECT_EQ(JexVchanManager::GetMsgChannelHandle(channel->jexGroupHandle()), 0xABu);

  // A failed open still reports, with the channel not open.
  lib_.callbacks->open(0x7001, 3, 0, lib_.clientData);
  EXPECT_FALSE(channel->opened());
  EXPECT_EQ(channel->jexMsgChannel(), 0u);

  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const Event& e : events) {
    EXPECT_EQ(e.session, 70001u);
    EXPECT_EQ(e.event, 16u);
    EXPECT_EQ(e.arg1, channel->handle());
  }

  // A channel that is gone: logged, nothing reported.
  void* stale = lib_.clientData;
  // Drops the last reference, so the handle kept in stale no longer leads to a channel.
  channel = RCPtr<JexMsgChannel>();
  lib_.callbacks->open(0x7001, 0, 0xAB, stale);
  lib_.callbacks->receive(0x7001, 1, 2, "x", 1, stale);
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_TRUE(log_.Contains("No MsgChannel object for open callback."));
  EXPECT_TRUE(log_.Contains("No MsgChannel object for data recv callback."));
}

TEST_F(MsgChannelTest, AMessageBecomesEvent18WithMemberHandlesAndACopy) {
  RCPtr<JexMsgChannel> channel = Make();
  ASSERT_TRUE(JexVchanManager::OpenMsgChannel(channel));
  std::string text = "hello group";
  lib_.callbacks->receive(0x7001, 0x11, 0x22, text.data(), text.size(), lib_.clientData);
  text.assign(text.size(), '#');  // the library's buffer is not the record's
  // An empty message to the all-ones destination must still produce an event, with size 0.
  lib_.callbacks->receive(0x7001, 0x11, ~0ull, "", 0, lib_.clientData);
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, 18u);
  EXPECT_EQ(events[0].arg1, channel->handle());
  EXPECT_EQ(events[0].data, "hello group");
  EXPECT_EQ(events[0].source, JexVchanManager::MapMsgChannelHandle(70001, 0x11));
  EXPECT_EQ(events[0].destination, JexVchanManager::MapMsgChannelHandle(70001, 0x22));
  // The same sender keeps one handle from message to message, so a receiver can tell members apart
  // by it.
  EXPECT_EQ(events[1].source, events[0].source);
  EXPECT_EQ(events[1].data, "");

  // Without a hook the record is freed (the leak checker holds it to that).
  SetJexMsgChannelEventHook(nullptr);
  // The event count must stay at 2, as nothing is left to record this message.
  lib_.callbacks->receive(0x7001, 0x11, 0x22, "dropped", 7, lib_.clientData);
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(MsgChannelTest, SendAndCloseUseTheLibrarysHandle) {
  RCPtr<JexMsgChannel> channel = Make();
  // Never opened: nothing to close.
  EXPECT_TRUE(JexVchanManager::CloseMsgChannel(channel));
  EXPECT_TRUE(lib_.closed.empty());

  ASSERT_TRUE(JexVchanManager::OpenMsgChannel(channel));
  lib_.callbacks->open(0x7001, 0, 0xAB, lib_.clientData);
  EXPECT_TRUE(JexVchanManager::SendMsgToGroup(channel, 0x33, "abc", 3));
  // The all-ones target reaches the library unchanged.
  EXPECT_TRUE(JexVchanManager::SendMsgToGroup(channel, ~0ull, "de", 2));
  ASSERT_EQ(lib_.sent.size(), 2u);
  EXPECT_EQ(lib_.sent[0].channel, 0x7001u);
  EXPECT_EQ(lib_.sent[0].target, 0x33u);
  EXPECT_EQ(lib_.sent[0].data, "abc");
  EXPECT_EQ(lib_.sent[1].target, ~0ull);
  // A negative result makes the send fail, and the log keeps its sign.
  lib_.sendResult = -4;
  EXPECT_FALSE(JexVchanManager::SendMsgToGroup(channel, 0x33, "abc", 3));
  EXPECT_TRUE(log_.Contains("SendMsgToGroup failed [-4]."));

  EXPECT_TRUE(JexVchanManager::CloseMsgChannel(channel));
  ASSERT_EQ(lib_.closed.size(), 1u);
  EXPECT_EQ(lib_.closed[0], 0x7001u);
  EXPECT_FALSE(channel->opened());
  // The first close uses up the library handle, so the second succeeds without reaching the
  // library and the count stays at 1.
  EXPECT_TRUE(JexVchanManager::CloseMsgChannel(channel));  // closed once only
  EXPECT_EQ(lib_.closed.size(), 1u);

  // Closed before the library reported it open: the close still reaches
  // the library, and a late report does not bring the handle back.
  RCPtr<JexMsgChannel> early = Make("early");
  ASSERT_TRUE(JexVchanManager::OpenMsgChannel(early));
  // This works because the handle returned by the library's open was kept while the open callback
  // had not reported.
  EXPECT_TRUE(JexVchanManager::CloseMsgChannel(early));
  EXPECT_EQ(lib_.closed.size(), 2u);
  // A failed open never keeps the handle.
  lib_.openResult = 1;
  RCPtr<JexMsgChannel> failed = Make("failed");
  EXPECT_FALSE(JexVchanManager::OpenMsgChannel(failed));
  // With nothing kept, a later close has no handle to pass to the library.
  EXPECT_EQ(failed->jexMsgChannel(), 0u);
}

TEST_F(MsgChannelTest, WithoutTheLibrarysEntriesEveryOperationFails) {
  RCPtr<JexMsgChannel> channel = Make();
  // A table that is present but has no entries must fail like a missing one, without a call
  // through a null pointer.
  JexApiTable empty{};
  SetJexApi(&empty);
  EXPECT_FALSE(JexVchanManager::OpenMsgChannel(channel));
  EXPECT_FALSE(JexVchanManager::CloseMsgChannel(channel));
  EXPECT_FALSE(JexVchanManager::SendMsgToGroup(channel, 1, "a", 1));
  EXPECT_FALSE(JexVchanManager::GetMsgChannelInfo(1, 2, nullptr));
  // One line for each of the four refused operations, counted before the table is taken away
  // altogether.
  EXPECT_EQ(log_.Count("JEX APIs are not ready yet."), 4u);
  // Also ends the use of the local table before it goes out of scope.
  SetJexApi(nullptr);
  EXPECT_FALSE(JexVchanManager::OpenMsgChannel(channel));
}

// The key is the pair of session and id, so id 0x100 has one handle in session 9 and another in
// session 10, and removing the first leaves the second in place.
TEST_F(MsgChannelTest, MemberHandlesArePerSessionAndIdUntilRemoved) {
  uint64_t a = JexVchanManager::MapMsgChannelHandle(9, 0x100);
  EXPECT_EQ(JexVchanManager::MapMsgChannelHandle(9, 0x100), a);
  uint64_t other = JexVchanManager::MapMsgChannelHandle(10, 0x100);
  EXPECT_NE(other, a);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(JexVchanManager::GetMsgChannelHandle(a), 0x100u);
  // The all-ones value passes through without an entry, while an unknown handle such as 12345
  // gives 0.
  EXPECT_EQ(JexVchanManager::GetMsgChannelHandle(~0ull), ~0ull);
  EXPECT_EQ(JexVchanManager::GetMsgChannelHandle(12345), 0u);
  EXPECT_TRUE(JexVchanManager::RemoveMsgChannel(a));
  EXPECT_FALSE(JexVchanManager::RemoveMsgChannel(a));
  EXPECT_EQ(JexVchanManager::GetMsgChannelHandle(a), 0u);
  EXPECT_EQ(JexVchanManager::GetMsgChannelHandle(other), 0x100u);
  uint64_t again = JexVchanManager::MapMsgChannelHandle(9, 0x100);
  EXPECT_NE(again, a);  // a new handle, never the forgotten one
  // The member map is reached through static functions and outlasts the test, so the entries made
  // here are taken out again.
  EXPECT_TRUE(JexVchanManager::RemoveMsgChannel(again));
  EXPECT_TRUE(JexVchanManager::RemoveMsgChannel(other));
}

// Translates the other way from open: the feature kyx-sample comes back as the token Sample, and
// an unknown feature is returned as it is. Fields of 255 characters come out as 254, which leaves
// room for the terminator.
TEST_F(MsgChannelTest, TheMemberRecordIsCopiedBoundedAndTerminated) {
  struct Case {
    const char* what;
    std::string name, feature;
    std::string token, expectName;
  } cases[] = {
      {"known feature", "chat", "kyx-sample", "Sample", "chat"},
      {"unknown feature", "chat", "other-feature", "other-feature", "chat"},
      {"full fields", std::string(255, 'n'), std::string(255, 'f'), std::string(254, 'f'),
       std::string(254, 'n')},
      {"empty", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(&lib_.info, 0, sizeof(lib_.info));
    std::memcpy(lib_.info.name, c.name.data(), c.name.size());
    std::memcpy(lib_.info.featureName, c.feature.data(), c.feature.size());
    lib_.info.value = 4321;
    _KYXService_MsgChannelInfo out;
    // Filled with a pattern and not with zeros, so a terminator that was not written would show up
    // in the string checks.
    std::memset(&out, 0x5A, sizeof(out));
    ASSERT_TRUE(JexVchanManager::GetMsgChannelInfo(0x5005, 0x11, &out));
    // The manager must set the version in the record before the call, as the fake notes what it
    // finds there.
    EXPECT_EQ(lib_.infoVersionSeen, 2u);
    // The untouched pattern shows that this field is left as the caller had it.
    EXPECT_EQ(out.reserved, 0x5A5A5A5Au);
    EXPECT_EQ(out.processId, 4321u);
    EXPECT_EQ(std::string(out.token), c.token);
    EXPECT_EQ(std::string(out.name), c.expectName);
  }
  // A result other than 0 makes the query fail and appears in the log.
  lib_.infoResult = 7;
  _KYXService_MsgChannelInfo out{};
  EXPECT_FALSE(JexVchanManager::GetMsgChannelInfo(0x5005, 0x11, &out));
  EXPECT_TRUE(log_.Contains("getMsgChannelInfo failed [7]."));
}

}  // namespace
}  // namespace kyx
