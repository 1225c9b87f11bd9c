// The server's offer of the IPv6-in-UDP transport over loopback: the "udp" setting, the offer
// in the greeting, the token in the sign-in reply, keep-alives answered on the UDP port and
// datagrams of no session counted; with UDP off the dialogue is exactly the old one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "server/server_doubles.h"
#include "server/server_fixture.h"
#include "util/strstuff.h"

namespace v6tunnel::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Splits at white space, where a run of blanks counts as one; an empty line gives no words, so
// callers check the size before they index.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A UDP socket of 127.0.0.1 talking to the server's UDP port.
class UdpClient {
 public:
  explicit UdpClient(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // Connecting a datagram socket fixes its peer: send() needs no address, and recv() delivers
    // only what comes from the server's port.
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ~UdpClient() { close(fd_); }
  void Send(const Bytes& d) { ASSERT_EQ(send(fd_, d.data(), d.size(), 0), ssize_t(d.size())); }
  // Waits up to ms milliseconds and gives an empty result on a time-out or an error. A datagram
  // longer than 64 bytes would be cut to that length.
  Bytes Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    Bytes d(64);
    ssize_t n = recv(fd_, d.data(), d.size(), 0);
    d.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return d;
  }

 private:
  int fd_ = -1;
};

// The reply of the sign-in: "+OK" and the four addresses, nothing after them.
const std::regex kOldReply("\\+OK 127\\.0\\.0\\.1 127\\.0\\.0\\.1 [0-9A-F:]+ [0-9A-F:]+");

// Reads two digits at a time: "0fa1" gives the bytes 0x0f and 0xa1. An odd digit at the end is
// ignored, and stoi throws where it finds no digit.
Bytes TokenBytes(const std::string& hex) {
  Bytes t;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    t.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return t;
}

class ServerUdpTest : public ServerTest {
 protected:
  // Each session's tunnel end joins the server's hub, as the Linux stack's 6in4 path does.
  void JoinLikeTheStack(int failWith = 0) {
    // Only stored here; it has to be in place before the server starts, as the callback decides
    // whether UDP is offered at all.
    prepare_ = [this, failWith](TTunnelServer& server) {
      server.SetUdpJoin([this, &server, failWith](std::int32_t iface, const std::uint8_t* token) {
        // The server calls this while the test's own thread may be reading joined_, so both take
        // the lock.
        std::lock_guard<std::mutex> lock(mu_);
        // Noted before the failure is returned, so an attempt that fails leaves its token here
        // too.
        joined_[iface] = Bytes(token, token + datapath::kTokenLen);
        if (failWith) return failWith;
        members_.push_back(std::make_unique<QuietMember>());
        return server.Hub().Join(token, members_.back().get());
      });
    };
  }
  void TearDown() override {
    ServerTest::TearDown();
    members_.clear();  // after the hub stopped
  }

  // Guards joined_ and members_ while a server is running; TearDown() needs no lock because the
  // server has stopped by then.
  std::mutex mu_;
  std::map<std::int32_t, Bytes> joined_;
  std::vector<std::unique_ptr<QuietMember>> members_;
};

TEST_F(ServerUdpTest, GreetingOffersTheUdpPortAndEachSignInGetsAFreshToken) {
  JoinLikeTheStack();
  StartServer();
  ASSERT_NE(server_->UdpPort(), 0);
  std::set<std::string> tokens;
  for (auto [user, password] : {std::pair{"alice", "secret"}, std::pair{"bob", "hunter2"}}) {
    LineClient client(port_);
    std::vector<std::string> greeting = Words(client.Read());
    // The greeting is "+OK", the challenge and the UDP offer, in that order.
    ASSERT_EQ(greeting.size(), 3u);
    EXPECT_EQ(greeting[0], "+OK");
    EXPECT_EQ(greeting[2], "udp=" + std::to_string(server_->UdpPort()));
    client.Send(LineClient::SignInLine(user, password, greeting[1]));
    std::vector<std::string> reply = Words(client.Read());
    ASSERT_EQ(reply.size(), 6u);
    EXPECT_EQ(reply[0], "+OK");
    EXPECT_EQ(reply[1], "127.0.0.1");
    EXPECT_EQ(reply[2], "127.0.0.1");
    ASSERT_TRUE(std::regex_match(reply[5], std::regex("token=[0-9a-f]{16}"))) << reply[5];
    // Skips the six characters of "token=" and leaves the sixteen hex digits.
    const std::string hex = reply[5].substr(6);
    tokens.insert(hex);
    // The session's tunnel end joined under the very token it was told.
    std::lock_guard<std::mutex> lock(mu_);
    bool found = false;
    // The interface number is not known to the client, so any entry with this token will do.
    for (const auto& [iface, token] : joined_) found |= token == TokenBytes(hex);
    EXPECT_TRUE(found);
    for (const std::string& line : LogLines())
      EXPECT_EQ(line.find(hex), std::string::npos) << "the token was logged: " << line;
  }
  // A set keeps equal texts once, so two entries mean that the two tokens differ.
  EXPECT_EQ(tokens.size(), 2u);
}

