/*
 * Settles one datagram at a time from fresh random draws, the link's settings and two things left
 * by earlier datagrams: whether a loss burst is on, and until when the bottleneck is busy. Losses
 * are settled before queueing, so a lost datagram takes no bottleneck time.
 */
#include "tests/support/link_model/link_model.h"

#include <algorithm>

namespace kyx::testing {

LinkFate LinkModel::Decide(double now, size_t size, const SimAction& action, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> uniform(0, 1);
  const double lossDraw = uniform(rng), burstDraw = uniform(rng), jitterDraw = uniform(rng),
               reorderDraw = uniform(rng), duplicateDraw = uniform(rng), corruptDraw = uniform(rng),
               truncateDraw = uniform(rng);
  const uint64_t corruptAt = rng(), corruptBit = rng(), truncateAt = rng();
  const SimLink& c = config;
  LinkFate f;
  f.length = size;
  // The burst state moves on even for datagrams dropped below. The one that starts a burst is
  // lost; the one that ends it faces only the independent loss.
  if (inBurst_) {
    if (burstDraw < c.burstEnd) inBurst_ = false;
  } else if (burstDraw < c.burstStart) {
    inBurst_ = true;
  }
  if (action.drop) {
    f.kind = LinkFate::kLost;
    return f;
  }
  if (c.blackhole) {
    f.kind = LinkFate::kBlackholed;
    return f;
  }
  if (lossDraw < c.loss || inBurst_) {
    f.kind = LinkFate::kLost;
    return f;
  }
  double start = now;
  if (c.rate > 0) {
    // Remaining busy time as bytes: 0.5 s at 1000 bytes per second is 500 queued, so with
    // queueBytes 1200 a 700-byte datagram just fits.
    const double queued = std::max(0.0, busyUntil_ - now) * c.rate;
    // A nanobyte of slack absorbs the rounding of the rate arithmetic.
    if (queued + static_cast<double>(size) > static_cast<double>(c.queueBytes) + 1e-6) {
      f.kind = LinkFate::kQueueDrop;
      return f;
    }
    start = std::max(now, busyUntil_);
    busyUntil_ = start + static_cast<double>(size) / c.rate;
    start = busyUntil_;
  }
  f.arrivesAt = start + c.delay + c.jitter * jitterDraw + action.extraDelay;
  if (action.extraDelay > 0) f.reordered = true;
  if (reorderDraw < c.reorder) {
    f.arrivesAt += c.reorderDelay;
    f.reordered = true;
  }
  if (size > 0 && truncateDraw < c.truncate) {
    f.truncated = true;
    f.length = static_cast<size_t>(truncateAt % size);
  }
  if (f.length > 0 && corruptDraw < c.corrupt) {
    f.corrupted = true;
    // Taken modulo the truncated length, so the changed byte is one that arrives.
    f.corruptAt = static_cast<size_t>(corruptAt % f.length);
    f.corruptMask = static_cast<uint8_t>(1u << (corruptBit % 8));
  }
  f.duplicated = duplicateDraw < c.duplicate || action.duplicate;
  return f;
}

}  // namespace kyx::testing
