// The authorization service's request: parsing and the folder check.
#ifndef KYX_HOSTS_AUTHSVC_REQUEST_H_
#define KYX_HOSTS_AUTHSVC_REQUEST_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kyx::authsvc {

struct Request {
  std::string path;
  int32_t type = 0;
  uint32_t access = 0;
  uint32_t share = 0;
  int32_t disposition = 0;
  uint32_t flags = 0;
  int32_t pid = 0;
};

// Parses "opensecurable<path>|<six signed decimals>" and checks what the
// service accepts (file types 2155/2156, open-existing, read and write
// sharing, no delete-on-close). False with the reason.
bool ParseRequest(const std::string& text, Request* request, std::string* why);

// Resolves path (absolute; every link followed) and accepts it when the
// result lies below one of allowedDirs.
bool ResolveAllowedPath(const std::string& path, const std::vector<std::string>& allowedDirs,
                        std::string* resolved, std::string* why);

// open(2) flags for a Windows-style access mask; never creates, never
// follows a last link.
int OpenFlags(uint32_t access);

// Opens `resolved` (what ResolveAllowedPath gave) with `flags` beneath the
// allowed folder that holds it, following no link on the way: the allowed
// folder is opened first and the rest is resolved inside it (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or a walk of O_NOFOLLOW opens
// where the kernel lacks openat2). A caller who may write a folder below an
// allowed one can thus not swap in a link between the check and the open.
// The descriptor, or -1 with the reason.
int OpenBeneathAllowed(const std::string& resolved, const std::vector<std::string>& allowedDirs,
                       int flags, std::string* why);

}  // namespace kyx::authsvc

#endif  // KYX_HOSTS_AUTHSVC_REQUEST_H_
