// The visible region of a window of this process among windows of another
// client (the python3-xlib peer) on an Xvfb of this test; every expected
// region is built independently with pixman from the geometry the peer
// itself reports.
#include "overlay/visible_region.h"

#include <gtest/gtest.h>
#include <pixman.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/testing/captured_log.h"
#include "platform/region_data.h"
#include "platform/registry.h"
#include "platform/testing/registry_roots.h"
#include "platform/utf16.h"
#include "tests/support/xvfb_server.h"

namespace kyx {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using platform::WindowHandle;

// One server, one peer and one registry for the process, before the first
// window or registry call.
struct World {
  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<testing::XPeer> peer;
  // Filled by a start that failed; SetUp prints it with its assertions.
  std::string error;
  std::string registry;
};

// Destroyed at exit: the peer and the server are stopped, the registry
// folder removed.
struct WorldHolder {
  World world;
  ~WorldHolder() {
    // The peer goes before the server because it is a client of it.
    world.peer.reset();
    world.server.reset();
    if (!world.registry.empty()) {
      // With an error code, a folder that can't be removed is ignored instead of throwing out of a
      // destructor.
      std::error_code ignored;
      std::filesystem::remove_all(world.registry, ignored);
    }
  }
};

// The function statics make the start happen once per process. A failed start is not tried again:
// the pointers stay null and SetUp of each test reports it.
World& GetWorld() {
  static WorldHolder holder;
  static const bool started = [] {
    World* w = &holder.world;
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kyx-visible-region-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      w->registry = pattern;
      kyx::testing::UseRegistryRootsIn(w->registry);
    }
    w->server = testing::XvfbServer::Start(1024, 768, &w->error);
    if (w->server != nullptr) {
      // Must be set before the peer starts and before App connects, since App takes its display
      // from the environment.
      setenv("DISPLAY", w->server->display().c_str(), 1);
      w->peer = testing::XPeer::Start(KYX_PYTHON3, KYX_X_PEER, &w->error);
    }
    return true;
  }();
  (void)started;
  return holder.world;
}

// A stopwatch the test moves by hand.
class SteppedTimer : public QXTimer {
 public:
  explicit SteppedTimer(std::atomic<int64_t>* now) : now_(now) {}

 protected:
  int64_t Now() override { return now_->load(); }
  // A thousand ticks a second makes one tick a millisecond, so `now += 50` is 50 ms for the
  // throttle.
  int64_t Frequency() override { return 1000; }

 private:
  std::atomic<int64_t>* now_;
};

// The window record as the guest keeps it.
struct Owner : VisibleRegionOwner {
  // Plain fields, so a test can swap the window or the desktop between two computations of the
  // same helper.
  WindowHandle window = 0;
  WindowHandle topLevel = 0;
  // Left unset, it makes the helper skip its desktop check.
  std::optional<uint32_t> desktop;
  WindowHandle GetWindow() const override { return window; }
  WindowHandle GetTopLevelWindow() const override { return topLevel; }
  std::optional<uint32_t> GetDesktop() const override { return desktop; }
};

