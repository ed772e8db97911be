// Loading the PCoIP vendor's vchan library for one agent session.
//
// PCoIPVChanAPI::Load and PCoIPVChanAPI::Unload (declared with the record in
// channel/pcoip_vchan_api.h) are defined here.
//
// PCoIPVChanAPI::Load(record, sessionId, exitCallback, shimRoute, libraryPath)
//   Finds the library, loads it, obtains its vchan table, registers the
//   service as the library's plug-in application for the session and, where
//   the library offers it, for its exit notification. True when *record was
//   filled; on every failure (logged at DEBUG, see below) *record is left as
//   it was.
//   - sessionId 0xFFFFFFFF means the calling process's own session.
//   - libraryPath non-null: that exact file, which must be an absolute path;
//     the registry is not read.
//   - Otherwise the install folder comes from the machine root of the
//     registry only: the value "AgentDLL" of key "Software\Teradici\PCoIP"
//     (a file; its folder is taken) or, for the shim route, the value
//     "InstallPath" of "Software\Tarvex, Inc.\Tarvex WZN\PalvoAgent" (itself
//     the folder). The library is "<folder>/x64/libpcoip_vchan.so" or
//     "<folder>/x64/libkyxieutilshim.so". A folder that is not absolute is
//     refused; nothing from the user's root is ever loaded.
//   - The table comes from pcoip_vchan_get_interface_ex (session aware),
//     else pcoip_vchan_get_interface, else the sixteen pcoip_vchan_* entry
//     points resolved by name. A table that lacks an entry the channel core
//     calls is refused.
//
// PCoIPVChanAPI::Unload(record, frameworkExited)
//   Ends the exit registration and the plug-in registration (unless the
//   framework has exited: then nothing in the library is called), frees the
//   library and puts *record into the empty state. Never fails. Unload only
//   a record that Load filled.
//
// Every Load and Unload of every record is serialised by one process-wide
// recursive lock. The exit callback runs on a thread of the library and must
// not touch the record.
#ifndef KYX_BACKENDS_PCOIP_VCHAN_LOADER_H_
#define KYX_BACKENDS_PCOIP_VCHAN_LOADER_H_

#include "channel/pcoip_vchan_api.h"

namespace kyx {

// The registry places the loader reads (below the machine root).
inline constexpr char kPCoIPAgentKey[] = "Software\\Teradici\\PCoIP";
inline constexpr char kPCoIPAgentValue[] = "AgentDLL";
inline constexpr char kPCoIPVChanLibrary[] = "libpcoip_vchan.so";
inline constexpr char kShimAgentKey[] = "Software\\Tarvex, Inc.\\Tarvex WZN\\PalvoAgent";
inline constexpr char kShimAgentValue[] = "InstallPath";
inline constexpr char kShimLibrary[] = "libkyxieutilshim.so";
// The folder below the install folder that holds the 64-bit libraries.
inline constexpr char kPCoIPArchFolder[] = "x64";

}  // namespace kyx

#endif  // KYX_BACKENDS_PCOIP_VCHAN_LOADER_H_
