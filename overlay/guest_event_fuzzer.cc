// Fuzzes the guest's handling of the client's events: a sequence of records
// (each decoded from 8 input bytes into a small space of ids, windows and
// values) goes to KYXOverlayGuest::ProcessEvent of a guest with two
// registered windows of this process, on an Xvfb the fuzzer starts itself
// (the guest has no message manager: every send it tries is refused). At the
// end both windows are unregistered, which must leave no cover on either,
// and registered again for the next input.
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "overlay/guest.h"
#include "tests/support/xvfb_server.h"

namespace {

using namespace kyx;

const uint32_t kIds[] = {101, 102, 103, 104, 301, 302, 999};

struct World {
  std::unique_ptr<testing::XvfbServer> server;
  xcb_connection_t* c = nullptr;
  uint32_t top = 0;
  uint32_t windows[2] = {0, 0};
  KYXOverlayGuest* guest = nullptr;

  ~World() {
    if (c != nullptr) xcb_disconnect(c);
    server.reset();
  }

  uint32_t Create(uint32_t parent, int x, int y, int w, int h) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    uint32_t id = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, parent != 0 ? parent : screen->root,
                      static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, id);
    return id;
  }

  int Children(uint32_t window) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (tree == nullptr) return -1;
    int n = xcb_query_tree_children_length(tree);
    free(tree);
    return n;
  }
};

World& GetWorld() {
  static World world;
  static const bool started = [] {
    std::string error;
    world.server = testing::XvfbServer::Start(800, 600, &error);
    if (world.server == nullptr) std::abort();
    setenv("DISPLAY", world.server->display().c_str(), 1);
    world.c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(world.c)) std::abort();
    world.top = world.Create(0, 50, 50, 400, 300);
    world.windows[0] = world.Create(world.top, 10, 10, 100, 100);
    world.windows[1] = world.Create(world.top, 150, 10, 100, 100);
    free(xcb_get_input_focus_reply(world.c, xcb_get_input_focus(world.c), nullptr));
    KYXOverlayGuestSink sink{};
    sink.version = KYX_OVERLAY_GUEST_SINK_V1;
    sink.OnUserMsg = [](void*, uint32_t, const uint8_t*, uint32_t length) {
      if (length > 1024) std::abort();
    };
    world.guest = new KYXOverlayGuest(sink, nullptr);
    std::lock_guard<QXMutex> hold(KYXOverlayGuestMutex());
    KYXOverlayGuestInstance() = world.guest;
    return true;
  }();
  (void)started;
  return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = GetWorld();
  {
    std::lock_guard<QXMutex> hold(KYXOverlayGuestMutex());
    for (uint32_t window : w.windows) {
      if (!w.guest->RegisterWindow(window, 0)) std::abort();
    }
  }
  for (size_t at = 0; at + 8 <= size; at += 8) {
    const uint8_t* p = data + at;
    KYXOverlayEvent e;
    std::memset(&e, 0, sizeof(e));
    e.eventId = kIds[p[0] % (sizeof(kIds) / sizeof(kIds[0]))];
    const uint32_t pick = p[1] % 4;
    e.windowId = pick < 2 ? w.windows[pick] : pick == 2 ? 0x12345u : 0;
    std::memcpy(&e.args.first, p + 4, 4);
    e.args.second = p[2] & 3u;
    if (e.eventId == KYX_OVERLAY_GUEST_USER_MSG) e.msg.length = p[3] * 4u;
    if ((p[0] & 0x80) != 0) {
      // The application's side: enabling or disabling a ready window.
      std::lock_guard<QXMutex> hold(KYXOverlayGuestMutex());
      if (OverlayWindow* r = w.guest->Find(e.windowId); r != nullptr && r->ready) {
        w.guest->SetWindowEnabled(r, 0, (p[3] & 1) != 0, false);
      }
      continue;
    }
    KYXOverlayGuest::ProcessEvent(0, &e);
  }
  {
    std::lock_guard<QXMutex> hold(KYXOverlayGuestMutex());
    for (uint32_t window : w.windows) w.guest->UnregisterWindow(window);
    if (!w.guest->windows.empty()) std::abort();
  }
  // Nothing of the guest is left on either window.
  for (uint32_t window : w.windows) {
    if (w.Children(window) != 0) std::abort();
  }
  return 0;
}
