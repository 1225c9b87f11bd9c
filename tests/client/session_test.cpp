// The session controller against the scripted tunnel server on 127.0.0.1 and the simulated
// stack: connect paths and their texts, a whole session, tear-down order, closing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/session_support.h"
#include "client/sign_in.h"
#include "util/hex.h"

namespace v6tunnel::testing {
namespace {

using Lines = std::vector<std::string>;

// These live at file level because RecordSave is a free function with no fixture to write into.
// SetUp zeroes saveCalls but leaves savedFields as it was, so savedFields means something only
// after a save in the same test.
SettingsFields savedFields;
int saveCalls = 0;
void NoLoad(SettingsFields&) {}
void RecordSave(const SettingsFields& fields) {
  savedFields = fields;
  ++saveCalls;
}

// Joins a recording view, a simulated stack and a set of options for the controllers that the
// tests build themselves as locals. Those controllers are destroyed when the test body ends,
// before TearDown, so a tunnel that is still up can be taken down through the stack selected here.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SelectStack(&logging_);
    saveCalls = 0;
    options_.sendTimeout = 5;
    options_.receiveTimeout = 5;
    options_.loadSettings = NoLoad;
    options_.saveSettings = RecordSave;
    options_.transportSetting = [] { return std::string(); };  // the registry is not read
  }
  // logging_ dies with the fixture, so the selection has to be dropped here or it would point at a
  // destroyed object.
  void TearDown() override { SelectStack(nullptr); }

  // The timer runs exactly while the tunnel is up, whatever handler ran last.
  void ExpectSteady(const TSessionController& c) {
    EXPECT_EQ(view_.timer, c.SessionState() == ssTunnelUp);
    EXPECT_TRUE(view_.enabled);
    EXPECT_EQ(view_.caption, c.SessionState() == ssTunnelUp ? "&Disconnect" : "&Connect");
    // Holds only once a handler has returned: the three states in between belong to a running
    // connect or disconnect, and being left in one of them is a failure.
    EXPECT_TRUE(c.SessionState() == ssIdle || c.SessionState() == ssTunnelUp);
  }

  // The one sign-in line the server saw (empty when none).
  std::string SignInLineSeen(const TunnelServerFixture& server) {
    for (const auto& line : server.Lines()) {
      // Searching backwards from position 0 can match only at the start of the line, so this is a
      // prefix test.
      if (line.rfind("tunnel", 0) == 0) return line;
    }
    return {};
  }

  EventLog log_;
  SimulatedStack stack_;
  // Holds references to stack_ and log_, which must therefore be declared before it and are
  // destroyed after it.
  LoggingStack logging_{stack_, log_};
  RecordingView view_;
  TSessionOptions options_;
};

// One row of ConnectPaths: what the server is told to do, what the user typed, and the state and
// texts expected afterwards. Both line lists are compared whole, so an extra, missing or reordered
// line fails the row.
struct ConnectCase {
  const char* name;
  ServerScript script;
  std::string user = "alice";
  std::string password = "secret";
  std::int32_t receiveTimeout = 5;
  TSessionState end = ssIdle;
  Lines serverLines;  // "{signin}" stands for the sign-in line
  Lines bar1;         // the whole history of StatusBar1, "{signin}" as above
};

// Starts from the default script, so a row spells out only where its server differs. The parameter
// is a plain function pointer, which means the lambdas passed in cannot capture anything.
ServerScript With(void (*change)(ServerScript&)) {
  ServerScript s;
  change(s);
  return s;
}

const std::string kReply = "+OK 127.0.0.2 127.0.0.1 2001:db8::1 2001:db8::2";

