// The UDP transport from the client's side: reading the offer and the token, the choice the
// "transport" setting makes, and whole sign-ins against the scripted server on 127.0.0.1 that
// offers UDP, offers nothing or sends malformed words.
#include "client/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/session_support.h"

namespace v6tunnel::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr char kToken[] = "0123456789abcDEF";
const std::uint8_t kTokenBytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// Words 2 to 5 of the sign-in reply as the scripted server sends them.
const std::string kOwnAddresses = "127.0.0.1 127.0.0.1 2001:db8::1 2001:db8::2";
const std::string kNatAddresses = "192.0.2.7 127.0.0.1 2001:db8::1 2001:db8::2";

TEST(TransportReading, OfferAfterTheChallenge) {
  struct Case {
    const char* greeting;
    std::uint16_t port;
  } cases[] = {
      {"+OK c0ffee udp=20200", 20200},
      {"+OK c0ffee", 0},
      {"+OK", 0},
      {"+OK udp=20200", 0},  // the challenge itself
      {"+OK c0ffee  more words   udp=1", 1},
      {"+OK c0ffee udp=65535", 65535},
      {"+OK c0ffee udp=65536", 0},
      {"+OK c0ffee udp=0", 0},
      {"+OK c0ffee udp=", 0},
      {"+OK c0ffee udp=20a00", 0},
      {"+OK c0ffee udp=-1", 0},
      {"+OK c0ffee udp=+20", 0},
      {"+OK c0ffee udp=020200", 0},
      {"+OK c0ffee UDP=20200", 0},
      {"+OK c0ffee xudp=20200", 0},
      {"+OK c0ffee udp=99999 udp=7", 7},  // a malformed word is skipped
      {"+OK c0ffee udp=5 udp=7", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UdpOfferOf(ShortString(c.greeting)), c.port) << c.greeting;
  }
}

TEST(TransportReading, TokenAfterTheFifthWord) {
  const std::string reply = "+OK " + kOwnAddresses;
  struct Case {
    std::string reply;
    bool found;
  } cases[] = {
      {reply + " token=" + kToken, true},
      {reply + " other token=" + kToken + " token=0000000000000000", true},
      {reply + " token=0123456789ABCDEF", true},
      {reply, false},
      {reply + " token=0123456789abcde", false},    // 15 digits
      {reply + " token=0123456789abcdef0", false},  // 17 digits
      {reply + " token=0123456789abcdeg", false},   // not hexadecimal
      {reply + " token= 0123456789abcdef", false},  // the digits are another word
      {reply + " TOKEN=0123456789abcdef", false},
      {"+OK 127.0.0.1 127.0.0.3 2001:db8::1 token=0123456789abcdef", false},  // word 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::uint8_t token[8] = {};
    ASSERT_EQ(UdpTokenOf(ShortString(c.reply), token), c.found);
    if (c.found) {
      EXPECT_EQ(std::memcmp(token, kTokenBytes, 8), 0);
    } else {
      EXPECT_EQ(std::count(token, token + 8, 0), 8) << "left alone";
    }
  }
}

TEST(TransportReading, TokenIsHiddenWhereRepliesAreShown) {
  struct Case {
    std::string reply, shown;
  } cases[] = {
      {"+OK " + kOwnAddresses + " token=" + kToken, "+OK " + kOwnAddresses + " token=(hidden)"},
      {"+OK  a b  c d  token=x  e", "+OK  a b  c d  token=(hidden)  e"},
      {"+OK " + kOwnAddresses, "+OK " + kOwnAddresses},
      {"+OK token=1 b c d", "+OK token=1 b c d"},  // only after the fifth word
      {"-ERR sign-in refused.", "-ERR sign-in refused."},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithTokenHidden(ShortString(c.reply)).str(), c.shown);
  }
}

