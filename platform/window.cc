/*
 * Answers questions about windows, the desktop, the screen and the pointer by asking the X server
 * over one shared XCB connection. Window state is not cached, so an answer is true for the moment
 * of the reply and a window may vanish between two calls; a missing display, a zero handle or a
 * failed reply mostly ends in an empty, false or zero result. Functions that need several facts
 * send the requests first and collect the replies afterwards, which costs one round trip instead
 * of several, and GetWindowFacts does this for a whole list of windows. Desktop switches run the
 * other way: DesktopOnEvent signals the events handed out by OpenDesktopSwitchEvent, through a
 * list shared under a lock.
 */
#include "platform/window.h"

#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/display.h"
#include "platform/x_property.h"

namespace kyx::platform {

namespace {

using x11::Display;
using x11::GetDisplay;

// XCB allocates replies with malloc and leaves them to the caller, so they must go back through
// free and not delete.
struct FreeReply {
  void operator()(void* p) const { free(p); }
};
// May hold null, which is what the reply functions return when a request failed; the deleter does
// not run then.
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// A null reply becomes an empty property, so callers can pass a failed request straight to the
// parsers. The bytes are handed over as a pointer into the reply, and callers keep that reply
// alive until parsing is done.
xprop::Property AsProperty(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr) return {};
  const int length = xcb_get_property_value_length(reply);
  return {reply->type,
          reply->format,
          {static_cast<const uint8_t*>(xcb_get_property_value(reply)),
           static_cast<size_t>(length > 0 ? length : 0)}};
}

// Only sends the request; TakeProperty waits for the answer. The length counts 32-bit units, so
// the default 64 reads at most 256 bytes and a longer value is cut. Any type is accepted here, and
// the type check is left to whoever reads the reply.
xcb_get_property_cookie_t AskProperty(const Display* d, xcb_window_t w, xcb_atom_t atom,
                                      uint32_t length = 64) {
  return xcb_get_property(d->connection, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, length);
}

// Blocks until the reply is there. The null error argument makes XCB drop the error, so a vanished
// window shows up simply as a null result. A cookie may be redeemed once.
Reply<xcb_get_property_reply_t> TakeProperty(const Display* d, xcb_get_property_cookie_t c) {
  return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(d->connection, c, nullptr));
}

struct Tree {
  xcb_window_t parent = 0;
  std::vector<xcb_window_t> children;  // bottom to top, covers included
};

// Sends and waits in one step, so each call costs a full round trip. Returns nothing if the window
// no longer exists.
std::optional<Tree> QueryTree(const Display* d, xcb_window_t w) {
  Reply<xcb_query_tree_reply_t> reply(
      xcb_query_tree_reply(d->connection, xcb_query_tree(d->connection, w), nullptr));
  if (reply == nullptr) return std::nullopt;
  Tree tree;
  tree.parent = reply->parent;
  const xcb_window_t* children = xcb_query_tree_children(reply.get());
  // The child list lies inside the reply, so it is copied before the reply is freed.
  tree.children.assign(children, children + xcb_query_tree_children_length(reply.get()));
  return tree;
}

// The server lists children from bottom to top. With windows 10, 20 and 30, where 20 is a cover,
// the result is 30, 10.
std::vector<WindowHandle> TopFirstWithoutCovers(const std::vector<xcb_window_t>& bottomUp) {
  std::vector<WindowHandle> out;
  out.reserve(bottomUp.size());
  for (auto it = bottomUp.rbegin(); it != bottomUp.rend(); ++it) {
    if (!x11::IsCover(*it)) out.push_back(*it);
  }
  return out;
}

// Geometry and position on the root, asked for together.
struct Placement {
  int32_t x, y;  // the inside's top-left corner on the root
  // Width and height leave the border out, as the server reports them.
  int32_t width, height, border;
  uint8_t depth;
};

// Both requests go out before the first wait, and both replies are taken before either is checked,
// so a failure leaves no unclaimed reply behind on the connection.
std::optional<Placement> GetPlacement(const Display* d, xcb_window_t w) {
  xcb_get_geometry_cookie_t geometry = xcb_get_geometry(d->connection, w);
  xcb_translate_coordinates_cookie_t origin =
      xcb_translate_coordinates(d->connection, w, d->root, 0, 0);
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(d->connection, geometry, nullptr));
  Reply<xcb_translate_coordinates_reply_t> t(
      xcb_translate_coordinates_reply(d->connection, origin, nullptr));
  if (g == nullptr || t == nullptr) return std::nullopt;
  return Placement{t->dst_x, t->dst_y, g->width, g->height, g->border_width, g->depth};
}

