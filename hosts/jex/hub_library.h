// Hub mode of libkyxjex.so (JEX_InitEx): one agent process linked to every
// Flurn display client of its Windows session (session argument 0xFFFFFFFE)
// or of every Windows session of its user (0xFFFFFFFF).
//
// A watcher thread follows the session folders (inotify, and a rescan every
// 200 ms) and links each display client's socket it finds. Each link is a
// hub session with an endpoint of its own and a 64-bit handle that is never
// reused in the process; the hub callback hears connect (1) once the link is
// greeted and disconnect (0) once it is gone, with the display client's
// serialized id and pid, on the link's thread. A display client that stays
// (its link was cut) is linked again as a new hub session.
//
// The table's entries route every handle to its endpoint: handles of hub
// session h are ids of the range h << 40. An ended hub session's endpoint
// stays (its handles answer as a disconnected session's, buffers the caller
// still holds stay valid) until HubUninit. Message channels are memberships
// in the groups of a hub session's Flurn session (jex_endpoint.h).
#ifndef KYX_HOSTS_JEX_HUB_LIBRARY_H_
#define KYX_HOSTS_JEX_HUB_LIBRARY_H_

#include <cstdint>

#include "hosts/jex/jex_api.h"

namespace kyx::jex {

// The hub's session arguments.
inline constexpr uint32_t kHubOwnWindowsSession = 0xFFFFFFFEu;
inline constexpr uint32_t kHubAllWindowsSessions = 0xFFFFFFFFu;

// Starts the hub and fills the table; JEX_STATUS_BAD_STATE while one runs.
// Callers serialise HubInit and HubUninit.
int32_t HubInit(uint32_t session, JexHubConnectFn callback, JexApiTable* table);
// Ends every link, thread and endpoint; no callback runs after it returns.
// False when no hub runs.
bool HubUninit();
bool HubRunning();

}  // namespace kyx::jex

#endif  // KYX_HOSTS_JEX_HUB_LIBRARY_H_
