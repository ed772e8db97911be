// The overlay client on the recording host: remote contexts driven by guest
// records handed to KYXOverlayClient_ProcessEvent on this thread (a
// dispatcher of a channel that is never connected, so every answer to the
// guest shows as its writer's trace line), local contexts through the API,
// the host plugin's start and end, contexts ended under concurrent calls,
// and the colour keys.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel.h"
#include "channel/testing/captured_log.h"
#include "kyxService.h"
#include "overlay/client_api.h"
#include "overlay/client_context.h"
#include "overlay/testing/recording_host.h"
#include "service/query_interface.h"
#include "tests/support/two_process_session.h"

namespace kyx {
namespace {

using testing::RecordingHost;

// What the scripted sink heard, and how it answers registrations.
struct SinkLog {
  // One line per callback in the order they came, so comparing the whole vector also catches extra
  // and misplaced calls.
  std::vector<std::string> calls;
  // OnWindowRegistered hands this and response back to the client. A test sets both before it
  // sends the registration.
  bool reject = false;
  uint32_t response = 0;
};
// The sink's lambdas capture nothing, as they must convert to plain function pointers, and reach
// the running test's log through this global.
SinkLog* gSink = nullptr;

void Note(const std::string& text) {
  if (gSink != nullptr) gSink->calls.push_back(text);
}

// Builds a sink whose callbacks write their name and arguments as text, leaving out the user data
// and the context id. With one exception they only record; the registration callback also answers.
KYXOverlayClientSink ScriptedSink() {
  KYXOverlayClientSink s{};
  s.version = KYX_OVERLAY_CLIENT_SINK_V1;
  s.OnWindowRegistered = [](void*, uint32_t, uint32_t id, uint32_t args, KYX_BOOL* reject,
                            uint32_t* response) {
    // Noted before the answer is given, so a rejected registration is in the log as well.
    Note("Registered(" + std::to_string(id) + "," + std::to_string(args) + ")");
    *reject = gSink->reject ? KYX_TRUE : KYX_FALSE;
    *response = gSink->response;
  };
  s.OnWindowUnregistered = [](void*, uint32_t, uint32_t id, uint32_t args) {
    Note("Unregistered(" + std::to_string(id) + "," + std::to_string(args) + ")");
  };
  s.OnOverlayEnabled = [](void*, uint32_t, uint32_t id, uint32_t args) {
    Note("Enabled(" + std::to_string(id) + "," + std::to_string(args) + ")");
  };
  s.OnOverlayDisabled = [](void*, uint32_t, uint32_t id, uint32_t args) {
    Note("Disabled(" + std::to_string(id) + "," + std::to_string(args) + ")");
  };
  s.OnWindowPositionChanged = [](void*, uint32_t, uint32_t id, int32_t x, int32_t y) {
    Note("Position(" + std::to_string(id) + "," + std::to_string(x) + "," + std::to_string(y) +
         ")");
  };
  s.OnWindowSizeChanged = [](void*, uint32_t, uint32_t id, int32_t w, int32_t h) {
    Note("Size(" + std::to_string(id) + "," + std::to_string(w) + "," + std::to_string(h) + ")");
  };
  s.OnWindowObscured = [](void*, uint32_t, uint32_t id) {
    Note("Obscured(" + std::to_string(id) + ")");
  };
  s.OnWindowVisible = [](void*, uint32_t, uint32_t id) {
    Note("Visible(" + std::to_string(id) + ")");
  };
  s.OnLayoutModeChanged = [](void*, uint32_t, uint32_t id, int32_t mode) {
    Note("Mode(" + std::to_string(id) + "," + std::to_string(mode) + ")");
  };
  // Logs the length alone, so a test need not fill in the message bytes.
  s.OnUserMsg = [](void*, uint32_t, uint32_t id, const uint8_t*, uint32_t length) {
    Note("UserMsg(" + std::to_string(id) + "," + std::to_string(length) + ")");
  };
  return s;
}

// Builds a guest record with every other byte zero. What first and second mean depends on the
// event: x and y for 205, width and height for 206, the mode in first for 209. Negative values are
// passed as their unsigned bit pattern.
KYXOverlayEvent Ev(uint32_t id, uint32_t window, uint32_t first = 0, uint32_t second = 0) {
  KYXOverlayEvent e;
  std::memset(&e, 0, sizeof(e));
  e.eventId = id;
  e.windowId = window;
  e.args.first = first;
  e.args.second = second;
  return e;
}

// The rectangles are left, top, right, bottom: first the whole window, then its client area, then
// the visible parts. They are copied with no bound check, so a test must not pass more than the
// event's array holds.
KYXOverlayEvent Clip(uint32_t window, std::vector<KYXOverlayRect> rects) {
  KYXOverlayEvent e = Ev(KYX_OVERLAY_CLIP_REGION_CHANGED, window);
  e.clip.nRects = static_cast<int32_t>(rects.size());
  for (size_t i = 0; i < rects.size(); ++i) e.clip.rects[i] = rects[i];
  return e;
}

class OverlayClientTest : public ::testing::Test {
 protected:
  // Builds the layers from the bottom up: session, channel library, this thread's channel, then
  // the overlay host plugin. The plugin has to be there before a test creates a context, since
  // KYXOverlayClient_Init_V2 returns 1 without it.
  void SetUp() override {
    gSink = &sink_;
    ASSERT_NO_FATAL_FAILURE(session_.Create("kyx_overlayclient_", PCOIP_VCHAN_LIBRARY, 14));
    ASSERT_NO_FATAL_FAILURE(session_.StartHost());
    record_ = session_.HostRecord();
    Channel::Channel_Init(&record_, nullptr);
    GUID channelId = IID_KYXService_ChannelInterface_V3;
    ASSERT_TRUE(KYXService_QueryInterface(&channelId, &ch_));
    channel_ = std::make_unique<Channel>("overlay-client");
    ASSERT_TRUE(channel_->Init("RPC#overlayclient", 0));
    // Makes the test thread the channel's dispatcher, so events can be processed right here and
    // their effects are complete when the call returns.
    ASSERT_TRUE(
        ch_.Channel_ThreadInitialize(reinterpret_cast<KYXService_Channel*>(channel_.get()), 0));
    ASSERT_TRUE(KYXOverlayHostPlugin_Init(host_.table()));
    sinkTable_ = ScriptedSink();
  }

