// The Linux stack in real network namespaces: two tunnel ends, one per namespace, joined by a
// veth pair, built by the tunnel object exactly as the client builds its tunnel.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datapath/kernel_path.h"
#include "datapath/tunnel_path.h"
#include "platform/netlink.h"
#include "platform/tc_programs.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/bulk_tcp.h"
#include "tunnel/linux_netns.h"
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
using testing::WaitFor;

constexpr const char* kV6A = "2001:db8:1::2";
constexpr const char* kV6B = "2001:db8:1::1";
constexpr const char* kBehindB = "2001:db8:ff::1";  // on b's loopback, reached by the route

std::uint32_t V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

IPv6Address V6(const char* text) {
  IPv6Address a{};
  inet_pton(AF_INET6, text, a.bytes);
  return a;
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One tunnel end: a LinuxStack and a tunnel object built on it, both on a thread inside the
// end's namespace. The stack is selected around each construction and destruction, which the
// test's threads make one at a time. The user-space path unless the test chooses another.
struct End {
  explicit End(const std::string& ns) : thread(ns) {}
  ~End() {
    Down();
    if (stack) thread.Run([&] { stack.reset(); });
  }

  void Up(const char* localV4, const char* remoteV4, const char* localV6, const char* remoteV6,
          const LinuxStack::UdpTransport* udp = nullptr) {
    thread.Run([&] {
      if (!stack) {
        stack = std::make_unique<LinuxStack>();
        stack->SetNotice([this](const std::string& note) { notes += note + "\n"; });
      }
      stack->SetDatapath(datapath);
      if (udp) stack->UseUdpForNext(*udp);
      SelectStack(stack.get());
      tunnel = std::make_unique<TIPv6Tunnel>(V4(localV4), V4(remoteV4), V6(localV6), V6(remoteV6),
                                             defaultRoute, 0);
      SelectStack(nullptr);
      name = stack->KernelName(tunnel->InterfaceId);
    });
  }
  void Down() {
    if (!tunnel) return;
    thread.Run([&] {
      SelectStack(stack.get());
      tunnel.reset();
      SelectStack(nullptr);
    });
  }

  NetnsThread thread;
  std::unique_ptr<LinuxStack> stack;
  std::unique_ptr<TIPv6Tunnel> tunnel;
  std::string name;
  LinuxStack::Datapath datapath = LinuxStack::Datapath::kUser;
  bool defaultRoute = true;
  std::string notes;  // the stack's notes
  // Programs attached to the end's tunnel device and its outer device ("va" or "vb").
  int Attached(const std::string& outer) {
    return thread.Run([&] {
      int tun = tunnel ? tunnel->InterfaceId : 0;
      int n = tun > 0 ? platform::TcAttachedPrograms(tun, false) : 0;
      return n +
             platform::TcAttachedPrograms(static_cast<int>(if_nametoindex(outer.c_str())), true);
    });
  }
};

class LinuxStackNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testing::NetnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    InitTunnelServ2();
    baseThreads_ = CountEntries("/proc/self/task");
    baseFds_ = CountEntries("/proc/self/fd");
    pair_ = std::make_unique<NetnsPair>();
    ASSERT_TRUE(pair_->ok()) << "could not create the namespaces";
    a_ = std::make_unique<End>(pair_->a);
    b_ = std::make_unique<End>(pair_->b);
    ASSERT_TRUE(a_->thread.ok() && b_->thread.ok()) << "setns failed";
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    pair_.reset();
  }

  void BothUp() {
    a_->Up(NetnsPair::kV4A, NetnsPair::kV4B, kV6A, kV6B);
    b_->Up(NetnsPair::kV4B, NetnsPair::kV4A, kV6B, kV6A);
    ASSERT_FALSE(a_->tunnel->SetupFailed());
    ASSERT_FALSE(b_->tunnel->SetupFailed());
  }
  // Both ends over UDP: a from port kUdpA to b's kUdpB and back, one token.
  static constexpr std::uint16_t kUdpA = 20201, kUdpB = 20200;
  static LinuxStack::UdpTransport Udp(std::uint16_t local, std::uint16_t remote) {
    LinuxStack::UdpTransport udp;
    udp.localPort = htons(local);
    udp.remotePort = htons(remote);
    for (int i = 0; i < 8; ++i) udp.token[i] = static_cast<std::uint8_t>(0xA0 + i);
    return udp;
  }
  void BothUpUdp() {
    udp_ = true;
    LinuxStack::UdpTransport ua = Udp(kUdpA, kUdpB), ub = Udp(kUdpB, kUdpA);
    a_->Up(NetnsPair::kV4A, NetnsPair::kV4B, kV6A, kV6B, &ua);
    b_->Up(NetnsPair::kV4B, NetnsPair::kV4A, kV6B, kV6A, &ub);
    ASSERT_FALSE(a_->tunnel->SetupFailed());
    ASSERT_FALSE(b_->tunnel->SetupFailed());
  }
  LinuxStack::PathStats StatsA() {
    return a_->thread.Run([&] { return a_->stack->Stats(a_->tunnel->InterfaceId); });
  }
  LinuxStack::PathStats StatsB() {
    return b_->thread.Run([&] { return b_->stack->Stats(b_->tunnel->InterfaceId); });
  }
  void BulkTcpBothWays();
  void KernelPathCarries();
  // Both veths cut super-packets and super-datagrams before the link and merge what they
  // receive (GRO), as a real NIC's link does.
  void LinkSegmentsAndMerges() {
    linkCuts_ = false;
    for (const auto& [in, dev] : {std::pair{A(), "va"}, std::pair{B(), "vb"}})
      ASSERT_EQ(Sh(in + "ethtool -K " + dev +
                   " gro on tso off tx-ipxip4-segmentation off"
                   " tx-udp_tnl-segmentation off tx-udp-segmentation off"),
                0)
          << "ethtool -K " << dev;
  }
  void DeliversOnlyPlausiblePackets();
  void LearnsPathMtu();
  void RefusesForeignTokens();
  std::string InA(const std::string& cmd) { return pair_->InA(cmd); }
  std::string InB(const std::string& cmd) { return pair_->InB(cmd); }
  bool Ping(const std::string& in, const char* to, const std::string& extra = "") {
    return Sh(in + "ping -6 -n -q -c 3 -i 0.2 -W 2 " + extra + " " + to) == 0;
  }
  std::string A() { return "ip netns exec " + pair_->a + " "; }
  std::string B() { return "ip netns exec " + pair_->b + " "; }
  long RxPackets(const std::string& ns, const std::string& dev) {
    std::string out =
        ShOut("ip netns exec " + ns + " cat /sys/class/net/" + dev + "/statistics/rx_packets");
    return out.empty() ? -1 : std::stol(out);
  }

  // Both ends on the kernel path (skips when this build has no programs).
  void UseKernel() {
    if (!datapath::KernelPath::Built()) GTEST_SKIP() << "built without the kernel path";
    kernel_ = true;
    a_->datapath = b_->datapath = LinuxStack::Datapath::kKernel;
  }

  int baseThreads_ = 0, baseFds_ = 0;
  bool udp_ = false;
  bool kernel_ = false;
  bool linkCuts_ = true;  // the veths cut super-packets themselves
  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<End> a_, b_;
};

