// The shared server stack in real network namespaces: the server's sessions in namespace a, all
// in one engine; their clients in namespace b, each a tunnel of the Linux stack from an IPv4
// address of its own, built by the tunnel object as the client builds it. Every case runs with
// the engine's packets carried in user space and in the kernel.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datapath/engine_path.h"
#include "datapath/udp_hub.h"
#include "platform/tc_programs.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/SharedStack.h"
#include "tunnel/bulk_tcp.h"
#include "tunnel/linux_netns.h"
#include "tunnel/text_values.h"
#include "tunnel/tunnel_serv2.h"
#include "util/addrtext.h"

namespace v6tunnel {
namespace {

using testing::CountEntries;
using testing::DropCapabilities;
using testing::EchoRequest;
using testing::NetnsPair;
using testing::NetnsThread;
using testing::SendProto41;
using testing::Sh;
using testing::ShOut;
using testing::V4;
using testing::V6;
using testing::WaitFor;
using Datapath = LinuxStack::Datapath;

constexpr const char* kPool = "fd00:77::";
constexpr int kPoolLength = 64;

// Session i: client IPv4 192.0.2.(10+i), server end fd00:77::(4i+1), client end (4i+2).
std::string ClientV4(int i) { return "192.0.2." + std::to_string(10 + i); }
std::string InPool(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "fd00:77::%x", n);
  return text;
}
std::string ServerV6(int i) { return InPool(4 * i + 1); }
std::string ClientV6(int i) { return InPool(4 * i + 2); }

class SharedStackNetns : public ::testing::TestWithParam<Datapath> {
 protected:
  void SetUp() override {
    std::string why = testing::NetnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (GetParam() == Datapath::kKernel && !datapath::EnginePath::Built())
      GTEST_SKIP() << "built without the kernel path";
    InitTunnelServ2();
    baseFds_ = CountEntries("/proc/self/fd");
    pair_ = std::make_unique<NetnsPair>("v6ss");
    ASSERT_TRUE(pair_->ok()) << "could not create the namespaces";
    a_ = std::make_unique<NetnsThread>(pair_->a);
    b_ = std::make_unique<NetnsThread>(pair_->b);
    ASSERT_TRUE(a_->ok() && b_->ok()) << "setns failed";
    IPv6Address pool = V6(kPool);
    a_->Run([&] {
      server_ = std::make_unique<SharedStack>(pool.bytes, kPoolLength, 2);
      server_->SetDatapath(GetParam());
    });
    b_->Run([&] {
      client_ = std::make_unique<LinuxStack>();
      // The clients carry as the server does.
      client_->SetDatapath(GetParam());
    });
  }
  void TearDown() override {
    for (int i = 0; i < static_cast<int>(servers_.size()); ++i) Remove(i);
    hub_.reset();
    if (b_) b_->Run([&] { client_.reset(); });
    if (a_) a_->Run([&] { server_.reset(); });
    a_.reset();
    b_.reset();
    pair_.reset();
  }

