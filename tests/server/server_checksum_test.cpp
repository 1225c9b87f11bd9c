// As root: inner packets cross a tunnel with valid checksums whatever carries them. The server
// in namespace a (its host's address on the loopback) with a host behind it in namespace c, a
// client in namespace b; UDP (empty, small and full-size datagrams), TCP and ICMPv6 between the
// client and each host, both ways, over 6in4 and UDP, through each of the server's stacks and
// each of the client's paths. No receiver's stack counts a checksum error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "server/server_fixture.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/SharedStack.h"
#include "tunnel/bulk_tcp.h"
#include "tunnel/linux_netns.h"
#include "tunnel/text_values.h"
#include "tunnel/tunnel_serv2.h"

namespace v6tunnel::testing {
namespace {

// The checksum-error counters of a namespace's stack: UDP over IPv6 as it arrives, UDP found
// bad while queued on a socket (the kernel counts those in its IPv4 table), ICMPv6, TCP.
struct CsumErrors {
  std::uint64_t udp6 = 0, udpQueued = 0, icmp6 = 0, tcp = 0;
};

// Reads the table as pairs of name and value separated by white space, the layout of
// /proc/net/snmp6. A name that is absent gives 0.
std::uint64_t Field(const std::string& table, const std::string& name) {
  std::istringstream in(table);
  for (std::string key, value; in >> key >> value;)
    if (key == name) return std::stoull(value);
  return 0;
}

// /proc/net/snmp holds a header line and a value line per protocol ("Tcp:", "Udp:", ...).
std::uint64_t SnmpField(const std::string& snmp, const std::string& protocol,
                        const std::string& name) {
  // Each turn takes two lines, names and then values. The colon in the protocol argument matters:
  // "Udp:" does not match the "UdpLite:" lines.
  std::istringstream in(snmp);
  for (std::string head, values; std::getline(in, head) && std::getline(in, values);) {
    if (head.rfind(protocol, 0) != 0) continue;
    std::vector<std::string> h = Words(head), v = Words(values);
    // Index 0 is the protocol word in both lines, so the columns are matched from 1.
    for (std::size_t i = 1; i < h.size() && i < v.size(); ++i)
      if (h[i] == name) return std::stoull(v[i]);
  }
  return 0;
}

// The kernel keeps these counters per network namespace, so they are read by a process started
// inside the one in question.
CsumErrors ErrorsIn(const std::string& ns) {
  const std::string in = "ip netns exec " + ns + " cat /proc/net/";
  const std::string snmp6 = ShOut(in + "snmp6"), snmp = ShOut(in + "snmp");
  return {Field(snmp6, "Udp6InCsumErrors"), SnmpField(snmp, "Udp:", "InCsumErrors"),
          Field(snmp6, "Icmp6InCsumErrors"), SnmpField(snmp, "Tcp:", "InCsumErrors")};
}

// UDP datagrams of each size from `from` (bound to fromV6) to a socket of `to` on toV6:port;
// the number that arrived whole.
int UdpCrossing(NetnsThread& from, const char* fromV6, NetnsThread& to, const char* toV6,
                std::uint16_t port, const std::vector<std::size_t>& sizes) {
  sockaddr_in6 at{}, source{};
  at.sin6_family = source.sin6_family = AF_INET6;
  at.sin6_port = htons(port);
  inet_pton(AF_INET6, toV6, &at.sin6_addr);
  inet_pton(AF_INET6, fromV6, &source.sin6_addr);
  // A socket belongs to the namespace of the thread that creates it, and stays there. It is
  // therefore opened on the receiver's thread, while the calling thread can poll and read it
  // below. It is bound before anything is sent, so that the datagrams find a socket to queue on.
  int rx = to.Run([&] {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
  if (rx < 0) return -1;
  bool sent = from.Run([&] {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
    for (std::size_t size : sizes) {
      std::vector<std::uint8_t> d(size);
      // The pattern depends on the position and the size, so the receiver can check a datagram
      // from its length alone. For size 100, byte 0 is 100, byte 1 is 107 and byte 23 is 261 mod
      // 256 = 5.
      for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + size);
      ok = ok && sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at) ==
                     static_cast<ssize_t>(size);
    }
    close(fd);
    return ok;
  });
  int whole = 0;
  std::vector<std::uint8_t> buf(65536);
  // Nothing is read if a send failed, and the result is then 0. A wait of two seconds without a
  // datagram ends the count, so a loss shows as a number below sizes.size().
  for (std::size_t n = 0; sent && n < sizes.size(); ++n) {
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) break;
    ssize_t got = recv(rx, buf.data(), buf.size(), 0);
    // A datagram of length 0 is a valid arrival: the loop has no byte to check and it counts as
    // whole.
    bool ok = got >= 0;
    for (ssize_t i = 0; ok && i < got; ++i)
      ok = buf[static_cast<std::size_t>(i)] == static_cast<std::uint8_t>(i * 7 + got);
    whole += ok;
  }
  close(rx);
  return whole;
}

constexpr std::size_t kTcpBytes = 1 << 20;

// Both streams arrived whole (retransmissions are not judged here: every segment counts,
// and the checksum errors are counted where they happen).
::testing::AssertionResult Whole(const BulkTcp& t) {
  // Index 0 is the stream there and 1 the stream back. Each must have been sent in full and have
  // all its 1048576 bytes intact.
  if (!t.connected) return ::testing::AssertionFailure() << "connect through the tunnel failed";
  for (int i = 0; i < 2; ++i)
    if (!t.sent[i] || t.intact[i] != kTcpBytes)
      return ::testing::AssertionFailure()
             << (i ? "back" : "there") << ": first bad or missing byte at " << t.intact[i] << " of "
             << kTcpBytes;
  return ::testing::AssertionSuccess();
}

// Where the server's packets are carried, and the client's.
enum class Server { kEngineKernel, kEngineUser, kPerSession };
// The two ends are chosen independently: three ways for the server times two for the client make
// the six parameters at the end.
struct Paths {
  Server server;
  LinuxStack::Datapath client;
};

// GoogleTest wants unique names of letters, digits and underscores here, so these differ from the
// readable ones in PrintTo. Both tables are indexed by the enum's value and have to keep its
// order.
std::string PathsName(const ::testing::TestParamInfo<Paths>& info) {
  static const char* const kServer[] = {"engine_kernel", "engine_user", "per_session"};
  return std::string(kServer[static_cast<int>(info.param.server)]) +
         (info.param.client == LinuxStack::Datapath::kUser ? "_client_user" : "_client_kernel");
}

// GoogleTest finds this by its name and argument type and uses it to show the parameter when a
// test fails.
void PrintTo(const Paths& paths, std::ostream* out) {
  static const char* const kServer[] = {"the engine's kernel path", "the engine's user-space path",
                                        "a kernel interface per tunnel"};
  *out << kServer[static_cast<int>(paths.server)] << ", the client's "
       << (paths.client == LinuxStack::Datapath::kUser ? "user-space" : "kernel") << " path";
}

constexpr const char kServerHostV6[] = "fd00:6:a::1";
constexpr const char kBehindV6[] = "fd00:6:c::2";

// Server, client and the host behind run in one process, each on a thread that has entered its own
// namespace; work is handed over with Run because a namespace is a property of the thread. The
// selected stack, however, is shared by all of them, so the client's steps select clientStack_ for
// as long as they need it and then put the server's back.
class InnerChecksumsNetns : public ServerTest, public ::testing::WithParamInterface<Paths> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    std::string why = NetnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<NetnsPair>("v6ck");
    ASSERT_TRUE(net_->ok()) << "could not create the namespaces";
    // The third namespace takes the name of the first with its last character replaced by "c".
    behind_ = net_->a.substr(0, net_->a.size() - 1) + "c";
    const std::string inC = "ip netns exec " + behind_ + " ";
    ASSERT_EQ(Sh("ip netns add " + behind_), 0);
    // Set once the namespace exists, so that TearDown, which also runs after a failed SetUp,
    // deletes just what was made.
    madeBehind_ = true;
    // The order matters: the veth pair comes first, as the later commands name its ends. With
    // "nodad" the addresses are usable at once, without duplicate address detection. Forwarding
    // lets the server's namespace pass packets between the tunnel and the veth, and the default
    // route sends the replies of the host behind back that way.
    for (const std::string& cmd :
         {net_->InA("ip link add vc type veth peer name vh netns " + behind_),
          net_->InA(std::string("ip addr add ") + kServerHostV6 + "/128 dev lo"),
          net_->InA("ip addr add fd00:6:c::1/64 dev vc nodad"), net_->InA("ip link set vc up"),
          net_->InA("sysctl -q -w net.ipv6.conf.all.forwarding=1"), inC + "ip link set lo up",
          inC + "ip addr add " + kBehindV6 + "/64 dev vh nodad", inC + "ip link set vh up",
          inC + "ip -6 route add default via fd00:6:c::1"})
      ASSERT_EQ(Sh(cmd), 0) << cmd;
    srv_ = std::make_unique<NetnsThread>(net_->a);
    cli_ = std::make_unique<NetnsThread>(net_->b);
    host_ = std::make_unique<NetnsThread>(behind_);
    ASSERT_TRUE(srv_->ok() && cli_->ok() && host_->ok()) << "setns failed";
    config_.listenAddress = V4(NetnsPair::kV4A);
    clientStack_.SetDatapath(GetParam().client);
  }
  void TearDown() override {
    // The threads may be null when SetUp was skipped or failed early. The client's tunnel goes
    // first, on its own thread and with its own stack selected, and the server follows.
    if (cli_) {
      cli_->Run([&] {
        SelectStack(&clientStack_);
        tunnel_.reset();
        line_.reset();
      });
    }
    if (srv_) srv_->Run([&] { StopServer(); });
    // Another stack is selected before the server's is destroyed, so the selection does not point
    // to a dead object. The threads end before their namespaces are deleted, since a namespace
    // lives on while a thread is in it.
    SelectStack(&stack_);
    serverStack_.reset();
    host_.reset();
    cli_.reset();
    srv_.reset();
    if (madeBehind_) Sh("ip netns del " + behind_);
    net_.reset();
    ServerTest::TearDown();
  }
  // The server on a fresh stack; with udp its sessions join its UDP hub, as v6tunneld's do
  // with "udp" on (the per-session stack then carries them in user space).
  void Start(bool udp) {
    config_.udp = udp;
    // A test calls Start twice. The stack of the previous round is destroyed while the fixture's
    // is selected, and both raw pointers are cleared because they pointed into it.
    srv_->Run([&] {
      SelectStack(&stack_);
      serverStack_.reset();
      engine_ = nullptr;
      perSession_ = nullptr;
      StartStack();
    });
    // Has to be set before StartServer. It ties the server's UDP hub to whichever stack is in use;
    // exactly one of engine_ and perSession_ is set by now, and the join callback relies on that.
    prepare_ = [this, udp](TTunnelServer& server) {
      if (engine_ && udp) engine_->UseUdpHub(&server.Hub());
      if (perSession_) perSession_->UseUdpHub(udp ? &server.Hub() : nullptr);
      server.SetUdpJoin([this](std::int32_t iface, const std::uint8_t* token) {
        return engine_ ? engine_->JoinUdpHub(iface, token) : perSession_->JoinUdpHub(iface, token);
      });
    };
    srv_->Run([&] { StartServer(); });
  }
  void StartStack() {
    if (GetParam().server == Server::kPerSession) {
      auto linux = std::make_unique<LinuxStack>();
      // The typed pointer is taken before ownership moves to serverStack_, which knows the object
      // by its base type and does not offer the calls the tests need.
      perSession_ = linux.get();
      serverStack_ = std::move(linux);
    } else {
      auto engine = std::make_unique<SharedStack>(config_.poolPrefix.bytes, config_.poolLength, 2);
      // The path is chosen before Start, so the engine starts on it.
      engine->SetDatapath(GetParam().server == Server::kEngineKernel ? LinuxStack::Datapath::kKernel
                                                                     : LinuxStack::Datapath::kUser);
      ASSERT_EQ(engine->Start(), 0) << engine->DatapathNote();
      engine_ = engine.get();
      serverStack_ = std::move(engine);
    }
    SelectStack(serverStack_.get());
  }
  // Signs alice in from namespace b and builds her end over UDP or 6in4; the reply's words.
  std::vector<std::string> Up(bool udp) {
    return cli_->Run([&] {
      line_ = std::make_unique<LineClient>(port_, 0, V4(NetnsPair::kV4A));
      std::vector<std::string> g = Words(line_->Read());
      // The greeting has two words, and a third with the server's UDP port when UDP is on. A
      // greeting or reply of another length is returned as it stands, and the test checks the
      // number of words it gets.
      if (g.size() != (udp ? 3u : 2u)) return g;
      line_->Send(LineClient::SignInLine("alice", "secret", g[1]));
      std::vector<std::string> r = Words(line_->Read());
      if (r.size() != (udp ? 6u : 5u)) return r;
      if (udp) {
        LinuxStack::UdpTransport t;
        // The port follows a prefix of four characters and is put into network order.
        t.remotePort = htons(static_cast<std::uint16_t>(std::stoi(g[2].substr(4))));
        // The token is eight bytes, written as 16 hex digits after a prefix of six characters:
        // byte 0 comes from characters 6 and 7, byte 7 from 20 and 21, and "0a" gives 10.
        for (int i = 0; i < 8; ++i)
          t.token[i] = static_cast<std::uint8_t>(std::stoi(r[5].substr(6 + 2 * i, 2), nullptr, 16));
        // Applies to the next tunnel made, so it must come before the constructor below.
        clientStack_.UseUdpForNext(t);
      }
      SelectStack(&clientStack_);
      // The reply's words 1 to 4 are the client's IPv4 address, the server's, the client's IPv6
      // address and the server's, as seen from the client.
      tunnel_ = std::make_unique<TIPv6Tunnel>(V4(r[1]), V4(r[2]), V6(r[3]), V6(r[4]), true, 0);
      if (udp) clientStack_.SendKeepAlive(tunnel_->InterfaceId);
      SelectStack(serverStack_.get());
      return r;
    });
  }
  // Takes down the client's end under its own stack, then selects the server's again, so that
  // StopServer removes the server's tunnels through the stack that made them.
  void Down() {
    cli_->Run([&] {
      SelectStack(&clientStack_);
      tunnel_.reset();
      line_.reset();
      SelectStack(serverStack_.get());
    });
    srv_->Run([&] { StopServer(); });
  }
  // With a count but no overall deadline, ping exits with 0 as soon as one reply has come back, so
  // a single lost echo does not fail the check.
  bool Ping(const std::string& ns, const std::string& to, const std::string& options) {
    return Sh("ip netns exec " + ns + " ping -6 -n -q -i 0.2 -W 2 " + options + " " + to) == 0;
  }
  // Of the server's end of alice's session: packets the kernel carried each way.
  std::uint64_t KernelCarried() {
    // The table holds both ends of the tunnel, as both are in this process. The local IPv4 address
    // tells the server's from the client's.
    for (TIPv6Tunnel* t : TunnelTableSnapshot()) {
      if (t->LocalV4 != V4(NetnsPair::kV4A)) continue;
      if (engine_) {
        SharedStack::SessionInfo info;
        return engine_->Session(t->InterfaceId, &info) ? info.kernelOut + info.kernelIn : 0;
      }
      // These are bytes, whereas the engine reports figures of its own, so a result is good for
      // comparing before and after on the same stack and not across stacks.
      LinuxStack::PathStats s = perSession_->Stats(t->InterfaceId);
      return s.kernel ? s.kernelSentBytes + s.kernelReceivedBytes : 0;
    }
    return 0;
  }

  std::unique_ptr<NetnsPair> net_;
  std::string behind_;
  bool madeBehind_ = false;
  std::unique_ptr<NetnsThread> srv_, cli_, host_;
  std::unique_ptr<WinsockExt> serverStack_;
  // Neither pointer owns anything: both refer to the object in serverStack_, and after a
  // successful Start one is set and the other null.
  SharedStack* engine_ = nullptr;
  LinuxStack* perSession_ = nullptr;
  LinuxStack clientStack_;
  std::unique_ptr<LineClient> line_;
  std::unique_ptr<TIPv6Tunnel> tunnel_;
};