// The rows are positional, in the order of ConnectCase's fields. serverLines holds only what the
// client sent, while bar1 mixes sent lines with replies and local errors in the order they were
// shown. In "NeverGreets", for example, the server gets just "quit", but the user sees an error
// before it and another after it.
std::vector<ConnectCase> ConnectCases() {
  return {
      {"SignedIn",
       {},
       "alice",
       "secret",
       5,
       ssTunnelUp,
       {"{signin}"},
       {"+OK c0ffee", "{signin}", kReply}},
      {"GreetingRefused",
       With([](ServerScript& s) { s.greeting = "-ERR busy"; }),
       "alice",
       "secret",
       5,
       ssIdle,
       {"quit"},
       {"-ERR busy", "quit", "+OK bye"}},
      {"GreetingWithoutChallenge",
       With([](ServerScript& s) { s.greeting = "+OK", s.challenge = ""; }),
       "alice",
       "secret",
       5,
       ssTunnelUp,
       {"{signin}"},
       {"+OK", "{signin}", kReply}},
      {"ChallengeAmongBlanks",
       With([](ServerScript& s) { s.greeting = "+OK  abc  def", s.challenge = "abc"; }),
       "alice",
       "secret",
       5,
       ssTunnelUp,
       {"{signin}"},
       {"+OK  abc  def", "{signin}", kReply}},
      {"GreetingWordMustBeWhole",
       With([](ServerScript& s) { s.greeting = "+OKAY c0ffee"; }),
       "alice",
       "secret",
       5,
       ssIdle,
       {"quit"},
       {"+OKAY c0ffee", "quit", "+OK bye"}},
      {"WrongPassword",
       {},
       "alice",
       "guess",
       5,
       ssIdle,
       {"{signin}", "quit"},
       {"+OK c0ffee", "{signin}", "-ERR access denied", "quit", "+OK bye"}},
      {"EmptyUsername",
       With([](ServerScript& s) {
         // Replaces the script's users with a single entry whose name is empty. The row signs in
         // with the same pair, so an empty name has to be sent and accepted, not refused on the
         // client's side.
         s.users = {{"", "pw"}};
       }),
       "",
       "pw",
       5,
       ssTunnelUp,
       {"{signin}"},
       {"+OK c0ffee", "{signin}", kReply}},
      {"UsernameWithBlanks",
       With([](ServerScript& s) {
         // The two blanks in the middle must reach the server unchanged: a name split or squeezed
         // at the blanks would not match this entry.
         s.users = {{"bob  smith", "pw"}};
       }),
       "bob  smith",
       "pw",
       5,
       ssTunnelUp,
       {"{signin}"},
       {"+OK c0ffee", "{signin}", kReply}},
      // Empty words convert to unspecified addresses, which no tunnel is built from.
      {"SignInWithoutAddresses",
       With([](ServerScript& s) { s.signInReply = "+OK"; }),
       "alice",
       "secret",
       5,
       ssIdle,
       {"{signin}", "quit"},
       {"+OK c0ffee", "{signin}", "+OK", "-ERR tunnel addresses refused.", "quit", "+OK bye"}},
      {"GreetingEndedByLineFeedOnly",
       With([](ServerScript& s) { s.lineEnd = "\n"; }),
       "alice",
       "secret",
       1,
       ssIdle,
       {"quit"},
       {"-ERR read failed.", "quit", "+OK bye"}},
      // The time-out stays pending, so the goodbye's write reports it although "quit" left.
      {"NeverGreets",
       With([](ServerScript& s) { s.greet = false, s.silentAfterGreeting = true; }),
       "alice",
       "secret",
       1,
       ssIdle,
       {"quit"},
       {"-ERR end of file on socket.", "quit", "-ERR write failed."}},
      {"HangsUpAfterGreeting",
       With([](ServerScript& s) { s.closeAfterSignIn = true; }),
       "alice",
       "guess",
       5,
       ssIdle,
       {"{signin}"},
       {"+OK c0ffee", "{signin}", "-ERR access denied", "quit", "-ERR end of file on socket."}},
  };
}

