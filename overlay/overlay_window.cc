#include "overlay/overlay_window.h"

namespace kyx {

OverlayWindow::OverlayWindow(uint32_t id, std::optional<uint32_t> onDesktop)
    : windowId(id),
      window(id),
      desktop(onDesktop),
      helper(std::make_unique<VisibleRegionHelper>(this)) {}

OverlayWindow::~OverlayWindow() {
  keyBrush.reset();
  regionBrush.reset();
  helper.reset();
  ReleaseHolders();
}

RCPtr<WndProcHolder> OverlayWindow::HolderOf(platform::WindowHandle handle) const {
  auto it = holders.find(handle);
  return it == holders.end() ? RCPtr<WndProcHolder>() : it->second;
}

void OverlayWindow::ReleaseHolders() {
  // Moved out first: a hold that ends unhooks, and nothing of the map is
  // touched meanwhile.
  std::map<platform::WindowHandle, RCPtr<WndProcHolder>> old;
  old.swap(holders);
  old.clear();
}

}  // namespace kyx
