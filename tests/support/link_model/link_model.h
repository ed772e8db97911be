// The impairment model of a simulated link, one direction: what the link
// does to each datagram sent over it. The simulated FEC host applies it in
// virtual time and the UDP relay on real datagrams, so both impair alike.
//
// Every random draw is made for every datagram, whatever the outcome, so
// one seed gives one history.
#ifndef KYX_TESTS_SUPPORT_LINK_MODEL_LINK_MODEL_H_
#define KYX_TESTS_SUPPORT_LINK_MODEL_LINK_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <random>

namespace kyx::testing {

struct SimLink {
  double delay = 0.0;           // one way, seconds
  double jitter = 0.0;          // uniform extra delay in [0, jitter)
  double rate = 0.0;            // bottleneck bytes per second; 0: none
  size_t queueBytes = 1 << 20;  // bottleneck queue; a datagram that does not fit is dropped
  double loss = 0.0;            // independent loss probability
  double burstStart = 0.0;      // probability that a burst of losses starts
  double burstEnd = 0.5;        // probability that a burst ends at each datagram
  double reorder = 0.0;         // probability of an extra delay...
  double reorderDelay = 0.01;   // ...of this many seconds
  double duplicate = 0.0;       // probability of a second copy
  double corrupt = 0.0;         // probability that one byte is flipped
  double truncate = 0.0;        // probability that the datagram is cut short
  bool blackhole = false;       // drop everything
};

// What a test does to one datagram on top of its link.
struct SimAction {
  bool drop = false;
  bool duplicate = false;
  double extraDelay = 0;
};

// What the link did to one datagram.
struct LinkFate {
  enum Kind { kDelivered, kLost, kQueueDrop, kBlackholed };
  Kind kind = kDelivered;
  double arrivesAt = 0;  // when delivered (both copies when duplicated)
  bool reordered = false, duplicated = false;
  bool corrupted = false;  // the byte at corruptAt is xored with corruptMask
  size_t corruptAt = 0;
  uint8_t corruptMask = 0;
  bool truncated = false;  // only the first `length` bytes arrive
  size_t length = 0;
};

class LinkModel {
 public:
  explicit LinkModel(const SimLink& c = SimLink{}) : config(c) {}

  // The fate of a datagram of `size` bytes sent at `now` (seconds on the
  // caller's clock); `action` is applied on top of the link's draws.
  LinkFate Decide(double now, size_t size, const SimAction& action, std::mt19937_64& rng);

  SimLink config;

 private:
  double busyUntil_ = 0;
  bool inBurst_ = false;
};

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_LINK_MODEL_LINK_MODEL_H_
