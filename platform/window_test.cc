// The window layer under an Xvfb of this test process, each answer held to
// what an independent client (the python3-xlib peer) sees and does.
#include "platform/window.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_cover.h"
#include "platform/window_hook.h"
#include "tests/support/xvfb_server.h"

namespace kyx::platform {
namespace {

using namespace std::chrono_literals;

// Also the size that the virtual screen must report, {0, 0, 800, 600}, so a change here carries
// through to that check.
constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 600;

// One server and one peer for the whole process, started before the first
// window call opens the display.
struct X {
  // Declared before `peer` because members are destroyed in reverse order: the peer goes first,
  // while the server it talks to is still up.
  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<testing::XPeer> peer;
  std::string error;
};

// Destroyed at exit: the peer and the server are stopped.
X& GetX() {
  // Built by the first call and kept even when a start failed. No later test tries again; each one
  // stops in SetUp and prints `error`.
  static X x = [] {
    X made;
    made.server = testing::XvfbServer::Start(kScreenWidth, kScreenHeight, &made.error);
    if (made.server != nullptr) {
      // Comes before anything that connects by the environment: App passes a null display name to
      // xcb_connect, which then reads DISPLAY.
      setenv("DISPLAY", made.server->display().c_str(), 1);
      made.peer = testing::XPeer::Start(KYX_PYTHON3, KYX_X_PEER, &made.error);
    }
    return made;
  }();
  return x;
}

// The tests of this fixture share one server and one peer, so windows and root properties left by
// one test are there for the next. That is why the tests destroy their windows and set the desktop
// number before relying on it.
class WindowTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the helpers may use `peer` without a
  // check.
  void SetUp() override {
    X& x = GetX();
    ASSERT_NE(x.server, nullptr) << x.error;
    ASSERT_NE(x.peer, nullptr) << x.error;
    ASSERT_TRUE(DisplayAvailable());
    peer = x.peer.get();
  }
  // An answer that does not begin with "ok" fails the test but is still returned, so callers cut
  // the prefix from whatever came back.
  std::string Ask(const std::string& command) {
    std::string answer = peer->Ask(command);
    EXPECT_EQ(answer.rfind("ok", 0), 0u) << command << " -> " << answer;
    return answer;
  }
  // A peer window, mapped.
  WindowHandle PeerWindow(int x, int y, int w, int h, WindowHandle parent = 0) {
    std::string command = "create " + std::to_string(x) + " " + std::to_string(y) + " " +
                          std::to_string(w) + " " + std::to_string(h);
    // Left out for 0, in which case the tests find the new window directly under the root.
    if (parent != 0) command += " " + std::to_string(parent);
    WindowHandle id = peer->AskId(command);
    EXPECT_NE(id, 0u);
    Ask("map " + std::to_string(id));
    return id;
  }
  // The peer's own view: inside rectangle on the root and border.
  Rect PeerGeometry(WindowHandle w) {
    // Skips "ok " so that the stream begins at the first number.
    std::istringstream in(Ask("geometry " + std::to_string(w)).substr(3));
    int x, y, width, height, border;
    in >> x >> y >> width >> height >> border;
    // The peer gives the origin of the inside, so the border is added outwards on each side. With
    // x 30, width 300 and a border of 2, left is 28 and right is 332.
    return {x - border, y - border, x + width + border, y + height + border};
  }
  std::vector<WindowHandle> PeerChildren(WindowHandle w) {
    // Cuts only "ok" and not the space after it: a window without children may leave nothing
    // behind the prefix, and the stream skips a leading space anyway.
    std::istringstream in(Ask("children " + std::to_string(w)).substr(2));
    std::vector<WindowHandle> out;
    WindowHandle id;
    while (in >> id) out.push_back(id);
    return out;
  }
  std::string Pixel(int x, int y) {
    return Ask("pixel " + std::to_string(x) + " " + std::to_string(y)).substr(3);
  }

