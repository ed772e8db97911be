// The renderer inside the PCoIP client: after the vchan plugin's init it
// loads the registered overlay service (hosts/overlay/loader.h) and hands
// it the renderer's table; before the vchan plugin's exit it calls the
// service's overlay exit. Control lines:
//   overlay list            -> "overlays N" and " id=I x,y WxH layer=L shown=S
//                              key=0xK mode=M images=C clip=R" for each
//   overlay frame PATH      -> the remote desktop (the display given) with
//                              the overlays, as a PNG file: "frame PATH"
//   overlay refuse OP|none  -> the host refuses OP until told otherwise
#ifndef KYX_HOSTS_OVERLAY_OVERLAY_HOST_H_
#define KYX_HOSTS_OVERLAY_OVERLAY_HOST_H_

#include <memory>
#include <string>

#include "hosts/overlay/loader.h"
#include "hosts/overlay/renderer.h"

namespace kyx::overlay_host {

class OverlayHost {
 public:
  explicit OverlayHost(std::string desktopDisplay);
  ~OverlayHost();  // Stop()
  OverlayHost(const OverlayHost&) = delete;
  OverlayHost& operator=(const OverlayHost&) = delete;

  // Loads the service and calls its overlay init; false with *why (no
  // init called when the service is refused).
  bool Start(std::string* why);
  // The service's overlay exit, once.
  void Stop();

  // Runs an "overlay ..." line (without "overlay "); the answer line.
  std::string Control(const std::string& line);

  Renderer& renderer() { return renderer_; }

 private:
  std::string display_;
  Renderer renderer_;
  ServiceModule module_;
  bool started_ = false;
};

}  // namespace kyx::overlay_host

#endif  // KYX_HOSTS_OVERLAY_OVERLAY_HOST_H_