// Grows the inside by the border on each side. An inside at x 100 with width 200 and border 2
// gives left 98 and right 302; right and bottom are exclusive.
Rect OuterRect(const Placement& p) {
  return {p.x - p.border, p.y - p.border, p.x + p.width + p.border, p.y + p.height + p.border};
}

// Takes a cookie and not a display alone, so callers can send this request along with others. A
// missing or mistyped property counts as kNoDesktop.
uint32_t CurrentDesktop(const Display* d, xcb_get_property_cookie_t cookie) {
  auto reply = TakeProperty(d, cookie);
  return xprop::First32(AsProperty(reply.get()), xprop::kAtomCardinal).value_or(kNoDesktop);
}

// The window rectangle less frame extents (left, right, top, bottom);
// extents past the window's own size leave it empty, never inverted.
Rect Inset(const Rect& outer, const std::array<uint32_t, 4>& e) {
  // Works in 64 bits because an extent can be any unsigned 32-bit value and would overflow the
  // edge. The clamp against the limit brings the result back into range before the cast.
  auto inset = [](int32_t edge, uint32_t by, int32_t limit, bool forward) {
    const int64_t moved = forward ? int64_t{edge} + by : int64_t{edge} - by;
    return static_cast<int32_t>(forward ? std::min<int64_t>(moved, limit)
                                        : std::max<int64_t>(moved, limit));
  };
  Rect bounds;
  bounds.left = inset(outer.left, e[0], outer.right, true);
  // The right edge is limited by the left edge already moved, so the order matters. For 0 to 100
  // with extents 70 and 50, left becomes 70 and right stops at 70 instead of 50, which leaves the
  // width at 0.
  bounds.right = inset(outer.right, e[1], bounds.left, false);
  bounds.top = inset(outer.top, e[2], outer.bottom, true);
  bounds.bottom = inset(outer.bottom, e[3], bounds.top, false);
  return bounds;
}

// The region of a bounding-shape reply, from the window rectangle's corner.
Region ShapeRegion(const xcb_shape_get_rectangles_reply_t* r, int32_t border) {
  std::vector<Rect> list;
  const xcb_rectangle_t* items = xcb_shape_get_rectangles_rectangles(r);
  for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r); ++i) {
    // Shape rectangles count from the inside corner, so adding the border moves them to the outer
    // corner. With border 2, a rectangle that starts at -2 starts at 0 in the region.
    const int32_t x = items[i].x + border;
    const int32_t y = items[i].y + border;
    list.push_back({x, y, x + items[i].width, y + items[i].height});
  }
  return Region(std::span<const Rect>(list));
}

// Holds the events weakly: an opener unregisters just by dropping its pointer, and the dead entry
// is removed at the next desktop switch. The lock guards the list, which openers and the event
// handler both change.
struct DesktopWatch {
  std::mutex lock;
  std::vector<std::weak_ptr<Event>> openers;
};

// Created on first use and never destroyed, so an event that arrives while the process is exiting
// does not find a destroyed lock or list.
DesktopWatch& Watch() {
  static DesktopWatch* watch = new DesktopWatch();
  return *watch;
}

}  // namespace

namespace x11 {

void DesktopOnEvent(const xcb_generic_event_t* event) {
  // The mask removes the top bit, which marks events sent by another client, so those are handled
  // like the server's own.
  if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return;
  const Display* d = GetDisplay();
  const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
  // Property changes on other windows, or of other root properties, must not wake the openers.
  if (d == nullptr || notify->window != d->root || notify->atom != d->atoms.netCurrentDesktop) {
    return;
  }
  DesktopWatch& watch = Watch();
  std::lock_guard<std::mutex> hold(watch.lock);
  // Signals and prunes in one pass. The shared pointer taken here keeps an event alive until Set
  // has returned, even if its opener lets go at the same moment.
  std::erase_if(watch.openers, [](const std::weak_ptr<Event>& opener) {
    std::shared_ptr<Event> event = opener.lock();
    if (event == nullptr) return true;
    event->Set();
    return false;
  });
}

}  // namespace x11

