// As root: the server with each of its kernel stacks (the shared engine, the default; a kernel
// interface per tunnel) inside a network namespace of its own, reached over that namespace's
// loopback, or from a client's namespace joined to it by a veth pair.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "datapath/tunnel_path.h"
#include "server/server_fixture.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/SharedStack.h"
#include "tunnel/bulk_tcp.h"
#include "tunnel/linux_netns.h"
#include "tunnel/text_values.h"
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

// The server's kernel stacks: the shared engine (v6tunneld's default) and a kernel interface
// per tunnel.
enum class Stack { kEngine, kPerSession };

std::string StackName(const ::testing::TestParamInfo<Stack>& info) {
  return info.param == Stack::kEngine ? "engine" : "per_session";
}
void PrintTo(Stack stack, std::ostream* out) {
  *out << (stack == Stack::kEngine ? "the shared engine" : "a kernel interface per tunnel");
}

// An address of the server's host outside the pool: services on the server are reached there
// through the tunnel (the engine's end of a tunnel answers pings only).
constexpr const char kServerHostV6[] = "fd00:6:a::1";

// The server in namespace a (listening on 192.0.2.1) with the stack of the parameter, and
// clients in namespace b that sign in over the veth and build their ends with a Linux stack of
// their own.
class ServerNetns : public ServerTest, public ::testing::WithParamInterface<Stack> {
 protected:
  // A client's control connection, the words of its greeting and sign-in reply, and its end.
  struct Client {
    std::unique_ptr<LineClient> line;
    std::string greeting, reply;
    std::vector<std::string> g, r;
    std::unique_ptr<TIPv6Tunnel> tunnel;
  };

