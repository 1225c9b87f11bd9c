/*
 * Drives TAuthRad against one fake RADIUS server and checks both the results it returns and the
 * packets it sends. A test picks the reply code with Answer, calls auth_, then takes the new
 * requests with Sent and compares their attributes. Timeout, port and loaded settings are reached
 * through free functions in radclnt_testing, not through auth_, so a loop that needs other values
 * sets them before its call.
 */
#include "auth/authrad.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "auth/radclnt.h"
#include "auth/radius_client_fixture.h"
#include "auth/radius_fake_fixture.h"

namespace v6tunnel {
namespace {

using testing::RadiusAttribute;
using testing::UnhideRadiusPassword;

const std::string kSecret = "sesame-7";

// Attribute 2 is the hidden password; undoing it takes the shared secret and the 16-byte
// authenticator at offset 4 of the packet. RADIUS pads the password with zero bytes to a multiple
// of 16, so "pw" comes back as 16 bytes and is cut at the first zero. Without a zero, find gives
// npos and the whole string stays.
std::string Clear(const std::string& request, const std::string& secret) {
  std::string p = UnhideRadiusPassword(RadiusAttribute(request, 2), secret, request.substr(4, 16));
  return p.substr(0, p.find('\0'));
}

class AuthRadTest : public testing::RadiusClientTest {
 protected:
  void SetUp() override {
    RadiusClientTest::SetUp();
    fakes_ = &StartServers(1, kSecret);
    // A fatal failure here makes gtest skip the test body, so no test talks to a server that did
    // not start.
    ASSERT_TRUE(fakes_->ok());
    UseServers(*fakes_, kSecret);
    radclnt_testing::SetTimeoutMs(3000);
  }
  // The requests the server has seen since the last call.
  std::vector<std::string> Sent() {
    // The pause lets a request still on its way reach the server's log; without it an expected
    // empty result could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> out;
    auto all = (*fakes_)[0].Requests();
    // Starting at taken_ keeps the requests of earlier loop rounds out of the result.
    for (std::size_t i = taken_; i < all.size(); ++i) out.push_back(all[i].bytes);
    taken_ = all.size();
    return out;
  }
  testing::FakeRadiusServers* fakes_ = nullptr;
  std::size_t taken_ = 0;
  TAuthRad auth_;
};

// The codes are RADIUS packet codes: 2 accepts, 3 rejects. Silence is the one outcome here that
// leaves decided false. The supervisor flag needs an accept, the whole name in either case and an
// empty realm.
TEST_F(AuthRadTest, AuthenticateMapsTheAnswer) {
  const struct {
    const char* user;
    const char* realm;
    std::uint8_t code;  // 0: silent
    bool result, decided, supervisor;
    const char* wireName;
  } cases[] = {
      {"Supervisor", "", 2, true, true, true, "Supervisor"},
      {"SUPERVISOR", "", 2, true, true, true, "SUPERVISOR"},
      {"Supervisor", "corp", 2, true, true, false, "Supervisor@corp"},
      {"supervisors", "", 2, true, true, false, "supervisors"},
      {"Supervisor", "", 3, false, true, false, "Supervisor"},
      {"alice", "lab", 3, false, true, false, "alice@lab"},
      {"alice", "", 0, false, false, false, "alice"},
  };
  for (const auto& c : cases) {
    (*fakes_)[0].Answer(c.code);
    radclnt_testing::SetTimeoutMs(c.code ? 3000 : 40);
    // Both flags start as the opposite of what is expected, so a call that leaves one unset fails.
    bool decided = !c.decided, supervisor = !c.supervisor;
    ShortString home = "old";
    TAccessList access;
    access.Add("/srv/ftp=r");
    EXPECT_EQ(
        auth_.Authenticate(c.user, c.realm, "extra", "pw", decided, home, 255, access, supervisor),
        c.result)
        << c.wireName << " " << int(c.code);
    EXPECT_EQ(decided, c.decided) << c.wireName;
    EXPECT_EQ(supervisor, c.supervisor) << c.wireName;
    EXPECT_EQ(home, "\\unknown");
    EXPECT_EQ(access.Count(), 1u) << "access records are not touched";
    auto sent = Sent();
    ASSERT_FALSE(sent.empty());
    // A silent server may be asked more than once, so the first request is the one compared.
    EXPECT_EQ(RadiusAttribute(sent[0], 1), c.wireName);
    EXPECT_EQ(Clear(sent[0], kSecret), "pw");
    // Attribute 26 opens with a four-byte vendor id, skipped here. Then come type 1 and length 7,
    // which is two header bytes plus the five of "extra".
    EXPECT_EQ(RadiusAttribute(sent[0], 26).substr(4),
              "\x01\x07"
              "extra");
  }
}

TEST_F(AuthRadTest, HomeDirIsCutToItsCapacity) {
  (*fakes_)[0].Answer(2);
  bool decided = false, supervisor = false;
  ShortString home;
  TAccessList access;
  EXPECT_TRUE(auth_.Authenticate("bob", "", "", "pw", decided, home, 4, access, supervisor));
  // Four characters fit: the backslash and "unk".
  EXPECT_EQ(home, "\\unk");
}

TEST_F(AuthRadTest, NoServerConfiguredIsADecidedNo) {
  // The server would accept, so a false result shows that it was not asked.
  RemoveConfig();
  (*fakes_)[0].Answer(2);
  bool decided = false;
  EXPECT_FALSE(auth_.CheckPassword("bob", "", "", "pw", decided));
  EXPECT_TRUE(decided);
  EXPECT_FALSE(auth_.UserExists("bob", "", "", decided));
  EXPECT_TRUE(decided);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(AuthRadTest, OverlongPasswordIsADecidedNoUnsent) {
  (*fakes_)[0].Answer(2);
  bool decided = false;
  // 240 bytes fit a ShortString, so the password arrives uncut, but RADIUS allows only 128 for a
  // hidden one.
  EXPECT_FALSE(auth_.CheckPassword("bob", "", "", ShortString(std::string(240, 'p')), decided));
  EXPECT_TRUE(decided);
  EXPECT_TRUE(Sent().empty());
}

// The pseudo-users carry the shared secret as their password, also on the first call of a
// run (before any exchange has read the file).
TEST_F(AuthRadTest, PseudoUsersAskWithTheSharedSecret) {
  using Question =
      bool (TAuthRad::*)(const ShortString&, const ShortString&, const ShortString&, bool&);
  const struct {
    Question ask;
    const char* realm;
    std::uint8_t code;
    bool result, decided;
    const char* wireName;
  } cases[] = {
      {&TAuthRad::UserExists, "", 2, true, true, "#exists bob"},
      {&TAuthRad::UserExists, "lab", 3, false, true, "#exists bob@lab"},
      {&TAuthRad::HasPassword, "", 2, true, true, "#haspassword bob"},
      {&TAuthRad::HasPassword, "lab", 11, false, true, "#haspassword bob@lab"},
      {&TAuthRad::UserExists, "", 0, false, false, "#exists bob"},
  };
  for (const auto& c : cases) {
    // Reset makes each row a first call; port and timeout are set after it so that they hold for
    // that call.
    radclnt_testing::Reset();
    radclnt_testing::SetPort(fakes_->port());
    radclnt_testing::SetTimeoutMs(c.code ? 3000 : 40);
    (*fakes_)[0].Answer(c.code);
    bool decided = !c.decided;
    EXPECT_EQ((auth_.*c.ask)("bob", c.realm, "x", decided), c.result) << c.wireName;
    EXPECT_EQ(decided, c.decided) << c.wireName;
    auto sent = Sent();
    ASSERT_FALSE(sent.empty()) << c.wireName;
    EXPECT_EQ(RadiusAttribute(sent[0], 1), c.wireName);
    EXPECT_EQ(Clear(sent[0], kSecret), kSecret) << c.wireName;
  }
}

// Attribute 3 carries the ident byte followed by the 16 response bytes, so ident 7 gives 17 bytes
// starting with \x07. Attribute 60 carries the challenge.
TEST_F(AuthRadTest, CheckChallengeSendsIdentAndResponse) {
  const std::string response = "0123456789ABCDEF";
  const struct {
    std::uint8_t code;
    bool result, decided;
  } cases[] = {{2, true, true}, {3, false, true}, {0, false, false}};
  for (const auto& c : cases) {
    (*fakes_)[0].Answer(c.code);
    radclnt_testing::SetTimeoutMs(c.code ? 3000 : 40);
    bool decided = !c.decided;
    EXPECT_EQ(auth_.CheckChallenge("Supervisor", "lab", "x", "challenge",
                                   ShortString(std::string_view(response)), 7, decided),
              c.result)
        << int(c.code);
    EXPECT_EQ(decided, c.decided);
    auto sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(RadiusAttribute(sent[0], 1), "Supervisor@lab");
    EXPECT_EQ(RadiusAttribute(sent[0], 3), "\x07" + response);
    EXPECT_EQ(RadiusAttribute(sent[0], 60), "challenge");
  }
}

TEST_F(AuthRadTest, AdministrationIsInheritedAndSilent) {
  (*fakes_)[0].Answer(2);
  TStringList list;
  bool decided = false;
  EXPECT_FALSE(auth_.ListUsers("", list));
  EXPECT_FALSE(auth_.GetUser("bob", "", list));
  EXPECT_FALSE(auth_.PutUser("bob", "", list));
  EXPECT_FALSE(auth_.DeleteUser("bob", ""));
  EXPECT_FALSE(auth_.ListRealms(list));
  EXPECT_FALSE(auth_.AddRealm("lab"));
  EXPECT_FALSE(auth_.DeleteRealm("lab"));
  // The result is left open; what counts is that no request goes out.
  auth_.RealmExists("lab", decided);
  EXPECT_TRUE(Sent().empty());
}

TEST(AuthRadStartUp, CreatesOneInstance) {
  InitAuthRad();
  TAuthRad* first = AuthRad();
  ASSERT_NE(first, nullptr);
  // A second call must keep the first object, since pointers to it may already be held.
  InitAuthRad();
  EXPECT_EQ(AuthRad(), first);
  TAuthentication* base = first;
  EXPECT_NE(dynamic_cast<TAuthRad*>(base), nullptr);
}

}  // namespace
}  // namespace v6tunnel
