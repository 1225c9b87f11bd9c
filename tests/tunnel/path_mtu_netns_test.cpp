// Tunnels over an access link narrower than the tunnel (as root, in network namespaces): a
// server namespace s, a router r and a client c, whose link to the router has a smaller MTU
// than the server's. Every server path (per-session stack and shared engine, user space and
// kernel, 6in4 and UDP) against a client that carries as the server does must carry bulk TCP
// both ways byte for byte once the path MTU is learnt; and a forged "fragmentation needed,
// MTU 552" toward the server must never stop 1200-byte packets to the client. Each bulk case
// prints a "path-mtu:" line with the bytes that arrived (bench/path_mtu.sh tabulates them).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>

#include "datapath/engine_path.h"
#include "datapath/kernel_path.h"
#include "datapath/packet.h"
#include "datapath/udp_hub.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/SharedStack.h"
#include "tunnel/bulk_tcp.h"
#include "tunnel/linux_netns.h"
#include "tunnel/tunnel_fixture.h"
#include "tunnel/tunnel_serv2.h"

namespace v6tunnel {
namespace {

using testing::NetnsThread;
using testing::Sh;
using testing::ShOut;
using testing::V4;
using testing::V6;
using Datapath = LinuxStack::Datapath;

constexpr const char* kServerV4 = "192.0.2.1";
constexpr const char* kRouterServerSide = "192.0.2.254";
constexpr const char* kRouterClientSide = "198.51.100.1";
constexpr const char* kClientV4 = "198.51.100.2";
constexpr const char* kServerEnd = "fd00:77::1";
constexpr const char* kClientEnd = "fd00:77::2";
constexpr const char* kHostBehindServer = "fd00:99::1";

// One server path; its client carries as it does (a per-session UDP server stays in user space,
// so its client is taken on both paths).
struct PathCase {
  const char* name;
  bool engine;
  Datapath server, client;
  bool udp;
};

void PrintTo(const PathCase& p, std::ostream* os) { *os << p.name; }

constexpr PathCase kPaths[] = {
    {"SessionUser6in4", false, Datapath::kUser, Datapath::kUser, false},
    {"SessionKernel6in4", false, Datapath::kKernel, Datapath::kKernel, false},
    {"SessionUserUdp", false, Datapath::kUser, Datapath::kUser, true},
    {"SessionUserUdpKernelClient", false, Datapath::kUser, Datapath::kKernel, true},
    {"EngineUser6in4", true, Datapath::kUser, Datapath::kUser, false},
    {"EngineKernel6in4", true, Datapath::kKernel, Datapath::kKernel, false},
    {"EngineUserUdp", true, Datapath::kUser, Datapath::kUser, true},
    {"EngineKernelUdp", true, Datapath::kKernel, Datapath::kKernel, true},
};

class PathMtuNetns : public ::testing::Test {
 protected:
  void Build(const PathCase& p, int accessMtu) {
    std::string why = testing::NetnsUnavailable();
    if (why.empty() && Sh("command -v ethtool") != 0) why = "needs ethtool";
    if (!why.empty()) GTEST_SKIP() << why;
    bool kernel = p.server == Datapath::kKernel || p.client == Datapath::kKernel;
    if (kernel && !(datapath::KernelPath::Built() && datapath::EnginePath::Built()))
      GTEST_SKIP() << "built without the kernel path";
    InitTunnelServ2();
    static int serial = 0;
    base_ = "v6pm" + std::to_string(getpid()) + "n" + std::to_string(serial++);
    made_ = true;
    ASSERT_TRUE(Networks(accessMtu)) << "namespaces or links could not be set up";
    s_ = std::make_unique<NetnsThread>(base_ + "s");
    c_ = std::make_unique<NetnsThread>(base_ + "c");
    ASSERT_TRUE(s_->ok() && c_->ok()) << "setns failed";
    udp_ = p.udp;
    s_->Run([&] {
      if (p.engine) {
        IPv6Address pool = V6("fd00:77::");
        engine_ = std::make_unique<SharedStack>(pool.bytes, 64, 2);
        engine_->SetDatapath(p.server);
        stack_ = engine_.get();
      } else {
        session_ = std::make_unique<LinuxStack>();
        session_->SetDatapath(p.server);
        stack_ = session_.get();
      }
      if (!p.udp) return;
      hub_ = std::make_unique<datapath::UdpHub>();
      ASSERT_EQ(hub_->Open(V4(kServerV4), 0), 0);
      ASSERT_EQ(hub_->Start(), 0);
      if (engine_) engine_->UseUdpHub(hub_.get());
      if (session_) session_->UseUdpHub(hub_.get());
    });
    c_->Run([&] {
      client_ = std::make_unique<LinuxStack>();
      client_->SetDatapath(p.client);
    });
    s_->Run([&] {
      SelectStack(stack_);
      server_ = std::make_unique<TIPv6Tunnel>(V4(kServerV4), V4(kClientV4), V6(kServerEnd),
                                              V6(kClientEnd), false, 0);
      SelectStack(nullptr);
    });
    ASSERT_FALSE(server_->SetupFailed()) << server_->FailedStep();
    if (p.udp) {
      const std::uint8_t token[8] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
      std::int32_t joined = engine_ ? engine_->JoinUdpHub(server_->InterfaceId, token)
                                    : session_->JoinUdpHub(server_->InterfaceId, token);
      ASSERT_EQ(joined, 0);
      LinuxStack::UdpTransport transport;
      transport.remotePort = hub_->Port();
      std::memcpy(transport.token, token, 8);
      c_->Run([&] { client_->UseUdpForNext(transport); });
    }
    c_->Run([&] {
      SelectStack(client_.get());
      client_tunnel_ = std::make_unique<TIPv6Tunnel>(V4(kClientV4), V4(kServerV4), V6(kClientEnd),
                                                     V6(kServerEnd), true, 0);
      SelectStack(nullptr);
    });
    ASSERT_FALSE(client_tunnel_->SetupFailed()) << client_tunnel_->FailedStep();
    // Small pings both ways (the client's first datagram tells the hub its endpoint).
    ASSERT_TRUE(testing::WaitFor(
        [&] { return Sh(In("c", "ping -6 -n -q -c 1 -W 1 ") + kHostBehindServer) == 0; }, 8000));
    ASSERT_EQ(Sh(In("s", "ping -6 -n -q -c 2 -i 0.2 -W 2 ") + kClientEnd), 0);
  }

