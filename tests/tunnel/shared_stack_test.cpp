// The shared server stack in real network namespaces: the server's sessions in namespace a, all
// in one engine; their clients in namespace b, each a tunnel of the Linux stack from an IPv4
// address of its own, built by the tunnel object as the client builds it.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datapath/udp_hub.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/SharedStack.h"
#include "tunnel/linux_netns.h"
#include "tunnel/tunnel_serv2.h"
#include "util/addrtext.h"

namespace v6tunnel {
namespace {

using testing::CountEntries;
using testing::EchoRequest;
using testing::NetnsPair;
using testing::NetnsThread;
using testing::SendProto41;
using testing::Sh;
using testing::ShOut;
using testing::WaitFor;

constexpr const char* kPool = "fd00:77::";
constexpr int kPoolLength = 64;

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

// Session i: client IPv4 192.0.2.(10+i), server end fd00:77::(4i+1), client end (4i+2).
std::string ClientV4(int i) { return "192.0.2." + std::to_string(10 + i); }
std::string InPool(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "fd00:77::%x", n);
  return text;
}
std::string ServerV6(int i) { return InPool(4 * i + 1); }
std::string ClientV6(int i) { return InPool(4 * i + 2); }

class SharedStackNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testing::NetnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    InitTunnelServ2();
    baseFds_ = CountEntries("/proc/self/fd");
    pair_ = std::make_unique<NetnsPair>("v6ss");
    ASSERT_TRUE(pair_->ok()) << "could not create the namespaces";
    a_ = std::make_unique<NetnsThread>(pair_->a);
    b_ = std::make_unique<NetnsThread>(pair_->b);
    ASSERT_TRUE(a_->ok() && b_->ok()) << "setns failed";
    IPv6Address pool = V6(kPool);
    a_->Run([&] { server_ = std::make_unique<SharedStack>(pool.bytes, kPoolLength, 2); });
    b_->Run([&] { client_ = std::make_unique<LinuxStack>(); });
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
    if (client) ASSERT_FALSE(clients_[i]->SetupFailed()) << clients_[i]->FailedStep();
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

  int baseFds_ = 0;
  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<NetnsThread> a_, b_;
  std::unique_ptr<SharedStack> server_;
  std::unique_ptr<LinuxStack> client_;
  std::unique_ptr<datapath::UdpHub> hub_;
  std::vector<std::unique_ptr<TIPv6Tunnel>> servers_, clients_;
};

TEST_F(SharedStackNetns, OneDeviceOneRouteAndNoKernelStatePerSession) {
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

TEST_F(SharedStackNetns, PingsCrossEverySessionBothWays) {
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
}

TEST_F(SharedStackNetns, UdpSessionsCarryPingsBothWaysBesideSixIn4) {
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

TEST_F(SharedStackNetns, PacketsOfStrangersAndSpoofersAreDroppedAndCounted) {
  // No client tunnels: b sends nothing but the test's own datagrams.
  for (int i = 0; i < 2; ++i) Add(i, false);
  ASSERT_EQ(Sh(pair_->InB("ip addr add 192.0.2.99/24 dev vb")), 0);
  const std::string toServer = ServerV6(0);
  struct Case {
    std::string outer, inner;
    int in0, dropped0, unknown;  // session 0's packets and drops, unknown senders
  } cases[] = {
      {ClientV4(0), ClientV6(0), 1, 0, 0},   // the session's own
      {"192.0.2.99", ClientV6(0), 0, 0, 1},  // no session from there
      {ClientV4(0), ClientV6(1), 0, 1, 0},   // another session's inner source
      {ClientV4(0), "fd00:78::2", 0, 1, 0},  // a source outside the session
      {ClientV4(0), ServerV6(0), 0, 1, 0},   // the server's own address
      {ClientV4(0), "::1", 0, 1, 0},         // implausible
      {ClientV4(1), ClientV6(0), 0, 0, 0},   // session 0's source from session 1's sender
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outer + " " + c.inner);
    SharedStack::SessionInfo before = Info(0), before1 = Info(1);
    std::uint64_t unknown = server_->Stats().unknownSender;
    ASSERT_TRUE(b_->Run([&] {
      return SendProto41(c.outer.c_str(), NetnsPair::kV4A,
                         EchoRequest(c.inner.c_str(), toServer.c_str()));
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

TEST_F(SharedStackNetns, RemovingASessionLeavesTheOthersWorking) {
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

TEST_F(SharedStackNetns, RefusesAddressesOutsideThePoolAndTakenOnes) {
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

TEST_F(SharedStackNetns, StoppingLeavesNothingBehind) {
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
