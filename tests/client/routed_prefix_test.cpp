// The routed prefix: its words in the greeting, the sign-in and the reply, its judgement, and
// the session controller that asks for it only where it is offered and wanted.
#include "client/routed_prefix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/session_support.h"

namespace v6tunnel::testing {
namespace {

using Lines = std::vector<std::string>;
// With "+OK" in front these are the first five words of a sign-in reply, so optional words such as
// "prefix=" count from the sixth on.
const std::string kAddresses = "127.0.0.2 127.0.0.3 2001:db8::1 2001:db8::2";

// In the greeting the second word is the challenge, so an offer counts only from the third word
// on, and only as the bare word "prefix". The same word is then appended to the sign-in line, and
// the reply answers with "prefix=" and a network.
TEST(RoutedPrefixWords, OfferAskAndReply) {
  EXPECT_TRUE(PrefixOfferOf(ShortString("+OK c0ffee udp=20200 prefix")));
  EXPECT_TRUE(PrefixOfferOf(ShortString("+OK c0ffee prefix")));
  EXPECT_FALSE(PrefixOfferOf(ShortString("+OK prefix"))) << "that is the challenge";
  EXPECT_FALSE(PrefixOfferOf(ShortString("+OK c0ffee prefix=64")));
  EXPECT_EQ(AskForPrefix(ShortString("tunnel a 00 host")).view(), "tunnel a 00 host prefix");
  // The ask adds 7 characters, a space and "prefix", so 252 would become 259. The sign-in has to
  // stay whole, since a cut line would damage what it already carries.
  const ShortString full(std::string(252, 'x'));
  EXPECT_EQ(AskForPrefix(full).view(), full.view()) << "no room: no ask, nothing cut";

  // The rows mix replies that yield a prefix with ones that do not. In the /56 row the first 56
  // bits end after the high byte of the fourth group, so its 0001 loses the low byte and
  // 2001:db8:100:1:ffff:: becomes 2001:db8:100::. A malformed word is passed over rather than
  // ending the search, and the key is matched with its case.
  const std::string reply = "+OK " + kAddresses;
  struct Case {
    std::string reply;
    const char* text;  // "" for none
  } cases[] = {
      {reply + " prefix=2001:db8:100:1::/64", "2001:DB8:100:1::/64"},
      {reply + " token=0123456789abcdef prefix=2001:db8:100::/48", "2001:DB8:100::/48"},
      {reply + " prefix=2001:db8:100:1:ffff::/56", "2001:DB8:100::/56"},  // host bits cleared
      {reply + " prefix=bogus prefix=2001:db8::/64", "2001:DB8::/64"},    // first well-formed
      {"+OK 1 2 3 prefix=2001:db8::/64", ""},  // the fifth word is not an offer
      {reply + " prefix=2001:db8::", ""},
      {reply + " prefix=2001:db8::/129", ""},
      {reply + " prefix=2001:db8::/", ""},
      {reply + " prefix=2001:db8:::1/64", ""},
      {reply + " prefix=2001:db8::1::/64", ""},
      {reply + " prefix=12345::/64", ""},
      {reply + " prefix=1:2:3:4:5:6:7:8:9/64", ""},
      {reply + " prefix=10.0.0.0/8", ""},
      {reply + " Prefix=2001:db8::/64", ""},
  };
  for (const Case& c : cases) {
    TRoutedPrefix p;
    const bool got = RoutedPrefixOf(ShortString(c.reply), p);
    EXPECT_EQ(got, *c.text != 0) << c.reply;
    // The prefix is read only after a successful parse; the refusing rows promise nothing about
    // what p holds.
    if (got) {
      EXPECT_EQ(p.Text(), c.text) << c.reply;
    }
  }
}

// Every row parses, which the ASSERT below insists on, so a reason can come only from the
// judgement and not from bad syntax. The ::/1 row also covers the tunnel's ends, yet expects the
// reason about the kind of address, so the kind is judged first.
TEST(RoutedPrefixWords, OnlyPrefixesThatCanServeANetwork) {
  // Both ends lie inside 2001:db8::/32, so routing that prefix to a network would take in the
  // tunnel's own addresses. 2001:db8:100::/48 differs from them in the third group and is sound.
  IPv6Address local, remote;
  TextToIPv6("2001:db8::2", local.bytes);
  TextToIPv6("2001:db8::1", remote.bytes);
  struct Case {
    const char* reply;
    const char* why;  // part of the reason, "" when sound
  } cases[] = {
      {"prefix=2001:db8:100::/48", ""},
      {"prefix=fd12:3456::/64", ""},
      {"prefix=fe80::/64", "not a global or unique local"},
      {"prefix=ff02::/64", "not a global or unique local"},
      {"prefix=::/1", "not a global or unique local"},
      {"prefix=2001:db8:100:1::/80", "longer than /64"},
      {"prefix=2001:db8::/32", "the tunnel's own addresses"},
  };
  for (const Case& c : cases) {
    TRoutedPrefix p;
    ASSERT_TRUE(RoutedPrefixOf(ShortString("+OK " + kAddresses + " " + c.reply), p)) << c.reply;
    const std::string why = JudgeRoutedPrefix(p, local, remote);
    if (*c.why == 0) {
      EXPECT_EQ(why, "") << c.reply;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.reply << ": " << why;
    }
  }
}

TEST(RoutedPrefixWords, NoneOfThisHostsNetworks) {
  TRoutedPrefix p;
  ASSERT_TRUE(RoutedPrefixOf(ShortString("+OK " + kAddresses + " prefix=2001:db8:100::/48"), p));
  auto v6 = [](const char* text) {
    std::array<std::uint8_t, 16> a;
    TextToIPv6(ShortString(text), a.data());
    return a;
  };
  platform::HostNetworks host;
  // Neighbours that must not count: link-local entries, and a /48 that differs from the routed one
  // only in its third group, 200 against 100.
  host.prefixes6 = {{v6("fe80::"), 64}, {v6("2001:db8:200::"), 48}};
  host.addresses6 = {v6("fe80::1"), v6("2001:db8:200::5")};
  EXPECT_EQ(RoutedPrefixClash(p, host), "");
  struct Case {
    const char* name;
    // Filled by position: the third braces are the IPv6 addresses and the fourth the prefixes with
    // their lengths. Overlap counts both ways, for a /64 inside the routed /48 and for a /32
    // around it.
    platform::HostNetworks host;
    const char* why;
  } cases[] = {
      {"Address", {{}, {}, {v6("2001:db8:100:5::1")}, {}}, "this host's address"},
      {"NetworkInside", {{}, {}, {}, {{v6("2001:db8:100:7::"), 64}}}, "overlaps"},
      {"NetworkAround", {{}, {}, {}, {{v6("2001:db8::"), 32}}}, "overlaps"},
  };
  for (const Case& c : cases)
    EXPECT_NE(RoutedPrefixClash(p, c.host).find(c.why), std::string::npos) << c.name;
  // What router mode left behind of this very prefix is no clash.
  platform::HostNetworks left;
  // The tolerated leftovers are the prefix itself, its first /64 and the address ::1 in that /64.
  // The Address row above, with ::1 in the /64 numbered 5, is still a clash.
  left.addresses6 = {v6("2001:db8:100::1")};
  left.prefixes6 = {{v6("2001:db8:100::"), 64}, {v6("2001:db8:100::"), 48}};
  EXPECT_EQ(RoutedPrefixClash(p, left), "");
  left.prefixes6.push_back({v6("2001:db8:100:1::"), 64});
  EXPECT_NE(RoutedPrefixClash(p, left), "") << "another /64 of it is in use here";
}

// Runs a whole controller against a scripted server and the simulated stack. The stack is selected
// globally, so TearDown withdraws it while stack_ still exists.
class PrefixSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SelectStack(&stack_);
    options_ = TestOptions([] { return std::string(); });
  }
  void TearDown() override { SelectStack(nullptr); }
  SimulatedStack stack_;
  RecordingView view_;
  TSessionOptions options_;
};