bool DisplayAvailable() {
  return GetDisplay() != nullptr;
}

// The attributes themselves are not used; getting any reply is the proof that the server knows the
// id.
bool IsWindow(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0) return false;
  Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
      d->connection, xcb_get_window_attributes(d->connection, window), nullptr));
  return reply != nullptr;
}

WindowHandle GetDesktopWindow() {
  const Display* d = GetDisplay();
  return d != nullptr ? d->root : 0;
}

// Gives the direct parent, which can be the root or a frame the window manager put around the
// window. The root itself has none and yields 0.
WindowHandle GetParent(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0 || window == d->root) return 0;
  std::optional<Tree> tree = QueryTree(d, window);
  return tree ? tree->parent : 0;
}

// Climbs towards the root and stops at the first window that carries WM_STATE, the mark window
// managers put on client windows. For a button inside a client inside a frame it returns the
// client and not the frame. If no window on the way has the mark, the direct child of the root is
// returned.
WindowHandle GetTopLevel(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0 || window == d->root) return 0;
  xcb_window_t current = window;
  // The tree can change between steps, so the climb is bounded; running out of steps gives 0.
  for (int depth = 0; depth < 256; ++depth) {
    // The tree and the window's WM_STATE in one round trip.
    xcb_query_tree_cookie_t treeCookie = xcb_query_tree(d->connection, current);
    xcb_get_property_cookie_t stateCookie = AskProperty(d, current, d->atoms.wmState, 2);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(d->connection, treeCookie, nullptr));
    auto state = TakeProperty(d, stateCookie);
    if (tree == nullptr) return 0;
    // An absent property is reported with type none. If the atom itself were none, the first
    // comparison would then match, and the last test rules that out.
    if (state != nullptr && state->type == d->atoms.wmState && state->type != XCB_ATOM_NONE) {
      return current;
    }
    if (tree->parent == d->root) return current;
    if (tree->parent == XCB_NONE) return 0;
    current = tree->parent;
  }
  return 0;
}

std::vector<WindowHandle> GetTopLevelWindows() {
  const Display* d = GetDisplay();
  if (d == nullptr) return {};
  std::optional<Tree> tree = QueryTree(d, d->root);
  return tree ? TopFirstWithoutCovers(tree->children) : std::vector<WindowHandle>{};
}

std::vector<WindowHandle> GetChildren(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0) return {};
  std::optional<Tree> tree = QueryTree(d, window);
  return tree ? TopFirstWithoutCovers(tree->children) : std::vector<WindowHandle>{};
}

// Asks for the parent first and then for the parent's children. If the window has been moved or
// destroyed between the two requests it is not found, and the result is empty. Unlike GetChildren,
// the list stays in bottom-to-top order, so the nearest window above comes first.
std::vector<WindowHandle> GetSiblingsAbove(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0 || window == d->root) return {};
  std::optional<Tree> own = QueryTree(d, window);
  if (!own || own->parent == XCB_NONE) return {};
  std::optional<Tree> parent = QueryTree(d, own->parent);
  if (!parent) return {};
  auto at = std::find(parent->children.begin(), parent->children.end(), window);
  if (at == parent->children.end()) return {};
  std::vector<WindowHandle> above;
  for (++at; at != parent->children.end(); ++at) {
    if (!x11::IsCover(*at)) above.push_back(*at);
  }
  return above;
}

std::optional<Rect> GetWindowRect(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0) return std::nullopt;
  std::optional<Placement> p = GetPlacement(d, window);
  if (!p) return std::nullopt;
  return OuterRect(*p);
}

// The inside of the window without its border, in root coordinates and not starting at 0, 0.
std::optional<Rect> GetClientRect(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0) return std::nullopt;
  std::optional<Placement> p = GetPlacement(d, window);
  if (!p) return std::nullopt;
  return Rect{p->x, p->y, p->x + p->width, p->y + p->height};
}

// Viewable means that the window and all its ancestors are mapped, so a mapped child of an
// unmapped parent counts as hidden. Being covered by other windows makes no difference.
bool IsWindowVisible(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0) return false;
  Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
      d->connection, xcb_get_window_attributes(d->connection, window), nullptr));
  return reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Two signs are accepted, the iconic value in WM_STATE or the hidden atom in the window manager's
