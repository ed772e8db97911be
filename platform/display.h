// The process's one connection to the X display of $DISPLAY, for the window
// layer inside platform/ (window.cc, window_hook.cc, window_cover.cc). Other
// folders use platform/window.h and never see X.
//
// The connection is opened on first use and kept for the life of the
// process; it serves every thread (XCB is thread-safe). One event thread
// reads the events our connection selected and hands each to the hook,
// cover and desktop parts; it starts with the first selection and ends when
// the server goes away.
#ifndef KYX_PLATFORM_DISPLAY_H_
#define KYX_PLATFORM_DISPLAY_H_

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kyx::platform::x11 {

struct Atoms {
  xcb_atom_t wmState;
  xcb_atom_t wmClass;
  xcb_atom_t netWmState;
  xcb_atom_t netWmStateHidden;
  xcb_atom_t netWmWindowOpacity;
  xcb_atom_t gtkFrameExtents;
  xcb_atom_t netWmDesktop;
  xcb_atom_t netCurrentDesktop;
};

struct Display {
  xcb_connection_t* connection;
  xcb_screen_t* screen;
  xcb_window_t root;
  Atoms atoms;
  bool shape;  // SHAPE extension present
  bool randr;  // RandR present
  uint8_t randrEventBase;
  bool resource;  // X-Resource 1.2 present (client ids)
};

// The display, or null when $DISPLAY cannot be reached (then never again).
const Display* GetDisplay();

// Adds and removes bits of the event mask our connection selects on
// `window` (counted per bit, so that hooks and covers may share a window),
// and starts the event thread. Returns false when the window is unknown.
bool SelectEvents(xcb_window_t window, uint32_t add, uint32_t remove);

// Reads one property (up to `longLength` 32-bit units); none when the
// window is gone. The reply is the caller's to free.
xcb_get_property_reply_t* GetProperty(xcb_window_t window, xcb_atom_t property,
                                      uint32_t longLength = 64);

// Called on the event thread for every event (implemented by the parts).
void HookOnEvent(const xcb_generic_event_t* event);
void CoverOnEvent(const xcb_generic_event_t* event);
void DesktopOnEvent(const xcb_generic_event_t* event);

// Whether `window` is one of our covers (they are left out of every list).
bool IsCover(xcb_window_t window);

}  // namespace kyx::platform::x11

#endif  // KYX_PLATFORM_DISPLAY_H_