  void SetUp() override {
    ServerTest::SetUp();
    std::string why = NetnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<NetnsPair>("v6su");
    ASSERT_TRUE(net_->ok()) << "could not create the namespaces";
    srv_ = std::make_unique<NetnsThread>(net_->a);
    cli_ = std::make_unique<NetnsThread>(net_->b);
    ASSERT_TRUE(srv_->ok() && cli_->ok()) << "setns failed";
    ASSERT_EQ(Sh(net_->InA(std::string("ip addr add ") + kServerHostV6 + "/128 dev lo")), 0);
    config_.listenAddress = V4(NetnsPair::kV4A);
  }
  void TearDown() override {
    if (cli_) {
      // Every client end before any connection ends (see the stop in the removal case).
      Drop(tunnel_);
      for (Client& c : others_) Drop(c.tunnel);
      cli_->Run([&] {
        for (Client& c : others_) c.line.reset();
      });
    }
    if (srv_) srv_->Run([&] { StopServer(); });
    SelectStack(&stack_);
    serverStack_.reset();
    cli_.reset();
    srv_.reset();
    net_.reset();
    ServerTest::TearDown();
  }
  // Starts the server on a fresh stack, its sessions joining its UDP hub, as v6tunneld does
  // with "udp" on.
  void Start(bool udp = true) {
    config_.udp = udp;
    srv_->Run([&] {
      SelectStack(&stack_);
      serverStack_.reset();
      engine_ = nullptr;
      perSession_ = nullptr;
      if (GetParam() == Stack::kEngine) {
        auto engine =
            std::make_unique<SharedStack>(config_.poolPrefix.bytes, config_.poolLength, 2);
        if (userPath_) engine->SetDatapath(LinuxStack::Datapath::kUser, 0);
        ASSERT_EQ(engine->Start(), 0);
        engine_ = engine.get();
        serverStack_ = std::move(engine);
      } else {
        auto linux = std::make_unique<LinuxStack>();
        perSession_ = linux.get();
        serverStack_ = std::move(linux);
      }
      SelectStack(serverStack_.get());
    });
    prepare_ = [this, udp](TTunnelServer& server) {
      auto join = [this](std::int32_t iface, const std::uint8_t* token) {
        return engine_ ? engine_->JoinUdpHub(iface, token) : perSession_->JoinUdpHub(iface, token);
      };
      if (engine_) {
        if (udp) engine_->UseUdpHub(&server.Hub());
      } else {
        perSession_->UseUdpHub(udp ? &server.Hub() : nullptr);
      }
      server.SetUdpJoin(join);
    };
    srv_->Run([&] { StartServer(); });
  }
  // Greeting and sign-in of a user from namespace b (from `fromV4`, or the address the route
  // gives).
  Client SignInAs(const char* user, const char* password, const char* fromV4 = nullptr) {
    return cli_->Run([&] {
      Client c;
      c.line = std::make_unique<LineClient>(port_, fromV4 ? V4(fromV4) : 0, V4(NetnsPair::kV4A));
      c.greeting = c.line->Read();
      c.g = Words(c.greeting);
      if (c.g.size() < 2) return c;
      c.line->Send(LineClient::SignInLine(user, password, c.g[1]));
      c.reply = c.line->Read();
      c.r = Words(c.reply);
      return c;
    });
  }
  // Greeting and sign-in of alice: the greeting's words, then the reply's.
  std::pair<std::vector<std::string>, std::vector<std::string>> SignIn() {
    Client c = SignInAs("alice", "secret");
    line_ = std::move(c.line);
    greeting_ = c.greeting;
    reply_ = c.reply;
    return {c.g, c.r};
  }
  // The client's end from the reply's words, over UDP from localV4:localPort when udp.
  std::unique_ptr<TIPv6Tunnel> Build(const std::vector<std::string>& r,
                                     const LinuxStack::UdpTransport* udp,
                                     const char* localV4 = nullptr) {
    return cli_->Run([&] {
      if (udp) clientStack_->UseUdpForNext(*udp);
      SelectStack(clientStack_.get());
      auto t = std::make_unique<TIPv6Tunnel>(V4(localV4 ? localV4 : r[1]), V4(r[2]), V6(r[3]),
                                             V6(r[4]), true, 0);
      SelectStack(serverStack_.get());
      return t;
    });
  }
  void Up(const std::vector<std::string>& r, const LinuxStack::UdpTransport* udp,
          const char* localV4 = nullptr) {
    tunnel_ = Build(r, udp, localV4);
    ASSERT_FALSE(tunnel_->SetupFailed()) << tunnel_->FailedStep();
  }
  void Drop(std::unique_ptr<TIPv6Tunnel>& tunnel) {
    cli_->Run([&] {
      SelectStack(clientStack_.get());
      tunnel.reset();
      SelectStack(serverStack_.get());
    });
  }
  void Down() { Drop(tunnel_); }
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
  // Several clients share namespace b, each with a default route into its tunnel: what leaves
  // from a client's tunnel address takes that client's tunnel, as from a host of its own.
  void RouteBySource(const Client& c, int table) {
    std::string line = ShOut(net_->InB("ip -o -6 addr show to " + c.r[3]));
    std::vector<std::string> w = Words(line);
    ASSERT_GE(w.size(), 2u) << line;
    const std::string t = std::to_string(table);
    ASSERT_EQ(Sh(net_->InB("ip -6 route add default dev " + w[1] + " table " + t)), 0);
    ASSERT_EQ(Sh(net_->InB("ip -6 rule add from " + c.r[3] + " lookup " + t)), 0);
  }
  bool Ping(bool fromClient, const std::string& to, const std::string& options = "-c 3") {
    return Sh((fromClient ? net_->InB("") : net_->InA("")) + "ping -6 -n -q -i 0.2 -W 2 " +
              options + " " + to) == 0;
  }
  std::int32_t KeepAlive() {
    return cli_->Run([&] { return clientStack_->SendKeepAlive(tunnel_->InterfaceId); });
  }
  LinuxStack::PathStats ClientStats() {
    return cli_->Run([&] { return clientStack_->Stats(tunnel_->InterfaceId); });
  }
  // The figures of the server's end of a session: packets from the client, those refused, and
  // sends that failed (the engine's, for all its sessions). The engine also refuses, and counts,
  // what a client's device sends from its link-local address (router solicitations, MLD
  // reports), where the per-session stack takes it: only the per-session stack's refusals are
  // judged while a client's device is up.
  struct Figures {
    std::uint64_t received = 0, dropped = 0, sendErrors = 0;
  };
  // The server's end of the session whose client end is clientV6 (alice's when empty).
  Figures ServerStats(const std::string& clientV6 = "") {
    for (TIPv6Tunnel* t : TunnelTableSnapshot()) {
      if (t->LocalV4 != V4(NetnsPair::kV4A)) continue;
      if (!clientV6.empty() && std::memcmp(t->RemoteV6.bytes, V6(clientV6).bytes, 16) != 0)
        continue;
      if (engine_) {
        SharedStack::SessionInfo info;
        if (!engine_->Session(t->InterfaceId, &info)) return {};
        return {info.packetsIn, info.dropped, engine_->Stats().sendErrors};
      }
      LinuxStack::PathStats s = perSession_->Stats(t->InterfaceId);
      return {s.received, s.dropped, s.sendErrors};
    }
    return {};
  }
  // Devices, routes into the pool and tunnels the server's namespace holds.
  std::string Remnants() {
    std::string left;
    std::string links = ShOut(net_->InA("ip -o link show"));
    for (const char* kind : {": v6t", ": v6s"})
      if (links.find(kind) != std::string::npos) left += links;
    std::string routes = ShOut(net_->InA("ip -6 route show"));
    if (routes.find("fd00:6:7") != std::string::npos) left += routes;
    if (!TunnelTableSnapshot().empty()) left += "tunnels in the table\n";
    return left;
  }

