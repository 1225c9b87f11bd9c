// Routed prefixes for the users' networks: the setting, the pool of blocks, the offer in the
// greeting, the ask in the sign-in and the route to the session.
#include <map>
#include <set>

#include "server/server_fixture.h"
#include "util/strstuff.h"

namespace v6tunnel::testing {
namespace {

// The parse result is not looked at, so callers must pass text that is a valid IPv6 address.
IPv6Address Address(const char* text) {
  IPv6Address a;
  TextToIPv6(ShortString(text), a.bytes);
  return a;
}

// The simulated stack's routes are compared as V6Bytes, so the 16 address bytes are copied over
// from the server's own address type.
V6Bytes Bytes(const std::string& text) {
  V6Bytes b;
  IPv6Address a = Address(text.c_str());
  std::copy(a.bytes, a.bytes + 16, b.begin());
  return b;
}

// The block length may run from the pool's own length up to 64. With a /48 pool, 48 is accepted
// and gives a single block, while 47 and 65 are refused.
TEST(PrefixSetting, PoolAndLength) {
  struct Case {
    const char* pool;
    const char* length;
    bool ok;
    int poolLength, prefixLength;
    // A refusal has to name the setting or the reason, so that an error about the wrong setting
    // fails the row. Accepted rows leave this empty and it is not read.
    const char* mentions;  // in the error
  } cases[] = {
      {"", "64", true, 0, 64, ""},
      {"2001:db8:100::/48", "64", true, 48, 64, ""},
      {"2001:db8:100::/48", "56", true, 48, 56, ""},
      {"2001:db8:100::/48", "48", true, 48, 48, ""},
      {"2001:db8:100::/48", "47", false, 0, 0, "prefix-length"},
      {"2001:db8:100::/48", "65", false, 0, 0, "prefix-length"},
      {"2001:db8:100::/56", "48", false, 0, 0, "prefix-pool"},  // pool smaller than one block
      {"2001:db8:100::", "64", false, 0, 0, "prefix-pool"},
      {"fd00:6::/32", "64", false, 0, 0, "overlaps"},  // holds the address pool fd00:6:7::/64
      {"fd12:3456::/48", "64", true, 48, 64, ""},
      {"fe80::/48", "64", false, 0, 0, "global unicast"},
      {"ff00::/48", "64", false, 0, 0, "global unicast"},
      {"::/48", "64", false, 0, 0, "global unicast"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> values = {{"prefix-pool", c.pool},
                                                 {"prefix-length", c.length}};
    TServerConfig config;
    std::string error;
    // Settings reach the parser through a callback that gets a key and its default. Keys outside
    // the map return the default, so a row changes nothing but the two prefix settings.
    const bool ok = ParseServerConfig(
        [&](const char* key, const char* fallback) {
          auto it = values.find(key);
          // An empty prefix-pool is treated as not set and returns the default. The first row then
          // expects pool length 0, which means no prefixes are routed.
          return it != values.end() && !(std::string(key) == "prefix-pool" && it->second.empty())
                     ? it->second
                     : std::string(fallback);
        },
        config, error);
    EXPECT_EQ(ok, c.ok) << c.pool << " " << c.length << ": " << error;
    if (!ok) {
      EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(config.prefixPoolLength, c.poolLength) << c.pool;
    EXPECT_EQ(config.prefixLength, c.prefixLength) << c.pool;
  }
}

TEST(PrefixPool, WholeAlignedBlocksStablePerUserAndReusedOnlyWhenFull) {
  const IPv6Address pool = Address("2001:db8:100::");
  TAddressPool prefixes(pool, 48, 64), again(pool, 48, 64);
  // Splitting a /48 into /64 blocks leaves 16 bits to number them, hence 65536.
  EXPECT_EQ(prefixes.Blocks(), 65536u);
  IPv6Address a, a2, b, c;
  ASSERT_TRUE(prefixes.AcquireBlock("alice", a));
  ASSERT_TRUE(prefixes.AcquireBlock("bob", b));
  ASSERT_TRUE(prefixes.AcquireBlock("ALICE", a2));
  ASSERT_TRUE(again.AcquireBlock("alice", c));
  EXPECT_EQ(a, a2);
  EXPECT_EQ(a, c) << "the same prefix after a restart";
  EXPECT_NE(a, b);
  // The pool's 48 bits are bytes 0 to 5 and the block number lies in bytes 6 and 7. Everything
  // from byte 8 on belongs to the user's network and must be zero.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a.bytes[i], pool.bytes[i]) << "inside the pool";
  for (int i = 8; i < 16; ++i) EXPECT_EQ(a.bytes[i], 0) << "a whole /64";

  // Two /56 blocks in a /55: a released block stays its user's while another is free.
  TAddressPool small(Address("2001:db8:200::"), 55, 56);
  IPv6Address u1, u2, u3, u1again;
  ASSERT_TRUE(small.AcquireBlock("u1", u1));
  small.Release("u1");
  ASSERT_TRUE(small.AcquireBlock("u2", u2));
  // u1's block is free at this point, but u2 must be given the one that nobody has had yet.
  EXPECT_NE(u1, u2);
  ASSERT_TRUE(small.AcquireBlock("u1", u1again)) << "still u1's while the pool had room";
  EXPECT_EQ(u1, u1again);
  // u2 still holds the other block, so this release leaves u3 no choice but u1's.
  small.Release("u1");
  ASSERT_TRUE(small.AcquireBlock("u3", u3)) << "full: the released block changes hands";
  EXPECT_EQ(u3, u1);
  // Having lost the block to u3, u1 has no claim left on it.
  EXPECT_FALSE(small.AcquireBlock("u1", u1again)) << "both blocks held";
  // 56 bits fill bytes 0 to 6, so byte 7 is left for the user to number their own /64 networks.
  EXPECT_EQ(u1.bytes[7], 0) << "a /56 leaves its last byte of the /64 free";
}

TEST(PrefixSignIn, TheAskIsOneWordAfterHost) {
  // The line without a suffix is complete, as the first row shows, so a refusal below is due to
  // the added words alone.
  const std::string line = LineClient::SignInLine("alice", "secret", "abc");
  struct Case {
    std::string suffix;
    bool ok, wants;
  } cases[] = {
      {"", true, false},           {" prefix", true, true},          {"   prefix", true, true},
      {" prefixes", false, false}, {" prefix prefix", false, false}, {" udp", false, false}};
  for (const Case& c : cases) {
    TSignIn in;
    EXPECT_EQ(ParseSignIn(ShortString(line + c.suffix), in), c.ok) << c.suffix;
    // wantsPrefix is compared after an accepted line and not after a refused one.
    if (c.ok) {
      EXPECT_EQ(in.wantsPrefix, c.wants) << c.suffix;
    }
  }
}

class ServerPrefixTest : public ServerTest {
 protected:
  // The settings are changed after the base has set up config_ and before StartServer, which each
  // test calls itself. A test can therefore still adjust the pool before the server starts.
  void SetUp() override {
    ServerTest::SetUp();
    config_.udp = false;  // the reply's words are then the four addresses and the prefix
    config_.prefixPool = Address("2001:db8:100::");
    config_.prefixPoolLength = 48;
    config_.prefixLength = 64;
  }
  // Greeting and a sign-in of alice, asking for a prefix or not; the reply's words.
  std::vector<std::string> SignIn(LineClient& c, bool ask, std::vector<std::string>* greeting) {
    std::vector<std::string> g = Words(c.Read());
    if (greeting) *greeting = g;
    // Without a second word there is no challenge to answer. The empty result makes the caller's
    // check of the word count fail instead of reading past the end.
    if (g.size() < 2) return {};
    // The word is added after the finished sign-in line, so the proof is the same whether or not a
    // prefix is asked for.
    c.Send(LineClient::SignInLine("alice", "secret", g[1]) + (ask ? " prefix" : ""));
    return Words(c.Read());
  }
  // Routes of the simulated stack to the prefix.
  std::vector<SimRoute> RoutesTo(const std::string& prefix) {
    std::vector<SimRoute> found;
    // The "/64" is cut off because routes are matched by destination address; their length is not
    // compared.
    const std::string text = prefix.substr(0, prefix.find('/'));
    for (const SimRoute& r : stack_.Routes())
      if (Bytes(text) == r.destination) found.push_back(r);
    return found;
  }
};

TEST_F(ServerPrefixTest, AskingClientGetsARoutedPrefixTheSameAfterAReconnect) {
  StartServer();
  std::string first;
  // The second pass signs in from another loopback address after the first session has ended, so
  // the prefix must follow the user and not the source.
  for (std::uint32_t source : {Loopback(1), Loopback(2)}) {
    LineClient c(port_, source);
    std::vector<std::string> greeting;
    std::vector<std::string> reply = SignIn(c, true, &greeting);
    // The three words are the status, the challenge and the offer.
    ASSERT_EQ(greeting.size(), 3u);
    EXPECT_EQ(greeting[2], "prefix");
    ASSERT_EQ(reply.size(), 6u) << ::testing::PrintToString(reply);
    EXPECT_EQ(reply[0], "+OK");
    // Matching at position 0 tests the start of the word. The server writes hex digits in upper
    // case and drops leading zeros, so 0db8 appears as DB8.
    ASSERT_EQ(reply[5].rfind("prefix=2001:DB8:100:", 0), 0u) << reply[5];
    ASSERT_EQ(reply[5].substr(reply[5].size() - 3), "/64") << reply[5];
    // "prefix=" is seven characters long; what follows is the prefix with its length.
    const std::string prefix = reply[5].substr(7);
    if (first.empty()) first = prefix;
    EXPECT_EQ(prefix, first) << "the same prefix from another address";
    // Routed to the session's tunnel, through the client's end.
    std::vector<SimRoute> routes = RoutesTo(prefix);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].nextHop, Bytes(reply[3]));
    auto status = server_->Status();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].prefix, prefix);
    c.Send("quit");
    EXPECT_EQ(c.Read(), "+OK bye");
    // The goodbye can arrive before the tunnel is gone, so the route is looked up after the
    // interface has disappeared.
    EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; }));
    EXPECT_TRUE(RoutesTo(prefix).empty()) << "the route goes with the session";
  }
  bool logged = false;
  for (const std::string& line : LogLines()) logged |= line.find("routed " + first) != line.npos;
  EXPECT_TRUE(logged);
}

