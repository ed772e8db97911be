// Loading and initialising the maker's JEX library on the agent.
//
// LoadJEXChanEx(hubMode)
//   Finds the library by the default value of kJexLibraryKey in the machine
//   root of the registry (the full path of the file; never the user's root),
//   which must be absolute and lie in folders that only root or this account
//   can write. Resolves JEX_Init, JEX_InitEx, JEX_GetIntfVer and JEX_Uninit
//   (all four required), asks the library's version, requests 2.0 and
//   initialises it for the process's Windows session (JEX_Init with 1 in
//   session 0, else 0). Then builds the session-aware vchan table over it
//   (jex_vchan_table.h) with JexCopyApiTable and turns the adapter's agent
//   mode on. Returns that table, or null (logged, with the stable code 126
//   for a library that cannot be found or loaded). Whatever fails after the
//   load unloads the library again, and JEX_Uninit is called only for a
//   library that JEX_Init accepted.
//   Hub mode (many Flurn sessions in one process) initialises it with
//   JEX_InitEx instead, for the hub sessions of this Windows session (all of
//   the user's in session 0), which the library reports to
//   JexHubNodeConnectCB.
//
// UnloadJEX()
//   Clears the process's JEX table (entries then answer "not ready"), calls
//   JEX_Uninit when the library was initialised, and frees the library.
//   Nothing when none is loaded.
//
// JexCopyApiTable(version, destination)
//   The get-API callback handed to the table builder: copies the loaded
//   library's table into destination. 1 for a null argument, else 0.
//
// All three run under one process-wide recursive lock (the private library's
// loader calls them inside its own).
#ifndef KYX_BACKENDS_JEX_LOADER_H_
#define KYX_BACKENDS_JEX_LOADER_H_

#include <cstdint>

#include "backends/jex_api_table.h"
#include "channel/vchan_interface.h"

namespace kyx {

// The registry key (machine root) whose default value names the library.
inline constexpr char kJexLibraryKey[] = "Software\\Tarvex, Inc.\\Tarvex Flurn\\jex\\lib\\x64\\";
// The code a failed load of the library logs.
inline constexpr uint32_t kJexLoadFailedCode = 126;

VChanInterfaceEx* LoadJEXChanEx(bool hubMode);
void UnloadJEX();
uint32_t JexCopyApiTable(JexIntfVersion* version, JexApiTable* destination);

// The hub callback handed to JEX_InitEx: a Flurn session of the hub came
// (connect 1) or went. Runs on a thread of the library; reports (platform
// session, hub session, serialized id, connected) to the connect hook.
void JexHubNodeConnectCB(void* reserved1, void* reserved2, uint8_t connect, uint64_t hubSession,
                         const char* serializedId, uint32_t hubPid);
// The multi-session server's connect callback, installed by the service;
// none: hub reports are only logged.
using JexConnectHook = void (*)(uint32_t platformSession, uint64_t hubSession,
                                const char* serializedId, bool connected);
void SetJexConnectHook(JexConnectHook hook);

// Whether the loaded library was initialised for hub sessions; false when
// none is loaded. Any thread.
bool JexHubMode();

// Whether a JEX library is loaded (tests).
bool JexLibraryLoaded();

}  // namespace kyx

#endif  // KYX_BACKENDS_JEX_LOADER_H_
