// The server's RADIUS method against a real FreeRADIUS on a loopback address, port 1645, signed in
// to by the client's session controller.
#include <fstream>

#include "auth/authrad.h"
#include "auth/radclnt.h"
#include "auth/radius_freeradius_fixture.h"
#include "auth/radprefix.h"
#include "client/tunnel_client1.h"
#include "server/server_fixture.h"

namespace v6tunnel::testing {
namespace {

// A later status text replaces the one in bar1, so the history is what lets a test find a refusal
// that is no longer on display.
class View : public TClientView {
 public:
  ShortString fields[3], bar1, bar2;
  std::vector<std::string> bar1History;
  ShortString FieldText(TField f) const override { return fields[static_cast<int>(f)]; }
  void SetFieldText(TField f, const ShortString& t) override { fields[static_cast<int>(f)] = t; }
  void SetButtonCaption(const ShortString&) override {}
  void SetButtonEnabled(bool) override {}
  void SetStatusText(TStatusBar bar, const ShortString& t) override {
    if (bar == TStatusBar::StatusBar1) bar1History.emplace_back(t.view());
    (bar == TStatusBar::StatusBar1 ? bar1 : bar2) = t;
  }
  void SetTimerEnabled(bool) override {}
  // Compares whole texts, so a status that merely contains the wanted words does not count.
  bool Saw(const std::string& text) const {
    for (const auto& l : bar1History)
      if (l == text) return true;
    return false;
  }
};

// One FreeRADIUS process serves the whole suite, while the tunnel server is set up anew for each
// test. The static skip_ and failure_ carry the outcome of the suite's setup into each SetUp,
// where a test can be skipped or failed.
class RadiusServerTest : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    skip_ = FreeRadius::Unavailable();
    if (!skip_.empty()) return;
    radius_ = std::make_unique<FreeRadius>();
    // Each user line may be followed by tab-indented reply attributes, joined by commas. Bob gets
    // two prefixes to test their precedence, carol just the framed one, dave one outside the pool
    // and alice none. An empty result means the start succeeded.
    failure_ = radius_->Start({"\"alice\" Cleartext-Password := \"Alice-PW\"",
                               // Routed prefixes in the Access-Accept.
                               "\"bob\" Cleartext-Password := \"Bob-PW\"",
                               "\tDelegated-IPv6-Prefix = \"2001:db8:100:4200::/56\",",
                               "\tFramed-IPv6-Prefix = \"2001:db8:100:4400::/64\"",
                               "\"carol\" Cleartext-Password := \"Carol-PW\"",
                               "\tFramed-IPv6-Prefix = \"2001:db8:100:4300::/64\"",
                               "\"dave\" Cleartext-Password := \"Dave-PW\"",
                               "\tDelegated-IPv6-Prefix = \"2001:db8:999::/56\""},
                              false);
  }
  static void TearDownTestSuite() { radius_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(failure_, "");
    ServerTest::SetUp();
    // Written after ServerTest::SetUp, which provides dir_. The temporary stream closes at the end
    // of the statement, so the file is complete before a test starts the server.
    std::ofstream(dir_ + "/plindor.ini") << "[radius]\r\nservers=" << radius_->address()
                                         << "\r\nsecret=" << radius_->secret() << "\r\n";
    // The client's RADIUS settings are not held by this fixture, so they are reset before and
    // after each test; the short timeout and two tries bound the wait when no server answers.
    radclnt_testing::Reset();
    radclnt_testing::SetTimeoutMs(1000);
    radclnt_testing::SetTries(2);
    // The server borrows rad_, a member of this fixture, and the pointer has to be in place before
    // StartServer.
    method_ = &rad_;
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp too. ServerTest::SetUp has not run then, so
    // its counterpart must not run either.
    if (!skip_.empty()) return;
    ServerTest::TearDown();
    radclnt_testing::Reset();
  }

  // Signs in once and returns the state reached. It is saved before the second click, which
  // disconnects and would turn ssTunnelUp into ssIdle.
  TSessionState Connect(View& view, const std::string& user, const std::string& password) {
    TSessionOptions o;
    o.loadSettings = [](SettingsFields&) {};
    o.saveSettings = [](const SettingsFields&) {};
    TSessionController c(view, o);
    c.FormCreate();
    view.fields[0] = ShortString("127.0.0.1:" + std::to_string(port_));
    view.fields[1] = ShortString(user);
    view.fields[2] = ShortString(password);
    c.ConnectButtonClick();
    TSessionState state = c.SessionState();
    if (state == ssTunnelUp) c.ConnectButtonClick();
    return state;
  }