  // Borrowed from the static in GetX(), which outlives each fixture.
  testing::XPeer* peer = nullptr;
};

// An application window of this process, on a connection of its own: it
// paints itself red at every exposure and counts the clicks it gets.
class App {
 public:
  // The screen pointer leads into the setup data that the connection owns, so it is good only
  // until xcb_disconnect.
  App() {
    c_ = xcb_connect(nullptr, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  // The order matters: the destroy request is flushed while the connection is open, and the thread
  // is joined before the disconnect because Loop() uses the connection until it returns. Loop()
  // looks at `stop_` again after a sleep of 2 ms, so the join needs no event to end.
  ~App() {
    if (window_ != 0) xcb_destroy_window(c_, window_);
    xcb_flush(c_);
    stop_ = true;
    if (thread_.joinable()) {
      // Wakes the loop: an event of our own window.
      thread_.join();
    }
    xcb_disconnect(c_);
  }
  // To be called once for each App: it assigns `window_`, `gc_` and `thread_`, and a second call
  // would assign over a thread that is still joinable, which ends the process.
  WindowHandle Create(int x, int y, int w, int h, bool map) {
    window_ = xcb_generate_id(c_);
    // The values must stand in the order of their mask bits, the background pixel before the event
    // mask. The black background tells a window that was merely cleared from one that the
    // application has painted red.
    const uint32_t values[] = {screen_->black_pixel,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    gc_ = xcb_generate_id(c_);
    const uint32_t red[] = {0xFF0000};
    xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND, red);
    // Left unmapped on request, so that a hook can be set before the first map and hear it.
    if (map) xcb_map_window(c_, window_);
    // A round trip: the window exists before another connection asks.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    // Started last, after `window_` and `gc_` are written, so the thread reads both without a
    // lock.
    thread_ = std::thread([this] { Loop(); });
    return window_;
  }
  int clicks() const { return clicks_.load(); }
  int paints() const { return paints_.load(); }

 private:
  // Polls instead of blocking in xcb_wait_for_event, which would not notice `stop_` while no event
  // came.
  void Loop() {
    while (!stop_) {
      xcb_generic_event_t* event = xcb_poll_for_event(c_);
      if (event == nullptr) {
        // A null event means either that nothing is waiting or that the connection broke; without
        // this check a dead connection would be polled until the destructor runs.
        if (xcb_connection_has_error(c_)) return;
        std::this_thread::sleep_for(2ms);
        continue;
      }
      // Drops the top bit, which marks events sent by another client with SendEvent, so that those
      // match their type as well.
      const uint8_t type = event->response_type & 0x7F;
      if (type == XCB_EXPOSE) {
        // Larger than the 800 by 600 screen; the server clips the fill to the window, so a resize
        // needs no new numbers.
        xcb_rectangle_t all = {0, 0, 2000, 2000};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &all);
        xcb_flush(c_);
        ++paints_;
      } else if (type == XCB_BUTTON_PRESS) {
        ++clicks_;
      }
      // xcb hands each event over as a malloc'ed block that the caller must free.
      free(event);
    }
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::thread thread_;
  // Atomic because the test's thread and Loop() both touch these without a lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> clicks_{0};
  std::atomic<int> paints_{0};
};

// Asks every 5 ms until `limit` has passed, then once more, so a condition that came true during
// the last sleep still counts. The condition may run many times and must bear being repeated.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Builds a small tree through the peer, then raises and reparents in it, asking for parents, top
// levels and stacking after each change. An answer remembered from before a change would fail
// here.
TEST_F(WindowTest, TreeAndStackingAgreeWithThePeer) {
  const WindowHandle root = GetDesktopWindow();
  EXPECT_EQ(root, peer->AskId("root"));
  WindowHandle a = PeerWindow(10, 20, 200, 100);
  WindowHandle b = PeerWindow(5, 6, 30, 40, a);
  // Created after `b`, so it stands above it; the expected child list is therefore {b2, b}.
  WindowHandle b2 = PeerWindow(50, 6, 30, 40, a);
  WindowHandle c = PeerWindow(100, 50, 200, 100);
  EXPECT_TRUE(IsWindow(a));
  EXPECT_EQ(GetParent(b), a);
  EXPECT_EQ(GetParent(a), root);
  // 0 stands for no window: the root has no parent and belongs to no top-level window.
  EXPECT_EQ(GetParent(root), 0u);
  EXPECT_EQ(GetTopLevel(b), a);
  EXPECT_EQ(GetTopLevel(a), a);
  EXPECT_EQ(GetTopLevel(root), 0u);
  // The peer lists bottom to top; ours is top first.
  std::vector<WindowHandle> bottomUp = PeerChildren(root);
  std::vector<WindowHandle> topFirst(bottomUp.rbegin(), bottomUp.rend());
  EXPECT_EQ(GetTopLevelWindows(), topFirst);
  EXPECT_EQ(GetTopLevelWindows().front(), c);
  EXPECT_EQ(GetChildren(a), (std::vector<WindowHandle>{b2, b}));
  EXPECT_EQ(GetSiblingsAbove(b), (std::vector<WindowHandle>{b2}));
  EXPECT_TRUE(GetSiblingsAbove(c).empty());
  // Raised by the peer: the order follows.
  Ask("raise " + std::to_string(a));
  EXPECT_EQ(GetTopLevelWindows().front(), a);
  EXPECT_EQ(GetSiblingsAbove(c), (std::vector<WindowHandle>{a}));
  // Reparented by the peer.
  Ask("reparent " + std::to_string(b) + " " + std::to_string(c) + " 1 2");
  EXPECT_EQ(GetParent(b), c);
  EXPECT_EQ(GetTopLevel(b), c);
  // Destroying a window takes its children along: `b` goes with `c`, its parent by now, and `b2`
  // goes with `a`.
  for (WindowHandle w : {c, a}) Ask("destroy " + std::to_string(w));
}

// One window is dressed step by step, and each query is asked before and after its property or
// shape changes. The steps build on each other, so moving one can alter what a later one starts
// from.
TEST_F(WindowTest, GeometryAndPropertiesAgreeWithThePeer) {
  WindowHandle a = PeerWindow(30, 40, 300, 200);
  WindowHandle child = PeerWindow(7, 9, 50, 60, a);
  struct Row {
    WindowHandle window;
  } rows[] = {{a}, {child}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.window);
    std::optional<Rect> ours = GetWindowRect(row.window);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours, PeerGeometry(row.window));
    EXPECT_EQ(*GetClientRect(row.window), PeerGeometry(row.window));  // no borders here
    EXPECT_TRUE(IsWindowVisible(row.window));
  }
  // The child's place is counted from its parent: 30 + 7 = 37 and 40 + 9 = 49, then 50 and 60 are
  // added for right and bottom.
  EXPECT_EQ(*GetWindowRect(child), (Rect{37, 49, 87, 109}));
  const std::string id = std::to_string(a);