  // The server's shared UDP socket on 192.0.2.1, for the sessions added from now on.
  void UseUdp() {
    hub_ = std::make_unique<datapath::UdpHub>();
    a_->Run([&] {
      ASSERT_EQ(hub_->Open(V4(NetnsPair::kV4A), 0), 0);
      ASSERT_EQ(hub_->Start(), 0);
    });
    server_->UseUdpHub(hub_.get());
  }
  // Builds session i on the server and, unless told not to, its client (over UDP when udp).
  void Add(int i, bool client = true, bool udp = false) {
    if (static_cast<int>(servers_.size()) <= i) {
      servers_.resize(static_cast<std::size_t>(i) + 1);
      clients_.resize(static_cast<std::size_t>(i) + 1);
    }
    ASSERT_EQ(Sh(pair_->InB("ip addr replace " + ClientV4(i) + "/24 dev vb")), 0);
    a_->Run([&] {
      SelectStack(server_.get());
      servers_[i] = std::make_unique<TIPv6Tunnel>(V4(NetnsPair::kV4A), V4(ClientV4(i)),
                                                  V6(ServerV6(i)), V6(ClientV6(i)), false, 0);
      SelectStack(nullptr);
    });
    std::uint8_t token[8] = {0x70, 0x71, 0x72, 0x73,
                             0x74, 0x75, 0x76, static_cast<std::uint8_t>(i)};
    if (udp) {
      ASSERT_EQ(server_->JoinUdpHub(servers_[i]->InterfaceId, token), 0);
      LinuxStack::UdpTransport transport;
      transport.remotePort = hub_->Port();
      std::memcpy(transport.token, token, 8);
      b_->Run([&] { client_->UseUdpForNext(transport); });
    }
    if (client)
      b_->Run([&] {
        SelectStack(client_.get());
        clients_[i] = std::make_unique<TIPv6Tunnel>(V4(ClientV4(i)), V4(NetnsPair::kV4A),
                                                    V6(ClientV6(i)), V6(ServerV6(i)), false, 0);
        SelectStack(nullptr);
      });
    ASSERT_FALSE(servers_[i]->SetupFailed()) << servers_[i]->FailedStep();
    if (client) {
      ASSERT_FALSE(clients_[i]->SetupFailed()) << clients_[i]->FailedStep();
    }
  }
  void Remove(int i) {
    if (servers_[i])
      a_->Run([&] {
        SelectStack(server_.get());
        servers_[i].reset();
        SelectStack(nullptr);
      });
    if (clients_[i])
      b_->Run([&] {
        SelectStack(client_.get());
        clients_[i].reset();
        SelectStack(nullptr);
      });
  }
  SharedStack::SessionInfo Info(int i) {
    SharedStack::SessionInfo info;
    EXPECT_TRUE(server_->Session(servers_[i]->InterfaceId, &info));
    return info;
  }
  bool Ping(const std::string& ns, const std::string& to, const std::string& extra = "") {
    return Sh("ip netns exec " + ns + " ping -6 -n -q -c 3 -i 0.2 -W 2 " + extra + " " + to) == 0;
  }
  bool Kernel() const { return GetParam() == Datapath::kKernel; }
  // Programs on the engine's device (egress) and on va (ingress), asked in namespace a.
  int Attached() {
    return a_->Run([&] {
      int tun = static_cast<int>(if_nametoindex(server_->DeviceName().c_str()));
      return (tun > 0 ? platform::TcAttachedPrograms(tun, false) : 0) +
             platform::TcAttachedPrograms(static_cast<int>(if_nametoindex("va")), true);
    });
  }
  // A host address behind the server (fd00:99::1 on a's loopback), routed by client i.
  void HostBehindServer(int i) {
    ASSERT_EQ(Sh(pair_->InA("ip addr add fd00:99::1/128 dev lo")), 0);
    std::string line = ShOut(pair_->InB("ip -o -6 addr show to " + ClientV6(i) + "/128"));
    std::size_t name = line.find(' ');
    ASSERT_NE(name, std::string::npos) << line;
    std::string dev = line.substr(name + 1, line.find(' ', name + 1) - name - 1);
    ASSERT_EQ(Sh(pair_->InB("ip -6 route add fd00:99::/64 dev " + dev)), 0) << dev;
  }