  void TearDown() override {
    if (c_)
      c_->Run([&] {
        SelectStack(client_.get());
        client_tunnel_.reset();
        SelectStack(nullptr);
        client_.reset();
      });
    if (s_)
      s_->Run([&] {
        SelectStack(stack_);
        server_.reset();
        SelectStack(nullptr);
        engine_.reset();
        session_.reset();
      });
    hub_.reset();
    s_.reset();
    c_.reset();
    if (made_)
      for (const char* ns : {"s", "r", "c"}) Sh("ip netns del " + base_ + ns);
  }

  std::string In(const char* ns, const std::string& cmd) const {
    return "ip netns exec " + base_ + ns + " " + cmd;
  }

  // s (vs 192.0.2.1, MTU 1500) — r (rs 192.0.2.254 | rc 198.51.100.1, MTU accessMtu) —
  // c (vc 198.51.100.2, MTU accessMtu); the host behind the server on s's loopback.
  bool Networks(int accessMtu) {
    const std::string s = base_ + "s", r = base_ + "r", c = base_ + "c";
    const std::string mtu = std::to_string(accessMtu);
    for (const std::string& cmd : {
             "ip netns add " + s,
             "ip netns add " + r,
             "ip netns add " + c,
             "ip -n " + r + " link add rs type veth peer name vs netns " + s,
             "ip -n " + r + " link add rc mtu " + mtu + " type veth peer name vc netns " + c,
             "ip -n " + c + " link set vc mtu " + mtu,
             "ip -n " + s + " addr add " + kServerV4 + "/24 dev vs",
             "ip -n " + r + " addr add " + kRouterServerSide + "/24 dev rs",
             "ip -n " + r + " addr add " + kRouterClientSide + "/24 dev rc",
             "ip -n " + c + " addr add " + kClientV4 + "/24 dev vc",
             "ip -n " + s + " addr add " + kHostBehindServer + "/128 dev lo",
             "ip -n " + s + " link set lo up",
             "ip -n " + r + " link set lo up",
             "ip -n " + c + " link set lo up",
             "ip -n " + s + " link set vs up",
             "ip -n " + r + " link set rs up",
             "ip -n " + r + " link set rc up",
             "ip -n " + c + " link set vc up",
             "ip -n " + s + " route add 198.51.100.0/24 via " + kRouterServerSide,
             "ip -n " + c + " route add default via " + kRouterClientSide,
             In("r", "sysctl -qw net.ipv4.ip_forward=1"),
             // Super-datagrams cut before the link, as on a wire.
             In("s", "ethtool -K vs tx-udp-segmentation off"),
             In("c", "ethtool -K vc tx-udp-segmentation off"),
         })
      if (Sh(cmd) != 0) return false;
    // A veth end may carry nothing for a while after it comes up.
    for (int i = 0; i < 10; ++i)
      if (Sh(In("c", "ping -n -q -c 1 -W 1 ") + kServerV4) == 0) return true;
    return false;
  }