  // Visibility and minimising.
  EXPECT_FALSE(IsMinimised(a));
  // The first item decides: 3 reads as minimised, 1 does not.
  Ask("prop32 " + id + " WM_STATE WM_STATE 3 0");
  EXPECT_TRUE(IsMinimised(a));
  Ask("prop32 " + id + " WM_STATE WM_STATE 1 0");
  EXPECT_FALSE(IsMinimised(a));
  // The hidden atom stands second, so the whole list has to be searched; the list with only the
  // first atom must not count as minimised.
  Ask("atoms " + id + " _NET_WM_STATE _NET_WM_STATE_ABOVE _NET_WM_STATE_HIDDEN");
  EXPECT_TRUE(IsMinimised(a));
  Ask("atoms " + id + " _NET_WM_STATE _NET_WM_STATE_ABOVE");
  EXPECT_FALSE(IsMinimised(a));
  Ask("unmap " + id);
  EXPECT_FALSE(IsWindowVisible(a));
  EXPECT_FALSE(IsWindowVisible(child));  // mapped, but its parent is not
  Ask("map " + id);

  // Class, translucency, input and shapes.
  EXPECT_FALSE(GetWindowClass(a).has_value());
  Ask("class " + id + " instance VisualStudioGlowWindow");
  EXPECT_EQ(GetWindowClass(a), "VisualStudioGlowWindow");
  // Longer than the 127 bytes a class name may have, so the answer must be cut to 127 and not
  // refused.
  const std::string longClass(200, 'k');
  Ask("class " + id + " i " + longClass);
  EXPECT_EQ(GetWindowClass(a), std::string(127, 'k'));
  EXPECT_FALSE(GetLayered(a)->layered);
  // The opacity is a 32-bit number of which the top byte becomes the alpha: 0x3F000000 gives 0x3F.
  Ask("prop32 " + id + " _NET_WM_WINDOW_OPACITY CARDINAL 0x3F000000");
  Layered layered = *GetLayered(a);
  EXPECT_TRUE(layered.layered && layered.alphaReadable);
  EXPECT_EQ(layered.alpha, 0x3F);
  Ask("prop32 " + id + " _NET_WM_WINDOW_OPACITY ATOM 0x40000000");  // wrong type: absent
  EXPECT_FALSE(GetLayered(a)->layered);
  EXPECT_FALSE(IsInputTransparent(a));
  // Without rectangles the input shape is empty, so the pointer passes through the window.
  Ask("shape " + id + " input");
  EXPECT_TRUE(IsInputTransparent(a));
  // No value means that the window was never shaped, which is not the same as the empty shape
  // tested further down.
  EXPECT_FALSE(GetWindowRegion(child).has_value());
  // The peer takes x, y, width and height, while Rect holds left, top, right and bottom:
  // 200,50,100,150 becomes {200, 50, 300, 200}.
  Ask("shape " + id + " bounding 0,0,300,50 0,50,100,150 200,50,100,150");
  std::optional<Region> shape = GetWindowRegion(a);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(*shape,
            Region(std::vector<Rect>{{0, 0, 300, 50}, {0, 50, 100, 200}, {200, 50, 300, 200}}));
  Ask("shape " + id + " bounding");
  ASSERT_TRUE(GetWindowRegion(a).has_value());
  // A shape without rectangles is still a shape: the query must return a region, and that region
  // must be empty.
  EXPECT_TRUE(GetWindowRegion(a)->IsEmpty());

