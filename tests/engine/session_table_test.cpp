// The session table's look-ups: longest prefix, outer senders, numbers and pools.
#include "engine/session_table.h"

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace v6tunnel::engine {
namespace {

// Prefixes of five lengths are registered out of order, some nested in others, and each address
// must go to the longest one that holds it. Make passes the session's full address, host bits
// included, so only the leading bits may count in a match.
TEST(SessionTable, TheLongestRegisteredPrefixTakesAnAddress) {
  EngineTable t;
  Session* wide = t.Make("2001:db8:1::1", 48, nullptr);
  Session* narrow = t.Make("2001:db8:1:2::1", 64, nullptr);
  Session* routed = t.Make("2001:db8:ff00::1", 40, nullptr);
  Session* host = t.Make("2001:db8:1:2:0:0:0:80", 128, nullptr);
  // An odd length puts the boundary inside the fourth group: 62 bits plus one differ between :2:0
  // and :2:2, so the /63 takes :2:1::1 while :2:2::1 belongs to nobody.
  Session* odd = t.Make("2001:db8:2::", 63, nullptr);  // 2001:db8:2::/63 holds :2:0:: and :2:1::
  struct Case {
    const char* addr;
    Session* want;
  } cases[] = {
      {"2001:db8:1::5", wide},      {"2001:db8:1:ffff::1", wide}, {"2001:db8:1:2::5", narrow},
      {"2001:db8:1:2::80", host},   {"2001:db8:1:2::81", narrow}, {"2001:db8:ff00:1234::1", routed},
      {"2001:db8:ff80::1", routed}, {"2001:db8:2:1::1", odd},     {"2001:db8:2:2::1", nullptr},
      {"2001:db8:3::1", nullptr},   {"2001:db9:1:2::5", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(t.table.ByDestination(V6(c.addr).data()), c.want) << c.addr;
  // Longest first, whatever the order of registration, which was 48, 64, 40, 128, 63.
  EXPECT_EQ(t.table.Lengths(), (std::vector<int>{128, 64, 63, 48, 40}));
}

// DropPrefix reports two things: its result says whether the set of lengths in use changed, and
// the out parameter whether a prefix was removed. The steps below make them differ.
TEST(SessionTable, DroppingAPrefixFallsBackToTheWiderOneAndOnlyDropsTheOwners) {
  EngineTable t;
  Session* wide = t.Make("2001:db8:1::1", 48, nullptr);
  Session* narrow = t.Make("2001:db8:1:2::1", 64, nullptr);
  auto addr = V6("2001:db8:1:2::9");
  // Starts as true so that the refused drop has to write false itself.
  bool dropped = true;
  // Not wide's prefix: nothing goes.
  EXPECT_FALSE(t.table.DropPrefix(narrow->local, 64, wide, &dropped));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(t.table.ByDestination(addr.data()), narrow);
  // The last /64 goes: the lengths in use change, the /48 takes the address.
  EXPECT_TRUE(t.table.DropPrefix(narrow->local, 64, narrow, &dropped));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(t.table.ByDestination(addr.data()), wide);
  EXPECT_EQ(t.table.Lengths(), (std::vector<int>{48}));
  // A second /48: one of two goes, the length stays in use.
  Session* other = t.Make("2001:db8:7::1", 48, nullptr);
  // The prefix goes, yet the result is false, because wide still holds a /48.
  EXPECT_FALSE(t.table.DropPrefix(other->local, 48, other, &dropped));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(t.table.Lengths(), (std::vector<int>{48}));
  EXPECT_FALSE(t.table.Taken(other->local, 48));
  // Only the first 48 bits are compared, so this address falls on wide's 2001:db8:1::/48.
  EXPECT_TRUE(t.table.Taken(V6("2001:db8:1:ffff::").data(), 48));
}

TEST(SessionTable, NumbersSkipTheLoopbackAndAreNotReusedWhileHeld) {
  EngineTable t;
  Session* a = t.Make("2001:db8:1::1", 64, nullptr);
  Session* b = t.Make("2001:db8:2::1", 64, nullptr);
  EXPECT_EQ(a->id, 2);
  EXPECT_EQ(b->id, 3);
  EXPECT_EQ(t.table.Find(SessionTable::kLoopbackInterface), nullptr);
  // Take hands ownership to the caller; holding it in gone keeps a valid for the comparison that
  // follows.
  std::unique_ptr<Session> gone = t.table.Take(a->id);
  EXPECT_EQ(gone.get(), a);
  EXPECT_EQ(t.table.Find(2), nullptr);
  EXPECT_EQ(t.table.Take(2), nullptr);
  Session* c = t.Make("2001:db8:3::1", 64, nullptr);
  // Number 2 is free again but 3 is still held by b, so the new session may get any number except
  // b's.
  EXPECT_NE(c->id, b->id);
  EXPECT_EQ(t.table.Find(c->id), c);
  EXPECT_EQ(t.table.Ids().size(), 2u);
}

// A prefix fits when its leading bits match the pool's and its length runs from the pool's own up
// to 128. For example, ff00::/39 also spans fe00::, so it leaves the routed /40 but stays within
// the /32.
TEST(SessionTable, PrefixesMustLieInsideAPool) {
  EngineTable t;
  struct Case {
    const char* addr;
    int length;
    bool pool, routed;
  } cases[] = {
      {"2001:db8:1::", 64, true, false},    {"2001:db8::", 32, true, false},
      {"2001:db8::", 31, false, false},  // wider than the pool
      {"2001:db8:1::", 129, false, false},  {"2001:db9::", 64, false, false},
      {"2001:db8:ff00::", 48, true, true},  {"2001:db8:ff00::", 40, true, true},
      {"2001:db8:ff00::", 39, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.table.InPool(V6(c.addr).data(), c.length), c.pool) << c.addr << "/" << c.length;
    EXPECT_EQ(t.table.InRoutedPool(V6(c.addr).data(), c.length), c.routed)
        << c.addr << "/" << c.length;
  }
}

TEST(SessionTable, SessionsBehindOneSenderComeAndGo) {
  EngineTable t;
  Session* a = t.Make("2001:db8:1::1", 64, "198.51.100.7");
  Session* b = t.Make("2001:db8:2::1", 64, "198.51.100.7");
  Session* unpaired = t.Make("2001:db8:3::1", 64, nullptr);
  const std::vector<Session*>* list = t.table.ByOuter(V4("198.51.100.7"));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, (std::vector<Session*>{a, b}));
  // A session without an outer pair has nothing to remove, and the call says so with false.
  EXPECT_FALSE(t.table.DropOuter(unpaired));
  EXPECT_TRUE(t.table.DropOuter(a));
  EXPECT_EQ(*t.table.ByOuter(V4("198.51.100.7")), (std::vector<Session*>{b}));
  EXPECT_TRUE(t.table.DropOuter(b));
  // Once the last session behind a sender is gone the look-up gives null, not an empty list.
  EXPECT_EQ(t.table.ByOuter(V4("198.51.100.7")), nullptr);
}

TEST(SessionTable, RoutesGetDistinctHandlesAndGoWhenErased) {
  EngineTable t;
  Session* s = t.Make("2001:db8:1::1", 64, nullptr);
  std::int32_t one = t.table.AddRoute(V6("2001:db8:ff00:1::").data(), 64, s);
  std::int32_t two = t.table.AddRoute(V6("2001:db8:ff00:2::").data(), 64, s);
  EXPECT_GT(one, 0);
  EXPECT_NE(one, two);
  // The session keeps its handles in the order in which the routes were added.
  EXPECT_EQ(s->routes, (std::vector<std::int32_t>{one, two}));
  ASSERT_NE(t.table.Route(two), nullptr);
  EXPECT_EQ(t.table.Route(two)->sess, s);
  t.table.EraseRoute(one);
  EXPECT_EQ(t.table.Route(one), nullptr);
}

}  // namespace
}  // namespace v6tunnel::engine
