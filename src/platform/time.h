// Kernel time services: monotonic tick, sleep, UTC time.
#pragma once

#include <cstdint>

namespace v6tunnel::platform {

// 32-bit wrapping milliseconds of the monotonic clock.
std::uint32_t TickCount() noexcept;
void SleepMs(std::uint32_t ms) noexcept;

struct UtcTime {
  int year, month, day, hour, minute, second, millisecond;
};
UtcTime UtcNow() noexcept;

}  // namespace v6tunnel::platform
