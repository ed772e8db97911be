// Elapsed-time stopwatches.
#ifndef KYX_FOUNDATION_QX_TIMER_H_
#define KYX_FOUNDATION_QX_TIMER_H_

#include <cstdint>

namespace kyx {

// What Elapsed does after it has read the time.
enum QXTimerAction : int {
  kTimerRead = 0,           // only read
  kTimerRestart = 1,        // start = now (a paused timer stays paused at now)
  kTimerResume = 2,         // a paused timer runs again, the pause not counted
  kTimerPause = 3,          // a running timer stops counting
  kTimerResetAndRun = 4,    // start from now, running
  kTimerResetAndPause = 5,  // start from now, paused
};

// A stopwatch over an abstract tick counter. A timer is created with both
// fields zero and started with Start(kTimerResetAndRun) or
// Start(kTimerResetAndPause). Not thread-safe: one owner.
class QXTimer {
 public:
  virtual ~QXTimer() = default;

  // The ticks elapsed before the action, then performs the action. Any
  // action other than those above changes nothing.
  int64_t Elapsed(int action = kTimerRead);
  // Elapsed to the nearest millisecond: (ticks x 1000 + Frequency / 2) /
  // Frequency.
  int64_t ElapsedMs(int action = kTimerRead);
  // Elapsed in seconds.
  double ElapsedSeconds(int action = kTimerRead);
  // Starts the timer (kTimerResetAndRun or kTimerResetAndPause).
  void Start(int action = kTimerResetAndRun) { Elapsed(action); }

  bool IsPaused() const { return pause_ != 0; }

 protected:
  // The current tick count (0 when it cannot be read).
  virtual int64_t Now() = 0;
  // Ticks per second (above 0).
  virtual int64_t Frequency() = 0;

 private:
  int64_t start_ = 0;
  int64_t pause_ = 0;  // tick count at the pause; 0 while running
};

// A stopwatch on the platform's monotonic high-resolution clock
// (nanosecond ticks).
class QXElapsedTimer : public QXTimer {
 protected:
  int64_t Now() override;
  int64_t Frequency() override;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_QX_TIMER_H_
