// A simulated FEC host: the host interface over a virtual clock and an
// in-memory network, so that FEC sockets run deterministically and in no
// real time. Sockets reach time, timers, watches and datagrams only through
// their host, so the same socket code runs here and on the real host.
//
// The network carries datagrams between simulated descriptors over links,
// one per direction between two addresses (a default link otherwise): a
// one-way delay with jitter, a bottleneck rate with a byte queue (tail
// drop), seeded loss (independent, and bursts), reordering, duplication and
// corruption and truncation (tests/support/link_model). Every datagram sent is captured with what
// the network did to it. One seed gives one history.
//
// Single-threaded: everything runs on the thread that calls Run*/Step.
#ifndef KYX_LIB_UDPFEC_TESTING_SIM_HOST_H_
#define KYX_LIB_UDPFEC_TESTING_SIM_HOST_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/udpfec/fec_host.h"
#include "tests/support/link_model/link_model.h"

namespace kyx::testing {

struct SimDatagram {
  enum Fate { kDelivered, kLost, kQueueDrop, kBlackholed, kNoReceiver };
  double sentAt = 0;
  double arrivesAt = 0;  // when delivered
  kyx::platform::SocketAddress from, to;
  std::string bytes;  // as sent
  uint32_t dscp = kyx::platform::kDscpUnset;
  Fate fate = kDelivered;
  bool duplicated = false;
  bool corrupted = false;
  bool reordered = false;
  bool truncated = false;
};

// Consulted for every datagram (SimHost::SetFilter).
using SimFilter = std::function<SimAction(const SimDatagram& datagram)>;

class SimHost : public FECHostBackend {
 public:
  explicit SimHost(uint64_t seed);
  ~SimHost() override;
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // The host to give to sockets.
  FECHost* host() { return host_; }

  // A simulated descriptor bound to `local` (port 0: one is chosen). -1
  // when the address is taken.
  int OpenSocket(const kyx::platform::SocketAddress& local);
  kyx::platform::SocketAddress LocalAddress(int fd) const;
  // Where a descriptor made unbound (FECHost_CreateUdpSocket) is bound when
  // it first sends: this address with a port of its own (10.0.0.1 unless
  // set).
  void SetAutoBindAddress(const kyx::platform::SocketAddress& address) { autoBind_ = address; }
  // The DSCP values FECHost_SetSocketDscp was asked for, by descriptor.
  const std::map<int, uint32_t>& DscpRequests() const { return dscp_; }
  size_t OpenSockets() const { return sockets_.size(); }
  bool IsOpen(int fd) const { return sockets_.count(fd) != 0; }

  void SetDefaultLink(const SimLink& link) { defaultLink_ = link; }
  // The link from `from` to `to` (one direction).
  void SetLink(const kyx::platform::SocketAddress& from, const kyx::platform::SocketAddress& to,
               const SimLink& link);
  SimLink* Link(const kyx::platform::SocketAddress& from, const kyx::platform::SocketAddress& to);
  // Consulted for every datagram sent (after the link's random draws, so a
  // seed still gives one history), to lose, duplicate or delay chosen ones.
  void SetFilter(SimFilter filter) { filter_ = std::move(filter); }

  // Runs events (timers and deliveries, in time order; equal times in the
  // order they were made) up to and including time t, then sets the clock
  // to t.
  void RunUntil(double t);
  void RunFor(double seconds) { RunUntil(now_ + seconds); }
  // Runs the next event; false when there is none.
  bool Step();
  // Whether any event is pending.
  bool Idle() const { return timers_.empty() && deliveries_.empty(); }

  // The virtual processing time one received datagram costs its receiver
  // (0 unless set). A host with no cost of its own would measure nothing
  // per datagram and the receiver could not size its window from it: the
  // clock moves on by this much at the receiver's first clock read after it
  // took a datagram (that read still sees the time processing began).
  void SetReceiveCost(double seconds) { receiveCost_ = seconds; }

  const std::vector<SimDatagram>& captured() const { return captured_; }
  size_t PendingTimers() const { return timers_.size(); }

  // FECHostBackend.
  bool WatchFd(int fd, void* clientData, FECHostFdCallback callback) override;
  void AddTimer(FECHostTimerCallback callback, void* clientData, double deadline) override;
  bool CancelTimer(FECHostTimerCallback callback, void* clientData) override;
  void CloseSocket(int fd) override;
  double Now() override;
  int Send(int fd, const kyx::platform::DatagramPiece* pieces, size_t count,
           const kyx::platform::SocketAddress& to, const kyx::platform::DatagramLocal* source,
           uint32_t dscp) override;
  int Receive(int fd, void* buffer, size_t capacity, kyx::platform::SocketAddress* from,
              kyx::platform::DatagramLocal* local) override;
  int CreateSocket(int family, int fd) override;
  int Bind(int fd, const kyx::platform::SocketAddress& address, uint16_t firstPort,
           uint32_t count) override;
  int GetLocalAddr(int fd, kyx::platform::SocketAddress* address) override;
  int SetPacketInfo(int, int) override { return 0; }
  bool SetDscp(int fd, const kyx::platform::SocketAddress*, int, uint32_t dscp) override {
    dscp_[fd] = dscp;
    return true;
  }

 private:
  struct Socket {
    kyx::platform::SocketAddress local;
    std::deque<std::pair<kyx::platform::SocketAddress, std::string>> queue;
    void* clientData = nullptr;
    FECHostFdCallback callback = nullptr;
  };
  struct Timer {
    FECHostTimerCallback callback;
    void* clientData;
  };
  struct Delivery {
    kyx::platform::SocketAddress from, to;
    std::string bytes;
  };
  using LinkState = LinkModel;
  using Key = std::pair<double, uint64_t>;
  struct CloseRequest;
  static void CloseTimer(void* clientData);

  LinkState& State(const kyx::platform::SocketAddress& from,
                   const kyx::platform::SocketAddress& to);
  void Deliver(const Delivery& d);
  void Serve(int fd);
  bool Taken(const kyx::platform::SocketAddress& a) const;

  FECHost* host_;
  std::mt19937_64 rng_;
  double now_ = 0;
  double receiveCost_ = 0;
  double charge_ = 0;  // cost of datagrams taken, charged at the next clock read
  uint64_t seq_ = 0;
  int nextFd_ = 100000;
  uint16_t nextPort_ = 40000;
  SimLink defaultLink_;
  kyx::platform::SocketAddress autoBind_;
  std::map<int, uint32_t> dscp_;
  SimFilter filter_;
  std::map<std::string, LinkState> links_;
  std::map<int, Socket> sockets_;
  std::map<Key, Timer> timers_;
  std::map<Key, Delivery> deliveries_;
  std::vector<SimDatagram> captured_;
};

// An IPv4 address and port.
kyx::platform::SocketAddress SimAddress(const char* host, uint16_t port);

}  // namespace kyx::testing

#endif  // KYX_LIB_UDPFEC_TESTING_SIM_HOST_H_