  // Takes the layers down in reverse. The plugin ends first, while the host table and the sink are
  // still alive for contexts a test left open. Some tests have already ended it, so a second exit
  // must do no harm.
  void TearDown() override {
    KYXOverlayHostPlugin_Exit();
    ch_.Channel_ThreadUninitialize();
    channel_->Stop();
    channel_.reset();
    session_.Close();
    gSink = nullptr;
  }

  // Makes a context driven by guest records: its overlays go by the guest's window ids and come
  // into being through registration events.
  uint32_t Remote() {
    uint32_t id = 0;
    EXPECT_EQ(KYXOverlayClient_Init_V1(&sinkTable_, nullptr, &id), 0u);
    return id;
  }
  // Makes a context driven by API calls: its overlays come from KYXOverlayClient_CreateOverlay,
  // and they make no sink calls.
  uint32_t Local() {
    uint32_t id = 0;
    EXPECT_EQ(KYXOverlayClient_Init_V2(&sinkTable_, nullptr, &id), 0u);
    return id;
  }

  // The answers the context wrote to the guest (its writer's trace lines).
  static std::vector<std::string> Answers(testing::CapturedLog& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.Lines()) {
      // The channel is never connected, so the writer traces each answer in place of sending it.
      // Lines with this start are kept and the start is cut off; the line break at the end stays,
      // which is why the expected texts have one.
      const std::string prefix = "KYXOverlayMessageMgrSend()|not ready to send ";
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

  testing::TwoProcessSession session_;
  // A member because Channel_Init gets its address, so it has to last as long as the channel does.
  PCoIPVChanAPI record_;
  KYXService_ChannelInterface_V3 ch_;
  std::unique_ptr<Channel> channel_;
  // Records the host operations it is asked for and can be told to refuse one by name. Its overlay
  // ids count up from 1.
  RecordingHost host_;
  SinkLog sink_;
  // The contexts are created with a pointer to this. A test that wants a different callback
  // changes it before it calls Remote.
  KYXOverlayClientSink sinkTable_{};
};

// Each case sends one registration and checks the whole exchange: the host calls in order, then
// the answers to the guest. When a later step fails or the sink says no, the overlay already
// created must be deleted again.
TEST_F(OverlayClientTest, RegistrationsAreMadeOnTheHostAndAnswered) {
  struct Case {
    const char* name;
    KYXOverlayEvent event;
    // The host operation to refuse. A refused call is still recorded, so it appears in hostCalls
    // as the last one before the clean-up.
    const char* refuse;
    bool reject;
    // The keys come from a counter shared by the whole process. The first case with flags 0 gets
    // 0xff000001 and the next one 0xff000100, so the order of the cases matters, and so would a
    // key drawn before this test.
    std::vector<std::string> hostCalls;
    // Patterns with %d in place of the context id, which is known only once the case has made its
    // context.
    std::vector<std::string> answers;
  } cases[] = {
      {"flags 1: no colour key",
       Ev(201, 0x40, 9, 1),
       "",
       false,
       {"Create(0,0,1,1)", "SetLayer(1,65536)"},
       {"SET_COLOR_KEY overlay(0x40) colorkey(0xffffffff) in context %d\n",
        "OVERLAY_READY overlay(0x40) response(3) in context %d\n"}},
      {"flags 0: the process's first key",
       Ev(201, 0x41, 9, 0),
       "",
       false,
       {"Create(0,0,1,1)", "SetColorkey(1,0xff000001)", "SetLayer(1,65536)"},
       {"SET_COLOR_KEY overlay(0x41) colorkey(0xff000001) in context %d\n",
        "OVERLAY_READY overlay(0x41) response(3) in context %d\n"}},
      {"rejected by the sink",
       Ev(201, 0x42, 9, 1),
       "",
       true,
       {"Create(0,0,1,1)", "SetLayer(1,65536)", "Delete(1)"},
       {"OVERLAY_REJECTED overlay(0x42) reason(3) in context %d\n"}},
      {"Create refused",
       Ev(201, 0x43, 9, 1),
       "Create",
       false,
       {"Create(0,0,1,1)"},
       {"OVERLAY_CREATE_ERROR overlay(0x43) error(6) in context %d\n"}},
      {"SetColorkey refused",
       Ev(201, 0x44, 9, 0),
       "SetColorkey",
       false,
       {"Create(0,0,1,1)", "SetColorkey(1,0xff000100)", "Delete(1)"},
       {"OVERLAY_CREATE_ERROR overlay(0x44) error(12) in context %d\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log(kLogDebug);
    RecordingHost host;  // fresh ids per case
    ASSERT_TRUE(KYXOverlayHostPlugin_Init(host.table()));
    // Created before the refusal is switched on, so the refusal can affect nothing but the
    // registration.
    uint32_t context = Remote();
    host.Refuse(c.refuse);
    sink_.reject = c.reject;
    // The sink's number reaches the guest in both outcomes: as response(3) when the overlay is
    // ready and as reason(3) when it is rejected.
    sink_.response = 3;
    KYXOverlayClient_ProcessEvent(context, &c.event);
    EXPECT_EQ(host.Calls(), c.hostCalls);
    std::vector<std::string> expected;
    for (const std::string& a : c.answers) {
      char line[128];
      std::snprintf(line, sizeof(line), a.c_str(), context);
      expected.push_back(line);
    }
    EXPECT_EQ(Answers(log), expected);
    // No call named an overlay the host didn't have, so nothing was sent for one after its Delete.
    EXPECT_EQ(host.UnknownIds(), 0);
    EXPECT_EQ(KYXOverlayClient_Exit(context), 0u);
    // In the accepted cases it is the context's exit that removes the overlay; in the others it
    // was gone already.
    EXPECT_TRUE(host.Overlays().empty());
    host.Refuse("");
  }
}

// Walks one overlay through its whole life. The steps build on each other, since position, size
// and visibility carry over, so one can't be moved or dropped without changing what later ones
// expect.
TEST_F(OverlayClientTest, GuestEventsDriveTheHostOverlayAndTheSink) {
  uint32_t context = Remote();
  KYXOverlayEvent reg = Ev(201, 7, 5, 1);
  KYXOverlayClient_ProcessEvent(context, &reg);
  // The registration's own calls are dropped, so the first step starts with empty lists.
  host_.Clear();
  sink_.calls.clear();
  struct Step {
    const char* name;
    // In the "new client area" step the window starts at (100,50) and the client area at (110,60),
    // so the position is (10,10). The visible part {110,60,200,300} less the window's corner is
    // [10 10 100 250]. The client area is still 320 by 240, so there is no SetSize.
    KYXOverlayEvent event;
    // An empty list means the host must not be called at all, as when a clip region again shows
    // nothing of an overlay that is already hidden.
    std::vector<std::string> hostCalls;
    // A clip region reaches the sink as the changes it causes: Obscured, Position, Size or
    // Visible. Where nothing changes, the sink hears nothing.
    std::vector<std::string> sinkCalls;
  } steps[] = {
      // Enabled but not visible: hidden, enabled kept.
      {"enabled, not visible", Ev(203, 7, 11), {"Hide(1)"}, {"Enabled(7,11)"}},
      {"position",
       Ev(205, 7, static_cast<uint32_t>(-3), 4),
       {"SetPosition(1,-3,4)"},
       {"Position(7,-3,4)"}},
      {"size", Ev(206, 7, 320, 240), {"SetSize(1,320,240)"}, {"Size(7,320,240)"}},
      {"visible: shown", Ev(208, 7), {"Show(1)"}, {"Visible(7)"}},
      {"mode", Ev(209, 7, 5), {"SetLayoutMode(1,5)"}, {"Mode(7,5)"}},
      {"mode out of range", Ev(209, 7, 7), {}, {}},
      {"mode negative", Ev(209, 7, static_cast<uint32_t>(-1)), {}, {}},
      {"clip: nothing visible",
       Clip(7, {{100, 50, 900, 650}, {110, 60, 430, 300}}),
       {"Hide(1)"},
       {"Obscured(7)"}},
      {"clip: again nothing, not visible",
       Clip(7, {{100, 50, 900, 650}, {110, 60, 430, 300}}),
       {},
       {}},
      {"clip: new client area",
       Clip(7, {{100, 50, 900, 650}, {110, 60, 430, 300}, {110, 60, 200, 300}}),
       {"SetClipRegion(1,1,[10 10 100 250])", "SetPosition(1,10,10)", "Show(1)"},
       {"Position(7,10,10)", "Visible(7)"}},
      {"clip: empty third rectangle",
       Clip(7, {{100, 50, 900, 650}, {110, 60, 430, 300}, {120, 60, 120, 300}}),
       {"Hide(1)"},
       {"Obscured(7)"}},
      {"clip: size changes",
       Clip(7, {{0, 0, 900, 650}, {10, 10, 330, 250}, {10, 10, 20, 20}, {30, 30, 40, 40}}),
       {"SetClipRegion(1,2,[10 10 20 20],[30 30 40 40])", "Show(1)"},
       {"Visible(7)"}},
      {"clip: the client area grows",
       Clip(7, {{0, 0, 900, 650}, {10, 10, 340, 250}, {10, 10, 20, 20}}),
       {"SetClipRegion(1,1,[10 10 20 20])", "SetSize(1,330,240)"},
       {"Size(7,330,240)"}},
      {"disabled", Ev(204, 7, 12), {"Hide(1)"}, {"Disabled(7,12)"}},
      {"user message",
       [] {
         // Built in a lambda because the length lies in a different part of the event from the two
         // arguments Ev can set.
         KYXOverlayEvent e = Ev(210, 7);
         e.msg.length = 3;
         return e;
       }(),
       {},
       {"UserMsg(7,3)"}},
      {"unknown window", Ev(205, 8, 1, 1), {}, {}},
      {"state change ignored", Ev(301, 0, 1), {}, {}},
      {"colour key ignored", Ev(302, 7, 1), {}, {}},
      {"unregistered", Ev(202, 7, 13), {"Delete(1)"}, {"Unregistered(7,13)"}},
      {"after unregistering", Ev(208, 7), {}, {}},
  };
  // The record has 320x240 from the size event on: a clip region with that
  // client area changes no size.
  for (const Step& s : steps) {
    // The third rectangle {120,60,120,300} has no width and counts as nothing visible. Later the
    // client area grows from {10,10,330,250} to {10,10,340,250}, which makes the width 330 and
    // brings one SetSize.
    SCOPED_TRACE(s.name);
    host_.Clear();
    sink_.calls.clear();
    KYXOverlayClient_ProcessEvent(context, &s.event);
    EXPECT_EQ(host_.Calls(), s.hostCalls);
    EXPECT_EQ(sink_.calls, s.sinkCalls);
  }
  EXPECT_EQ(host_.UnknownIds(), 0);
  EXPECT_EQ(KYXOverlayClient_Exit(context), 0u);
}

// A window id belongs to one context at a time. The second registration is answered with error 10
// before the host is asked for anything, and the first context keeps its overlay.
TEST_F(OverlayClientTest, AWindowHeldByAnotherContextIsNotRegisteredAgain) {
  testing::CapturedLog log(kLogDebug);
  uint32_t first = Remote(), second = Remote();
  KYXOverlayEvent reg = Ev(201, 0x99, 0, 1);
  KYXOverlayClient_ProcessEvent(first, &reg);
  host_.Clear();
  KYXOverlayClient_ProcessEvent(second, &reg);
  EXPECT_TRUE(host_.Calls().empty());
  char line[96];
  std::snprintf(line, sizeof(line), "OVERLAY_CREATE_ERROR overlay(0x99) error(10) in context %u\n",
                second);
  // The first context's answers are in the same log, so the last line is the one compared.
  EXPECT_EQ(Answers(log).back(), line);
  EXPECT_EQ(host_.Overlays().size(), 1u);
}

// Refuses the host operations one after another and compares the overlay with its state before.
// The client has to pass the failure on as a code: 12 for most operations, 3 for the image and the
// info query.
TEST_F(OverlayClientTest, EachRefusedHostOperationLeavesTheOverlayAsItWas) {
  uint32_t context = Local();
  uint32_t overlay = 0;
  ASSERT_EQ(KYXOverlayClient_CreateOverlay(context, &overlay), 0u);
  // The id handed out for this local overlay is odd.
  EXPECT_EQ(overlay & 1u, 1u);
  KYXOverlayRect rect{1, 2, 3, 4};
  uint8_t pixels[16] = {};
  struct Case {
    const char* op;
    uint32_t code;
    std::function<uint32_t()> call;
  } cases[] = {
      {"SetPosition", 12, [&] { return KYXOverlayClient_SetPosition(context, overlay, 5, 6); }},
      {"SetSize", 12, [&] { return KYXOverlayClient_SetSize(context, overlay, 7, 8); }},
      {"SetClipRegion", 12,
       [&] { return KYXOverlayClient_SetClipRegion(context, overlay, &rect, 1); }},
      {"SetLayer", 12, [&] { return KYXOverlayClient_SetLayer(context, overlay, 3); }},
      {"SetColorkey", 12,
       [&] { return KYXOverlayClient_SetColorkey(context, overlay, 0xFF112233u); }},
      {"Show", 12, [&] { return KYXOverlayClient_EnableOverlay(context, overlay); }},
      {"Hide", 12, [&] { return KYXOverlayClient_DisableOverlay(context, overlay); }},
      {"SetLayoutMode", 12, [&] { return KYXOverlayClient_SetLayoutMode(context, overlay, 1); }},
      {"SetImage", 3,
       [&] { return KYXOverlayClient_Update_V2(context, overlay, pixels, 2, 2, 8, 0, 0); }},
      {"GetInfo", 3,
       [&] {
         KYXOverlayInfo_V2 info{};
         return KYXOverlayClient_GetInfo_V2(context, overlay, &info);
       }},
  };
  // One snapshot serves all the cases, because none of them may change anything; a change let
  // through by one case would also show in those after it.
  std::map<uint32_t, testing::HostOverlay> before = host_.Overlays();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    sink_.calls.clear();
    host_.Refuse(c.op);
    EXPECT_EQ(c.call(), c.code);
    // The refusal is lifted before the state is read, so it covers the tested call and nothing
    // more.
    host_.Refuse("");
    auto now = host_.Overlays();
    ASSERT_EQ(now.size(), 1u);
    const testing::HostOverlay& a = before.begin()->second;
    const testing::HostOverlay& b = now.begin()->second;
    EXPECT_EQ(std::tie(a.x, a.y, a.width, a.height, a.layer, a.colorkey, a.shown, a.layoutMode),
              std::tie(b.x, b.y, b.width, b.height, b.layer, b.colorkey, b.shown, b.layoutMode));
    EXPECT_TRUE(sink_.calls.empty());  // a local overlay never calls the sink
  }
  // Destroying reports success even when the host refuses the Delete.
  host_.Refuse("Delete");
  EXPECT_EQ(KYXOverlayClient_DestroyOverlay(context, overlay), 0u);
  host_.Refuse("");
}

// Checks the API's argument rules with one remote and one local context, giving the code and, for
// most refusals, a part of the error line. The info structures live outside the table because
// their contents are checked after the loop.
TEST_F(OverlayClientTest, ApiEdgeCases) {
  testing::CapturedLog log(kLogError);
  uint32_t remote = Remote(), local = Local();
  KYXOverlayEvent reg = Ev(201, 0x50, 0, 1);
  KYXOverlayClient_ProcessEvent(remote, &reg);
  uint32_t overlay = 0;
  ASSERT_EQ(KYXOverlayClient_CreateOverlay(local, &overlay), 0u);
  KYXOverlayInfo v1{};
  KYXOverlayInfo_V2 v2{};
  uint8_t pixels[64] = {};
  uint8_t msg[4] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t code;
    // Null where the call succeeds and no error line is looked for.
    const char* line;
  } cases[] = {
      {"SetPosition on a remote overlay",
       [&] { return KYXOverlayClient_SetPosition(remote, 0x50, 1, 1); }, 11,
       "overlay(0x50) is not local"},
      {"enable a remote overlay", [&] { return KYXOverlayClient_EnableOverlay(remote, 0x50); }, 0,
       nullptr},
      {"mode 7", [&] { return KYXOverlayClient_SetLayoutMode(local, overlay, 7); }, 3,
       "invalid layout mode(7)"},
      {"mode -1", [&] { return KYXOverlayClient_SetLayoutMode(local, overlay, -1); }, 3,
       "invalid layout mode(-1)"},
      {"info V1 of size 31",
       [&] {
         // V1 reads the size the caller puts in: 31 is refused and 32 is accepted.
         v1.size = 31;
         return KYXOverlayClient_GetInfo_V1(local, overlay, &v1);
       },
       3, "pOverlayInfo is invalid"},
      {"info V1",
       [&] {
         v1.size = 32;
         return KYXOverlayClient_GetInfo_V1(local, overlay, &v1);
       },
       0, nullptr},
      {"info V2 of any size",
       [&] {
         // V2 accepts this size and overwrites it; the check after the loop finds 2 there.
         v2.size = 7;
         return KYXOverlayClient_GetInfo_V2(local, overlay, &v2);
       },
       0, nullptr},
      {"null info", [&] { return KYXOverlayClient_GetInfo_V2(local, overlay, nullptr); }, 3,
       "pOverlayInfo is NULL"},
      {"update with flags 7",
       [&] { return KYXOverlayClient_Update_V2(local, overlay, pixels, 4, 4, 16, 1, 7); }, 0,
       nullptr},
      {"message on a local context", [&] { return KYXOverlayClient_SendMsg(local, 0, msg, 4); }, 1,
       "OverlayHost API initialized in local mode"},
      {"message with overlay 0 (not ready here)",
       [&] { return KYXOverlayClient_SendMsg(remote, 0, msg, 4); }, 3,
       "SendUserMsg(4) failed for overlay(0x0) hostId(-1)"},
      {"overlay 0", [&] { return KYXOverlayClient_SetSize(local, 0, 1, 1); }, 3,
       "invalid overlay(0x0)"},
      {"unknown context", [&] { return KYXOverlayClient_SetSize(999, overlay, 1, 1); }, 3,
       "invalid context(999)"},
      {"unknown overlay", [&] { return KYXOverlayClient_SetSize(local, 0x12, 1, 1); }, 3,
       "not registered in context"},
      {"negative clip count",
       [&] { return KYXOverlayClient_SetClipRegion(local, overlay, nullptr, -1); }, 3,
       "invalid clip region"},
      {"null rectangles with a count",
       [&] { return KYXOverlayClient_SetClipRegion(local, overlay, nullptr, 2); }, 3,
       "invalid clip region"},
      {"null sink",
       [&] {
         uint32_t id;
         return KYXOverlayClient_Init_V2(nullptr, nullptr, &id);
       },
       3, "sink is NULL"},
      {"sink version 0",
       [&] {
         KYXOverlayClientSink s{};
         uint32_t id;
         return KYXOverlayClient_Init_V2(&s, nullptr, &id);
       },
       3, "sink must be at least version KYX_OVERLAY_CLIENT_SINK_V1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a line left by an earlier one can't satisfy this check.
    log.Clear();
    sink_.calls.clear();
    EXPECT_EQ(c.call(), c.code);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
  }
  EXPECT_EQ(v1.overlayId, overlay);
  // A new overlay is 1 by 1 and visible; no case before the query has successfully resized or
  // enabled it.
  EXPECT_EQ(v1.width, 1u);
  EXPECT_EQ(v1.visible, 1);
  EXPECT_EQ(v2.size, 2u);
  EXPECT_EQ(v2.layer, KYX_OVERLAY_DEFAULT_LAYER);
  EXPECT_EQ(v2.colorkey, KYX_OVERLAY_NO_COLORKEY);
  // The update passed flags 7 and the host got 3, so just the two lowest bits go through. The
  // local overlay was created after the remote one and has the higher host id, which makes it the
  // map's last entry.
  EXPECT_EQ(host_.Overlays().rbegin()->second.lastImage.flags, 3u);
  // Enabling the remote overlay told its sink, with userArgs 0.
  KYXOverlayClient_EnableOverlay(remote, 0x50);
  EXPECT_EQ(sink_.calls, std::vector<std::string>{"Enabled(80,0)"});

  KYXOverlayHostPlugin_Exit();
  EXPECT_TRUE(host_.Overlays().empty());
  // With the plugin gone the code is 1, not the 3 of an unknown context: its absence is reported
  // ahead of the argument checks.
  EXPECT_EQ(KYXOverlayClient_SetSize(local, overlay, 1, 1), 1u);
  uint32_t id = 0;
  EXPECT_EQ(KYXOverlayClient_Init_V2(&sinkTable_, nullptr, &id), 1u);
  EXPECT_TRUE(log.Contains("OverlayHost API wasn't initialized"));
}

// Another plugin init replaces the host table and leaves contexts and overlays as they are. The
// overlay keeps the id the first host gave it, so the second host gets a call for an id it doesn't
// know and the client returns 12.
TEST_F(OverlayClientTest, ASecondPluginInitKeepsTheLiveContexts) {
  uint32_t local = Local();
  uint32_t overlay = 0;
  ASSERT_EQ(KYXOverlayClient_CreateOverlay(local, &overlay), 0u);
  {
    RecordingHost other;
    ASSERT_TRUE(KYXOverlayHostPlugin_Init(other.table()));
    // The context is still there; the new table serves it.
    EXPECT_EQ(KYXOverlayClient_SetLayer(local, overlay, 2), 12u);  // unknown to `other`
    EXPECT_EQ(other.UnknownIds(), 1);
  }
  // `other` ended with its block, so host_ is put back before the next call goes to the host. The
  // overlay is still known there.
  ASSERT_TRUE(KYXOverlayHostPlugin_Init(host_.table()));
  EXPECT_EQ(KYXOverlayClient_SetLayer(local, overlay, 2), 0u);
}

TEST_F(OverlayClientTest, AContextHoldsAtMost1024Overlays) {
  testing::CapturedLog log(kLogDebug);
  uint32_t remote = Remote();
  // Window ids are twice the counter, so number 1025 has id 2050, which is 0x802. That one is
  // refused with error 4 and never becomes an overlay on the host.
  for (uint32_t w = 1; w <= 1025; ++w) {
    KYXOverlayEvent reg = Ev(201, w * 2, 0, 1);
    KYXOverlayClient_ProcessEvent(remote, &reg);
  }
  EXPECT_EQ(host_.Overlays().size(), 1024u);
  EXPECT_TRUE(log.Contains("OVERLAY_CREATE_ERROR overlay(0x802) error(4)"));
}

// Ending the plugin removes the overlays of both kinds of context on the host without telling the
// sink. The context ids are dead afterwards: a late event for one is dropped.
TEST_F(OverlayClientTest, PluginExitEndsContextsWithoutSinkCalls) {
  uint32_t remote = Remote();
  KYXOverlayEvent reg = Ev(201, 0x60, 0, 1);
  KYXOverlayClient_ProcessEvent(remote, &reg);
  uint32_t local = Local(), overlay = 0;
  ASSERT_EQ(KYXOverlayClient_CreateOverlay(local, &overlay), 0u);
  sink_.calls.clear();
  KYXOverlayHostPlugin_Exit();
  EXPECT_TRUE(sink_.calls.empty());
  EXPECT_TRUE(host_.Overlays().empty());
  EXPECT_FALSE(gOverlayHostPluginExiting.load());
  KYXOverlayEvent late = Ev(208, 0x60);
  KYXOverlayClient_ProcessEvent(remote, &late);  // the context is gone
  EXPECT_TRUE(sink_.calls.empty());
}

// Four threads keep using a context while this one ends it. A call may come before the end and
// succeed, or after it and get 3; any other code is counted as bad.
TEST_F(OverlayClientTest, CallsRacingAContextsEndAreRefusedCleanly) {
  for (int round = 0; round < 20; ++round) {
    uint32_t local = Local();
    // One overlay per thread, so the threads compete with the context's end and not over the same
    // overlay.
    std::vector<uint32_t> overlays(4);
    for (uint32_t& o : overlays) ASSERT_EQ(KYXOverlayClient_CreateOverlay(local, &o), 0u);
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // All the threads spin here until they are released together, so that their calls overlap
        // with the exit instead of finishing before it.
        while (!go.load()) {
        }
        for (int i = 0; i < 200; ++i) {
          uint32_t code = KYXOverlayClient_SetPosition(local, overlays[t], i, i);
          KYXOverlayInfo_V2 info{};
          uint32_t info_code = KYXOverlayClient_GetInfo_V2(local, overlays[t], &info);
          if ((code != 0 && code != 3) || (info_code != 0 && info_code != 3)) ++bad;
        }
      });
    }
    go.store(true);
    EXPECT_EQ(KYXOverlayClient_Exit(local), 0u);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    // After the exit the id stays refused; it does not lead to some other context.
    EXPECT_EQ(KYXOverlayClient_SetPosition(local, overlays[0], 1, 1), 3u);
  }
  EXPECT_TRUE(host_.Overlays().empty());
  // Each overlay is deleted during the exit, so a position or info call passed on after that would
  // name an id the host no longer has. A count of 0 over all rounds shows that none got through.
  EXPECT_EQ(host_.UnknownIds(), 0);
}

// A sink that ends its own context from inside a callback: the handler that
// called it (here the clip region, which goes on to the size) stops there.
TEST_F(OverlayClientTest, ASinkEndingItsContextStopsTheHandler) {
  // Ends the context from inside its own callback, on the thread that is still handling the event.
  // The exit has to return 0 there and not wait for the handler that is calling it.
  sinkTable_.OnWindowPositionChanged = [](void*, uint32_t context, uint32_t, int32_t, int32_t) {
    Note("Position");
    EXPECT_EQ(KYXOverlayClient_Exit(context), 0u);
  };
  uint32_t remote = Remote();
  KYXOverlayEvent reg = Ev(201, 0x70, 0, 1);
  KYXOverlayClient_ProcessEvent(remote, &reg);
  host_.Clear();
  sink_.calls.clear();
  KYXOverlayEvent clip = Clip(0x70, {{0, 0, 900, 650}, {10, 10, 330, 250}, {10, 10, 20, 20}});
  KYXOverlayClient_ProcessEvent(remote, &clip);
  // The overlay is 1 by 1 and the new client area is 320 by 240, so a handler that went on would
  // call SetSize next. Delete(1) comes from the exit inside the callback and must be the last
  // call.
  EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"SetClipRegion(1,1,[10 10 20 20])",
                                                     "SetPosition(1,10,10)", "Delete(1)"}));
  EXPECT_EQ(sink_.calls, std::vector<std::string>{"Position"});
  EXPECT_TRUE(host_.Overlays().empty());
}

