// A screen that changes size: Xephyr inside an Xvfb of this test, resized
// through RandR by the python3-xlib peer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/window.h"
#include "platform/window_hook.h"
#include "tests/support/xvfb_server.h"

namespace kyx::platform {
namespace {

using namespace std::chrono_literals;

std::atomic<int> gDisplayChanges{0};

void Procedure(WindowHandle, uint32_t message, uintptr_t) {
  if (message == kHookDisplayChange) ++gDisplayChanges;
}

TEST(ScreenChangeTest, AResizedScreenBringsTheDisplayChangeAndANewVirtualScreen) {
  std::string error;
  auto host = testing::XvfbServer::Start(1024, 768, &error);
  ASSERT_NE(host, nullptr) << error;
  auto nested = testing::XvfbServer::StartNested(host->display(), 800, 600, &error);
  ASSERT_NE(nested, nullptr) << error;
  setenv("DISPLAY", nested->display().c_str(), 1);
  auto peer = testing::XPeer::Start(KYX_PYTHON3, KYX_X_PEER, &error);
  ASSERT_NE(peer, nullptr) << error;
  ASSERT_TRUE(DisplayAvailable());
  EXPECT_EQ(*GetVirtualScreen(), (Rect{0, 0, 800, 600}));

  // A window of this process, hooked.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 50, 50, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  // A round trip: the window exists before another connection asks.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  ASSERT_EQ(HookWindow(w, Procedure, 0), kErrorSuccess);

  EXPECT_EQ(peer->Ask("screensize 640 480"), "ok");
  auto end = std::chrono::steady_clock::now() + 10s;
  while (gDisplayChanges.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(gDisplayChanges.load(), 1);
  EXPECT_EQ(*GetVirtualScreen(), (Rect{0, 0, 640, 480}));
  UnhookWindow(w);
  xcb_disconnect(c);
}

}  // namespace
}  // namespace kyx::platform
