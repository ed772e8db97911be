// Test doubles for side-channel connections: an in-process pair of
// virtual-channel tables joined back to back, and a Channel that records
// what its side channels report.
//
// LoopbackVchan keeps the table's contract: a name opens on both ends once
// both have asked for it (whichever asks first waits); each end is told
// EVENT_OPENED, EVENT_CLOSED and (with CFG_GEN_RECV_RDY) EVENT_RECV_RDY on
// the pair's own callback thread, in order; with the receive-event bit an
// end's named event (get_rx_event_name) is set on every arrival. Each
// direction has a window: send takes what fits and answers FULL when
// nothing does. recv hands out at most `maxRecvChunk` bytes per call (0 when
// the buffer was filled, EMPTY when fewer came). Faults: the next receives
// of an end can answer an error; bytes can be put into an end's receive
// buffer as if the peer had sent them; a channel can be dropped. A tap keeps
// every byte each end sent.
//
// The records are session-aware tables whose session id names the end, so
// two pairs never meet.
#ifndef KYX_SIDECHANNEL_TESTING_LOOPBACK_VCHAN_H_
#define KYX_SIDECHANNEL_TESTING_LOOPBACK_VCHAN_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/pcoip_vchan_api.h"

namespace kyx::testing {

class LoopbackVchan {
 public:
  struct Options {
    uint32_t window = 1u << 20;  // bytes per direction
    uint32_t maxRecvChunk = 0;   // 0: no limit
    bool offerRxEvent = true;    // get_rx_event_name answers
  };
  explicit LoopbackVchan(Options options);
  LoopbackVchan() : LoopbackVchan(Options()) {}
  ~LoopbackVchan();
  LoopbackVchan(const LoopbackVchan&) = delete;
  LoopbackVchan& operator=(const LoopbackVchan&) = delete;

  // The table record of end 0 or 1.
  PCoIPVChanAPI Record(int end) const;

  // The next `count` receives of `end` answer `result` without reading.
  void FailNextRecvs(int end, int count, int32_t result);
  // Appends bytes to `end`'s receive buffer of channel `name` (outside the
  // window) and signals them as an arrival.
  void Inject(int end, const std::string& name, const std::vector<uint8_t>& bytes);
  // Closes channel `name` on both ends: each open end is told EVENT_CLOSED.
  void Drop(const std::string& name);
  // Every byte `end` has sent so far, on any channel.
  std::vector<uint8_t> Tap(int end);
  // How many sends of `end` answered FULL.
  uint64_t FullCount(int end) const { return full_[end].load(); }
  // While held, events are queued but not delivered.
  void HoldEvents(bool hold);
  // Waits until the callback thread has delivered everything queued.
  void Flush();
  // Whether `end` has channel `name` open.
  bool IsOpen(int end, const std::string& name);

  // Table entries (session id = end id).
  static int32_t Open(uint32_t session, const char* name, uint32_t version, uint32_t config,
                      uint32_t reserved, VChanEventCallback callback, void* context,
                      uint32_t* handle);
  static int32_t Close(uint32_t session, uint32_t handle, uint32_t local, uint32_t reason);
  static int32_t Send(uint32_t session, uint32_t handle, const void* data, uint32_t length,
                      uint32_t* sent, uint32_t last);
  static int32_t Recv(uint32_t session, uint32_t handle, void* buffer, uint32_t size,
                      uint32_t* read, uint32_t last);
  static int32_t RxBytes(uint32_t session, uint32_t handle, uint32_t* count);
  static int32_t RxEventName(uint32_t session, const char* name, char* eventName);

 private:
  struct Endpoint;
  struct Event {
    VChanEventCallback callback;
    void* context;
    uint32_t handle;
    int32_t event;
  };
  static LoopbackVchan* Find(uint32_t session, int* end);
  std::shared_ptr<Endpoint> PeerOf(int end, const Endpoint& ep);  // mu_ held
  void Arrived(Endpoint& ep);                                     // mu_ held
  void Queue(const Endpoint& ep, int32_t event);                  // mu_ held
  void Deliver();

  const Options options_;
  uint32_t base_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::shared_ptr<Endpoint>> endpoints_[2];  // by handle
  std::map<std::string, uint64_t> rxEvents_[2];                 // name -> platform handle
  uint32_t nextHandle_ = 1;
  std::vector<uint8_t> tap_[2];
  int failCount_[2] = {0, 0};
  int32_t failResult_[2] = {0, 0};
  std::atomic<uint64_t> full_[2] = {0, 0};
  std::deque<Event> events_;
  bool delivering_ = false;
  bool held_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// A channel that records what its side channels report: the connected and
// failed handles, the contexts they deliver (ProcessMessage) and those they
// complete locally (SendToAsyncQueue). `kind` 3 makes it a client end.
class RecordingChannel : public Channel {
 public:
  explicit RecordingChannel(uint32_t kind) : Channel("loop"), kind_(kind) {}
  uint32_t GetChannelKind() override { return kind_; }
  int32_t GetSessionType() override { return sessionType; }
  void OnSideChannelConnected(uint32_t handle) override;
  void OnSideChannelFailed(uint32_t handle) override;
  bool ProcessMessage(ChannelCtx* context) override;
  bool SendToAsyncQueue(ChannelCtx* context) override;

  // Waits up to `timeoutMs` for `predicate` over this record (under its lock).
  bool WaitFor(const std::function<bool(RecordingChannel&)>& predicate, uint32_t timeoutMs = 20000);

  // Guarded by the record's lock (read them in WaitFor or after the side
  // channels are closed).
  std::vector<uint32_t> connected;
  std::vector<uint32_t> failed;
  std::vector<std::unique_ptr<ChannelCtx>> received;
  std::vector<std::unique_ptr<ChannelCtx>> completed;
  // Called for each received context before it is kept (on the side
  // channel's thread); may be empty.
  std::function<void(ChannelCtx*)> onReceive;
  // False: received contexts are destroyed after onReceive instead of kept.
  bool keepReceived = true;
  // Called for each failure report, outside the record's lock, on the side
  // channel's thread; may be empty.
  std::function<void(uint32_t)> onFailed;
  // -1 none, 0 PCoIP, 1 JEX.
  int32_t sessionType = 0;

 private:
  const uint32_t kind_;
  std::mutex lock_;
  std::condition_variable changed_;
};

}  // namespace kyx::testing

#endif  // KYX_SIDECHANNEL_TESTING_LOOPBACK_VCHAN_H_