TEST_F(ServerUdpTest, KeepAlivesAreAnsweredAndDatagramsOfNoSessionCountedUnanswered) {
  JoinLikeTheStack();
  StartServer();
  LineClient client(port_);
  std::string reply = client.SignIn("alice", "secret");
  std::vector<std::string> words = Words(reply);
  ASSERT_EQ(words.size(), 6u) << reply;
  Bytes token = TokenBytes(words[5].substr(6));
  UdpClient udp(server_->UdpPort());
  udp.Send(token);
  // A keep-alive is the bare token, and the answer is the same bytes sent back.
  EXPECT_EQ(udp.Receive(5000), token);
  Bytes stranger = token;
  // Turning over every bit of the first byte gives a token sure to differ from the real one.
  stranger[0] ^= 0xFF;
  udp.Send(stranger);
  // Too short to hold a token, yet counted with the unknown ones, which makes the 2 expected
  // below.
  udp.Send(Bytes{1, 2});
  EXPECT_TRUE(WaitFor([&] { return server_->UnknownTokens() == 2; }));
  EXPECT_TRUE(udp.Receive(300).empty()) << "a datagram of no session was answered";
  // The log is searched for the total only after the server has stopped.
  StopServer();
  bool logged = false;
  for (const std::string& line : LogLines())
    logged |= line.find("2 UDP datagrams with an unknown token dropped") != std::string::npos;
  EXPECT_TRUE(logged);
}

// UDP needs both the setting and a stack that can join, and each case takes one of them away. The
// greeting must then have no third word and the reply no token.
TEST_F(ServerUdpTest, WithoutUdpTheDialogueIsExactlyTheOldOne) {
  struct Case {
    const char* what;
    bool setting;
    bool join;
  } cases[] = {{"udp=off", false, true}, {"a stack without a UDP data path", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config_.udp = c.setting;
    if (c.join) {
      JoinLikeTheStack();
    } else {
      // Clears the callback that the case before left behind.
      prepare_ = nullptr;
    }
    StartServer();
    EXPECT_EQ(server_->UdpPort(), 0);
    EXPECT_FALSE(server_->Hub().IsOpen());
    LineClient client(port_);
    std::string greeting = client.Read();
    EXPECT_TRUE(std::regex_match(greeting, std::regex("\\+OK [0-9A-F]{32}"))) << greeting;
    // The pattern above has shown that nothing follows the challenge, so the rest of the line can
    // be used whole.
    client.Send(LineClient::SignInLine("alice", "secret", greeting.substr(4)));
    std::string reply = client.Read();
    EXPECT_TRUE(std::regex_match(reply, kOldReply)) << reply;
    StopServer();
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(joined_.empty());
  }
}

TEST_F(ServerUdpTest, ASessionWhoseEndCannotJoinGetsNoTokenAndKeeps6in4) {
  // The stack turns the join down with an error code; the sign-in must still succeed, only without
  // a token.
  JoinLikeTheStack(-ENOTCONN);
  StartServer();
  LineClient client(port_);
  std::string reply = client.SignIn("alice", "secret");
  EXPECT_TRUE(std::regex_match(reply, kOldReply)) << reply;
  client.Send("PING");
  EXPECT_EQ(client.Read(), "+OK");
  bool warned = false;
  for (const std::string& line : LogLines())
    warned |= line.find("no UDP transport for alice") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(ServerUdpTest, AUdpPortThatIsTakenStopsTheStartWithItsReason) {
  int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  // The port in the address is still zero, so the system picks a free one and getsockname() tells
  // which. Holding the socket open keeps that port taken.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  getsockname(taken, reinterpret_cast<sockaddr*>(&at), &len);
  config_.udpPort = ntohs(at.sin_port);
  JoinLikeTheStack();
  // The server is built by hand because its start is meant to fail, so prepare_ has to be called
  // here too; without the join callback the UDP port would not be wanted.
  TTunnelServer server(config_, auth_);
  prepare_(server);
  std::string error;
  EXPECT_FALSE(server.Start(error));
  EXPECT_NE(error.find("cannot open UDP port 127.0.0.1:" + std::to_string(config_.udpPort)),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("\"udp\""), std::string::npos) << error;
  close(taken);
  // Given up whole: the TCP port is free again and nothing listens.
  EXPECT_EQ(server.Port(), 0);
}

TEST(ServerConfig, UdpSetting) {
  // Numbers are ports except 0, which means off: "1" is port 1 and not another word for on. 65535
  // is the last port accepted, and a blank after the digits is refused.
  struct Case {
    const char* text;
    bool ok, on;
    std::uint16_t port;
  } cases[] = {
      {"on", true, true, 0},       {"ON", true, true, 0},        {"yes", true, true, 0},
      {"true", true, true, 0},     {"off", true, false, 0},      {"No", true, false, 0},
      {"false", true, false, 0},   {"0", true, false, 0},        {"20300", true, true, 20300},
      {"1", true, true, 1},        {"65535", true, true, 65535}, {"65536", false, false, 0},
      {"-1", false, false, 0},     {"", false, false, 0},        {"udp", false, false, 0},
      {"20300 ", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("udp=") + c.text);
    std::string error;
    TServerConfig config;
    bool ok = ParseServerConfig(
        [&](const char* key, const char* fallback) {
          // Only "udp" gets the text of the case and every other key its fallback, so a refusal
          // can come from this setting alone.
          return std::string(key) == "udp" ? std::string(c.text) : std::string(fallback);
        },
        config, error);
    ASSERT_EQ(ok, c.ok) << error;
    if (!ok) {
      EXPECT_EQ(error, std::string("\"udp\" must be on, off or a port from 1 to 65535, not \"") +
                           c.text + "\"");
      continue;
    }
    EXPECT_EQ(config.udp, c.on);
    EXPECT_EQ(config.udpPort, c.port);
  }
  // On by default, on the listen port.
  TServerConfig config;
  std::string error;
  // Every key answers with its fallback, as if nothing had been configured.
  ASSERT_TRUE(
      ParseServerConfig([](const char*, const char* fallback) { return fallback; }, config, error));
  EXPECT_TRUE(config.udp);
  EXPECT_EQ(config.udpPort, 0);
}

}  // namespace
}  // namespace v6tunnel::testing
