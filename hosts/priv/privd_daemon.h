// kyx-privd's service loop: the Unix socket where agents register the
// connections they wait for, and the TCP listener where their clients
// connect. One thread serves everything; see privd_wire.h for the protocol.
#ifndef KYX_HOSTS_PRIV_PRIVD_DAEMON_H_
#define KYX_HOSTS_PRIV_PRIVD_DAEMON_H_

#include <cstdint>
#include <functional>
#include <string>

namespace kyx::priv {

struct DaemonOptions {
  std::string socketPath;
  uint16_t port = 0;  // 0: any free port
};

// Serves until `stopFd` becomes readable. Only processes of the daemon's own
// user are served; a request must name the requester's own process (as the
// kernel reports it), and a registration lives for its time to live, until
// one connection matches it, or until its requester closes the connection.
// `ready` runs once, with the TCP port, when both listeners accept. Returns
// 0 after a stop, 1 when a listener could not be set up (logged to stderr).
int RunDaemon(const DaemonOptions& options, int stopFd,
              const std::function<void(uint16_t port)>& ready);

}  // namespace kyx::priv

#endif  // KYX_HOSTS_PRIV_PRIVD_DAEMON_H_
