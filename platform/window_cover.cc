/*
 * Lays plain child windows over windows of this process and looks after their colour, shape and
 * size. CoverClientArea and CoverRegion first pass Check, then look the window up in one shared
 * table, and either recolour the cover found there or have MakeCover create one and record it.
 * Making a cover also asks for the window's structure events, from which CoverOnEvent resizes the
 * covers and drops the entry once the window is destroyed. IsCover answers from the same table.
 */
#include "platform/window_cover.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/display.h"
#include "platform/window_hook.h"

namespace kyx::platform {

namespace {

using x11::Display;
using x11::GetDisplay;

// Zero in a slot means that cover does not exist; either can be there without the other.
struct Covers {
  xcb_window_t area = 0;    // the client area's cover
  xcb_window_t shaped = 0;  // the region's cover
};

// Keyed by the covered window, not by the cover. The lock guards both containers, and a cover id
// stored in a slot also goes into ids, so whoever clears a slot has to erase the id too.
struct CoverTable {
  std::mutex lock;
  std::map<WindowHandle, Covers> windows;
  std::set<xcb_window_t> ids;  // every cover, for the lists' filter
};

// Allocated once and never freed, so threads still running while the process exits can go on using
// the table and its lock.
CoverTable& Table() {
  static CoverTable* table = new CoverTable();
  return *table;
}

// X carries positions as signed 16-bit numbers. Clamping keeps a far coordinate on its own side,
// where a plain cast would wrap 40000 to -25536.
int16_t Clamp16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}
// The server refuses a zero width or height, hence the floor: 0 gives 1, and 70000 gives 65535.
uint16_t ClampSize(int64_t v) {
  return static_cast<uint16_t>(std::clamp<int64_t>(v, 1, UINT16_MAX));
}

// A new input-transparent child over the window's inside, `pixel` as
// background, mapped on top of its siblings.
xcb_window_t MakeCover(const Display* d, WindowHandle window, uint32_t rgb) {
  xcb_get_geometry_reply_t* g =
      xcb_get_geometry_reply(d->connection, xcb_get_geometry(d->connection, window), nullptr);
  if (g == nullptr) return 0;
  const uint16_t width = ClampSize(g->width);
  const uint16_t height = ClampSize(g->height);
  // At depth 32 the top byte is alpha and is filled to make the cover opaque: 0x00FF00 becomes
  // 0xFF00FF00 there and stays 0x0000FF00 at other depths.
  const uint32_t pixel = (rgb & 0xFFFFFFu) | (g->depth == 32 ? 0xFF000000u : 0);
  free(g);
  const xcb_window_t cover = xcb_generate_id(d->connection);
  const uint32_t values[] = {pixel};
  // Depth and visual are copied from the parent, which is why its depth decided the pixel. The
  // checked request waits for the server's verdict, so a window that vanished after the geometry
  // reply yields 0 here, not an id that names nothing.
  xcb_void_cookie_t made = xcb_create_window_checked(
      d->connection, XCB_COPY_FROM_PARENT, cover, window, 0, 0, width, height, 0,
      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
  if (xcb_generic_error_t* error = xcb_request_check(d->connection, made)) {
    free(error);
    return 0;
  }
  // Zero rectangles make the input shape empty. This precedes the map, so the cover does not catch
  // the pointer even for a moment.
  if (d->shape) {
    xcb_shape_rectangles(d->connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                         XCB_CLIP_ORDERING_UNSORTED, cover, 0, 0, 0, nullptr);
  }
  const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(d->connection, cover, XCB_CONFIG_WINDOW_STACK_MODE, above);
  xcb_map_window(d->connection, cover);
  xcb_flush(d->connection);
  return cover;
}

// A new background pixel alone changes nothing on screen; the clear paints it. Zero width and
// height there reach to the far edges. Without a geometry reply the alpha byte stays 0.
void Recolour(const Display* d, xcb_window_t cover, uint32_t rgb) {
  xcb_get_geometry_reply_t* g =
      xcb_get_geometry_reply(d->connection, xcb_get_geometry(d->connection, cover), nullptr);
  const uint32_t pixel = (rgb & 0xFFFFFFu) | (g != nullptr && g->depth == 32 ? 0xFF000000u : 0);
  free(g);
  xcb_change_window_attributes(d->connection, cover, XCB_CW_BACK_PIXEL, &pixel);
  xcb_clear_area(d->connection, 0, cover, 0, 0, 0, 0);
  xcb_flush(d->connection);
}

void Shape(const Display* d, xcb_window_t cover, const Region& region) {
  std::vector<xcb_rectangle_t> rects;
  for (const Rect& r : region.Rects()) {
    const int16_t x = Clamp16(r.left);
    const int16_t y = Clamp16(r.top);
    // The size is measured between clamped edges so that the far edge stays put: left -40000 and
    // right 100 give x -32768 and width 32868.
    rects.push_back({x, y, ClampSize(int64_t{Clamp16(r.right)} - x),
                     ClampSize(int64_t{Clamp16(r.bottom)} - y)});
  }
  // YX_BANDED is a promise to the server: region.Rects() has to list bands from top to bottom, and
  // left to right within a band. The cover sits at 0,0 in the window, so client coordinates need
  // no shift.
  xcb_shape_rectangles(d->connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING,
                       XCB_CLIP_ORDERING_YX_BANDED, cover, 0, 0,
                       static_cast<uint32_t>(rects.size()), rects.data());
  xcb_flush(d->connection);
}

// Existence is tested before ownership, because IsOwnWindow is also false for an unknown window
// and would turn a bad handle into an access error.
ErrorCode Check(const Display* d, WindowHandle window) {
  if (d == nullptr || !IsWindow(window)) return kErrorInvalidWindowHandle;
  if (!IsOwnWindow(window)) return kErrorAccessDenied;
  return kErrorSuccess;
}

}  // namespace

ErrorCode CoverClientArea(WindowHandle window, uint32_t rgb) {
  const Display* d = GetDisplay();
  if (ErrorCode error = Check(d, window); error != kErrorSuccess) return error;
  CoverTable& table = Table();
  {
    // Held across Recolour too: Uncover must take this lock before it destroys anything, so it
    // cannot remove the cover halfway through.
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.windows.find(window);
    if (it != table.windows.end() && it->second.area != 0) {
      Recolour(d, it->second.area, rgb);
      return kErrorSuccess;
    }
  }
  const xcb_window_t cover = MakeCover(d, window, rgb);
  if (cover == 0) return kErrorInvalidWindowHandle;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    table.windows[window].area = cover;
    table.ids.insert(cover);
  }
  // Its resizes keep the cover sized to it.
  x11::SelectEvents(window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, 0);
  return kErrorSuccess;
}

