// As root: v6tunnel-up behind a real NAT. A server namespace runs v6tunneld; a router namespace
// masquerades two client namespaces (nftables, random source ports) and drops protocol 41.
// Both clients get tunnels over UDP that carry pings both ways and bulk TCP to the server's host
// intact; a NAT mapping that changes mid-session keeps the tunnel after the next keep-alive;
// datagrams with unknown tokens are dropped unanswered; a server that offers nothing still gets
// the plain dialogue and a 6in4 tunnel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encrypt.h"
#include "headless/state_file.h"
#include "headless/wait_for.h"
#include "platform/temp_dir.h"
#include "tunnel/bulk_tcp.h"
#include "tunnel/linux_netns.h"

namespace v6tunnel::testing {
namespace {

using std::chrono::milliseconds;

constexpr const char kServerV4[] = "192.0.2.2";
constexpr const char kOutsideV4[] = "192.0.2.1";  // the router's outside address
constexpr const char kUdpPort[] = "20200";
// An address of the server's host outside the pool: its services are reached there through
// the tunnel (the server's end of a tunnel answers pings only).
constexpr const char kServerHostV6[] = "fd00:6:a::1";

class NatNetns : public ::testing::Test {
 protected:
  struct Client {
    std::string ns, lanV4, name, statePath, log;
    pid_t pid = 0;
  };

  void SetUp() override {
    std::string why = NetnsUnavailable();
    if (why.empty() && Sh("command -v nft") != 0) why = "needs nft (nftables)";
    if (why.empty() && Sh("command -v conntrack") != 0) why = "needs conntrack";
    if (why.empty() && Sh("command -v ethtool") != 0) why = "needs ethtool";
    if (!why.empty()) GTEST_SKIP() << why;
    static int serial = 0;
    base_ = "v6nat" + std::to_string(getpid()) + "n" + std::to_string(serial++);
    server_ = base_ + "s";
    router_ = base_ + "r";
    for (int i = 0; i < 2; ++i) {
      clients_[i].ns = clients_[i].name = base_ + "c" + std::to_string(i + 1);
      clients_[i].lanV4 = "10.0." + std::to_string(i + 1) + ".2";
    }
    made_ = true;
    ASSERT_TRUE(BuildNetworks()) << "namespaces, links or the NAT could not be set up";
    std::filesystem::copy_file(V6TUNNELD_PATH, dir_ / "v6tunneld");
    chmod((dir_ / "v6tunneld").c_str(), 0755);
    dir_.Write("access.inf", "alice pw-alice\r\nbob pw-bob\r\n");
  }

  void TearDown() override {
    for (Client& c : clients_) {
      if (c.pid > 0) {
        kill(c.pid, SIGTERM);
        if (!WaitFor([&] { return waitpid(c.pid, nullptr, WNOHANG) == c.pid; },
                     milliseconds(5000))) {
          kill(c.pid, SIGKILL);
          waitpid(c.pid, nullptr, 0);
        }
      }
      if (!c.statePath.empty()) std::filesystem::remove(c.statePath);
    }
    if (serverPid_ > 0) {
      kill(serverPid_, SIGTERM);
      if (!WaitFor([&] { return kill(serverPid_, 0) != 0; }, milliseconds(5000)))
        kill(serverPid_, SIGKILL);
    }
    if (made_) {
      for (const std::string& ns : {server_, router_, clients_[0].ns, clients_[1].ns})
        Sh("ip netns del " + ns);
    }
  }

  static std::string In(const std::string& ns, const std::string& cmd) {
    return "ip netns exec " + ns + " " + cmd;
  }