// A window of this process on a connection of its own.
class App {
 public:
  App() {
    // A null display name means DISPLAY, which GetWorld has set by then.
    c_ = xcb_connect(nullptr, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  // Closing the connection makes the server destroy the windows still left on it.
  ~App() { xcb_disconnect(c_); }
  WindowHandle Create(int x, int y, int w, int h, WindowHandle parent = 0) {
    xcb_window_t id = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, parent != 0 ? parent : screen_->root,
                      static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, 0, nullptr);
    xcb_map_window(c_, id);
    // The reply is not used. Waiting for it makes sure the server has carried out the create and
    // map requests before the helper or the peer, on other connections, looks at the window.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return id;
  }
  void Move(WindowHandle w, int x, int y) {
    // The values must stand in the order of the mask bits, x before y.
    const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  void Expose(WindowHandle w) {
    // Width and height 0 mean the whole window, and the 1 asks for exposure events. No geometry
    // changes.
    xcb_clear_area(c_, 1, w, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

class VisibleRegionTest : public ::testing::Test {
 public:
  void SetUp() override {
    World& w = GetWorld();
    ASSERT_NE(w.server, nullptr) << w.error;
    ASSERT_NE(w.peer, nullptr) << w.error;
    peer = w.peer.get();
    // The server, the registry and the pointer are shared by all tests, so what an earlier test
    // changed is put back here: the registry value, the current desktop and the pointer, which
    // goes to a corner away from the thumbnail window.
    SetAeroPeek(nullptr);
    Ask("root32 _NET_CURRENT_DESKTOP CARDINAL 0");
    Ask("warp 1020 760");
    // The registered window, under everything the peer makes afterwards.
    owner.window = app.Create(100, 100, 400, 300);
    // The window is its own top-level window, so unless a test nests it, only its children and the
    // top-level windows above it matter.
    owner.topLevel = owner.window;
  }
  void TearDown() override {
    // Calls the peer directly instead of Ask, so a window that is already gone does not fail the
    // test.
    for (WindowHandle w : made) peer->Ask("destroy " + std::to_string(w));
    peer->Ask("destroy " + std::to_string(owner.window));
  }

  // Expects the answer to begin with "ok" but hands it back whole, so callers that parse it skip
  // the first three characters. A refusal is recorded without ending the test.
  std::string Ask(const std::string& command) {
    std::string answer = peer->Ask(command);
    EXPECT_EQ(answer.rfind("ok", 0), 0u) << command << " -> " << answer;
    return answer;
  }
  // A new window lands on top of the stack, so it lies above the registered window and above the
  // peer windows made earlier. It is remembered for TearDown.
  WindowHandle PeerWindow(int x, int y, int w, int h) {
    WindowHandle id = peer->AskId("create " + std::to_string(x) + " " + std::to_string(y) + " " +
                                  std::to_string(w) + " " + std::to_string(h));
    EXPECT_NE(id, 0u);
    Ask("map " + std::to_string(id));
    made.push_back(id);
    return id;
  }
  Rect PeerGeometry(WindowHandle w) {
    std::istringstream in(Ask("geometry " + std::to_string(w)).substr(3));
    int x, y, width, height, border;
    in >> x >> y >> width >> height >> border;
    // Widens the rectangle by the border on each side. An answer of "ok 50 50 200 150 0" gives
    // (50,50) - (250,200).
    return {x - border, y - border, x + width + border, y + height + border};
  }
  // Writes the value InitVisibleRegion reads, or removes it when `value` is null. The result of
  // the removal is ignored because the value may not exist.
  static void SetAeroPeek(const char* value) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::RegistryRoot::kUser,
                                            "Software\\Microsoft\\Windows\\DWM",
                                            platform::kKeyAllAccess, &key),
              0u);
    if (value == nullptr) {
      key.DeleteValue("EnableAeroPeek");
      return;
    }
    std::u16string wide;
    platform::Utf8ToUtf16(value, &wide);
    std::vector<uint8_t> bytes;
    // Stores UTF-16 with the low byte first and a final zero character: "1" becomes the bytes 31
    // 00 00 00.
    for (char16_t c : wide) {
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(key.SetValue("EnableAeroPeek", platform::kRegSz, bytes), 0u);
  }

  // The client rectangle less `covers` (screen rectangles), by pixman.
  std::vector<Rect> Expected(const std::vector<std::vector<Rect>>& covers) {
    const Rect client = PeerGeometry(owner.window);
    pixman_region32_t region;
    pixman_region32_init_rect(&region, client.left, client.top,
                              static_cast<unsigned>(client.right - client.left),
                              static_cast<unsigned>(client.bottom - client.top));
    // Each cover is one window and may consist of several rectangles, which are joined into one
    // shape before it is subtracted.
    for (const std::vector<Rect>& cover : covers) {
      std::vector<pixman_box32_t> boxes;
      for (const Rect& r : cover) boxes.push_back({r.left, r.top, r.right, r.bottom});
      pixman_region32_t shape;
      pixman_region32_init_rects(&shape, boxes.data(), static_cast<int>(boxes.size()));
      pixman_region32_subtract(&region, &region, &shape);
      pixman_region32_fini(&shape);
    }
    int n = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&region, &n);
    std::vector<Rect> out;
    // The rectangles belong to the region, so they are copied out before it is released. Tests
    // compare these vectors element by element, which makes the order count as well as the area.
    for (int i = 0; i < n; ++i) out.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
    pixman_region32_fini(&region);
    return out;
  }

  // The rectangles of the helper's current region data, after checking its
  // header (the bounds are the client rectangle).
  std::vector<Rect> Reported(const VisibleRegionHelper& helper) {
    std::vector<Rect> out;
    const uint8_t* data = helper.CurrentData();
    if (data == nullptr) {
      // A failure that does not end the test; the empty vector lets the caller go on.
      ADD_FAILURE() << "no region reported";
      return out;
    }
    platform::RegionDataHeader header;
    // Copied out rather than cast, since the data is a plain byte array.
    std::memcpy(&header, data, sizeof(header));
    EXPECT_EQ(header.headerSize, 32u);
    EXPECT_EQ(header.rectBytes, header.count * 16);
    EXPECT_EQ(helper.CurrentSize(), platform::RegionDataSize(header.count));
    const Rect client = PeerGeometry(owner.window);
    // The bounds are the whole client rectangle, not the extent of the visible part, and must hold
    // even when no rectangle is left.
    EXPECT_EQ(
        (Rect{header.bounds.left, header.bounds.top, header.bounds.right, header.bounds.bottom}),
        client);
    for (uint32_t i = 0; i < header.count; ++i) {
      platform::RegionDataRect r;
      // Rectangles of 16 bytes follow the 32-byte header, so the one with index 2 starts at byte
      // 64.
      std::memcpy(&r, data + 32 + 16 * i, sizeof(r));
      out.push_back({r.left, r.top, r.right, r.bottom});
    }
    return out;
  }

  testing::XPeer* peer = nullptr;
  World& world = GetWorld();  // the display before the application connects
  App app;
  Owner owner;
  // Peer windows that TearDown still has to destroy.
  std::vector<WindowHandle> made;
};

// One scene: what the peer builds and which of its windows cover, with the
// shape each covers with (their rectangle unless given).
struct Scene {
  const char* name;
  // Builds the scene; returns the covering shapes on the screen.
  std::vector<std::vector<Rect>> (*build)(VisibleRegionTest& t);
};

// Each scene gets a fresh helper, whose first computation has nothing to compare with and so must
// report a change. The reported rectangles must then equal the client area less the shapes the
// scene returned.
TEST_F(VisibleRegionTest, ScenesMatchPixman) {
  static const Scene scenes[] = {
      {"overlapping top-level windows",
       [](VisibleRegionTest& t) {
         // The client area is (100,100) - (500,400), so the first window takes its upper left
         // corner down to (250,200) and the second its lower right from (300,250).
         WindowHandle a = t.PeerWindow(50, 50, 200, 150);
         WindowHandle b = t.PeerWindow(300, 250, 300, 300);
         return std::vector<std::vector<Rect>>{{t.PeerGeometry(a)}, {t.PeerGeometry(b)}};
       }},
      {"a minimised window covers nothing",
       [](VisibleRegionTest& t) {
         WindowHandle a = t.PeerWindow(150, 150, 100, 100);
         // The window stays mapped; only the property, with state 3, marks it as iconic.
         t.Ask("prop32 " + std::to_string(a) + " WM_STATE WM_STATE 3 0");
         return std::vector<std::vector<Rect>>{};
       }},
      {"opacity 0x3F000000 does not cover, 0x40000000 does",
       [](VisibleRegionTest& t) {
         WindowHandle a = t.PeerWindow(150, 150, 100, 100);
         WindowHandle b = t.PeerWindow(300, 150, 100, 100);
         // The top bytes lie on either side of the limit in IsVisible: 0x3F is 63 and 0x40 is 64.
         t.Ask("prop32 " + std::to_string(a) + " _NET_WM_WINDOW_OPACITY CARDINAL 0x3F000000");
         t.Ask("prop32 " + std::to_string(b) + " _NET_WM_WINDOW_OPACITY CARDINAL 0x40000000");
         return std::vector<std::vector<Rect>>{{t.PeerGeometry(b)}};
       }},
      {"a window on another desktop does not cover",
       [](VisibleRegionTest& t) {
         WindowHandle a = t.PeerWindow(150, 150, 100, 100);
         t.Ask("prop32 " + std::to_string(a) + " _NET_WM_DESKTOP CARDINAL 1");
         WindowHandle all = t.PeerWindow(300, 150, 50, 50);
         // The current desktop is 0. The value 0xFFFFFFFF stands for all desktops, so this window
         // covers while the one on desktop 1 does not.
         t.Ask("prop32 " + std::to_string(all) + " _NET_WM_DESKTOP CARDINAL 0xFFFFFFFF");
         return std::vector<std::vector<Rect>>{{t.PeerGeometry(all)}};
       }},
      {"a bounding shape with a hole",
       [](VisibleRegionTest& t) {
         WindowHandle a = t.PeerWindow(120, 120, 200, 200);
         // Four strips given as x, y, width and height, which leave a hole of 100 x 100 in the
         // middle. The client area must show through it.
         t.Ask("shape " + std::to_string(a) +
               " bounding 0,0,200,50 0,50,50,100 150,50,50,100 0,150,200,50");
         const Rect g = t.PeerGeometry(a);
         return std::vector<std::vector<Rect>>{
             {{g.left, g.top, g.left + 200, g.top + 50},
              {g.left, g.top + 50, g.left + 50, g.top + 150},
              {g.left + 150, g.top + 50, g.left + 200, g.top + 150},
              {g.left, g.top + 150, g.left + 200, g.top + 200}}};
       }},
      {"frame extents cut the shadow off",
       [](VisibleRegionTest& t) {
         WindowHandle a = t.PeerWindow(60, 60, 200, 200);
         // The extents come as left, right, top and bottom. The window at (60,60) - (260,260)
         // therefore covers only (70,90) - (240,220).
         t.Ask("prop32 " + std::to_string(a) + " _GTK_FRAME_EXTENTS CARDINAL 10 20 30 40");
         const Rect g = t.PeerGeometry(a);
         return std::vector<std::vector<Rect>>{
             {{g.left + 10, g.top + 30, g.right - 20, g.bottom - 40}}};
       }},
      {"a glow class without a 32-bit visual is opaque: it covers",
       [](VisibleRegionTest& t) {
         // The class name alone must not hide a window: IsVisible looks at it only for a layered
         // window without a readable alpha.
         WindowHandle a = t.PeerWindow(200, 200, 60, 60);
         t.Ask("class " + std::to_string(a) + " i VisualStudioGlowWindow");
         return std::vector<std::vector<Rect>>{{t.PeerGeometry(a)}};
       }},
      {"a child window of the registered one",
       [](VisibleRegionTest& t) {
         // Being a child of the registered window, it is removed by the child loop in
         // CalculateSysRegion and not by the top-level walk.
         WindowHandle child = t.peer->AskId("create 10 20 30 40 " + std::to_string(t.owner.window));
         t.Ask("map " + std::to_string(child));
         t.made.push_back(child);
         return std::vector<std::vector<Rect>>{{t.PeerGeometry(child)}};
       }},
      {"a reparenting frame: the frame covers",
       [](VisibleRegionTest& t) {
         // The client spans (5,20) - (145,95) inside a frame of 150 x 100, so the frame's
         // rectangle already contains it and is the only cover expected.
         WindowHandle frame = t.PeerWindow(400, 350, 150, 100);
         WindowHandle client = t.peer->AskId("create 5 20 140 75");
         t.Ask("prop32 " + std::to_string(client) + " WM_STATE WM_STATE 1 0");
         t.Ask("reparent " + std::to_string(client) + " " + std::to_string(frame) + " 5 20");
         t.Ask("map " + std::to_string(client));
         t.made.push_back(client);
         return std::vector<std::vector<Rect>>{{t.PeerGeometry(frame)}};
       }},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    std::vector<std::vector<Rect>> covers = scene.build(*this);
    VisibleRegionHelper helper(&owner);
    EXPECT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
    EXPECT_EQ(Reported(helper), Expected(covers));
    // Destroyed before the next scene so that covers don't add up, and cleared so that TearDown
    // doesn't ask again.
    for (WindowHandle w : made) peer->Ask("destroy " + std::to_string(w));
    made.clear();
  }
}

TEST_F(VisibleRegionTest, SiblingsAboveAtTwoLevelsAndTheParentsClip) {
  // container (this process) > middle (this process) > the registered window
  peer->Ask("destroy " + std::to_string(owner.window));
  // On the screen the middle window is (70,70) - (370,270) and the registered one (120,120) -
  // (520,420), so the clip leaves (120,120) - (370,270). The first sibling then takes the part up
  // to (170,130), the second the part from (300,150).
  WindowHandle container = app.Create(50, 50, 600, 400);
  WindowHandle middle = app.Create(20, 20, 300, 200, container);
  owner.window = app.Create(50, 50, 400, 300, middle);  // wider than its parent
  // The climb has to pass the middle window and end at the container, which brings in the siblings
  // at both levels.
  owner.topLevel = container;
  WindowHandle above1 = peer->AskId("create 0 0 100 60 " + std::to_string(middle));
  WindowHandle above2 = peer->AskId("create 250 100 200 150 " + std::to_string(container));
  Ask("map " + std::to_string(above1));
  Ask("map " + std::to_string(above2));
  VisibleRegionHelper helper(&owner);
  ASSERT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  // Independently: the client area cut to the middle window, less both.
  const Rect client = PeerGeometry(owner.window);
  const Rect mid = PeerGeometry(middle);
  pixman_region32_t region, clip, a, b;
  pixman_region32_init_rect(&region, client.left, client.top, 400, 300);
  pixman_region32_init_rect(&clip, mid.left, mid.top, 300, 200);
  pixman_region32_intersect(&region, &region, &clip);
  const Rect r1 = PeerGeometry(above1), r2 = PeerGeometry(above2);
  pixman_region32_init_rect(&a, r1.left, r1.top, 100, 60);
  pixman_region32_init_rect(&b, r2.left, r2.top, 200, 150);
  pixman_region32_subtract(&region, &region, &a);
  pixman_region32_subtract(&region, &region, &b);
  int n = 0;
  const pixman_box32_t* boxes = pixman_region32_rectangles(&region, &n);
  std::vector<Rect> expected;
  for (int i = 0; i < n; ++i)
    expected.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
  EXPECT_EQ(Reported(helper), expected);
  for (pixman_region32_t* r : {&region, &clip, &a, &b}) pixman_region32_fini(r);
  // Destroying the container takes its whole subtree along, including the peer's two windows,
  // which is why those are not in `made`.
  peer->Ask("destroy " + std::to_string(container));
  owner.window = app.Create(100, 100, 400, 300);  // for TearDown
}

TEST_F(VisibleRegionTest, AFullCoverEmptiesTheRegionAndEndsTheWalk) {
  // Made first and so stacked under the cover. The walk runs from the top down, meets the cover
  // first and must stop before this window.
  WindowHandle below = PeerWindow(110, 110, 10, 10);
  WindowHandle cover = PeerWindow(0, 0, 1024, 768);
  testing::CapturedLog log(kLogVerbose);
  VisibleRegionHelper helper(&owner);
  EXPECT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  // An empty region is still reported as data: a header with a count of 0, not a null pointer.
  EXPECT_TRUE(Reported(helper).empty());
  char text[64];
  std::snprintf(text, sizeof(text), "Window(0x%x) RegionOp DIFF", cover);
  EXPECT_EQ(log.Count(text), 1u);
  std::snprintf(text, sizeof(text), "Window(0x%x)", below);
  EXPECT_EQ(log.Count(text), 0u);  // never examined
}

TEST_F(VisibleRegionTest, AOnePixelMoveIsAChangeAndAnExposureIsNot) {
  PeerWindow(50, 50, 200, 200);
  VisibleRegionHelper helper(&owner);
  ASSERT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  const std::vector<Rect> before = Reported(helper);
  app.Expose(owner.window);
  testing::CapturedLog log(kLogDebug);
  // Computed, not throttled: mode 2 ignores the elapsed time, so false can only mean that the
  // bytes are equal.
  EXPECT_FALSE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  EXPECT_TRUE(log.Contains("visible region has not changed"));
  // Moves the left edge from 100 to 101, which changes the bounds in the header as well as the
  // rectangles.
  app.Move(owner.window, 101, 100);
  EXPECT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  EXPECT_NE(Reported(helper), before);
  EXPECT_EQ(Reported(helper), Expected({{PeerGeometry(made[0])}}));
}

TEST_F(VisibleRegionTest, TheThrottleFollowsTheSteppedClock) {
  std::atomic<int64_t> now{1000000};
  VisibleRegionHelper helper(&owner, std::make_unique<SteppedTimer>(&now));
  testing::CapturedLog log(kLogVerbose);
  // Mode 2 always computes.
  EXPECT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  // No time has passed, yet this call computes; it returns false because nothing changed.
  EXPECT_FALSE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  // Two mode-1 calls 50 ms apart: the second is throttled.
  now += 100;
  // At exactly 100 ms the call is no longer held back, and it restarts the stopwatch.
  EXPECT_FALSE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeFast));  // computed, same
  now += 50;
  log.Clear();
  EXPECT_FALSE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeFast));
  EXPECT_EQ(log.Count("FAST_MODE timeout not elapsed (50ms)"), 1u);
  // A quiet second in mode 0: the time-out becomes 1000 ms.
  EXPECT_EQ(helper.TimeoutMs(), 100u);
  // The refused call left the stopwatch running, so 1050 ms have passed since the restart. That is
  // enough to move mode 0 to the slow time-out.
  now += 1000;
  EXPECT_FALSE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeAdaptive));
  EXPECT_EQ(helper.TimeoutMs(), 1000u);
  // Within it, mode 0 is throttled.
  now += 400;
  log.Clear();
  EXPECT_FALSE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeAdaptive));
  EXPECT_EQ(log.Count("SLOW_MODE timeout not elapsed (400ms)"), 1u);
  // Mode 2 still computes; a change brings 100 ms back.
  PeerWindow(120, 120, 30, 30);
  // The 1000 ms have not passed, but mode 2 does not wait for them, and the change it finds resets
  // the time-out.
  EXPECT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  EXPECT_EQ(helper.TimeoutMs(), 100u);
}

