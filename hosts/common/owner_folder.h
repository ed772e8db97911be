// Folders that only their owner may reach: the socket folders of the hosts'
// sessions, where a socket another user could plant must never be trusted.
#ifndef KYX_HOSTS_COMMON_OWNER_FOLDER_H_
#define KYX_HOSTS_COMMON_OWNER_FOLDER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kyx::hosts {

// Checks every folder of chain (outermost first): each must be a real
// directory (not a symbolic link), owned by the calling user, with no access
// for group or others. Missing folders are created with mode 0700 when
// create is true. False with *error naming the folder and the fault.
bool PrepareFolders(const std::vector<std::string>& chain, bool create, std::string* error);

// The user id and process id of the peer of a connected Unix socket; false
// when the kernel cannot tell.
bool PeerCredentials(int fd, uint32_t* uid, uint32_t* pid);

}  // namespace kyx::hosts

#endif  // KYX_HOSTS_COMMON_OWNER_FOLDER_H_
