// One session as an agent process sees it: the link to the session's broker
// and this process's end of the session's channels.
//
// The link is made and re-made in the background (every 100 ms while the
// broker is not there); while it is down the session counts as disconnected.
// Threads: one link thread per session, plus the callback thread of its
// VchanSide.
#ifndef KYX_HOSTS_PCOIP_AGENT_SESSION_H_
#define KYX_HOSTS_PCOIP_AGENT_SESSION_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hosts/pcoip/vchan_side.h"

namespace kyx::pcoip {

class AgentSession : public VchanSide::Peer {
 public:
  // on_goodbye runs on the link thread when the client program ends the
  // session for good.
  AgentSession(uint32_t session_id, std::function<void(uint32_t)> on_goodbye);
  ~AgentSession() override;  // Stop()

  void Start();
  // Cuts the link and ends both threads. Must not run on the callback thread.
  void Stop();

  uint32_t session_id() const { return session_id_; }
  VchanSide& side() { return side_; }

 private:
  int32_t SendOpen(uint32_t handle, const std::string& name, uint32_t cfg,
                   uint32_t version) override;
  void SendReject(const std::string& name, uint32_t reason) override;
  void SendClose(uint32_t handle, uint32_t reason) override;
  void SendData(uint32_t handle, const uint8_t* data, uint32_t size) override;
  void SendCredit(uint32_t handle, uint32_t bytes) override;

  void LinkLoop();
  int ConnectToBroker();
  void Serve(int fd);
  // May take the payload's buffer over (data).
  bool Handle(uint32_t type, std::vector<uint8_t>& payload, bool* goodbye);
  bool Write(const std::vector<uint8_t>& msg);

  const uint32_t session_id_;
  std::function<void(uint32_t)> on_goodbye_;
  VchanSide side_{this};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::mutex write_mu_;
  int fd_ = -1;  // guarded by write_mu_; -1 while not linked
  std::thread thread_;
};

}  // namespace kyx::pcoip

#endif  // KYX_HOSTS_PCOIP_AGENT_SESSION_H_
