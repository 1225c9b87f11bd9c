// The session log beside the status bars: every StatusBar1 line and StatusBar2 state with its
// time, the causes of failures (the system's reason, the failing tunnel step, missing
// privileges), and the failure of the last session. The controller against the scripted
// server and the simulated stack; the Parts' texts stay as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "client/session_support.h"
#include "net/socket_error_text.h"

namespace v6tunnel::testing {
namespace {

using Lines = std::vector<std::string>;

// With these two in the options the controller neither loads nor saves real settings, so a test
// depends only on what it sets itself.
void NoLoad(SettingsFields&) {}
void NoSave(const SettingsFields&) {}

// The log as "L text", "S text | failure", "C text" lines.
Lines Rendered(const TSessionLog& log) {
  Lines out;
  for (const TLogEntry& e : log.Entries()) {
    switch (e.kind) {
      case TLogKind::Line:
        out.push_back("L " + e.text);
        break;
      case TLogKind::State:
        // The failure is appended only when the entry carries one, so a session that the user
        // ended reads "S Inactive" and a failed one "S Inactive | -ERR ...". The tests tell the
        // two apart by comparing whole lines.
        out.push_back("S " + e.text + (e.failure.empty() ? "" : " | " + e.failure));
        break;
      case TLogKind::Cause:
        out.push_back("C " + e.text);
        break;
    }
  }
  return out;
}

// Matches a whole rendered line, not a part of it, so an expected cause has to be spelled out in
// full with its "C " in front.
bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts the view's news of the log.
struct LogCountingView : RecordingView {
  // Compared with the number of entries in the log, which shows that the view is told once for
  // each entry, causes included.
  int logChanges = 0;
  void SessionLogChanged(const TSessionLog&) override { ++logChanges; }
};

// The controllers here work through logging_, which stands in front of the simulated stack and can
// also supply the meaning of a failure and a list of missing privileges. The short timeouts keep a
// test from hanging on a silent server.
class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SelectStack(&logging_);
    options_.sendTimeout = 5;
    options_.receiveTimeout = 5;
    options_.loadSettings = NoLoad;
    options_.saveSettings = NoSave;
    options_.transportSetting = [] { return std::string(); };  // the registry is not read
  }
  void TearDown() override { SelectStack(nullptr); }

  // events_ and stack_ have to stay declared ahead of logging_, which is built from them, as
  // members are initialised in the order of their declaration.
  EventLog events_;
  SimulatedStack stack_;
  LoggingStack logging_{stack_, events_};
  LogCountingView view_;
  TSessionOptions options_;
};

// The first click connects, the timer sends one keep-alive, and the second click ends the session,
// so the log covers a full run without a failure.
TEST_F(SessionLogTest, EveryStatusTextIsLoggedInOrder) {
  TunnelServerFixture server;
  TSessionController controller(view_, options_);
  controller.FormCreate();
  EXPECT_TRUE(controller.Log().Entries().empty()) << "nothing to say before Connect";
  view_.Set(server.Target(), "alice", "secret");
  controller.ConnectButtonClick();
  controller.Timer1Timer();
  controller.ConnectButtonClick();
  const Lines log = Rendered(controller.Log());
  // One index for each bar. Each log line has to equal the next unread text of its own bar, and
  // at() throws if the log holds more lines than the bar showed. The size checks after the loop
  // catch the opposite, a text that never reached the log. Causes belong to no bar and are passed
  // over.
  std::size_t line1 = 0, line2 = 0;
  // The bars' histories, merged in the order the texts were set.
  for (const std::string& l : log) {
    if (l[0] == 'L') {
      EXPECT_EQ(l, "L " + view_.bar1History.at(line1++));
    } else if (l[0] == 'S') {
      EXPECT_EQ(l, "S " + view_.bar2History.at(line2++));
    }
  }
  EXPECT_EQ(line1, view_.bar1History.size());
  EXPECT_EQ(line2, view_.bar2History.size());
  EXPECT_EQ(log.back(), "S Inactive") << "a session the user ended is no failure";
  EXPECT_TRUE(controller.Log().Failure().empty());
  EXPECT_EQ(static_cast<std::size_t>(view_.logChanges), log.size());
  // Starts at 1 because each entry is compared with the one before it. Equal times are allowed,
  // since two entries can fall within one tick of the clock.
  for (std::size_t i = 1; i < controller.Log().Entries().size(); ++i) {
    EXPECT_LE(controller.Log().Entries()[i - 1].time, controller.Log().Entries()[i].time);
  }
}