  std::unique_ptr<NetnsPair> net_;
  std::unique_ptr<NetnsThread> srv_, cli_;
  std::unique_ptr<WinsockExt> serverStack_;
  SharedStack* engine_ = nullptr;
  LinuxStack* perSession_ = nullptr;
  // The client's end in user space: these tests judge the server's end, and count the
  // client's merges (its kernel path has tests of its own).
  std::unique_ptr<LinuxStack> clientStack_ = [] {
    auto s = std::make_unique<LinuxStack>();
    s->SetDatapath(LinuxStack::Datapath::kUser);
    return s;
  }();
  // Alice over UDP from 192.0.2.2:40000; then frames the host's stack would drop, and 6in4
  // from her address, each followed by a sound frame: none of the former reaches her session.
  void HostileFramesAreNotTaken();

  std::unique_ptr<LineClient> line_;
  std::unique_ptr<TIPv6Tunnel> tunnel_;
  std::vector<Client> others_;
  std::string greeting_, reply_;
  bool userPath_ = false;  // the engine carries every packet in user space
};

TEST_P(ServerNetns, UdpClientPingsBothWaysAndKeepAlivesAreAnswered) {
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
  // The figures count a packet once it is through, which may be a moment after its answer.
  LinuxStack::PathStats client = ClientStats();
  Figures server = ServerStats();
  WaitFor([&] {
    client = ClientStats();
    server = ServerStats();
    return client.received >= 6u && server.received >= 6u;
  });
  EXPECT_GE(client.received, 6u) << "the server's packets did not come over UDP";
  EXPECT_GE(server.received, 6u);
  EXPECT_EQ(server.sendErrors + client.sendErrors, 0u);
  EXPECT_EQ(client.dropped + client.unknownToken, 0u);
  EXPECT_EQ(server.dropped, 0u);
  EXPECT_EQ(server_->UnknownTokens(), 0u);
  // The TCP session goes on beside it.
  EXPECT_TRUE(cli_->Run([&] { return line_->Send("PING") && line_->Read() == "+OK"; }));
}

