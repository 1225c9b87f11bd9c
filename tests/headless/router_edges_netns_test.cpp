// As root: router mode's edges end to end (see router_netns_fixture.h): the same prefix from
// another address, spoofed sources dropped at the server, clients that do not ask, a killed
// run undone by the next, and a prefix shorter than /64.
#include "headless/router_netns_fixture.h"

namespace v6tunnel::testing {
namespace {

class RouterNetnsOnce : public RouterNetns {};

TEST_P(RouterNetnsOnce, SamePrefixFromAnotherAddressSpoofsDroppedAndUnaskedClientsUnchanged) {
  StartServer();
  StartClient(LanProfile());
  ASSERT_TRUE(WaitFor([&] { return !State().lan.empty(); }, milliseconds(15000))) << ClientLog();
  const std::string first = State().lan;
  const std::string prefix = first.substr(0, first.find('/'));
  ASSERT_TRUE(WaitFor([&] { return !LanAddress(prefix).empty(); }, milliseconds(10000)));

  // A LAN source outside the prefix crosses the router but not the server: dropped, counted.
  ASSERT_EQ(Sh(In("l", "ip addr add 2001:db8:999::5/128 dev vh nodad")), 0);
  const long drops = ServerDrops();
  ASSERT_GE(drops, 0) << ShOut(In("s", dir_ / "v6tunneld") + " --status");
  EXPECT_NE(Sh(In("l", std::string("ping -6 -n -q -c 2 -i 0.2 -W 1 -I 2001:db8:999::5 ") + kFarV6)),
            0);
  EXPECT_TRUE(WaitFor([&] { return ServerDrops() >= drops + 2; }, milliseconds(3000)))
      << ShOut(In("s", dir_ / "v6tunneld") + " --status");
  EXPECT_NE(ShOut(In("s", dir_ / "v6tunneld") + " --status").find("routed prefix " + prefix),
            std::string::npos);

  // From another address: the same prefix again.
  ASSERT_TRUE(StopClient()) << ClientLog();
  ASSERT_EQ(Sh(In("r", "ip addr del 192.0.2.2/24 dev vr")), 0);
  ASSERT_EQ(Sh(In("r", "ip addr add 192.0.2.3/24 dev vr")), 0);
  StartClient(LanProfile());
  ASSERT_TRUE(WaitFor([&] { return !State().lan.empty(); }, milliseconds(15000))) << ClientLog();
  EXPECT_EQ(State().localV4, "192.0.2.3");
  EXPECT_EQ(State().lan, first);
  ASSERT_TRUE(StopClient()) << ClientLog();

  // A client without lan= does not ask: no prefix in its dialogue, none routed.
  const std::size_t from = ClientLog().size(), serverFrom = ServerLog().size();
  StartClient("");
  ASSERT_TRUE(WaitFor([&] { return State().state == "up"; }, milliseconds(15000))) << ClientLog();
  const std::string log = ClientLog().substr(from);
  EXPECT_EQ(log.find("prefix="), std::string::npos) << log;
  EXPECT_EQ(log.find("routed"), std::string::npos) << log;
  EXPECT_EQ(ServerLog().find("routed", serverFrom), std::string::npos) << ServerLog();
  EXPECT_TRUE(State().lan.empty());
}

// A run killed while it serves leaves its changes; the next run puts them back before it
// starts, so that what it restores at its stop is the machine's own.
TEST_P(RouterNetnsOnce, AKilledRunsChangesAreUndoneByTheNext) {
  StartServer("prefix-length=56\r\n");
  const std::string before = RouterSettings();
  StartClient(LanProfile());
  ASSERT_TRUE(WaitFor([&] { return !State().lan.empty(); }, milliseconds(15000))) << ClientLog();
  EXPECT_NE(RouterSettings(), before);
  kill(client_, SIGKILL);
  waitpid(client_, nullptr, 0);
  client_ = 0;
  EXPECT_NE(ShOut(In("r", "ip -6 -o addr show dev vl scope global")), "");
  std::filesystem::remove(statePath_);
  StartClient(LanProfile());
  ASSERT_TRUE(WaitFor([&] { return !State().lan.empty(); }, milliseconds(15000))) << ClientLog();
  ASSERT_TRUE(StopClient()) << ClientLog();
  EXPECT_EQ(RouterSettings(), before);
  EXPECT_EQ(ShOut(In("r", "ip -6 -o addr show dev vl scope global")), "");
  EXPECT_EQ(ShOut(In("r", "ip -6 route show type unreachable")), "");
  EXPECT_FALSE(std::filesystem::exists(statePath_ + ".lan"));
}

// A /56 for the user's network: the LAN gets its first /64, the rest is unreachable at the
// router (no loop back into the tunnel), and all of it goes at the stop.
TEST_P(RouterNetnsOnce, ShorterPrefixServesItsFirst64AndTheRestIsUnreachable) {
  StartServer("prefix-length=56\r\n");
  StartClient(LanProfile());
  ASSERT_TRUE(WaitFor([&] { return !State().lan.empty(); }, milliseconds(15000))) << ClientLog();
  EXPECT_NE(ClientLog().find("routed prefix: 2001:DB8:100:"), std::string::npos);
  const std::string served = State().lan, prefix = served.substr(0, served.find('/'));
  ASSERT_NE(ClientLog().find("/56: serving " + served), std::string::npos) << ClientLog();
  const std::string unreachable = ShOut(In("r", "ip -6 route show type unreachable"));
  EXPECT_NE(unreachable.find(Lower(prefix) + "/56"), std::string::npos) << unreachable;
  ASSERT_TRUE(WaitFor([&] { return !LanAddress(prefix).empty(); }, milliseconds(10000)));
  EXPECT_TRUE(
      WaitFor([&] { return Sh(In("l", std::string("ping -6 -n -q -c 1 -W 1 ") + kFarV6)) == 0; },
              milliseconds(6000)));
  ASSERT_TRUE(StopClient()) << ClientLog();
  EXPECT_EQ(ShOut(In("r", "ip -6 route show type unreachable")), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, RouterNetnsOnce, ::testing::Values(Paths{"6in4", "user"}),
                         [](const auto&) { return std::string("SixIn4User"); });

}  // namespace
}  // namespace v6tunnel::testing
