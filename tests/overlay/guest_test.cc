// The overlay guest in an application (overlay_guest_agent) on an Xvfb of
// this test, over the PCoIP host: this process plays the client with a
// client-role message manager, so every message the guest sends is read
// as it came and every answer is chosen here. What the screen shows is read
// by the python3-xlib peer, which also moves, covers and minimises the
// application's windows; expected regions come from pixman and the peer's
// own geometry.
#include <gtest/gtest.h>
#include <pixman.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel.h"
#include "channel/testing/captured_log.h"
#include "kyxService.h"
#include "overlay/message_mgr.h"
#include "overlay/transport.h"
#include "platform/process.h"
#include "service/query_interface.h"
#include "tests/overlay/overlay_cases.h"
#include "tests/support/two_process_session.h"
#include "tests/support/xvfb_server.h"

namespace kyx {
namespace {

using namespace overlay_test;

constexpr uint32_t kSession = 12;

// One server and one peer for the process, stopped at exit.
struct World {
  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<testing::XPeer> peer;
  std::string error;
};

struct WorldHolder {
  World world;
  ~WorldHolder() {
    world.peer.reset();
    world.server.reset();
  }
};

World& GetWorld() {
  static WorldHolder holder;
  static const bool started = [] {
    World* w = &holder.world;
    w->server = testing::XvfbServer::Start(1024, 768, &w->error);
    if (w->server != nullptr) {
      setenv("DISPLAY", w->server->display().c_str(), 1);
      w->peer = testing::XPeer::Start(KYX_PYTHON3, KYX_X_PEER, &w->error);
    }
    return true;
  }();
  (void)started;
  return holder.world;
}

std::vector<KYXOverlayEvent> gRecords;  // what the guest sent, in order
std::vector<int> gReadiness;

void OnEvent(uint64_t, const KYXOverlayEvent* event) {
  if (event->eventId == KYX_OVERLAY_STATE_CHANGE) {
    gReadiness.push_back(static_cast<int>(event->args.first & 0xFF));
    return;
  }
  gRecords.push_back(*event);
}

struct Rect {
  int32_t left, top, right, bottom;
  friend bool operator==(const Rect&, const Rect&) = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << "[" << r.left << " " << r.top << " " << r.right << " " << r.bottom << "]";
}

std::vector<Rect> ClipRects(const KYXOverlayEvent& e) {
  std::vector<Rect> rects;
  for (int32_t i = 0; i < e.clip.nRects; ++i) {
    const KYXOverlayRect& r = e.clip.rects[i];
    rects.push_back({r.left, r.top, r.right, r.bottom});
  }
  return rects;
}

// `from` less every rectangle of `minus`, as pixman's bands list them.
std::vector<Rect> Subtract(const Rect& from, const std::vector<Rect>& minus) {
  pixman_region32_t region, other;
  pixman_region32_init_rect(&region, from.left, from.top, from.right - from.left,
                            from.bottom - from.top);
  for (const Rect& m : minus) {
    pixman_region32_init_rect(&other, m.left, m.top, m.right - m.left, m.bottom - m.top);
    pixman_region32_subtract(&region, &region, &other);
    pixman_region32_fini(&other);
  }
  int n = 0;
  pixman_box32_t* boxes = pixman_region32_rectangles(&region, &n);
  std::vector<Rect> out;
  for (int i = 0; i < n; ++i) out.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
  pixman_region32_fini(&region);
  return out;
}

class OverlayGuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World& world = GetWorld();
    ASSERT_NE(world.peer, nullptr) << world.error;
    peer_ = world.peer.get();
    gRecords.clear();
    gReadiness.clear();
    ASSERT_NO_FATAL_FAILURE(session_.Create("kyx_overlay_guest_", PCOIP_VCHAN_LIBRARY, kSession));
    session_.AddAgentEnv("DISPLAY=" + world.server->display());
    if (getenv("OVERLAY_DEBUG") != nullptr) session_.AddAgentEnv("OVERLAY_DEBUG=1");
    ASSERT_NO_FATAL_FAILURE(session_.StartHost());
    record_ = session_.HostRecord();
    Channel::Channel_Init(&record_, nullptr);
    GUID channelId = IID_KYXService_ChannelInterface_V3;
    ASSERT_TRUE(KYXService_QueryInterface(&channelId, &ch_));
    channel_ = std::make_unique<Channel>("overlay-guest-client");
    ASSERT_TRUE(channel_->Init(kChannelName, 0));
    ASSERT_TRUE(
        ch_.Channel_ThreadInitialize(reinterpret_cast<KYXService_Channel*>(channel_.get()), 0));
  }