TEST_F(VisibleRegionTest, AeroPeekEmptiesTheRegionOnlyWhenExactlyOne) {
  // Lies wholly outside the client area, so subtracting it would take nothing away. An empty
  // region can only come from the Aero Peek branch in Apply.
  WindowHandle thumbnail = PeerWindow(600, 500, 100, 100);
  Ask("class " + std::to_string(thumbnail) + " i TaskListThumbnailWnd");
  Ask("raise " + std::to_string(thumbnail));
  // The pointer must be on the thumbnail window, since IsVisible compares it with the window under
  // the cursor.
  Ask("warp 650 550");
  struct Row {
    const char* value;
    bool empty;
  } rows[] = {{"1", true}, {"0", false}, {"true", false}, {nullptr, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value != nullptr ? row.value : "(none)");
    SetAeroPeek(row.value);
    // A new helper for each row, so that the first computation reports even when the region equals
    // the one of the row before.
    VisibleRegionHelper helper(&owner);
    EXPECT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
    EXPECT_EQ(Reported(helper).empty(), row.empty);
  }
}

TEST_F(VisibleRegionTest, AnotherDesktopLeavesNothingVisible) {
  owner.desktop = 0;
  VisibleRegionHelper helper(&owner);
  ASSERT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  EXPECT_FALSE(Reported(helper).empty());
  // The window belongs to desktop 0, so InitVisibleRegion now stops at its first check. The helper
  // clears the region and reports that as a change.
  Ask("root32 _NET_CURRENT_DESKTOP CARDINAL 2");
  testing::CapturedLog log(kLogVerbose);
  EXPECT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  EXPECT_TRUE(Reported(helper).empty());
  EXPECT_TRUE(log.Contains("is not on the current desktop"));
}