  int baseFds_ = 0;
  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<NetnsThread> a_, b_;
  std::unique_ptr<SharedStack> server_;
  std::unique_ptr<LinuxStack> client_;
  std::unique_ptr<datapath::UdpHub> hub_;
  std::vector<std::unique_ptr<TIPv6Tunnel>> servers_, clients_;
};

TEST_P(SharedStackNetns, OneDeviceOneRouteAndNoKernelStatePerSession) {
  for (int i = 0; i < 3; ++i) Add(i);
  const std::string dev = server_->DeviceName();
  ASSERT_EQ(dev.rfind("v6s", 0), 0u) << dev;
  std::string links = ShOut(pair_->InA("ip -o link show"));
  EXPECT_EQ(links.find("v6t"), std::string::npos) << links;
  std::string routes = ShOut(pair_->InA("ip -6 route show dev " + dev));
  EXPECT_NE(routes.find("fd00:77::/64"), std::string::npos) << routes;
  // Beside the link-local prefix, the pool alone.
  EXPECT_EQ(ShOut(pair_->InA("ip -6 route show")).find("fd00:77::/64", routes.find("fd00") + 1),
            std::string::npos);
  EXPECT_EQ(routes.find("fd00:77::", routes.find("fd00") + 1), std::string::npos) << routes;
  EXPECT_EQ(ShOut(pair_->InA("ip -6 addr show scope global")), "");
  // The tunnel object sees the interface as it would see a kernel one.
  EXPECT_EQ(servers_[0]->Mtu, 1476);
  SharedStack::SessionInfo info = Info(1);
  EXPECT_EQ(info.name, "Tunnel." + ClientV4(1));
  EXPECT_EQ(info.remoteV4, V4(ClientV4(1)));
  EXPECT_EQ(std::memcmp(info.peerV6, V6(ClientV6(1)).bytes, 16), 0);
  EXPECT_TRUE(info.up);
  EXPECT_EQ(server_->Sessions().size(), 3u);
}

TEST_P(SharedStackNetns, PingsCrossEverySessionBothWays) {
  for (int i = 0; i < 3; ++i) Add(i);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Ping(pair_->b, ServerV6(i))) << "client to its server end";
    EXPECT_TRUE(Ping(pair_->a, ClientV6(i))) << "server host to the client";
  }
  // A packet that fills the tunnel MTU, and one the server host must learn to fragment.
  EXPECT_TRUE(Ping(pair_->a, ClientV6(1), "-s 1428 -M do"));
  EXPECT_TRUE(Ping(pair_->a, ClientV6(1), "-s 3000"));
  SharedStack::SessionInfo info = Info(1);
  EXPECT_GE(info.packetsIn, 9u);
  EXPECT_GE(info.packetsOut, 9u);
  EXPECT_GT(info.bytesIn, info.packetsIn * 40);
  // In the kernel: the server host's pings and their answers; pings to the server's end and
  // packets too big for the session are answered in user space.
  EXPECT_EQ(server_->Stats().kernel, Kernel());
  EXPECT_EQ(Attached(), Kernel() ? 2 : 0);
  if (Kernel()) {
    EXPECT_GE(info.kernelOut, 6u);
    EXPECT_GE(info.kernelIn, 6u);
  } else {
    EXPECT_EQ(info.kernelOut + info.kernelIn, 0u);
  }
}

TEST_P(SharedStackNetns, UdpSessionsCarryPingsBothWaysBesideSixIn4) {
  UseUdp();
  Add(0, true, true);
  Add(1);
  Add(2, true, true);
  EXPECT_EQ(servers_[0]->Mtu, 1460) << "room for the UDP header and the token";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Ping(pair_->b, ServerV6(i))) << "client to its server end";
    EXPECT_TRUE(Ping(pair_->a, ClientV6(i))) << "server host to the client";
  }
  EXPECT_TRUE(Ping(pair_->a, ClientV6(2), "-s 1412 -M do")) << "a packet filling the MTU";
  SharedStack::SessionInfo udp = Info(0), sixIn4 = Info(1);
  if (Kernel()) {
    EXPECT_GE(udp.kernelOut, 2u) << "once the endpoint is known, over UDP in the kernel";
    EXPECT_GE(udp.kernelIn, 2u);
    EXPECT_GE(sixIn4.kernelOut, 3u);
  }
  EXPECT_TRUE(udp.udp);
  EXPECT_EQ(udp.udpV4, V4(ClientV4(0)));
  EXPECT_FALSE(sixIn4.udp);
  EXPECT_GE(udp.packetsIn, 6u);
  EXPECT_GE(udp.packetsOut, 6u);
  // Leaving, it takes its token along; the others keep going.
  Remove(0);
  EXPECT_EQ(hub_->Members(), 1u);
  EXPECT_TRUE(Ping(pair_->a, ClientV6(2)));
}

