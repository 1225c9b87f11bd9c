// The RADIUS client and method against a real FreeRADIUS on a loopback address, port 1645.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/authrad.h"
#include "auth/radclnt.h"
#include "auth/radius_client_fixture.h"
#include "auth/radius_freeradius_fixture.h"
#include "crypto/md5.h"
#include "util/addrtext.h"

namespace v6tunnel {
namespace {

using testing::FreeRadius;

// With at least one zero byte of padding, 100 characters grow to 112, which is seven blocks of 16,
// so a fault in chaining one block on the next would show here.
const std::string kLong(100, 'L');  // seven hidden blocks

// One server process serves the whole suite: the static members hold it together with the reason
// to skip or the start failure, and SetUp turns these into a result for each test. A test that
// changes the client configuration needs no cleanup, because SetUp writes it again.
class FreeRadiusInterop : public testing::RadiusClientTest {
 protected:
  static void SetUpTestSuite() {
    skip_ = FreeRadius::Unavailable();
    if (!skip_.empty()) return;
    server_ = std::make_unique<FreeRadius>();
    const std::string secret = server_->secret();
    // A socket library is needed for the host's own address.
    winsock::TWSAData data{};
    winsock::WSAStartup(0x0101, &data);
    // The address must be known before Start, because it is written into the users file as a check
    // item for "vsa".
    nas_ = IPv4ToText(LocalHostAddress()).str();
    winsock::WSACleanup();
    // The error text is only stored here; SetUp asserts that it is empty. The pseudo-users have
    // the shared secret as their password, and there is deliberately no "#haspassword dave@lab"
    // and no "zed", so those questions get a rejection. The debug flag matters too: one test
    // searches the log for the attributes the server received.
    failure_ = server_->Start(
        {
            "\"alice\" Cleartext-Password := \"alice-pw\"",
            "\"Supervisor\" Cleartext-Password := \"boss\"",
            "\"dave@lab\" Cleartext-Password := \"dave-pw\"",
            "\"sixteen\" Cleartext-Password := \"0123456789abcdef\"",
            "\"long\" Cleartext-Password := \"" + kLong + "\"",
            "\"carol\" Auth-Type := Reject",
            "\"#exists alice\" Cleartext-Password := \"" + secret + "\"",
            "\"#exists dave@lab\" Cleartext-Password := \"" + secret + "\"",
            "\"#haspassword alice\" Cleartext-Password := \"" + secret + "\"",
            // Accepted only when the server read both values from the request.
            "\"vsa\" Cleartext-Password := \"vsa-pw\", NAS-IP-Address == " + nas_ + ", " +
                FreeRadius::kExtraInfo + " == \"hello\"",
        },
        /*debug=*/true);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // This check must come first: when the suite is skipped, server_ is null and the lines below
    // would dereference it.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(failure_, "");
    RadiusClientTest::SetUp();
    WriteConfig("[radius]\nservers=" + server_->address() + "\nsecret=" + server_->secret() + "\n");
    radclnt_testing::SetTimeoutMs(5000);
    radclnt_testing::SetTries(2);
  }

