// The client side of a PCoIP session: the broker that the PCoIP client program
// runs, and the session-less table it hands to an in-process vchan plugin.
//
// One ClientHost serves one session. It listens on a Unix-domain socket in the
// session folder (session_dir.h); agent processes of the same user link to it
// through libpcoip_vchan.so. A channel opened by the plugin through Table() is
// paired with the agent process that opens (or has opened) the same name.
//
// The table's entries are plain C functions without a context argument, so at
// most one ClientHost is active in a process at a time (Start fails with
// "busy" otherwise).
//
// Threads: the host runs an accept thread, a reader and a writer thread per
// linked agent and one callback thread on which every callback of the plugin
// runs. All public methods may be called from any thread except where noted.
#ifndef KYX_HOSTS_PCOIP_CLIENT_HOST_H_
#define KYX_HOSTS_PCOIP_CLIENT_HOST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hosts/pcoip/pcoip_vchan.h"

namespace kyx::pcoip {

class ClientHost {
 public:
  // session_id names the session (it must match the agents' session);
  // folder is the session folder, empty for the default (session_dir.h).
  ClientHost(uint32_t session_id, std::string folder);
  ~ClientHost();  // Stop()
  ClientHost(const ClientHost&) = delete;
  ClientHost& operator=(const ClientHost&) = delete;

  // Prepares the session folder, listens and becomes the process's active
  // host. The session starts disconnected: call ConnectSession once the
  // plugin is initialised. Returns false with *error set on failure (folder
  // unsafe, socket in use by a live broker, another host active).
  bool Start(std::string* error);

  // Ends the session: agents hear it disconnect and lose their link, every
  // channel closes, threads are joined and the socket is removed. Callbacks
  // already running finish first; none starts afterwards. Idempotent.
  void Stop();

  // The table for the plugin; valid between Start and Stop.
  const pcoip_vchan_interface_t* Table() const;

  // After the plugin's exit has returned: no callback of the plugin is
  // called any more (stale registrations are dropped).
  void DetachPlugin();

  // The socket path agents connect to (valid after Start).
  std::string SocketPath() const;

  // --- Control, for fault tests ---
  // Connects or disconnects the session. Disconnecting closes every channel
  // on both ends (CLOSE_REASON_CONN_LOST) and reports CONN_STATE_DISCONNECTED
  // to every connect callback; connecting reports CONN_STATE_CONNECTED.
  void ConnectSession();
  void DisconnectSession();
  bool SessionConnected() const;

  // Drops the open (or pending) channel of that name on both ends as if the
  // link had failed (CLOSE_REASON_CONN_LOST). False when there is none.
  bool DropChannel(const std::string& name);

  // Cuts the link of the agent process pid (0: every agent) as if it had
  // died; the agent re-links on its own. Returns how many links were cut.
  int DropAgent(uint32_t pid);

  // Delays every message to and from agent pid (0: every agent, including
  // those that link later) by delay_ms; 0 restores full speed.
  void SlowLink(uint32_t pid, uint32_t delay_ms);

  // Receive faults of the client's end of channel `name` (vchan_side.h):
  // the next `count` receives that find bytes answer `result`; bytes put
  // into its receive buffer as if the agent had sent them.
  void FailRecvs(const std::string& name, int32_t result, uint32_t count);
  bool InjectRecvBytes(const std::string& name, const std::vector<uint8_t>& bytes);

  // The process ids of the linked agents.
  std::vector<uint32_t> AgentPids() const;

  // Names of the channels that are open on both ends.
  // The same with each channel's byte counts on the client side: sent by
  // the client, received from the agent.
  struct ChannelBytes {
    std::string name;
    uint64_t sent;
    uint64_t received;
  };
  std::vector<ChannelBytes> OpenChannelBytes() const;
  std::vector<std::string> OpenChannels() const;

  struct Impl;

 private:
  // Shared with the table's entries, which may still be running on other
  // threads while the host stops.
  std::shared_ptr<Impl> impl_;
};

}  // namespace kyx::pcoip

#endif  // KYX_HOSTS_PCOIP_CLIENT_HOST_H_