// A failed session keeps its failure: the first "-ERR" line or the reply that was not "+OK",
// not the goodbye's reply that the Parts leave in StatusBar1.
TEST_F(SessionLogTest, TheFailureOutlivesTheGoodbye) {
  // Each case fails at another point of the sign-in, then the same controller connects again with
  // the right password to show that the failure is forgotten. Rows that set neither password nor
  // timeout would get the defaults given here.
  struct Case {
    const char* name;
    ServerScript script;
    std::string password = "secret";
    std::int32_t receiveTimeout = 5;
    std::string failure;
    Lines causes;  // expected among the log's causes
  } cases[] = {
      {"refused sign-in", {}, "wrong", 5, "-ERR access denied", {}},
      {"busy greeting",
       [] {
         ServerScript s;
         s.greeting = "-ERR busy";
         return s;
       }(),
       "secret",
       5,
       "-ERR busy",
       {}},
      {"not +OK without -ERR",
       [] {
         ServerScript s;
         // Starts with "+OK" and has four more words like a good reply, so only a comparison of
         // the whole first word can reject it. As there is no "-ERR" line, the reply itself
         // becomes the failure.
         s.signInReply = "+OKAY 1 2 3 4";
         return s;
       }(),
       "secret",
       5,
       "+OKAY 1 2 3 4",
       {}},
      {"no reply in time",
       [] {
         ServerScript s;
         // The greeting arrives but the sign-in gets no answer. The status line speaks of an end
         // of file, and only the cause tells that the wait of 1 s ran out.
         s.silentAfterGreeting = true;
         return s;
       }(),
       "secret",
       1,
       "-ERR end of file on socket.",
       {"no reply within 1 s (" + SocketErrorText(ETIMEDOUT) + ")"}},
      {"no greeting in time",
       [] {
         ServerScript s;
         // Here even the greeting is missing, so the timeout strikes before anything is sent.
         // Failure and cause are the same as for an unanswered sign-in.
         s.greet = false;
         return s;
       }(),
       "secret",
       1,
       "-ERR end of file on socket.",
       {"no reply within 1 s (" + SocketErrorText(ETIMEDOUT) + ")"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelServerFixture server(c.script);
    options_.receiveTimeout = c.receiveTimeout;
    TSessionController controller(view_, options_);
    controller.FormCreate();
    view_.Set(server.Target(), "alice", c.password);
    controller.ConnectButtonClick();
    ASSERT_EQ(controller.SessionState(), ssIdle);
    const Lines log = Rendered(controller.Log());
    EXPECT_EQ(controller.Log().Failure(), c.failure);
    // The last entry is the final state together with the failure. The bar, checked next, shows
    // the state alone.
    EXPECT_EQ(log.back(), "S Inactive | " + c.failure);
    EXPECT_EQ(view_.bar2, "Inactive") << "the bar keeps the Part's text";
    for (const std::string& cause : c.causes) EXPECT_TRUE(Has(log, "C " + cause)) << cause;
    // A new attempt forgets the last failure.
    server.SetScript({});
    view_.Set(server.Target(), "alice", "secret");
    controller.ConnectButtonClick();
    ASSERT_EQ(controller.SessionState(), ssTunnelUp);
    EXPECT_EQ(controller.Log().Failure(), "");
    controller.FormClose();
  }
}

TEST_F(SessionLogTest, ConnectFailuresSayWhy) {
  // The fixture is destroyed at the closing brace, which leaves a valid port number with nobody
  // listening. That is what makes the connect fail at once with "Connection refused" instead of
  // running into a timeout.
  std::uint16_t refused;
  {
    TunnelServerFixture gone;  // a port that was just free
    refused = gone.Port();
  }
  struct Case {
    const char* name;
    std::string server;
    std::string cause;
  } cases[] = {
      {"refused", "127.0.0.1:" + std::to_string(refused),
       "connect to 127.0.0.1 port " + std::to_string(refused) + ": Connection refused"},
      {"empty", "", "no server given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_.Set(c.server, "alice", "secret");
    TSessionController controller(view_, options_);
    controller.ConnectButtonClick();
    EXPECT_EQ(view_.bar1, "-ERR connect failed.");
    const Lines log = Rendered(controller.Log());
    // The log is compared whole, so the order counts: the state, the status line, its cause, then
    // the final state with the failure. No "quit" appears, because there was no connection to say
    // goodbye on. An empty server name goes through the same four entries.
    EXPECT_EQ(log, (Lines{"S connecting...", "L -ERR connect failed.", "C " + c.cause,
                          "S Inactive | -ERR connect failed."}));
  }
}

TEST_F(SessionLogTest, ReasonTextsOfTheSocketLibrary) {
  struct Case {
    int error;
    const char* text;
  } cases[] = {
      {ECONNREFUSED, "Connection refused"},     {ENETUNREACH, "Network is unreachable"},
      {ETIMEDOUT, "Connection timed out"},      {EHOSTUNREACH, "No route to host"},
      {ECONNRESET, "Connection reset by peer"},
  };
  // These go in as the platform's own errno values, so the texts must not depend on how the system
  // numbers its errors.
  for (const Case& c : cases) EXPECT_EQ(SocketErrorText(c.error), c.text);
  // The Windows Sockets numbers read the same.
  EXPECT_EQ(SocketErrorText(10061), "Connection refused");
  // 11001 is the Windows Sockets number for a host that was not found.
  EXPECT_EQ(SocketErrorText(11001), "Unknown host");
  EXPECT_EQ(SocketErrorText(10060), "Connection timed out");
  // A timeout has to be recognised under both numberings.
  EXPECT_TRUE(IsTimeOutError(10060));
  EXPECT_TRUE(IsTimeOutError(ETIMEDOUT));
  // An unknown number is kept in the text, so the log still says which error it was.
  EXPECT_EQ(SocketErrorText(123456), "socket error 123456");
}

// The failure is the general "-ERR" line that the user sees, while the causes carry the detail:
// the step, the call with its return value, and what that value means.
TEST_F(SessionLogTest, AFailedTunnelNamesTheStepAndTheCause) {
  stack_.Script(StackOp::AddInterface, -1);
  // Ends up in the brackets after "returned -1: ", so the text of the step's cause is put together
  // from the scripted result and this meaning.
  logging_.failureMeaning = "Operation not permitted";
  // Each problem is a pair of what is missing and how to mend it, joined by ": " in the log.
  // FormCreate is not called in this test, so this cause comes from the failed setup and not from
  // the check at the start.
  logging_.problems = {{"no CAP_NET_ADMIN", "run `sudo setcap cap_net_admin,cap_net_raw+ep x`"}};
  TunnelServerFixture server;
  view_.Set(server.Target(), "alice", "secret");
  TSessionController controller(view_, options_);
  controller.ConnectButtonClick();
  ASSERT_EQ(controller.SessionState(), ssIdle);
  const Lines log = Rendered(controller.Log());
  EXPECT_EQ(controller.Log().Failure(), "-ERR tunnel setup failed.");
  EXPECT_TRUE(Has(log,
                  "C failed step: creating the tunnel interface (AddInterface returned -1: "
                  "Operation not permitted)"));
  EXPECT_TRUE(Has(log, "C no CAP_NET_ADMIN: run `sudo setcap cap_net_admin,cap_net_raw+ep x`"));
  EXPECT_EQ(log.back(), "S Inactive | -ERR tunnel setup failed.");
}

// FormCreate reports the problems before any click. The bar lists what is missing, joined by "; ",
// and the remedies go only into the log, with one cause for each problem.
TEST_F(SessionLogTest, MissingPrivilegesAreSaidBeforeConnect) {
  logging_.problems = {
      {"no CAP_NET_ADMIN, CAP_NET_RAW", "run `sudo setcap ...`"},
      {"/dev/net/tun cannot be opened (Permission denied)", "`sudo chmod 0666 /dev/net/tun`"}};
  TunnelServerFixture server;
  TSessionController controller(view_, options_);
  controller.FormCreate();
  view_.Set(server.Target(), "alice", "secret");
  EXPECT_EQ(view_.bar2,
            "No tunnel possible: no CAP_NET_ADMIN, CAP_NET_RAW; /dev/net/tun cannot be opened "
            "(Permission denied)");
  EXPECT_EQ(view_.bar1, "") << "StatusBar1 shows only the session's lines";
  EXPECT_EQ(
      Rendered(controller.Log()),
      (Lines{"S " + view_.bar2.str(), "C no CAP_NET_ADMIN, CAP_NET_RAW: run `sudo setcap ...`",
             "C /dev/net/tun cannot be opened (Permission denied): "
             "`sudo chmod 0666 /dev/net/tun`"}));
  // A session replaces the warning with the Parts' texts.
  controller.ConnectButtonClick();
  // Entry 0 of the history is the warning, so entry 1 is the first text the session sets.
  EXPECT_EQ(view_.bar2History.at(1), "connecting...");
}

// The tunnel is up when the keep-alive is refused. Ending the session then brings "+OK bye" into
// the first bar, so the refusal survives only in the log's failure.
TEST_F(SessionLogTest, AFailedKeepAliveIsTheFailure) {
  ServerScript script;
  script.pingReply = "-ERR who are you";
  TunnelServerFixture server(script);
  view_.Set(server.Target(), "alice", "secret");
  TSessionController controller(view_, options_);
  controller.ConnectButtonClick();
  ASSERT_EQ(controller.SessionState(), ssTunnelUp);
  controller.Timer1Timer();
  EXPECT_EQ(controller.SessionState(), ssIdle);
  EXPECT_EQ(view_.bar1, "+OK bye");
  EXPECT_EQ(controller.Log().Failure(), "-ERR who are you");
  EXPECT_EQ(Rendered(controller.Log()).back(), "S Inactive | -ERR who are you");
}

// The controller learns of the hang-up only when the timer makes it use the connection. A write
// can still succeed after the other side has closed, so the error may show up at the write or at
// the read that follows it.
TEST_F(SessionLogTest, AServerThatHangsUpIsNamed) {
  TunnelServerFixture server;
  view_.Set(server.Target(), "alice", "secret");
  TSessionController controller(view_, options_);
  controller.ConnectButtonClick();
  ASSERT_EQ(controller.SessionState(), ssTunnelUp);
  server.HangUp();
  controller.Timer1Timer();
  EXPECT_EQ(controller.SessionState(), ssIdle);
  const Lines log = Rendered(controller.Log());
  // Depending on when the hang-up arrives, the PING's write or its reply fails.
  const std::string failure = controller.Log().Failure();
  EXPECT_TRUE(failure == "-ERR end of file on socket." || failure == "-ERR read failed." ||
              failure == "-ERR write failed.")
      << failure;
  // The cause varies with the same timing: an orderly close, a reset connection or a broken pipe.
  // One of them has to be named, whichever failure line was recorded.
  const bool named = Has(log, "C the server closed the connection") ||
                     Has(log, "C " + SocketErrorText(ECONNRESET)) ||
                     Has(log, "C " + SocketErrorText(EPIPE));
  EXPECT_TRUE(named) << ::testing::PrintToString(log);
}

// The note is an extra cause and the failure stays the server's reply word for word. Where the
// reply names a waiting time the note repeats it, as with the 7 s here. A plain refusal gets no
// note, since waiting is not said to help.
TEST_F(SessionLogTest, TemporaryRefusalsAreSaidToBeTemporary) {
  struct Case {
    std::string reply, note;  // note: "" for none
  } cases[] = {
      {"-ERR authentication busy, try again later.",
       "C temporary refusal: the server is busy, try again shortly"},
      {"-ERR too many failed sign-ins, try again in 7 s.",
       "C temporary refusal: the server asks to try again in 7 s"},
      {"-ERR sign-in refused.", ""},
  };
  for (const auto& k : cases) {
    ServerScript script;
    script.signInReply = k.reply;
    TunnelServerFixture server(script);
    view_.Set(server.Target(), "alice", "secret");
    TSessionController controller(view_, options_);
    controller.ConnectButtonClick();
    EXPECT_EQ(controller.SessionState(), ssIdle) << k.reply;
    EXPECT_EQ(controller.Log().Failure(), k.reply);
    const Lines log = Rendered(controller.Log());
    bool temporary = false;
    // rfind with position 0 tests only the start of the line, so a note of either wording is
    // noticed, and the plain refusal has to be free of both.
    for (const auto& line : log) temporary |= line.rfind("C temporary refusal", 0) == 0;
    if (k.note.empty()) {
      EXPECT_FALSE(temporary) << ::testing::PrintToString(log);
    } else {
      EXPECT_TRUE(Has(log, k.note)) << ::testing::PrintToString(log);
    }
  }
}

// Adds 20 entries more than fit, numbered from 0. The oldest, 0 to 19, have to make room, so "20"
// comes first, the last one added stands at the end, and the size stays at the capacity.
TEST(SessionLogCapacity, KeepsTheLastEntries) {
  TSessionLog log;
  for (std::size_t i = 0; i < TSessionLog::kCapacity + 20; ++i) {
    log.Add(TLogKind::Line, std::to_string(i));
  }
  ASSERT_EQ(log.Entries().size(), TSessionLog::kCapacity);
  EXPECT_EQ(log.Entries().front().text, "20");
  EXPECT_EQ(log.Entries().back().text, std::to_string(TSessionLog::kCapacity + 19));
}

}  // namespace
}  // namespace v6tunnel::testing
