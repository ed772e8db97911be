// The maker's private service library (or its shim) on the agent: the
// process-wide, reference-counted loader that the agent start-up exports use.
//
// Load(loaded, shimRoute, hubMode): under the loader's recursive lock. The
// first load fixes the route (private library, or the shim for
// KYXService_ServerInitLP) and the hub mode (multi-session start-up) and
// loads: the install folder is the value "InstallPath" of
// "Software\Tarvex, Inc.\Tarvex WZN\PalvoAgent" in the machine root only
// (absolute), the library "<folder>/x64/libkyxServicePriv.so" or
// ".../libkyxieutilshim.so", in folders no other user can write. The
// private route then initialises the library with the service's log
// callback, loads the JEX library (jex_loader.h) and keeps a copy of its
// 224-byte table, and asks for the side-channel interface with version 2;
// the shim route asks for version 1 and takes the JEX table from the shim.
// A later load of the same route and mode takes one more reference; another
// route ("only one type of APIs supported") or mode ("could not be mixed")
// is refused. Returns true when the call took a reference (the caller then
// owes one Unload); *loaded tells whether the library is loaded.
//
// Every failed load resets: the library is freed and, on the private
// route, the JEX library unloaded, so a retry starts afresh.
//
// Unload(loaded): drops one reference; the last one exits the library (the
// JEX library first, on the private route) and resets. An Unload without a
// reference changes nothing.
#ifndef KYX_BACKENDS_PRIV_LOADER_H_
#define KYX_BACKENDS_PRIV_LOADER_H_

#include <cstdint>

#include "backends/priv_sidechannel.h"
#include "channel/vchan_interface.h"

namespace kyx {

inline constexpr char kPrivInstallKey[] = "Software\\Tarvex, Inc.\\Tarvex WZN\\PalvoAgent";
inline constexpr char kPrivInstallValue[] = "InstallPath";
inline constexpr char kPrivLibrary[] = "libkyxServicePriv.so";
inline constexpr char kPrivShimLibrary[] = "libkyxieutilshim.so";

class KyxservicePrivChanAPI {
 public:
  static bool Load(bool* loaded, bool shimRoute, bool hubMode);
  static bool Unload(bool* loaded);

  // What the loaded library gave (under the lock; copies).
  // False without a JEX table (none loaded, or the library has none).
  static bool GetJexTable(VChanInterfaceEx* table);
  // False without a side-channel interface.
  static bool GetSideChannelInterface(KyxSideChannelInterface* iface);
  // The interface record itself (stable while loaded; null when not).
  static const KyxSideChannelInterface* SideChannelInterface();
  static int32_t RefCount();
  static bool IsLoaded();
  static bool ShimRoute();

 private:
  static bool LoadAPIFromPriv(bool hubMode);
  static bool LoadAPIFromShim();
  static void Reset();
};

}  // namespace kyx

#endif  // KYX_BACKENDS_PRIV_LOADER_H_
