// As root: the server with the Linux stack inside a network namespace of its own, reached over
// that namespace's loopback, or from a client's namespace joined to it by a veth pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "datapath/tunnel_path.h"
#include "server/server_fixture.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/bulk_tcp.h"
#include "tunnel/linux_netns.h"
#include "tunnel/tunnel_serv2.h"

namespace v6tunnel::testing {
namespace {

TEST_F(ServerTest, AnEndThatGetsNoThreadFailsOnlyItsOwnSignIn) {
  std::string why = NetnsUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  NetnsPair net("v6sf");
  ASSERT_TRUE(net.ok());
  NetnsThread ns(net.a);
  ASSERT_TRUE(ns.ok());
  LinuxStack linux;
  SelectStack(&linux);
  // Started on the namespace's thread, the server and its sessions live in the namespace.
  ns.Run([&] { StartServer(); });
  auto client = [&] { return ns.Run([&] { return std::make_unique<LineClient>(port_); }); };
  auto tunnels = [&] {
    std::string links = ShOut(net.InA("ip -o link show"));
    std::size_t n = 0;
    for (std::size_t at = links.find(": v6t"); at != std::string::npos;
         at = links.find(": v6t", at + 1))
      ++n;
    return n;
  };

  auto alice = client();
  ASSERT_EQ(alice->SignIn("alice", "secret").rfind("+OK ", 0), 0u);
  datapath::TunnelPath::InjectFault(datapath::TunnelPath::Fault::kSecondThread);
  auto bob = client();
  EXPECT_EQ(bob->SignIn("bob", "hunter2"), "-ERR tunnel setup failed.");
  EXPECT_TRUE(WaitFor([&] { return tunnels() == 1; }));
  // The other session goes on, and the next sign-in gets its tunnel.
  alice->Send("PING");
  EXPECT_EQ(alice->Read(), "+OK");
  auto carol = client();
  EXPECT_EQ(carol->SignIn("carol", "carolpw").rfind("+OK ", 0), 0u);
  EXPECT_EQ(tunnels(), 2u);

  StopServer();
  EXPECT_EQ(tunnels(), 0u);
  SelectStack(&stack_);
}

std::uint32_t V4(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return a.s_addr;
}

IPv6Address V6(const std::string& text) {
  IPv6Address a{};
  inet_pton(AF_INET6, text.c_str(), a.bytes);
  return a;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// v6tunneld with the Linux stack in namespace a (listening on 192.0.2.1), and a client in
// namespace b that signs in over the veth and builds its end with a Linux stack of its own.
class ServerNetns : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    std::string why = NetnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<NetnsPair>("v6su");
    ASSERT_TRUE(net_->ok()) << "could not create the namespaces";
    srv_ = std::make_unique<NetnsThread>(net_->a);
    cli_ = std::make_unique<NetnsThread>(net_->b);
    ASSERT_TRUE(srv_->ok() && cli_->ok()) << "setns failed";
    config_.listenAddress = V4(NetnsPair::kV4A);
    SelectStack(&serverStack_);
  }
  void TearDown() override {
    if (cli_) Down();
    if (srv_) srv_->Run([&] { StopServer(); });
    SelectStack(&stack_);
    cli_.reset();
    srv_.reset();
    net_.reset();
    ServerTest::TearDown();
  }
  // Starts the server with its sessions joining its UDP hub, as v6tunneld does with "udp" on.
  void Start(bool udp = true) {
    config_.udp = udp;
    prepare_ = [this, udp](TTunnelServer& server) {
      serverStack_.UseUdpHub(udp ? &server.Hub() : nullptr);
      server.SetUdpJoin([this](std::int32_t iface, const std::uint8_t* token) {
        return serverStack_.JoinUdpHub(iface, token);
      });
    };
    srv_->Run([&] { StartServer(); });
  }
  // Greeting and sign-in of alice from namespace b: the greeting's words, then the reply's.
  std::pair<std::vector<std::string>, std::vector<std::string>> SignIn() {
    return cli_->Run([&] {
      line_ = std::make_unique<LineClient>(port_, 0, V4(NetnsPair::kV4A));
      std::string greeting = line_->Read();
      std::vector<std::string> g = Words(greeting);
      if (g.size() < 2) return std::pair{g, std::vector<std::string>{}};
      line_->Send(LineClient::SignInLine("alice", "secret", g[1]));
      greeting_ = greeting;
      reply_ = line_->Read();
      return std::pair{g, Words(reply_)};
    });
  }
  // The client's end from the reply's words, over UDP from localV4:localPort when udp.
  void Up(const std::vector<std::string>& r, const LinuxStack::UdpTransport* udp,
          const char* localV4 = nullptr) {
    cli_->Run([&] {
      if (udp) clientStack_->UseUdpForNext(*udp);
      SelectStack(clientStack_.get());
      tunnel_ = std::make_unique<TIPv6Tunnel>(V4(localV4 ? localV4 : r[1]), V4(r[2]), V6(r[3]),
                                              V6(r[4]), true, 0);
      SelectStack(&serverStack_);
    });
    ASSERT_FALSE(tunnel_->SetupFailed()) << tunnel_->FailedStep();
  }
  void Down() {
    cli_->Run([&] {
      SelectStack(clientStack_.get());
      tunnel_.reset();
      SelectStack(&serverStack_);
    });
  }
  // The UDP transport to the offered port with the reply's token, from localPort.
  static LinuxStack::UdpTransport Udp(const std::vector<std::string>& g,
                                      const std::vector<std::string>& r, std::uint16_t localPort) {
    LinuxStack::UdpTransport udp;
    udp.localPort = htons(localPort);
    udp.remotePort = htons(static_cast<std::uint16_t>(std::stoi(g[2].substr(4))));
    std::string hex = r[5].substr(6);
    for (int i = 0; i < 8; ++i)
      udp.token[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return udp;
  }
  // A started server, alice signed in, and her end over UDP from a port of the kernel's choice:
  // the reply's words and the transport.
  void UpOverUdp(std::vector<std::string>& r, LinuxStack::UdpTransport& udp) {
    Start();
    auto [g, reply] = SignIn();
    ASSERT_EQ(reply.size(), 6u) << reply_;
    r = reply;
    udp = Udp(g, r, 0);
    Up(r, &udp);
  }
  bool Ping(bool fromClient, const std::string& to) {
    return Sh((fromClient ? net_->InB("") : net_->InA("")) + "ping -6 -n -q -c 3 -i 0.2 -W 2 " +
              to) == 0;
  }
  std::int32_t KeepAlive() {
    return cli_->Run([&] { return clientStack_->SendKeepAlive(tunnel_->InterfaceId); });
  }
  LinuxStack::PathStats ClientStats() {
    return cli_->Run([&] { return clientStack_->Stats(tunnel_->InterfaceId); });
  }
  // The data path figures of the server's end of the session.
  LinuxStack::PathStats ServerStats() {
    for (TIPv6Tunnel* t : TunnelTableSnapshot())
      if (t->LocalV4 == V4(NetnsPair::kV4A)) return serverStack_.Stats(t->InterfaceId);
    return {};
  }

  std::unique_ptr<NetnsPair> net_;
  std::unique_ptr<NetnsThread> srv_, cli_;
  LinuxStack serverStack_;
  // The client's end in user space: these tests judge the server's end, and count the
  // client's merges (its kernel path has tests of its own).
  std::unique_ptr<LinuxStack> clientStack_ = [] {
    auto s = std::make_unique<LinuxStack>();
    s->SetDatapath(LinuxStack::Datapath::kUser);
    return s;
  }();
  std::unique_ptr<LineClient> line_;
  std::unique_ptr<TIPv6Tunnel> tunnel_;
  std::string greeting_, reply_;
};

TEST_F(ServerNetns, UdpClientPingsBothWaysAndKeepAlivesAreAnswered) {
  Start();
  auto [g, r] = SignIn();
  ASSERT_EQ(g.size(), 3u) << greeting_;
  EXPECT_EQ(g[2], "udp=" + std::to_string(server_->UdpPort()));
  ASSERT_EQ(r.size(), 6u) << reply_;
  EXPECT_EQ(r[1], NetnsPair::kV4B);
  EXPECT_EQ(r[0] + r[5].substr(0, 6), "+OKtoken=");
  LinuxStack::UdpTransport udp = Udp(g, r, 0);
  Up(r, &udp);
  EXPECT_EQ(tunnel_->Mtu, 1460);
  // Until the client's first datagram the server has no endpoint: the keep-alive gives it one.
  ASSERT_EQ(KeepAlive(), 0);
  EXPECT_TRUE(WaitFor([&] { return server_->Hub().figures().keepAlives == 1; }));
  EXPECT_TRUE(Ping(false, r[3]));
  EXPECT_TRUE(Ping(true, r[4]));
  LinuxStack::PathStats client = ClientStats(), server = ServerStats();
  EXPECT_GE(client.received, 6u) << "the server's packets did not come over UDP";
  EXPECT_GE(server.received, 6u);
  EXPECT_EQ(server.sendErrors + client.sendErrors, 0u);
  EXPECT_EQ(server.dropped + client.dropped + client.unknownToken, 0u);
  EXPECT_EQ(server_->UnknownTokens(), 0u);
  // The TCP session goes on beside it.
  EXPECT_TRUE(cli_->Run([&] { return line_->Send("PING") && line_->Read() == "+OK"; }));
}

TEST_F(ServerNetns, BulkTcpCrossesTheServersUdpEndIntactBothWays) {
  std::vector<std::string> r;
  LinuxStack::UdpTransport udp;
  ASSERT_NO_FATAL_FAILURE(UpOverUdp(r, udp));
  ASSERT_EQ(KeepAlive(), 0);
  ASSERT_TRUE(WaitFor([&] { return server_->Hub().figures().keepAlives == 1; }));
  LinuxStack::PathStats serverStart = ServerStats(), clientStart = ClientStats();

  constexpr std::size_t kBytes = 16 << 20;
  // Client to server, then back.
  EXPECT_TRUE(Intact(BulkTcpBothWays(*srv_, *cli_, r[4].c_str(), 5201, kBytes), kBytes));

  // Both ways over UDP, the segments merged for the devices: far fewer writes than segments.
  LinuxStack::PathStats s = ServerStats(), c = ClientStats();
  EXPECT_EQ(s.dropped + s.sendErrors, serverStart.dropped + serverStart.sendErrors);
  EXPECT_EQ(c.dropped + c.sendErrors + c.unknownToken,
            clientStart.dropped + clientStart.sendErrors + clientStart.unknownToken);
  EXPECT_LT((s.received - serverStart.received) * 4, kBytes / 1500) << "not merged at the server";
  EXPECT_LT((c.received - clientStart.received) * 4, kBytes / 1500) << "not merged at the client";
  EXPECT_EQ(server_->UnknownTokens(), 0u);
}

TEST_F(ServerNetns, DatagramsOfNoSessionAreDroppedCountedAndUnanswered) {
  std::vector<std::string> r;
  LinuxStack::UdpTransport udp;
  ASSERT_NO_FATAL_FAILURE(UpOverUdp(r, udp));
  ASSERT_TRUE(Ping(true, r[4]));
  LinuxStack::PathStats before = ServerStats();
  // A wrong token, alone and before an echo request, from a socket of the client's namespace.
  bool answered = cli_->Run([&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = V4(NetnsPair::kV4A);
    to.sin_port = udp.remotePort;
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::uint8_t wrong[8 + 48] = {};
    std::memcpy(wrong, udp.token, 8);
    wrong[0] ^= 0x55;
    wrong[8] = 0x60;
    send(fd, wrong, 8, 0);
    send(fd, wrong, sizeof wrong, 0);
    pollfd p{fd, POLLIN, 0};
    bool any = poll(&p, 1, 500) == 1;
    close(fd);
    return any;
  });
  EXPECT_FALSE(answered);
  EXPECT_TRUE(WaitFor([&] { return server_->UnknownTokens() == 2; }));
  // Not handed to the session at all (its own checks would have counted a refusal).
  EXPECT_EQ(ServerStats().dropped, before.dropped);
  EXPECT_TRUE(Ping(true, r[4]));
}

TEST_F(ServerNetns, TheTunnelFollowsAClientWhoseAddressOrPortChanges) {
  Start();
  auto [g, r] = SignIn();
  ASSERT_EQ(r.size(), 6u) << reply_;
  ASSERT_EQ(Sh(net_->InB("ip addr add 192.0.2.3/24 dev vb")), 0);
  LinuxStack::UdpTransport udp = Udp(g, r, 40001);
  Up(r, &udp);
  ASSERT_TRUE(Ping(true, r[4]));
  ASSERT_TRUE(Ping(false, r[3]));
  // The client's end comes back elsewhere (a NAT's new mapping, a new address) while its
  // session stays signed in; the server learns the new endpoint from the next datagram.
  struct Case {
    const char* what;
    const char* localV4;
    std::uint16_t port;
    bool keepAliveFirst;
  } cases[] = {
      {"new port, keep-alive first", nullptr, 40002, true},
      {"new address, a packet first", "192.0.2.3", 40002, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Down();
    udp = Udp(g, r, c.port);
    Up(r, &udp, c.localV4);
    if (c.keepAliveFirst) {
      std::uint64_t answered = server_->Hub().figures().keepAlives;
      ASSERT_EQ(KeepAlive(), 0);
      EXPECT_TRUE(WaitFor([&] { return server_->Hub().figures().keepAlives == answered + 1; }));
      EXPECT_TRUE(Ping(false, r[3]));
    } else {
      EXPECT_TRUE(Ping(true, r[4]));
    }
    EXPECT_TRUE(Ping(false, r[3]));
    EXPECT_GE(ClientStats().received, 3u);
  }
  EXPECT_EQ(server_->UnknownTokens(), 0u);
}

TEST_F(ServerNetns, AClientThatNeverSendsUdpKeeps6in4AndUdpOffKeepsTheOldDialogue) {
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp on" : "udp off");
    Start(udp);
    auto [g, r] = SignIn();
    ASSERT_EQ(g.size(), udp ? 3u : 2u) << greeting_;
    ASSERT_EQ(r.size(), udp ? 6u : 5u) << reply_;
    EXPECT_EQ(r[0], "+OK");
    // The tunnel every client builds: protocol 41 both ways.
    Up(r, nullptr);
    EXPECT_TRUE(Ping(true, r[4]));
    EXPECT_TRUE(Ping(false, r[3]));
    EXPECT_EQ(server_->Hub().figures().received, 0u);
    Down();
    cli_->Run([&] { line_.reset(); });
    srv_->Run([&] { StopServer(); });
  }
}

}  // namespace
}  // namespace v6tunnel::testing