TEST_P(InnerChecksumsNetns, EveryPacketArrivesWithAValidChecksum) {
  // Each round has a new server and a new stack, while the namespaces and their counters carry
  // over from the first to the second.
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "over UDP" : "over 6in4");
    Start(udp);
    std::vector<std::string> r = Up(udp);
    ASSERT_EQ(r.size(), udp ? 6u : 5u);
    ASSERT_FALSE(tunnel_->SetupFailed()) << tunnel_->FailedStep();
    const std::string client = r[3];
    // Shows that the tunnel works before the counters are read, which keeps its start-up out of
    // the differences.
    ASSERT_TRUE(Ping(net_->b, r[4], "-c 2"));
    // 48 is the IPv6 header of 40 bytes plus 8 for UDP or an ICMPv6 echo, so "full" fills a packet
    // to the MTU: 1432 for an MTU of 1480. Of full - 1 and full one is odd, and an odd length
    // makes the checksum pad the last byte.
    const std::size_t full = static_cast<std::size_t>(tunnel_->Mtu) - 48;
    const std::vector<std::size_t> sizes = {0, 1, 100, 1000, full - 1, full};
    const CsumErrors before[] = {ErrorsIn(net_->a), ErrorsIn(net_->b), ErrorsIn(behind_)};
    const std::uint64_t carriedBefore = KernelCarried();

    struct Peer {
      const char* what;
      NetnsThread* thread;
      std::string ns;
      const char* v6;
    } peers[] = {{"the server's host", srv_.get(), net_->a, kServerHostV6},
                 {"a host behind the server", host_.get(), behind_, kBehindV6}};
    // Incremented before each transfer, so none shares a port with another of the same round: 7001
    // to 7004 for the first peer, 7005 to 7008 for the second.
    std::uint16_t port = 7000;
    for (const Peer& p : peers) {
      SCOPED_TRACE(p.what);
      EXPECT_EQ(UdpCrossing(*p.thread, p.v6, *cli_, client.c_str(), ++port, sizes),
                static_cast<int>(sizes.size()))
          << "to the client";
      EXPECT_EQ(UdpCrossing(*cli_, client.c_str(), *p.thread, p.v6, ++port, sizes),
                static_cast<int>(sizes.size()))
          << "from the client";
      // The first thread is the one that listens, on the address given; the next transfer swaps
      // the roles.
      EXPECT_TRUE(Whole(BulkTcpBothWays(*cli_, *p.thread, client.c_str(), ++port, kTcpBytes)))
          << "to the client's listener";
      EXPECT_TRUE(Whole(BulkTcpBothWays(*p.thread, *cli_, p.v6, ++port, kTcpBytes)))
          << "to the host's listener";
      // The payload and its 48 bytes of headers make a packet of exactly the MTU.
      EXPECT_TRUE(Ping(p.ns, client, "-c 2 -s " + std::to_string(full)));
      EXPECT_TRUE(Ping(net_->b, p.v6, "-c 2 -s " + std::to_string(full)));
    }

    const std::string names[] = {"the server's host", "the client", "the host behind"};
    const CsumErrors after[] = {ErrorsIn(net_->a), ErrorsIn(net_->b), ErrorsIn(behind_)};
    // The counters run on from the namespace's creation, so it is the growth since "before" that
    // must be zero. The three arrays share one order: server, client, host behind.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(after[i].udp6 - before[i].udp6, 0u) << names[i] << ": UDP checksum errors";
      EXPECT_EQ(after[i].udpQueued - before[i].udpQueued, 0u)
          << names[i] << ": UDP checksum errors found in a socket's queue";
      EXPECT_EQ(after[i].icmp6 - before[i].icmp6, 0u) << names[i] << ": ICMPv6 checksum errors";
      EXPECT_EQ(after[i].tcp - before[i].tcp, 0u) << names[i] << ": TCP checksum errors";
    }
    // The paths of the parameter carried them.
    const bool kernel = GetParam().server == Server::kEngineKernel ||
                        (GetParam().server == Server::kPerSession && !udp);
    // Comparing two truth values makes the test fail either way: when the kernel path was expected
    // and carried nothing, and when it carried packets that belonged in user space. The
    // per-session stack counts as kernel over 6in4 and as user space over UDP.
    EXPECT_EQ(KernelCarried() > carriedBefore, kernel);
    // Asked while the tunnel still exists, as Down destroys it.
    EXPECT_EQ(cli_->Run([&] { return clientStack_.Stats(tunnel_->InterfaceId).kernel; }),
              GetParam().client == LinuxStack::Datapath::kKernel);
    Down();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InnerChecksumsNetns,
    ::testing::Values(Paths{Server::kEngineKernel, LinuxStack::Datapath::kUser},
                      Paths{Server::kEngineKernel, LinuxStack::Datapath::kKernel},
                      Paths{Server::kEngineUser, LinuxStack::Datapath::kUser},
                      Paths{Server::kEngineUser, LinuxStack::Datapath::kKernel},
                      Paths{Server::kPerSession, LinuxStack::Datapath::kUser},
                      Paths{Server::kPerSession, LinuxStack::Datapath::kKernel}),
    PathsName);

}  // namespace
}  // namespace v6tunnel::testing
