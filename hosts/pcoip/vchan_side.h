// One end of a session's virtual channels: the channel table that an API
// (the client host's table or libpcoip_vchan.so) works on.
//
// VchanSide keeps this end's channels (handles, receive buffers, send
// windows), its connect callbacks and the session state, implements the
// semantics of every table entry (see pcoip_vchan.h) and runs the callback
// thread on which all events of this end are delivered. What crosses to the
// other end goes through a Peer; what the other end does comes in through the
// On* methods.
//
// Locks: the state lock is never held while the Peer or a callback is
// called. Calls to the Peer are serialised by a second lock, in the order the
// API calls made them. The On* methods may be called from any thread, also
// from inside a Peer call.
#ifndef KYX_HOSTS_PCOIP_VCHAN_SIDE_H_
#define KYX_HOSTS_PCOIP_VCHAN_SIDE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/pcoip/pcoip_vchan.h"

namespace kyx::pcoip {

// The longest a send waits for the window (also for PCOIP_VCHAN_WAIT_FOREVER).
inline constexpr uint32_t kMaxSendWaitMs = 100;

class VchanSide {
 public:
  // How this end reaches the other one. Each call runs under the side's
  // send lock, never under its state lock.
  class Peer {
   public:
    virtual ~Peer() = default;
    // Announces a local open; 0 or a result code that fails the open.
    virtual int32_t SendOpen(uint32_t handle, const std::string& name, uint32_t cfg,
                             uint32_t version) = 0;
    virtual void SendReject(const std::string& name, uint32_t reason) = 0;
    virtual void SendClose(uint32_t handle, uint32_t reason) = 0;
    // size is at most the window the peer granted; the Peer chunks it.
    virtual void SendData(uint32_t handle, const uint8_t* data, uint32_t size) = 0;
    virtual void SendCredit(uint32_t handle, uint32_t bytes) = 0;
  };

  explicit VchanSide(Peer* peer);
  ~VchanSide();  // Shutdown()
  VchanSide(const VchanSide&) = delete;
  VchanSide& operator=(const VchanSide&) = delete;

  // Stops the callback thread: queued events are dropped, a running callback
  // finishes first. Afterwards every entry answers NOT_INITIALIZED. Must not
  // be called from a callback. Idempotent.
  void Shutdown();
  // No callback starts after this returns (a running one has finished,
  // unless called from a callback); registrations are forgotten, and sends
  // and receives that wait give up (NOT_INITIALIZED) so that a callback
  // blocked in one can finish.
  void DetachCallbacks();
  // True on the callback thread.
  bool OnCallbackThread() const;

  // Runs fn on the callback thread after the events queued so far.
  void Post(std::function<void()> fn);

  // --- The table's entries (contracts in pcoip_vchan.h) ---
  int32_t RegisterConnect(const char* name, pcoip_vchan_connect_cback_t cb, void* context,
                          uint32_t* handle);
  int32_t UnregisterConnect(uint32_t handle);
  int32_t Open(const char* name, uint32_t version, uint32_t cfg, pcoip_vchan_event_cback_t cb,
               void* context, uint32_t* handle);
  int32_t OpenReject(const char* name, uint32_t reason);
  int32_t Close(uint32_t handle, uint32_t local, uint32_t reason);
  int32_t Send(uint32_t handle, const void* data, uint32_t size, uint32_t* sent, uint32_t wait_ms);
  int32_t Recv(uint32_t handle, void* buf, uint32_t size, uint32_t* read, uint32_t wait_ms);
  int32_t GetNumRxBytes(uint32_t handle, uint32_t* count);
  int32_t GetInfo(uint32_t handle, char* name, uint32_t* version, uint32_t* state, uint32_t* cfg,
                  uint32_t* capability, uint32_t* rx_bytes, uint32_t* close_reason);
  int32_t GetConnectState();
  int32_t GetStateByName(const char* name, uint32_t* state);
  // Names (into buf, PCOIP_VCHAN_RX_EVENT_NAME_SIZE bytes) the machine-wide
  // named event (platform/named_event.h, automatic reset) that this end
  // sets whenever data arrives on a channel of that name opened with
  // PCOIP_VCHAN_CFG_RX_EVENT. The same name gives the same event for the
  // life of this side.
  int32_t GetRxEventName(const char* name, char* buf);