  // The server's link to the router, one link per client LAN, masquerade on the outside link
  // with random source ports, protocol 41 dropped in the forward path.
  bool BuildNetworks() {
    auto ok = [](std::initializer_list<std::string> cmds) {
      for (const std::string& c : cmds)
        if (Sh(c) != 0) return false;
      return true;
    };
    if (!ok({"ip netns add " + server_, "ip netns add " + router_, "ip netns add " + clients_[0].ns,
             "ip netns add " + clients_[1].ns,
             "ip -n " + router_ + " link add ro type veth peer name vs netns " + server_,
             "ip -n " + router_ + " link add r1 type veth peer name vc netns " + clients_[0].ns,
             "ip -n " + router_ + " link add r2 type veth peer name vc netns " + clients_[1].ns,
             "ip -n " + server_ + " addr add " + kServerV4 + "/24 dev vs",
             "ip -n " + router_ + " addr add " + kOutsideV4 + "/24 dev ro",
             "ip -n " + router_ + " addr add 10.0.1.1/24 dev r1",
             "ip -n " + router_ + " addr add 10.0.2.1/24 dev r2",
             "ip -n " + clients_[0].ns + " addr add 10.0.1.2/24 dev vc",
             "ip -n " + clients_[1].ns + " addr add 10.0.2.2/24 dev vc"}))
      return false;
    for (const std::string& ns : {server_, router_, clients_[0].ns, clients_[1].ns})
      if (Sh("ip -n " + ns + " link set lo up") != 0) return false;
    if (Sh("ip -n " + server_ + " addr add " + kServerHostV6 + "/128 dev lo") != 0) return false;
    if (!ok({"ip -n " + server_ + " link set vs up", "ip -n " + router_ + " link set ro up",
             "ip -n " + router_ + " link set r1 up", "ip -n " + router_ + " link set r2 up",
             "ip -n " + clients_[0].ns + " link set vc up",
             "ip -n " + clients_[1].ns + " link set vc up",
             "ip -n " + clients_[0].ns + " route add default via 10.0.1.1",
             "ip -n " + clients_[1].ns + " route add default via 10.0.2.1",
             // The server's UDP super-datagrams cut before the link, as on a wire: a veth
             // would carry them whole to the clients' kernel paths.
             In(server_, "ethtool -K vs tx-udp-segmentation off"),
             In(router_, "sysctl -qw net.ipv4.ip_forward=1")}))
      return false;
    const std::string rules =
        dir_.Write("nat.nft",
                   "table ip v6nat {\n"
                   "  chain masq { type nat hook postrouting priority srcnat; policy accept;\n"
                   "    oifname \"ro\" masquerade random; }\n"
                   "  chain drop41 { type filter hook forward priority filter; policy accept;\n"
                   "    ip protocol 41 counter drop; }\n"
                   "}\n");
    if (Sh(In(router_, "nft -f " + rules)) != 0) return false;
    // A veth end may carry nothing for a while after it comes up: wait until each LAN reaches
    // the server through the NAT.
    for (const Client& c : clients_) {
      bool reached = false;
      for (int i = 0; i < 10 && !reached; ++i)
        reached = Sh(In(c.ns, std::string("ping -n -q -c 1 -W 1 ") + kServerV4)) == 0;
      if (!reached) return false;
    }
    return true;
  }

  // Removes the NAT and the filter; the server reaches the LANs through the router instead.
  void RouteWithoutNat() {
    ASSERT_EQ(Sh(In(router_, "nft delete table ip v6nat")), 0);
    ASSERT_EQ(Sh("ip -n " + server_ + " route add 10.0.0.0/16 via " + kOutsideV4), 0);
  }

  // v6tunneld in the server namespace; `extra` holds more lines of [tunnel-server].
  void StartServer(const std::string& extra = "") {
    dir_.Write("plindor.ini", std::string("[tunnel-server]\r\nlisten=") + kServerV4 + ":" +
                                  kUdpPort +
                                  "\r\npool=fd00:6:9::/64\r\nuser=root\r\nstatus=none\r\n" + extra);
    const std::string out = ShOut(In(server_, dir_ / "v6tunneld") + " >/dev/null 2>>" +
                                  (dir_ / "server.log") + " </dev/null & echo $!");
    serverPid_ = std::atoi(out.c_str());
    ASSERT_GT(serverPid_, 0);
    ASSERT_TRUE(WaitFor([&] { return ServerLog().find("listening") != std::string::npos; },
                        milliseconds(10000)))
        << ServerLog();
  }
  std::string ServerLog() const { return TempDir::Read(dir_ / "server.log"); }

