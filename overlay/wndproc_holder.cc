/*
 * Ties a window hook to a reference-counted object: Create hooks first and fills in the fields
 * only on success, and the destructor reads those fields to decide whether to unhook.
 */
#include "overlay/wndproc_holder.h"

#include <new>

#include "foundation/log.h"

namespace kyx {

RCPtr<WndProcHolder> WndProcHolder::Create(platform::WindowHandle window,
                                           platform::WindowHookProcedure procedure) {
  RCPtr<WndProcHolder> holder(new (std::nothrow) WndProcHolder);
  // The null test runs first, so a failed allocation never leaves a hook that no holder would
  // remove.
  if (!holder || platform::HookWindow(window, procedure, 0) != platform::kErrorSuccess) {
    KYX_LOG(kLogDebug, "KYXOverlayGuest::RegisterWndProc()",
            "failed to register new WndProc for window(0x%x)\n", window);
    return RCPtr<WndProcHolder>();
  }
  holder->window_ = window;
  holder->previous_ = true;
  holder->installed_ = procedure;
  return holder;
}

WndProcHolder::~WndProcHolder() {
  // When HookWindow fails, window_ is still 0, so dropping that holder unhooks nothing.
  if (window_ == 0 || !previous_ || installed_ == nullptr) return;
  if (platform::UnhookWindow(window_) == platform::kErrorSuccess) {
    KYX_LOG(kLogDebug, "WndProcHolder::~WndProcHolder()", "restored WndProc for window(0x%x)\n",
            window_);
  } else {
    KYX_LOG(kLogDebug, "WndProcHolder::~WndProcHolder()",
            "failed to restore WndProc for window(0x%x)\n", window_);
  }
}

}  // namespace kyx