  // Replies to `count` pings of `size` bytes (whole IPv6 packets) from the host behind the
  // server to the client's end.
  int PingsAnswered(int count, int size) {
    std::string out = ShOut(In("s", "ping -6 -n -q -c " + std::to_string(count) +
                                        " -i 0.05 -W 2 -s " + std::to_string(size - 48) + " -I ") +
                            kHostBehindServer + " " + kClientEnd);
    std::smatch m;
    return std::regex_search(out, m, std::regex("(\\d+) received")) ? std::stoi(m[1]) : -1;
  }

  // Packets to the client the server's kernel path carried (IPv6 bytes over 1200 on the
  // per-session stack, which counts bytes alone).
  std::uint64_t KernelOut() {
    if (engine_) {
      SharedStack::SessionInfo info;
      return engine_->Session(server_->InterfaceId, &info) ? info.kernelOut : 0;
    }
    return s_->Run([&] { return session_->Stats(server_->InterfaceId).kernelSentBytes; }) / 1200;
  }

  // A "fragmentation needed" with next-hop MTU `mtu` from the router to the server, quoting an
  // outer packet of the tunnel (protocol 41, or UDP from the hub's port).
  bool ForgeFragmentationNeeded(int mtu) {
    NetnsThread r(base_ + "r");
    if (!r.ok()) return false;
    std::uint8_t msg[8 + 28] = {3, 4};
    msg[6] = static_cast<std::uint8_t>(mtu >> 8);
    msg[7] = static_cast<std::uint8_t>(mtu);
    std::uint8_t* ip = msg + 8;
    ip[0] = 0x45;
    ip[2] = 1500 >> 8;
    ip[3] = 1500 & 0xff;
    ip[6] = 0x40;  // DF
    ip[8] = 64;
    ip[9] = udp_ ? IPPROTO_UDP : 41;
    std::uint32_t from = V4(kServerV4), to = V4(kClientV4);
    std::memcpy(ip + 12, &from, 4);
    std::memcpy(ip + 16, &to, 4);
    std::uint16_t sum = static_cast<std::uint16_t>(~datapath::FoldSum(datapath::SumWords(ip, 20)));
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum);
    if (udp_) {
      std::uint16_t port = hub_->Port();
      std::memcpy(ip + 20, &port, 2);
      ip[23] = 9;
    } else {
      ip[20] = 0x60;
    }
    sum = static_cast<std::uint16_t>(~datapath::FoldSum(datapath::SumWords(msg, sizeof msg)));
    msg[2] = static_cast<std::uint8_t>(sum >> 8);
    msg[3] = static_cast<std::uint8_t>(sum);
    return r.Run([&] {
      int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      if (fd < 0) return false;
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_addr.s_addr = from;
      bool sent = sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
                  static_cast<ssize_t>(sizeof msg);
      close(fd);
      return sent;
    });
  }

