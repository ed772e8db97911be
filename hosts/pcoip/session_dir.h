// Where the broker of a session listens, and the checks that keep another
// user out of it.
//
// Layout: $KYX_PCOIP_SESSION_DIR when set (used as is, for any session id);
// otherwise /tmp/kyx-pcoip-<uid>/session-<id>. Every folder of the chain must
// be a real directory (not a symlink), owned by the calling user, with no
// access for group or others. The broker's socket is "broker.sock" inside.
#ifndef KYX_HOSTS_PCOIP_SESSION_DIR_H_
#define KYX_HOSTS_PCOIP_SESSION_DIR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hosts/common/owner_folder.h"

namespace kyx::pcoip {

// The session id of this process: KYX_SESSION_ID (decimal), default 1.
uint32_t ProcessSessionId();

// The folders from the outermost to the session folder itself that must be
// owner-only for session_id (one folder when the environment names it).
std::vector<std::string> SessionFolderChain(uint32_t session_id);

// The session folder (the last entry of the chain).
std::string SessionFolder(uint32_t session_id);

// The owner-only checks of every host's folders (hosts/common).
using hosts::PrepareFolders;

// The broker's socket path in folder; empty when it would not fit a Unix
// socket address.
std::string BrokerSocketPath(const std::string& folder);

}  // namespace kyx::pcoip

#endif  // KYX_HOSTS_PCOIP_SESSION_DIR_H_
