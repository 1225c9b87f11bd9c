// Router mode's pure parts: the advertisement's bytes, the check of solicitations, and the
// profile keys lan and lan-dns.
#include "headless/router_advert.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/encrypt.h"
#include "headless/lan_journal.h"
#include "headless/profile.h"

namespace v6tunnel::testing {
namespace {

// Turns address text into the 16-byte form, so that the tests can compare whole addresses. The
// result of the parse is not looked at, so pass only text that is known to be an address.
IPv6Address V6(const char* text) {
  IPv6Address a;
  TextToIPv6(ShortString(text), a.bytes);
  return a;
}

// Fixes the byte layout of a full advertisement: 16 bytes of header, then link-layer address, MTU,
// prefix and DNS options in that order, 104 bytes in all. Each option is read at a fixed offset,
// so a new option or another order moves every offset after it.
TEST(RouterAdvert, HeaderAndEveryOptionInPlace) {
  TRouterAdvert a;
  a.prefix = V6("2001:db8:100:7::");
  a.routerLifetime = 1800;
  a.validLifetime = 5400;
  a.preferredLifetime = 2700;
  a.mtu = 1480;
  a.haveMac = true;
  // Six different bytes, A0 to A5, so that a swapped or shifted one shows in the comparison.
  for (int i = 0; i < 6; ++i) a.mac[i] = static_cast<std::uint8_t>(0xA0 + i);
  a.dns = {V6("fd00::53"), V6("2001:db8::53")};
  a.dnsLifetime = 1800;
  const std::vector<std::uint8_t> m = BuildRouterAdvert(a);
  // The lifetime 1800 is 0x0708, high byte first. The checksum bytes are expected to be 0 in the
  // built message.
  const std::vector<std::uint8_t> header = {134, 0, 0, 0, 64, 0, 0x07, 0x08,
                                            0,   0, 0, 0, 0,  0, 0,    0};
  ASSERT_EQ(m.size(), 16u + 8 + 8 + 32 + 8 + 32);
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.begin() + 16), header);
  // Source link-layer address.
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 16, m.begin() + 24),
            (std::vector<std::uint8_t>{1, 1, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  // MTU.
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 24, m.begin() + 32),
            (std::vector<std::uint8_t>{5, 1, 0, 0, 0, 0, 0x05, 0xC8}));
  // Prefix information: /64, on-link and autonomous, lifetimes, the prefix.
  const std::uint8_t* p = m.data() + 32;
  // An option's length counts units of 8 bytes, so 4 stands for 32. 0xC0 is the on-link bit 0x80
  // plus the autonomous bit 0x40; 5400 is 0x1518 and 2700 is 0x0A8C.
  EXPECT_EQ(
      (std::vector<std::uint8_t>(p, p + 16)),
      (std::vector<std::uint8_t>{3, 4, 64, 0xC0, 0, 0, 0x15, 0x18, 0, 0, 0x0A, 0x8C, 0, 0, 0, 0}));
  EXPECT_EQ(IPv6Address(V6("2001:db8:100:7::")), [&] {
    IPv6Address x;
    std::copy(p + 16, p + 32, x.bytes);
    return x;
  }());
  // Recursive DNS servers: length 5 (1 + 2 per address), lifetime, addresses.
  const std::uint8_t* d = m.data() + 64;
  EXPECT_EQ((std::vector<std::uint8_t>(d, d + 8)),
            (std::vector<std::uint8_t>{25, 5, 0, 0, 0, 0, 0x07, 0x08}));
  // The addresses start 8 bytes into the option and take 16 each: offset 8 is the first byte of
  // fd00::53, and 24 + 15 the last byte of 2001:db8::53.
  EXPECT_EQ(d[8], 0xFD);
  EXPECT_EQ(d[24 + 15], 0x53);

  // Without link-layer address, MTU and DNS servers only the prefix follows the header.
  TRouterAdvert bare;
  bare.prefix = a.prefix;
  EXPECT_EQ(BuildRouterAdvert(bare).size(), 16u + 32);
}

