// The server's pure parts: settings text, the sign-in line and the address pool.
#include <gtest/gtest.h>

#include <set>

#include "server/address_pool.h"
#include "server/server_config.h"
#include "server/sign_in_line.h"

namespace v6tunnel {
namespace {

TEST(ServerConfig, ListenText) {
  struct Case {
    const char* text;
    bool ok;
    IPv4Value addr;
    std::uint16_t port;
  } cases[] = {
      {"0.0.0.0:20200", true, 0, 20200},
      {"127.0.0.2:8000", true, 0x0200007F, 8000},
      {"127.0.0.1", true, 0x0100007F, 20200},
      {"127.0.0.1:0", true, 0x0100007F, 0},  // the kernel chooses
      {"127.0.0.1:65536", false, 0, 0},
      {"127.0.0.1:", false, 0, 0},
      {"256.0.0.1:1", false, 0, 0},
      {"1.2.3:1", false, 0, 0},
      {"1.2.3.4.5:1", false, 0, 0},
      {"localhost:1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& k : cases) {
    IPv4Value addr = 1;
    std::uint16_t port = 1;
    ASSERT_EQ(ParseListen(k.text, addr, port), k.ok) << k.text;
    if (!k.ok) continue;
    EXPECT_EQ(addr, k.addr) << k.text;
    EXPECT_EQ(port, k.port) << k.text;
  }
}

TEST(ServerConfig, PoolText) {
  IPv6Address prefix;
  int length;
  ASSERT_TRUE(ParsePool("fd00:6:7::ff/120", prefix, length));
  EXPECT_EQ(length, 120);
  EXPECT_EQ(prefix.bytes[15], 0) << "host bits cleared";
  EXPECT_EQ(prefix.bytes[0], 0xFD);
  for (const char* bad : {"fd00::", "fd00::/0", "fd00::/127", "fd00::/x", "10.0.0.0/8",
                          "fd00::1::2/64", "/64", "fd00:zz::/64"})
    EXPECT_FALSE(ParsePool(bad, prefix, length)) << bad;
}

TEST(SignInLine, Forms) {
  const std::string proof = "5A" + std::string("0123456789ABCDEF0123456789abcdef");
  TSignIn in;
  ASSERT_TRUE(ParseSignIn(ShortString("tunnel Alice " + proof + " host"), in));
  EXPECT_EQ(in.user.view(), "Alice");
  EXPECT_EQ(in.ident, 0x5A);
  ASSERT_EQ(in.response.size(), 16u);
  EXPECT_EQ(in.response.Byte(0), 0x01);
  EXPECT_EQ(in.response.Byte(15), 0xEF);
  for (std::string bad : {
           "tunnel  " + proof + " host",             // empty user
           "tunnel alice " + proof,                  // no "host"
           "tunnel alice " + proof + " host extra",  // extra word
           "tunnel alice " + proof.substr(1) + " host",
           "tunnel alice " + proof + "0 host",
           "tunnel alice 5G" + proof.substr(2) + " host",
           "TUNNEL alice " + proof + " host",
           "tunnel alice " + proof + " HOST",
       })
    EXPECT_FALSE(ParseSignIn(ShortString(bad), in)) << bad;
}

TEST(SignInLine, LogSafeMasksControlBytes) {
  EXPECT_EQ(LogSafe(ShortString(std::string_view("a\nb\x7f\x01z", 6))).view(), "a?b??z");
}

TEST(AddressPool, OnePairPerUserStableAndDistinct) {
  IPv6Address prefix;
  int length;
  ASSERT_TRUE(ParsePool("fd00:6:7::/64", prefix, length));
  TAddressPool pool(prefix, length), again(prefix, length);
  TAddressPair a, a2, b, c;
  ASSERT_TRUE(pool.PairFor("alice", a));
  ASSERT_TRUE(pool.PairFor("bob", b));
  ASSERT_TRUE(pool.PairFor("ALICE", a2));
  EXPECT_EQ(a.server, a2.server) << "letter case of the name is ignored";
  ASSERT_TRUE(again.PairFor("alice", c));
  EXPECT_EQ(a.client, c.client) << "the same pair after a restart";
  EXPECT_NE(a.server, b.server);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.server.bytes[i], prefix.bytes[i]) << "inside the prefix";
  EXPECT_EQ(a.server.bytes[15] & 3, 1);
  EXPECT_EQ(a.client.bytes[15] & 3, 2);
  IPv6Address base = a.server;
  base.bytes[15] &= 0xFC;
  IPv6Address clientBase = a.client;
  clientBase.bytes[15] &= 0xFC;
  EXPECT_EQ(base, clientBase) << "both ends in one /126";
}

TEST(AddressPool, SmallPoolFillsUpWithoutSharing) {
  IPv6Address prefix;
  int length;
  ASSERT_TRUE(ParsePool("fd00::/125", prefix, length));  // 2 blocks
  TAddressPool pool(prefix, length);
  TAddressPair a, b, c;
  ASSERT_TRUE(pool.PairFor("u1", a));
  ASSERT_TRUE(pool.PairFor("u2", b));
  EXPECT_NE(a.server, b.server) << "a taken block moves the next user on";
  EXPECT_FALSE(pool.PairFor("u3", c)) << "no block left";
  EXPECT_TRUE(pool.PairFor("u1", c));
}

}  // namespace
}  // namespace v6tunnel
