// TLS for the control channel: our client's session controller against the server on
// loopback, certificates made by a test authority; a relay between them that can strip the
// offer and keeps a capture of every byte.
#include <optional>
#include <regex>
#include <string>

#include "client/client_view.h"
#include "client/tunnel_client1.h"
#include "datapath/keyed_keepalive.h"
#include "datapath/packet.h"
#include "datapath/udp_roam.h"
#include "net/tls_certs_fixture.h"
#include "platform/sockets.h"
#include "server/relay_fixture.h"
#include "server/server_doubles.h"
#include "server/server_fixture.h"

namespace v6tunnel::testing {
namespace {

using View = SessionView;

// A quiet end that names the client's address, so that the hub can challenge a new endpoint.
class NamedMember final : public QuietMember {
 public:
  // Gives fd00::2, with all bytes between the first and the last zero, and reports that the
  // address is known.
  bool PeerV6(std::uint8_t out[16]) override {
    std::memset(out, 0, 16);
    out[0] = 0xfd;
    out[15] = 2;
    return true;
  }
};

// Adds to the base fixture an authority that the client is told to trust, servers that present a
// given certificate, and a real session controller as the client. With udp_ set before
// StartWith(), each session's tunnel end also joins the server's hub through a member kept in
// members_.
class ServerTlsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The authority works in dir_, which belongs to the base fixture, so the base is set up first
    // and taken down last.
    ca_ = std::make_unique<TestAuthority>(dir_, "trusted");
  }
  void TearDown() override {
    ca_.reset();
    ServerTest::TearDown();
    members_.clear();  // after the hub stopped
  }
  // Starts the server offering `certificate`.
  void StartWith(const TestCertificate& certificate) {
    std::string error;
    auto context = TTlsContext::ForServer(certificate.certificateFile, certificate.keyFile, error);
    ASSERT_TRUE(context) << error;
    // The context is captured by value, so prepare_ keeps it usable after this function has
    // returned.
    prepare_ = [this, context](TTunnelServer& server) {
      server.SetTls(context);
      // Without a join callback the server offers no UDP, so the greeting carries the TLS offer
      // alone.
      if (!udp_) return;
      // Each session's tunnel end joins the hub, as the Linux stacks' do.
      server.SetUdpJoin([this, &server](std::int32_t, const std::uint8_t* token) {
        // The hub gets a bare pointer while the vector owns the member. Each member sits behind a
        // unique_ptr, so it stays where it is when the vector grows.
        members_.push_back(std::make_unique<NamedMember>());
        return server.Hub().Join(token, members_.back().get());
      });
    };
    StartServer();
  }
  // The port (network order) the server's hub sends the session's datagrams to.
  std::uint16_t EndpointPort() {
    datapath::UdpHub::Endpoint e;
    // Gives 0 while there is no endpoint yet and also when there is not exactly one member, so it
    // can be polled. A test that starts several servers has to empty members_ between them.
    return members_.size() == 1 && members_[0]->LatestEndpoint(&e) ? e.port : 0;
  }
  // A controller as the window creates it, with the given settings.
  std::unique_ptr<TSessionController> Client(View& view, const std::string& server,
                                             std::string tls = "", std::string pin = "") {
    TSessionOptions o;
    // Settings are neither read nor written, and the seed is fixed, so a run does not depend on
    // the machine it is on.
    o.loadSettings = [](SettingsFields&) {};
    o.saveSettings = [](const SettingsFields&) {};
    o.clickSeed = [] { return 4242u; };
    o.transportSetting = [this] { return std::string(udp_ ? "udp" : ""); };
    // The texts are captured by value because the controller calls these functions long after the
    // parameters are gone.
    o.tlsSetting = [tls] { return tls; };
    o.tlsPin = [pin] { return pin; };
    o.tlsCaFile = ca_->file();
    // The controller works on the caller's view, so each test declares the view first; locals are
    // destroyed in reverse order and the view outlives its controller.
    auto c = std::make_unique<TSessionController>(view, o);
    c->FormCreate();
    view.fields[0] = ShortString(server);
    view.fields[1] = ShortString("alice");
    view.fields[2] = ShortString("secret");
    return c;
  }
  std::string Local() const { return "127.0.0.1:" + std::to_string(port_); }
  static std::string LogText(const TSessionController& c) {
    std::string text;
    for (const TLogEntry& e : c.Log().Entries()) text += e.text + "\n";
    return text;
  }