TEST(TransportChoice, SettingOfferTokenAndNat) {
  using S = TTransportSetting;
  struct Case {
    const char* setting;
    S parsed;
    bool known;
  } settings[] = {
      {"", S::tsAuto, true},        {"auto", S::tsAuto, true},  {" AUTO ", S::tsAuto, true},
      {"6in4", S::ts6in4, true},    {"6IN4", S::ts6in4, true},  {"udp", S::tsUdp, true},
      {"Udp\t", S::tsUdp, true},    {"fast", S::tsAuto, false}, {"udp6", S::tsAuto, false},
      {"6 in 4", S::tsAuto, false},
  };
  for (const Case& c : settings) {
    const TTransportSettingRead read = ParseTransportSetting(c.setting);
    EXPECT_EQ(read.setting, c.parsed) << c.setting;
    EXPECT_EQ(read.known, c.known) << c.setting;
  }

  struct Choice {
    S setting;
    std::uint16_t port;
    bool token, nat, udp;
  } choices[] = {
      {S::tsAuto, 20200, true, true, true},  {S::tsAuto, 20200, true, false, false},
      {S::tsAuto, 0, false, true, false},    {S::tsAuto, 20200, false, true, false},
      {S::tsUdp, 20200, true, false, true},  {S::tsUdp, 20200, true, true, true},
      {S::tsUdp, 0, false, false, false},    {S::tsUdp, 20200, false, false, false},
      {S::ts6in4, 20200, true, true, false}, {S::ts6in4, 0, false, true, false},
  };
  for (const Choice& c : choices) {
    const TTransportChoice got = ChooseTransport(c.setting, c.port, c.token, c.nat);
    EXPECT_EQ(got.udp, c.udp) << TransportSettingName(c.setting) << " port " << c.port << " token "
                              << c.token << " nat " << c.nat << ": " << got.why;
    EXPECT_FALSE(got.why.empty());
  }
  EXPECT_NE(ChooseTransport(S::tsUdp, 0, false, false).why.find("offered no UDP"),
            std::string::npos);
}

class TransportSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SelectStack(&logging_);
    options_.sendTimeout = 5;
    options_.receiveTimeout = 5;
    options_.loadSettings = [](SettingsFields&) {};
    options_.saveSettings = [](const SettingsFields&) {};
    options_.transportSetting = [this] { return setting_; };
  }
  void TearDown() override { SelectStack(nullptr); }

  // A server that offers UDP and sees the client behind a NAT.
  static ServerScript Offering() {
    ServerScript s;
    s.greeting = "+OK c0ffee udp=20200";
    s.addresses = kNatAddresses + " token=" + kToken;
    return s;
  }
  // A new controller, the fields filled for `server`, Connect clicked.
  std::unique_ptr<TSessionController> Connect(const TunnelServerFixture& server) {
    return ConnectTo(view_, options_, server);
  }
  static bool Holds(const Lines& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  EventLog log_;
  SimulatedStack stack_;
  LoggingStack logging_{stack_, log_};
  RecordingView view_;
  TSessionOptions options_;
  std::string setting_;
};

