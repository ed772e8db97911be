// The overlay host's service library: the one registered in the machine
// registry under "SOFTWARE\Tarvex, Inc.\Tarvex WZN\KYXOverlayHost\kyxService"
// (value "dll", a string holding an absolute path), opened and its two
// overlay-host exports resolved by name. The user's registry is never read,
// and a path that is relative, or whose file or any folder above it can be
// written by others, is refused: nobody but the machine's administrator
// chooses the code the renderer runs. Opening the file the vchan plugin was
// loaded from gives the same module.
#ifndef KYX_HOSTS_OVERLAY_LOADER_H_
#define KYX_HOSTS_OVERLAY_LOADER_H_

#include <string>

#include "kyxOverlay.h"

namespace kyx::overlay_host {

inline constexpr char kOverlayHostKey[] =
    "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\KYXOverlayHost\\kyxService";

class ServiceModule {
 public:
  ServiceModule() = default;
  // Closes the module (Exit is the caller's to call first).
  ~ServiceModule();
  ServiceModule(const ServiceModule&) = delete;
  ServiceModule& operator=(const ServiceModule&) = delete;

  // Reads the registered path, checks it, opens it and resolves
  // KYXOverlayHostPlugin_Init and _Exit. False with *why (one line, for the
  // log) on any failure; nothing stays open then.
  bool Load(std::string* why);
  // The registered path as read (empty when there is none).
  const std::string& path() const { return path_; }

  KYXOverlayHostPlugin_InitFn init = nullptr;
  KYXOverlayHostPlugin_ExitFn exit = nullptr;

 private:
  void* handle_ = nullptr;
  std::string path_;
};

// The "dll" string under kOverlayHostKey of the machine root; false when
// the key or a string value is missing.
bool RegisteredOverlayService(std::string* path);

}  // namespace kyx::overlay_host

#endif  // KYX_HOSTS_OVERLAY_LOADER_H_
