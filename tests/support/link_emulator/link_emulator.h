// An impaired link between two network namespaces of its own, so that UDP
// and TCP traffic cross the same emulated path (root only).
//
// Start() makes the namespaces "<name>-a" and "<name>-b" (first removing
// leftovers of the same name, such as a killed run's), gives each a TUN
// device served by this process, and routes 198.18.0.1 (a) <-> 198.18.0.2
// (b) and 2001:2::1 <-> 2001:2::2 through it. Every packet read from one
// device is subjected to that direction's impairment and written to the
// other: the simulated network's model (seeded loss, independent and in
// bursts; delay with jitter; reordering by an extra delay; duplication; a
// blackhole switched at run time) plus a bottleneck rate with a byte queue
// and tail drop. Every random draw is made for every packet, so one seed
// gives one history. Stop() (also the destructor) ends the forwarding and removes both
// namespaces. The addresses exist only inside those namespaces.
#ifndef KYX_TESTS_SUPPORT_LINK_EMULATOR_LINK_EMULATOR_H_
#define KYX_TESTS_SUPPORT_LINK_EMULATOR_LINK_EMULATOR_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kyx::testing {

struct LinkDirection {
  double lossPerMille = 0;  // independent loss, per 1000 packets
  double delayMs = 0;       // one way
  double jitterMs = 0;      // uniform extra delay in [0, jitterMs)
  double rateMbit = 0;      // bottleneck; 0: none
  size_t queueBytes = 1 << 20;
  double burstStartPerMille = 0;  // a burst of losses starts...
  double burstEndPerMille = 500;  // ...and ends at each packet
  double reorderPerMille = 0;     // packets given an extra delay...
  double reorderDelayMs = 10;     // ...of this much
  double duplicatePerMille = 0;   // packets sent twice
};

struct LinkCounters {
  std::atomic<uint64_t> forwarded{0}, lost{0}, queueDropped{0}, reordered{0}, duplicated{0},
      blackholed{0};
};

class LinkEmulator {
 public:
  LinkEmulator() = default;
  ~LinkEmulator() { Stop(); }
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  // False (with *error set) when the namespaces or devices cannot be made,
  // for example without root.
  bool Start(const std::string& name, const LinkDirection& aToB, const LinkDirection& bToA,
             uint64_t seed, std::string* error);
  void Stop();

  std::string NamespaceA() const { return name_ + "-a"; }
  std::string NamespaceB() const { return name_ + "-b"; }
  const LinkCounters& CountersAToB() const { return counters_[0]; }
  const LinkCounters& CountersBToA() const { return counters_[1]; }

  // Drops everything in one direction while on (from any thread).
  void SetBlackhole(bool aToB, bool on) { blackhole_[aToB ? 0 : 1].store(on); }

  // Runs fn on a thread inside namespace a or b (sockets it creates stay
  // there). False when the namespace cannot be entered.
  bool RunIn(bool inA, void (*fn)(void*), void* context) const;

 private:
  void Forward(int direction);

  std::string name_;
  int tun_[2] = {-1, -1};
  int stopPipe_[2] = {-1, -1};
  LinkDirection config_[2];
  uint64_t seed_ = 0;
  LinkCounters counters_[2];
  std::atomic<bool> blackhole_[2] = {false, false};
  std::thread threads_[2];
  bool running_ = false;
};

// Removes the namespaces "<name>-a" and "<name>-b" if they exist.
void LinkEmulatorRemoveNamespaces(const std::string& name);

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_LINK_EMULATOR_LINK_EMULATOR_H_