  std::string base_;
  bool made_ = false;
  bool udp_ = false;
  std::unique_ptr<NetnsThread> s_, c_;
  std::unique_ptr<SharedStack> engine_;
  std::unique_ptr<LinuxStack> session_, client_;
  WinsockExt* stack_ = nullptr;
  std::unique_ptr<datapath::UdpHub> hub_;
  std::unique_ptr<TIPv6Tunnel> server_, client_tunnel_;
};

class PathMtuBulk : public PathMtuNetns,
                    public ::testing::WithParamInterface<std::tuple<PathCase, int>> {};

// Bulk TCP both ways between the client and the host behind the server, byte for byte.
TEST_P(PathMtuBulk, BulkTcpCrossesANarrowerAccessLinkBothWays) {
  const auto& [path, mtu] = GetParam();
  Build(path, mtu);
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr std::size_t kBytes = 2 << 20;
  const std::uint64_t kernelBefore = KernelOut();
  testing::BulkTcp t = testing::BulkTcpBothWays(*s_, *c_, kHostBehindServer, 5310, kBytes);
  std::printf("path-mtu: %s %d up %zu down %zu of %zu\n", path.name, mtu, t.intact[0], t.intact[1],
              kBytes);
  ASSERT_TRUE(t.connected) << "connect through the tunnel failed";
  EXPECT_EQ(t.intact[0], kBytes) << "client to server";
  EXPECT_EQ(t.intact[1], kBytes) << "server to client";
  // Once the path MTU is learnt the kernel path carries the stream, not user space (unless the
  // path cannot carry 1280 inside: then user space fragments every packet).
  const int overhead = path.udp ? 36 : 20;
  if (path.server == Datapath::kKernel && mtu - overhead >= 1280) {
    EXPECT_GT(KernelOut() - kernelBefore, kBytes / 1500 / 2) << "most of it in the kernel";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, PathMtuBulk,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::Values(1492, 1400, 1300)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

class PathMtuForged : public PathMtuNetns, public ::testing::WithParamInterface<PathCase> {};

// A forged path MTU of 552 toward the client cannot make the tunnel carry less than 1280: the
// outer packets go out fragmentable, and 1200-byte packets keep arriving.
TEST_P(PathMtuForged, ForgedSmallPathMtuKeepsTheIpv6Minimum) {
  Build(GetParam(), 1500);
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_EQ(PingsAnswered(5, 1200), 5) << "before the forged report";
  ASSERT_TRUE(ForgeFragmentationNeeded(552));
  ASSERT_NE(ShOut(In("s", "ip route get ") + kClientV4).find("mtu 552"), std::string::npos)
      << "the server did not take the forged report";
  int answered = PingsAnswered(20, 1200);
  std::printf("path-mtu: %s forged-552 pings %d of 20\n", GetParam().name, answered);
  EXPECT_GE(answered, 18);
  if (GetParam().server != Datapath::kKernel) return;
  // Within a second or so the kernel path leaves them to user space, which fragments them.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        const std::uint64_t before = KernelOut();
        return PingsAnswered(5, 1200) == 5 && KernelOut() == before;
      },
      5000));
  // The kernel forgets the path MTU with the route: within seconds the kernel path carries
  // 1200-byte packets again.
  ASSERT_EQ(Sh(In("s", "ip route del 198.51.100.0/24")), 0);
  ASSERT_EQ(Sh(In("s", "ip route add 198.51.100.0/24 via ") + kRouterServerSide), 0);
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        const std::uint64_t before = KernelOut();
        return PingsAnswered(5, 1200) == 5 && KernelOut() - before >= 5;
      },
      8000));
}

INSTANTIATE_TEST_SUITE_P(Paths, PathMtuForged, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace v6tunnel
