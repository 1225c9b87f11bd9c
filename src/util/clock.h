// Clock: 32-bit millisecond ticks; all arithmetic wraps modulo 2^32.
#pragma once

#include <cstdint>

namespace v6tunnel {

std::uint32_t TickNow() noexcept;
// TickNow + seconds * 1000.
std::uint32_t DeadlineAfter(std::uint32_t seconds) noexcept;
// deadline - TickNow as a signed 32-bit number.
std::int32_t MillisecondsLeft(std::uint32_t deadline) noexcept;
// True when MillisecondsLeft(deadline) <= 0.
bool DeadlinePassed(std::uint32_t deadline) noexcept;

// The tick's source: the platform hands in its monotonic tick when it is linked; until then
// the standard library's steady clock serves (the same clock).
using TickSource = std::uint32_t (*)() noexcept;
void SetTickSource(TickSource source) noexcept;

// Tests: pin the tick to a value (and move it by hand), or return to the system tick.
namespace clock_testing {
void SetTick(std::uint32_t tick) noexcept;
void AdvanceTick(std::uint32_t ms) noexcept;
void UseSystemTick() noexcept;
}  // namespace clock_testing

}  // namespace v6tunnel