  std::unique_ptr<TestAuthority> ca_;
  bool udp_ = false;  // the server offers UDP and the client takes it
  std::vector<std::unique_ptr<NamedMember>> members_;
};

TEST_F(ServerTlsTest, SignsInPingsAndQuitsInsideTls) {
  StartWith(ca_->Issue("server", {"localhost", "127.0.0.1"}));
  // The certificate names both the address and localhost, since the name is checked against what
  // the user typed as server.
  for (const std::string& server : {Local(), "localhost:" + std::to_string(port_)}) {
    SCOPED_TRACE(server);
    View view;
    auto client = Client(view, server);
    client->ConnectButtonClick();
    // The state is read straight after the click: ConnectButtonClick() returns once the sign-in
    // has succeeded or failed.
    ASSERT_EQ(client->SessionState(), ssTunnelUp) << LogText(*client);
    EXPECT_TRUE(client->Protected());
    EXPECT_TRUE(view.Saw("starttls"));
    EXPECT_NE(LogText(*client).find("protected: TLSv1.3"), std::string::npos) << LogText(*client);
    // Runs a keep-alive by hand in place of the window's timer; the tunnel stays up only if the
    // exchange works inside TLS too.
    client->Timer1Timer();
    EXPECT_EQ(client->SessionState(), ssTunnelUp);
    client->ConnectButtonClick();  // Disconnect
    EXPECT_EQ(view.bar1.view(), "+OK bye");
    EXPECT_TRUE(WaitFor([&] { return server_->SessionCount() == 0; }));
  }
  // The server's own log has to agree that the session ran over TLS, apart from what the client
  // believes.
  bool overTls = false;
  for (const std::string& line : LogLines())
    if (line.find("alice signed in from 127.0.0.1") != std::string::npos &&
        line.find("over TLS") != std::string::npos)
      overTls = true;
  EXPECT_TRUE(overTls);
}

