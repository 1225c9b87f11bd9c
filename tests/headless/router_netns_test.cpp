// As root: router mode end to end (see router_netns_fixture.h). The LAN host takes an
// address in the routed prefix from the router's advertisements and reaches the far host over
// each transport and data path; a stop withdraws it all and puts the router's settings back.
#include "headless/router_netns_fixture.h"

namespace v6tunnel::testing {
namespace {

TEST_P(RouterNetns, LanHostTakesAnAddressAndReachesTheFarHostUntilTheStop) {
  StartServer(std::string("datapath=") + GetParam().datapath + "\r\nstack=" + GetParam().stack +
              "\r\n");
  const std::string before = RouterSettings();
  NetnsThread lan(ns_["l"]), far(ns_["f"]);
  ASSERT_TRUE(lan.ok() && far.ok());
  const int listener = lan.Run([] { return OpenListener(); });
  ASSERT_GE(listener, 0);
  StartClient(LanProfile());
  ASSERT_TRUE(WaitFor([&] { return !State().lan.empty(); }, milliseconds(15000)))
      << ClientLog() << ServerLog();
  const std::string served = State().lan;  // "<prefix>/64 on vl"
  ASSERT_EQ(served.substr(served.size() - 6), " on vl") << served;
  const std::string prefix = served.substr(0, served.find('/'));
  EXPECT_EQ(Lower(prefix).rfind("2001:db8:100:", 0), 0u) << served;
  const std::string status =
      ShOut(std::string(V6TUNNEL_UP_PATH) + " --status -p " + (dir_ / (name_ + ".conf")));
  EXPECT_NE(status.find("Routed to:"), std::string::npos) << status;
  EXPECT_NE(status.find(served), std::string::npos) << status;

  // The advertisement: the prefix for autoconfiguration, a router lifetime, the DNS server.
  Heard ra = lan.Run([&] { return Listen(listener, -1); });
  ASSERT_TRUE(ra.got) << ClientLog();
  EXPECT_GT(ra.routerLifetime, 0);
  EXPECT_EQ(ra.prefix, Lower(prefix) + "/64");
  EXPECT_GT(ra.valid, 0u);
  EXPECT_GT(ra.preferred, 0u);
  ASSERT_EQ(ra.dns.size(), 1u);
  EXPECT_EQ(ra.dns[0], kLanDns);

  std::string address;
  ASSERT_TRUE(WaitFor([&] { return !(address = LanAddress(prefix)).empty(); }, milliseconds(10000)))
      << ShOut(In("l", "ip -6 addr")) << ClientLog();
  EXPECT_NE(ShOut(In("l", "ip -6 route show default")).find("via fe80::"), std::string::npos);
  EXPECT_TRUE(
      WaitFor([&] { return Sh(In("l", std::string("ping -6 -n -q -c 1 -W 1 ") + kFarV6)) == 0; },
              milliseconds(6000)))
      << ClientLog() << ServerLog();
  EXPECT_EQ(Sh(In("f", "ping -6 -n -q -c 2 -i 0.2 -W 2 " + address)), 0) << "far host to LAN host";
  constexpr std::size_t kBytes = 8 << 20;
  const BulkTcp bulk = BulkTcpBothWays(far, lan, kFarV6, 5301, kBytes);
  std::printf("[ measured ] segments sent again: %u to the far host, %u back\n",
              bulk.retransmits[0], bulk.retransmits[1]);
  if (GetParam().datapath == std::string("kernel")) {
    EXPECT_TRUE(Intact(bulk, kBytes)) << ClientLog();
  } else {
    // The engine's user-space workers share the outer socket, so a forwarded stream may come
    // out of order and be sent again: every byte must arrive all the same.
    EXPECT_TRUE(bulk.connected && bulk.sent[0] && bulk.sent[1] && bulk.intact[0] == kBytes &&
                bulk.intact[1] == kBytes)
        << bulk.intact[0] << " and " << bulk.intact[1] << " of " << kBytes;
  }

  // Stop: the final advertisement takes the router away from the LAN host at once.
  ASSERT_TRUE(StopClient()) << ClientLog();
  Heard last = lan.Run([&] { return Listen(listener, 0); });
  lan.Run([&] { return close(listener); });
  ASSERT_TRUE(last.got) << "no final advertisement";
  EXPECT_EQ(last.valid, 0u);
  EXPECT_EQ(last.preferred, 0u);
  EXPECT_EQ(last.dnsLifetime, 0u);
  EXPECT_TRUE(WaitFor([&] { return ShOut(In("l", "ip -6 route show default")).empty(); },
                      milliseconds(2000)))
      << ShOut(In("l", "ip -6 route"));
  EXPECT_EQ(ShOut(In("r", "ip -6 -o addr show dev vl scope global")), "");
  EXPECT_EQ(RouterSettings(), before) << "the router's settings are put back";
  EXPECT_NE(ClientLog().find("router mode off"), std::string::npos) << ClientLog();
}

INSTANTIATE_TEST_SUITE_P(Paths, RouterNetns,
                         ::testing::Values(Paths{"6in4", "user"}, Paths{"udp", "user"},
                                           Paths{"6in4", "kernel"}, Paths{"udp", "kernel"},
                                           Paths{"6in4", "user", "per-session"}),
                         [](const auto& info) {
                           return std::string(info.param.transport == std::string("6in4") ? "SixIn4"
                                                                                          : "Udp") +
                                  (info.param.datapath == std::string("user") ? "User" : "Kernel") +
                                  (info.param.stack == std::string("linux") ? "" : "PerSession");
                         });

}  // namespace
}  // namespace v6tunnel::testing
