/*
 * Reads a wrapping 32-bit millisecond tick from a replaceable source and measures deadlines
 * against it. A deadline is itself a tick value, and each deadline function goes through TickNow,
 * which prefers the pinned test tick to the source.
 */
#include "util/clock.h"

#include <atomic>
#include <chrono>

namespace v6tunnel {
namespace {
std::atomic<bool> g_pinned{false};
std::atomic<std::uint32_t> g_tick{0};

std::uint32_t SteadyTick() noexcept {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
std::atomic<TickSource> g_source{&SteadyTick};
}  // namespace

void SetTickSource(TickSource source) noexcept {
  g_source.store(source ? source : &SteadyTick, std::memory_order_release);
}

std::uint32_t TickNow() noexcept {
  return g_pinned.load(std::memory_order_acquire) ? g_tick.load(std::memory_order_relaxed)
                                                  : g_source.load(std::memory_order_acquire)();
}

std::uint32_t DeadlineAfter(std::uint32_t seconds) noexcept { return TickNow() + seconds * 1000u; }

std::int32_t MillisecondsLeft(std::uint32_t deadline) noexcept {
  // The wrap cancels out: deadline 0x10 at tick 0xFFFFFFF0 leaves 32. The sign is right only while
  // the two are less than 2^31 ms (about 24.8 days) apart.
  return static_cast<std::int32_t>(deadline - TickNow());
}

bool DeadlinePassed(std::uint32_t deadline) noexcept { return MillisecondsLeft(deadline) <= 0; }

namespace clock_testing {
void SetTick(std::uint32_t tick) noexcept {
  g_tick.store(tick, std::memory_order_relaxed);
  // Stored after the tick, with release order, so a reader that sees the pin also sees its value.
  g_pinned.store(true, std::memory_order_release);
}
void AdvanceTick(std::uint32_t ms) noexcept { g_tick.fetch_add(ms, std::memory_order_relaxed); }
void UseSystemTick() noexcept { g_pinned.store(false, std::memory_order_release); }
}  // namespace clock_testing

}  // namespace v6tunnel
