/*
 * Points the syslog sender at the fixture's UDP collector and the tunnel code at a simulated
 * stack. TearDown resets stack, logging and clock. Lines sends a marker through the same log and
 * gathers datagrams until it returns.
 */
#include "tunnel/tunnel_fixture.h"

#include "config/sys_log.h"
#include "net/sockfile.h"
#include "util/clock.h"

namespace v6tunnel::testing {
namespace {
constexpr const char* kMarker = "--- end of lines ---";
}

IPv6Address V6(const char* text) {
  IPv6Address a{};
  TextToIPv6(text, a.bytes);
  return a;
}

IPv4Value V4(const char* text) { return TextToIPv4(text); }

void TunnelTest::SetUp() {
  InitTunnelServ2();
  ASSERT_TRUE(collector_.ok()) << "no UDP socket on 127.0.0.1";
  if (!SocketsStarted()) StartSockets();  // the syslog sender needs the socket library
  sys_log_testing::SetPort(collector_.port());
  SelectStack(&stack_);
  SetTunnelLogging(true);
}

void TunnelTest::TearDown() {
  SelectStack(nullptr);
  SetTunnelLogging(false);
  clock_testing::UseSystemTick();
  EXPECT_EQ(TunnelCount(), 0u) << "a test left a tunnel listed";
}

std::vector<std::string> TunnelTest::Lines() {
  bool was = TunnelLogging();
  // The marker has to go out even where a test switched logging off; the earlier state returns
  // right after.
  SetTunnelLogging(true);
  TunnelLog(kMarker);
  SetTunnelLogging(was);
  std::vector<std::string> lines;
  while (auto datagram = collector_.Receive()) {
    // With no space, npos + 1 wraps to 0 and the text stays whole.
    std::string text = datagram->substr(datagram->find(' ') + 1);
    if (text == kMarker) return lines;
    lines.push_back(text);
  }
  ADD_FAILURE() << "the marker line never arrived";
  return lines;
}

std::vector<StackOp> TunnelTest::Ops() const {
  std::vector<StackOp> ops;
  for (const StackCall& c : stack_.Calls()) ops.push_back(c.op);
  return ops;
}

}  // namespace v6tunnel::testing