  // v6tunnel-up in the client's namespace with a profile of its own (keep-alive every second).
  void StartClient(Client& c, const std::string& user, const std::string& password,
                   const std::string& extra = "") {
    const std::string profile = dir_.Write(
        c.name + ".conf", std::string("[tunnel]\nserver=") + kServerV4 + ":" + kUdpPort +
                              "\nusername=" + user +
                              "\npassword=" + std::string(Scramble(ShortString(password)).view()) +
                              "\nkeepalive=1\nretry-min=0.5\n" + extra);
    chmod(profile.c_str(), 0600);
    c.statePath = StateFilePath("/run", c.name);
    c.log = dir_ / (c.name + ".log");
    const std::string ns = "/run/netns/" + c.ns;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      int logfd = open(c.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0 || logfd < 0 || dup2(logfd, 2) < 0) _exit(126);
      execl(V6TUNNEL_UP_PATH, "v6tunnel-up", "-p", profile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    c.pid = pid;
  }
  static std::string ClientLog(const Client& c) { return TempDir::Read(c.log); }

  static TTunnelState State(const Client& c) {
    TTunnelState s;
    ReadStateFile(c.statePath, s);
    return s;
  }
  static bool WaitUp(const Client& c) {
    return WaitFor([&] { return State(c).state == "up"; }, milliseconds(10000));
  }

  // One ping of up to three that comes back.
  static bool Ping(const std::string& ns, const std::string& v6) {
    for (int i = 0; i < 3; ++i)
      if (Sh(In(ns, "ping -6 -n -c 1 -W 1 " + v6)) == 0) return true;
    return false;
  }
  // From the client to the server's end of its tunnel and back the other way.
  void PingBothWays(const Client& c) {
    const TTunnelState s = State(c);
    EXPECT_TRUE(Ping(c.ns, s.remoteV6)) << c.name << " to the server\n" << ClientLog(c);
    EXPECT_TRUE(Ping(server_, s.localV6)) << "the server to " << c.name << "\n" << ClientLog(c);
  }

  // The router's source port of the client's UDP mapping ("" when it has none).
  std::string MappedPort(const Client& c) {
    const std::string out = ShOut(
        In(router_, "conntrack -L -p udp --orig-src " + c.lanV4 + " --orig-port-dst " + kUdpPort));
    // The reply direction's destination port is the one the NAT chose.
    const std::size_t first = out.find("dport=");
    const std::size_t second = first == std::string::npos ? first : out.find("dport=", first + 1);
    if (second == std::string::npos) return "";
    return out.substr(second + 6, out.find_first_not_of("0123456789", second + 6) - second - 6);
  }

  TempDir dir_;
  std::string base_, server_, router_;
  Client clients_[2];
  pid_t serverPid_ = 0;
  bool made_ = false;
};

TEST_F(NatNetns, TwoClientsBehindOneNatGetUdpTunnelsWithProtocol41Dropped) {
  StartServer();
  StartClient(clients_[0], "alice", "pw-alice");
  StartClient(clients_[1], "bob", "pw-bob");
  for (const Client& c : clients_) {
    ASSERT_TRUE(WaitUp(c)) << ClientLog(c) << ServerLog();
    const TTunnelState s = State(c);
    EXPECT_EQ(s.transport, std::string("UDP port ") + kUdpPort) << ClientLog(c);
    EXPECT_EQ(s.localV4, kOutsideV4) << "the server saw the NAT's address";
    EXPECT_NE(ClientLog(c).find("a NAT is between"), std::string::npos) << ClientLog(c);
  }
  EXPECT_NE(State(clients_[0]).localV6, State(clients_[1]).localV6);
  for (const Client& c : clients_) PingBothWays(c);
}

TEST_F(NatNetns, ChangedNatMappingKeepsTheTunnelAfterTheNextKeepAlive) {
  StartServer();
  Client& c = clients_[0];
  StartClient(c, "alice", "pw-alice");
  ASSERT_TRUE(WaitUp(c)) << ClientLog(c) << ServerLog();
  PingBothWays(c);
  const std::int64_t since = State(c).since;
  const std::string before = MappedPort(c);
  ASSERT_FALSE(before.empty());

  // The router forgets the mapping; the next keep-alive makes a new one on another port.
  ASSERT_EQ(Sh(In(router_, "conntrack -D -p udp --orig-src " + c.lanV4)), 0);
  std::string after;
  ASSERT_TRUE(WaitFor(
      [&] {
        after = MappedPort(c);
        return !after.empty();
      },
      milliseconds(5000)));
  EXPECT_NE(after, before) << "the NAT kept the port: the test shows nothing";
  // Nothing but the keep-alive told the server: it answers on the new mapping.
  EXPECT_TRUE(Ping(server_, State(c).localV6)) << ClientLog(c) << ServerLog();
  EXPECT_TRUE(Ping(c.ns, State(c).remoteV6));
  EXPECT_EQ(State(c).state, "up");
  EXPECT_EQ(State(c).since, since) << "the tunnel was rebuilt\n" << ClientLog(c);
}

TEST_F(NatNetns, DatagramsWithUnknownTokensAreDroppedUnanswered) {
  StartServer();
  Client& c = clients_[0];
  StartClient(c, "alice", "pw-alice");
  ASSERT_TRUE(WaitUp(c)) << ClientLog(c) << ServerLog();
  const TTunnelState s = State(c);

  // From the other LAN, through the same NAT: an echo request as if from the client, behind
  // a token of its own; a keep-alive with an unknown token; a datagram too short for one.
  NetnsThread other(clients_[1].ns);
  ASSERT_TRUE(other.ok());
  const bool answered = other.Run([&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(kUdpPort)));
    inet_pton(AF_INET, kServerV4, &to.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return true;
    std::mt19937_64 rng(std::random_device{}());
    std::uint8_t dgram[8 + 48] = {};
    for (int i = 0; i < 8; ++i) dgram[i] = static_cast<std::uint8_t>(rng());
    std::uint8_t* ip6 = dgram + 8;
    ip6[0] = 0x60;
    ip6[5] = 8;   // payload length
    ip6[6] = 58;  // ICMPv6
    ip6[7] = 64;  // hop limit
    inet_pton(AF_INET6, s.localV6.c_str(), ip6 + 8);
    inet_pton(AF_INET6, s.remoteV6.c_str(), ip6 + 24);
    ip6[40] = 128;  // echo request
    for (int round = 0; round < 5; ++round) {
      send(fd, dgram, sizeof dgram, 0);
      send(fd, dgram, 8, 0);
      send(fd, dgram, 3, 0);
    }
    timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::uint8_t buf[2048];
    const bool got = recv(fd, buf, sizeof buf, 0) > 0;
    close(fd);
    return got;
  });
  EXPECT_FALSE(answered) << "a datagram with an unknown token was answered";
  // The session's endpoint stayed the client's own: the server still reaches it.
  PingBothWays(c);
  EXPECT_EQ(State(c).since, s.since);

