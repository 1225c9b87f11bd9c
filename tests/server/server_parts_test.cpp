// The server's pure parts: settings text, the sign-in line and the address pool.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "server/address_pool.h"
#include "server/server_config.h"
#include "server/sign_in_line.h"

namespace v6tunnel {
namespace {

// The port may be left out and is then 20200, but a colon with nothing after it is refused. Host
// names are refused too; the address must be four decimal octets.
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
    // Both outputs start at 1, a value that no accepted row expects, so a parse that returns true
    // without setting them is caught.
    IPv4Value addr = 1;
    std::uint16_t port = 1;
    ASSERT_EQ(ParseListen(k.text, addr, port), k.ok) << k.text;
    // After a refusal the outputs are not compared; callers get no promise about them.
    if (!k.ok) continue;
    EXPECT_EQ(addr, k.addr) << k.text;
    EXPECT_EQ(port, k.port) << k.text;
  }
}

TEST(ServerConfig, PoolText) {
  IPv6Address prefix;
  int length;
  // A length of 120 leaves the last byte as host bits, so the 0xFF written there must come back as
  // 0.
  ASSERT_TRUE(ParsePool("fd00:6:7::ff/120", prefix, length));
  EXPECT_EQ(length, 120);
  EXPECT_EQ(prefix.bytes[15], 0) << "host bits cleared";
  EXPECT_EQ(prefix.bytes[0], 0xFD);
  // A user's pair takes a whole /126, so a /127 is too small to hold one and is refused. The other
  // texts lack a part, have a bad digit or length, use "::" twice or are IPv4.
  for (const char* bad : {"fd00::", "fd00::/0", "fd00::/127", "fd00::/x", "10.0.0.0/8",
                          "fd00::1::2/64", "/64", "fd00:zz::/64"})
    EXPECT_FALSE(ParsePool(bad, prefix, length)) << bad;
}

TEST(SignInLine, Forms) {
  // The proof is 34 hex digits: two for the ident, here 0x5A, then 32 for the 16 response bytes.
  // Digits of either case are accepted.
  const std::string proof = "5A" + std::string("0123456789ABCDEF0123456789abcdef");
  TSignIn in;
  ASSERT_TRUE(ParseSignIn(ShortString("tunnel Alice " + proof + " host"), in));
  // The name keeps its letter case here; ignoring case is left to later steps such as the address
  // pool.
  EXPECT_EQ(in.user.view(), "Alice");
  EXPECT_EQ(in.ident, 0x5A);
  ASSERT_EQ(in.response.size(), 16u);
  EXPECT_EQ(in.response.Byte(0), 0x01);
  EXPECT_EQ(in.response.Byte(15), 0xEF);
  // The form is exact: 33 or 35 digits are refused as well as a non-hex digit, and the words
  // "tunnel" and "host" must be in lower case.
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
  // Each masked byte becomes one "?", so the text keeps its length in bytes.
  EXPECT_EQ(LogSafe(ShortString(std::string_view("a\nb\x7f\x01z", 6))).view(), "a?b??z");
  struct Case {
    // Some literals below are split in two because a hex escape swallows every hex digit after it:
    // "\x9b31m" would be read as one oversized escape.
    std::string in, out;
  } cases[] = {
      {"\x9b"
       "31m",
       "?31m"},  // 8-bit CSI
      {"a\x80\x9f"
       "b",
       "a??b"},  // C1 bytes on their own
      {"\xc2\x9b"
       "x",
       "??x"},                                     // C1 control written as UTF-8
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // "été" stays
      {"\xd1\x80", "\xd1\x80"},                    // a continuation byte in 0x80..0x9F, well formed
      {"\xe2\x82\xac", "\xe2\x82\xac"},            // euro sign
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},    // four bytes
      {"\xc3", "?"},                               // cut short at the end
      {"\xc3"
       "a",
       "?a"},                        // cut short by ASCII
      {"\xc0\xaf", "??"},            // overlong "/"
      {"\xe0\x80\xaf", "???"},       // overlong in three bytes
      {"\xed\xa0\x80", "???"},       // surrogate
      {"\xf4\x90\x80\x80", "????"},  // beyond U+10FFFF
      {"\xff\xfe", "??"},
      {"\xa0\xbf", "??"},  // continuation bytes alone
  };
  // A broken sequence is masked byte by byte, while an ASCII byte that cuts it short survives:
  // 0xC3 followed by "a" gives "?a".
  for (const auto& k : cases) EXPECT_EQ(LogSafe(ShortString(k.in)).view(), k.out) << k.in;
}

