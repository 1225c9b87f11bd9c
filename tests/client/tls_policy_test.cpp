// The "tls" and "tls-pin" settings and the server's offer, read without a connection.
#include "client/tls_policy.h"

#include <gtest/gtest.h>

namespace v6tunnel {
namespace {

// With no setting given, a pin text alone raises auto to required, even when it is malformed;
// badPin then reports the problem. Blanks around the setting and its letter case don't matter.
TEST(TlsPolicy, SettingAndPinDecideWhetherTlsIsRequired) {
  const std::string pin = "sha256:" + std::string(64, 'F');
  struct Case {
    std::string setting, pin;
    TTlsSetting want;
    bool known, havePin, badPin;
  } cases[] = {
      {"", "", TTlsSetting::tlsAuto, true, false, false},
      {" Auto ", "", TTlsSetting::tlsAuto, true, false, false},
      {"REQUIRED", "", TTlsSetting::tlsRequired, true, false, false},
      {"off", "", TTlsSetting::tlsOff, true, false, false},
      {"", pin, TTlsSetting::tlsRequired, true, true, false},  // a pin makes it required
      {"auto", pin, TTlsSetting::tlsAuto, true, true, false},  // unless the user says auto
      {"sometimes", "", TTlsSetting::tlsRequired, false, false, false},  // never a downgrade
      {"", "sha256:abcd", TTlsSetting::tlsRequired, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tls=" + c.setting + " pin=" + c.pin);
    const TTlsPolicy p = ParseTlsPolicy(c.setting, c.pin);
    EXPECT_EQ(p.setting, c.want);
    EXPECT_EQ(p.known, c.known);
    EXPECT_EQ(p.havePin, c.havePin);
    EXPECT_EQ(p.badPin, c.badPin);
  }
}

TEST(TlsPolicy, PinTextsInTheirCommonSpellings) {
  TTlsPin want{};
  // For a 32-byte digest the values run 1, 8, 15 up to 218, all different, so a swapped or lost
  // byte shows. The first two also need a leading zero in hex.
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string text = TlsPinText(want);
  ASSERT_EQ(text.rfind("sha256:", 0), 0u);
  std::string colons, upper;
  // The digits start at index 7, after "sha256:". Every pair but the first gets a colon before it,
  // as in 01:08, and this spelling goes without the prefix.
  for (std::size_t i = 7; i < text.size(); i += 2) colons += (i > 7 ? ":" : "") + text.substr(i, 2);
  for (char c : text.substr(7)) upper += static_cast<char>(std::toupper(c));
  for (const std::string& good :
       {text, text.substr(7), colons, "SHA256:" + upper, " " + text + " "}) {
    TTlsPin got{};
    EXPECT_TRUE(ParseTlsPin(good, got)) << good;
    EXPECT_EQ(got, want) << good;
  }
  // The rejected texts are empty, a byte short, a byte long, ended by a non-hex digit, ended by a
  // stray colon, or labelled with another hash.
  for (const std::string& bad :
       {std::string(), text.substr(0, text.size() - 2), text + "00",
        text.substr(0, text.size() - 1) + "g", text + ":", "sha1:" + text.substr(7)}) {
    TTlsPin got{};
    EXPECT_FALSE(ParseTlsPin(bad, got)) << bad;
  }
}

// The offer counts from the third word on, wherever it stands among other words. It must match
// whole and in lower case, so "tlsx" and "TLS" offer nothing.
TEST(TlsPolicy, OfferIsTheWordTlsAfterTheChallenge) {
  struct Case {
    const char* greeting;
    bool offered;
  } cases[] = {
      {"+OK 0123 tls", true}, {"+OK 0123 udp=20200 tls", true}, {"+OK 0123  tls  udp=1", true},
      {"+OK tls", false},  // the challenge itself
      {"+OK 0123", false},    {"+OK 0123 tlsx TLS", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TlsOfferOf(ShortString(c.greeting)), c.offered) << c.greeting;
}

}  // namespace
}  // namespace v6tunnel
