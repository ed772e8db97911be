// Windows of the X display: what the overlay guest asks of a window, its
// ancestors and the windows above it, and of the desktop.
//
// Every function talks to the process's one connection to the display named
// by $DISPLAY, opened on the first call (platform/display.h). Without a
// display, and for a window that does not exist (or vanishes during the
// call), every query fails: false, 0, an empty list or no value. Any thread
// may call any function at any time; none waits for the event thread.
//
// Terms as the overlay uses them, on X:
//   - A window handle is the window's 32-bit X id; 0 is no window.
//   - The desktop window is the root. A top-level window is the root's child
//     on the way up from a window, or, under a reparenting window manager,
//     the window that carries ICCCM WM_STATE (its frame, the root's child,
//     gives its outer rectangle).
//   - Rectangles are in root (screen) coordinates; a window rectangle holds
//     the border, a client rectangle does not.
//   - Stacking: a parent's children are listed bottom to top by the server;
//     "above" means later in that list.
// The covers of platform/window_cover.h never appear in any list here.
#ifndef KYX_PLATFORM_WINDOW_H_
#define KYX_PLATFORM_WINDOW_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/region.h"
#include "platform/waitable.h"

namespace kyx::platform {

using WindowHandle = uint32_t;

// The value of a desktop that the display does not number (no
// _NET_CURRENT_DESKTOP on the root), and of a window shown on all desktops.
inline constexpr uint32_t kNoDesktop = 0xFFFFFFFFu;

// True when the display can be reached (the connection is open).
bool DisplayAvailable();

// Whether `window` exists (its attributes can be read).
bool IsWindow(WindowHandle window);

// The root window; 0 without a display.
WindowHandle GetDesktopWindow();

// The parent (the root for a top-level frame); 0 for the root itself or an
// unknown window.
WindowHandle GetParent(WindowHandle window);

// The top-level window of `window` (see above); `window` itself when it is
// one; 0 for the root or an unknown window.
WindowHandle GetTopLevel(WindowHandle window);

// The root's children, top of the stacking order first.
std::vector<WindowHandle> GetTopLevelWindows();

// The children of `window`, top first.
std::vector<WindowHandle> GetChildren(WindowHandle window);

// The siblings stacked above `window` in its parent's list, lowest first
// (from just above it to the top).
std::vector<WindowHandle> GetSiblingsAbove(WindowHandle window);

// The window rectangle (with its border) and the client rectangle (without
// it), on the screen.
std::optional<Rect> GetWindowRect(WindowHandle window);
std::optional<Rect> GetClientRect(WindowHandle window);

// Mapped and all its ancestors mapped (map state Viewable).
bool IsWindowVisible(WindowHandle window);

// Iconic in ICCCM WM_STATE, or _NET_WM_STATE holds _NET_WM_STATE_HIDDEN.
bool IsMinimised(WindowHandle window);

// The class part of WM_CLASS, at most 127 bytes; none without one.
std::optional<std::string> GetWindowClass(WindowHandle window);

// Translucency. `layered`: the window has _NET_WM_WINDOW_OPACITY (then
// `alphaReadable` and `alpha` is its top byte) or a 32-bit ARGB visual
// (then the alpha cannot be read).
struct Layered {
  bool layered = false;
  bool alphaReadable = false;
  uint8_t alpha = 255;
};
std::optional<Layered> GetLayered(WindowHandle window);

// Input passes through the window: its input shape is empty.
bool IsInputTransparent(WindowHandle window);

// The window's region: its bounding shape, relative to the window
// rectangle's top-left corner. No value when the window has no shape (it is
// its rectangle); an empty region when the shape is empty.
std::optional<Region> GetWindowRegion(WindowHandle window);

// The window rectangle less _GTK_FRAME_EXTENTS (the client-side shadow);
// none when the window has no such property.
std::optional<Rect> GetFrameBounds(WindowHandle window);

// 2 ("SHELL") when _NET_WM_DESKTOP puts the window on a desktop other than
// the current one (and not on all), else 0.
uint32_t GetCloaked(WindowHandle window);

// Always true on X: children are always clipped out of their parent.
bool ClipsChildren(WindowHandle window);

// The current desktop (_NET_CURRENT_DESKTOP), kNoDesktop when the display
// has none; and whether `desktop` is still the current one (kNoDesktop
// always is).
uint32_t GetCurrentDesktop();
bool DesktopReceivesInput(uint32_t desktop);

// A new auto-reset event, set by the event thread at each change of the
// current desktop; each caller gets its own. Null without a display.
std::shared_ptr<Event> OpenDesktopSwitchEvent();

// The root's rectangle.
std::optional<Rect> GetVirtualScreen();

// The pointer on the screen, and the deepest window under it (0 when only
// the root is).
struct Point {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
std::optional<Point> GetCursorPos();
WindowHandle GetWindowUnderCursor();

// Everything the queries above tell of one window, for many windows in one
// round trip: every request of every window goes out before the first reply
// is read. A window that does not exist (or vanishes meanwhile) has
// `exists` false and nothing else set.
struct WindowFacts {
  WindowHandle window = 0;
  bool exists = false;
  Rect windowRect;                         // GetWindowRect
  Rect clientRect;                         // GetClientRect
  bool visible = false;                    // IsWindowVisible
  bool minimised = false;                  // IsMinimised
  Layered layered;                         // GetLayered
  std::optional<std::string> windowClass;  // GetWindowClass
  uint32_t cloaked = 0;                    // GetCloaked
  bool inputTransparent = false;           // IsInputTransparent
  std::optional<Region> region;            // GetWindowRegion
  std::optional<Rect> frameBounds;         // GetFrameBounds
};
// `childrenOfRoot`: every window is a child of the root (GetTopLevelWindows),
// so positions come with the geometry and one request per window is saved.
std::vector<WindowFacts> GetWindowFacts(const std::vector<WindowHandle>& windows,
                                        bool childrenOfRoot = false);

// The process id of the client that created the window (X-Resource); none
// when the server cannot tell (a remote client) or the window is unknown.
std::optional<uint32_t> GetWindowProcessId(WindowHandle window);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_WINDOW_H_
