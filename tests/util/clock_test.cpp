/*
 * Checks the millisecond tick arithmetic behind deadlines, first on a tick set by hand and then on
 * the real one. The fixture's tests share one piece of state, the clock's current tick source:
 * they replace it, read it back through TickNow, DeadlineAfter and MillisecondsLeft, and the
 * fixture restores it. The last test reads the platform's calendar time and needs no fixture.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include "platform/time.h"

namespace v6tunnel {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  // The chosen tick outlives the test body, so without this a later test would run on a frozen
  // clock. It also runs after a failed expectation.
  void TearDown() override { clock_testing::UseSystemTick(); }
};

TEST_F(ClockTest, DeadlinesWrapModulo2To32) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::uint32_t seconds;
    std::uint32_t advance;
    std::int32_t left;
  } cases[] = {
      {"fresh", 1000, 10, 0, 10000},
      {"one ms before", 1000, 10, 9999, 1},
      {"exactly due", 1000, 10, 10000, 0},
      {"overdue", 1000, 10, 10001, -1},
      {"deadline wraps past zero", 0xFFFFF000u, 10, 0, 10000},
      {"tick wraps too", 0xFFFFF000u, 10, 5000, 5000},
      {"due after the wrap", 0xFFFFF000u, 10, 10000, 0},
      {"overdue after the wrap", 0xFFFFF000u, 10, 12000, -2000},
      {"zero seconds is due at once", 42, 0, 0, 0},
      {"long wait", 0x7FFFFFF0u, 2000000, 0, 2000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_testing::SetTick(c.start);
    // Taken before the tick advances. With start 0xFFFFF000 and 10 seconds the sum wraps to 5904;
    // 5000 ms later the tick has wrapped to 904, and 5904 - 904 still gives 5000.
    std::uint32_t deadline = DeadlineAfter(c.seconds);
    EXPECT_EQ(deadline, c.start + c.seconds * 1000u);
    clock_testing::AdvanceTick(c.advance);
    EXPECT_EQ(TickNow(), c.start + c.advance);
    EXPECT_EQ(MillisecondsLeft(deadline), c.left);
    // A deadline counts as passed at exactly zero milliseconds left, not one later.
    EXPECT_EQ(DeadlinePassed(deadline), c.left <= 0);
  }
}

TEST_F(ClockTest, SignedDistanceAcrossHalfTheRange) {
  clock_testing::SetTick(10);
  EXPECT_EQ(MillisecondsLeft(10u + 0x7FFFFFFFu), 0x7FFFFFFF);
  // One step past the longest wait the distance turns negative, so a deadline 2^31 ms ahead reads
  // as long overdue. Waits must stay below that.
  EXPECT_EQ(MillisecondsLeft(10u + 0x80000000u), INT32_MIN);
  EXPECT_TRUE(DeadlinePassed(10u + 0x80000000u));
  EXPECT_TRUE(DeadlinePassed(9));
}

TEST_F(ClockTest, SystemTickMovesForward) {
  clock_testing::SetTick(5);
  clock_testing::UseSystemTick();
  std::uint32_t before = TickNow();
  // Unsigned subtraction stays right across a wrap, and a tick behind the earlier reading would
  // show up as a huge number.
  EXPECT_LE(static_cast<std::uint32_t>(platform::TickCount() - before), 1000u);
  platform::SleepMs(30);
  std::uint32_t elapsed = TickNow() - before;
  EXPECT_GE(elapsed, 29u);  // the monotonic clock may round down by under 1 ms
  EXPECT_LT(elapsed, 30000u);
}

namespace {
std::uint32_t FixedTick() noexcept { return 4242u; }
}  // namespace

// The platform hands the clock its tick; a source handed in is used, and null restores the
// standard one.
TEST_F(ClockTest, TickComesFromTheSourceHandedIn) {
  clock_testing::UseSystemTick();
  SetTickSource(&FixedTick);
  EXPECT_EQ(TickNow(), 4242u);
  SetTickSource(nullptr);
  EXPECT_NE(TickNow(), 4242u);
  SetTickSource(&platform::TickCount);
  EXPECT_LE(static_cast<std::uint32_t>(platform::TickCount() - TickNow()), 1000u);
}

TEST(PlatformTime, UtcNowIsPlausible) {
  platform::UtcTime t = platform::UtcNow();
  EXPECT_GE(t.year, 2024);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  // 60 leaves room for a leap second.
  EXPECT_LE(t.second, 60);
  EXPECT_LE(t.millisecond, 999);
}

}  // namespace
}  // namespace v6tunnel
