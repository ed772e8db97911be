/*
 * Measures elapsed time as the difference between two tick counts, with zero in the pause field
 * meaning the timer runs. Elapsed both reads and changes the state; the other forms scale its
 * result by the subclass's Frequency.
 */
#include "foundation/qx_timer.h"

#include "platform/clock.h"

namespace kyx {

int64_t QXTimer::Elapsed(int action) {
  int64_t now = pause_ != 0 ? pause_ : Now();
  int64_t elapsed = now - start_;
  switch (action) {
    case kTimerRestart:
      if (pause_ != 0) {
        pause_ = start_ = Now();
      } else {
        start_ = now;
      }
      break;
    case kTimerResume:
      if (pause_ != 0) {
        // Moving start_ forward by the pause length hides the pause: start 100, pause 150, resume
        // 180 makes start_ 130, so a read at 200 gives 70.
        start_ += Now() - pause_;
        pause_ = 0;
      }
      break;
    case kTimerPause:
      if (pause_ == 0) pause_ = now;
      break;
    case kTimerResetAndRun:
      start_ = Now();
      pause_ = 0;
      break;
    case kTimerResetAndPause:
      start_ = pause_ = Now();
      break;
    default:
      break;
  }
  return elapsed;
}

int64_t QXTimer::ElapsedMs(int action) {
  int64_t frequency = Frequency();
  if (frequency <= 0) return 0;
  // Wide product: nanosecond ticks times 1000 would overflow after 106 days.
  __int128 scaled = static_cast<__int128>(Elapsed(action)) * 1000 + frequency / 2;
  // The added half rounds the division: 1500000 ns gives 2, 1499999 ns gives 1.
  return static_cast<int64_t>(scaled / frequency);
}

double QXTimer::ElapsedSeconds(int action) {
  int64_t frequency = Frequency();
  if (frequency <= 0) return 0.0;
  return static_cast<double>(Elapsed(action)) / static_cast<double>(frequency);
}

int64_t QXElapsedTimer::Now() {
  // Never 0 in practice; a paused timer is marked by a nonzero pause count.
  return static_cast<int64_t>(platform::MonotonicNs()) + 1;
}

int64_t QXElapsedTimer::Frequency() {
  return 1000000000;
}

}  // namespace kyx
