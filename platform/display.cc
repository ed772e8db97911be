/*
 * Opens the X connection once, looks up the atoms and extensions the window code needs, and passes
 * incoming events to the hook, cover and desktop handlers. Callers reach everything through
 * GetDisplay, whose first call does the opening while other threads wait. SelectEvents merges the
 * wishes of several users of a window into the single event mask X keeps per client, and its first
 * use starts the event thread. The display fields are written only during opening and read without
 * a lock afterwards; the mask counts and the thread flag are guarded by the state's mutex.
 */
#include "platform/display.h"

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shape.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace kyx::platform::x11 {

namespace {

// Lives for the whole process. When opening fails, available stays false and opened is still used
// up, so no later call tries again.
struct State {
  std::once_flag opened;
  Display display{};
  bool available = false;
  std::mutex lock;                                        // masks and the event thread's start
  std::map<xcb_window_t, std::map<uint32_t, int>> masks;  // bit -> users
  bool eventThreadStarted = false;
};

State& GetState() {
  // Never destroyed: the event thread and other threads may use it during
  // exit.
  static State* state = new State();
  return *state;
}

// Runs once, under call_once. available is set last, so an early return leaves the display
// reported as absent.
void Open(State& s) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // XCB reports a failed connection through an error state on a non-null object, which still has
  // to be disconnected to free it.
  if (c == nullptr || xcb_connection_has_error(c) != 0) {
    if (c != nullptr) xcb_disconnect(c);
    return;
  }
  Display& d = s.display;
  d.connection = c;
  d.screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  d.root = d.screen->root;
  // Every request first, then every reply.
  const char* names[] = {"WM_STATE",
                         "WM_CLASS",
                         "_NET_WM_STATE",
                         "_NET_WM_STATE_HIDDEN",
                         "_NET_WM_WINDOW_OPACITY",
                         "_GTK_FRAME_EXTENTS",
                         "_NET_WM_DESKTOP",
                         "_NET_CURRENT_DESKTOP"};
  xcb_intern_atom_cookie_t cookies[8];
  for (int i = 0; i < 8; ++i) {
    cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
  }
  xcb_prefetch_extension_data(c, &xcb_shape_id);
  xcb_prefetch_extension_data(c, &xcb_randr_id);
  xcb_prefetch_extension_data(c, &xcb_res_id);
  // Must list its targets in the same order as names, because index i ties name, cookie and target
  // together: "WM_CLASS" at 1 fills wmClass. A new atom also needs the three counts of 8 raised.
  xcb_atom_t* atoms[] = {&d.atoms.wmState,
                         &d.atoms.wmClass,
                         &d.atoms.netWmState,
                         &d.atoms.netWmStateHidden,
                         &d.atoms.netWmWindowOpacity,
                         &d.atoms.gtkFrameExtents,
                         &d.atoms.netWmDesktop,
                         &d.atoms.netCurrentDesktop};
  for (int i = 0; i < 8; ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
    *atoms[i] = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
  }
  // Extension data belongs to the connection's cache and must not be freed, unlike the version
  // replies below.
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
  d.shape = shape != nullptr && shape->present;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  d.randr = randr != nullptr && randr->present;
  // The server assigns extension event numbers at run time, so the base must be kept to recognise
  // RandR events.
  d.randrEventBase = d.randr ? randr->first_event : 0;
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  d.resource = false;
  if (res != nullptr && res->present) {
    xcb_res_query_version_reply_t* version =
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr);
    // Accepts 1.2 and above: 1.1 fails, 1.2 passes, and 2.0 passes through the major number alone.
    d.resource = version != nullptr && (version->server_major > 1 ||
                                        (version->server_major == 1 && version->server_minor >= 2));
    free(version);
  }
  if (d.shape) {
    free(xcb_shape_query_version_reply(c, xcb_shape_query_version(c), nullptr));
  }
  if (d.randr) {
    free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 2), nullptr));
  }
  s.available = true;
}

