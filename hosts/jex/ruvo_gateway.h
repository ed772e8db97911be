// The Flurn session's UDP gateway for RUVO side channels, as the maker's
// infrastructure runs it in front of the remote desktop.
//
// The display client names it in the session's auxiliary flow information
// (destination, port, a 32-bit flow label, key bytes and the HMAC digest
// name). A client side of the service connects its RUVO socket to it with
// that key and with the label's low 16 bits replaced by the loopback port
// of the agent's listener. The gateway relays each such datagram to
// 127.0.0.1:<those 16 bits> from a socket of its own per client flow and
// relays what comes back to the client's address, so the client reaches the
// agent's listener as through the real infrastructure.
//
// Only datagrams of this session pass: the tag's high 16 bits must be the
// label's and the datagram's authentication field must be the first 16
// bytes of the HMAC (the session's digest and key) of its header and
// payload; anything else is dropped and counted, so the gateway is no open
// relay to the machine's loopback ports. The key is never logged.
//
// One thread serves every flow; every method may be called from any thread.
#ifndef KYX_HOSTS_JEX_RUVO_GATEWAY_H_
#define KYX_HOSTS_JEX_RUVO_GATEWAY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kyx::jex {

struct RuvoGatewayCounts {
  uint64_t up = 0;       // client datagrams relayed to an agent
  uint64_t down = 0;     // agent datagrams relayed to a client
  uint64_t refused = 0;  // client datagrams that failed the checks
  uint64_t dropped = 0;  // datagrams dropped while dropping everything
  uint64_t flows = 0;    // flows made so far
};

class RuvoGateway {
 public:
  RuvoGateway() = default;
  ~RuvoGateway() { Stop(); }
  RuvoGateway(const RuvoGateway&) = delete;
  RuvoGateway& operator=(const RuvoGateway&) = delete;

  // Listens on 127.0.0.1:port (0: any) for the session with this label,
  // key (1 to 64 bytes, copied) and digest ("sha1", "sha224", "sha256",
  // "sha384", "sha512"). False with *error when the digest is unknown or
  // the socket cannot be made.
  bool Start(uint16_t port, uint32_t label, const uint8_t* key, uint32_t keySize,
             const std::string& digest, std::string* error);
  // Ends the thread and closes every socket. Idempotent.
  void Stop();

  uint16_t port() const { return port_; }
  // While on, every datagram both ways is dropped (an unreachable gateway).
  void SetDropAll(bool on) { dropAll_.store(on); }
  RuvoGatewayCounts Counts() const;

  // Whether `datagram` carries this session's tag and authentication
  // field; the agent's loopback port in *agentPort when it does.
  bool Admit(const uint8_t* datagram, size_t size, uint16_t* agentPort) const;

 private:
  struct Flow {
    int fd = -1;         // connected to the agent's port
    std::string client;  // the client's socket address, as bytes
    uint64_t lastUsedMs = 0;
  };
  // (client address and port, agent port) -> flow.
  using FlowKey = std::pair<std::string, uint16_t>;

  void Run();
  void FromClient();
  void FromAgent(Flow& flow);
  Flow* FlowFor(const FlowKey& key);
  void ExpireFlows(uint64_t nowMs);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint32_t label_ = 0;
  std::vector<uint8_t> key_;
  int digest_ = 0;  // the GnuTLS MAC algorithm
  std::thread thread_;
  std::atomic<bool> dropAll_{false};

  mutable std::mutex mu_;
  RuvoGatewayCounts counts_;       // guarded by mu_
  std::map<FlowKey, Flow> flows_;  // the gateway's thread only
};

}  // namespace kyx::jex

#endif  // KYX_HOSTS_JEX_RUVO_GATEWAY_H_
