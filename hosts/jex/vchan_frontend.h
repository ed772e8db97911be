// A vchan table over this process's JEX library: what the private library's
// shim hands the agent as its JEX channel table, so that the agent loads no
// JEX library of its own.
//
// The vchan semantics are those of the PCoIP host's VchanSide
// (hosts/pcoip/vchan_side.h); what crosses to the display client goes over
// the JEX API table as the service's own agent-side adapter speaks it: the
// agent opens a channel on the session's connection (the display client
// accepts and resumes it), and accepts what the display client opens. One
// listener "*" hears the session's connect and disconnect and every peer
// open.
//
// Flow control: a send's bytes are copied until its send-complete, which
// returns them to the side's window; received buffers stay the library's
// until the reader consumed them (the side's credit), so the library's own
// receive window holds the sender back.
#ifndef KYX_HOSTS_JEX_VCHAN_FRONTEND_H_
#define KYX_HOSTS_JEX_VCHAN_FRONTEND_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hosts/jex/jex_api.h"
#include "hosts/pcoip/pcoip_vchan.h"
#include "hosts/pcoip/vchan_side.h"

namespace kyx::jex {

class VchanFrontEnd : public pcoip::VchanSide::Peer {
 public:
  // `api`: the table JEX_Init filled (copied).
  explicit VchanFrontEnd(const JexApiTable& api);
  ~VchanFrontEnd() override;  // Stop()
  VchanFrontEnd(const VchanFrontEnd&) = delete;
  VchanFrontEnd& operator=(const VchanFrontEnd&) = delete;

  // Creates and activates the listener. False when the library refuses.
  bool Start();
  // Ends the side's callbacks and closes the listener. Call before the
  // library's JEX_Uninit; never from a callback. Idempotent.
  void Stop();

  pcoip::VchanSide& side() { return side_; }

  // The side's connect registration, and what JEX adds to it: a callback
  // registered while the session is up hears that it is connected.
  int32_t RegisterConnect(const char* name, pcoip_vchan_connect_cback_t cb, void* context,
                          uint32_t* handle);
  int32_t UnregisterConnect(uint32_t handle);

  // Fills a 224-byte session-aware table whose entries serve the front end
  // set with SetCurrent (the C entries have no context; each call holds a
  // reference while it runs).
  static void FillTable(pcoip_vchan_interface_ex_t* table);
  static void SetCurrent(std::shared_ptr<VchanFrontEnd> frontEnd);

  // --- pcoip::VchanSide::Peer ---
  int32_t SendOpen(uint32_t handle, const std::string& name, uint32_t cfg,
                   uint32_t version) override;
  void SendReject(const std::string& name, uint32_t reason) override;
  void SendClose(uint32_t handle, uint32_t reason) override;
  void SendData(uint32_t handle, const uint8_t* data, uint32_t size) override;
  void SendCredit(uint32_t handle, uint32_t bytes) override;

 private:
  struct Held {
    void* buffer;
    uint32_t size;
  };
  struct Chan {
    JexChannel* jex = nullptr;
    bool accepted = false;  // the peer's open: resumed once its open callback came
    std::deque<Held> held;  // received, not yet consumed by the reader
    uint64_t credit = 0;    // consumed bytes not yet matched to held buffers
  };

  static void OnConnect(const char* name, JexConnection* connection, uint64_t hub, int32_t value,
                        uint32_t session, void* client);
  static void OnPeerOpen(const char* name, int32_t value, JexChannel* pending, uint32_t constant,
                         uint32_t flags, uint64_t, uint64_t, void* client);
  static void OnListenerClose(JexListener* listener, void* client);
  static void OnDisconnect(int32_t value, uint32_t session, void* client);
  static void OnOpen(JexChannel* channel, int32_t status, uint64_t, uint64_t, void* client);
  static void OnClose(JexChannel* channel, int32_t value, void* client);
  static void OnSendComplete(JexChannel* channel, uint32_t status, uint64_t, uint64_t length,
                             uint64_t, void* sendData);
  static void OnReceive(JexChannel* channel, void* buffer, uint64_t length, uint64_t, void* client);
  static uint32_t HandleOf(void* client) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client));
  }
  static void* ClientOf(uint32_t handle) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
  }

  const JexApiTable api_;
  pcoip::VchanSide side_;
  std::recursive_mutex connectMu_;     // registrations against replayed connects
  std::set<uint32_t> connectHandles_;  // live connect registrations
  std::mutex mu_;
  bool stopped_ = false;
  JexListener* listener_ = nullptr;
  JexConnection* connection_ = nullptr;
  std::map<std::string, JexChannel*> pending_;  // the peer's opens not yet taken
  std::map<uint32_t, Chan> chans_;              // by vchan handle
};

}  // namespace kyx::jex

#endif  // KYX_HOSTS_JEX_VCHAN_FRONTEND_H_