  TAuthRad rad_;
  static inline std::string skip_, failure_;
  static inline std::unique_ptr<FreeRadius> radius_;
};

TEST_F(RadiusServerTest, ChapSignInAcceptedAndRefused) {
  StartServer();
  View ok;
  // CHAP carries the digest over the password as typed: its letter case counts here.
  EXPECT_EQ(Connect(ok, "alice", "Alice-PW"), ssTunnelUp) << ok.bar1.view();
  // Each case departs from the accepted sign-in in one respect: the password, its letter case, or
  // the user name.
  struct Case {
    const char* what;
    std::string user, password;
  } refused[] = {
      {"wrong password", "alice", "wrong"},
      {"password in another case", "alice", "alice-pw"},
      {"unknown user", "mallory", "Alice-PW"},
  };
  for (const auto& k : refused) {
    View view;
    EXPECT_EQ(Connect(view, k.user, k.password), ssIdle) << k.what;
    EXPECT_TRUE(view.Saw("-ERR sign-in refused.")) << k.what << ": " << view.bar1.view();
  }
  EXPECT_TRUE(WaitFor([&] { return TunnelInterfaces() == 0; }));
}

// The prefix a user's Access-Accept names is the one routed to the session: Delegated-IPv6-Prefix
// before Framed-IPv6-Prefix; one outside the prefix pool, or none, leaves the pool's.
TEST_F(RadiusServerTest, AccessAcceptNamesTheRoutedPrefix) {
  // The pool is 2001:db8:100::/48, handed out in /64s. The prefixes of bob and carol lie inside
  // it; dave's 2001:db8:999::/56 differs within the first 48 bits and lies outside.
  TextToIPv6(ShortString("2001:db8:100::"), config_.prefixPool.bytes);
  config_.prefixPoolLength = 48;
  config_.prefixLength = 64;
  StartServer();
  struct Case {
    const char* user;
    const char* password;
    const char* prefix;  // "" for one of the pool's /64s
  } cases[] = {
      {"bob", "Bob-PW", "2001:DB8:100:4200::/56"},
      {"carol", "Carol-PW", "2001:DB8:100:4300::/64"},
      {"dave", "Dave-PW", ""},
      {"alice", "Alice-PW", ""},
  };
  for (const Case& c : cases) {
    View view;
    TSessionOptions o;
    o.loadSettings = [](SettingsFields&) {};
    o.saveSettings = [](const SettingsFields&) {};
    // Makes the client ask for a routed prefix. Connect is not used here because it disconnects
    // before returning, and the prefix has to be read while the tunnel is up.
    o.askPrefix = [] { return true; };
    TSessionController controller(view, o);
    controller.FormCreate();
    view.fields[0] = ShortString("127.0.0.1:" + std::to_string(port_));
    view.fields[1] = ShortString(c.user);
    view.fields[2] = ShortString(c.password);
    controller.ConnectButtonClick();
    ASSERT_EQ(controller.SessionState(), ssTunnelUp) << c.user << ": " << view.bar1.view();
    const TRoutedPrefix p = controller.RoutedPrefix();
    ASSERT_GT(p.length, 0) << c.user;
    // Bob's expected /56 is the delegated prefix; had the framed one won, the text would be
    // 2001:DB8:100:4400::/64.
    if (*c.prefix) {
      EXPECT_EQ(p.Text(), c.prefix) << c.user;
    } else {
      // A prefix from the pool has the configured length of 64 and shares the pool's first 48
      // bits, hence the comparison of the leading text.
      EXPECT_EQ(p.length, 64) << c.user;
      EXPECT_EQ(p.Text().rfind("2001:DB8:100:", 0), 0u) << p.Text();
    }
    controller.ConnectButtonClick();
  }
  // Dave's sign-in succeeds with a pool prefix, so the log is where the rejected one shows. One
  // matching line among all of them is enough.
  bool warned = false;
  for (const std::string& line : LogLines())
    warned |= line.find("2001:DB8:999::/56 of dave from the authentication server ignored") !=
              std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(RadiusServerTest, NoAnswerIsReportedAsUnavailable) {
  // Replaces the file written by SetUp, before the server starts. The reply must differ from a
  // refusal, so that a silent RADIUS server is not taken for a wrong password.
  std::ofstream(dir_ + "/plindor.ini") << "[radius]\r\nservers=127.0.0.2\r\nsecret=x\r\n";
  StartServer();
  View view;
  EXPECT_EQ(Connect(view, "alice", "Alice-PW"), ssIdle);
  EXPECT_TRUE(view.Saw("-ERR authentication unavailable, try later.")) << view.bar1.view();
}

}  // namespace
}  // namespace v6tunnel::testing