TEST_P(ServerNetns, BulkTcpCrossesTheServersUdpEndIntactBothWays) {
  std::vector<std::string> r;
  LinuxStack::UdpTransport udp;
  ASSERT_NO_FATAL_FAILURE(UpOverUdp(r, udp));
  ASSERT_EQ(KeepAlive(), 0);
  ASSERT_TRUE(WaitFor([&] { return server_->Hub().figures().keepAlives == 1; }));
  Figures serverStart = ServerStats();
  LinuxStack::PathStats clientStart = ClientStats();

  constexpr std::size_t kBytes = 16 << 20;
  // Client to the server's host, then back.
  EXPECT_TRUE(Intact(BulkTcpBothWays(*srv_, *cli_, kServerHostV6, 5201, kBytes), kBytes));

  // Both ways over UDP, the segments merged for the devices: far fewer writes than segments.
  Figures s = ServerStats();
  LinuxStack::PathStats c = ClientStats();
  EXPECT_EQ(s.sendErrors, serverStart.sendErrors);
  EXPECT_EQ(s.dropped, serverStart.dropped);
  EXPECT_EQ(c.dropped + c.sendErrors + c.unknownToken,
            clientStart.dropped + clientStart.sendErrors + clientStart.unknownToken);
  EXPECT_LT((s.received - serverStart.received) * 4, kBytes / 1500) << "not merged at the server";
  EXPECT_LT((c.received - clientStart.received) * 4, kBytes / 1500) << "not merged at the client";
  EXPECT_EQ(server_->UnknownTokens(), 0u);
}

