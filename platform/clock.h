// Wall-clock and monotonic time.
#ifndef KYX_PLATFORM_CLOCK_H_
#define KYX_PLATFORM_CLOCK_H_

#include <cstdint>

namespace kyx::platform {

// A calendar time with milliseconds, as log lines show it.
struct CalendarTime {
  uint16_t year = 0;
  uint16_t month = 0;        // 1-12
  uint16_t day_of_week = 0;  // 0 Sunday - 6 Saturday
  uint16_t day = 0;          // 1-31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};
static_assert(sizeof(CalendarTime) == 16);

// The current time in UTC and in the local time zone.
CalendarTime UtcTime();
CalendarTime LocalTime();

// Milliseconds since the Unix epoch (UTC).
uint64_t UnixTimeMs();

// A clock that never goes back, counted from an arbitrary start; the same
// start for both, and for every thread of the process.
uint64_t MonotonicMs();
uint64_t MonotonicNs();

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_CLOCK_H_
