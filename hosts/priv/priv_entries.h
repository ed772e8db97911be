// What the private service library and its shim share behind their C
// entries: the side-channel client between Init and Exit, and the record of
// the side-channel interface. Each library links its own copy, so each has
// its own state.
#ifndef KYX_HOSTS_PRIV_PRIV_ENTRIES_H_
#define KYX_HOSTS_PRIV_PRIV_ENTRIES_H_

#include <cstdint>

#include "backends/priv_sidechannel.h"

namespace kyx::priv {

using LogFn = void (*)(const char* functionName, int level, const char* format, ...);

// Init: a client of the daemon at $KYX_PRIV_SOCKET (else the default
// socket), logging through `log` under `logName`; a client left by an Init
// without Exit is stopped first.
void InitEntries(const char* logName, LogFn log);

// Exit: requests still waiting end without their callbacks.
void ExitEntries();

// Fills version 2 (with the UDP entry) for a caller that asks for 2 or
// more, version 1 (its prefix, nothing written past it) for 1. Returns 1, or
// 0 for no record or version 0. The entries answer 0 outside Init..Exit.
uint32_t FillSideChannelInterface(uint32_t version, KyxSideChannelInterface* iface);

}  // namespace kyx::priv

#endif  // KYX_HOSTS_PRIV_PRIV_ENTRIES_H_