TEST_F(VisibleRegionTest, MoreThanAThousandWindowsAboveAreCappedOnce) {
  // The windows sit at (900,700), clear of the client area, so the region is not empty after the
  // walk, which the warning requires. One window more than the limit of 1000 triggers it.
  std::istringstream ids(Ask("many 1001 900 700 20 20").substr(3));
  for (WindowHandle id; ids >> id;) made.push_back(id);
  ASSERT_EQ(made.size(), 1001u);
  testing::CapturedLog log(kLogWarn);
  VisibleRegionHelper helper(&owner);
  helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate);
  EXPECT_EQ(log.Count("FindWindowEx() returned more than 1000 windows"), 1u);
}

TEST_F(VisibleRegionTest, WindowsDestroyedDuringWalksAndAVanishedWindow) {
  std::atomic<bool> stop{false};
  // The walker has a helper of its own, because a helper has no lock. Meanwhile the main thread
  // creates and destroys windows, so some may vanish between being listed and being examined. The
  // walks' results are not checked; they only have to end.
  std::thread walker([&] {
    VisibleRegionHelper helper(&owner);
    while (!stop) helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate);
  });
  for (int i = 0; i < 30; ++i) {
    WindowHandle w = peer->AskId("create " + std::to_string(100 + i * 5) + " 120 50 50");
    peer->Ask("map " + std::to_string(w));
    peer->Ask("destroy " + std::to_string(w));
  }
  stop = true;
  // Joined before `owner.window` changes below, since the walker reads it without a lock.
  walker.join();
  // The registered window itself vanishes: no change is reported and the
  // last region stays.
  VisibleRegionHelper helper(&owner);
  ASSERT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  const std::vector<Rect> last = Reported(helper);
  const WindowHandle gone = owner.window;
  peer->Ask("destroy " + std::to_string(gone));
  // The vanished window clears the working region, but no client rectangle can be read for the
  // header. The call gives up before the comparison, so the current buffer is not replaced.
  EXPECT_FALSE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
  ASSERT_NE(helper.CurrentData(), nullptr);
  // Made at the same place and size, because Reported checks the stored bounds against the
  // geometry of the window that is registered now.
  owner.window = app.Create(100, 100, 400, 300);
  EXPECT_EQ(Reported(helper), last);
}

