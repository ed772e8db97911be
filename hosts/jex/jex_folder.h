// Where a Windows session's Flurn display clients listen.
//
// Layout: $KYX_JEX_SESSION_DIR when set (used as is); otherwise
// <temporary folder>/kyx-jex-<uid>/wsession-<id>, the id from KYX_SESSION_ID.
// Every folder of the chain must be owner-only (hosts/common/owner_folder.h).
// Each Flurn session N is one display client listening on "flurn-<N>.sock".
#ifndef KYX_HOSTS_JEX_JEX_FOLDER_H_
#define KYX_HOSTS_JEX_JEX_FOLDER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kyx::jex {

// The Windows session of this process (platform::CurrentSessionId).
uint32_t WindowsSessionId();

// The folders, outermost first, that must be owner-only for the Windows
// session (one folder when the environment names it).
std::vector<std::string> SessionFolderChain(uint32_t windows_session);
std::string SessionFolder(uint32_t windows_session);

// The socket of Flurn session n in folder; empty when the path would not fit
// a Unix socket address.
std::string FlurnSocketPath(const std::string& folder, uint32_t n);

// The n of a file name "flurn-<n>.sock" (decimal, no sign or leading zero);
// false for any other name.
bool ParseFlurnSocketName(const std::string& file_name, uint32_t* n);

// The Flurn sessions whose sockets are in folder, in increasing order.
std::vector<uint32_t> ListFlurnSessions(const std::string& folder);

// A connected stream socket to the display client listening at path, with a
// send time limit so that a stalled client cannot hold a writer; -1 when the
// connect fails or the listener is not a process of this user.
int ConnectDisplayClient(const std::string& path);

}  // namespace kyx::jex

#endif  // KYX_HOSTS_JEX_JEX_FOLDER_H_
