// The display client's side of one Flurn session: the host that jex-client
// runs, and the JEX table it hands to the service through the get-API
// callback of JEX_Start.
//
// One JexClientHost serves one Flurn session of the process's Windows
// session. It listens on "flurn-<N>.sock" in the Windows session's folder
// (jex_folder.h); agent processes of the same user link to it through
// libkyxjex.so. Channels run between the service in this process and the
// agents (jex_api.h has the semantics).
//
// The table's entries are plain C functions without a context, so at most
// one host is active in a process at a time (Start fails otherwise).
//
// Threads: an accept thread, a reader and a writer thread per linked agent,
// and the endpoint's event thread on which every callback but send-complete
// runs. Public methods may be called from any thread.
#ifndef KYX_HOSTS_JEX_CLIENT_HOST_H_
#define KYX_HOSTS_JEX_CLIENT_HOST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hosts/jex/jex_api.h"

namespace kyx::jex {

class JexClientHost {
 public:
  struct Options {
    uint32_t flurn_session = 1;
    std::string folder;         // empty: the Windows session's folder
    std::string serialized_id;  // empty: 32 random hex digits
    bool have_args = false;     // whether plugin_args is published
    std::string plugin_args;    // answer of QueryInfo "grt.kyx.plugin.args"
    bool ruvo = true;           // whether QueryInfo type 7 answers
    uint16_t ruvo_port = 9429;  // the gateway's port (0 with the gateway: any)
    // Runs the session's RUVO gateway (ruvo_gateway.h) on 127.0.0.1 and
    // ruvo_port; the flow information then names the port it listens on.
    bool ruvo_gateway = false;
  };

  explicit JexClientHost(Options options);
  ~JexClientHost();  // Stop()
  JexClientHost(const JexClientHost&) = delete;
  JexClientHost& operator=(const JexClientHost&) = delete;

  // Prepares the folder, listens and becomes the process's active host.
  // The session starts disconnected: ConnectSession once the service runs.
  // False with *error on failure (unsafe folder, socket of a live host,
  // another host active).
  bool Start(std::string* error);
  // Agents lose their link, every channel and listener goes, threads are
  // joined and the socket is removed. No callback runs after it returns.
  // Idempotent.
  void Stop();

  // The get-API callback of the display client: fills table (whose size
  // must be 272) with the active host's entries; 0 on success.
  static uint32_t GetApi(void* context, ::JexApiTable* table);

  std::string SocketPath() const;
  uint32_t flurn_session() const;
  std::string serialized_id() const;

  // --- Control, for people and fault tests ---
  void ConnectSession();
  void DisconnectSession();
  bool SessionConnected() const;
  // Drops the channels of that name on both ends as if the link had failed.
  bool DropChannel(const std::string& name);
  // Cuts the link of agent pid (0: every agent); returns how many.
  int DropAgent(uint32_t pid);
  // Data in messages of at most split bytes both ways (0: no limit).
  void SetSplit(uint32_t split);
  // Every batch of send-completes, both ways, waits delay_ms first.
  void SetCompletionDelay(uint32_t delay_ms);
  // The open channels: "name[feature] pid=P".
  std::vector<std::string> Channels() const;
  std::vector<uint32_t> AgentPids() const;

  // --- Message channels: this display client as a member of its groups ---
  // What a membership of this process hears, on the endpoint's event
  // thread: its open (id: its member id) or a message (source, destination,
  // the bytes).
  struct MsgEvent {
    bool opened = false;
    std::string name;
    uint64_t id = 0;
    uint64_t source = 0;
    uint64_t destination = 0;
    std::string data;
  };
  using MsgSink = std::function<void(const MsgEvent&)>;
  // Set before Start.
  void SetMsgSink(MsgSink sink);
  // Joins the group name; 0 or the JEX status (JEX_STATUS_BAD_STATE: this
  // process is a member already).
  int32_t MsgOpen(const std::string& name, const std::string& feature);
  // To member target or all ones; the JEX status.
  int32_t MsgSend(const std::string& name, uint64_t target, const std::string& data);
  int32_t MsgClose(const std::string& name);
  // "name id=ID pid=P feature=F[ self]" of every member of the session.
  std::vector<std::string> MsgMembers() const;

  // --- The RUVO gateway (with Options::ruvo_gateway) ---
  // Its port; 0 without one.
  uint16_t RuvoGatewayPort() const;
  // The port the flow information names from now on (a relay put in front
  // of the gateway); 0 names the gateway's own port again.
  void SetRuvoAdvertisedPort(uint16_t port);
  // Drops every datagram both ways while on.
  void SetRuvoGatewayDrop(bool on);
  // "up=U down=D refused=R dropped=X flows=F"; empty without a gateway.
  std::string RuvoGatewayCounts() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kyx::jex

#endif  // KYX_HOSTS_JEX_CLIENT_HOST_H_