  // Frame extents: left, right, top, bottom.
  EXPECT_FALSE(GetFrameBounds(a).has_value());
  Ask("prop32 " + id + " _GTK_FRAME_EXTENTS CARDINAL 10 20 5 15");
  // The extents are taken inwards from {30, 40, 330, 240}: left 30 + 10, top 40 + 5, right 330 -
  // 20, bottom 240 - 15.
  EXPECT_EQ(*GetFrameBounds(a), (Rect{40, 45, 310, 225}));
  // Extents wider than the window would put left at 1030 and right at -670; the answer must be an
  // empty rectangle, not an inverted one.
  Ask("prop32 " + id + " _GTK_FRAME_EXTENTS CARDINAL 1000 1000 1000 1000");
  EXPECT_TRUE(GetFrameBounds(a)->IsEmpty());

  // Desktops: on another one the window is cloaked; on all, never.
  EXPECT_EQ(GetCloaked(a), 0u);
  // Set first, since being cloaked is a comparison of the window's desktop with the current one.
  Ask("root32 _NET_CURRENT_DESKTOP CARDINAL 0");
  Ask("prop32 " + id + " _NET_WM_DESKTOP CARDINAL 1");
  EXPECT_EQ(GetCloaked(a), 2u);
  Ask("prop32 " + id + " _NET_WM_DESKTOP CARDINAL 0xFFFFFFFF");
  EXPECT_EQ(GetCloaked(a), 0u);
  Ask("prop32 " + id + " _NET_WM_DESKTOP CARDINAL 0");
  EXPECT_EQ(GetCloaked(a), 0u);
  EXPECT_EQ(GetCurrentDesktop(), 0u);
  EXPECT_TRUE(DesktopReceivesInput(0));
  EXPECT_FALSE(DesktopReceivesInput(1));
  EXPECT_TRUE(ClipsChildren(a));