// Bit n of the counter goes to colour byte n % 3, counted from the lowest, at bit n / 3 of that
// byte. So 1, 2 and 4 each set the lowest bit of a different colour, and 8 is back in the first
// one as 0x02. Twelve bits fill the low half of each byte, giving 0x0F0F0F for 4095. The top byte
// is 0xFF in every case.
TEST(OverlayColorkeyTest, CounterBitsAreDealtToTheColours) {
  struct Case {
    uint32_t counter, key;
  } cases[] = {{1, 0xFF000001u}, {2, 0xFF000100u}, {4, 0xFF010000u},
               {7, 0xFF010101u}, {8, 0xFF000002u}, {4095, 0xFF0F0F0Fu}};
  for (const Case& c : cases) EXPECT_EQ(KYXOverlayColorkeyOf(c.counter), c.key) << c.counter;
  // The counter belongs to the process, so this holds only when no key was drawn before, for
  // example by a registration with flags 0.
  uint32_t first = KYXOverlayAllocColorkey();
  EXPECT_EQ(first, 0xFF000001u);
  // Draws keys 2 to 4095. The next one equals the first, so the counter wraps from 4095 to 1 and
  // skips 0; the keys repeat after 4095 draws.
  for (int i = 2; i <= 4095; ++i) KYXOverlayAllocColorkey();
  EXPECT_EQ(KYXOverlayAllocColorkey(), first);  // the 4096th
}

}  // namespace
}  // namespace kyx