TEST_F(LinuxStackNetns, BuildsTheInterfaceAsIpReportsIt) {
  BothUp();
  const std::string& dev = a_->name;
  ASSERT_EQ(dev.rfind("v6t", 0), 0u) << dev;
  EXPECT_EQ(a_->tunnel->Mtu, 1476);

  std::string link = ShOut(InA("ip -d link show dev " + dev));
  EXPECT_NE(link.find("alias Tunnel.192.0.2.2"), std::string::npos) << link;
  EXPECT_NE(link.find("mtu 1476"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  std::string addr = ShOut(InA("ip -6 addr show dev " + dev));
  EXPECT_NE(addr.find("inet6 2001:db8:1::2 peer 2001:db8:1::1/126"), std::string::npos) << addr;
  EXPECT_NE(addr.find("nodad"), std::string::npos) << addr;
  std::string route = ShOut(InA("ip -6 route show default"));
  EXPECT_NE(route.find("default via 2001:db8:1::1 dev " + dev), std::string::npos) << route;
  EXPECT_EQ(ShOut(InA("cat /proc/sys/net/ipv6/conf/" + dev + "/forwarding")), "1\n");
  // Interface number 1 (the host's loopback) is left as the host has it.
  EXPECT_EQ(ShOut(InA("cat /proc/sys/net/ipv6/conf/lo/forwarding")), "0\n");
}

TEST_F(LinuxStackNetns, PingsCrossTheTunnelBothWaysAndThroughTheRoute) {
  ASSERT_EQ(Sh(InB(std::string("ip -6 addr add ") + kBehindB + "/128 dev lo")), 0);
  BothUp();
  EXPECT_TRUE(Ping(A(), kV6B)) << "a to b";
  EXPECT_TRUE(Ping(B(), kV6A)) << "b to a";
  EXPECT_TRUE(Ping(A(), kBehindB)) << "a to an address behind b";
  // Sizes that fill the tunnel MTU exactly and that need IPv6 fragments.
  EXPECT_TRUE(Ping(A(), kV6B, "-s 1428 -M do")) << "full-size packet";
  EXPECT_TRUE(Ping(A(), kV6B, "-s 3000")) << "fragmented packet";
}

// Bulk TCP both ways: every byte arrives once and in order through the split of the device's
// super-packets on one side and the merging of segments on the other.
TEST_F(LinuxStackNetns, TcpStreamsCrossTheTunnelIntactBothWays) {
  BothUp();
  BulkTcpBothWays();
}

void LinuxStackNetns::BulkTcpBothWays() {
  LinuxStack::PathStats startA = StatsA(), startB = StatsB();
  constexpr std::size_t kBytes = 24 << 20;
  // a -> b, then b -> a.
  EXPECT_TRUE(testing::Intact(testing::BulkTcpBothWays(b_->thread, a_->thread, kV6B, 5201, kBytes),
                              kBytes));

  // The receiving ends joined segments: far fewer writes to the device than segments sent.
  LinuxStack::PathStats sa = StatsA();
  LinuxStack::PathStats sb = StatsB();
  // (Counted from the stream's start: a packet that reached an end before its device was up
  // counts as dropped.)
  EXPECT_EQ(sa.dropped + sb.dropped + sa.sendErrors + sb.sendErrors,
            startA.dropped + startB.dropped + startA.sendErrors + startB.sendErrors)
      << "a dropped " << startA.dropped << " -> " << sa.dropped << ", send errors "
      << startA.sendErrors << " -> " << sa.sendErrors << " (socket errors " << sa.socketErrors
      << "); b dropped " << startB.dropped << " -> " << sb.dropped << ", send errors "
      << startB.sendErrors << " -> " << sb.sendErrors << " (socket errors " << sb.socketErrors
      << ")";
  EXPECT_GT(sa.sent, kBytes / 1500 / (udp_ ? 44 : 1));
  if (kernel_ && udp_ && !linkCuts_) {
    // Links that cut no UDP super-packets themselves: each end's TCP data left through user
    // space in checksummed datagrams, which the other end's link glued and its user space
    // merged. The rest (the acknowledgements) stayed in the kernel.
    EXPECT_TRUE(sa.kernel && sb.kernel);
    EXPECT_TRUE(sa.kernelTcpDataToUser && sb.kernelTcpDataToUser);
    for (const auto* s : {&sa, &sb}) {
      const LinuxStack::PathStats& start = s == &sa ? startA : startB;
      EXPECT_GT(s->kernelToUserToSegment - start.kernelToUserToSegment, kBytes / 65536);
      EXPECT_GT(s->kernelToUserToMerge - start.kernelToUserToMerge, kBytes / 65536);
      EXPECT_GT(s->kernelSentBytes, start.kernelSentBytes);
    }
    return;
  }
  if (kernel_) {
    // The programs sent both streams, on both ends.
    EXPECT_TRUE(sa.kernel && sb.kernel);
    EXPECT_FALSE(sa.kernelTcpDataToUser || sb.kernelTcpDataToUser);
    EXPECT_EQ(sa.kernelToUserToSegment + sb.kernelToUserToSegment, 0u);
    EXPECT_GE(sa.kernelSentBytes - startA.kernelSentBytes, kBytes);
    EXPECT_GE(sb.kernelSentBytes - startB.kernelSentBytes, kBytes);
    // And took them in (6in4 through a link that segments: merged by its GRO; UDP through a
    // veth that carries super-packets whole).
    EXPECT_GE(sb.kernelReceivedBytes - startB.kernelReceivedBytes, kBytes);
    EXPECT_GE(sa.kernelReceivedBytes - startA.kernelReceivedBytes, kBytes);
    EXPECT_EQ(sa.kernelToUserToMerge + sb.kernelToUserToMerge, 0u);
    return;
  }
  // UDP sends whole rows of segments at once: count the segments from the bytes.
  std::uint64_t segments = udp_ ? kBytes / 1500 : sa.sent;
  EXPECT_LT(sb.received * 4, segments) << "segments were not merged";
}

TEST_F(LinuxStackNetns, UdpTransportCarriesPingsInPacketsThatNeedNoFragments) {
  BothUpUdp();
  // The reported MTU left room for the UDP header and the token.
  EXPECT_EQ(a_->tunnel->Mtu, 1460);
  EXPECT_NE(ShOut(InA("ip link show dev " + a_->name)).find("mtu 1460"), std::string::npos);
  EXPECT_TRUE(Ping(A(), kV6B));
  EXPECT_TRUE(Ping(B(), kV6A));
  // A full-size inner packet (1412 + 8 + 40 = 1460) crosses the 1500-byte veth whole: the
  // outer packets carry DF, so one too big would be refused, not fragmented.
  EXPECT_TRUE(Ping(A(), kV6B, "-s 1412 -M do"));
  LinuxStack::PathStats sa = StatsA(), sb = StatsB();
  EXPECT_TRUE(sa.running && sb.running);
  EXPECT_GE(sb.received, 5u);
  // (A packet that reaches an end before its device is up counts as dropped.)
  EXPECT_EQ(sa.unknownToken + sb.unknownToken, 0u);
}

TEST_F(LinuxStackNetns, UdpTransportCarriesBulkTcpIntact) {
  BothUpUdp();
  BulkTcpBothWays();
}

// A datagram from the far end's address and port, through a raw socket of a's namespace.
bool SpoofUdp(const std::vector<std::uint8_t>& payload, std::uint16_t from, std::uint16_t to) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
  std::vector<std::uint8_t> pkt(28 + payload.size());
  pkt[0] = 0x45;
  pkt[2] = static_cast<std::uint8_t>(pkt.size() >> 8);
  pkt[3] = static_cast<std::uint8_t>(pkt.size());
  pkt[8] = 64;
  pkt[9] = IPPROTO_UDP;
  std::uint32_t src = V4(NetnsPair::kV4A), dst = V4(NetnsPair::kV4B);
  std::memcpy(&pkt[12], &src, 4);
  std::memcpy(&pkt[16], &dst, 4);
  std::uint16_t f = htons(from), t = htons(to),
                l = htons(static_cast<std::uint16_t>(8 + payload.size()));
  std::memcpy(&pkt[20], &f, 2);
  std::memcpy(&pkt[22], &t, 2);
  std::memcpy(&pkt[24], &l, 2);  // checksum 0: none (RFC 768)
  std::memcpy(&pkt[28], payload.data(), payload.size());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = dst;
  bool ok = sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at) ==
            static_cast<ssize_t>(pkt.size());
  close(fd);
  return ok;
}

