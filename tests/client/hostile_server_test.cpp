// The session controller against a scripted server that turns hostile, with the simulated
// stack and this host's networks given in memory: replies naming the host's own networks are
// refused before the stack is touched, UDP goes to the server whatever the reply names, and
// lines nobody asked for are dropped without an answer until too many of them end the session.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/session_support.h"

namespace v6tunnel::testing {
namespace {

using Lines = std::vector<std::string>;

IPv4Value V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A LAN of 2001:db8:1::/64 and 10.7.0.0/24 beside loopback.
int LanHost(platform::HostNetworks* h) {
  h->addresses4 = {V4("127.0.0.1"), V4("10.7.0.1")};
  h->onLink4 = {{V4("127.0.0.1"), 8}, {V4("10.7.0.1"), 24}};
  std::array<std::uint8_t, 16> lan{0x20, 0x01, 0x0d, 0xb8, 0, 1};
  h->prefixes6 = {{lan, 64}};
  lan[15] = 1;
  h->addresses6 = {lan};
  return 0;
}

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SelectStack(&logging_);
    options_ = TestOptions([this] { return setting_; });
    options_.receiveTimeout = 2;
    options_.hostNetworks = LanHost;
  }
  void TearDown() override { SelectStack(nullptr); }

  std::unique_ptr<TSessionController> Connect(const TunnelServerFixture& server) {
    return ConnectTo(view_, options_, server);
  }
  static bool Holds(const TSessionController& c, const std::string& part) {
    const auto& e = c.Log().Entries();
    return std::any_of(e.begin(), e.end(), [&](const TLogEntry& entry) {
      return entry.kind == TLogKind::Cause && entry.text.find(part) != std::string::npos;
    });
  }
  int StackEvents() const {
    const Lines events = log_.Events();
    return static_cast<int>(std::count_if(events.begin(), events.end(), [](const std::string& e) {
      return e.rfind("stack:", 0) == 0;
    }));
  }
  int Count(const Lines& lines, const std::string& line) const {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  EventLog log_;
  SimulatedStack stack_;
  LoggingStack logging_{stack_, log_};
  RecordingView view_;
  TSessionOptions options_;
  std::string setting_;
};

// Each reply ends the session as a failed tunnel setup does, with the stack never called.
TEST_F(HostileServerTest, RepliesNamingTheHostsNetworksBuildNothing) {
  struct Case {
    const char* name;
    const char* addresses;
    const char* cause;
  } cases[] = {
      {"FarEndInTheLan", "10.7.0.1 127.0.0.1 2001:db8:1::52 2001:db8:1::53", "2001:DB8:1::/64"},
      {"OwnLanAddress", "10.7.0.1 127.0.0.1 2001:db8:77::2 2001:db8:1::1", "address of this host"},
      {"LinkLocal", "10.7.0.1 127.0.0.1 2001:db8:77::2 fe80::1", "link-local"},
      {"FarV4OnTheLan", "10.7.0.1 10.7.0.53 2001:db8:77::2 2001:db8:77::1", "10.7.0.0/24"},
      {"FarV4Multicast", "10.7.0.1 224.0.0.1 2001:db8:77::2 2001:db8:77::1", "multicast"},
      {"FarV4OwnAddress", "10.7.0.1 10.7.0.1 2001:db8:77::2 2001:db8:77::1", "of this host"},
      {"Empty", "", "unspecified"},
  };
  for (const Case& c : cases) {
    for (const char* transport : {"6in4", "udp"}) {
      SCOPED_TRACE(std::string(c.name) + " " + transport);
      const ServerScript script = OfferingUdp(c.addresses);
      setting_ = transport;
      TunnelServerFixture server(script, &log_);
      view_ = RecordingView();
      log_.Clear();
      auto controller = Connect(server);
      EXPECT_EQ(controller->SessionState(), ssIdle);
      EXPECT_EQ(controller->Tunnel(), nullptr);
      EXPECT_EQ(StackEvents(), 0) << ::testing::PrintToString(log_.Events());
      const Lines& h = view_.bar1History;
      ASSERT_GE(h.size(), 4u);
      EXPECT_EQ((Lines{h.end() - 3, h.end()}),
                (Lines{"-ERR tunnel addresses refused.", "quit", "+OK bye"}));
      EXPECT_EQ(view_.bar2, "Inactive");
      EXPECT_EQ(controller->Log().Failure(), "-ERR tunnel addresses refused.");
      EXPECT_TRUE(Holds(*controller, c.cause));
      EXPECT_TRUE(server.WaitClosed(1));
    }
  }
}

TEST_F(HostileServerTest, UnreadableHostNetworksRefuseTheReply) {
  options_.hostNetworks = [](platform::HostNetworks*) { return -EACCES; };
  TunnelServerFixture server({}, &log_);
  auto controller = Connect(server);
  EXPECT_EQ(controller->SessionState(), ssIdle);
  EXPECT_EQ(StackEvents(), 0);
  EXPECT_TRUE(Holds(*controller, "cannot be read"));
}

// UDP goes to the server the connection reached, not to the far end the reply names.
TEST_F(HostileServerTest, UdpGoesToTheServerItself) {
  const ServerScript script = OfferingUdp("10.7.0.1 198.51.100.9 2001:db8:77::2 2001:db8:77::1");
  for (const char* transport : {"udp", "6in4"}) {
    SCOPED_TRACE(transport);
    setting_ = transport;
    TunnelServerFixture server(script, &log_);
    view_ = RecordingView();
    auto controller = Connect(server);
    ASSERT_EQ(controller->SessionState(), ssTunnelUp);
    const auto made = stack_.Interface(controller->Tunnel()->InterfaceId);
    ASSERT_TRUE(made.has_value());
    const bool udp = std::string(transport) == "udp";
    EXPECT_EQ(made->remoteV4, V4(udp ? "127.0.0.1" : "198.51.100.9"));
    EXPECT_EQ(Holds(*controller, "the reply named 198.51.100.9"), udp);
    controller->FormClose();
  }
}

// Lines the server sends unasked get no PING and no datagram; the next tick sends one of each
// and reads the PING's own reply. Too many of them between two ticks end the session, whether
// the headless loop reads them as they come or the window's tick finds them waiting.
TEST_F(HostileServerTest, UnrequestedLinesAreDroppedAndAFloodEndsTheSession) {
  struct Case {
    const char* name;
    int lines;
    bool dropFirst;  // as the headless loop does when the connection reads
    TSessionState end;
  } cases[] = {
      {"FewDropped", 5, true, ssTunnelUp},
      {"FewAtTheTick", 5, false, ssTunnelUp},
      {"AtTheLimit", kUnrequestedLinesMax, true, ssTunnelUp},
      {"FloodDropped", kUnrequestedLinesMax + 1, true, ssIdle},
      {"FloodAtTheTick", 200, false, ssIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerScript script = OfferingUdp("10.7.0.1 127.0.0.1 2001:db8:77::2 2001:db8:77::1");
    for (int i = 0; i < c.lines; ++i) script.afterSignIn += "+OK\r\n";
    script.pingReply = "+OK pong";
    setting_ = "udp";
    TunnelServerFixture server(script, &log_);
    view_ = RecordingView();
    auto controller = Connect(server);
    ASSERT_EQ(controller->SessionState(), ssTunnelUp);
    const std::int32_t iface = controller->Tunnel()->InterfaceId;
    ASSERT_EQ(stack_.Interface(iface)->keepAlives, 1);            // the one that opens the path
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every line has arrived
    if (c.dropFirst) {
      controller->DropUnrequestedLines();
      EXPECT_EQ(stack_.Interface(iface)->keepAlives, 1) << "no datagram for a line";
      EXPECT_EQ(Count(server.Lines(), "PING"), 0) << "no PING for a line";
    }
    if (controller->SessionState() == ssTunnelUp) controller->Timer1Timer();
    EXPECT_EQ(controller->SessionState(), c.end);
    if (c.end == ssTunnelUp) {
      EXPECT_EQ(Count(server.Lines(), "PING"), 1);
      EXPECT_EQ(stack_.Interface(iface)->keepAlives, 2);
      EXPECT_EQ(view_.bar1History.back(), "+OK pong") << "the PING's own reply";
      controller->FormClose();
    } else {
      EXPECT_EQ(Count(server.Lines(), "PING"), 0);
      EXPECT_EQ(Count(view_.bar1History, "-ERR too many lines from server."), 1);
      EXPECT_EQ(controller->Log().Failure(), "-ERR too many lines from server.");
      EXPECT_TRUE(server.WaitClosed(1));
      EXPECT_EQ(server.Lines().back(), "quit");
    }
  }
}

}  // namespace
}  // namespace v6tunnel::testing