TEST_F(TransportSessionTest, OfferTokenSettingAndNatChooseTheTunnel) {
  const std::string token = std::string(" token=") + kToken;
  struct Case {
    const char* name;
    std::string greeting, setting, reply;
    bool udp;
    const char* cause;  // part of the session log's transport line
  } cases[] = {
      {"NatAuto", "+OK c0ffee udp=20200", "", kNatAddresses + token, true, "a NAT is between"},
      {"NoNatAuto", "+OK c0ffee udp=20200", "auto", kOwnAddresses + token, false, "no NAT"},
      {"NoNatUdp", "+OK c0ffee udp=20200", "udp", kOwnAddresses + token, true, "transport=udp"},
      {"NatSixIn4", "+OK c0ffee udp=20200", "6in4", kNatAddresses + token, false, "transport=6in4"},
      {"NoOfferUdp", "+OK c0ffee", "udp", kNatAddresses + token, false, "offered no UDP"},
      {"NoTokenNat", "+OK c0ffee udp=20200", "", kNatAddresses, false, "no valid token"},
      {"BadPortNat", "+OK c0ffee udp=70000", "", kNatAddresses + token, false, "offered no UDP"},
      {"BadTokenNat", "+OK c0ffee udp=20200", "", kNatAddresses + " token=12345", false,
       "no valid token"},
      {"UnknownSettingIsAuto", "+OK c0ffee udp=20200", "fast", kNatAddresses + token, true,
       "a NAT is between"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerScript script;
    script.greeting = c.greeting;
    script.addresses = c.reply;
    TunnelServerFixture server(script, &log_);
    setting_ = c.setting;
    view_ = RecordingView();
    log_.Clear();
    TSessionController controller(view_, options_);
    controller.FormCreate();
    view_.Set(server.Target(), "alice", "secret");
    controller.ConnectButtonClick();
    ASSERT_EQ(controller.SessionState(), ssTunnelUp);

    const Lines causes = Causes(controller);
    EXPECT_TRUE(Holds(causes, c.cause)) << ::testing::PrintToString(causes);
    EXPECT_EQ(Holds(causes, "unknown transport setting \"fast\""), c.setting == "fast");
    EXPECT_EQ(controller.OverUdp(), c.udp);
    const auto made = stack_.Interface(controller.Tunnel()->InterfaceId);
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->udp.has_value(), c.udp);
    // The far end is the server's IPv4 tunnel end, whatever the reply says of the near one.
    EXPECT_EQ(made->remoteV4, TextToIPv4(ShortString("127.0.0.1")));
    if (c.udp) {
      const std::uint8_t* port = reinterpret_cast<const std::uint8_t*>(&made->udp->remotePort);
      EXPECT_EQ(port[0] << 8 | port[1], 20200) << "network order";
      EXPECT_EQ(made->udp->localPort, 0);
      EXPECT_EQ(std::memcmp(made->udp->token, kTokenBytes, 8), 0);
      EXPECT_EQ(controller.UdpPort(), 20200);
      EXPECT_TRUE(Holds(causes, "to 127.0.0.1 port 20200"));
      // The first keep-alive leaves with the tunnel, before any PING.
      EXPECT_EQ(made->keepAlives, 1);
      EXPECT_LT(log_.IndexOf("stack:udp"), log_.IndexOf("stack:AddInterface"));
    } else {
      EXPECT_EQ(controller.UdpPort(), 0);
      EXPECT_EQ(made->keepAlives, 0);
    }

    // Each PING brings a keep-alive with it on a UDP tunnel, and none on 6in4.
    log_.Clear();
    controller.Timer1Timer();
    controller.Timer1Timer();
    ASSERT_EQ(controller.SessionState(), ssTunnelUp);
    EXPECT_EQ(stack_.Interface(controller.Tunnel()->InterfaceId)->keepAlives, c.udp ? 3 : 0);
    const Lines events = log_.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "stack:keep-alive"), c.udp ? 2 : 0);
    if (c.udp) {
      EXPECT_LT(log_.IndexOf("stack:keep-alive"), log_.IndexOf("server:PING"));
    }

    // The token never shows: not in the status bar, not in the log.
    for (const std::string& shown : view_.bar1History)
      EXPECT_EQ(shown.find(kToken), std::string::npos) << shown;
    for (const TLogEntry& e : controller.Log().Entries())
      EXPECT_EQ(e.text.find(kToken), std::string::npos) << e.text;
    controller.FormClose();
    EXPECT_EQ(stack_.InterfaceCount(), 1u) << "tunnel removed";
  }
}

