// The sign-in dialogue's pure steps: the generator, the challenge, the line, the reply.
#include "client/sign_in.h"

#include <gtest/gtest.h>

#include "client/tunnel_server_fixture.h"
#include "util/hex.h"

namespace v6tunnel {
namespace {

TEST(SignIn, TimeOfDaySeedAndGenerator) {
  // The date takes no part in the seed, which is milliseconds since midnight: 1:02:03.004 gives
  // 3600000 + 120000 + 3000 + 4 = 3723004.
  EXPECT_EQ(TimeOfDaySeed({2026, 12, 15, 1, 2, 3, 4}), 3723004u);
  EXPECT_EQ(TimeOfDaySeed({2026, 12, 15, 23, 59, 59, 999}), 86399999u);
  TRandomGen gen;
  // Each draw sets the seed to seed * 134775813 + 1 and returns its top byte, so a zero seed gives
  // 1 and then 134775814.
  gen.Seed(0);
  EXPECT_EQ(gen.NextByte(), 0x00);  // seed 1
  EXPECT_EQ(gen.NextByte(), 0x08);  // seed 134775814 = 0x08088406
  EXPECT_EQ(gen.CurrentSeed(), 134775814u);
  gen.Seed(0xFFFFFFFFu);  // wraps modulo 2^32
  // The product wraps in unsigned 32-bit arithmetic to 0xF7F77BFC, so the byte is 0xF7.
  EXPECT_EQ(gen.NextByte(), static_cast<std::uint8_t>((0xFFFFFFFFu * 134775813u + 1u) >> 24));
}

// The challenge is the second word. Leading blanks and runs of blanks don't count as words, and a
// greeting without a second word gives an empty challenge.
TEST(SignIn, Challenge) {
  struct Case {
    const char* greeting;
    const char* challenge;
  } cases[] = {{"+OK c0ffee", "c0ffee"},
               {"+OK", ""},
               {"+OK  abc  def", "abc"},
               {"+OK   ", ""},
               {" +OK x y", "x"}};
  for (const Case& c : cases) EXPECT_EQ(ChallengeOf(c.greeting), c.challenge) << c.greeting;
}

TEST(SignIn, LineCarriesRAndTheServersDigest) {
  struct Case {
    std::string user, password, challenge;
    std::uint8_t r;
  } cases[] = {{"alice", "secret", "c0ffee", 0x00},
               {"", "pw", "", 0xFF},
               {"bob smith", "p\xE4ss", "abc", 0x7A},
               {"u", std::string(255, 'p'), "late", 0x10}};  // the challenge falls off the input
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const ShortString line =
        SignInLine(ShortString(c.user), ShortString(c.password), ShortString(c.challenge), c.r);
    // The expected line is put together here from the fixture's own digest, so an error in
    // SignInLine can't hide in both sides. The r byte appears twice: as two hex digits and inside
    // the digest.
    const std::string expected = "tunnel " + c.user + " " + Hex2(c.r).str() +
                                 testing::ExpectedResponse(c.r, c.password, c.challenge) + " host";
    EXPECT_EQ(line.view(), expected);
  }
  // "tunnel ", 230 letters and a blank make 238 characters. The 34 response digits and " host"
  // would bring the line to 277, so it is cut at 255 and only 17 response digits remain.
  const std::string user(230, 'u');
  const ShortString cut = SignInLine(ShortString(user), "pw", "c", 1);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.view().substr(0, 238), "tunnel " + user + " ");
}

TEST(SignIn, TemporaryRefusals) {
  struct Case {
    const char* line;
    bool temporary;
    int seconds;
  } cases[] = {
      {"-ERR authentication busy, try again later.", true, 0},
      {"-ERR too many sessions, try again later.", true, 0},
      {"-ERR too many sign-ins under way, try again later.", true, 0},
      {"-ERR too many failed sign-ins, try again in 12 s.", true, 12},
      {"-ERR sign-in refused.", false, 0},
      {"-ERR authentication unavailable, try later.", false, 0},
      {"+OK try again later.", false, 0},
      {"-ERR try again in x s.", false, 0},
      {"-ERR try again in  s.", false, 0},
      {"-ERR try again in 1234567 s.", false, 0},
  };
  for (const auto& k : cases) {
    // Starting from -1 shows that the function writes seconds on every path, including the
    // refusals that are not temporary, where it must leave 0.
    int seconds = -1;
    EXPECT_EQ(IsTemporaryRefusal(k.line, seconds), k.temporary) << k.line;
    EXPECT_EQ(seconds, k.seconds) << k.line;
  }
}

TEST(SignIn, TunnelReply) {
  const TTunnelAddresses a =
      ParseTunnelReply("+OK 127.0.0.2 127.0.0.3 2001:db8::1 2001:db8::2 extra words");
  EXPECT_EQ(a.localV4, TextToIPv4("127.0.0.2"));
  EXPECT_EQ(a.remoteV4, TextToIPv4("127.0.0.3"));
  EXPECT_EQ(TunnelText(a.localV6, a.remoteV6), "Tunnel: 2001:DB8::1 2001:DB8::2");

  // Missing words must read just like empty text, so the expected values come from the same text
  // parsers and are not spelled out here.
  const TTunnelAddresses none = ParseTunnelReply("+OK");
  EXPECT_EQ(none.localV4, TextToIPv4(""));
  EXPECT_EQ(none.remoteV4, TextToIPv4(""));
  IPv6Address empty{};
  TextToIPv6("", empty.bytes);
  EXPECT_EQ(none.localV6, empty);
  EXPECT_EQ(none.remoteV6, empty);
}

}  // namespace
}  // namespace v6tunnel
