// kyx-privd's pending TCP registrations: who waits for which auth id, and
// until when. Belongs to the daemon's one thread.
#ifndef KYX_HOSTS_PRIV_PRIVD_REGISTRY_H_
#define KYX_HOSTS_PRIV_PRIVD_REGISTRY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "hosts/priv/privd_wire.h"

namespace kyx::priv {

using Clock = std::chrono::steady_clock;

struct Registration {
  uint32_t pid = 0;
  uint32_t handle = 0;
  uint8_t authId[kAuthIdLength] = {};
  Clock::time_point deadline;
  int owner = -1;  // the requester's connection, which gets the hand-over
};

class Registry {
 public:
  enum class AddResult { kAdded, kDuplicateHandle, kDuplicateAuthId };

  // Files a registration unless its (pid, handle) or its auth id is already
  // waiting: one connection must never be able to match two requesters.
  AddResult Add(const Registration& registration);

  // Takes out the registration whose auth id is `authId`. Every waiting
  // entry is compared, each in constant time, so the time taken says
  // nothing about how close a guess came. A registration matches once.
  std::optional<Registration> TakeMatch(const uint8_t authId[kAuthIdLength]);

  // Takes out the registration that `owner` made (its connection closed).
  std::optional<Registration> TakeByOwner(int owner);

  // Takes out every registration whose deadline is not after `now`.
  std::vector<Registration> TakeExpired(Clock::time_point now);

  // The earliest deadline; none when nothing waits.
  std::optional<Clock::time_point> NextDeadline() const;

  size_t size() const { return entries_.size(); }

 private:
  std::vector<Registration> entries_;
};

}  // namespace kyx::priv

#endif  // KYX_HOSTS_PRIV_PRIVD_REGISTRY_H_