// Asking takes both an offer in the greeting and the user's wish; either one alone leaves the
// sign-in line unchanged. Taking a prefix depends on the reply alone, and an unsound one is logged
// and ignored while the tunnel still comes up.
TEST_F(PrefixSessionTest, AsksOnlyWhereOfferedAndWantedAndLogsWhatItGot) {
  struct Case {
    const char* name;
    const char* greeting;
    bool want, asks;
    std::string extra;   // after the reply's addresses
    const char* routed;  // the prefix taken, "" for none
    const char* cause;   // in the session log, "" for none
  } cases[] = {
      {"OfferedWanted", "+OK c0ffee prefix", true, true, " prefix=2001:db8:100:7::/64",
       "2001:DB8:100:7::/64", "routed prefix: 2001:DB8:100:7::/64"},
      {"OfferedUnwanted", "+OK c0ffee prefix", false, false, "", "", ""},
      {"NotOffered", "+OK c0ffee udp=20200", true, false, "", "", ""},
      // The window never asks, but shows what a server routes to it.
      {"GivenUnasked", "+OK c0ffee", false, false, " prefix=2001:db8:100:8::/64",
       "2001:DB8:100:8::/64", "routed prefix: 2001:DB8:100:8::/64"},
      {"Unsound", "+OK c0ffee prefix", true, true, " prefix=fe80::/64", "",
       "routed prefix FE80::/64 ignored: not a global or unique local prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerScript script;
    script.greeting = c.greeting;
    script.prefixAsk = true;
    script.addresses = kAddresses + c.extra;
    TunnelServerFixture server(script);
    // The callback refers to this pass's case, so it is set anew before each controller is made.
    options_.askPrefix = [&] { return c.want; };
    view_ = RecordingView();
    TSessionController controller(view_, options_);
    controller.FormCreate();
    view_.Set(server.Target(), "alice", "secret");
    controller.ConnectButtonClick();
    ASSERT_EQ(controller.SessionState(), ssTunnelUp);
    const Lines lines = server.Lines();
    ASSERT_FALSE(lines.empty());
    // The first line the server receives is the sign-in. " prefix" is 7 characters long, and the
    // size test comes first because substr would throw if the subtraction wrapped around on a
    // shorter line.
    EXPECT_EQ(lines[0].size() > 7 && lines[0].substr(lines[0].size() - 7) == " prefix", c.asks)
        << lines[0];
    // A length of 0 means that no prefix is held, so the text is asked for only when there is one.
    EXPECT_EQ(controller.RoutedPrefix().length ? controller.RoutedPrefix().Text() : "", c.routed);
    const Lines causes = Causes(controller);
    const bool noted = std::any_of(causes.begin(), causes.end(), [&](const std::string& l) {
      // An empty text would be found in every cause, so rows without one are kept from matching.
      return *c.cause && l.find(c.cause) != std::string::npos;
    });
    EXPECT_EQ(noted, *c.cause != 0) << ::testing::PrintToString(causes);
    controller.FormClose();
    EXPECT_EQ(controller.RoutedPrefix().length, 0) << "gone with the tunnel";
  }
}

}  // namespace
}  // namespace v6tunnel::testing