// state list, as either may be missing.
bool IsMinimised(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0) return false;
  xcb_get_property_cookie_t state = AskProperty(d, window, d->atoms.wmState, 2);
  xcb_get_property_cookie_t net = AskProperty(d, window, d->atoms.netWmState, 32);
  auto stateReply = TakeProperty(d, state);
  auto netReply = TakeProperty(d, net);
  constexpr uint32_t kIconicState = 3;
  if (xprop::First32(AsProperty(stateReply.get()), d->atoms.wmState) == kIconicState) return true;
  // Without a known hidden atom the list is not searched, so an entry of 0 cannot match.
  return d->atoms.netWmStateHidden != XCB_ATOM_NONE &&
         xprop::HoldsAtom(AsProperty(netReply.get()), d->atoms.netWmStateHidden);
}

std::optional<std::string> GetWindowClass(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0) return std::nullopt;
  // The limit of 1024 units allows for 4096 bytes of class text.
  auto reply = TakeProperty(d, AskProperty(d, window, d->atoms.wmClass, 1024));
  return xprop::ClassPart(AsProperty(reply.get()));
}

// An opacity property takes precedence and gives a readable alpha. A window of depth 32 without
// one is still layered, since its pixels can carry their own alpha, but has no single value to
// report.
std::optional<Layered> GetLayered(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0) return std::nullopt;
  xcb_get_property_cookie_t opacity = AskProperty(d, window, d->atoms.netWmWindowOpacity, 1);
  xcb_get_geometry_cookie_t geometry = xcb_get_geometry(d->connection, window);
  auto opacityReply = TakeProperty(d, opacity);
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(d->connection, geometry, nullptr));
  // A missing opacity property is normal, but a missing geometry means the window is gone.
  if (g == nullptr) return std::nullopt;
  Layered layered;
  if (std::optional<uint32_t> value =
          xprop::First32(AsProperty(opacityReply.get()), xprop::kAtomCardinal)) {
    layered.layered = true;
    layered.alphaReadable = true;
    // Opacity spans the full 32 bits, so the top byte is the alpha: 0x80000000 gives 128 and
    // 0xFFFFFFFF gives 255.
    layered.alpha = static_cast<uint8_t>(*value >> 24);
  } else if (g->depth == 32) {
    layered.layered = true;
  }
  return layered;
}

// An input shape without rectangles lets the pointer through everywhere. A window that never set a
// shape reports one rectangle for its whole area, so it is not mistaken for transparent.
bool IsInputTransparent(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0 || !d->shape) return false;
  Reply<xcb_shape_get_rectangles_reply_t> reply(xcb_shape_get_rectangles_reply(
      d->connection, xcb_shape_get_rectangles(d->connection, window, XCB_SHAPE_SK_INPUT), nullptr));
  return reply != nullptr && xcb_shape_get_rectangles_rectangles_length(reply.get()) == 0;
}

// The server returns a rectangle for unshaped windows too, so the extents reply is needed to tell
// whether a shape was set at all. Nothing is returned for an unshaped window or when the shape
// extension is absent.
std::optional<Region> GetWindowRegion(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0 || !d->shape) return std::nullopt;
  xcb_shape_query_extents_cookie_t extents = xcb_shape_query_extents(d->connection, window);
  xcb_shape_get_rectangles_cookie_t rects =
      xcb_shape_get_rectangles(d->connection, window, XCB_SHAPE_SK_BOUNDING);
  xcb_get_geometry_cookie_t geometry = xcb_get_geometry(d->connection, window);
  Reply<xcb_shape_query_extents_reply_t> e(
      xcb_shape_query_extents_reply(d->connection, extents, nullptr));
  Reply<xcb_shape_get_rectangles_reply_t> r(
      xcb_shape_get_rectangles_reply(d->connection, rects, nullptr));
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(d->connection, geometry, nullptr));
  if (e == nullptr || r == nullptr || g == nullptr || !e->bounding_shaped) return std::nullopt;
  // Shape coordinates start inside the border; the region starts at the
  // window rectangle's corner.
  return ShapeRegion(r.get(), g->border_width);
}