  // The screen, the pointer and the owner.
  EXPECT_EQ(*GetVirtualScreen(), (Rect{0, 0, kScreenWidth, kScreenHeight}));
  Ask("raise " + id);
  Ask("shape " + id + " input 0,0,300,200");  // takes input again
  // Both shapes were emptied above; with either still empty the pointer would miss this window and
  // its child.
  Ask("shape " + id + " bounding 0,0,300,200");
  Ask("warp 40 52");
  EXPECT_EQ(*GetCursorPos(), (Point{40, 52}));
  // The point lies in both windows, as the child spans 37 to 87 and 49 to 109; the innermost one
  // is the answer.
  EXPECT_EQ(GetWindowUnderCursor(), child);
  EXPECT_EQ(GetWindowProcessId(a), static_cast<uint32_t>(peer->pid()));
  EXPECT_FALSE(IsOwnWindow(a));
  Ask("destroy " + id);
}

// Holds the batch query to the single ones field by field. `plain` has none of the optional
// properties and `dressed` has them all, so both the absent and the present form of each are
// compared.
TEST_F(WindowTest, FactsOfManyWindowsEqualTheSingleQueries) {
  WindowHandle plain = PeerWindow(10, 10, 40, 40);
  WindowHandle dressed = PeerWindow(60, 10, 80, 60);
  // Destroyed before the query but still asked for: it must keep its place in the result, marked
  // as not existing, without spoiling the other two.
  WindowHandle gone = PeerWindow(0, 0, 5, 5);
  const std::string id = std::to_string(dressed);
  Ask("prop32 " + id + " WM_STATE WM_STATE 3 0");
  Ask("prop32 " + id + " _NET_WM_WINDOW_OPACITY CARDINAL 0x40000000");
  Ask("class " + id + " i TaskListThumbnailWnd");
  Ask("root32 _NET_CURRENT_DESKTOP CARDINAL 0");
  Ask("prop32 " + id + " _NET_WM_DESKTOP CARDINAL 3");
  Ask("shape " + id + " bounding 0,0,10,10 20,20,5,5");
  Ask("shape " + id + " input");
  Ask("prop32 " + id + " _GTK_FRAME_EXTENTS CARDINAL 1 2 3 4");
  Ask("destroy " + std::to_string(gone));
  std::vector<WindowFacts> facts = GetWindowFacts({plain, dressed, gone});
  ASSERT_EQ(facts.size(), 3u);
  // Only the living windows: the single queries return nothing for `gone`, and the loop
  // dereferences several of them unchecked.
  for (const WindowFacts& f : {facts[0], facts[1]}) {
    SCOPED_TRACE(f.window);
    EXPECT_TRUE(f.exists);
    EXPECT_EQ(f.windowRect, *GetWindowRect(f.window));
    EXPECT_EQ(f.windowRect, PeerGeometry(f.window));
    EXPECT_EQ(f.clientRect, *GetClientRect(f.window));
    EXPECT_EQ(f.visible, IsWindowVisible(f.window));
    EXPECT_EQ(f.minimised, IsMinimised(f.window));
    Layered single = *GetLayered(f.window);
    EXPECT_EQ(f.layered.layered, single.layered);
    EXPECT_EQ(f.layered.alphaReadable, single.alphaReadable);
    EXPECT_EQ(f.layered.alpha, single.alpha);
    EXPECT_EQ(f.windowClass, GetWindowClass(f.window));
    EXPECT_EQ(f.cloaked, GetCloaked(f.window));
    EXPECT_EQ(f.inputTransparent, IsInputTransparent(f.window));
    EXPECT_EQ(f.region, GetWindowRegion(f.window));
    EXPECT_EQ(f.frameBounds, GetFrameBounds(f.window));
  }
  // Fixed values as well, because the comparisons above would also pass if both roads gave the
  // same wrong answer.
  EXPECT_TRUE(facts[1].minimised);
  EXPECT_EQ(facts[1].layered.alpha, 0x40);
  EXPECT_EQ(facts[1].windowClass, "TaskListThumbnailWnd");
  EXPECT_EQ(facts[1].cloaked, 2u);
  EXPECT_TRUE(facts[1].inputTransparent);
  // From {60, 10, 140, 70} with extents 1, 2, 3, 4: 60 + 1, 10 + 3, 140 - 2, 70 - 4.
  EXPECT_EQ(facts[1].frameBounds, (Rect{61, 13, 138, 66}));
  EXPECT_FALSE(facts[2].exists);
  EXPECT_EQ(facts[2].window, gone);
  for (WindowHandle w : {plain, dressed}) Ask("destroy " + std::to_string(w));
}

// The server answers a request for a dead window with an error; each query must turn that into its
// own form of nothing: false, 0, no value or an empty list.
TEST_F(WindowTest, AVanishedWindowFailsEveryQuery) {
  WindowHandle a = PeerWindow(0, 0, 10, 10);
  Ask("destroy " + std::to_string(a));
  EXPECT_FALSE(IsWindow(a));
  EXPECT_EQ(GetParent(a), 0u);
  EXPECT_EQ(GetTopLevel(a), 0u);
  EXPECT_FALSE(GetWindowRect(a).has_value());
  EXPECT_FALSE(IsWindowVisible(a));
  EXPECT_FALSE(GetLayered(a).has_value());
  EXPECT_FALSE(GetWindowRegion(a).has_value());
  EXPECT_TRUE(GetChildren(a).empty());
  EXPECT_TRUE(GetSiblingsAbove(a).empty());
  EXPECT_FALSE(GetWindowProcessId(a).has_value());
  // The connection is still good.
  EXPECT_TRUE(IsWindow(GetDesktopWindow()));
}

// What a hook heard, in order.
struct Heard {
  // Needed because Procedure() runs on the display's event thread while the test reads the list
  // from its own.
  std::mutex lock;
  std::vector<uint32_t> messages;
  // A plain function pointer can carry no object, so the word given to HookWindow holds the
  // address of the Heard, which must stay alive as long as a call can come.
  static void Procedure(WindowHandle, uint32_t message, uintptr_t word) {
    auto* self = reinterpret_cast<Heard*>(word);
    std::lock_guard<std::mutex> hold(self->lock);
    self->messages.push_back(message);
  }
  // Empties the list in the same locked step, so nothing is lost or counted twice between two
  // steps of a test.
  std::vector<uint32_t> Take() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<uint32_t> out;
    out.swap(messages);
    return out;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return messages.size();
  }
};

