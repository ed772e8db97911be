// What the library does when a process loads it, and its registration in
// the machine registry (the exports are declared in kyxServiceHost.h).
#ifndef KYX_SERVICE_LIBRARY_ENTRY_H_
#define KYX_SERVICE_LIBRARY_ENTRY_H_

#include <cstdint>
#include <string>

namespace kyx {

// The library's file name, the one it registers itself under.
inline constexpr char kServiceLibraryFileName[] = "libkyxService.so";

// The registration keys below the machine root, in entry order.
inline constexpr const char* kRegistrationKeys[] = {
    "SOFTWARE\\Teradici\\Client\\VChan\\Plugins\\kyxService",
    "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\KYXOverlayHost\\kyxService",
};
// Registration acts only when this key exists (the client is installed).
inline constexpr char kClientInstalledKey[] = "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\Client";

// The attach step: decides whether this process is the PCoIP server (by the
// executable's file name without folder and extension, "pcoip_server_win32"
// in any case) and, unless it is, registers the per-thread queue messages.
// Runs once when the library is loaded; exposed for tests, which call it
// with the executable path to judge.
void OnLibraryAttach(const std::string& executablePath);
// Whether the attach step found the PCoIP server.
bool InPcoipServer();

// Registration against an explicit module path (the exports pass their
// own). An empty path or one whose file name is not kServiceLibraryFileName
// (or that name with a version, "libkyxService.so.1.0.0") fails as the
// exports describe.
uint32_t RegisterService(const std::string& modulePath);
uint32_t UnregisterService();

}  // namespace kyx

#endif  // KYX_SERVICE_LIBRARY_ENTRY_H_