// Takes off the margins a client draws around its visible frame, such as shadows. A window 0 to
// 800 wide with 26 on the left and right gives 26 to 774. Without the property the result is empty
// and not the plain window rectangle.
std::optional<Rect> GetFrameBounds(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0) return std::nullopt;
  xcb_get_property_cookie_t extents = AskProperty(d, window, d->atoms.gtkFrameExtents, 4);
  std::optional<Placement> p = GetPlacement(d, window);
  auto reply = TakeProperty(d, extents);
  if (!p) return std::nullopt;
  std::optional<std::array<uint32_t, 4>> e =
      xprop::Four32(AsProperty(reply.get()), xprop::kAtomCardinal);
  if (!e) return std::nullopt;
  return Inset(OuterRect(*p), *e);
}

uint32_t GetCloaked(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0) return 0;
  xcb_get_property_cookie_t own = AskProperty(d, window, d->atoms.netWmDesktop, 1);
  xcb_get_property_cookie_t current = AskProperty(d, d->root, d->atoms.netCurrentDesktop, 1);
  auto ownReply = TakeProperty(d, own);
  const uint32_t now = CurrentDesktop(d, current);
  std::optional<uint32_t> desktop =
      xprop::First32(AsProperty(ownReply.get()), xprop::kAtomCardinal);
  // Only two known and different desktops cloak a window. A window without a desktop, one set to
  // kNoDesktop, or an unknown current desktop all count as not cloaked.
  if (!desktop || *desktop == kNoDesktop || now == kNoDesktop || *desktop == now) return 0;
  return 2;
}

// Needs no request: X draws a child window only within its parent's bounds.
bool ClipsChildren(WindowHandle /*window*/) {
  return true;
}

uint32_t GetCurrentDesktop() {
  const Display* d = GetDisplay();
  if (d == nullptr) return kNoDesktop;
  return CurrentDesktop(d, AskProperty(d, d->root, d->atoms.netCurrentDesktop, 1));
}

// An unknown desktop on either side counts as receiving input, so without a display or the
// property the answer is true. Desktop 1 gets false only while a different known desktop is
// current.
bool DesktopReceivesInput(uint32_t desktop) {
  if (desktop == kNoDesktop) return true;
  const uint32_t now = GetCurrentDesktop();
  return now == kNoDesktop || now == desktop;
}

// The caller owns the event, as the watch list keeps only a weak pointer, and letting go of it
// ends the watching. Being auto reset, the event merges several switches that happen before the
// next wait into one signal.
std::shared_ptr<Event> OpenDesktopSwitchEvent() {
  const Display* d = GetDisplay();
  if (d == nullptr) return nullptr;
  auto event = std::make_shared<Event>(Event::Reset::kAuto);
  if (!event->valid()) return nullptr;
  {
    DesktopWatch& watch = Watch();
    std::lock_guard<std::mutex> hold(watch.lock);
    // Registered before event delivery is requested, so a switch right after that request already
    // finds this opener.
    watch.openers.push_back(event);
  }
  // Starts the event thread, which watches the root's properties.
  x11::SelectEvents(d->root, 0, 0);
  return event;
}

std::optional<Rect> GetVirtualScreen() {
  const Display* d = GetDisplay();
  if (d == nullptr) return std::nullopt;
  Reply<xcb_get_geometry_reply_t> g(
      xcb_get_geometry_reply(d->connection, xcb_get_geometry(d->connection, d->root), nullptr));
  if (g == nullptr) return std::nullopt;
  // The root window spans the whole screen area of the display, so its geometry is the virtual
  // screen.
  return Rect{g->x, g->y, g->x + g->width, g->y + g->height};
}

std::optional<Point> GetCursorPos() {
  const Display* d = GetDisplay();
  if (d == nullptr) return std::nullopt;
  Reply<xcb_query_pointer_reply_t> p(
      xcb_query_pointer_reply(d->connection, xcb_query_pointer(d->connection, d->root), nullptr));
  if (p == nullptr) return std::nullopt;
  return Point{p->root_x, p->root_y};
}

// Walks down from the root, asking at each level which child holds the pointer, and returns the
// deepest one. Each level is a round trip, and the depth limit ends the walk if the tree keeps
// changing.
WindowHandle GetWindowUnderCursor() {
  const Display* d = GetDisplay();
  if (d == nullptr) return 0;
  xcb_window_t current = d->root;
  for (int depth = 0; depth < 256; ++depth) {
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(d->connection, xcb_query_pointer(d->connection, current), nullptr));
    if (p == nullptr) return 0;
    // Does not look behind a cover: one lying directly on the root gives 0, and one further down
    // gives the window reached so far.
    if (p->child == XCB_NONE || x11::IsCover(p->child)) break;
    current = p->child;
  }
  return current == d->root ? 0 : current;
}