TEST_F(VisibleRegionTest, BuffersGrowInStepsOf128AndAreReused) {
  struct Row {
    int bars;  // vertical bars across the window: bars + 1 rectangles
    uint32_t rects;
    uint32_t capacity;
  } rows[] = {{0, 1, 128}, {7, 8, 256}, {8, 9, 256}, {199, 200, 3328}};
  // One helper for all rows, so that its two buffers alternate. The rows need 48, 160, 176 and
  // 3232 bytes: one buffer grows to 128 and then 256, the other to 256 and then 3328.
  VisibleRegionHelper helper(&owner);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rects);
    for (WindowHandle w : made) peer->Ask("destroy " + std::to_string(w));
    made.clear();
    // Bars one pixel wide at every second column, starting one pixel inside the client area. They
    // reach from y = 50 to 450, past its top and bottom, so each bar splits off one more strip: 7
    // bars leave 8 rectangles.
    for (int i = 0; i < row.bars; ++i) PeerWindow(101 + 2 * i, 50, 1, 400);
    ASSERT_TRUE(helper.GenerateVisibleRegion(VisibleRegionHelper::kModeImmediate));
    EXPECT_EQ(Reported(helper).size(), row.rects);
    EXPECT_EQ(helper.CurrentSize(), platform::RegionDataSize(row.rects));
  }
  // Both buffers took the sizes in turn; none is ever shrunk.
  EXPECT_EQ(std::max(helper.BufferCapacity(0), helper.BufferCapacity(1)), 3328u);
  EXPECT_EQ(std::min(helper.BufferCapacity(0), helper.BufferCapacity(1)), 256u);
}

}  // namespace
}  // namespace kyx