  static inline std::unique_ptr<FreeRadius> server_;
  static inline std::string skip_, failure_, nas_;
  TAuthRad auth_;
};

// The realm is part of the name looked up: "dave" with "lab" matches the entry "dave@lab", while
// "dave" alone matches none. The 16-character password fills a block exactly and so needs a second
// one for its padding; the same text one character shorter must fail.
TEST_F(FreeRadiusInterop, PasswordRequests) {
  const struct {
    const char *user, *realm, *password;
    bool accepted;
  } cases[] = {
      {"alice", "", "alice-pw", true},
      {"alice", "", "alice-pw2", false},
      {"alice", "", "", false},
      {"carol", "", "anything", false},
      {"nobody", "", "alice-pw", false},
      {"dave", "lab", "dave-pw", true},
      {"dave", "", "dave-pw", false},
      {"sixteen", "", "0123456789abcdef", true},
      {"sixteen", "", "0123456789abcde", false},
  };
  for (const auto& c : cases) {
    bool decided = false;
    EXPECT_EQ(auth_.CheckPassword(c.user, c.realm, "", c.password, decided), c.accepted)
        << c.user << "@" << c.realm << " / " << c.password;
    // A rejection is also a decision. The flag is false only when no valid reply came, as in
    // WrongSecretGetsNoAnswer.
    EXPECT_TRUE(decided) << c.user;
  }
  bool decided = false;
  EXPECT_TRUE(auth_.CheckPassword("long", "", "", ShortString(std::string_view(kLong)), decided));
}

TEST_F(FreeRadiusInterop, SupervisorIsAcceptedAsSuch) {
  bool decided = false, supervisor = false;
  ShortString home;
  TAccessList access;
  EXPECT_TRUE(
      auth_.Authenticate("Supervisor", "", "", "boss", decided, home, 255, access, supervisor));
  EXPECT_TRUE(decided);
  EXPECT_TRUE(supervisor);
}

// Identifier 200 lies above 127, so it covers a byte that is negative as a signed char.
TEST_F(FreeRadiusInterop, ChallengeRequests) {
  const struct {
    const char *user, *realm, *password;
    std::uint8_t ident;
    bool accepted;
  } cases[] = {
      {"alice", "", "alice-pw", 7, true},  {"alice", "", "alice-pw", 200, true},
      {"alice", "", "wrong", 7, false},    {"carol", "", "x", 7, false},
      {"dave", "lab", "dave-pw", 1, true}, {"nobody", "", "alice-pw", 7, false},
  };
  // The challenge is hashed as these sixteen characters, not as the eight bytes they would spell
  // in hex.
  const ShortString challenge = "0123456789ABCDEF";
  for (const auto& c : cases) {
    // CHAP (RFC 1994): MD5 over the identifier, the password and the challenge.
    ShortString text;
    text.Append(static_cast<char>(c.ident));
    text.Append(c.password);
    text.Append(challenge.view());
    bool decided = false;
    EXPECT_EQ(auth_.CheckChallenge(c.user, c.realm, "", challenge, MD5Text(text), c.ident, decided),
              c.accepted)
        << c.user << " ident " << int(c.ident);
    EXPECT_TRUE(decided);
  }
}

// The two questions are independent: "dave@lab" exists, yet has no "#haspassword" entry and gets a
// no there.
TEST_F(FreeRadiusInterop, PseudoUsersWithTheSharedSecret) {
  const struct {
    bool exists;  // else HasPassword
    const char *user, *realm;
    bool yes;
  } cases[] = {
      {true, "alice", "", true},  {true, "dave", "lab", true}, {true, "zed", "", false},
      {false, "alice", "", true}, {false, "zed", "", false},   {false, "dave", "lab", false},
  };
  for (const auto& c : cases) {
    bool decided = false;
    const bool answer = c.exists ? auth_.UserExists(c.user, c.realm, "", decided)
                                 : auth_.HasPassword(c.user, c.realm, "", decided);
    EXPECT_EQ(answer, c.yes) << (c.exists ? "#exists " : "#haspassword ") << c.user << "@"
                             << c.realm;
    EXPECT_TRUE(decided);
  }
}

TEST_F(FreeRadiusInterop, ServerReadsVendorSpecificAndNasAddress) {
  bool decided = false;
  EXPECT_TRUE(auth_.CheckPassword("vsa", "", "hello", "vsa-pw", decided));
  // Only the extra info differs from the accepted request, so this rejection proves that the
  // server compared the value.
  EXPECT_FALSE(auth_.CheckPassword("vsa", "", "hullo", "vsa-pw", decided));
  EXPECT_TRUE(decided);
  const std::string log = server_->Log();
  EXPECT_NE(log.find(std::string(FreeRadius::kExtraInfo) + " = \"hello\""), std::string::npos);
  EXPECT_NE(log.find("NAS-IP-Address = " + nas_), std::string::npos);
}

TEST_F(FreeRadiusInterop, WrongSecretGetsNoAnswer) {
  WriteConfig("[radius]\nservers=" + server_->address() + "\nsecret=not-" + server_->secret() +
              "\n");
  radclnt_testing::SetTimeoutMs(500);
  radclnt_testing::SetTries(1);
  // Starts as true, so the check below passes only if the client clears it.
  bool decided = true;
  EXPECT_FALSE(auth_.CheckPassword("alice", "", "", "alice-pw", decided));
  EXPECT_FALSE(decided) << "replies signed with another secret are dropped";
}

}  // namespace
}  // namespace v6tunnel