TEST_P(ServerNetns, DatagramsOfNoSessionAreDroppedCountedAndUnanswered) {
  std::vector<std::string> r;
  LinuxStack::UdpTransport udp;
  ASSERT_NO_FATAL_FAILURE(UpOverUdp(r, udp));
  ASSERT_TRUE(Ping(true, r[4]));
  Figures before = ServerStats();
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

TEST_P(ServerNetns, TheTunnelFollowsAClientWhoseAddressOrPortChanges) {
  Start();
  auto [g, r] = SignIn();
  ASSERT_EQ(r.size(), 6u) << reply_;
  ASSERT_EQ(Sh(net_->InB("ip addr add 192.0.2.3/24 dev vb")), 0);
  LinuxStack::UdpTransport udp = Udp(g, r, 40001);
  Up(r, &udp);
  ASSERT_TRUE(Ping(true, r[4]));
  ASSERT_TRUE(Ping(false, r[3]));
  // The client's end comes back elsewhere (a NAT's new mapping, a new address) while its
  // session stays signed in; the server challenges the new endpoint from its next datagram,
  // the client's stack answers, and the session moves there.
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
    const std::uint64_t moves = server_->Hub().figures().moves;
    Down();
    udp = Udp(g, r, c.port);
    Up(r, &udp, c.localV4);
    if (c.keepAliveFirst) {
      // A keep-alive a second, as clients send them: a challenge that came before the new
      // end's address was ready goes unanswered, and the next one a second later moves it.
      bool moved = false;
      for (int i = 0; i < 10 && !moved; ++i) {
        ASSERT_EQ(KeepAlive(), 0);
        for (int k = 0; k < 24 && !moved; ++k) {
          moved = server_->Hub().figures().moves > moves;
          if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      EXPECT_TRUE(moved);
      std::uint64_t answered = server_->Hub().figures().keepAlives;
      ASSERT_EQ(KeepAlive(), 0);
      EXPECT_TRUE(WaitFor([&] { return server_->Hub().figures().keepAlives > answered; }));
      EXPECT_TRUE(Ping(false, r[3]));
    } else {
      // Replies go to the old endpoint until the new one answers its challenge (again a second
      // later, should the new end's address still be tentative at the first).
      EXPECT_TRUE(Ping(true, r[4], "-c 10"));
    }
    EXPECT_TRUE(Ping(false, r[3]));
    EXPECT_GE(ClientStats().received, 3u);
  }
  EXPECT_EQ(server_->UnknownTokens(), 0u);
}

TEST_P(ServerNetns, AKeyedSessionFollowsOnlyKeepAlivesThatProveItsKey) {
  Start();
  auto [g, r] = SignIn();
  ASSERT_EQ(r.size(), 6u) << reply_;
  // The key a TLS sign-in would have exported, given to both ends.
  LinuxStack::UdpTransport udp = Udp(g, r, 40001);
  udp.keyed = true;
  for (std::size_t i = 0; i < sizeof udp.key; ++i) udp.key[i] = static_cast<std::uint8_t>(i + 77);
  ASSERT_EQ(server_->Hub().KeyMember(udp.token, udp.key), 0);
  Up(r, &udp);
  ASSERT_EQ(KeepAlive(), 0);
  ASSERT_TRUE(WaitFor([&] { return server_->Hub().figures().keepAlives == 1; }));
  ASSERT_TRUE(Ping(true, r[4]));
  ASSERT_TRUE(Ping(false, r[3]));

  // An end elsewhere with the token but not the key: its keep-alives and packets move nothing.
  Down();
  LinuxStack::UdpTransport stolen = Udp(g, r, 40002);
  Up(r, &stolen);
  const datapath::UdpHub::Figures before = server_->Hub().figures();
  ASSERT_EQ(KeepAlive(), 0);
  EXPECT_FALSE(Ping(true, r[4], "-c 2"));
  EXPECT_TRUE(WaitFor([&] { return server_->Hub().figures().unproven > before.unproven + 1; }));
  EXPECT_EQ(server_->Hub().figures().keepAlives, 1u);
  EXPECT_EQ(server_->Hub().figures().challenges, before.challenges) << "it drew a challenge";
  EXPECT_EQ(ClientStats().received, 0u) << "the server sent to the end without the key";

  // The client itself, moved, proves the key, answers the challenge it draws and is followed.
  Down();
  udp = Udp(g, r, 40002);
  udp.keyed = true;
  for (std::size_t i = 0; i < sizeof udp.key; ++i) udp.key[i] = static_cast<std::uint8_t>(i + 77);
  Up(r, &udp);
  ASSERT_EQ(KeepAlive(), 0);
  EXPECT_TRUE(WaitFor([&] { return server_->Hub().figures().moves == before.moves + 1; }));
  EXPECT_TRUE(Ping(false, r[3]));
  EXPECT_TRUE(Ping(true, r[4]));
}

TEST_P(ServerNetns, AClientThatNeverSendsUdpKeeps6in4AndUdpOffKeepsTheOldDialogue) {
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

TEST_P(ServerNetns, SpoofedSendersAreDroppedAndTheSessionGoesOn) {
  Start(false);
  auto [g, r] = SignIn();
  ASSERT_EQ(r.size(), 5u) << reply_;
  // No client end yet: namespace b sends nothing but the test's own packets.
  ASSERT_EQ(Sh(net_->InB("ip addr add 192.0.2.99/24 dev vb")), 0);
  // What alice's session does with each: 0 nothing (another's), 1 refuses and counts it,
  // 2 takes it. The per-session stack checks the outer sender and that the inner source is
  // plausible, not that it is the session's.
  struct Case {
    const char* what;
    std::string outer, inner;
    int engine, perSession;
  } cases[] = {
      {"a stranger's address outside", "192.0.2.99", r[3], 0, 0},
      {"another inner source", NetnsPair::kV4B, "fd00:6:7::99", 1, 2},
      {"a source outside the pool", NetnsPair::kV4B, "fd00:78::2", 1, 2},
      {"the server's own end as source", NetnsPair::kV4B, r[4], 1, 1},
      {"the loopback as source", NetnsPair::kV4B, "::1", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Figures before = ServerStats();
    ASSERT_TRUE(cli_->Run([&] {
      return SendProto41(c.outer.c_str(), NetnsPair::kV4A,
                         EchoRequest(c.inner.c_str(), r[4].c_str()));
    }));
    // A sound packet of the session behind it: once it is taken, the first has been judged.
    ASSERT_TRUE(cli_->Run([&] {
      return SendProto41(NetnsPair::kV4B, NetnsPair::kV4A, EchoRequest(r[3].c_str(), r[4].c_str()));
    }));
    const int expect = GetParam() == Stack::kEngine ? c.engine : c.perSession;
    EXPECT_TRUE(
        WaitFor([&] { return ServerStats().received >= before.received + 1 + (expect == 2); }));
    const Figures after = ServerStats();
    EXPECT_EQ(after.received - before.received, expect == 2 ? 2u : 1u);
    EXPECT_EQ(after.dropped - before.dropped, expect == 1 ? 1u : 0u);
  }
  // The session goes on.
  Up(r, nullptr);
  EXPECT_TRUE(Ping(true, r[4]));
  EXPECT_TRUE(Ping(false, r[3]));
}

TEST_P(ServerNetns, RemovingASessionLeavesTheOthersWorkingAndStoppingLeavesNothing) {
  const int fds = CountEntries("/proc/self/fd");
  Start(false);
  const char* from[] = {NetnsPair::kV4B, "192.0.2.3", "192.0.2.4"};
  const char* users[][2] = {{"alice", "secret"}, {"bob", "hunter2"}, {"carol", "carolpw"}};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ASSERT_EQ(Sh(net_->InB(std::string("ip addr add ") + from[i] + "/24 dev vb")), 0);
    }
    others_.push_back(SignInAs(users[i][0], users[i][1], from[i]));
    Client& c = others_.back();
    ASSERT_EQ(c.r.size(), 5u) << c.reply;
    c.tunnel = Build(c.r, nullptr, from[i]);
    ASSERT_FALSE(c.tunnel->SetupFailed()) << c.tunnel->FailedStep();
    ASSERT_NO_FATAL_FAILURE(RouteBySource(c, 100 + i));
  }
  for (Client& c : others_) {
    SCOPED_TRACE(c.r[3]);
    EXPECT_TRUE(Ping(true, c.r[4]));
    EXPECT_TRUE(Ping(false, c.r[3]));
  }
  // Bob's control connection ends: his session goes, the others stay.
  Client& bob = others_[1];
  const std::string bobV6 = bob.r[3];
  cli_->Run([&] { bob.line.reset(); });
  EXPECT_TRUE(WaitFor([&] { return server_->SessionCount() == 2; }));
  EXPECT_FALSE(Ping(false, bobV6, "-c 1 -W 1"));
  for (Client* c : {&others_[0], &others_[2]}) {
    SCOPED_TRACE(c->r[3]);
    EXPECT_TRUE(Ping(true, c->r[4]));
    EXPECT_TRUE(Ping(false, c->r[3]));
  }
  if (engine_) {
    EXPECT_EQ(engine_->Sessions().size(), 2u);
  }

  // The stop removes every session; the stack's own device and route go with the stack.
  // The client ends go first: the selected stack is the process's, and the server's workers tear
  // tunnels down as their connections end.
  for (Client& c : others_) Drop(c.tunnel);
  cli_->Run([&] {
    for (Client& c : others_) c.line.reset();
  });
  srv_->Run([&] { StopServer(); });
  if (engine_) {
    EXPECT_TRUE(engine_->Sessions().empty()) << [&] {
      std::string left;
      for (const auto& i : engine_->Sessions()) left += " " + i.name;
      return "left:" + left;
    }();
    EXPECT_NE(ShOut(net_->InA("ip -o link show")).find(": v6s"), std::string::npos);
  }
  SelectStack(&stack_);
  serverStack_.reset();
  engine_ = nullptr;
  perSession_ = nullptr;
  EXPECT_EQ(Remnants(), "");
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/fd") <= fds + 2; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
}

// One's complement sum of 16-bit words.
std::uint32_t Sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  return sum;
}

std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An Ethernet frame carrying IPv4 and UDP from -> to with payload; the checksums as asked.
struct FrameShape {
  bool badIpChecksum = false;
  int udpChecksum = 0;  // 0: none, 1: right, 2: wrong
  bool otherHost = false;
};
std::string UdpFrame(const std::uint8_t dstMac[6], std::uint32_t fromV4, std::uint16_t fromPort,
                     std::uint32_t toV4, std::uint16_t toPort, const std::string& payload,
                     const FrameShape& shape) {
  std::string f(14 + 20 + 8 + payload.size(), '\0');
  auto* b = reinterpret_cast<std::uint8_t*>(f.data());
  static const std::uint8_t kOther[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  std::memcpy(b, shape.otherHost ? kOther : dstMac, 6);
  b[6] = 0x02;  // a made-up source MAC
  b[12] = 0x08;
  std::uint8_t* ip = b + 14;
  const std::size_t total = 20 + 8 + payload.size();
  ip[0] = 0x45;
  ip[2] = static_cast<std::uint8_t>(total >> 8);
  ip[3] = static_cast<std::uint8_t>(total);
  ip[6] = 0x40;
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip + 12, &fromV4, 4);
  std::memcpy(ip + 16, &toV4, 4);
  std::uint16_t c = Fold(Sum16(ip, 20));
  if (shape.badIpChecksum) c ^= 0x5555;
  ip[10] = static_cast<std::uint8_t>(c >> 8);
  ip[11] = static_cast<std::uint8_t>(c);
  std::uint8_t* udp = ip + 20;
  std::memcpy(udp, &fromPort, 2);
  std::memcpy(udp + 2, &toPort, 2);
  udp[4] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  udp[5] = static_cast<std::uint8_t>(8 + payload.size());
  std::memcpy(udp + 8, payload.data(), payload.size());
  if (shape.udpChecksum) {
    std::uint32_t sum = Sum16(ip + 12, 8) + 17 + 8 + static_cast<std::uint32_t>(payload.size());
    std::uint16_t u = Fold(Sum16(udp, 8 + payload.size(), sum));
    if (u == 0) u = 0xffff;
    if (shape.udpChecksum == 2) u ^= 0x0101;
    udp[6] = static_cast<std::uint8_t>(u >> 8);
    udp[7] = static_cast<std::uint8_t>(u);
  }
  return f;
}

// The MAC address of the server's end of the veth.
bool ServerMac(const NetnsPair& net, std::uint8_t mac[6]) {
  const std::vector<std::string> link = Words(ShOut(net.InA("ip -o link show va")));
  auto at = std::find(link.begin(), link.end(), "link/ether");
  return at != link.end() && at + 1 != link.end() &&
         std::sscanf((at + 1)->c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2],
                     &mac[3], &mac[4], &mac[5]) == 6;
}

