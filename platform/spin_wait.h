// Bounded adaptive spinning before a sleep.
//
// A thread about to sleep for a wake-up that usually comes soon first polls
// its condition for a short, bounded time. On a virtual machine a woken idle
// CPU takes tens of microseconds to come back, longer than most hand-offs
// between the service's threads last, so a short poll saves a sleep and a
// wake-up on both sides.
//
// A thread spins only when its own recent waits were short: it keeps a
// running average of how long its waits lasted (each counted at most
// kSpinSampleCap times the bound) and spins while that average is within the
// bound. An idle thread's waits are long, so after a few it sleeps at once
// and costs nothing. The bound, in microseconds, is the machine store's
// value "spinWaitMicroseconds" (REG_DWORD, or a decimal REG_SZ) of the
// service key, read once per process at the first wait that could spin;
// default kDefaultSpinMicroseconds, 0 turns spinning off. Spinning only
// polls what the sleep would wait for: it changes no order and loses no
// wake-up, and a wait that ends in the spin ends as the sleep would have.
#ifndef KYX_PLATFORM_SPIN_WAIT_H_
#define KYX_PLATFORM_SPIN_WAIT_H_

#include <chrono>
#include <cstdint>

namespace kyx::platform {

inline constexpr uint32_t kDefaultSpinMicroseconds = 50;
inline constexpr char kSpinSettingKey[] = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService";
inline constexpr char kSpinSettingValue[] = "spinWaitMicroseconds";
// A wait counts in the average as at most this many times the bound, so that
// one long idle wait does not keep a busy thread from spinning for long.
inline constexpr uint32_t kSpinSampleCap = 4;
// The largest bound taken from the setting (a larger value is cut to it).
inline constexpr uint32_t kMaxSpinMicroseconds = 10000;

// The bound as the machine store holds it now: the default when the value is
// missing or not a number, at most kMaxSpinMicroseconds.
uint32_t ReadSpinSetting();
// The bound in microseconds (reads the setting on first use).
uint32_t SpinLimitMicroseconds();
// Replaces the setting for the rest of the process (tests and benchmarks,
// which choose spinning on or off for a run).
void SetSpinLimitMicroseconds(uint32_t microseconds);

// The calling thread's record of its recent waits.
class SpinHistory {
 public:
  // How long the next wait may spin, in nanoseconds; 0: sleep at once.
  uint64_t Budget(uint64_t limit_ns) const { return average_ns_ <= limit_ns ? limit_ns : 0; }
  void Record(uint64_t waited_ns, uint64_t limit_ns);
  uint64_t average_ns() const { return average_ns_; }

 private:
  uint64_t average_ns_ = 0;
};
SpinHistory& CurrentThreadSpinHistory();

// One wait of the calling thread: Spin polls, the destructor records how
// long the whole wait (spin and sleep) lasted. Create it when the thread
// finds it must wait, keep it over the sleep.
class SpinningWait {
 public:
  // With the process's bound (SpinLimitMicroseconds).
  SpinningWait();
  // With a bound of the caller's own (0: no spin).
  explicit SpinningWait(uint32_t limit_us);
  ~SpinningWait();
  SpinningWait(const SpinningWait&) = delete;
  SpinningWait& operator=(const SpinningWait&) = delete;

  // Calls `ready` until it returns true (then true) or the spin's budget,
  // at most `max_ns`, is spent (then false: sleep). `ready` may have effects
  // (a non-blocking read); it is not called again after it returned true.
  template <typename Ready>
  bool Spin(Ready&& ready, uint64_t max_ns = UINT64_MAX) {
    uint64_t budget = budget_ns_ < max_ns ? budget_ns_ : max_ns;
    if (budget == 0) return false;
    for (;;) {
      if (ready()) return true;
      if (Elapsed() >= budget) return false;
      Relax();
    }
  }

 private:
  static void Relax();
  uint64_t Elapsed() const;

  std::chrono::steady_clock::time_point start_;
  uint64_t limit_ns_ = 0;
  uint64_t budget_ns_ = 0;
};

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_SPIN_WAIT_H_