// Works in three passes: send the requests for every window, collect the replies, then collect the
// rectangles of shaped windows. Result i belongs to windows[i], also for windows that are gone.
// `childrenOfRoot` is the caller's promise that each window sits directly on the root, which saves
// one request per window. Without a display the entries stay at their defaults, with not even the
// handle filled in.
std::vector<WindowFacts> GetWindowFacts(const std::vector<WindowHandle>& windows,
                                        bool childrenOfRoot) {
  std::vector<WindowFacts> facts(windows.size());
  const Display* d = GetDisplay();
  if (d == nullptr) return facts;
  xcb_connection_t* c = d->connection;
  // The origin cookie is set only without `childrenOfRoot`, and the two shape cookies only with
  // the shape extension. The collecting loop must use the same conditions, or it would redeem
  // cookies that were never issued.
  struct Cookies {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t wmState, netState, opacity, wmClass, desktop, extents;
    xcb_shape_query_extents_cookie_t shaped;
    xcb_shape_get_rectangles_cookie_t input;
  };
  std::vector<Cookies> cookies(windows.size());
  // Asked once for the whole list, so all windows are compared with the same current desktop.
  xcb_get_property_cookie_t current = AskProperty(d, d->root, d->atoms.netCurrentDesktop, 1);
  // Nothing here waits. Up to 11 requests per window are queued, so 50 windows mean up to 550
  // requests without a round trip between them.
  for (size_t i = 0; i < windows.size(); ++i) {
    const xcb_window_t w = windows[i];
    Cookies& k = cookies[i];
    k.attributes = xcb_get_window_attributes(c, w);
    k.geometry = xcb_get_geometry(c, w);
    if (!childrenOfRoot) k.origin = xcb_translate_coordinates(c, w, d->root, 0, 0);
    k.wmState = AskProperty(d, w, d->atoms.wmState, 2);
    k.netState = AskProperty(d, w, d->atoms.netWmState, 32);
    k.opacity = AskProperty(d, w, d->atoms.netWmWindowOpacity, 1);
    k.wmClass = AskProperty(d, w, d->atoms.wmClass, 1024);
    k.desktop = AskProperty(d, w, d->atoms.netWmDesktop, 1);
    k.extents = AskProperty(d, w, d->atoms.gtkFrameExtents, 4);
    if (d->shape) {
      k.shaped = xcb_shape_query_extents(c, w);
      k.input = xcb_shape_get_rectangles(c, w, XCB_SHAPE_SK_INPUT);
    }
  }
  const uint32_t now = CurrentDesktop(d, current);
  // Shaped windows' rectangles, asked for as their extents come in.
  std::vector<std::pair<size_t, xcb_shape_get_rectangles_cookie_t>> shapes;
  // The third pass needs the border widths after the geometry replies have been freed.
  std::vector<int32_t> borders(windows.size(), 0);
  for (size_t i = 0; i < windows.size(); ++i) {
    Cookies& k = cookies[i];
    WindowFacts& f = facts[i];
    f.window = windows[i];
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, k.attributes, nullptr));
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, k.geometry, nullptr));
    Reply<xcb_translate_coordinates_reply_t> t;
    if (!childrenOfRoot) t.reset(xcb_translate_coordinates_reply(c, k.origin, nullptr));
    auto wmState = TakeProperty(d, k.wmState);
    auto netState = TakeProperty(d, k.netState);
    auto opacity = TakeProperty(d, k.opacity);
    auto wmClass = TakeProperty(d, k.wmClass);
    auto desktop = TakeProperty(d, k.desktop);
    auto extents = TakeProperty(d, k.extents);
    Reply<xcb_shape_query_extents_reply_t> shaped;
    Reply<xcb_shape_get_rectangles_reply_t> input;
    if (d->shape) {
      shaped.reset(xcb_shape_query_extents_reply(c, k.shaped, nullptr));
      input.reset(xcb_shape_get_rectangles_reply(c, k.input, nullptr));
    }
    // Comes after all replies of this window have been taken, so skipping a vanished window leaves
    // none unclaimed. Its entry keeps the handle and otherwise the defaults.
    if (a == nullptr || g == nullptr || (!childrenOfRoot && t == nullptr)) continue;
    f.exists = true;
    // Geometry gives the outer corner relative to the parent, and for a child of the root that is
    // the position on the root. Adding the border gives the inside corner: x 10 with border 2
    // becomes 12, and OuterRect returns to 10.
    const int32_t x = childrenOfRoot ? g->x + g->border_width : t->dst_x;
    const int32_t y = childrenOfRoot ? g->y + g->border_width : t->dst_y;
    const Placement p{x, y, g->width, g->height, g->border_width, g->depth};
    borders[i] = g->border_width;
    f.windowRect = OuterRect(p);
    f.clientRect = {p.x, p.y, p.x + p.width, p.y + p.height};
    f.visible = a->map_state == XCB_MAP_STATE_VIEWABLE;
    // Follows the same rule as IsMinimised, with 3 as the iconic state; a change to one belongs in
    // the other.
    f.minimised = xprop::First32(AsProperty(wmState.get()), d->atoms.wmState) == 3u ||
                  (d->atoms.netWmStateHidden != XCB_ATOM_NONE &&
                   xprop::HoldsAtom(AsProperty(netState.get()), d->atoms.netWmStateHidden));
    // Follows the same precedence as GetLayered.
    if (std::optional<uint32_t> value =
            xprop::First32(AsProperty(opacity.get()), xprop::kAtomCardinal)) {
      f.layered = {true, true, static_cast<uint8_t>(*value >> 24)};
    } else if (g->depth == 32) {
      f.layered.layered = true;
    }
    f.windowClass = xprop::ClassPart(AsProperty(wmClass.get()));
    std::optional<uint32_t> on = xprop::First32(AsProperty(desktop.get()), xprop::kAtomCardinal);
    // The same test as in GetCloaked, against the desktop read once above.
    f.cloaked = on && *on != kNoDesktop && now != kNoDesktop && *on != now ? 2 : 0;
    f.inputTransparent =
        input != nullptr && xcb_shape_get_rectangles_rectangles_length(input.get()) == 0;
    // Only shaped windows cost this further request. It is sent while other replies are still
    // being read, and the answers are collected together after the loop.
    if (shaped != nullptr && shaped->bounding_shaped) {
      shapes.emplace_back(i, xcb_shape_get_rectangles(c, windows[i], XCB_SHAPE_SK_BOUNDING));
    }
    if (std::optional<std::array<uint32_t, 4>> e =
            xprop::Four32(AsProperty(extents.get()), xprop::kAtomCardinal)) {
      f.frameBounds = Inset(f.windowRect, *e);
    }
  }
  for (const auto& [i, cookie] : shapes) {
    Reply<xcb_shape_get_rectangles_reply_t> bounding(
        xcb_shape_get_rectangles_reply(c, cookie, nullptr));
    if (bounding == nullptr) {
      // Drops everything gathered before, so the caller sees a window that is gone and not one
      // whose region is missing.
      facts[i] = WindowFacts{};  // vanished meanwhile
      facts[i].window = windows[i];
      continue;
    }
    facts[i].region = ShapeRegion(bounding.get(), borders[i]);
  }
  return facts;
}

// Asks the server's resource extension for the process behind the client that created the window.
// Clients that are not local have no such id, so the result can be empty for a window that exists.
std::optional<uint32_t> GetWindowProcessId(WindowHandle window) {
  const Display* d = GetDisplay();
  if (d == nullptr || window == 0 || !d->resource) return std::nullopt;
  // The server names the client by the id's prefix even after the window
  // is gone: the window must still exist.
  xcb_get_window_attributes_cookie_t exists = xcb_get_window_attributes(d->connection, window);
  xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  xcb_res_query_client_ids_cookie_t ids = xcb_res_query_client_ids(d->connection, 1, &wanted);
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(d->connection, exists, nullptr));
  Reply<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(d->connection, ids, nullptr));
  if (attributes == nullptr || reply == nullptr) return std::nullopt;
  for (xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply.get());
       it.rem > 0; xcb_res_client_id_value_next(&it)) {
    // An entry must be of the process id kind and hold at least one 32-bit value before that value
    // is read.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return std::nullopt;
}

}  // namespace kyx::platform
