/*
 * Decides how long a thread may poll before it sleeps. A process-wide limit, read lazily from the
 * registry, bounds each spin, and a per-thread average of past waits decides whether to spin at
 * all. A SpinningWait takes its budget from that average when built and feeds its whole lifetime
 * back when destroyed.
 */
#include "platform/spin_wait.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/utf16.h"

namespace kyx::platform {
namespace {

// Both markers are negative, so a 64-bit slot can hold them beside any 32-bit limit.
constexpr int64_t kUnread = -1;
constexpr int64_t kReading = -2;

std::atomic<int64_t> g_limit_us{kUnread};

// Ten characters fit UINT32_MAX. The minus check is needed because strtoull accepts a sign and
// wraps the value. On failure *out is unchanged.
bool ParseDecimal(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || text[0] == '-' || value > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

uint32_t ReadSpinSetting() {
  RegistryKey key;
  if (RegistryKey::Open(RegistryRoot::kMachine, kSpinSettingKey, kKeyQueryValue, &key) !=
      kErrorSuccess) {
    return kDefaultSpinMicroseconds;
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(kSpinSettingValue, &type, &data) != kErrorSuccess) {
    return kDefaultSpinMicroseconds;
  }
  uint32_t value = kDefaultSpinMicroseconds;
  if (type == kRegDword && data.size() == 4) {
    std::memcpy(&value, data.data(), 4);
  } else if (type == kRegSz && data.size() % 2 == 0) {
    std::u16string wide(data.size() / 2, u'\0');
    std::memcpy(wide.data(), data.data(), data.size());
    while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
    std::string text;
    if (!Utf16ToUtf8(wide, &text) || !ParseDecimal(text, &value)) value = kDefaultSpinMicroseconds;
  }
  return value < kMaxSpinMicroseconds ? value : kMaxSpinMicroseconds;
}

uint32_t SpinLimitMicroseconds() {
  int64_t limit = g_limit_us.load(std::memory_order_relaxed);
  if (limit >= 0) return static_cast<uint32_t>(limit);
  if (limit == kReading) return 0;  // another thread (or this one, nested) reads it
  int64_t expected = kUnread;
  // Only the winner of this exchange reads the registry; losers use the value found, or 0 while
  // reading is under way.
  if (!g_limit_us.compare_exchange_strong(expected, kReading)) {
    return expected >= 0 ? static_cast<uint32_t>(expected) : 0;
  }
  // The read may itself wait (nested calls see kReading and do not spin).
  const int64_t read = ReadSpinSetting();
  expected = kReading;
  // A value set meanwhile by SetSpinLimitMicroseconds wins.
  g_limit_us.compare_exchange_strong(expected, read);
  return static_cast<uint32_t>(g_limit_us.load(std::memory_order_relaxed));
}

void SetSpinLimitMicroseconds(uint32_t microseconds) {
  g_limit_us.store(microseconds < kMaxSpinMicroseconds ? microseconds : kMaxSpinMicroseconds);
}

// With a 50000 ns limit, a long wait counts as 200000. From 0, the average goes to 25000, 46875,
// then 66016, so the third idle wait ends spinning.
void SpinHistory::Record(uint64_t waited_ns, uint64_t limit_ns) {
  const uint64_t cap = limit_ns * kSpinSampleCap;
  const uint64_t sample = waited_ns < cap ? waited_ns : cap;
  // An average over about the last eight waits.
  average_ns_ = average_ns_ - average_ns_ / 8 + sample / 8;
}

// One record per thread needs no locking and starts at 0, which permits spinning.
SpinHistory& CurrentThreadSpinHistory() {
  thread_local SpinHistory history;
  return history;
}

SpinningWait::SpinningWait() : SpinningWait(SpinLimitMicroseconds()) {}

SpinningWait::SpinningWait(uint32_t limit_us) {
  if (limit_us == 0) return;  // spinning off: no clock, no record
  // Widened first, since the product can exceed 32 bits.
  limit_ns_ = static_cast<uint64_t>(limit_us) * 1000;
  budget_ns_ = CurrentThreadSpinHistory().Budget(limit_ns_);
  start_ = std::chrono::steady_clock::now();
}

SpinningWait::~SpinningWait() {
  // A zero limit means the clock was never started.
  if (limit_ns_ != 0) CurrentThreadSpinHistory().Record(Elapsed(), limit_ns_);
}

uint64_t SpinningWait::Elapsed() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - start_)
                                   .count());
}

void SpinningWait::Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace kyx::platform
