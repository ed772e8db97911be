// The window layer on an Xvfb of its own beside raw XCB: one walk over 200
// top-level windows of another client (geometry, attributes, properties)
// through the platform beside the same requests pipelined by hand; and the
// latency from another client's move to the hook call beside a bare
// xcb_wait_for_event loop.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/window.h"
#include "platform/window_hook.h"
#include "tests/support/xvfb_server.h"

namespace {

using kyx::platform::WindowHandle;

// Each of them costs the raw walk 12 requests, so one pass sends about 2,400.
constexpr int kWindows = 200;

// The 0 asks the server to create a missing atom, so the names get valid ids even on a fresh
// server without a window manager. Each call waits for its reply, which is acceptable in set-up
// code.
xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
  xcb_atom_t atom = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(r);
  return atom;
}

// The server, a client that owns the 200 windows, and their ids.
struct Scene {
  std::unique_ptr<kyx::testing::XvfbServer> server;
  // Must stay open while the benchmarks run: the server destroys this client's 200 windows when
  // the connection closes.
  xcb_connection_t* peer = nullptr;
  xcb_window_t root = 0;
  std::vector<xcb_window_t> windows;
  // Filled in the order of the names in GetScene and used by index: 0 to 5 are read from each
  // window, 6 from the root. Reordering the names means changing those uses.
  xcb_atom_t atoms[8] = {};
};

Scene& GetScene() {
  static Scene* scene = [] {
    auto* s = new Scene();
    std::string error;
    s->server = kyx::testing::XvfbServer::Start(1920, 1080, &error);
    if (s->server == nullptr) {
      fprintf(stderr, "x_window_bench: %s\n", error.c_str());
      exit(1);
    }
    setenv("DISPLAY", s->server->display().c_str(), 1);
    s->peer = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(s->peer)).data;
    s->root = screen->root;
    const char* names[] = {
        "WM_STATE",        "_NET_WM_STATE",      "_NET_WM_WINDOW_OPACITY", "WM_CLASS",
        "_NET_WM_DESKTOP", "_GTK_FRAME_EXTENTS", "_NET_CURRENT_DESKTOP",   "CARDINAL"};
    for (int i = 0; i < 8; ++i) s->atoms[i] = Intern(s->peer, names[i]);
    for (int i = 0; i < kWindows; ++i) {
      xcb_window_t w = xcb_generate_id(s->peer);
      // No two windows share a place: the last, number 199, lies at x = 1393 and y = 995, so
      // neither remainder wraps.
      xcb_create_window(s->peer, XCB_COPY_FROM_PARENT, w, s->root,
                        static_cast<int16_t>(i * 7 % 1800), static_cast<int16_t>(i * 5 % 1000), 100,
                        80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
      // The 12 bytes are "inst", a zero, "Window" and the literal's closing zero, since WM_CLASS
      // holds two strings that each end in a zero.
      xcb_change_property(s->peer, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          12, "inst\0Window");
      // Gives 67 of the 200 windows an opacity, so the walk meets the property both present and
      // absent.
      if (i % 3 == 0) {
        const uint32_t opacity = 0x80000000u;
        xcb_change_property(s->peer, XCB_PROP_MODE_REPLACE, w, s->atoms[2], XCB_ATOM_CARDINAL, 32,
                            1, &opacity);
      }
      xcb_map_window(s->peer, w);
      s->windows.push_back(w);
    }
    // A round trip, so the windows and their properties are in place before anything is timed.
    free(xcb_get_input_focus_reply(s->peer, xcb_get_input_focus(s->peer), nullptr));
    return s;
  }();
  return *scene;
}

void BM_WalkTopLevels_Platform(benchmark::State& state) {
  // Comes first because it sets DISPLAY, on which the platform's connection depends.
  GetScene();
  for (auto _ : state) {
    std::vector<WindowHandle> top = kyx::platform::GetTopLevelWindows();
    std::vector<kyx::platform::WindowFacts> facts = kyx::platform::GetWindowFacts(top);
    benchmark::DoNotOptimize(facts.data());
  }
}
BENCHMARK(BM_WalkTopLevels_Platform)->Unit(benchmark::kMicrosecond);

