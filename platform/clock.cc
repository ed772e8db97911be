/*
 * Reads the realtime and monotonic clocks through one helper and turns the result into calendar
 * fields or plain counts.
 */
#include "platform/clock.h"

#include <time.h>

namespace kyx::platform {
namespace {

// tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become 2024 and 1.
CalendarTime FromTimespec(const timespec& ts, bool local) {
  tm parts{};
  if (local) {
    localtime_r(&ts.tv_sec, &parts);
  } else {
    gmtime_r(&ts.tv_sec, &parts);
  }
  CalendarTime t;
  t.year = static_cast<uint16_t>(parts.tm_year + 1900);
  t.month = static_cast<uint16_t>(parts.tm_mon + 1);
  t.day_of_week = static_cast<uint16_t>(parts.tm_wday);
  t.day = static_cast<uint16_t>(parts.tm_mday);
  t.hour = static_cast<uint16_t>(parts.tm_hour);
  t.minute = static_cast<uint16_t>(parts.tm_min);
  // A leap second shows as :59 so that the field stays in 0-59.
  t.second = static_cast<uint16_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
  t.milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
  return t;
}

timespec Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts;
}

}  // namespace

CalendarTime UtcTime() {
  return FromTimespec(Now(CLOCK_REALTIME), false);
}
CalendarTime LocalTime() {
  return FromTimespec(Now(CLOCK_REALTIME), true);
}

uint64_t UnixTimeMs() {
  const timespec ts = Now(CLOCK_REALTIME);
  // Seconds are widened before multiplying, and part milliseconds are dropped: 5 s and 1,999,999
  // ns give 5001.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t MonotonicNs() {
  const timespec ts = Now(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t MonotonicMs() {
  // Derived from MonotonicNs so that both counts share one clock and one start.
  return MonotonicNs() / 1000000u;
}

}  // namespace kyx::platform