// On either path: datagrams with another token, or too short for one, reach user space and are
// counted there; keep-alives are taken quietly.
void LinuxStackNetns::RefusesForeignTokens() {
  BothUpUdp();
  ASSERT_EQ(StatsB().kernel, kernel_);
  ASSERT_TRUE(Ping(A(), kV6B));
  LinuxStack::PathStats before = StatsB();
  // An echo request to b inside a wrong token, and a datagram shorter than a token.
  std::vector<std::uint8_t> echo(8 + 48, 0);
  echo[8] = 0x60;
  echo[8 + 5] = 8;
  echo[8 + 6] = 58;
  echo[8 + 7] = 64;
  IPv6Address src = V6(kV6A), dst = V6(kV6B);
  std::memcpy(&echo[8 + 8], src.bytes, 16);
  std::memcpy(&echo[8 + 24], dst.bytes, 16);
  echo[8 + 40] = 128;
  for (int i = 0; i < 8; ++i) echo[i] = static_cast<std::uint8_t>(0xA0 + i);
  echo[7] ^= 1;
  bool sent = a_->thread.Run([&] {
    return SpoofUdp(echo, kUdpA, kUdpB) && SpoofUdp(echo, kUdpA, kUdpB) &&
           SpoofUdp({1, 2, 3}, kUdpA, kUdpB);
  });
  ASSERT_TRUE(sent);
  EXPECT_TRUE(WaitFor([&] {
    LinuxStack::PathStats now = StatsB();
    return now.unknownToken == before.unknownToken + 2 && now.dropped == before.dropped + 1;
  }));
  // A keep-alive is taken quietly.
  EXPECT_EQ(a_->thread.Run([&] { return a_->stack->SendKeepAlive(a_->tunnel->InterfaceId); }), 0);
  EXPECT_EQ(b_->thread.Run([&] { return b_->stack->SendKeepAlive(b_->tunnel->InterfaceId); }), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  LinuxStack::PathStats after = StatsB();
  EXPECT_EQ(after.unknownToken, before.unknownToken + 2);
  EXPECT_EQ(after.dropped, before.dropped + 1);
  EXPECT_TRUE(Ping(A(), kV6B));
}

TEST_F(LinuxStackNetns, UdpDatagramsWithoutTheSessionsTokenAreDroppedAndCounted) {
  RefusesForeignTokens();
}

TEST_F(LinuxStackNetns, KernelPathLeavesForeignTokensAndKeepAlivesToUserSpace) {
  UseKernel();
  RefusesForeignTokens();
}

// The kernel path, both transports: pings of every size the tunnel takes and bulk TCP byte
// for byte, carried by the programs (their byte counts), one on each device of each end.
void LinuxStackNetns::KernelPathCarries() {
  EXPECT_EQ(a_->Attached("va"), 2);
  EXPECT_EQ(b_->Attached("vb"), 2);
  EXPECT_EQ(a_->notes + b_->notes, "");
  EXPECT_TRUE(Ping(A(), kV6B)) << "a to b";
  EXPECT_TRUE(Ping(B(), kV6A)) << "b to a";
  EXPECT_TRUE(Ping(A(), kV6B, udp_ ? "-s 1412 -M do" : "-s 1428 -M do")) << "full-size packet";
  EXPECT_TRUE(Ping(A(), kV6B, "-s 3000")) << "fragmented packet";
  BulkTcpBothWays();
}

TEST_F(LinuxStackNetns, KernelPathCarries6in4) {
  UseKernel();
  BothUp();
  KernelPathCarries();
}

TEST_F(LinuxStackNetns, KernelPathCarriesUdp) {
  UseKernel();
  BothUpUdp();
  KernelPathCarries();
}

// The link cuts super-packets before it and merges what it receives, as a real NIC does: bulk
// TCP arrives byte for byte both ways.
TEST_F(LinuxStackNetns, KernelPathCarries6in4WhenTheLinkSegmentsAndMerges) {
  UseKernel();
  LinkSegmentsAndMerges();
  BothUp();
  KernelPathCarries();
}

TEST_F(LinuxStackNetns, KernelPathCarriesUdpWhenTheLinkSegmentsAndMerges) {
  UseKernel();
  LinkSegmentsAndMerges();
  BothUpUdp();
  KernelPathCarries();
}

// The programs follow a's outer device at run time: while it cuts no UDP super-packets itself,
// a's TCP data leaves through user space; once it cuts them again, through the kernel. Bulk
// TCP arrives byte for byte all along.
TEST_F(LinuxStackNetns, KernelPathFollowsWhetherTheOuterDeviceCutsUdpSuperPackets) {
  UseKernel();
  BothUpUdp();
  ASSERT_FALSE(StatsA().kernelTcpDataToUser);
  constexpr std::size_t kBytes = 4 << 20;
  for (bool cuts : {false, true}) {
    const std::string setting = cuts ? "on" : "off";
    ASSERT_EQ(Sh(A() + "ethtool -K va tx-udp_tnl-segmentation " + setting), 0);
    EXPECT_TRUE(WaitFor([&] { return StatsA().kernelTcpDataToUser == !cuts; }))
        << "tx-udp_tnl-segmentation " << setting;
    std::uint64_t before = StatsA().kernelToUserToSegment;
    EXPECT_TRUE(testing::Intact(
        testing::BulkTcpBothWays(b_->thread, a_->thread, kV6B, 5201, kBytes), kBytes));
    std::uint64_t cut = StatsA().kernelToUserToSegment - before;
    if (cuts) {
      EXPECT_EQ(cut, 0u);
    } else {
      EXPECT_GT(cut, kBytes / 65536);
    }
  }
}

// A user-space sender (as the server is) checksums its datagrams, so the receiving link's GRO
// glues them for the end's socket: the kernel path leaves them, and the TCP segments that
// follow, to user space, which merges them. Bulk TCP arrives byte for byte both ways (a's
// stream to b through both of b's paths), and pings stay in b's kernel path.
TEST_F(LinuxStackNetns, KernelPathLeavesDatagramsGluedByTheLinkToUserSpace) {
  UseKernel();
  a_->datapath = LinuxStack::Datapath::kUser;
  LinkSegmentsAndMerges();
  BothUpUdp();
  ASSERT_TRUE(StatsB().kernel);
  ASSERT_FALSE(StatsA().kernel);
  LinuxStack::PathStats start = StatsB();
  constexpr std::size_t kBytes = 24 << 20;
  EXPECT_TRUE(testing::Intact(testing::BulkTcpBothWays(b_->thread, a_->thread, kV6B, 5201, kBytes),
                              kBytes));
  LinuxStack::PathStats sb = StatsB();
  EXPECT_GT(sb.kernelToUserToMerge, start.kernelToUserToMerge) << "nothing was glued";
  // b's own stream left through its user space too: its link cuts no UDP super-packets.
  EXPECT_TRUE(sb.kernelTcpDataToUser);
  EXPECT_GT(sb.kernelToUserToSegment, start.kernelToUserToSegment);
  EXPECT_EQ(sb.dropped + sb.sendErrors, start.dropped + start.sendErrors);

  LinuxStack::PathStats before = StatsB();
  EXPECT_TRUE(Ping(A(), kV6B));
  LinuxStack::PathStats after = StatsB();
  EXPECT_EQ(after.kernelToUserToMerge, before.kernelToUserToMerge);
  EXPECT_GE(after.kernelReceivedBytes, before.kernelReceivedBytes + 3 * 104) << "three echoes";
}

// Each tunnel's programs pass on what is not theirs: two tunnels between other addresses of the
// same two devices both carry on the kernel path.
TEST_F(LinuxStackNetns, KernelTunnelsShareTheOuterDevice) {
  UseKernel();
  BothUp();
  ASSERT_EQ(Sh(InA("ip addr add 192.0.2.11/24 dev va")), 0);
  ASSERT_EQ(Sh(InB("ip addr add 192.0.2.12/24 dev vb")), 0);
  constexpr const char* kV6A2 = "2001:db8:5::2";
  constexpr const char* kV6B2 = "2001:db8:5::1";
  End a2(pair_->a), b2(pair_->b);
  a2.datapath = b2.datapath = LinuxStack::Datapath::kKernel;
  a2.defaultRoute = b2.defaultRoute = false;
  a2.Up("192.0.2.11", "192.0.2.12", kV6A2, kV6B2);
  b2.Up("192.0.2.12", "192.0.2.11", kV6B2, kV6A2);
  ASSERT_FALSE(a2.tunnel->SetupFailed() || b2.tunnel->SetupFailed());
  EXPECT_EQ(a2.Attached("va"), 3) << "its egress program and both ingress programs";
  EXPECT_TRUE(Ping(A(), kV6B)) << "first tunnel";
  EXPECT_TRUE(Ping(A(), kV6B2)) << "second tunnel";
  for (End* e : {a_.get(), b_.get(), &a2, &b2}) {
    LinuxStack::PathStats s =
        e->thread.Run([&] { return e->stack->Stats(e->tunnel->InterfaceId); });
    EXPECT_TRUE(s.kernel);
    EXPECT_GE(s.kernelReceivedBytes, 3u * 104) << "three echo packets of 104 bytes";
  }
}

TEST_F(LinuxStackNetns, LocalEndBehindANatStillCarries) {
  // The server reports the address it sees, which is not one of this host's: the data path
  // sends from the host's own address instead of failing.
  a_->Up("198.51.100.7", NetnsPair::kV4B, kV6A, kV6B);
  b_->Up(NetnsPair::kV4B, NetnsPair::kV4A, kV6B, kV6A);
  ASSERT_FALSE(a_->tunnel->SetupFailed());
  EXPECT_TRUE(Ping(A(), kV6B));
}

TEST_F(LinuxStackNetns, RemovingTheTunnelLeavesNothing) {
  BothUp();
  ASSERT_TRUE(Ping(A(), kV6B));
  std::string dev = a_->name;
  a_->Down();
  b_->Down();
  EXPECT_EQ(ShOut(InA("ip link show")).find("v6t"), std::string::npos);
  EXPECT_EQ(ShOut(InA("ip -6 route show")).find("default"), std::string::npos);
  EXPECT_EQ(ShOut(InA("ip -6 addr show")).find("2001:db8:1::"), std::string::npos);
  EXPECT_EQ(ShOut(InB("ip link show")).find("v6t"), std::string::npos);
  // No thread or descriptor is left behind (the two namespace threads are still there).
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") == baseThreads_ + 2; }));
  EXPECT_EQ(CountEntries("/proc/self/fd"), baseFds_);
}

TEST_F(LinuxStackNetns, AllInterfacesGoInOneBatchAndOnlyThose) {
  BothUp();  // a's first tunnel is built before the stack has a link group
  ASSERT_EQ(Sh(InA("ip link add keepme type veth peer name keeptoo")), 0);
  // A server's stack: more tunnels, in the stack's link group.
  std::vector<std::unique_ptr<TIPv6Tunnel>> more;
  auto build = [&](int count) {
    a_->thread.Run([&] {
      SelectStack(a_->stack.get());
      for (int i = 0; i < count; ++i) {
        IPv6Address local = V6("fd00:9::1"), remote = V6("fd00:9::2");
        local.bytes[13] = remote.bytes[13] = static_cast<std::uint8_t>(more.size() + 1);
        std::string far = "192.0.2." + std::to_string(10 + more.size());
        more.push_back(std::make_unique<TIPv6Tunnel>(V4(NetnsPair::kV4A), V4(far.c_str()), local,
                                                     remote, false, 0));
      }
      SelectStack(nullptr);
    });
  };
  a_->thread.Run([&] { a_->stack->UseLinkGroup(); });
  build(8);
  std::size_t removed = 0;
  a_->thread.Run([&] { removed = a_->stack->RemoveAllInterfaces(); });
  EXPECT_EQ(removed, 9u);
  std::string links = ShOut(InA("ip -o link show"));
  EXPECT_EQ(links.find("v6t"), std::string::npos) << links;
  EXPECT_NE(links.find("keepme"), std::string::npos) << "a link of another owner stays";
  EXPECT_NE(links.find("va"), std::string::npos);
  // The tunnel objects' own removal afterwards succeeds without touching the kernel.
  a_->thread.Run([&] {
    SelectStack(a_->stack.get());
    EXPECT_EQ(a_->stack->SetInterfaceState(a_->tunnel->InterfaceId, 0), 0);
    more.clear();
    SelectStack(nullptr);
  });
  a_->Down();
  EXPECT_EQ(ShOut(InA("ip -6 route show")).find("default"), std::string::npos);

  // A foreign link that joined the stack's group is never taken: the tunnels go one by one.
  a_->thread.Run([&] {
    a_->stack = std::make_unique<LinuxStack>();
    a_->stack->UseLinkGroup();
  });
  build(3);
  std::string line = ShOut(InA("ip -o link show"));
  std::size_t at = line.find("v6t");
  ASSERT_NE(at, std::string::npos);
  std::size_t g = line.find(" group ", at);
  ASSERT_NE(g, std::string::npos);
  std::string group = line.substr(g + 7, line.find(' ', g + 7) - g - 7);
  ASSERT_EQ(Sh(InA("ip link set keeptoo group " + group)), 0) << group;
  a_->thread.Run([&] { EXPECT_EQ(a_->stack->RemoveAllInterfaces(), 3u); });
  links = ShOut(InA("ip -o link show"));
  EXPECT_EQ(links.find("v6t"), std::string::npos) << links;
  EXPECT_NE(links.find("keeptoo"), std::string::npos) << links;
  a_->thread.Run([&] {
    SelectStack(a_->stack.get());
    more.clear();
    SelectStack(nullptr);
    EXPECT_EQ(a_->stack->RemoveAllInterfaces(), 0u) << "nothing left";
  });
}

TEST_F(LinuxStackNetns, FarEndAnswersOnlyWithErrorsWithoutMakingThePathSpin) {
  BothUp();
  ASSERT_TRUE(Ping(A(), kV6B));
  struct Case {
    const char* what;
    std::string down, up;
  } cases[] = {
      // b's kernel answers protocol 41 with "protocol unreachable".
      {"far tunnel removed", "", ""},
      {"far link down", InB("ip link set vb down"), InB("ip link set vb up")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.down.empty())
      b_->Down();
    else
      ASSERT_EQ(Sh(c.down), 0);
    double before = CpuSeconds();
    EXPECT_FALSE(Sh(InA(std::string("ping -6 -n -q -c 10 -i 0.2 -W 1 ") + kV6B)) == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double used = CpuSeconds() - before;
    EXPECT_LT(used, 0.5) << "the data path used " << used << " s of CPU in about 2.5 s";
    if (c.up.empty())
      b_->Up(NetnsPair::kV4B, NetnsPair::kV4A, kV6B, kV6A);
    else
      ASSERT_EQ(Sh(c.up), 0);
    EXPECT_TRUE(WaitFor([&] { return Ping(A(), kV6B); }, 15000)) << "the path recovers";
  }
}

// On either path: a spoofed inner source from the far end is dropped and counted; another
// sender's packets are not delivered.
void LinuxStackNetns::DeliversOnlyPlausiblePackets() {
  // Only a's end: b sends nothing over the tunnel but the test's own datagrams.
  a_->Up(NetnsPair::kV4A, NetnsPair::kV4B, kV6A, kV6B);
  ASSERT_FALSE(a_->tunnel->SetupFailed());
  ASSERT_EQ(StatsA().kernel, kernel_);
  ASSERT_EQ(Sh(InB("ip addr add 192.0.2.3/24 dev vb")), 0);
  // Packets a's device received: the programs' hand-over to it is not in its own figures.
  auto Delivered = [&] {
    return kernel_ ? static_cast<long>(StatsA().received) : RxPackets(pair_->a, a_->name);
  };
  struct Case {
    const char* outerSource;
    const char* innerSource;
    bool delivered;
    const char* innerDestination = kV6A;
    bool blameless = false;  // link chatter: dropped, not counted
  } cases[] = {
      {"192.0.2.2", kV6B, true},
      {"192.0.2.3", kV6B, false},
      {"192.0.2.2", "ff02::1", false},
      {"192.0.2.2", kV6A, false},
      {"192.0.2.2", "::1", false},
      {"192.0.2.2", "::ffff:192.0.2.9", false},
      {"192.0.2.2", "::", false},
      {"192.0.2.2", "::", false, "ff02::16", true},
      {"192.0.2.2", "2001:db8:9::9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outerSource) + " " + c.innerSource + " to " + c.innerDestination);
    // Counted when it came from the far end.
    bool counted = !c.delivered && !c.blameless && std::string(c.outerSource) == NetnsPair::kV4B;
    std::uint64_t dropped = StatsA().dropped;
    long before = Delivered();
    ASSERT_GE(before, 0);
    ASSERT_TRUE(b_->thread.Run([&] {
      return SendProto41(c.outerSource, "192.0.2.1",
                         EchoRequest(c.innerSource, c.innerDestination));
    }));
    // A legitimate packet behind it: once that one is in, the first has been judged.
    ASSERT_TRUE(b_->thread.Run(
        [&] { return SendProto41("192.0.2.2", "192.0.2.1", EchoRequest(kV6B, kV6A)); }));
    long want = before + (c.delivered ? 2 : 1);
    EXPECT_TRUE(WaitFor([&] { return Delivered() >= want; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Delivered(), want);
    EXPECT_EQ(StatsA().dropped, dropped + (counted ? 1 : 0));
  }
}

TEST_F(LinuxStackNetns, DeliversOnlyPlausiblePacketsFromTheFarEnd) {
  DeliversOnlyPlausiblePackets();
}

TEST_F(LinuxStackNetns, KernelPathDeliversOnlyPlausiblePacketsFromTheFarEnd) {
  UseKernel();
  DeliversOnlyPlausiblePackets();
}

// On either path: a packet too big for the way to the far end is answered with Packet Too Big
// (or sent in IPv4 fragments below the IPv6 minimum) by the user-space path.
void LinuxStackNetns::LearnsPathMtu() {
  struct Case {
    int linkMtu;
    int payload;
  } cases[] = {
      {1400, 1400},  // answered with Packet Too Big
      {1280, 1300},  // below 1280 + 20: the IPv4 packet is fragmented instead
  };
  BothUp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linkMtu);
    std::string mtu = std::to_string(c.linkMtu);
    ASSERT_EQ(Sh(InA("ip link set va mtu " + mtu)), 0);
    ASSERT_EQ(Sh(InB("ip link set vb mtu " + mtu)), 0);
    std::string out =
        ShOut(InA("ping -6 -n -c 8 -i 0.25 -W 2 -s " + std::to_string(c.payload) + " " + kV6B));
    EXPECT_NE(out.find("bytes from"), std::string::npos) << out;
    EXPECT_EQ(out.find(" 0 received"), std::string::npos) << out;
  }
  EXPECT_EQ(StatsA().kernel, kernel_);
}

TEST_F(LinuxStackNetns, PathMtuBelowTheTunnelMtuIsLearntNotLost) { LearnsPathMtu(); }

TEST_F(LinuxStackNetns, KernelPathLeavesPacketsTooBigForThePathToUserSpace) {
  UseKernel();
  LearnsPathMtu();
}

TEST_F(LinuxStackNetns, DeletedDeviceStopsThePathCleanly) {
  BothUp();
  ASSERT_EQ(Sh(InA("ip link del " + a_->name)), 0);
  // A's two data path threads end; b's two remain.
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") == baseThreads_ + 4; }));
  double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(CpuSeconds() - before, 0.25);
  a_->Down();  // removing what is already gone neither hangs nor crashes
}

TEST_F(LinuxStackNetns, RefusesWhatWouldBreakTheInterfaceOrTheHost) {
  a_->thread.Run([&] {
    LinuxStack stack;
    std::uint8_t name[] = "\x0BTunnel.test";
    std::int32_t iface = stack.AddInterface(name, 16, 32);
    ASSERT_GT(iface, 0);
    std::int32_t scratch = 7, mtu = 0;
    EXPECT_EQ(stack.GetInterfaceSettings(iface, &scratch, &scratch, &scratch, &mtu), 0);
    EXPECT_EQ(mtu, 1500);
    EXPECT_EQ(scratch, 7);
    EXPECT_LT(stack.SetInterfaceSettings(iface, 0, -1, 0, 1279), 0) << "below the IPv6 minimum";
    EXPECT_EQ(stack.SetInterfaceSettings(iface, 0, -1, 0, 1280), 0);
    EXPECT_EQ(stack.SetInterfaceForwarding(1, 1), 0) << "the loopback: accepted, left alone";
    EXPECT_LT(stack.SetInterfaceForwarding(iface + 100, 1), 0);
    IPv6Address any{}, peer = V6(kV6B), local = V6(kV6A);
    EXPECT_LT(stack.SetInterfaceIp6(iface, local.bytes, 129, peer.bytes, 0), 0);
    EXPECT_EQ(stack.IPv6AddRoute(any.bytes, peer.bytes, 0, iface + 100), 0);
    EXPECT_EQ(stack.IPv6AddRoute(any.bytes, peer.bytes, 129, iface), 0);
    // A route added while the link is down waits for it to come up.
    EXPECT_EQ(stack.SetInterfaceIp6(iface, local.bytes, 126, peer.bytes, 0), 0);
    std::int32_t route = stack.IPv6AddRoute(any.bytes, peer.bytes, 0, iface);
    EXPECT_NE(route, 0);
    EXPECT_EQ(stack.SetInterfaceState(iface, 1), 0);
    EXPECT_NE(ShOut("ip -6 route show default").find("via 2001:db8:1::1"), std::string::npos);
    // Down and up again: the kernel flushes address and route, the stack puts them back.
    EXPECT_EQ(stack.SetInterfaceState(iface, 0), 0);
    EXPECT_EQ(stack.SetInterfaceState(iface, 1), 0);
    EXPECT_NE(ShOut("ip -6 route show default").find("via 2001:db8:1::1"), std::string::npos);
    EXPECT_NE(ShOut("ip -6 addr show").find("2001:db8:1::2"), std::string::npos);
    IPv6Address offLink = V6("2001:db8:7::1");
    EXPECT_EQ(stack.IPv6AddRoute(any.bytes, offLink.bytes, 0, iface), 0)
        << "a next hop that is not on the link, while it is up";
    EXPECT_EQ(stack.IPv6DelRoute(route), 1);
    EXPECT_EQ(stack.IPv6DelRoute(route), 0) << "a handle is good once";
    EXPECT_EQ(ShOut("ip -6 route show default"), "");
    EXPECT_EQ(stack.RemoveInterface(iface), 0);
    EXPECT_LT(stack.RemoveInterface(iface), 0);
  });
}

// The kernel finishes an address on a link that is up in its own time; the calls return only
// once it takes packets to the address, so the far end's first packets are not dropped.
TEST_F(LinuxStackNetns, AddressIsTheKernelsOwnWhenTheCallsReturn) {
  struct Case {
    const char* what;
    bool addressFirst;
  } cases[] = {
      {"address, then link up", true},
      {"link up, then address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 10; ++round) {
      a_->thread.Run([&] {
        LinuxStack stack;
        std::uint8_t name[] = "\x0BTunnel.test";
        std::int32_t iface = stack.AddInterface(name, 16, 32);
        ASSERT_GT(iface, 0);
        IPv6Address local = V6(kV6A), peer = V6(kV6B);
        if (c.addressFirst) {
          ASSERT_EQ(stack.SetInterfaceIp6(iface, local.bytes, 126, peer.bytes, 0), 0);
          ASSERT_EQ(stack.SetInterfaceState(iface, 1), 0);
        } else {
          ASSERT_EQ(stack.SetInterfaceState(iface, 1), 0);
          ASSERT_EQ(stack.SetInterfaceIp6(iface, local.bytes, 126, peer.bytes, 0), 0);
        }
        bool own = false;
        EXPECT_EQ(platform::Addr6IsLocal(local.bytes, &own), 0);
        EXPECT_TRUE(own) << "round " << round;
        EXPECT_EQ(stack.RemoveInterface(iface), 0);
      });
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(LinuxStackNetns, WithoutPrivilegesEveryCallFails) {
  struct Case {
    const char* what;
    std::uint64_t drop;
  } cases[] = {
      {"no CAP_NET_ADMIN", 1ull << CAP_NET_ADMIN},
      {"no CAP_NET_RAW", 1ull << CAP_NET_RAW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetnsThread t(pair_->a);
    ASSERT_TRUE(t.ok());
    bool failed = t.Run([&] {
      LinuxStack stack;
      if (!DropCapabilities(c.drop)) return false;
      SelectStack(&stack);
      TIPv6Tunnel tunnel(V4(NetnsPair::kV4A), V4(NetnsPair::kV4B), V6(kV6A), V6(kV6B), true, 0);
      bool failed = tunnel.SetupFailed();
      return failed;
    });
    SelectStack(nullptr);
    EXPECT_TRUE(failed);
    EXPECT_EQ(ShOut(InA("ip link show")).find("v6t"), std::string::npos);
  }
}

// Which path each choice takes: user attaches nothing; without CAP_BPF auto carries in user
// space and says why, and kernel refuses to build the tunnel.
TEST_F(LinuxStackNetns, DatapathChoiceAndFallbackWithoutCapBpf) {
  if (!datapath::KernelPath::Built()) GTEST_SKIP() << "built without the kernel path";
  using Datapath = LinuxStack::Datapath;
  b_->Up(NetnsPair::kV4B, NetnsPair::kV4A, kV6B, kV6A);
  struct Case {
    const char* what;
    Datapath datapath;
    bool dropBpf;
    bool builds, kernel;
    const char* note;
  } cases[] = {
      {"user", Datapath::kUser, false, true, false, ""},
      {"auto", Datapath::kAuto, false, true, true, ""},
      {"auto without CAP_BPF", Datapath::kAuto, true, true, false, "user-space path: no CAP_BPF"},
      {"kernel without CAP_BPF", Datapath::kKernel, true, false, false,
       "no kernel path: no CAP_BPF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetnsThread t(pair_->a);
    ASSERT_TRUE(t.ok());
    struct Seen {
      bool built = false, pinged = false, kernel = false;
      int attached = -1;
      std::string notes;
    } seen = t.Run([&] {
      Seen s;
      LinuxStack stack;
      stack.SetNotice([&](const std::string& note) { s.notes += note; });
      stack.SetDatapath(c.datapath);
      if (c.dropBpf && !DropCapabilities(1ull << CAP_BPF)) return s;
      SelectStack(&stack);
      {
        TIPv6Tunnel tunnel(V4(NetnsPair::kV4A), V4(NetnsPair::kV4B), V6(kV6A), V6(kV6B), true, 0);
        s.built = !tunnel.SetupFailed();
        s.attached = platform::TcAttachedPrograms(tunnel.InterfaceId, false) +
                     platform::TcAttachedPrograms(static_cast<int>(if_nametoindex("va")), true);
        s.pinged = s.built && Ping("", kV6B);
        s.kernel = stack.Stats(tunnel.InterfaceId).kernel;
      }
      SelectStack(nullptr);
      return s;
    });
    EXPECT_EQ(seen.built, c.builds);
    EXPECT_EQ(seen.pinged, c.builds) << "the tunnel carries on the path it took";
    EXPECT_EQ(seen.kernel, c.kernel);
    EXPECT_EQ(seen.attached, c.kernel ? 2 : 0);
    EXPECT_NE(seen.notes.find(c.note), std::string::npos) << seen.notes;
    if (!*c.note) {
      EXPECT_EQ(seen.notes, "");
    }
    EXPECT_EQ(a_->Attached("va"), 0) << "the programs went with the tunnel";
  }
}

// The programs belong to the process: killed with SIGKILL, it leaves nothing attached, and
// protocol 41 reaches whoever carries the tunnel next.
TEST_F(LinuxStackNetns, KilledProcessLeavesNoProgramAttached) {
  UseKernel();
  b_->datapath = LinuxStack::Datapath::kUser;
  b_->Up(NetnsPair::kV4B, NetnsPair::kV4A, kV6B, kV6A);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t child = a_->thread.Run([&] {
    pid_t pid = fork();
    if (pid != 0) return pid;
    LinuxStack stack;
    stack.SetDatapath(LinuxStack::Datapath::kKernel);
    SelectStack(&stack);
    TIPv6Tunnel tunnel(V4(NetnsPair::kV4A), V4(NetnsPair::kV4B), V6(kV6A), V6(kV6B), true, 0);
    char built = tunnel.SetupFailed() ? 'n' : 'y';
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
  EXPECT_EQ(a_->Attached("va"), 1);
  EXPECT_TRUE(Ping(A(), kV6B)) << "the child's tunnel carries";
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WaitFor([&] { return a_->Attached("va") == 0; })) << "a program stayed attached";
  // The user-space path of a new tunnel gets the far end's protocol 41.
  a_->datapath = LinuxStack::Datapath::kUser;
  a_->Up(NetnsPair::kV4A, NetnsPair::kV4B, kV6A, kV6B);
  ASSERT_FALSE(a_->tunnel->SetupFailed());
  EXPECT_TRUE(WaitFor([&] { return Ping(A(), kV6B); }, 15000));
  EXPECT_FALSE(StatsA().kernel);
}

TEST_F(LinuxStackNetns, AnEndWithoutThreadsOrBuffersFailsItsSetupAndLeavesNothing) {
  using Fault = datapath::TunnelPath::Fault;
  struct Case {
    const char* what;
    Fault fault;
  } cases[] = {
      {"no buffers", Fault::kBuffers},
      {"no first thread", Fault::kFirstThread},
      {"no second thread", Fault::kSecondThread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    datapath::TunnelPath::InjectFault(c.fault);
    a_->Up(NetnsPair::kV4A, NetnsPair::kV4B, kV6A, kV6B);
    ASSERT_TRUE(a_->tunnel);
    EXPECT_TRUE(a_->tunnel->SetupFailed());
    a_->Down();
    EXPECT_EQ(ShOut(InA("ip link show")).find("v6t"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") == baseThreads_ + 2; }));
    EXPECT_EQ(CountEntries("/proc/self/fd"), baseFds_);
  }
  // The next ends start and carry as ever.
  BothUp();
  EXPECT_TRUE(Ping(A(), kV6B));
}

// Pairs of ends as the iperf bench starts them, each in fresh namespaces: every pair carries
// the very first packets once both ends are up.
TEST(LinuxStackStarts, EveryPairStartedInARowCarriesAtOnce) {
  std::string why = testing::NetnsUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  InitTunnelServ2();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    NetnsPair pair("v6st");
    ASSERT_TRUE(pair.ok()) << "could not create the namespaces";
    End a(pair.a), b(pair.b);
    ASSERT_TRUE(a.thread.ok() && b.thread.ok());
    a.Up(NetnsPair::kV4A, NetnsPair::kV4B, kV6A, kV6B);
    b.Up(NetnsPair::kV4B, NetnsPair::kV4A, kV6B, kV6A);
    ASSERT_FALSE(a.tunnel->SetupFailed());
    ASSERT_FALSE(b.tunnel->SetupFailed());
    // One echo each way, each answered.
    EXPECT_EQ(Sh(pair.InA(std::string("ping -6 -n -q -c 1 -W 3 ") + kV6B)), 0);
    EXPECT_EQ(Sh(pair.InB(std::string("ping -6 -n -q -c 1 -W 3 ") + kV6A)), 0);
    LinuxStack::PathStats sa = a.stack->Stats(a.tunnel->InterfaceId);
    LinuxStack::PathStats sb = b.stack->Stats(b.tunnel->InterfaceId);
    EXPECT_TRUE(sa.running && sb.running);
    EXPECT_GE(sa.received, 2u);
    EXPECT_GE(sb.received, 2u);
    // (A packet that reaches an end before its device is up counts as dropped.)
    EXPECT_EQ(sa.sendErrors + sb.sendErrors, 0u);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(LinuxStack, UnknownInterfacesAndHandlesFail) {
  LinuxStack stack;
  std::int32_t v = 0;
  std::uint8_t addr[16] = {0x20, 0x01};
  EXPECT_LT(stack.AddInterface(nullptr, 16, 32), 0);
  EXPECT_LT(stack.GetInterfaceSettings(-1, &v, &v, &v, &v), 0);
  EXPECT_LT(stack.SetInterfaceSettings(-1, 0, -1, 0, 1476), 0);
  EXPECT_LT(stack.SetInterfaceForwarding(-1, 1), 0);
  EXPECT_LT(stack.SetV4Tunnel(-1, 1, 2), 0);
  EXPECT_LT(stack.SetInterfaceIp6(-1, addr, 126, addr, 0), 0);
  EXPECT_EQ(stack.IPv6AddRoute(addr, addr, 0, -1), 0);
  EXPECT_EQ(stack.IPv6DelRoute(1), 0);
  EXPECT_LT(stack.SetInterfaceState(-1, 1), 0);
  EXPECT_LT(stack.RemoveInterface(-1), 0);
}

}  // namespace
}  // namespace v6tunnel