void BM_WalkTopLevels_RawXcb(benchmark::State& state) {
  Scene& s = GetScene();
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  for (auto _ : state) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, s.root), nullptr);
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int n = xcb_query_tree_children_length(tree);
    std::vector<unsigned int> sequences;
    // Twelve requests for each window: three for attributes, geometry and position, six properties
    // and three about its shape.
    sequences.reserve(static_cast<size_t>(n) * 12);
    // Belongs to the root, so it is asked once for each walk and not for each window.
    xcb_get_property_cookie_t current =
        xcb_get_property(c, 0, s.root, s.atoms[6], XCB_GET_PROPERTY_TYPE_ANY, 0, 1);
    for (int i = 0; i < n; ++i) {
      const xcb_window_t w = children[i];
      // Keeping only the sequence number lets cookies of different types share one list;
      // xcb_wait_for_reply needs no more than that.
      sequences.push_back(xcb_get_window_attributes(c, w).sequence);
      sequences.push_back(xcb_get_geometry(c, w).sequence);
      sequences.push_back(xcb_translate_coordinates(c, w, s.root, 0, 0).sequence);
      const xcb_atom_t props[] = {s.atoms[0], s.atoms[1], s.atoms[2],
                                  s.atoms[3], s.atoms[4], s.atoms[5]};
      // Counted in units of four bytes, as the protocol does: 1024 allows up to 4,096 bytes of
      // property data.
      const uint32_t lengths[] = {2, 32, 1, 1024, 1, 4};
      for (int p = 0; p < 6; ++p) {
        sequences.push_back(
            xcb_get_property(c, 0, w, props[p], XCB_GET_PROPERTY_TYPE_ANY, 0, lengths[p]).sequence);
      }
      sequences.push_back(xcb_shape_query_extents(c, w).sequence);
      sequences.push_back(xcb_shape_get_rectangles(c, w, XCB_SHAPE_SK_BOUNDING).sequence);
      sequences.push_back(xcb_shape_get_rectangles(c, w, XCB_SHAPE_SK_INPUT).sequence);
    }
    // Waiting starts only after all requests have been issued, so the walk does not pay a round
    // trip for each one.
    free(xcb_get_property_reply(c, current, nullptr));
    for (unsigned int sequence : sequences) {
      // Receives the error in place of a reply if a request fails; one of the two pointers is then
      // null, which free accepts.
      xcb_generic_error_t* error = nullptr;
      free(xcb_wait_for_reply(c, sequence, &error));
      free(error);
    }
    free(tree);
  }
  xcb_disconnect(c);
}
BENCHMARK(BM_WalkTopLevels_RawXcb)->Unit(benchmark::kMicrosecond);

// Atomic because the hook runs on another thread: the benchmark's own thread does nothing but spin
// on this value.
std::atomic<int> gMoves{0};
void CountMove(WindowHandle, uint32_t message, uintptr_t) {
  if (message == kyx::platform::kHookWindowPosChanged) gMoves.fetch_add(1);
}

void BM_MoveToHook_Platform(benchmark::State& state) {
  Scene& s = GetScene();
  const xcb_window_t w = s.windows[0];
  if (kyx::platform::HookWindow(w, CountMove, 0) != kyx::platform::kErrorSuccess) {
    state.SkipWithError("the window could not be hooked");
    return;
  }
  static int16_t x = 0;  // across runs: every move must change the position
  for (auto _ : state) {
    // Read before the move is sent; a hook call that came in before the reading would be counted
    // as old, and the loop below would not end.
    const int before = gMoves.load();
    // Switches x between 1 and 0. The window starts at x = 0, so even the first move, to 1, is a
    // real change; a move to the same place would bring no notification.
    const uint32_t position[] = {static_cast<uint32_t>(x ^= 1)};
    xcb_configure_window(s.peer, w, XCB_CONFIG_WINDOW_X, position);
    // Without the flush the request could stay in XCB's buffer while the loop below waits for its
    // effect.
    xcb_flush(s.peer);
    // Spins instead of sleeping, so the time for waking this thread does not enter the latency.
    while (gMoves.load() == before) {
    }
  }
  kyx::platform::UnhookWindow(w);
}
BENCHMARK(BM_MoveToHook_Platform)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MoveToEvent_RawXcb(benchmark::State& state) {
  Scene& s = GetScene();
  // Another window than the one hooked above. It starts at x = 7, so its first move, to 1, changes
  // the position as well.
  const xcb_window_t w = s.windows[1];
  // A second client, so that the event crosses from one connection to another as in the hook
  // benchmark. Event masks are kept for each client, so this selection leaves others alone.
  xcb_connection_t* listener = xcb_connect(nullptr, nullptr);
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(listener, w, XCB_CW_EVENT_MASK, &mask);
  // Makes sure the server has the event mask before the first move; otherwise that move could go
  // unreported and the wait would not end.
  free(xcb_get_input_focus_reply(listener, xcb_get_input_focus(listener), nullptr));
  static int16_t x = 0;  // across runs: every move must change the position
  for (auto _ : state) {
    const uint32_t position[] = {static_cast<uint32_t>(x ^= 1)};
    xcb_configure_window(s.peer, w, XCB_CONFIG_WINDOW_X, position);
    xcb_flush(s.peer);
    // The mask also brings other structure events, such as mapping, so the loop reads on until the
    // move arrives.
    for (;;) {
      xcb_generic_event_t* event = xcb_wait_for_event(listener);
      // The top bit of response_type marks events sent by another client with SendEvent; masking
      // it off leaves the type. A null event means the connection has failed, and the loop ends
      // then as well.
      const bool moved = event != nullptr && (event->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY;
      free(event);
      if (moved || event == nullptr) break;
    }
  }
  xcb_disconnect(listener);
}
BENCHMARK(BM_MoveToEvent_RawXcb)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