TEST_P(SharedStackNetns, PacketsOfStrangersAndSpoofersAreDroppedAndCounted) {
  // No client tunnels: b sends nothing but the test's own datagrams.
  for (int i = 0; i < 2; ++i) Add(i, false);
  ASSERT_EQ(Sh(pair_->InB("ip addr add 192.0.2.99/24 dev vb")), 0);
  const std::string toServer = ServerV6(0);
  struct Case {
    std::string outer, inner;
    int in0, dropped0, unknown;  // session 0's packets and drops, unknown senders
    std::string to = "";         // the inner destination; the server's end when empty
  } cases[] = {
      {ClientV4(0), ClientV6(0), 1, 0, 0},   // the session's own
      {"192.0.2.99", ClientV6(0), 0, 0, 1},  // no session from there
      {ClientV4(0), ClientV6(1), 0, 1, 0},   // another session's inner source
      {ClientV4(0), "fd00:78::2", 0, 1, 0},  // a source outside the session
      {ClientV4(0), ServerV6(0), 0, 1, 0},   // the server's own address
      {ClientV4(0), "::1", 0, 1, 0},         // implausible
      {ClientV4(1), ClientV6(0), 0, 0, 0},   // session 0's source from session 1's sender
      {ClientV4(0), "fe80::1", 0, 1, 0},     // link-local source, forwarded destination
      // The client device's own link chatter: ignored, nobody's fault.
      {ClientV4(0), "fe80::1", 0, 0, 0, "ff02::2"},
      {ClientV4(0), "fe80::1", 0, 0, 0, "fe80::2"},
  };
  for (const Case& c : cases) {
    const std::string& to = c.to.empty() ? toServer : c.to;
    SCOPED_TRACE(c.outer + " " + c.inner + " -> " + to);
    SharedStack::SessionInfo before = Info(0), before1 = Info(1);
    std::uint64_t unknown = server_->Stats().unknownSender;
    ASSERT_TRUE(b_->Run([&] {
      return SendProto41(c.outer.c_str(), NetnsPair::kV4A,
                         EchoRequest(c.inner.c_str(), to.c_str()));
    }));
    // A sound packet of session 1 behind it: once it is counted, the first has been judged.
    ASSERT_TRUE(b_->Run([&] {
      return SendProto41(ClientV4(1).c_str(), NetnsPair::kV4A,
                         EchoRequest(ClientV6(1).c_str(), ServerV6(1).c_str()));
    }));
    ASSERT_TRUE(WaitFor([&] { return Info(1).packetsIn > before1.packetsIn; }));
    SharedStack::SessionInfo after = Info(0);
    EXPECT_EQ(after.packetsIn - before.packetsIn, static_cast<std::uint64_t>(c.in0));
    EXPECT_EQ(after.dropped - before.dropped, static_cast<std::uint64_t>(c.dropped0));
    EXPECT_EQ(server_->Stats().unknownSender - unknown, static_cast<std::uint64_t>(c.unknown));
    EXPECT_EQ(Info(1).packetsIn - before1.packetsIn, 1u);
    EXPECT_EQ(Info(1).dropped - before1.dropped, c.outer == ClientV4(1) ? 1u : 0u);
  }
}