bool SendFrame(const char* device, const std::string& frame) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex(device));
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, frame.data(), 6);
  const bool ok = sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to) == static_cast<ssize_t>(frame.size());
  close(fd);
  return ok;
}

void ServerNetns::HostileFramesAreNotTaken() {
  Start();
  auto [g, r] = SignIn();
  ASSERT_EQ(r.size(), 6u) << reply_;
  LinuxStack::UdpTransport udp = Udp(g, r, 40000);
  Up(r, &udp);
  ASSERT_TRUE(Ping(true, r[4]));  // her endpoint is known
  std::uint8_t mac[6];
  ASSERT_TRUE(ServerMac(*net_, mac));
  // To a host behind the server: the kernel path would carry it to the server's device.
  const std::string payload =
      std::string(udp.token, udp.token + 8) + EchoRequest(r[3].c_str(), kServerHostV6);
  auto frame = [&](const FrameShape& shape) {
    return UdpFrame(mac, V4(NetnsPair::kV4B), htons(40000), V4(NetnsPair::kV4A), udp.remotePort,
                    payload, shape);
  };
  struct Case {
    const char* what;
    std::function<bool()> send;
    bool taken;
  } cases[] = {
      {"a sound frame", [&] { return SendFrame("vb", frame({})); }, true},
      {"a right UDP checksum",
       [&] {
         return SendFrame("vb", frame({false, 1, false}));
       },
       true},
      {"a bad IPv4 header checksum",
       [&] {
         return SendFrame("vb", frame({true, 0, false}));
       },
       false},
      {"a wrong UDP checksum",
       [&] {
         return SendFrame("vb", frame({false, 2, false}));
       },
       false},
      {"a frame for another host",
       [&] {
         return SendFrame("vb", frame({false, 0, true}));
       },
       false},
      {"6in4 from her address",
       [&] {
         return SendProto41(NetnsPair::kV4B, NetnsPair::kV4A,
                            EchoRequest(r[3].c_str(), kServerHostV6));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Figures before = ServerStats();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(cli_->Run(c.send));
    // A sound frame behind them: once it is taken, they have been judged.
    ASSERT_TRUE(cli_->Run([&] { return SendFrame("vb", frame({})); }));
    EXPECT_TRUE(WaitFor([&] { return ServerStats().received >= before.received + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The per-session stack also counts the client device's own chatter.
    const std::uint64_t got = ServerStats().received - before.received;
    if (c.taken) {
      EXPECT_GE(got, 21u);
    } else {
      EXPECT_LT(got, 11u) << got << " taken";
    }
    if (GetParam() == Stack::kEngine) {
      EXPECT_EQ(got, c.taken ? 21u : 1u);
    }
  }
  Down();
}

// A third party that never spoke to the server gets a keep-alive with alice's token sent in its
// name: it receives at most one challenge a second, and alice's downstream stays with her.
TEST_P(ServerNetns, ASpoofedKeepAliveRedirectsNothing) {
  Start();
  auto [g, r] = SignIn();
  ASSERT_EQ(r.size(), 6u) << reply_;
  LinuxStack::UdpTransport udp = Udp(g, r, 40000);
  Up(r, &udp);
  ASSERT_TRUE(Ping(true, r[4]));
  ASSERT_EQ(Sh(net_->InB("ip addr add 192.0.2.4/24 dev vb")), 0);
  const int victim = cli_->Run([&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = V4("192.0.2.4");
    at.sin_port = htons(40004);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    return fd;
  });
  ASSERT_GE(victim, 0);
  std::uint8_t mac[6];
  ASSERT_TRUE(ServerMac(*net_, mac));
  const std::string spoofed = UdpFrame(mac, V4("192.0.2.4"), htons(40004), V4(NetnsPair::kV4A),
                                       udp.remotePort, std::string(udp.token, udp.token + 8), {});
  // The spoofed keep-alives, then the server pings alice for two seconds.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cli_->Run([&] { return SendFrame("vb", spoofed); }));
  EXPECT_TRUE(Ping(false, r[3], "-c 10"));
  int got = 0;
  cli_->Run([&] {
    char buf[2048];
    while (recv(victim, buf, sizeof buf, 0) > 0) ++got;
    close(victim);
  });
  EXPECT_LE(got, 3) << "datagrams that reached the third party";
  EXPECT_EQ(server_->Hub().figures().moves, 0u);
  std::printf("[ measured ] third party received %d datagrams (challenges %llu)\n", got,
              static_cast<unsigned long long>(server_->Hub().figures().challenges));
  Down();
}

TEST_P(ServerNetns, FramesTheStackWouldDropAnd6in4IntoUdpAreNotTaken) {
  HostileFramesAreNotTaken();
}

TEST_P(ServerNetns, FramesTheStackWouldDropAnd6in4IntoUdpAreNotTakenInUserSpace) {
  if (GetParam() != Stack::kEngine) GTEST_SKIP() << "the engine's user-space path";
  userPath_ = true;
  HostileFramesAreNotTaken();
}

INSTANTIATE_TEST_SUITE_P(Stacks, ServerNetns, ::testing::Values(Stack::kEngine, Stack::kPerSession),
                         StackName);

}  // namespace
}  // namespace v6tunnel::testing