  void TearDown() override {
    if (manager_ != nullptr) {
      gOverlayHostPluginExiting.store(true);
      KYXOverlayMessageMgr_Exit(manager_);
      gOverlayHostPluginExiting.store(false);
      manager_ = nullptr;
    }
    if (agentRunning_) {
      if (!agent_.Wait(0)) agent_.Kill();
      agent_.Wait(10000);
    }
    for (uint32_t w : peerWindows_) peer_->Ask("destroy " + std::to_string(w));
    ch_.Channel_ThreadUninitialize();
    if (channel_) channel_->Stop();
    channel_.reset();
    session_.Close();
  }

  template <typename Done>
  bool PumpUntil(Done done, int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (reconnect_ && ch_.Channel_GetConnectionState() == KYX_STATE_CONNECTED &&
          ch_.Channel_GetChannelState() == KYX_STATE_DISCONNECTED) {
        ch_.Channel_Connect();
      }
      ch_.Channel_TimedPoll(10);
    }
    return true;
  }

  // Starts the application and the client's end; the first child is
  // registered before the client is there, and announced once it is.
  void Start(bool enableOnReady = true) {
    std::vector<std::string> argv = {OVERLAY_GUEST_AGENT, session_.StatusPath().string()};
    if (!enableOnReady) argv.push_back("noenable");
    ASSERT_EQ(session_.Spawn(argv, &agent_), platform::kErrorSuccess);
    agentRunning_ = true;
    ASSERT_TRUE(PumpUntil(
        [&] { return session_.StatusLine().rfind("windows ", 0) == 0 || agent_.Wait(0); }));
    int code = -1;
    ASSERT_FALSE(agent_.Wait(0) && agent_.ExitCode(&code)) << "the application ended: " << code;
    unsigned early = 99;
    ASSERT_EQ(std::sscanf(session_.StatusLine().c_str(), "windows %u %u %u early=%u", &top_, &v1_,
                          &v2_, &early),
              4);
    EXPECT_EQ(early, 0u);  // no client yet, but registered
    ASSERT_TRUE(KYXOverlayMessageMgr_Init(OnEvent, 3, 0, &manager_));
    if (ch_.Channel_GetChannelState() == KYX_STATE_DISCONNECTED) {
      ASSERT_TRUE(ch_.Channel_Connect());
    }
    ASSERT_TRUE(PumpUntil([&] { return KYXOverlayMessageMgr_IsReady(manager_); }));
    const KYXOverlayEvent* registered = WaitFor(KYX_OVERLAY_WINDOW_REGISTERED, v1_);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->args.first, 9u);
    EXPECT_EQ(registered->args.second, 1u);  // the guest can clip
  }

  // A control to the application and its answer.
  std::string Ask(const std::string& command) {
    const std::string prefix = std::to_string(++asked_) + " ";
    if (!SendControl(manager_, command)) return "?send";
    if (!PumpUntil([&] { return session_.StatusLine().rfind(prefix, 0) == 0; })) return "?timeout";
    return session_.StatusLine().substr(prefix.size());
  }

  // The first record of `id` for `window` at or after `from`; waits.
  const KYXOverlayEvent* WaitFor(uint32_t id, uint32_t window, size_t* from = nullptr) {
    size_t start = from != nullptr ? *from : 0;
    const KYXOverlayEvent* found = nullptr;
    PumpUntil([&] {
      for (size_t i = start; i < gRecords.size(); ++i) {
        if (gRecords[i].eventId == id && gRecords[i].windowId == window) {
          found = &gRecords[i];
          if (from != nullptr) *from = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits for a clip region of `window` with exactly `visible` behind the
  // desktop and the client area.
  bool WaitForClip(uint32_t window, const Rect& client, const std::vector<Rect>& visible,
                   std::string* last) {
    return PumpUntil([&] {
      for (const KYXOverlayEvent& e : gRecords) {
        if (e.eventId != KYX_OVERLAY_CLIP_REGION_CHANGED || e.windowId != window) continue;
        std::vector<Rect> rects = ClipRects(e);
        std::ostringstream text;
        for (const Rect& r : rects) text << r;
        *last = text.str();
        if (rects.size() < 2 || !(rects[0] == Rect{0, 0, 1024, 768}) || !(rects[1] == client))
          continue;
        if (std::vector<Rect>(rects.begin() + 2, rects.end()) == visible) return true;
      }
      return false;
    });
  }

  void SendReady(uint32_t window, uint32_t response, uint32_t flags) {
    KYXOverlayEvent e;
    std::memset(&e, 0, sizeof(e));
    e.eventId = KYX_OVERLAY_READY;
    e.windowId = window;
    e.args.first = response;
    e.args.second = flags;
    ASSERT_TRUE(KYXOverlayMessageMgrSend(manager_, &e));
  }

  void SendArgs(uint32_t id, uint32_t window, uint32_t first) {
    KYXOverlayEvent e;
    std::memset(&e, 0, sizeof(e));
    e.eventId = id;
    e.windowId = window;
    e.args.first = first;
    ASSERT_TRUE(KYXOverlayMessageMgrSend(manager_, &e));
  }

  // The window's client area on the screen, from the peer.
  Rect Geometry(uint32_t window) {
    std::istringstream in(peer_->Ask("geometry " + std::to_string(window)));
    std::string ok;
    int x = 0, y = 0, w = 0, h = 0;
    in >> ok >> x >> y >> w >> h;
    return {x, y, x + w, y + h};
  }

  // Waits until the screen shows `rgb` (upper-case hex) at the middle of `r` (plus an
  // offset), the application pumping meanwhile.
  bool WaitForPixel(const Rect& r, const std::string& rgb, int dx = 0, int dy = 0) {
    const int x = (r.left + r.right) / 2 + dx, y = (r.top + r.bottom) / 2 + dy;
    std::string seen;
    bool ok = PumpUntil([&] {
      seen = peer_->Ask("pixel " + std::to_string(x) + " " + std::to_string(y));
      return seen == "ok " + rgb;
    });
    if (!ok) ADD_FAILURE() << "pixel at " << x << "," << y << ": " << seen << " not " << rgb;
    return ok;
  }

  uint32_t PeerWindow(int x, int y, int w, int h) {
    uint32_t id = peer_->AskId("create " + std::to_string(x) + " " + std::to_string(y) + " " +
                               std::to_string(w) + " " + std::to_string(h));
    peerWindows_.push_back(id);
    return id;
  }

  std::string Id(uint32_t w) { return std::to_string(w); }

  // KYXOverlayGuest_Exit in the application, which then ends with status 0
  // (a sanitizer's report would change it).
  void ExitAgent(const std::string& answer) {
    EXPECT_EQ(Ask("exit"), answer);
    ASSERT_TRUE(PumpUntil([&] { return agent_.Wait(0); }));
    int code = -1;
    ASSERT_TRUE(agent_.ExitCode(&code));
    EXPECT_EQ(code, 0);
    agentRunning_ = false;
  }

  testing::XPeer* peer_ = nullptr;
  testing::TwoProcessSession session_;
  PCoIPVChanAPI record_;
  KYXService_ChannelInterface_V3 ch_;
  std::unique_ptr<Channel> channel_;
  platform::ChildProcess agent_;
  bool agentRunning_ = false;
  bool reconnect_ = false;
  KYXOverlayMessageMgr* manager_ = nullptr;
  uint32_t top_ = 0, v1_ = 0, v2_ = 0;
  int asked_ = 0;
  std::vector<uint32_t> peerWindows_;
};

// A clipping client: registration codes, the guest's own black key over the
// child through exposures, and the visible region following moves, a
// covering window of another client and a minimised top-level window.
TEST_F(OverlayGuestTest, ClippingClientGetsTheVisibleRegionAndBlackKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Ask("register v1 0"), "10");
  EXPECT_EQ(Ask("register 12345 0"), "3");
  const uint32_t foreign = PeerWindow(700, 500, 50, 50);
  EXPECT_EQ(Ask("register " + Id(foreign) + " 0"), "4");  // another process's window
  EXPECT_EQ(Ask("key v1"), "0 0xffffffff");

  const Rect client = Geometry(v1_);
  ASSERT_EQ(client, (Rect{120, 120, 320, 270}));
  ASSERT_TRUE(WaitForPixel(client, "FF0000"));  // the application's own red
  SendReady(v1_, 3, 1);
  size_t next = 0;
  const KYXOverlayEvent* enabled = WaitFor(KYX_OVERLAY_ENABLED, v1_, &next);
  ASSERT_NE(enabled, nullptr);
  EXPECT_EQ(enabled->args.first, 7u);
  std::string last;
  EXPECT_TRUE(WaitForClip(v1_, client, {client}, &last)) << last;
  EXPECT_NE(WaitFor(KYX_OVERLAY_LAYOUT_MODE_CHANGED, v1_), nullptr);
  EXPECT_TRUE(WaitForPixel(client, "000000"));
  // The application repaints at every exposure; the key stays.
  peer_->Ask("map " + Id(foreign));
  const uint32_t flash = PeerWindow(150, 150, 60, 60);
  peer_->Ask("map " + Id(flash));
  peer_->Ask("destroy " + Id(flash));
  EXPECT_TRUE(WaitForPixel(client, "000000", -40, -40));
  EXPECT_EQ(Ask("key v1"), "0 0xffffffff");  // chosen by the guest
  EXPECT_EQ(Ask("heard"), "heard ready:" + Id(v1_) + ":3");

  // Moved by someone else.
  gRecords.clear();
  peer_->Ask("move " + Id(top_) + " 200 150");
  const Rect moved = Geometry(v1_);
  ASSERT_EQ(moved, (Rect{220, 170, 420, 320}));
  EXPECT_TRUE(WaitForClip(v1_, moved, {moved}, &last)) << last;

  // Half covered by another client's window.
  gRecords.clear();
  const uint32_t cover = PeerWindow(320, 100, 300, 300);
  peer_->Ask("map " + Id(cover));
  const Rect covering = Geometry(cover);
  EXPECT_TRUE(WaitForClip(v1_, moved, Subtract(moved, {covering}), &last)) << last;
  EXPECT_TRUE(WaitForPixel(moved, "000000", -60, 0));

  // Minimised: nothing is visible.
  gRecords.clear();
  peer_->Ask("prop32 " + Id(top_) + " WM_STATE WM_STATE 3 0");
  peer_->Ask("unmap " + Id(top_));
  EXPECT_TRUE(WaitForClip(v1_, moved, {}, &last)) << last;
  ASSERT_NO_FATAL_FAILURE(ExitAgent("0 watchers=0 covers=0"));
}

// A client that does not clip: position, size and visibility instead, its
// own key painted, enable/disable, layout modes, user messages and the
// client's refusals.
TEST_F(OverlayGuestTest, NonClippingClientGetsPositionSizeAndVisibility) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Rect client = Geometry(v1_);
  SendArgs(KYX_OVERLAY_SET_COLOR_KEY, v1_, 0xFF00FF00u);
  SendReady(v1_, 4, 0);
  size_t next = 0;
  ASSERT_NE(WaitFor(KYX_OVERLAY_WINDOW_VISIBLE, v1_, &next), nullptr);
  const KYXOverlayEvent* position = WaitFor(KYX_OVERLAY_WINDOW_POSITION_CHANGED, v1_, &next);
  ASSERT_NE(position, nullptr);
  EXPECT_EQ(static_cast<int32_t>(position->args.first), client.left);
  EXPECT_EQ(static_cast<int32_t>(position->args.second), client.top);
  const KYXOverlayEvent* size = WaitFor(KYX_OVERLAY_WINDOW_SIZE_CHANGED, v1_, &next);
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->args.first, 200u);
  EXPECT_EQ(size->args.second, 150u);
  ASSERT_NE(WaitFor(KYX_OVERLAY_ENABLED, v1_, &next), nullptr);
  EXPECT_TRUE(WaitForPixel(client, "00FF00"));
  EXPECT_EQ(Ask("key v1"), "0 0xff00ff00");
  for (const KYXOverlayEvent& e : gRecords) {
    EXPECT_NE(e.eventId, KYX_OVERLAY_CLIP_REGION_CHANGED);
  }

  // Moved and hidden.
  peer_->Ask("move " + Id(top_) + " 130 140");
  const KYXOverlayEvent* moved = WaitFor(KYX_OVERLAY_WINDOW_POSITION_CHANGED, v1_, &next);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->args.first, 150u);
  EXPECT_EQ(moved->args.second, 160u);
  peer_->Ask("unmap " + Id(top_));
  ASSERT_NE(WaitFor(KYX_OVERLAY_WINDOW_OBSCURED, v1_, &next), nullptr);
  peer_->Ask("map " + Id(top_));
  ASSERT_NE(WaitFor(KYX_OVERLAY_WINDOW_VISIBLE, v1_, &next), nullptr);
  const Rect now = Geometry(v1_);
  EXPECT_TRUE(WaitForPixel(now, "00FF00"));

  // Disabled: the application's red comes back; enabled again: the key.
  EXPECT_EQ(Ask("disable v1 5"), "0");
  const KYXOverlayEvent* disabled = WaitFor(KYX_OVERLAY_DISABLED, v1_, &next);
  ASSERT_NE(disabled, nullptr);
  EXPECT_EQ(disabled->args.first, 5u);
  EXPECT_TRUE(WaitForPixel(now, "FF0000"));
  EXPECT_EQ(Ask("disable v1 5"), "0");  // already
  EXPECT_EQ(Ask("enabled v1"), "0");
  EXPECT_EQ(Ask("enable v1 6"), "0");
  EXPECT_TRUE(WaitForPixel(now, "00FF00"));
  EXPECT_EQ(Ask("enabled v1"), "1");

  // Layout modes: 6 is the last; 7 and -1 are refused.
  EXPECT_EQ(Ask("mode v1 6"), "0");
  const KYXOverlayEvent* mode = WaitFor(KYX_OVERLAY_LAYOUT_MODE_CHANGED, v1_, &next);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->args.first, 6u);
  EXPECT_EQ(Ask("mode v1 6"), "0");
  EXPECT_EQ(Ask("mode v1 7"), "3");
  EXPECT_EQ(Ask("mode v1 -1"), "3");
  EXPECT_EQ(Ask("getmode v1"), "0 6");
  EXPECT_EQ(Ask("getmode v2"), "9 -100");

  // A user message without a window, and one from the client.
  EXPECT_EQ(Ask("send0 hello"), "0");
  ASSERT_TRUE(PumpUntil([&] {
    for (const KYXOverlayEvent& e : gRecords) {
      if (e.eventId == KYX_OVERLAY_CLIENT_USER_MSG && e.windowId == 0 && e.msg.length == 5 &&
          std::memcmp(e.msg.data, "hello", 5) == 0)
        return true;
    }
    return false;
  }));
  const uint8_t text[] = {'h', 'i'};
  ASSERT_TRUE(KYXOverlayMessageMgr_SendUserMsg(manager_, v1_, text, 2));

  // A second READY calls nothing.
  SendReady(v1_, 8, 0);
  EXPECT_EQ(Ask("log event(OVERLAY_READY) - invalid window(0x" +
                [&] {
                  char hex[16];
                  std::snprintf(hex, sizeof(hex), "%x", v1_);
                  return std::string(hex);
                }() +
                ")"),
            "1");
  EXPECT_EQ(Ask("heard"), "heard ready:" + Id(v1_) + ":4 usermsg:" + Id(v1_) + ":hi");

  // Not registered, not ready; then refused and failed by the client.
  EXPECT_EQ(Ask("enable v2 0"), "9");
  EXPECT_EQ(Ask("register v2 1"), "0");
  EXPECT_EQ(Ask("enable v2 0"), "8");
  EXPECT_EQ(Ask("mode v2 2"), "8");
  SendArgs(KYX_OVERLAY_REJECTED, v2_, 5);
  EXPECT_TRUE(PumpUntil([&] { return Ask("registered v2") == "0"; }));
  EXPECT_EQ(Ask("register v2 1"), "0");
  SendArgs(KYX_OVERLAY_CREATE_ERROR, v2_, 4);
  EXPECT_TRUE(PumpUntil([&] { return Ask("registered v2") == "0"; }));
  EXPECT_EQ(Ask("heard"), "heard ready:" + Id(v1_) + ":4 usermsg:" + Id(v1_) +
                              ":hi rejected:" + Id(v2_) + ":5 createerror:" + Id(v2_) + ":4");
  ASSERT_NO_FATAL_FAILURE(ExitAgent("0 watchers=0 covers=0"));
}