  // The server counted them; it says how many when it stops.
  kill(serverPid_, SIGTERM);
  std::string log;
  std::smatch m;
  const std::regex dropped("(\\d+) UDP datagrams with an unknown token dropped");
  ASSERT_TRUE(WaitFor(
      [&] {
        log = ServerLog();
        return std::regex_search(log, m, dropped);
      },
      milliseconds(10000)))
      << log;
  EXPECT_GE(std::stoul(m[1].str()), 10u) << m[0].str();
}

TEST_F(NatNetns, BulkTcpThroughTheUdpTunnelArrivesIntact) {
  StartServer();
  Client& c = clients_[0];
  StartClient(c, "alice", "pw-alice");
  ASSERT_TRUE(WaitUp(c)) << ClientLog(c) << ServerLog();
  const TTunnelState s = State(c);
  ASSERT_EQ(s.transport, std::string("UDP port ") + kUdpPort);
  NetnsThread inServer(server_), inClient(c.ns);
  ASSERT_TRUE(inServer.ok() && inClient.ok());
  constexpr std::size_t kBytes = 16 << 20;
  EXPECT_TRUE(Intact(BulkTcpBothWays(inServer, inClient, kServerHostV6, 5201, kBytes), kBytes))
      << ClientLog(c);
}

// No NAT and a server that offers nothing: the plain dialogue, a 6in4 tunnel, even when the
// client asks for UDP.
TEST_F(NatNetns, ServerOfferingNothingGetsThePlainDialogueAndSixIn4) {
  RouteWithoutNat();
  StartServer("udp=off\r\n");
  Client& c = clients_[0];
  StartClient(c, "alice", "pw-alice", "transport=udp\n");
  ASSERT_TRUE(WaitUp(c)) << ClientLog(c) << ServerLog();
  const TTunnelState s = State(c);
  EXPECT_EQ(s.transport, "6in4");
  EXPECT_EQ(s.localV4, c.lanV4);
  const std::string log = ClientLog(c);
  EXPECT_EQ(log.find("udp="), std::string::npos) << log;
  EXPECT_EQ(log.find("token="), std::string::npos) << log;
  EXPECT_NE(log.find("transport=udp, but the server offered no UDP transport"), std::string::npos)
      << log;
  PingBothWays(c);
}

}  // namespace
}  // namespace v6tunnel::testing