// Owns each event and frees it after the handlers return, so they must copy what they want to
// keep. A null event means that the connection has failed, which ends the loop.
void EventLoop(xcb_connection_t* c) {
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    // The top bit marks events sent by another client and is masked off. Type 0 is an error.
    if ((event->response_type & 0x7F) != 0) {  // errors of checked-free requests are dropped
      HookOnEvent(event);
      CoverOnEvent(event);
      DesktopOnEvent(event);
    }
    free(event);
  }
  // The server went away: nothing more will come.
}

// With s.lock held.
void StartEventThread(State& s) {
  if (s.eventThreadStarted) return;
  s.eventThreadStarted = true;
  const Display& d = s.display;
  // The root's property changes (the current desktop) and screen changes
  // go to the same thread.
  const uint32_t rootMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // This replaces our whole mask on the root. It runs before the first mask is counted and sent,
  // so no earlier selection is lost.
  xcb_change_window_attributes(d.connection, d.root, XCB_CW_EVENT_MASK, &rootMask);
  if (d.randr) {
    xcb_randr_select_input(d.connection, d.root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
  }
  // Unchecked requests wait in XCB's output buffer until it is flushed.
  xcb_flush(d.connection);
  std::thread(EventLoop, d.connection).detach();
}

}  // namespace

const Display* GetDisplay() {
  State& s = GetState();
  std::call_once(s.opened, [&] { Open(s); });
  return s.available ? &s.display : nullptr;
}

// Keeps a count per bit and sends the union. If two users each add a bit, its count is 2, and the
// first removal leaves it selected. Removing a bit nobody holds does nothing.
bool SelectEvents(xcb_window_t window, uint32_t add, uint32_t remove) {
  const Display* d = GetDisplay();
  if (d == nullptr) return false;
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.lock);
  StartEventThread(s);
  std::map<uint32_t, int>& users = s.masks[window];
  // Shifting the highest bit out gives 0, which ends the loop after all 32 bits. A bit in both add
  // and remove is raised, then lowered, and keeps its count.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((add & bit) != 0) ++users[bit];
    if ((remove & bit) != 0) {
      auto it = users.find(bit);
      if (it != users.end() && --it->second == 0) users.erase(it);
    }
  }
  uint32_t mask = 0;
  for (const auto& [bit, count] : users) mask |= bit;
  // StartEventThread selected this bit without counting it, so it is put back here, or a change to
  // the root's mask would switch it off.
  if (window == d->root) mask |= XCB_EVENT_MASK_PROPERTY_CHANGE;
  // users refers into the erased entry and must not be touched after this; the mask is already
  // computed. An empty mask is still sent, to clear the selection on the server.
  if (users.empty()) s.masks.erase(window);
  xcb_void_cookie_t cookie =
      xcb_change_window_attributes_checked(d->connection, window, XCB_CW_EVENT_MASK, &mask);
  // Waits for the server's verdict while holding the lock, so mask changes reach the server in the
  // order they were counted. On an error the window's counts are dropped for all its users.
  xcb_generic_error_t* error = xcb_request_check(d->connection, cookie);
  if (error != nullptr) {
    free(error);
    s.masks.erase(window);
    return false;
  }
  return true;
}

xcb_get_property_reply_t* GetProperty(xcb_window_t window, xcb_atom_t property,
                                      uint32_t longLength) {
  const Display* d = GetDisplay();
  if (d == nullptr || property == XCB_ATOM_NONE) return nullptr;
  // Waits for a full round trip. Passing null for the error makes XCB discard it, so a failed
  // request shows only as a null reply.
  return xcb_get_property_reply(d->connection,
                                xcb_get_property(d->connection, 0, window, property,
                                                 XCB_GET_PROPERTY_TYPE_ANY, 0, longLength),
                                nullptr);
}

}  // namespace kyx::platform::x11