// Two children of one top-level window share the holds of their ancestors:
// unregistering one keeps the other reported.
TEST_F(OverlayGuestTest, TwoChildrenShareTheirAncestorsHolds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Ask("register v2 2"), "0");
  EXPECT_EQ(Ask("log window(0x" +
                [&] {
                  char hex[16];
                  std::snprintf(hex, sizeof(hex), "%x", top_);
                  return std::string(hex);
                }() +
                ") has already been registered."),
            "1");
  SendReady(v1_, 0, 0);
  SendReady(v2_, 0, 0);
  size_t next = 0;
  ASSERT_NE(WaitFor(KYX_OVERLAY_ENABLED, v2_, &next), nullptr);
  EXPECT_EQ(Ask("unregister v1 3"), "0");
  const KYXOverlayEvent* gone = WaitFor(KYX_OVERLAY_WINDOW_UNREGISTERED, v1_, &next);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->args.first, 3u);
  peer_->Ask("move " + Id(top_) + " 300 200");
  const KYXOverlayEvent* moved = WaitFor(KYX_OVERLAY_WINDOW_POSITION_CHANGED, v2_, &next);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->args.first, 540u);
  EXPECT_EQ(moved->args.second, 220u);
  for (size_t i = next; i < gRecords.size(); ++i) EXPECT_NE(gRecords[i].windowId, v1_);
  ASSERT_NO_FATAL_FAILURE(ExitAgent("0 watchers=0 covers=0"));
}

