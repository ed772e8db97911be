// A UDP relay between one client and one server that impairs what it
// forwards, per direction, with the simulated link's model
// (tests/support/link_model): seeded loss (independent and in bursts),
// delay with jitter, reordering, duplication, corruption, truncation, a
// bottleneck, and a blackhole switched at run time. It records what it did
// to every datagram.
//
// The client sends to the relay's port; the relay forwards to the server
// from a socket of its own and sends the server's answers back to the
// address the client last sent from. Times are seconds of the monotonic
// clock since Start(). One thread serves both directions; every method may
// be called from any thread.
#ifndef KYX_TESTS_SUPPORT_UDP_IMPAIR_RELAY_UDP_IMPAIR_RELAY_H_
#define KYX_TESTS_SUPPORT_UDP_IMPAIR_RELAY_UDP_IMPAIR_RELAY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/support/link_model/link_model.h"

namespace kyx::testing {

enum RelayDirection { kRelayUp = 0 /* client to server */, kRelayDown = 1 };

struct RelayRecord {
  RelayDirection direction;
  double sentAt;  // when the relay read it
  size_t size;    // as read
  LinkFate fate;
};

struct RelayCounts {
  uint64_t read = 0, forwarded = 0, lost = 0, queueDropped = 0, blackholed = 0, duplicated = 0,
           reordered = 0, truncated = 0, corrupted = 0;
};

// 127.0.0.1 with `port` (0: a free port where it is bound).
kyx::platform::SocketAddress LoopbackAddress(uint16_t port);

class UdpImpairRelay {
 public:
  UdpImpairRelay() = default;
  ~UdpImpairRelay() { Stop(); }
  UdpImpairRelay(const UdpImpairRelay&) = delete;
  UdpImpairRelay& operator=(const UdpImpairRelay&) = delete;

  // Listens on `listen` (port 0: one is chosen) and forwards to `server`.
  // False with *error set when a socket cannot be made or bound.
  bool Start(const kyx::platform::SocketAddress& listen, const kyx::platform::SocketAddress& server,
             const SimLink& up, const SimLink& down, uint64_t seed, std::string* error);
  // Start on a free port of 127.0.0.1, forwarding to `serverPort` there.
  bool StartOnLoopback(uint16_t serverPort, const SimLink& up, const SimLink& down, uint64_t seed,
                       std::string* error) {
    return Start(LoopbackAddress(0), LoopbackAddress(serverPort), up, down, seed, error);
  }
  // Ends the thread and closes both sockets; what waits is dropped.
  void Stop();

  // The port the client sends to.
  uint16_t port() const { return port_; }
  // Drops everything in `direction` while on.
  void SetBlackhole(RelayDirection direction, bool on) { blackhole_[direction].store(on); }
  RelayCounts Counts(RelayDirection direction) const;
  std::vector<RelayRecord> Records() const;

 private:
  struct Pending {
    RelayDirection direction;
    std::string bytes;
  };
  void Run();
  void Read(RelayDirection direction, double now);
  void Send(const Pending& p);
  double Now() const;

  int fd_[2] = {-1, -1};  // [kRelayUp] faces the client, [kRelayDown] the server
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  kyx::platform::SocketAddress server_, client_;
  bool haveClient_ = false;
  LinkModel model_[2];
  std::mt19937_64 rng_[2];
  std::atomic<bool> blackhole_[2] = {false, false};
  std::multimap<double, Pending> pending_;  // by arrival time; equal times in order
  mutable std::mutex lock_;                 // records_ and counts_
  std::vector<RelayRecord> records_;
  RelayCounts counts_[2];
  double start_ = 0;
  std::thread thread_;
  bool running_ = false;
};

// "k=v,k=v" with the keys delay, jitter, reorder_delay (seconds), rate
// (bytes per second), queue (bytes), loss, burst_start, burst_end, reorder,
// duplicate, corrupt, truncate (probabilities) into *link; false on an
// unknown key or a bad number.
bool ParseSimLink(const std::string& text, SimLink* link);

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_UDP_IMPAIR_RELAY_UDP_IMPAIR_RELAY_H_