TEST_P(SharedStackNetns, RoutedPrefixReachesItsSessionAndIsItsSourceAlone) {
  // The users' routed prefixes come from a pool of their own beside the address pool.
  const IPv6Address routedPool = V6("fd00:88::"), routed = V6("fd00:88:0:1::");
  server_->SetRoutedPool(routedPool.bytes, 48);
  for (int i = 0; i < 2; ++i) Add(i);
  HostBehindServer(0);
  const IPv6Address client0 = V6(ClientV6(0));
  std::int32_t route = a_->Run([&] {
    return server_->IPv6AddRoute(routed.bytes, client0.bytes, 64, servers_[0]->InterfaceId);
  });
  ASSERT_GT(route, 0);
  EXPECT_EQ(server_->IPv6AddRoute(routed.bytes, nullptr, 64, servers_[1]->InterfaceId), 0)
      << "one session's prefix is no other's";
  // A host of the client's network: out through session 0, the answer routed back to it.
  ASSERT_EQ(Sh(pair_->InB("ip addr add fd00:88:0:1::5/128 dev lo nodad")), 0);
  EXPECT_TRUE(WaitFor([&] { return Ping(pair_->b, "fd00:99::1", "-I fd00:88:0:1::5"); }, 6000));
  // The same source from session 1's sender is a spoof: dropped and counted there.
  SharedStack::SessionInfo before = Info(1);
  ASSERT_TRUE(b_->Run([&] {
    return SendProto41(ClientV4(1).c_str(), NetnsPair::kV4A,
                       EchoRequest("fd00:88:0:1::5", "fd00:99::1"));
  }));
  EXPECT_TRUE(WaitFor([&] { return Info(1).dropped > before.dropped; }));
  EXPECT_EQ(Info(1).packetsIn, before.packetsIn);
  // Without its route the prefix reaches no session.
  EXPECT_EQ(server_->IPv6DelRoute(route), 1);
  EXPECT_FALSE(Ping(pair_->b, "fd00:99::1", "-c 1 -W 1 -I fd00:88:0:1::5"));
}

TEST_P(SharedStackNetns, RemovingASessionLeavesTheOthersWorking) {
  for (int i = 0; i < 3; ++i) Add(i);
  Remove(1);
  EXPECT_EQ(server_->Sessions().size(), 2u);
  EXPECT_TRUE(Ping(pair_->b, ServerV6(0)));
  EXPECT_TRUE(Ping(pair_->a, ClientV6(2)));
  EXPECT_FALSE(Ping(pair_->a, ClientV6(1), "-c 1 -W 1"));
  // Its addresses can be had again at once.
  Add(1);
  EXPECT_TRUE(Ping(pair_->a, ClientV6(1)));
}

TEST_P(SharedStackNetns, RefusesAddressesOutsideThePoolAndTakenOnes) {
  Add(0);
  a_->Run([&] {
    const std::uint8_t name[] = {1, 'x'};
    std::int32_t iface = server_->AddInterface(name, 16, 32);
    ASSERT_GT(iface, 1);
    EXPECT_NE(iface, servers_[0]->InterfaceId);
    IPv6Address outside = V6("fd00:78::1"), taken = V6(ServerV6(0)), free = V6("fd00:77::99");
    EXPECT_EQ(server_->SetInterfaceIp6(iface, outside.bytes, 126, nullptr, 0), -EINVAL);
    EXPECT_EQ(server_->SetInterfaceIp6(iface, taken.bytes, 126, nullptr, 0), -EEXIST);
    EXPECT_EQ(server_->SetInterfaceIp6(iface, free.bytes, 126, nullptr, 0), 0);
    EXPECT_EQ(server_->SetInterfaceSettings(iface, 0, -1, 0, 1279), -EINVAL);
    EXPECT_EQ(server_->SetInterfaceSettings(iface, 0, -1, 0, 1501), -EINVAL);
    EXPECT_EQ(server_->IPv6AddRoute(outside.bytes, nullptr, 64, iface), 0);
    std::int32_t route = server_->IPv6AddRoute(V6("fd00:77::100").bytes, nullptr, 120, iface);
    EXPECT_GT(route, 0);
    EXPECT_EQ(server_->IPv6DelRoute(route), 1);
    EXPECT_EQ(server_->IPv6DelRoute(route), 0);
    EXPECT_EQ(server_->RemoveInterface(iface), 0);
    EXPECT_EQ(server_->RemoveInterface(iface), -ENODEV);
    EXPECT_EQ(server_->SetV4Tunnel(iface, 0, 1), -ENODEV);
  });
}

