/*
 * Reads the kernel clocks for a wrapping millisecond tick and for UTC calendar time, and sleeps on
 * nanosleep. During static initialization the tick function is handed to the util clock, so code
 * there gets its time from here without including this layer.
 */
#include "platform/time.h"

#include <ctime>

#include "util/clock.h"

namespace v6tunnel::platform {

std::uint32_t TickCount() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the tick wraps to 0 after about 49.7 days; an unsigned difference of
  // two ticks stays right across one wrap.
  return static_cast<std::uint32_t>(ms);
}

// Hands the tick to the clock of util, which cannot include this layer.
[[maybe_unused]] const bool g_tick_installed = (SetTickSource(&TickCount), true);

void SleepMs(std::uint32_t ms) noexcept {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep leaves the remaining time in ts, and the next
  // round sleeps just that.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

UtcTime UtcNow() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  return UtcTime{t.tm_year + 1900,
                 t.tm_mon + 1,
                 t.tm_mday,
                 t.tm_hour,
                 t.tm_min,
                 t.tm_sec,
                 static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace v6tunnel::platform