// A server that offers nothing sees exactly the dialogue of a client that knows no UDP, and
// the stack builds the same 6in4 tunnel, whatever the setting says.
TEST_F(TransportSessionTest, ServerOfferingNothingGetsThePlainDialogue) {
  Lines reference;
  for (const char* setting : {"6in4", "auto", "udp", "fast"}) {
    SCOPED_TRACE(setting);
    TunnelServerFixture server({}, &log_);
    setting_ = setting;
    view_ = RecordingView();
    log_.Clear();
    SimulatedStack fresh;  // numbers interfaces and routes from the start again
    LoggingStack logging(fresh, log_);
    SelectStack(&logging);
    TSessionController controller(view_, options_);
    controller.FormCreate();
    view_.Set(server.Target(), "alice", "secret");
    controller.ConnectButtonClick();
    ASSERT_EQ(controller.SessionState(), ssTunnelUp);
    EXPECT_FALSE(controller.OverUdp());
    EXPECT_FALSE(fresh.Interface(controller.Tunnel()->InterfaceId)->udp.has_value());
    controller.Timer1Timer();
    controller.FormClose();
    ASSERT_TRUE(server.WaitClosed(1));

    const Lines lines = server.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("tunnel alice ", 0), 0u);
    EXPECT_EQ(lines[1], "PING");
    EXPECT_EQ(lines[2], "quit");
    EXPECT_EQ(view_.bar1History,
              (Lines{"+OK c0ffee", lines[0], "+OK 127.0.0.2 127.0.0.1 2001:db8::1 2001:db8::2",
                     "PING", "+OK", "quit", "+OK bye"}));
    EXPECT_EQ(log_.IndexOf("stack:keep-alive"), -1);
    // The ten calls, in the same order and with the same arguments for every setting.
    const Lines calls = fresh.CallTexts();
    if (reference.empty()) reference = calls;
    EXPECT_EQ(calls, reference);
    SelectStack(&logging_);
  }
}

// A tunnel that could not be built leaves no UDP choice behind for the next one.
TEST_F(TransportSessionTest, FailedUdpTunnelLeavesTheNextOneSixIn4) {
  TunnelServerFixture server(Offering(), &log_);
  stack_.ScriptOnce(StackOp::AddInterface, -1);
  auto controller = Connect(server);
  ASSERT_EQ(controller->SessionState(), ssIdle);

  server.SetScript(ServerScript{});  // now a server that offers nothing
  controller->ConnectButtonClick();
  ASSERT_EQ(controller->SessionState(), ssTunnelUp);
  EXPECT_FALSE(stack_.Interface(controller->Tunnel()->InterfaceId)->udp.has_value());
  controller->FormClose();
}

// A keep-alive that fails is noted once; the PING alone decides whether the session goes on.
TEST_F(TransportSessionTest, FailingKeepAliveIsNotedOnceAndKeepsTheSession) {
  class NoKeepAlive : public LoggingStack {
   public:
    using LoggingStack::LoggingStack;
    std::int32_t SendKeepAlive(std::int32_t) override { return -101; }
  } stack(stack_, log_);
  stack.failureMeaning = "Network is unreachable";
  SelectStack(&stack);
  TunnelServerFixture server(Offering(), &log_);
  auto controller = Connect(server);
  ASSERT_EQ(controller->SessionState(), ssTunnelUp);
  ASSERT_TRUE(controller->OverUdp());
  controller->Timer1Timer();
  controller->Timer1Timer();
  EXPECT_EQ(controller->SessionState(), ssTunnelUp);
  const Lines causes = Causes(*controller);
  EXPECT_EQ(
      std::count(causes.begin(), causes.end(), "UDP keep-alive not sent: Network is unreachable"),
      1)
      << ::testing::PrintToString(causes);
  controller->FormClose();
  SelectStack(&logging_);
}

// An unreadable setting is auto, with the reason in the log; the session goes on.
TEST_F(TransportSessionTest, UnreadableSettingIsAuto) {
  options_.transportSetting = []() -> std::string {
    throw SettingsError("Invalid data type for 'transport'");
  };
  TunnelServerFixture server(Offering(), &log_);
  auto controller = Connect(server);
  ASSERT_EQ(controller->SessionState(), ssTunnelUp);
  EXPECT_TRUE(controller->OverUdp());
  EXPECT_TRUE(Holds(Causes(*controller), "Invalid data type for 'transport'"));
  controller->FormClose();
}

}  // namespace
}  // namespace v6tunnel::testing
