/*
 * Turns X events on hooked windows into calls of the hook procedure registered for each.
 * HookWindow records the procedure in a shared table and then selects the events; HookOnEvent
 * translates an incoming event into one or two messages and passes them to Deliver, which looks
 * the window up and makes the calls. UnhookWindow or the window's destruction ends this.
 */
#include "platform/window_hook.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/display.h"
#include "platform/process.h"

namespace kyx::platform {

namespace {

// Selected and withdrawn as one set; an event handled below for a hooked window needs its bit
// here, except the screen change, which comes from RandR.
constexpr uint32_t kHookMask =
    XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_FOCUS_CHANGE;

struct Hook {
  WindowHookProcedure procedure;
  uintptr_t word;
  // Settled when the window is hooked and not updated if it is reparented later.
  bool topLevel;
};

struct Hooks {
  std::mutex lock;
  std::map<WindowHandle, Hook> windows;
};

Hooks& GetHooks() {
  static Hooks* hooks = new Hooks();
  return *hooks;
}

// Calls the window's hook, if any, outside the lock.
void Deliver(WindowHandle window, std::initializer_list<uint32_t> messages, bool last = false) {
  // Working from a copy lets the procedure call HookWindow or UnhookWindow without deadlock. It
  // also means that an unhook made meanwhile does not stop messages already being delivered.
  Hooks& hooks = GetHooks();
  Hook hook;
  {
    std::lock_guard<std::mutex> hold(hooks.lock);
    auto it = hooks.windows.find(window);
    if (it == hooks.windows.end()) return;
    hook = it->second;
    // Erased before the call, so during its last message the window already counts as unhooked.
    if (last) hooks.windows.erase(it);
  }
  for (uint32_t message : messages) {
    if (message == kHookActivate && !hook.topLevel) continue;
    hook.procedure(window, message, hook.word);
  }
}

}  // namespace

// A window whose process the server cannot tell counts as foreign.
bool IsOwnWindow(WindowHandle window) {
  std::optional<uint32_t> pid = GetWindowProcessId(window);
  return pid.has_value() && *pid == static_cast<uint32_t>(CurrentProcessId());
}

ErrorCode HookWindow(WindowHandle window, WindowHookProcedure procedure, uintptr_t word) {
  if (procedure == nullptr) return kErrorInvalidParameter;
  if (!IsWindow(window)) return kErrorInvalidWindowHandle;
  if (!IsOwnWindow(window)) return kErrorAccessDenied;
  const bool topLevel = GetTopLevel(window) == window;
  Hooks& hooks = GetHooks();
  // Hooking a window again replaces the procedure and word but leaves the event selection as it
  // is. The entry goes in before the selection, so the very first event already finds it.
  bool fresh;
  {
    std::lock_guard<std::mutex> hold(hooks.lock);
    auto [it, inserted] = hooks.windows.insert_or_assign(window, Hook{procedure, word, topLevel});
    fresh = inserted;
  }
  if (fresh && !x11::SelectEvents(window, kHookMask, 0)) {
    std::lock_guard<std::mutex> hold(hooks.lock);
    hooks.windows.erase(window);
    return kErrorInvalidWindowHandle;
  }
  return kErrorSuccess;
}

ErrorCode UnhookWindow(WindowHandle window) {
  Hooks& hooks = GetHooks();
  {
    std::lock_guard<std::mutex> hold(hooks.lock);
    // Erased first, so events still queued find no hook in Deliver.
    if (hooks.windows.erase(window) == 0) return kErrorInvalidWindowHandle;
  }
  x11::SelectEvents(window, 0, kHookMask);
  return kErrorSuccess;
}

namespace x11 {

void HookOnEvent(const xcb_generic_event_t* event) {
  const uint8_t type = event->response_type & 0x7F;
  switch (type) {
    case XCB_DESTROY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
      if (e->event == e->window) {
        Deliver(e->window, {kHookDestroy}, true);
        SelectEvents(e->window, 0, kHookMask);  // forgets the window's mask
      }
      return;
    }
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT: {
      const auto* e = reinterpret_cast<const xcb_focus_in_event_t*>(event);
      // Pointer-only focus details say nothing about this window's focus.
      if (e->detail == XCB_NOTIFY_DETAIL_POINTER) return;
      // Gaining focus reports activation first and losing it reports activation last. The message
      // is the same both ways and carries no direction.
      if (type == XCB_FOCUS_IN) {
        Deliver(e->event, {kHookActivate, kHookSetFocus});
      } else {
        Deliver(e->event, {kHookKillFocus, kHookActivate});
      }
      return;
    }
    case XCB_EXPOSE: {
      const auto* e = reinterpret_cast<const xcb_expose_event_t*>(event);
      // `count` tells how many exposures of the same batch still follow: three rectangles arrive
      // as 2, 1, 0 and cause one paint message.
      if (e->count == 0) Deliver(e->window, {kHookPaint});
      return;
    }
    case XCB_MAP_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
      if (e->event == e->window) Deliver(e->window, {kHookShowWindow});
      return;
    }
    case XCB_UNMAP_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
      // Mapping and unmapping send the same message, so the procedure has to find out for itself
      // whether the window is visible.
      if (e->event == e->window) Deliver(e->window, {kHookShowWindow});
      return;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (e->event == e->window) Deliver(e->window, {kHookWindowPosChanged});
      return;
    }
    case XCB_REPARENT_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
      if (e->event == e->window) Deliver(e->window, {kHookWindowPosChanged});
      return;
    }
    default:
      break;
  }
  const Display* d = GetDisplay();
  // RandR's event codes start at a base known only at run time, so this cannot be a case label
  // above.
  if (d != nullptr && d->randr && type == d->randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    // Handles are collected first because Deliver takes the same lock. A window unhooked in
    // between is simply not found there.
    std::vector<WindowHandle> all;
    {
      Hooks& hooks = GetHooks();
      std::lock_guard<std::mutex> hold(hooks.lock);
      for (const auto& [window, hook] : hooks.windows) all.push_back(window);
    }
    for (WindowHandle window : all) Deliver(window, {kHookDisplayChange});
  }
}

}  // namespace x11

}  // namespace kyx::platform
