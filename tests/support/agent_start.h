// The agent-program half of a two-process test: what every agent does
// before and beside its own role. The agent runs with the environment a
// TwoProcessSession gave it (registry roots, session folder, session id).
#ifndef KYX_TESTS_SUPPORT_AGENT_START_H_
#define KYX_TESTS_SUPPORT_AGENT_START_H_

#include <cstddef>
#include <string>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel_connection.h"

namespace kyx::testing {

// Resets *record and loads the vendor's vchan library through the loader,
// from the machine root of the registry. On failure prints "agent: cannot
// load the vchan library" to stderr and returns false. The caller unloads
// (PCoIPVChanAPI::Unload(record, false)) once its channels are gone.
bool LoadVChanLibrary(PCoIPVChanAPI* record);

// The library links to the session's broker in the background: waits (up to
// about 20 s) until `connection` reports the PCoIP connection up. Returns
// whether it came up; callers go on either way and let Connect report.
bool WaitForBroker(ChannelConnection* connection);

// Replaces the status file at `path` with the one line `text`.
void WriteStatus(const char* path, const char* text);

// Reads exactly `size` bytes from `fd` into `buffer`, or writes exactly
// `size` bytes from `buffer` to `fd`, going on after short transfers.
// False at end of file or on an error (then part may have been moved).
bool ReadFull(int fd, void* buffer, size_t size);
bool WriteFull(int fd, const void* buffer, size_t size);

// The raw side of the benchmarks' comparison: connects to the Unix socket
// at `path` and serves messages of a u32 length (native order), a kind byte
// and the payload: 'P' is echoed whole, 'Y' answered with the one byte 'Y',
// anything else taken. Returns when the peer closes, on a read or write
// error, on an empty message, or at once when the connect fails.
void ServeRawPeer(const std::string& path);

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_AGENT_START_H_