ErrorCode CoverRegion(WindowHandle window, const Region& region, uint32_t rgb) {
  const Display* d = GetDisplay();
  if (ErrorCode error = Check(d, window); error != kErrorSuccess) return error;
  if (!d->shape) return kErrorNotSupported;
  CoverTable& table = Table();
  xcb_window_t old = 0;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.windows.find(window);
    if (it != table.windows.end()) old = it->second.shaped;
  }
  // Only the shaped cover goes; the entry stays, since the client area's cover may still be in it.
  if (region.IsEmpty()) {
    if (old != 0) {
      xcb_destroy_window(d->connection, old);
      xcb_flush(d->connection);
      std::lock_guard<std::mutex> hold(table.lock);
      table.windows[window].shaped = 0;
      table.ids.erase(old);
    }
    return kErrorSuccess;
  }
  xcb_window_t cover = old;
  if (cover == 0) {
    cover = MakeCover(d, window, rgb);
    if (cover == 0) return kErrorInvalidWindowHandle;
    std::lock_guard<std::mutex> hold(table.lock);
    table.windows[window].shaped = cover;
    table.ids.insert(cover);
  } else {
    Recolour(d, cover, rgb);
  }
  Shape(d, cover, region);
  if (old == 0) x11::SelectEvents(window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, 0);
  return kErrorSuccess;
}

ErrorCode Uncover(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr) return kErrorInvalidWindowHandle;
  Covers covers;
  {
    CoverTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.windows.find(window);
    if (it == table.windows.end()) return kErrorSuccess;
    covers = it->second;
    // The entry is taken out under the lock and the windows are destroyed afterwards from the
    // copy. An empty slot is harmless to erase, as ids never holds 0.
    table.windows.erase(it);
    table.ids.erase(covers.area);
    table.ids.erase(covers.shaped);
  }
  for (xcb_window_t cover : {covers.area, covers.shaped}) {
    if (cover == 0) continue;
    xcb_destroy_window(d->connection, cover);
    x11::SelectEvents(window, 0, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  }
  xcb_flush(d->connection);
  return kErrorSuccess;
}

ErrorCode Invalidate(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || !IsWindow(window)) return kErrorInvalidWindowHandle;
  // The 1 asks for exposure events, and zero width and height mean the whole window. The check
  // catches a window that vanished after IsWindow.
  xcb_void_cookie_t cookie = xcb_clear_area_checked(d->connection, 1, window, 0, 0, 0, 0);
  if (xcb_generic_error_t* error = xcb_request_check(d->connection, cookie)) {
    free(error);
    return kErrorInvalidWindowHandle;
  }
  return kErrorSuccess;
}

namespace x11 {

// Takes the table's lock, which is not recursive, so it must not be called by code that already
// holds it.
bool IsCover(xcb_window_t window) {
  CoverTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  return table.ids.count(window) != 0;
}

void CoverOnEvent(const xcb_generic_event_t* event) {
  // The top bit only marks events sent by another client and is masked off before comparing.
  const uint8_t type = event->response_type & 0x7F;
  if (type != XCB_CONFIGURE_NOTIFY && type != XCB_DESTROY_NOTIFY) return;
  const Display* d = GetDisplay();
  if (d == nullptr) return;
  CoverTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  if (type == XCB_DESTROY_NOTIFY) {
    // The window went, and its covers with it.
    const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
    auto it = table.windows.find(e->window);
    // An event reported through a parent names that parent in `event`; only the window's own
    // report counts. The server destroys children with their parent, so just the records are left
    // to drop.
    if (e->event != e->window || it == table.windows.end()) return;
    table.ids.erase(it->second.area);
    table.ids.erase(it->second.shaped);
    table.windows.erase(it);
    return;
  }
  const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
  if (e->event != e->window) return;
  auto it = table.windows.find(e->window);
  if (it == table.windows.end()) return;
  // Values follow the order of the mask bits, width before height. Position is left alone because
  // a child moves with its parent.
  const uint32_t size[] = {ClampSize(e->width), ClampSize(e->height)};
  for (xcb_window_t cover : {it->second.area, it->second.shaped}) {
    if (cover != 0) {
      xcb_configure_window(d->connection, cover, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                           size);
    }
  }
  xcb_flush(d->connection);
}

}  // namespace x11

}  // namespace kyx::platform