TEST_P(SharedStackNetns, StoppingLeavesNothingBehind) {
  for (int i = 0; i < 2; ++i) Add(i);
  ASSERT_TRUE(Ping(pair_->b, ServerV6(0)));
  const std::string dev = server_->DeviceName();
  for (int i = 0; i < 2; ++i) Remove(i);
  a_->Run([&] { server_.reset(); });
  b_->Run([&] { client_.reset(); });
  EXPECT_EQ(ShOut(pair_->InA("ip -o link show")).find(dev), std::string::npos);
  EXPECT_EQ(ShOut(pair_->InA("ip -6 route show")).find("fd00:77"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/fd") <= baseFds_ + 2; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << baseFds_ << " before";
}

}  // namespace
}  // namespace v6tunnel

namespace v6tunnel {

void PrintTo(Datapath datapath, std::ostream* out) {
  *out << (datapath == Datapath::kUser     ? "user"
           : datapath == Datapath::kKernel ? "kernel"
                                           : "auto");
}

namespace {

INSTANTIATE_TEST_SUITE_P(Datapaths, SharedStackNetns,
                         ::testing::Values(Datapath::kUser, Datapath::kKernel),
                         [](const ::testing::TestParamInfo<Datapath>& info) {
                           return std::string(info.param == Datapath::kUser ? "User" : "Kernel");
                         });

// Bulk TCP between a host behind the server and a client through the kernel path, both
// transports, byte for byte.
TEST_P(SharedStackNetns, BulkTcpCrossesIntactOverBothTransports) {
  // In user space both ends lose segments to full socket buffers at this rate; the NAT suite
  // measures that path.
  if (!Kernel()) GTEST_SKIP() << "the kernel path's case";
  UseUdp();
  // The server's datagrams reach the client one by one, as from a wire.
  ASSERT_EQ(Sh(pair_->InA("ethtool -K va tx-udp-segmentation off")), 0);
  Add(0);
  Add(1, true, true);
  constexpr std::size_t kBytes = 8 << 20;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "6in4" : "udp");
    if (i == 0) HostBehindServer(0);
    if (i == 1) {
      ASSERT_EQ(Sh(pair_->InB("ip -6 route del fd00:99::/64")), 0);
      std::string line = ShOut(pair_->InB("ip -o -6 addr show to " + ClientV6(1) + "/128"));
      std::size_t name = line.find(' ');
      ASSERT_NE(name, std::string::npos);
      std::string dev = line.substr(name + 1, line.find(' ', name + 1) - name - 1);
      ASSERT_EQ(Sh(pair_->InB("ip -6 route add fd00:99::/64 dev " + dev)), 0);
      // The client's first datagram tells the hub its endpoint.
      ASSERT_TRUE(Ping(pair_->b, ServerV6(1)));
    }
    SharedStack::SessionInfo before = Info(i);
    EXPECT_TRUE(
        testing::Intact(testing::BulkTcpBothWays(*a_, *b_, "fd00:99::1",
                                                 static_cast<std::uint16_t>(5301 + i), kBytes),
                        kBytes));
    SharedStack::SessionInfo after = Info(i);
    EXPECT_GT(after.bytesOut - before.bytesOut, kBytes);
    EXPECT_GT(after.bytesIn - before.bytesIn, kBytes);
    if (Kernel()) {
      EXPECT_GT(after.kernelOut - before.kernelOut, (after.packetsOut - before.packetsOut) / 2)
          << "most packets in the kernel";
      EXPECT_GT(after.kernelIn - before.kernelIn, (after.packetsIn - before.packetsIn) / 2);
    }
  }
}