// Each row gets its own server, a blank view and a new controller, while the stack and the log are
// shared by all rows. The controller is declared after the server and so is destroyed before it.
TEST_F(SessionTest, ConnectPaths) {
  for (const ConnectCase& c : ConnectCases()) {
    SCOPED_TRACE(c.name);
    TunnelServerFixture server(c.script, &log_);
    // Empties the status histories, which are compared whole further down.
    view_ = RecordingView();
    options_.receiveTimeout = c.receiveTimeout;
    TSessionController controller(view_, options_);
    controller.FormCreate();
    // Comes after FormCreate because that call puts the loaded settings into the view's fields and
    // would replace what the row typed.
    view_.Set(server.Target(), c.user, c.password);
    controller.ConnectButtonClick();

    EXPECT_EQ(controller.SessionState(), c.end);
    ExpectSteady(controller);
    if (c.end == ssIdle) {
      // With closeAfterSignIn the server itself hangs up, so seeing the connection closed would
      // prove nothing about the controller.
      if (!c.script.closeAfterSignIn) {
        EXPECT_TRUE(server.WaitClosed(1)) << "connection left open";
      }
      EXPECT_EQ(controller.Tunnel(), nullptr);
      EXPECT_EQ(view_.bar2, "Inactive");
    }
    // The sign-in line depends on the random generator, so no row can hold it as fixed text. The
    // line the server received is put in place of "{signin}" instead. For the server's list that
    // checks only position and number; for StatusBar1 it also proves that the user was shown
    // exactly what was sent. Whether the content is right is left to LastSignInValid.
    const std::string signIn = SignInLineSeen(server);
    auto expand = [&](Lines lines) {
      for (auto& line : lines) {
        if (line == "{signin}") line = signIn;
      }
      return lines;
    };
    EXPECT_EQ(server.Lines(), expand(c.serverLines));
    EXPECT_EQ(view_.bar1History, expand(c.bar1));
    if (c.end == ssTunnelUp) {
      EXPECT_TRUE(server.LastSignInValid()) << signIn;
    }
    // Takes down a tunnel that is still up while this row's server can answer, so the next row
    // finds the shared stack without its interface.
    controller.FormClose();
  }
}

TEST_F(SessionTest, ConnectRefusedSendsNothing) {
  std::uint16_t port;
  {
    // The inner scope destroys the fixture, which gives up its port. The number stays known but
    // nobody listens on it, so the connect is refused at once and no time-out has to run.
    TunnelServerFixture gone;  // a port that was just free
    port = gone.Port();
  }
  TSessionController controller(view_, options_);
  controller.FormCreate();
  view_.Set("127.0.0.1:" + std::to_string(port), "alice", "secret");
  controller.ConnectButtonClick();
  EXPECT_EQ(controller.SessionState(), ssIdle);
  // The history is this one text: with no connection made, no "quit" is shown either.
  EXPECT_EQ(view_.bar1History, Lines{"-ERR connect failed."});
  // The extra parentheses keep the macro from taking the comma inside the braces as the start of
  // another argument.
  EXPECT_EQ(view_.bar2History, (Lines{"connecting...", "Inactive"}));
  EXPECT_EQ(saveCalls, 1) << "the fields are saved before the attempt";
  ExpectSteady(controller);
}

TEST_F(SessionTest, EmptyServerFailsAfterSavingTheFields) {
  view_.Set("", "alice", "secret");
  TSessionController controller(view_, options_);
  // An empty server name is not screened out early. The click saves the fields, tries to connect
  // and ends with the same text as a refused port.
  controller.ConnectButtonClick();
  EXPECT_EQ(view_.bar1, "-ERR connect failed.");
  EXPECT_EQ(view_.bar2, "Inactive");
  EXPECT_EQ(saveCalls, 1);
  EXPECT_EQ(savedFields.username, "alice");
  EXPECT_EQ(savedFields.password, "secret");
}

