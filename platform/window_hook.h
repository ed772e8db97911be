// Window hooks: a window's moves, resizes, shows, exposures, focus and end,
// heard as window messages, without taking the window from its
// application (our connection selects the events beside the application's
// own).
//
// Messages (the numbers the overlay guest knows):
//   kHookDestroy 2       the window was destroyed (the hook ends with it)
//   kHookActivate 6      focus came or went on a top-level window (with 7/8)
//   kHookSetFocus 7, kHookKillFocus 8
//   kHookPaint 15        an exposure of the window ended (the last Expose)
//   kHookShowWindow 24   mapped or unmapped
//   kHookWindowPosChanged 71   moved, resized, restacked or reparented
//   kHookDisplayChange 126     the screen changed size (to every hooked window)
// 20 (erase background) and 70 (position changing) never come: X tells
// nothing before the fact.
#ifndef KYX_PLATFORM_WINDOW_HOOK_H_
#define KYX_PLATFORM_WINDOW_HOOK_H_

#include <cstdint>

#include "platform/error.h"
#include "platform/window.h"

namespace kyx::platform {

inline constexpr uint32_t kHookDestroy = 2;
inline constexpr uint32_t kHookActivate = 6;
inline constexpr uint32_t kHookSetFocus = 7;
inline constexpr uint32_t kHookKillFocus = 8;
inline constexpr uint32_t kHookPaint = 15;
inline constexpr uint32_t kHookShowWindow = 24;
inline constexpr uint32_t kHookWindowPosChanged = 71;
inline constexpr uint32_t kHookDisplayChange = 126;

// Runs on the display's event thread, never with a lock of this layer held
// (it may hook, unhook and query); messages of one window come in the order
// the server reported them.
using WindowHookProcedure = void (*)(WindowHandle window, uint32_t message, uintptr_t word);

// Hooks `window` (a second call replaces its procedure and word).
// kErrorInvalidWindowHandle for an unknown window or without a display;
// kErrorAccessDenied for a window that another process created (or whose
// owner the server cannot name): one does not hook another application.
ErrorCode HookWindow(WindowHandle window, WindowHookProcedure procedure, uintptr_t word);

// Ends the hook; never waits for the event thread (a call already under
// way may still finish). kErrorInvalidWindowHandle when it was not hooked.
ErrorCode UnhookWindow(WindowHandle window);

// Whether `window` was created by this process.
bool IsOwnWindow(WindowHandle window);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_WINDOW_HOOK_H_
