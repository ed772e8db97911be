// The guest's hold on one window: while a holder lives, the window's
// messages reach the guest's window procedure. One holder per window,
// shared by every registered window whose chain of ancestors passes through
// it; the last record to let go ends the hold.
//
// On X the application keeps its own event handling: the hold is a hook of
// our connection beside it (platform/window_hook.h), so nothing has to be
// chained back and no other procedure can be stacked on top of ours.
#ifndef KYX_OVERLAY_WNDPROC_HOLDER_H_
#define KYX_OVERLAY_WNDPROC_HOLDER_H_

#include "foundation/rc_object.h"
#include "platform/window.h"
#include "platform/window_hook.h"

namespace kyx {

class WndProcHolder : public RCObject {
 public:
  // Hooks `window` with `procedure`; null ("failed to register new WndProc
  // for window(0x%x)", level 4) when the window cannot be hooked (gone, or
  // another process's).
  static RCPtr<WndProcHolder> Create(platform::WindowHandle window,
                                     platform::WindowHookProcedure procedure);
  // Unhooks: "restored WndProc for window(0x%x)", or "failed to restore
  // WndProc for window(0x%x)" when the hook had already ended (the window
  // was destroyed), both at level 4.
  ~WndProcHolder() override;
  WndProcHolder(const WndProcHolder&) = delete;
  WndProcHolder& operator=(const WndProcHolder&) = delete;

  platform::WindowHandle window() const { return window_; }

 private:
  WndProcHolder() = default;

  platform::WindowHandle window_ = 0;
  // What was in place before ours: the application's own handling, which on
  // X stays where it is (true once hooked).
  bool previous_ = false;
  platform::WindowHookProcedure installed_ = nullptr;
};

}  // namespace kyx

#endif  // KYX_OVERLAY_WNDPROC_HOLDER_H_