// A user name longer than 208 bytes pushes " host" off the 255-byte line.
TEST_F(SessionTest, LongUsernameCutsTheLine) {
  // The line is "tunnel " (7), the name, a blank (1), 34 more characters and " host" (5). With 208
  // bytes that is exactly 255 and fits. With 209 it would be 256, so the last letter of "host" is
  // lost and the sign-in is refused. With 240 only 7 of the 34 characters are left.
  struct Case {
    std::size_t length;
    TSessionState end;
  } cases[] = {{208, ssTunnelUp}, {209, ssIdle}, {240, ssIdle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string user(c.length, 'u');
    ServerScript script;
    // The long name is a known user with the right password, so a refusal can come only from the
    // cut line.
    script.users = {{user, "pw"}};
    TunnelServerFixture server(script);
    view_ = RecordingView();
    view_.Set(server.Target(), user, "pw");
    TSessionController controller(view_, options_);
    controller.ConnectButtonClick();
    EXPECT_EQ(controller.SessionState(), c.end);
    const std::string line = SignInLineSeen(server);
    // Even the longest name ends at byte 247 with its blank at 248, so the cut falls behind it and
    // the name is sent whole in all three cases.
    EXPECT_EQ(line.rfind("tunnel " + user + " ", 0), 0u);
    EXPECT_EQ(line.size(), std::min<std::size_t>(255, 7 + c.length + 1 + 34 + 5));
    controller.FormClose();
  }
}

// Follows one controller through connect, one keep-alive and disconnect. The status callback notes
// the state at the moment a text is shown, which the final state alone could not reveal.
TEST_F(SessionTest, WholeSession) {
  TunnelServerFixture server({}, &log_);
  TSessionController controller(view_, options_);
  std::vector<std::pair<std::string, TSessionState>> seen;
  view_.onStatus = [&](TStatusBar bar, const ShortString& text) {
    // Takes the StatusBar2 texts, plus "quit" from StatusBar1 because it marks the moment of the
    // goodbye. The other protocol lines are left out, so the keep-alive adds nothing to the list.
    if (bar == TStatusBar::StatusBar2 || text == "quit") {
      seen.emplace_back(text.str(), controller.SessionState());
    }
    if (text == "connecting...") {
      EXPECT_FALSE(view_.enabled);
    }
  };
  controller.FormCreate();
  EXPECT_EQ(controller.SessionState(), ssIdle);
  EXPECT_TRUE(view_.bar1History.empty());
  EXPECT_TRUE(view_.bar2History.empty());
  view_.Set(server.Target(), "alice", "secret");

  controller.ConnectButtonClick();
  ASSERT_EQ(controller.SessionState(), ssTunnelUp);
  ExpectSteady(controller);
  EXPECT_EQ(view_.bar2, "Tunnel: 2001:DB8::1 2001:DB8::2");
  ASSERT_NE(controller.Tunnel(), nullptr);
  // Kept now because Tunnel() is null after the disconnect, when the id is needed to show that the
  // interface is gone.
  const std::int32_t iface = controller.Tunnel()->InterfaceId;
  auto made = stack_.Interface(iface);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->name, "Tunnel.127.0.0.1");
  EXPECT_TRUE(made->up);
  EXPECT_EQ(stack_.Routes().size(), 1u);

  controller.Timer1Timer();
  EXPECT_EQ(controller.SessionState(), ssTunnelUp);
  // Builds a list from the last two entries. The connect has already added three (greeting,
  // sign-in, reply), so stepping back two from the end stays inside the history.
  EXPECT_EQ((Lines{view_.bar1History.end() - 2, view_.bar1History.end()}), (Lines{"PING", "+OK"}));
  ExpectSteady(controller);

  // The same button ends the session when the tunnel is up.
  controller.ConnectButtonClick();
  EXPECT_EQ(controller.SessionState(), ssIdle);
  ExpectSteady(controller);
  EXPECT_EQ(controller.Tunnel(), nullptr);
  EXPECT_FALSE(stack_.Interface(iface).has_value());
  EXPECT_TRUE(stack_.Routes().empty());
  EXPECT_TRUE(server.WaitClosed(1));
  EXPECT_EQ(server.Lines().size(), 3u);
  EXPECT_EQ(server.Lines()[1], "PING");
  EXPECT_EQ(server.Lines()[2], "quit");
  EXPECT_EQ(view_.bar1, "+OK bye");

  // The route and the interface are gone before the server hears "quit".
  const int quit = log_.IndexOf("server:quit");
  ASSERT_GE(quit, 0);
  EXPECT_LT(log_.IndexOf("stack:IPv6DelRoute"), quit);
  EXPECT_LT(log_.IndexOf("stack:down"), quit);
  EXPECT_LT(log_.IndexOf("stack:RemoveInterface"), quit);
  // A negative index would pass the less-than check above as well, so this one demands that the
  // removal was really logged.
  EXPECT_GE(log_.IndexOf("stack:RemoveInterface"), 0);

  // The pairs fix when the state changes relative to the text. The tunnel's addresses are shown
  // while the state is still ssConnected, and "Disconnecting" while it is still ssTunnelUp;
  // "connecting...", "quit" and "Inactive" appear after the change. Moving a state assignment
  // across its status text breaks this list.
  const std::vector<std::pair<std::string, TSessionState>> states = {
      {"connecting...", ssConnecting},
      {"Tunnel: 2001:DB8::1 2001:DB8::2", ssConnected},
      {"Disconnecting", ssTunnelUp},
      {"quit", ssDisconnecting},
      {"Inactive", ssIdle}};
  EXPECT_EQ(seen, states);
}

