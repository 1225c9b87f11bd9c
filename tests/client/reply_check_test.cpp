// The judgment of a sign-in reply's addresses against a host's networks, given in memory: a
// host with the LAN 2001:db8:1::/64 and 10.7.0.0/24, a routed 2001:db8:5::/48, a link route
// to 10.9.0.0/16 and loopback.
#include "client/reply_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace v6tunnel::testing {
namespace {

// Parses an IPv6 literal into its 16 bytes in network order. A mistyped address in a table fails
// the test with its text here, instead of passing on as zeros and blurring the verdict that is
// being tested.
std::array<std::uint8_t, 16> V6(const char* text) {
  std::array<std::uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// The IPv4 twin of V6. The value stays in network byte order, as inet_pton leaves it, and every
// IPv4 address in these tests is made this way, so comparisons need no swapping.
IPv4Value V4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

platform::HostNetworks Host() {
  platform::HostNetworks h;
  h.addresses4 = {V4("127.0.0.1"), V4("10.7.0.1"), V4("192.0.2.2")};
  h.onLink4 = {
      {V4("127.0.0.1"), 8}, {V4("10.7.0.1"), 24}, {V4("192.0.2.2"), 24}, {V4("10.9.0.0"), 16}};
  // 2001:db8:1::1 is both an own address and inside the LAN's /64, and OwnV6Address expects the
  // first reason, so own addresses have to be judged before networks. FarV4OwnAddress asks the
  // same of 192.0.2.2.
  h.addresses6 = {V6("::1"), V6("2001:db8:1::1")};
  h.prefixes6 = {{V6("::1"), 128}, {V6("2001:db8:1::1"), 64}, {V6("2001:db8:5::"), 48}};
  return h;
}

// JustOutsideTheLan holds the two neighbours of the LAN's /64: 2001:db8:1:1:: is the next one up
// and 2001:db8:0:ffff:: the last one below. An error of one bit in the prefix comparison would
// refuse one of them.
TEST(TunnelEnds, RefusedWhenTheyPointAtThisHostsNetworks) {
  struct Case {
    const char* name;
    const char* remoteV4;
    const char* localV6;
    const char* remoteV6;
    const char* server;
    const char* why;  // "" when accepted
  } cases[] = {
      {"Public", "198.51.100.7", "2001:db8:77::2", "2001:db8:77::1", "198.51.100.7", ""},
      {"UniqueLocal", "198.51.100.7", "fd00:6:7::2", "fd00:6:7::1", "198.51.100.7", ""},
      {"FarEndBesideTheServer", "203.0.113.9", "2001:db8:77::2", "2001:db8:77::1", "198.51.100.7",
       ""},
      {"LoopbackServer", "127.0.0.1", "2001:db8:77::2", "2001:db8:77::1", "127.0.0.1", ""},
      {"ServerOnTheLan", "10.7.0.20", "2001:db8:77::2", "2001:db8:77::1", "10.7.0.20", ""},
      {"JustOutsideTheLan", "198.51.100.7", "2001:db8:1:1::2", "2001:db8:0:ffff::1", "198.51.100.7",
       ""},
      {"FarV6InTheLan", "198.51.100.7", "2001:db8:77::2", "2001:db8:1::53", "198.51.100.7",
       "the far IPv6 end 2001:DB8:1::53 is inside 2001:DB8:1::/64, a network of this host"},
      {"LocalV6InTheLan", "198.51.100.7", "2001:db8:1::52", "2001:db8:77::1", "198.51.100.7",
       "the local IPv6 end 2001:DB8:1::52 is inside 2001:DB8:1::/64"},
      {"OwnV6Address", "198.51.100.7", "2001:db8:1::1", "2001:db8:77::1", "198.51.100.7",
       "2001:DB8:1::1 is an address of this host"},
      {"RoutedPrefix", "198.51.100.7", "2001:db8:77::2", "2001:db8:5:ab::1", "198.51.100.7",
       "inside 2001:DB8:5::/48"},
      {"LinkLocal", "198.51.100.7", "2001:db8:77::2", "fe80::1", "198.51.100.7",
       "a link-local address"},
      {"Unspecified", "198.51.100.7", "::", "2001:db8:77::1", "198.51.100.7",
       "the unspecified address"},
      {"Loopback6", "198.51.100.7", "2001:db8:77::2", "::1", "198.51.100.7",
       "the loopback address"},
      {"Multicast6", "198.51.100.7", "ff02::1", "2001:db8:77::1", "198.51.100.7",
       "a multicast address"},
      {"Mapped", "198.51.100.7", "2001:db8:77::2", "::ffff:10.7.0.53", "198.51.100.7",
       "an IPv4-mapped address"},
      {"Discard", "198.51.100.7", "100::1", "2001:db8:77::1", "198.51.100.7",
       "neither global unicast nor unique local"},
      {"FarV4Loopback", "127.0.0.1", "2001:db8:77::2", "2001:db8:77::1", "198.51.100.7",
       "127.0.0.1 is a loopback address and not the server's (198.51.100.7)"},
      {"FarV4OtherLoopbackOfALoopbackServer", "127.0.0.3", "2001:db8:77::2", "2001:db8:77::1",
       "127.0.0.1", ""},
      {"FarV4LoopbackOfALanServer", "127.0.0.3", "2001:db8:77::2", "2001:db8:77::1", "10.7.0.20",
       "a loopback address"},
      {"FarV4LanHost", "10.7.0.53", "2001:db8:77::2", "2001:db8:77::1", "198.51.100.7",
       "10.7.0.53 is inside 10.7.0.0/24, a network on this host's links"},
      {"FarV4LinkRoute", "10.9.200.1", "2001:db8:77::2", "2001:db8:77::1", "198.51.100.7",
       "inside 10.9.0.0/16"},
      {"FarV4OwnAddress", "192.0.2.2", "2001:db8:77::2", "2001:db8:77::1", "198.51.100.7",
       "an address of this host"},
      {"FarV4Multicast", "224.0.0.1", "2001:db8:77::2", "2001:db8:77::1", "198.51.100.7",
       "a multicast address"},
      {"FarV4Broadcast", "255.255.255.255", "2001:db8:77::2", "2001:db8:77::1", "198.51.100.7",
       "the broadcast address"},
      {"FarV4Unspecified", "0.0.0.0", "2001:db8:77::2", "2001:db8:77::1", "198.51.100.7",
       "the unspecified address"},
      {"FarV4LinkLocal", "169.254.1.1", "2001:db8:77::2", "2001:db8:77::1", "198.51.100.7",
       "a link-local address"},
  };
  const platform::HostNetworks host = Host();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTunnelAddresses a;
    // One of the host's own addresses in every row, so the accepted rows also show that the local
    // IPv4 end may belong to this host.
    a.localV4 = V4("192.0.2.2");
    a.remoteV4 = V4(c.remoteV4);
    const auto local = V6(c.localV6), remote = V6(c.remoteV6);
    std::copy(local.begin(), local.end(), a.localV6.bytes);
    std::copy(remote.begin(), remote.end(), a.remoteV6.bytes);
    const std::string why = RefusedTunnelEnds(a, V4(c.server), host);
    // An empty expectation is compared whole, because find("") succeeds in any string and would
    // let a refusal pass as acceptance.
    if (*c.why == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

// A host that knows nothing of its own refuses only the addresses no tunnel can have.
TEST(TunnelEnds, AnEmptyHostJudgesTheKindsAlone) {
  // Both IPv6 ends get 2001:db8:1::53, which Host() would refuse as inside the LAN. Here there is
  // no network to match, so only the IPv4 end can decide.
  TTunnelAddresses a;
  a.remoteV4 = V4("127.0.0.3");
  const auto v6 = V6("2001:db8:1::53");
  std::copy(v6.begin(), v6.end(), a.localV6.bytes);
  std::copy(v6.begin(), v6.end(), a.remoteV6.bytes);
  EXPECT_NE(RefusedTunnelEnds(a, V4("198.51.100.7"), {}).find("loopback"), std::string::npos);
  a.remoteV4 = V4("10.7.0.53");
  EXPECT_EQ(RefusedTunnelEnds(a, V4("127.0.0.1"), {}), "");
}

}  // namespace
}  // namespace v6tunnel::testing