// auto takes the kernel path; without CAP_BPF it carries in user space and says why, and
// kernel refuses to start; user never attaches anything.
TEST_P(SharedStackNetns, DatapathChoiceAndFallbackWithoutCapBpf) {
  if (!Kernel()) GTEST_SKIP() << "one run is enough";
  ASSERT_EQ(Sh(pair_->InB("ip addr replace " + ClientV4(0) + "/24 dev vb")), 0);
  struct Case {
    const char* what;
    Datapath datapath;
    bool dropBpf;
    bool starts, kernel;
    const char* note;
  } cases[] = {
      {"user", Datapath::kUser, false, true, false, "user-space path"},
      {"auto", Datapath::kAuto, false, true, true, "kernel path"},
      {"auto without CAP_BPF", Datapath::kAuto, true, true, false, "user-space path: no CAP_BPF"},
      {"kernel without CAP_BPF", Datapath::kKernel, true, false, false,
       "no kernel path: no CAP_BPF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetnsThread t(pair_->a);
    ASSERT_TRUE(t.ok());
    struct Seen {
      bool started = false, kernel = false, pinged = false;
      int attached = -1;
      std::string note;
    } seen = t.Run([&] {
      Seen seen;
      IPv6Address pool = V6(kPool);
      SharedStack stack(pool.bytes, kPoolLength, 1);
      stack.SetDatapath(c.datapath);
      if (c.dropBpf && !DropCapabilities(1ull << CAP_BPF)) return seen;
      seen.started = stack.Start() == 0;
      seen.note = stack.DatapathNote();
      seen.kernel = stack.KernelPath();
      if (!seen.started) return seen;
      SelectStack(&stack);
      {
        TIPv6Tunnel tunnel(V4(NetnsPair::kV4A), V4(ClientV4(0)), V6(ServerV6(0)), V6(ClientV6(0)),
                           false, 0);
        int tun = static_cast<int>(if_nametoindex(stack.DeviceName().c_str()));
        seen.attached = platform::TcAttachedPrograms(tun, false) +
                        platform::TcAttachedPrograms(static_cast<int>(if_nametoindex("va")), true);
      }
      SelectStack(nullptr);
      return seen;
    });
    EXPECT_EQ(seen.started, c.starts);
    EXPECT_EQ(seen.kernel, c.kernel);
    if (c.starts) {
      EXPECT_EQ(seen.attached, c.kernel ? 2 : 0);
    }
    EXPECT_EQ(seen.note.rfind(c.note, 0), 0u) << seen.note;
    EXPECT_EQ(a_->Run([] {
      return platform::TcAttachedPrograms(static_cast<int>(if_nametoindex("va")), true);
    }),
              0)
        << "the programs went with the stack";
  }
}

// The programs belong to the process: killed with SIGKILL, it leaves nothing attached, and a
// new engine then gets the clients' protocol 41.
TEST_P(SharedStackNetns, KilledProcessLeavesNoProgramAttached) {
  if (!Kernel()) GTEST_SKIP() << "nothing is attached in user space";
  ASSERT_EQ(Sh(pair_->InB("ip addr replace " + ClientV4(0) + "/24 dev vb")), 0);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t child = a_->Run([&] {
    pid_t pid = fork();
    if (pid != 0) return pid;
    IPv6Address pool = V6(kPool);
    SharedStack stack(pool.bytes, kPoolLength, 1);
    stack.SetDatapath(Datapath::kKernel);
    SelectStack(&stack);
    TIPv6Tunnel tunnel(V4(NetnsPair::kV4A), V4(ClientV4(0)), V6(ServerV6(0)), V6(ClientV6(0)),
                       false, 0);
    char built = tunnel.SetupFailed() || !stack.KernelPath() ? 'n' : 'y';
    if (write(ready[1], &built, 1) != 1) _exit(1);
    for (;;) pause();
  });
  ASSERT_GT(child, 0);
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char built = 'n';
  bool answered = poll(&p, 1, 10000) == 1 && read(ready[0], &built, 1) == 1;
  close(ready[0]);
  EXPECT_TRUE(answered && built == 'y');
  auto onVa = [&] {
    return a_->Run(
        [] { return platform::TcAttachedPrograms(static_cast<int>(if_nametoindex("va")), true); });
  };
  EXPECT_EQ(onVa(), 1);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WaitFor([&] { return onVa() == 0; })) << "a program stayed attached";
  // This process's engine, in user space, carries the next tunnel.
  a_->Run([&] {
    IPv6Address pool = V6(kPool);
    server_ = std::make_unique<SharedStack>(pool.bytes, kPoolLength, 1);
    server_->SetDatapath(Datapath::kUser);
  });
  Add(0);
  EXPECT_TRUE(WaitFor([&] { return Ping(pair_->a, ClientV6(0)); }, 15000));
}

}  // namespace
}  // namespace v6tunnel