// A keep-alive reply counts only if its first word is exactly "+OK", in capitals. Text after that
// word is allowed, but "+OKAY" and "+ok" end the session just as "-ERR" does.
TEST_F(SessionTest, KeepAliveReplies) {
  struct Case {
    const char* reply;
    TSessionState end;
  } cases[] = {{"+OK", ssTunnelUp},
               {"+OK still here", ssTunnelUp},
               {"+OKAY", ssIdle},
               {"-ERR who are you", ssIdle},
               {"+ok", ssIdle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ServerScript script;
    script.pingReply = c.reply;
    TunnelServerFixture server(script);
    view_ = RecordingView();
    view_.Set(server.Target(), "alice", "secret");
    TSessionController controller(view_, options_);
    controller.ConnectButtonClick();
    ASSERT_EQ(controller.SessionState(), ssTunnelUp);
    controller.Timer1Timer();
    EXPECT_EQ(controller.SessionState(), c.end);
    ExpectSteady(controller);
    if (c.end == ssIdle) {
      EXPECT_EQ(server.Lines().back(), "quit");
      // One is the count with no tunnel present, since the simulated stack has an interface of its
      // own. The message is printed only when the check fails.
      EXPECT_EQ(stack_.InterfaceCount(), 1u) << "the tunnel interface is left behind";
    }
    controller.FormClose();
  }
}

TEST_F(SessionTest, ServerGoneWhileTunnelUp) {
  TunnelServerFixture server({}, &log_);
  view_.Set(server.Target(), "alice", "secret");
  TSessionController controller(view_, options_);
  controller.ConnectButtonClick();
  ASSERT_EQ(controller.SessionState(), ssTunnelUp);
  // The controller is not told of the hang-up. It finds out at the next timer tick, when "PING" is
  // written and reading the reply meets the end of the connection.
  server.HangUp();
  controller.Timer1Timer();
  EXPECT_EQ(controller.SessionState(), ssIdle);
  ExpectSteady(controller);
  const auto& h = view_.bar1History;
  // Looks at the entry right after "PING" and not at the last one, which leaves open what the
  // goodbye adds on a connection that is already gone.
  auto ping = std::find(h.begin(), h.end(), "PING");
  ASSERT_NE(ping, h.end());
  ASSERT_NE(ping + 1, h.end());
  EXPECT_EQ(*(ping + 1), "-ERR end of file on socket.");
  EXPECT_EQ(view_.bar2, "Inactive");
  EXPECT_EQ(controller.Tunnel(), nullptr);
  EXPECT_EQ(stack_.InterfaceCount(), 1u);
}

TEST_F(SessionTest, ClosingTheWindow) {
  {
    SCOPED_TRACE("idle");
    TunnelServerFixture server;
    TSessionController controller(view_, options_);
    controller.FormCreate();
    controller.FormClose();
    EXPECT_EQ(controller.SessionState(), ssIdle);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_TRUE(view_.bar1History.empty()) << "nothing was sent";
    // With no tunnel up, closing must not touch the stack at all, not even to clean up.
    EXPECT_EQ(stack_.Calls().size(), 0u);
  }
  {
    SCOPED_TRACE("tunnel up");
    TunnelServerFixture server({}, &log_);
    view_ = RecordingView();
    view_.Set(server.Target(), "alice", "secret");
    TSessionController controller(view_, options_);
    controller.ConnectButtonClick();
    ASSERT_EQ(controller.SessionState(), ssTunnelUp);
    controller.FormClose();
    EXPECT_EQ(controller.SessionState(), ssIdle);
    EXPECT_EQ(server.Lines().back(), "quit");
    EXPECT_TRUE(server.WaitClosed(1));
    EXPECT_EQ(stack_.InterfaceCount(), 1u);
    EXPECT_TRUE(stack_.Routes().empty());
    // Closing the window keeps the same order as the button: local tear-down first, goodbye
    // second. The idle block logged nothing, so both indexes belong to this session.
    EXPECT_LT(log_.IndexOf("stack:RemoveInterface"), log_.IndexOf("server:quit"));
  }
}

// A controller destroyed with the tunnel up leaves no interface and no open connection.
TEST_F(SessionTest, DestroyedWhileUpLeavesNothing) {
  TunnelServerFixture server;
  view_.Set(server.Target(), "alice", "secret");
  {
    TSessionController controller(view_, options_);
    controller.ConnectButtonClick();
    // The scope ends here without FormClose, so the destructor alone has to take the tunnel down.
    // The server lives outside the scope and can still see the connection close.
    ASSERT_EQ(controller.SessionState(), ssTunnelUp);
  }
  EXPECT_EQ(stack_.InterfaceCount(), 1u);
  EXPECT_TRUE(server.WaitClosed(1));
}

TEST_F(SessionTest, FreshAttemptAfterFailure) {
  ServerScript busy;
  busy.greeting = "-ERR busy";
  TunnelServerFixture server(busy);
  view_.Set(server.Target(), "alice", "secret");
  TSessionController controller(view_, options_);
  controller.ConnectButtonClick();
  EXPECT_EQ(controller.SessionState(), ssIdle);
  ExpectSteady(controller);
  // The first connection has to be over before the script is swapped, so that the new script
  // serves only the second attempt.
  ASSERT_TRUE(server.WaitClosed(1));
  server.SetScript({});
  controller.ConnectButtonClick();
  EXPECT_EQ(controller.SessionState(), ssTunnelUp);
  EXPECT_EQ(server.Connections(), 2);
  controller.FormClose();
}

// The mended fault: a tunnel whose construction failed in the stack is not a tunnel.
TEST_F(SessionTest, TunnelSetupFailureTearsDown) {
  // The interface has already been added when this call fails, so there is something half built to
  // remove. The server has accepted the sign-in by then and must still get its "quit".
  stack_.Script(StackOp::SetV4Tunnel, -1);
  TunnelServerFixture server({}, &log_);
  view_.Set(server.Target(), "alice", "secret");
  TSessionController controller(view_, options_);
  controller.ConnectButtonClick();
  EXPECT_EQ(controller.SessionState(), ssIdle);
  ExpectSteady(controller);
  EXPECT_EQ(controller.Tunnel(), nullptr);
  const Lines& h = view_.bar1History;
  // Guards the step back of four entries below; an assertion that merely went on would read before
  // the start of the history.
  ASSERT_GE(h.size(), 4u);
  EXPECT_EQ((Lines{h.end() - 4, h.end()}),
            (Lines{kReply, "-ERR tunnel setup failed.", "quit", "+OK bye"}));
  // Searches the whole history, since a tunnel text shown for a moment and then replaced would be
  // wrong too.
  for (const auto& text : view_.bar2History)
    EXPECT_EQ(text.rfind("Tunnel: ", 0), std::string::npos);
  EXPECT_EQ(stack_.InterfaceCount(), 1u) << "what was made is removed again";
  EXPECT_LT(log_.IndexOf("stack:RemoveInterface"), log_.IndexOf("server:quit"));
}

TEST_F(SessionTest, FailingBackendNeverShowsATunnel) {
  SelectStack(nullptr);  // the backend whose every call fails
  TunnelServerFixture server;
  view_.Set(server.Target(), "alice", "secret");
  TSessionController controller(view_, options_);
  controller.ConnectButtonClick();
  EXPECT_EQ(controller.SessionState(), ssIdle);
  EXPECT_NE(
      std::find(view_.bar1History.begin(), view_.bar1History.end(), "-ERR tunnel setup failed."),
      view_.bar1History.end());
  EXPECT_EQ(server.Lines().back(), "quit");
}

// Every click re-seeds the sign-in generator, whatever the state.
TEST_F(SessionTest, ClickReseedsTheGenerator) {
  // Static, so the lambda can count without capturing. It is set to zero separately because a
  // static keeps its value if the test is run again in one process.
  static int seeds = 0;
  seeds = 0;
  options_.clickSeed = [] {
    ++seeds;
    return 3723004u;
  };
  TunnelServerFixture server;
  view_.Set(server.Target(), "alice", "secret");
  TSessionController controller(view_, options_);
  controller.ConnectButtonClick();
  ASSERT_EQ(controller.SessionState(), ssTunnelUp);
  TRandomGen expected;
  expected.Seed(3723004u);
  const std::string line = SignInLineSeen(server);
  // "tunnel alice " is 13 characters long, so the two at offset 13 are the first after the name's
  // blank. They must be the hex form of the first byte from a generator seeded with the same
  // number.
  EXPECT_EQ(line.substr(13, 2), Hex2(expected.NextByte()).str()) << line;
  controller.ConnectButtonClick();
  // One seed for the connecting click and one for the disconnecting click, although the second
  // signs in to nothing.
  EXPECT_EQ(seeds, 2);
}

// A click that arrives while the connect procedure runs does nothing.
TEST_F(SessionTest, ClickInsideAHandlerDoesNothing) {
  TunnelServerFixture server;
  view_.Set(server.Target(), "alice", "secret");
  TSessionController controller(view_, options_);
  int nested = 0;
  // Clicks again from inside the status callback, while the outer click is still connecting. If
  // the inner click acted, it could start a second connection or tear down the first, which the
  // state and the connection count below would show.
  view_.onStatus = [&](TStatusBar, const ShortString&) {
    if (controller.SessionState() == ssConnecting || controller.SessionState() == ssConnected) {
      ++nested;
      controller.ConnectButtonClick();
    }
  };
  controller.ConnectButtonClick();
  // nested is declared after the controller and is destroyed before it, so the callback is dropped
  // before later status texts could reach it.
  view_.onStatus = nullptr;
  // Without this the test would also pass if no text had ever arrived in those two states.
  EXPECT_GT(nested, 0);
  EXPECT_EQ(controller.SessionState(), ssTunnelUp);
  EXPECT_EQ(server.Connections(), 1);
  controller.FormClose();
}

SettingsFields loadedBeforeFailure;
// Imitates a load that stops halfway: the first field is filled before the error is thrown.
void FailingLoad(SettingsFields& fields) {
  fields.tunnelServer = "tunnel.example";
  throw SettingsError("Invalid data type for 'username'");
}
void FailingSave(const SettingsFields&) {
  throw SettingsError("Failed to set data for 'tunnel-server'");
}

TEST_F(SessionTest, SettingsErrors) {
  {
    SCOPED_TRACE("load");
    options_.loadSettings = FailingLoad;
    TSessionController controller(view_, options_);
    EXPECT_THROW(controller.FormCreate(), SettingsError);
    // FormCreate passes the error on, yet what was read before it still reaches the view.
    EXPECT_EQ(view_.fields[0], "tunnel.example");
    EXPECT_EQ(view_.fields[1], "");
    EXPECT_EQ(controller.SessionState(), ssIdle);
  }
  {
    SCOPED_TRACE("save");
    TunnelServerFixture server;
    options_.loadSettings = NoLoad;
    options_.saveSettings = FailingSave;
    view_ = RecordingView();
    view_.Set(server.Target(), "alice", "secret");
    TSessionController controller(view_, options_);
    // Caught by hand and not with EXPECT_THROW, so that the message can be compared as well.
    try {
      controller.ConnectButtonClick();
      ADD_FAILURE() << "no error";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), "Failed to set data for 'tunnel-server'");
    }
    EXPECT_EQ(controller.SessionState(), ssIdle);
    // The save comes before "connecting..." is shown, so a failing save leaves the status
    // untouched and no connection is tried.
    EXPECT_TRUE(view_.bar2History.empty());
    EXPECT_EQ(server.Connections(), 0);
  }
}

}  // namespace
}  // namespace v6tunnel::testing
