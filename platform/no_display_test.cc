// Run with DISPLAY empty: every window call fails as for an unknown window.
#include <gtest/gtest.h>

#include "platform/window.h"
#include "platform/window_cover.h"
#include "platform/window_hook.h"

namespace kyx::platform {
namespace {

// An empty but real procedure for HookWindow, so the error expected from that call concerns the
// window and not a missing callback.
void Procedure(WindowHandle, uint32_t, uintptr_t) {}

// DISPLAY has to be empty before the program starts, because the test only checks for that and
// does not set it. Queries are expected to give zero, an empty list or no value, while calls that
// would change a window return kErrorInvalidWindowHandle.
TEST(NoDisplayTest, EveryCallFailsAsForAnUnknownWindow) {
  EXPECT_FALSE(DisplayAvailable());
  EXPECT_EQ(GetDesktopWindow(), 0u);
  EXPECT_FALSE(IsWindow(1));
  EXPECT_EQ(GetParent(1), 0u);
  EXPECT_EQ(GetTopLevel(1), 0u);
  EXPECT_TRUE(GetTopLevelWindows().empty());
  EXPECT_TRUE(GetChildren(1).empty());
  EXPECT_TRUE(GetSiblingsAbove(1).empty());
  EXPECT_FALSE(GetWindowRect(1).has_value());
  EXPECT_FALSE(GetClientRect(1).has_value());
  EXPECT_FALSE(IsWindowVisible(1));
  EXPECT_FALSE(IsMinimised(1));
  EXPECT_FALSE(GetWindowClass(1).has_value());
  EXPECT_FALSE(GetLayered(1).has_value());
  EXPECT_FALSE(GetWindowRegion(1).has_value());
  EXPECT_FALSE(GetFrameBounds(1).has_value());
  EXPECT_EQ(GetCloaked(1), 0u);
  EXPECT_EQ(GetCurrentDesktop(), kNoDesktop);
  // Callers get a null event here, so they must check it before waiting on it.
  EXPECT_EQ(OpenDesktopSwitchEvent(), nullptr);
  EXPECT_FALSE(GetVirtualScreen().has_value());
  EXPECT_FALSE(GetCursorPos().has_value());
  EXPECT_EQ(GetWindowUnderCursor(), 0u);
  EXPECT_FALSE(GetWindowProcessId(1).has_value());
  EXPECT_EQ(HookWindow(1, Procedure, 0), kErrorInvalidWindowHandle);
  EXPECT_EQ(UnhookWindow(1), kErrorInvalidWindowHandle);
  EXPECT_EQ(CoverClientArea(1, 0xFF0000), kErrorInvalidWindowHandle);
  // The region covers one pixel, so an empty region cannot be the reason for the error.
  EXPECT_EQ(CoverRegion(1, Region(Rect{0, 0, 1, 1}), 0xFF0000), kErrorInvalidWindowHandle);
  EXPECT_EQ(Uncover(1), kErrorInvalidWindowHandle);
  EXPECT_EQ(Invalidate(1), kErrorInvalidWindowHandle);
}

}  // namespace
}  // namespace kyx::platform
