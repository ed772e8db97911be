/*
 * Turns KYX_SESSION_ID and KYX_PCOIP_SESSION_DIR into a session id, a folder chain and a socket
 * path; it only builds values and touches no folder.
 */
#include "hosts/pcoip/session_dir.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kyx::pcoip {

uint32_t ProcessSessionId() {
  const char* text = std::getenv("KYX_SESSION_ID");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  // strtoul wraps a minus sign, so with a 64-bit long "-3" becomes a huge value and the range
  // check yields 1.
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFul) return 1;
  return static_cast<uint32_t>(value);
}

std::vector<std::string> SessionFolderChain(uint32_t session_id) {
  const char* dir = std::getenv("KYX_PCOIP_SESSION_DIR");
  if (dir != nullptr && *dir != '\0') return {dir};
  std::string root = "/tmp/kyx-pcoip-" + std::to_string(getuid());
  return {root, root + "/session-" + std::to_string(session_id)};
}

std::string SessionFolder(uint32_t session_id) {
  return SessionFolderChain(session_id).back();
}

std::string BrokerSocketPath(const std::string& folder) {
  std::string path = folder + "/broker.sock";
  // The strict bound keeps a byte for the terminating NUL.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
  return path;
}

}  // namespace kyx::pcoip
