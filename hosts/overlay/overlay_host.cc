/*
 * Ties the service library's life to the renderer's and answers the text control lines. Start
 * loads the module and passes it the renderer's table; Stop calls the module's exit if init had
 * succeeded. Control works on that same renderer, so its answers show the overlays the service
 * made.
 */
#include "hosts/overlay/overlay_host.h"

#include <cstdio>
#include <sstream>

#include "hosts/overlay/desktop.h"

namespace kyx::overlay_host {

OverlayHost::OverlayHost(std::string desktopDisplay) : display_(std::move(desktopDisplay)) {}

OverlayHost::~OverlayHost() {
  Stop();
}

bool OverlayHost::Start(std::string* why) {
  if (!module_.Load(why)) return false;
  if (!module_.init(renderer_.table())) {
    *why = "KYXOverlayHostPlugin_Init failed";
    return false;
  }
  // Set after init succeeded, so Stop does not call exit for a service whose init failed.
  started_ = true;
  return true;
}

void OverlayHost::Stop() {
  if (!started_) return;
  // Cleared first, so the destructor's Stop after an explicit one does nothing.
  started_ = false;
  module_.exit();
}

std::string OverlayHost::Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd >> arg;
  if (cmd == "list") {
    std::vector<Overlay> all = renderer_.Overlays();
    std::string answer = "overlays " + std::to_string(all.size());
    for (const Overlay& o : all) {
      char text[160];
      // With the widest value in every field an entry is 155 characters, so 160 holds it and its
      // terminator. A clip of -1 means that no region was set, 0 that an empty one hides the
      // overlay.
      std::snprintf(text, sizeof(text),
                    " id=%u %d,%d %dx%d layer=%d shown=%d key=0x%08x mode=%d images=%u clip=%d",
                    o.id, o.x, o.y, o.width, o.height, o.layer, o.shown ? 1 : 0, o.colorkey,
                    o.layoutMode, o.images, o.clipped ? static_cast<int>(o.clip.size()) : -1);
      answer += text;
    }
    return answer;
  }
  if (cmd == "frame") {
    if (arg.empty()) return "frame failed: no path";
    Frame desktop;
    std::string why;
    if (display_.empty()) return "frame failed: no desktop display";
    if (!ReadDesktop(display_, &desktop, &why) ||
        !WritePng(renderer_.Compose(desktop), arg, &why)) {
      return "frame failed: " + why;
    }
    return "frame " + arg;
  }
  if (cmd == "refuse") {
    if (!renderer_.Refuse(arg)) return "unknown operation " + arg;
    return arg.empty() || arg == "none" ? "refusing nothing" : "refusing " + arg;
  }
  return "unknown overlay command " + cmd;
}

}  // namespace kyx::overlay_host