TEST(RouterAdvert, SolicitationsThatCount) {
  const std::uint8_t unspecified[16] = {};
  std::uint8_t linkLocal[16] = {0xFE, 0x80};
  linkLocal[15] = 1;
  // The sender matters as well as the bytes: the same message with a source link-layer option is
  // accepted from fe80::1 and refused from the unspecified address. A length of 0 must be refused
  // because a walk over the options would not move on, and a length of 2 claims 16 bytes where 8
  // are left.
  struct Case {
    std::vector<std::uint8_t> m;
    const std::uint8_t* from;
    bool valid;
  } cases[] = {
      {{133, 0, 0, 0, 0, 0, 0, 0}, linkLocal, true},
      {{133, 0, 0, 0, 0, 0, 0, 0}, unspecified, true},
      {{133, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 3, 4, 5, 6}, linkLocal, true},
      {{133, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 3, 4, 5, 6}, unspecified, false},
      {{133, 1, 0, 0, 0, 0, 0, 0}, linkLocal, false},                          // code not 0
      {{133, 0, 0, 0, 0, 0, 0}, linkLocal, false},                             // short
      {{133, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, linkLocal, false},  // option length 0
      {{133, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 2, 3, 4, 5, 6}, linkLocal, false},  // beyond the end
      {{134, 0, 0, 0, 0, 0, 0, 0}, linkLocal, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValidRouterSolicitation(c.m.data(), c.m.size(), c.from), c.valid)
        << ::testing::PrintToString(c.m);
}

TEST(LanJournal, ReadsBackWhatItWroteAndSkipsTheRest) {
  TLanChanges c;
  // The value 2 shows that a setting is kept as a number and not reduced to on or off.
  c.settings = {{"eth1", "forwarding", 0}, {"v6t0", "force_forwarding", 0}, {"all", "x", 2}};
  c.lan = "eth1";
  c.address = V6("2001:db8:100::1");
  c.haveAddress = true;
  std::copy(c.address.bytes, c.address.bytes + 16, c.rest.destination);
  c.rest.prefixLength = 56;
  c.rest.unreachable = true;
  c.haveRest = true;
  const std::string text = FormatLanChanges(c);
  // The added lines are a setting without a value, an address that does not parse, a prefix length
  // above 128 and an unknown word. They follow the good lines, so accepting one would replace or
  // add to what was read, and the text formatted again would differ.
  const TLanChanges back = ParseLanChanges(text + "conf eth2 forwarding\naddress eth1 nonsense\n" +
                                           "unreachable 2001:db8:: 200\nother line\n");
  EXPECT_EQ(FormatLanChanges(back), text);
  ASSERT_EQ(back.settings.size(), 3u);
  EXPECT_EQ(back.settings[1].key, "force_forwarding");
  EXPECT_TRUE(back.rest.unreachable);
  EXPECT_EQ(ParseLanChanges("").settings.size(), 0u);
}

TEST(RouterProfile, LanAndLanDns) {
  // Ends inside the [tunnel] section, so the lines of each case are read as keys of that section.
  const std::string base =
      "[tunnel]\nserver=s\nusername=u\npassword=" + Scramble(ShortString("pw")).str() + "\n";
  struct Case {
    std::string lines;
    bool ok;
    const char* lan;
    std::size_t dns;
    const char* mentions;  // in the error
  } cases[] = {
      {"", true, "", 0, ""},
      {"lan=eth1\n", true, "eth1", 0, ""},
      {"lan=br-lan\nlan-dns=fd00::53 2001:db8::53\n", true, "br-lan", 2, ""},
      {"lan=eth1\nlan-dns=\n", true, "eth1", 0, ""},
      {"lan=\n", false, "", 0, "\"lan\""},
      {"lan=a/b\n", false, "", 0, "\"lan\""},
      {"lan=averyveryverylongname\n", false, "", 0, "\"lan\""},
      {"lan-dns=fd00::53\n", false, "", 0, "needs \"lan\""},
      {"lan=eth1\nlan-dns=10.0.0.1\n", false, "", 0, "\"lan-dns\""},
      {"lan=eth1\nlan-dns=ff02::1\n", false, "", 0, "\"lan-dns\""},
      {"lan=eth1\nlan-dns=::\n", false, "", 0, "\"lan-dns\""},
      {"lan=eth1\nlan-dns=1::1 2::2 3::3 4::4 5::5 6::6 7::7 8::8 9::9\n", false, "", 0, "up to 8"},
  };
  // Profile and error are new for each case, so nothing carries over from the one before. The long
  // name has 21 characters where Linux allows 15 in an interface name; an empty lan-dns= is
  // accepted and gives no servers.
  for (const Case& c : cases) {
    THeadlessProfile p;
    std::string error;
    EXPECT_EQ(ParseProfile(base + c.lines, p, error), c.ok) << c.lines << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(p.lan, c.lan);
    EXPECT_EQ(p.lanDns.size(), c.dns);
  }
}

}  // namespace
}  // namespace v6tunnel::testing