// The session goes: readiness is lost and the application paints again;
// it comes back: the registration is sent again and a new READY keys the
// window. A registered window destroyed by its application stays
// registered; Exit unregisters what is left and leaves nothing behind.
TEST_F(OverlayGuestTest, LostSessionDestroyedWindowAndExit) {
  reconnect_ = true;
  ASSERT_NO_FATAL_FAILURE(Start());
  const Rect client = Geometry(v1_);
  SendReady(v1_, 0, 1);
  EXPECT_TRUE(WaitForPixel(client, "000000"));

  gRecords.clear();
  session_.host()->DisconnectSession();
  ASSERT_TRUE(PumpUntil([&] { return !KYXOverlayMessageMgr_IsReady(manager_); }));
  EXPECT_TRUE(WaitForPixel(client, "FF0000"));
  session_.host()->ConnectSession();
  ASSERT_TRUE(PumpUntil([&] { return KYXOverlayMessageMgr_IsReady(manager_); }));
  ASSERT_NE(WaitFor(KYX_OVERLAY_WINDOW_REGISTERED, v1_), nullptr);
  SendReady(v1_, 0, 1);
  EXPECT_TRUE(WaitForPixel(client, "000000"));

  EXPECT_EQ(Ask("register v2 0"), "0");
  ASSERT_EQ(Ask("destroy v2"), "done");
  EXPECT_EQ(Ask("registered v2"), "1");
  EXPECT_EQ(Ask("unregister v2 0"), "0");
  EXPECT_EQ(Ask("log has already been destroyed"), "1");

  gRecords.clear();
  ASSERT_NO_FATAL_FAILURE(ExitAgent("0 watchers=0 covers=0"));
  const KYXOverlayEvent* gone = WaitFor(KYX_OVERLAY_WINDOW_UNREGISTERED, v1_);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->args.first, 0u);
}

}  // namespace
}  // namespace kyx
