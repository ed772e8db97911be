// One immediate visible-region computation for a window under 10, 50 and
// 200 top-level windows of another client (none covering it whole), beside
// the same region from one pipelined XCB fetch of those windows plus pixman
// subtractions, on an Xvfb of its own.

#include <benchmark/benchmark.h>
#include <pixman.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "overlay/visible_region.h"
#include "tests/support/xvfb_server.h"

namespace {

using kyx::platform::WindowHandle;

// The least the helper needs from an owner: the window is its own top-level window, and no desktop
// is named.
struct Owner : kyx::VisibleRegionOwner {
  WindowHandle window = 0;
  WindowHandle GetWindow() const override { return window; }
  WindowHandle GetTopLevelWindow() const override { return window; }
  std::optional<uint32_t> GetDesktop() const override { return std::nullopt; }
};

// The connection stays open for the whole process, because the X server destroys a client's
// windows when its connection closes.
struct Scene {
  std::unique_ptr<kyx::testing::XvfbServer> server;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  Owner owner;
  std::vector<xcb_window_t> above;
};

Scene& GetScene() {
  static Scene* scene = [] {
    auto* s = new Scene();
    std::string error;
    s->server = kyx::testing::XvfbServer::Start(1920, 1080, &error);
    if (s->server == nullptr) {
      fprintf(stderr, "visible_region_bench: %s\n", error.c_str());
      exit(1);
    }
    // Has to come before the first xcb_connect(nullptr, ...), which takes the display from this
    // variable; the code under test then finds the same server.
    setenv("DISPLAY", s->server->display().c_str(), 1);
    s->c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(s->c)).data;
    s->root = screen->root;
    s->owner.window = xcb_generate_id(s->c);
    // Covers x from 100 to 1700 and y from 100 to 1000 on the root, far more than one of the 120
    // by 90 windows can hide.
    xcb_create_window(s->c, XCB_COPY_FROM_PARENT, s->owner.window, s->root, 100, 100, 1600, 900, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(s->c, s->owner.window);
    // Asking for the input focus is a cheap round trip: the server handles a client's requests in
    // order, so once the reply is here the window exists and is mapped.
    free(xcb_get_input_focus_reply(s->c, xcb_get_input_focus(s->c), nullptr));
    return s;
  }();
  return *scene;
}

// Exactly `n` small windows above the registered one.
void SetWindowsAbove(Scene& s, size_t n) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(s.c)).data;
  // Removes the newest windows first, so the ones left are always numbers 0 to n - 1 and a given n
  // yields the same scene in both benchmarks.
  while (s.above.size() > n) {
    xcb_destroy_window(s.c, s.above.back());
    s.above.pop_back();
  }
  while (s.above.size() < n) {
    // The index alone decides the place. Number 0 sits at (80, 80); number 50 at x = 80 + 1850 %
    // 1700 = 230 and y = 80 + 1150 % 900 = 330. New windows go on top of their siblings, hence
    // above the owner.
    const size_t i = s.above.size();
    xcb_window_t w = xcb_generate_id(s.c);
    xcb_create_window(s.c, XCB_COPY_FROM_PARENT, w, s.root,
                      static_cast<int16_t>(80 + i * 37 % 1700),
                      static_cast<int16_t>(80 + i * 23 % 900), 120, 90, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(s.c, w);
    s.above.push_back(w);
  }
  // Waits until the server has handled the changes, so that none of that work falls into the timed
  // loop.
  free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
}

void BM_VisibleRegion_Helper(benchmark::State& state) {
  Scene& s = GetScene();
  SetWindowsAbove(s, static_cast<size_t>(state.range(0)));
  // Built once outside the loop, so the timing covers the computation and not the helper's
  // construction.
  kyx::VisibleRegionHelper helper(&s.owner);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        helper.GenerateVisibleRegion(kyx::VisibleRegionHelper::kModeImmediate));
  }
}
BENCHMARK(BM_VisibleRegion_Helper)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// The anchor: the tree, then the geometry, position and map state of every
// window above in one pipelined batch, then pixman.
void BM_VisibleRegion_XcbPixman(benchmark::State& state) {
  Scene& s = GetScene();
  SetWindowsAbove(s, static_cast<size_t>(state.range(0)));
  // A connection separate from the one that owns the windows, so that they belong to another
  // client here too.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  for (auto _ : state) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, s.root), nullptr);
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int n = xcb_query_tree_children_length(tree);
    std::vector<xcb_get_geometry_cookie_t> geometry;
    std::vector<xcb_translate_coordinates_cookie_t> origin;
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    xcb_get_geometry_cookie_t own = xcb_get_geometry(c, s.owner.window);
    xcb_translate_coordinates_cookie_t ownOrigin =
        xcb_translate_coordinates(c, s.owner.window, s.root, 0, 0);
    // The tree lists children from bottom to top, so going down from the last one until the owner
    // visits just the windows above it. Only cookies are gathered here; 200 windows make 600
    // requests without waiting for a reply.
    for (int i = n - 1; i >= 0 && children[i] != s.owner.window; --i) {
      geometry.push_back(xcb_get_geometry(c, children[i]));
      origin.push_back(xcb_translate_coordinates(c, children[i], s.root, 0, 0));
      attributes.push_back(xcb_get_window_attributes(c, children[i]));
    }
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, own, nullptr);
    xcb_translate_coordinates_reply_t* o = xcb_translate_coordinates_reply(c, ownOrigin, nullptr);
    pixman_region32_t region;
    // Geometry gives a position relative to the parent, so the place on the root comes from
    // translating the window's own (0, 0); only width and height are taken from the geometry.
    pixman_region32_init_rect(&region, o->dst_x, o->dst_y, g->width, g->height);
    free(g);
    free(o);
    for (size_t i = 0; i < geometry.size(); ++i) {
      xcb_get_geometry_reply_t* wg = xcb_get_geometry_reply(c, geometry[i], nullptr);
      xcb_translate_coordinates_reply_t* wo =
          xcb_translate_coordinates_reply(c, origin[i], nullptr);
      xcb_get_window_attributes_reply_t* wa =
          xcb_get_window_attributes_reply(c, attributes[i], nullptr);
      // A reply is null if its request failed, for instance because the window has gone. Such
      // windows hide nothing, and neither do those that are not viewable.
      if (wg != nullptr && wo != nullptr && wa != nullptr &&
          wa->map_state == XCB_MAP_STATE_VIEWABLE) {
        pixman_region32_t cover;
        pixman_region32_init_rect(&cover, wo->dst_x, wo->dst_y, wg->width, wg->height);
        // Pixman allows the destination to be one of the sources, so the region shrinks in place.
        pixman_region32_subtract(&region, &region, &cover);
        pixman_region32_fini(&cover);
      }
      // Freed on both paths; free accepts the null of a failed request.
      free(wg);
      free(wo);
      free(wa);
    }
    benchmark::DoNotOptimize(pixman_region32_n_rects(&region));
    pixman_region32_fini(&region);
    free(tree);
  }
  xcb_disconnect(c);
}
BENCHMARK(BM_VisibleRegion_XcbPixman)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