// The window is an App's because hooking needs one of this process, while the peer causes the
// changes from outside.
TEST_F(WindowTest, HooksHearTheExactMessagesInOrder) {
  App app;
  WindowHandle w = app.Create(10, 10, 100, 80, false);
  Heard heard;
  ASSERT_EQ(HookWindow(w, Heard::Procedure, reinterpret_cast<uintptr_t>(&heard)), kErrorSuccess);
  const std::string id = std::to_string(w);
  WindowHandle parent = PeerWindow(300, 300, 200, 200);
  // Each step depends on the state left by the one before. While unmapped, the window moves and
  // resizes without a paint. Once mapped, a reparent makes the server unmap it, move it under the
  // new parent and map it again, hence four messages; destroying it while mapped unmaps it first.
  struct Step {
    std::string command;
    std::vector<uint32_t> messages;
  } steps[] = {
      {"move " + id + " 20 30", {kHookWindowPosChanged}},
      {"resize " + id + " 120 90", {kHookWindowPosChanged}},
      {"map " + id, {kHookShowWindow, kHookPaint}},
      {"reparent " + id + " " + std::to_string(parent) + " 5 5",
       {kHookShowWindow, kHookWindowPosChanged, kHookShowWindow, kHookPaint}},
      {"destroy " + id, {kHookShowWindow, kHookDestroy}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    Ask(step.command);
    // Waits for at least the expected number and compares afterwards, so a surplus message shows
    // up in the comparison below.
    EXPECT_TRUE(Eventually([&] { return heard.Count() >= step.messages.size(); }));
    std::this_thread::sleep_for(30ms);  // nothing more follows
    EXPECT_EQ(heard.Take(), step.messages);
  }
  // The hook ended with the window.
  EXPECT_EQ(UnhookWindow(w), kErrorInvalidWindowHandle);
  Ask("destroy " + std::to_string(parent));
}

// The word is 0 here, which Procedure() would follow as a null pointer; that is fine only as long
// as the refused hook makes no call.
TEST_F(WindowTest, AWindowOfAnotherProcessIsRefused) {
  WindowHandle theirs = PeerWindow(0, 0, 10, 10);
  Heard heard;
  EXPECT_EQ(HookWindow(theirs, Heard::Procedure, 0), kErrorAccessDenied);
  EXPECT_EQ(CoverClientArea(theirs, 0x00FF00), kErrorAccessDenied);
  EXPECT_EQ(CoverRegion(theirs, Region(Rect{0, 0, 5, 5}), 0x00FF00), kErrorAccessDenied);
  // An id that names no window must give the other error: whether it exists is told apart from who
  // owns it.
  EXPECT_EQ(HookWindow(0x7FFFFFF, Heard::Procedure, 0), kErrorInvalidWindowHandle);
  // The refused hook left nothing behind to undo.
  EXPECT_EQ(UnhookWindow(theirs), kErrorInvalidWindowHandle);
  Ask("destroy " + std::to_string(theirs));
}

// One thread hooks and unhooks about every millisecond while the peer keeps the window moving, so
// messages meet the hook in either state.
TEST_F(WindowTest, UnhookingWhileMessagesFlowIsClean) {
  App app;
  WindowHandle w = app.Create(0, 0, 50, 50, true);
  Heard heard;
  std::atomic<bool> stop{false};
  std::thread hooker([&] {
    while (!stop) {
      EXPECT_EQ(HookWindow(w, Heard::Procedure, reinterpret_cast<uintptr_t>(&heard)),
                kErrorSuccess);
      std::this_thread::sleep_for(1ms);
      // The last act of each pass, so no hook is left once the thread is joined.
      EXPECT_EQ(UnhookWindow(w), kErrorSuccess);
    }
  });
  // i % 7 differs from one move to the next, also from 6 back to 0, so each request really moves
  // the window; a move to the same place would report nothing.
  for (int i = 0; i < 100; ++i)
    Ask("move " + std::to_string(w) + " " + std::to_string(i % 7) + " 3");
  stop = true;
  hooker.join();
  EXPECT_TRUE(IsWindow(w));
}

// Reads the pixels through the peer, so what counts is what stands on the screen. App paints red
// at each exposure, which shows whether the cover or the application is on top.
TEST_F(WindowTest, CoversShowOnlyTheKeyAndLetClicksThrough) {
  App app;
  WindowHandle w = app.Create(100, 100, 120, 80, true);
  // Keeps windows left by other tests from hiding the pixels read below.
  Ask("raise " + std::to_string(w));
  ASSERT_TRUE(Eventually([&] { return Pixel(150, 140) == "FF0000"; }));
  ASSERT_EQ(CoverClientArea(w, 0x00FF00), kErrorSuccess);
  EXPECT_TRUE(Eventually([&] { return Pixel(150, 140) == "00FF00"; }));
  EXPECT_TRUE(GetChildren(w).empty());  // the cover is in no list
  // An exposure (a peer window over it and away) and a resize: still the
  // key, over the whole new client area.
  WindowHandle over = PeerWindow(90, 90, 60, 60);
  Ask("destroy " + std::to_string(over));
  Ask("resize " + std::to_string(w) + " 200 150");
  // The point lies outside the old area, which ended at 220 and 180, and inside the new one, which
  // ends at 300 and 250; only a cover that grew with the window colours it.
  EXPECT_TRUE(Eventually([&] { return Pixel(280, 230) == "00FF00"; }));
  EXPECT_EQ(Pixel(150, 140), "00FF00");
  // A click still reaches the window.
  const int before = app.clicks();
  Ask("click 150 140");
  // Compared for equality, so a click delivered twice fails as well.
  EXPECT_TRUE(Eventually([&] { return app.clicks() == before + 1; }));
  // A shaped cover over part of it.
  ASSERT_EQ(CoverRegion(w, Region(Rect{0, 0, 20, 20}), 0x0000FF), kErrorSuccess);
  // The region is counted from the window's own corner: {0, 0, 20, 20} covers 100 to 120 on the
  // screen. The next point lies outside it and must keep the first cover's colour.
  EXPECT_TRUE(Eventually([&] { return Pixel(105, 105) == "0000FF"; }));
  EXPECT_EQ(Pixel(150, 140), "00FF00");
  // Recoloured in place.
  ASSERT_EQ(CoverClientArea(w, 0x123456), kErrorSuccess);
  EXPECT_TRUE(Eventually([&] { return Pixel(150, 140) == "123456"; }));
  // Uncovered and invalidated: the application's red comes back.
  ASSERT_EQ(Uncover(w), kErrorSuccess);
  // The application paints only when it gets an exposure, so this request is what brings the red
  // back reliably.
  ASSERT_EQ(Invalidate(w), kErrorSuccess);
  EXPECT_TRUE(
      Eventually([&] { return Pixel(150, 140) == "FF0000" && Pixel(105, 105) == "FF0000"; }));
}

// Two openers each get an event of their own, so one of them waiting cannot take the signal from
// the other.
TEST_F(WindowTest, ADesktopSwitchSetsEachOpenersEventOnce) {
  // Starts from a known desktop, so that the later 1 is a real change.
  Ask("root32 _NET_CURRENT_DESKTOP CARDINAL 0");
  std::shared_ptr<Event> first = OpenDesktopSwitchEvent();
  std::shared_ptr<Event> second = OpenDesktopSwitchEvent();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Gives the change above time to arrive, so that the two waits with a limit of 0 can clear it
  // from both events.
  std::this_thread::sleep_for(50ms);
  WaitForOne(first->handle(), 0);  // anything from before the opening
  WaitForOne(second->handle(), 0);
  Ask("root32 _NET_CURRENT_DESKTOP CARDINAL 1");
  for (const std::shared_ptr<Event>& event : {first, second}) {
    EXPECT_EQ(WaitForOne(event->handle(), 5000).status, WaitResult::Status::kSignaled);
    // The first wait consumed the signal; a second one within 50 ms would mean the switch was
    // reported twice.
    EXPECT_EQ(WaitForOne(event->handle(), 50).status, WaitResult::Status::kTimeout);
  }
  EXPECT_EQ(GetCurrentDesktop(), 1u);
  EXPECT_FALSE(DesktopReceivesInput(0));
  // Puts the root property back, since later tests share this server.
  Ask("root32 _NET_CURRENT_DESKTOP CARDINAL 0");
}

}  // namespace
}  // namespace kyx::platform
