// As root: the real session controller and the Linux stack in a network namespace whose host
// has a LAN (2001:db8:1::/64 and 10.7.0.0/24 on a veth link) and a routed 2001:db8:5::/48,
// against a scripted server on the namespace's loopback. Replies that name the host's own
// networks are refused with nothing built and the routes as they were; an honest reply still
// builds its tunnel, and over UDP its datagrams reach the server's own port whatever far end
// the reply names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "client/session_support.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/linux_netns.h"

namespace v6tunnel::testing {
namespace {

class HostileReplyNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = NetnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<NetnsPair>("v6hr");
    ASSERT_TRUE(net_->ok());
    for (const char* cmd :
         {"ip link add lan0 type veth peer name lan1", "ip link set lan1 up", "ip link set lan0 up",
          "ip addr add 10.7.0.1/24 dev lan0", "ip -6 addr add 2001:db8:1::1/64 dev lan0 nodad",
          "ip -6 route add 2001:db8:5::/48 via 2001:db8:1::2 dev lan0",
          "ip route add default via 192.0.2.1"})
      ASSERT_EQ(Sh(net_->InB(cmd)), 0) << cmd;
    // The LAN address's local route comes once the link has its carrier: wait for it, so that
    // the tests' "before" pictures are taken of a settled host.
    ASSERT_TRUE(WaitFor([&] {
      return ShOut(net_->InB("ip -6 route show table local")).find("2001:db8:1::1 ") !=
             std::string::npos;
    }));
    thread_ = std::make_unique<NetnsThread>(net_->b);
    ASSERT_TRUE(thread_->ok());
    thread_->Run([this] { stack_ = std::make_unique<LinuxStack>(); });
  }
  void TearDown() override {
    if (thread_) thread_->Run([this] { stack_.reset(); });
    thread_.reset();
    net_.reset();
  }

  // What the namespace's routing and links look like (the links' own link-local addresses,
  // which come when the kernel is ready, left out).
  std::string Networks() const {
    return ShOut(net_->InB("ip -6 route show table all") + " | grep -v '^local fe80:'") +
           ShOut(net_->InB("ip -4 route show table all")) +
           ShOut(net_->InB("ip -o link show | cut -d: -f2"));
  }

  struct Outcome {
    TSessionState state;
    std::string lastBar1;
    std::string failure;
    std::string causes;
    std::uint32_t remoteV4 = 0;
  };
  // One sign-in inside the namespace; `whileUp` runs there while the tunnel is up.
  Outcome SignIn(const ServerScript& script, const std::string& transport,
                 const std::function<void()>& whileUp = nullptr) {
    return thread_->Run([&] {
      TunnelServerFixture server(script);
      RecordingView view;
      TSessionOptions options = TestOptions([&] { return transport; });
      SelectStack(stack_.get());
      Outcome out;
      {
        TSessionController controller(view, options);
        controller.FormCreate();
        view.Set(server.Target(), "alice", "secret");
        controller.ConnectButtonClick();
        out.state = controller.SessionState();
        out.failure = controller.Log().Failure();
        if (controller.Tunnel()) out.remoteV4 = controller.Tunnel()->RemoteV4;
        for (const TLogEntry& e : controller.Log().Entries())
          if (e.kind == TLogKind::Cause) out.causes += e.text + "\n";
        if (out.state == ssTunnelUp && whileUp) whileUp();
        controller.FormClose();
        out.lastBar1 = view.bar1History.size() >= 3 ? view.bar1History[view.bar1History.size() - 3]
                                                    : std::string();
      }
      SelectStack(nullptr);
      return out;
    });
  }

  std::unique_ptr<NetnsPair> net_;
  std::unique_ptr<NetnsThread> thread_;
  std::unique_ptr<LinuxStack> stack_;
};

TEST_F(HostileReplyNetns, RepliesNamingTheHostsNetworksAreRefusedWithNothingBuilt) {
  struct Case {
    const char* name;
    const char* addresses;  // words 2 to 5
    const char* cause;
  } cases[] = {
      {"FarEndsInTheLan", "192.0.2.2 127.0.0.1 2001:db8:1::52 2001:db8:1::53",
       "inside 2001:DB8:1::/64"},
      {"OwnLanAddress", "192.0.2.2 127.0.0.1 2001:db8:77::2 2001:db8:1::1",
       "an address of this host"},
      {"RoutedPrefix", "192.0.2.2 127.0.0.1 2001:db8:77::2 2001:db8:5::1", "2001:DB8:5::/48"},
      {"LinkLocal", "192.0.2.2 127.0.0.1 fe80::1 2001:db8:77::1", "link-local"},
      {"FarV4LanHost", "192.0.2.2 10.7.0.53 2001:db8:77::2 2001:db8:77::1", "10.7.0.0/24"},
      {"FarV4OnTheUplink", "192.0.2.2 192.0.2.77 2001:db8:77::2 2001:db8:77::1", "192.0.2.0/24"},
      {"FarV4OwnAddress", "192.0.2.2 192.0.2.2 2001:db8:77::2 2001:db8:77::1",
       "an address of this host"},
      {"FarV4Multicast", "192.0.2.2 224.0.0.1 2001:db8:77::2 2001:db8:77::1", "multicast"},
  };
  const std::string before = Networks();
  for (const Case& c : cases) {
    for (const char* transport : {"6in4", "udp"}) {
      SCOPED_TRACE(std::string(c.name) + " " + transport);
      const Outcome out = SignIn(OfferingUdp(c.addresses), transport);
      EXPECT_EQ(out.state, ssIdle);
      EXPECT_EQ(out.failure, "-ERR tunnel addresses refused.");
      EXPECT_EQ(out.lastBar1, "-ERR tunnel addresses refused.");
      EXPECT_NE(out.causes.find(c.cause), std::string::npos) << out.causes;
      EXPECT_EQ(Networks(), before) << "something was built";
    }
  }
}

// The honest server's tunnel comes up as before; over UDP the keep-alive reaches the server's
// own address and offered port, not the far end the reply names.
TEST_F(HostileReplyNetns, AnHonestReplyBuildsItsTunnelAndUdpReachesTheServer) {
  const std::string before = Networks();
  int udp = thread_->Run([] { return LoopbackSocket(SOCK_DGRAM); });
  ASSERT_GE(udp, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  for (const char* transport : {"6in4", "udp"}) {
    SCOPED_TRACE(transport);
    ServerScript script = OfferingUdp("192.0.2.2 198.51.100.9 2001:db8:77::2 2001:db8:77::1");
    script.greeting = "+OK c0ffee udp=" + std::to_string(ntohs(bound.sin_port));
    std::string links;
    int datagrams = 0;
    const Outcome out = SignIn(script, transport, [&] {
      links = ShOut(net_->InB("ip -o link show"));
      pollfd p{udp, POLLIN, 0};
      while (poll(&p, 1, 1000) == 1) {
        char buf[64];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        if (recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen) > 0)
          ++datagrams;
        if (datagrams > 0) break;
      }
    });
    ASSERT_EQ(out.state, ssTunnelUp) << out.causes;
    const bool overUdp = std::string(transport) == "udp";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &out.remoteV4, text, sizeof text);
    EXPECT_STREQ(text, overUdp ? "127.0.0.1" : "198.51.100.9");
    EXPECT_EQ(datagrams, overUdp ? 1 : 0);
    EXPECT_NE(links, ShOut(net_->InB("ip -o link show"))) << "no tunnel device was made";
    EXPECT_EQ(Networks(), before) << "the tunnel left something behind";
  }
  close(udp);
}

}  // namespace
}  // namespace v6tunnel::testing
