/*
 * Keeps the waiting registrations in one unsorted vector, which every operation walks from the
 * front. Add refuses a clash before storing, so at most one entry can fit a given auth id. The
 * Take functions copy an entry out and erase it, so whichever of match, owner close or expiry
 * comes first gets it and the others find nothing. Owner descriptors stay open here; closing them
 * is left to the caller.
 */
#include "hosts/priv/privd_registry.h"

namespace kyx::priv {

Registry::AddResult Registry::Add(const Registration& registration) {
  bool sameId = false;
  for (const Registration& r : entries_) {
    if (r.pid == registration.pid && r.handle == registration.handle) {
      return AddResult::kDuplicateHandle;
    }
    // The id clash is reported after the loop, so a handle clash with a later entry still takes
    // precedence.
    sameId |= SameAuthId(r.authId, registration.authId);
  }
  if (sameId) return AddResult::kDuplicateAuthId;
  entries_.push_back(registration);
  return AddResult::kAdded;
}

std::optional<Registration> Registry::TakeMatch(const uint8_t authId[kAuthIdLength]) {
  size_t found = entries_.size();
  for (size_t i = 0; i < entries_.size(); i++) {
    // No early exit: the loop runs over every entry whatever matches.
    if (SameAuthId(entries_[i].authId, authId)) found = i;
  }
  if (found == entries_.size()) return std::nullopt;
  Registration r = entries_[found];
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(found));
  return r;
}

std::optional<Registration> Registry::TakeByOwner(int owner) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->owner == owner) {
      Registration r = *it;
      entries_.erase(it);
      return r;
    }
  }
  return std::nullopt;
}

std::vector<Registration> Registry::TakeExpired(Clock::time_point now) {
  std::vector<Registration> expired;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->deadline <= now) {
      expired.push_back(*it);
      // erase returns the following entry, so advancing here too would skip one.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::optional<Clock::time_point> Registry::NextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const Registration& r : entries_) {
    if (!next || r.deadline < *next) next = r.deadline;
  }
  return next;
}

}  // namespace kyx::priv