TEST_F(ServerTlsTest, AServerThatCannotProveItselfIsRefusedWithItsCause) {
  // The client is given only the file of ca_, so whatever this second authority signs has an
  // issuer it does not know.
  TestAuthority other(dir_, "other");
  const TestCertificate selfSigned = TestAuthority::SelfSigned(dir_, "self", {"127.0.0.1"});
  const TestCertificate good = ca_->Issue("good", {"127.0.0.1"});
  // Each certificate is wrong in the one respect its case names. The expired one has both ends of
  // its validity in the past, and the wrong pin goes with a certificate that would pass by itself,
  // so that only the pin can fail.
  struct Case {
    const char* what;
    TestCertificate certificate;
    std::string pin;
    const char* cause;
  } cases[] = {
      {"wrong name", ca_->Issue("name", {"tunnel.example"}), "", "wrong name"},
      {"expired", ca_->Issue("old", {"127.0.0.1"}, -7200, -3600), "", "certificate expired"},
      {"unknown issuer", other.Issue("stranger", {"127.0.0.1"}), "", "unknown issuer"},
      {"self-signed", selfSigned, "", "unknown issuer"},
      {"wrong pin", good, TlsPinText(selfSigned.pin), "pin mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartWith(c.certificate);
    View view;
    auto client = Client(view, Local(), "", c.pin);
    client->ConnectButtonClick();
    EXPECT_EQ(client->SessionState(), ssIdle);
    EXPECT_TRUE(view.Saw("-ERR TLS handshake failed.")) << LogText(*client);
    EXPECT_NE(LogText(*client).find(c.cause), std::string::npos) << LogText(*client);
    // No sign-in line may appear among the lines shown: the response to the challenge must not go
    // to a server that has not proved itself.
    for (const std::string& line : view.bar1History)
      EXPECT_NE(line.rfind("tunnel ", 0), 0u) << line;
    EXPECT_FALSE(view.Saw("quit")) << "nothing more goes over a failed handshake";
    EXPECT_EQ(server_->SignedInCount(), 0u);
    // Every case needs a server with another certificate, so this one stops before the next
    // starts.
    StopServer();
  }
}

TEST_F(ServerTlsTest, APinnedKeyStandsInForTheAuthority) {
  // Self-signed and made out to another name than the address dialled, this certificate would fail
  // both ordinary checks; only the pin can let it through.
  const TestCertificate selfSigned = TestAuthority::SelfSigned(dir_, "self", {"tunnel.example"});
  StartWith(selfSigned);
  View view;
  // Colons and upper case as fingerprints are often written; the name is not judged.
  std::string pin = TlsPinText(selfSigned.pin).substr(7);
  std::string spaced;
  // Puts a colon before every pair but the first: ab12cd becomes ab:12:cd, and the next loop makes
  // it AB:12:CD.
  for (std::size_t i = 0; i < pin.size(); i += 2) spaced += (i ? ":" : "") + pin.substr(i, 2);
  // The cast matters because toupper() is undefined for negative values, which a plain char can
  // hold.
  for (char& ch : spaced) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto client = Client(view, Local(), "", spaced);
  client->ConnectButtonClick();
  ASSERT_EQ(client->SessionState(), ssTunnelUp) << LogText(*client);
  EXPECT_NE(LogText(*client).find("the pinned key"), std::string::npos);
}

TEST_F(ServerTlsTest, AStrippedOfferIsRefusedWhenRequiredAndNotedUnderAuto) {
  StartWith(ca_->Issue("server", {"127.0.0.1"}));
  // The case with a pin leaves the tls setting empty: having a pin is enough to insist on TLS. Its
  // value does not matter, as no handshake takes place to compare it with.
  struct Case {
    std::string tls, pin;
    bool signsIn;
  } cases[] = {
      {"required", "", false},
      {"", TlsPinText(TTlsPin{}), false},  // a pin makes TLS required
      {"auto", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tls=" + c.tls + " pin=" + c.pin);
    // A fresh relay for each case, so its capture holds the bytes of that case only.
    Relay relay(port_, true);
    View view;
    auto client = Client(view, "127.0.0.1:" + std::to_string(relay.port()), c.tls, c.pin);
    client->ConnectButtonClick();
    const std::string log = LogText(*client);
    if (c.signsIn) {
      EXPECT_EQ(client->SessionState(), ssTunnelUp) << log;
      EXPECT_FALSE(client->Protected());
      EXPECT_NE(log.find("not protected: the server offered no TLS"), std::string::npos) << log;
      client->ConnectButtonClick();
    } else {
      EXPECT_EQ(client->SessionState(), ssIdle);
      EXPECT_TRUE(view.Saw("-ERR the server offers no TLS.")) << log;
      EXPECT_NE(log.find("removed the offer"), std::string::npos) << log;
      // The relay saw every byte, so this shows that the client stopped before it answered the
      // challenge, and did not merely report an error afterwards.
      EXPECT_EQ(relay.Capture().find("tunnel "), std::string::npos) << "no sign-in in clear";
    }
  }
}

TEST_F(ServerTlsTest, ACaptureHoldsNeitherTheResponseNorTheToken) {
  StartWith(ca_->Issue("server", {"127.0.0.1"}));
  Relay relay(port_, false);
  View view;
  auto client = Client(view, "127.0.0.1:" + std::to_string(relay.port()));
  client->ConnectButtonClick();
  ASSERT_EQ(client->SessionState(), ssTunnelUp) << LogText(*client);
  // The keep-alive and the quit are run so that their words would stand in the capture if they
  // went in clear.
  client->Timer1Timer();
  client->ConnectButtonClick();
  std::string response;
  for (const std::string& line : view.bar1History)
    if (line.rfind("tunnel alice ", 0) == 0) response = line.substr(13, 34);
  // An empty text is found in any string, so the search below means something only once the
  // response was really picked out.
  ASSERT_EQ(response.size(), 34u);
  const std::string capture = relay.Capture();
  // This also proves that the relay recorded the dialogue, without which the searches that follow
  // would find nothing in any case.
  EXPECT_NE(capture.find(" tls\r\n"), std::string::npos) << "the offer itself is in clear";
  for (const std::string& secret : {response, std::string("alice"), std::string("token="),
                                    std::string("PING"), std::string("quit")})
    EXPECT_EQ(capture.find(secret), std::string::npos) << secret;
}

TEST_F(ServerTlsTest, AClientThatDoesNotAskGetsThePlainDialogue) {
  // The same exchange without TLS configured and with it: only the offer word differs.
  std::vector<std::string> plain, offered;
  // The plain server runs first, before StartWith() puts a TLS context into prepare_.
  for (bool tls : {false, true}) {
    if (tls)
      StartWith(ca_->Issue("server", {"127.0.0.1"}));
    else
      StartServer();
    LineClient line(port_);
    const std::string greeting = line.Read();
    EXPECT_TRUE(std::regex_match(greeting,
                                 std::regex(tls ? "\\+OK [0-9A-F]{32} tls" : "\\+OK [0-9A-F]{32}")))
        << greeting;
    std::vector<std::string>& got = tls ? offered : plain;
    // Takes the 32 digits after "+OK " and leaves the offer word out, so the response is worked
    // out the same way in both runs.
    line.Send(LineClient::SignInLine("alice", "secret", greeting.substr(4, 32)));
    got.push_back(line.Read());
    line.Send("PING");
    got.push_back(line.Read());
    line.Send("quit");
    got.push_back(line.Read());
    got.push_back(line.Read());
    StopServer();
  }
  // The replies can be compared word for word because no UDP token is given here, and alice is
  // expected to get the same address pair from both servers.
  EXPECT_EQ(plain, offered);
  EXPECT_EQ(offered.back(), "<closed>");

  // Our client with tls=off never asks.
  StartWith(ca_->Issue("server2", {"127.0.0.1"}));
  View view;
  auto client = Client(view, Local(), "off");
  client->ConnectButtonClick();
  ASSERT_EQ(client->SessionState(), ssTunnelUp);
  EXPECT_FALSE(view.Saw("starttls"));
  EXPECT_NE(LogText(*client).find("not protected: tls=off"), std::string::npos);
}

TEST_F(ServerTlsTest, StarttlsOutOfPlaceOrWithBytesBehindIsDropped) {
  StartWith(ca_->Issue("server", {"127.0.0.1"}));
  {
    // Bytes after the request would be taken as if they came through TLS.
    LineClient line(port_);
    line.Read();
    // One write carries both lines, so the second can already be waiting in the server when it
    // handles the first.
    line.SendRaw("starttls\r\ntunnel alice 00 host\r\n");
    EXPECT_EQ(line.Read(), "-ERR unexpected line.");
  }
  {
    // Garbage for a handshake: the server logs it and drops the connection.
    LineClient line(port_);
    line.Read();
    line.Send("starttls");
    // The agreement itself still comes in clear; the handshake starts with the bytes after it.
    EXPECT_EQ(line.Read(), "+OK starttls");
    line.SendRaw(std::string(64, 'x'));
    // No error line is sent at this point: the client only sees the connection end.
    EXPECT_EQ(line.Read(), "<closed>");
  }
  EXPECT_TRUE(WaitFor([&] { return server_->SessionCount() == 0; }));
  bool logged = false;
  for (const std::string& l : LogLines())
    if (l.find("TLS handshake failed") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(ServerTlsTest, WithTheTokenButNotTheKeyNobodyMovesTheSession) {
  udp_ = true;
  // The two rounds differ only in whether the control channel is protected, and so in whether the
  // session has a key.
  for (const std::string tls : {"off", "auto"}) {
    SCOPED_TRACE("tls=" + tls);
    StartWith(ca_->Issue("server-" + tls, {"127.0.0.1"}));
    Relay relay(port_, false);
    View view;
    auto client = Client(view, "127.0.0.1:" + std::to_string(relay.port()), tls);
    client->ConnectButtonClick();
    ASSERT_EQ(client->SessionState(), ssTunnelUp) << LogText(*client);
    ASSERT_TRUE(client->OverUdp());
    // The client's end is built in the simulated stack as well, so the token and key it was given
    // can be read from there.
    const std::optional<SimInterface> mine = stack_.Interface(client->Tunnel()->InterfaceId);
    ASSERT_TRUE(mine && mine->udp);
    const std::vector<std::uint8_t> token(mine->udp->token, mine->udp->token + 8);
    // Sixteen hex digits for the eight bytes of the token, and the terminating zero.
    char hex[17];
    datapath::UdpHub::TokenText(token.data(), hex);
    // Both sides are truth values: with tls=off the token is found in the capture and both are
    // false; with auto it is missing and both are true.
    EXPECT_EQ(relay.Capture().find(hex) == std::string::npos, tls != "off")
        << "the token travels in clear exactly without TLS";
    EXPECT_EQ(mine->udp->keyed, tls != "off");

    // The client's keep-alive makes its endpoint, keyed inside TLS.
    UdpSender own(server_->UdpPort(), 1), attacker(server_->UdpPort(), 2);
    // A session without a key keeps itself alive with the bare token; with a key the datagram is
    // longer and built from token and key.
    std::vector<std::uint8_t> keepAlive = token;
    if (mine->udp->keyed) {
      keepAlive.resize(datapath::kKeyedKeepAliveLen);
      datapath::BuildKeyedKeepAlive(token.data(), mine->udp->key, 1, keepAlive.data());
    }
    ASSERT_TRUE(own.Send(keepAlive));
    EXPECT_EQ(own.Receive(2000), token) << "the server's key is the client's";
    EXPECT_EQ(EndpointPort(), own.port());

    // Someone on the path who saw the token sends it from elsewhere: without TLS they draw
    // the challenge, answer it and take the downstream; inside TLS nothing comes of it.
    ASSERT_TRUE(attacker.Send(token));
    std::vector<std::uint8_t> data = token;
    // Eight bytes of token, 40 for an IPv6 header and 8 of payload, all zero after the token.
    data.resize(8 + 40 + 8);
    ASSERT_TRUE(attacker.Send(data));
    if (tls == "off") {
      std::vector<std::uint8_t> answer = attacker.Receive(2000);
      ASSERT_EQ(answer.size(), datapath::kChallengeLen);
      // The challenge is the token followed by an echo request, so the packet starts at byte 8. It
      // is turned into the reply in place and sent back with the token still in front.
      ASSERT_TRUE(datapath::TurnIntoEchoReply(answer.data() + 8, answer.size() - 8));
      ASSERT_TRUE(attacker.Send(answer));
      EXPECT_TRUE(WaitFor([&] { return EndpointPort() == attacker.port(); }));
    } else {
      // Both datagrams, the bare token and the data, must have been counted before the silence and
      // the unchanged endpoint prove anything.
      EXPECT_TRUE(WaitFor([&] { return server_->Hub().figures().unproven >= 2; }));
      EXPECT_TRUE(attacker.Receive(300).empty());
      EXPECT_EQ(EndpointPort(), own.port());
    }
    client->ConnectButtonClick();
    StopServer();
    members_.clear();
  }
}

}  // namespace
}  // namespace v6tunnel::testing