TEST(AddressPool, OnePairPerUserStableAndDistinct) {
  IPv6Address prefix;
  int length;
  ASSERT_TRUE(ParsePool("fd00:6:7::/64", prefix, length));
  // The two pools share no state, so the second one stands for the server after a restart.
  TAddressPool pool(prefix, length), again(prefix, length);
  TAddressPair a, a2, b, c;
  ASSERT_TRUE(pool.Acquire("alice", a));
  ASSERT_TRUE(pool.Acquire("bob", b));
  ASSERT_TRUE(pool.Acquire("ALICE", a2));
  EXPECT_EQ(a.server, a2.server) << "letter case of the name is ignored";
  ASSERT_TRUE(again.Acquire("alice", c));
  EXPECT_EQ(a.client, c.client) << "the same pair after a restart";
  EXPECT_NE(a.server, b.server);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.server.bytes[i], prefix.bytes[i]) << "inside the prefix";
  // The two lowest bits tell the ends apart: 1 is the server, 2 the client. If a block's last byte
  // is 0x44, the ends are 0x45 and 0x46.
  EXPECT_EQ(a.server.bytes[15] & 3, 1);
  EXPECT_EQ(a.client.bytes[15] & 3, 2);
  IPv6Address base = a.server;
  // 0xFC clears those two bits, leaving the block's base address for the comparison.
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
  ASSERT_TRUE(pool.Acquire("u1", a));
  ASSERT_TRUE(pool.Acquire("u2", b));
  EXPECT_NE(a.server, b.server) << "a taken block moves the next user on";
  EXPECT_FALSE(pool.Acquire("u3", c)) << "no block left";
  // A user who already holds a block gets it again, so a full pool does not refuse them.
  EXPECT_TRUE(pool.Acquire("u1", c));
}

TEST(AddressPool, ReleasedBlocksStayTheUsersUntilThePoolIsFull) {
  IPv6Address prefix;
  int length;
  // The block count is 2 to the power of 126 - 122, which is 16.
  ASSERT_TRUE(ParsePool("fd00::/122", prefix, length));  // 16 blocks
  TAddressPool pool(prefix, length);
  ASSERT_EQ(pool.Blocks(), 16u);
  std::map<std::string, IPv6Address> first;
  for (int i = 0; i < 16; ++i) {
    std::string user = "user" + std::to_string(i);
    TAddressPair p;
    ASSERT_TRUE(pool.Acquire(ShortString(user), p)) << user;
    first[user] = p.server;
    // Each block is released at once, so at most one is held at a time. The order of these
    // releases, user0 first, decides below whose block is reused first.
    pool.Release(ShortString(user));
  }
  EXPECT_EQ(pool.HeldBlocks(), 0u);
  TAddressPair p;
  ASSERT_TRUE(pool.Acquire("user3", p));
  EXPECT_EQ(p.server, first["user3"])
      << "a released block stays its user's while the pool has room";
  pool.Release("user3");
  // A 17th user takes the block released longest ago (user0's); user0 then gets another.
  ASSERT_TRUE(pool.Acquire("newcomer", p));
  EXPECT_EQ(p.server, first["user0"]);
  // The newcomer now holds user0's old block, so user0 counts as a new user and takes the next
  // oldest release, which is user1's.
  ASSERT_TRUE(pool.Acquire("user0", p));
  EXPECT_EQ(p.server, first["user1"]);
  EXPECT_TRUE(pool.Acquire("user5", p));
  EXPECT_EQ(p.server, first["user5"]) << "blocks not yet reused keep their users";
  // The holders are newcomer, user0 and user5.
  EXPECT_EQ(pool.HeldBlocks(), 3u);
  // Held blocks are never taken: with all 16 held, one more user is refused until a release.
  for (int i = 6; i < 19; ++i)
    ASSERT_TRUE(pool.Acquire(ShortString("user" + std::to_string(i)), p));
  // Three were held before the loop. user6 to user15 take back their own ten, and user16 to user18
  // take the last three, which makes 16.
  EXPECT_EQ(pool.HeldBlocks(), 16u);
  EXPECT_FALSE(pool.Acquire("one-too-many", p));
  // This makes user7's block the one that is not held, so the refused user can now get in.
  pool.Release("user7");
  ASSERT_TRUE(pool.Acquire("one-too-many", p));
  std::set<std::string> seen;
  // These users hold blocks already, so asking again reports the current ones, and the insert
  // fails if two of them share an address.
  for (const char* u : {"newcomer", "user0", "user5", "one-too-many"}) {
    ASSERT_TRUE(pool.Acquire(u, p));
    EXPECT_TRUE(seen.insert(std::string(IPv6ToText(p.server.bytes).view())).second) << u;
  }
}

}  // namespace
}  // namespace v6tunnel