  // --- What the other end did ---
  // Session connected or not. Disconnecting closes every channel
  // (CONN_LOST) and forgets the peer's pending opens; connect callbacks hear
  // the change after the channels' events.
  void OnSession(bool connected);
  void OnPeerOpen(const std::string& name, uint32_t capability);
  // The broker accepted the open and waits for the other end.
  void OnOpenWait(uint32_t handle);
  void OnOpened(uint32_t handle, uint32_t capability);
  void OnRejected(uint32_t handle, uint32_t type, uint32_t reason);
  // The other end closed, or the channel was lost (close_type is a
  // PCOIP_VCHAN_CLOSE_REASON_*).
  void OnClosed(uint32_t handle, uint32_t close_type, uint32_t reason);
  // False when the data breaks the window (the link is then faulty).
  bool OnData(uint32_t handle, const uint8_t* data, size_t size);
  // The same for bytes[offset..]; takes the buffer over instead of copying.
  bool OnData(uint32_t handle, std::vector<uint8_t> bytes, size_t offset);
  bool OnCredit(uint32_t handle, uint32_t bytes);

  // Names of the channels that are open.
  std::vector<std::string> OpenNames() const;
  // The open channels with the bytes this end sent on each and the bytes
  // that arrived from the peer (injected test bytes not counted).
  struct ChannelBytes {
    std::string name;
    uint64_t sent;
    uint64_t received;
  };
  std::vector<ChannelBytes> OpenChannelBytes() const;

  // --- Faults, for tests ---
  // The next `count` receives on the channel of that name that find bytes
  // waiting answer `result` instead, reading nothing.
  void FailRecvs(const std::string& name, int32_t result, uint32_t count);
  // Puts `bytes` into the receive buffer of the open channel of that name as
  // if the peer had sent them (outside its window). False when none is open.
  bool InjectRecvBytes(const std::string& name, const std::vector<uint8_t>& bytes);

  // A buffer for the next message a link reads: one whose bytes a Recv has
  // consumed (with its size and old bytes, which the next read overwrites
  // rather than zeroing them first; a window's worth is kept), else a new
  // empty one. Reusing them
  // keeps a stream of data messages off fresh memory: each new buffer of a
  // window's size cost page faults, and freeing it made the allocator give
  // pages back to the system. Any thread.
  std::vector<uint8_t> SpareBuffer();

 private:
  struct Endpoint;
  struct RxEvent;
  struct ConnectCb {
    std::string prefix;
    pcoip_vchan_connect_cback_t cb;
    void* context;
  };

  std::shared_ptr<Endpoint> FindLocked(uint32_t handle) const;
  // Without notify the caller wakes the callback thread (cb_cv_) itself
  // once it has released mu_.
  void QueueLocked(std::function<void()> fn, bool notify = true);
  void QueueChannelEventLocked(const std::shared_ptr<Endpoint>& ep, int32_t event, uint32_t w0,
                               uint32_t w1, bool final_event, bool notify = true);
  void QueueConnectEventLocked(int32_t event, uint32_t state, const std::string& name);
  void CloseLocked(const std::shared_ptr<Endpoint>& ep, uint32_t close_type, uint32_t reason);
  void CallbackLoop();

  Peer* const peer_;
  const uint32_t side_id_;  // in the names of this side's receive events
  std::mutex send_mu_;      // serialises calls to peer_

  mutable std::mutex mu_;
  std::condition_variable data_cv_;  // receive data, window, state changes
  std::condition_variable cb_cv_;    // callback queue and in-flight callbacks
  bool shut_down_ = false;
  // Set with every queued callback and at shut-down (under mu_); the callback
  // thread polls it while it spins before sleeping on cb_cv_.
  std::atomic<bool> cb_wake_{false};
  bool detached_ = false;
  bool connected_ = false;
  uint32_t next_handle_ = 1;
  uint32_t next_connect_handle_ = 1;
  std::map<uint32_t, std::shared_ptr<Endpoint>> endpoints_;
  std::map<uint32_t, ConnectCb> connect_cbs_;
  std::set<std::string> peer_opens_;
  std::map<std::string, std::shared_ptr<RxEvent>> rx_events_;  // by channel name
  std::deque<std::function<void()>> queue_;
  std::vector<std::vector<uint8_t>> spare_buffers_;  // consumed receive buffers
  struct RecvFault {
    int32_t result = 0;
    uint32_t count = 0;
  };
  std::map<std::string, RecvFault> recv_faults_;  // by channel name; guarded by mu_
  size_t spare_bytes_ = 0;                        // their capacity in all
  uint32_t running_connect_cb_ = 0;               // handle whose callback runs now
  bool running_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace kyx::pcoip

#endif  // KYX_HOSTS_PCOIP_VCHAN_SIDE_H_