TEST_F(ServerPrefixTest, ClientsThatDoNotAskSeeTheRepliesOfOld) {
  struct Case {
    // A prefix takes both a pool and an ask. These are the three other combinations, and in the
    // last one the ask is accepted and has no effect.
    bool pool, ask;
  } cases[] = {{true, false}, {false, false}, {false, true}};
  for (const Case& k : cases) {
    // Length 0 switches the feature off even though the pool's address stays set.
    config_.prefixPoolLength = k.pool ? 48 : 0;
    StartServer();
    LineClient c(port_);
    std::vector<std::string> greeting;
    std::vector<std::string> reply = SignIn(c, k.ask, &greeting);
    // The offer depends on the pool alone, since the greeting is sent before the client can ask.
    EXPECT_EQ(greeting.size(), k.pool ? 3u : 2u);
    ASSERT_EQ(reply.size(), 5u) << "pool " << k.pool << " ask " << k.ask;
    EXPECT_EQ(reply[0], "+OK");
    EXPECT_TRUE(stack_.Routes().empty());
    c.Send("quit");
    c.Read();
    StopServer();
  }
}

TEST_F(ServerPrefixTest, AFullPrefixPoolStillSignsInWithoutAPrefix) {
  // Pool and block are both 64 bits long, which leaves 2 to the power of 0, one block.
  config_.prefixPoolLength = 64;  // one /64 only
  StartServer();
  // This client stays connected to the end of the test, so alice's block is held while bob signs
  // in.
  LineClient a(port_);
  ASSERT_EQ(SignIn(a, true, nullptr).size(), 6u);  // alice holds it
  LineClient b(port_);
  // The sign-in is written out by hand because the fixture's helper always signs in as alice.
  std::vector<std::string> greeting = Words(b.Read());
  ASSERT_EQ(greeting.size(), 3u);
  b.Send(LineClient::SignInLine("bob", "hunter2", greeting[1]) + " prefix");
  std::vector<std::string> reply = Words(b.Read());
  // The status and the four addresses are still there: running out of prefixes costs bob the sixth
  // word and not the tunnel.
  ASSERT_EQ(reply.size(), 5u) << "no prefix left for bob";
  EXPECT_EQ(reply[0], "+OK");
  bool logged = false;
  for (const std::string& line : LogLines())
    logged |= line.find("prefix pool exhausted") != line.npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace v6tunnel::testing
