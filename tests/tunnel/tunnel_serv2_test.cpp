/*
 * Checks that building and destroying a TIPv6Tunnel makes an exact sequence of stack calls and
 * sends exact log lines, also when single calls fail, no stack is selected or two threads work at
 * once. The usual path is to script results on the simulated stack, build a tunnel, compare
 * recorded calls and Lines(), destroy it and compare again. The selected stack, the tunnel table
 * and the log switch are shared state, so a test that selects a local stack selects stack_ again
 * when done. Recorded calls and log lines pile up until ClearCalls or Lines() takes them, so they
 * are drained between phases.
 */
#include <map>
#include <memory>
#include <thread>

#include "tunnel/FailingStack.h"
#include "tunnel/tunnel_fixture.h"
#include "util/clock.h"

namespace v6tunnel::testing {
namespace {

using Texts = std::vector<std::string>;
using Op = StackOp;

// The addresses of a typical server reply; no traffic is sent to them.
struct Reply {
  IPv4Value localV4 = V4("198.51.100.7");
  IPv4Value remoteV4 = V4("192.0.2.1");
  IPv6Address localV6 = V6("2001:db8::2");
  IPv6Address remoteV6 = V6("2001:db8::1");
};

std::unique_ptr<TIPv6Tunnel> MakeTunnel(bool defaultRoute = true, std::int32_t lifetime = 0) {
  Reply r;
  return std::make_unique<TIPv6Tunnel>(r.localV4, r.remoteV4, r.localV6, r.remoteV6, defaultRoute,
                                       lifetime);
}

// Build order with a default route; without one, IPv6AddRoute drops out and eight calls remain.
// SetInterfaceForwarding stands twice: the first call goes to interface 1, the last to the new
// tunnel interface, once its state has been set.
const std::vector<Op> kBuildOps = {
    Op::AddInterface,           Op::GetInterfaceSettings, Op::SetInterfaceSettings,
    Op::SetInterfaceForwarding, Op::SetInterfaceIp6,      Op::SetV4Tunnel,
    Op::IPv6AddRoute,           Op::SetInterfaceState,    Op::SetInterfaceForwarding};
// With no route held, teardown starts at SetInterfaceState. The state goes to 0 before the
// interface is removed.
const std::vector<Op> kCloseOps = {Op::IPv6DelRoute, Op::SetInterfaceState, Op::RemoveInterface};

struct SequenceCase {
  bool defaultRoute;
  Texts build;
  Texts close;
};

TEST_F(TunnelTest, BuildsAndTearsDownWithExactCallsAndLines) {
  const SequenceCase cases[] = {
      {true,
       {"AddInterface(\"Tunnel.192.0.2.1\",16,32)=2", "GetInterfaceSettings(2)=0",
        "SetInterfaceSettings(2,0,-1,0,1476)=0", "SetInterfaceForwarding(1,1)=0",
        "SetInterfaceIp6(2,2001:db8:0:0:0:0:0:2,126,2001:db8:0:0:0:0:0:1,0)=0",
        "SetV4Tunnel(2,198.51.100.7,192.0.2.1)=0",
        "IPv6AddRoute(0:0:0:0:0:0:0:0,2001:db8:0:0:0:0:0:1,0,2)=1", "SetInterfaceState(2,1)=0",
        "SetInterfaceForwarding(2,1)=0"},
       {"IPv6DelRoute(1)=1", "SetInterfaceState(2,0)=0", "RemoveInterface(2)=0"}},
      {false,
       {"AddInterface(\"Tunnel.192.0.2.1\",16,32)=2", "GetInterfaceSettings(2)=0",
        "SetInterfaceSettings(2,0,-1,0,1476)=0", "SetInterfaceForwarding(1,1)=0",
        "SetInterfaceIp6(2,2001:db8:0:0:0:0:0:2,126,2001:db8:0:0:0:0:0:1,0)=0",
        "SetV4Tunnel(2,198.51.100.7,192.0.2.1)=0", "SetInterfaceState(2,1)=0",
        "SetInterfaceForwarding(2,1)=0"},
       {"SetInterfaceState(2,0)=0", "RemoveInterface(2)=0"}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.defaultRoute ? "with default route" : "without default route");
    // A new stack for each case numbers its first tunnel interface 2 again, so both cases can hold
    // literal ids.
    SimulatedStack stack;
    SelectStack(&stack);
    auto tunnel = MakeTunnel(c.defaultRoute);
    EXPECT_EQ(stack.CallTexts(), c.build);
    // Reading the lines here also empties the queue, so the comparison after the reset sees
    // teardown lines and nothing from the build.
    EXPECT_EQ(Lines(), (Texts{"Tunnel = 2", "mtu = 1476"}));
    EXPECT_FALSE(tunnel->SetupFailed());
    EXPECT_EQ(tunnel->InterfaceId, 2);
    EXPECT_EQ(tunnel->RouteHandle, c.defaultRoute ? 1u : 0u);
    EXPECT_EQ(tunnel->Mtu, 1476);
    EXPECT_EQ(tunnel->LocalV4, Reply().localV4);
    EXPECT_EQ(tunnel->RemoteV6, Reply().remoteV6);
    EXPECT_EQ(tunnel->ExpiresAt, 0u);
    EXPECT_EQ(TunnelTableSnapshot(), std::vector<TIPv6Tunnel*>{tunnel.get()});
    auto iface = stack.Interface(2);
    ASSERT_TRUE(iface);
    EXPECT_EQ(iface->name, "Tunnel.192.0.2.1");
    EXPECT_TRUE(iface->up);
    EXPECT_EQ(iface->mtu, 1476);
    EXPECT_EQ(stack.Routes().size(), c.defaultRoute ? 1u : 0u);

    stack.ClearCalls();
    tunnel.reset();
    EXPECT_EQ(stack.CallTexts(), c.close);
    EXPECT_EQ(Lines(), (Texts{"closing tunnel 2, 0 pkts sent, 0 pkts received.",
                              "closing down tunnel server."}));
    EXPECT_FALSE(stack.Interface(2));
    EXPECT_TRUE(stack.Routes().empty());
    EXPECT_EQ(TunnelCount(), 0u);
  }
  SelectStack(&stack_);
}

TEST_F(TunnelTest, InterfaceNameIsCountedTextOfRemoteEnd) {
  // The longest, the shortest and an ordinary address give names of 22, 14 and 16 characters;
  // front() is AddInterface, as it opens the build.
  for (const char* remote : {"255.255.255.255", "0.0.0.0", "127.0.0.2"}) {
    stack_.ClearCalls();
    Reply r;
    TIPv6Tunnel tunnel(r.localV4, V4(remote), r.localV6, r.remoteV6, true, 0);
    EXPECT_EQ(stack_.Calls().front().name, std::string("Tunnel.") + remote);
  }
  Lines();
}

TEST_F(TunnelTest, MtuKeepsPayloadAMultipleOfEight) {
  // The expected values fit given - 40, cut to a multiple of 8 toward zero, plus 20: 1500 gives
  // 1460, 1456, then 1476; 30 gives -10, -8, then 12. An MTU of 0 ends at -20, with no lower bound
  // applied.
  const struct {
    std::int32_t given, set;
  } cases[] = {{1500, 1476}, {1280, 1260}, {40, 20}, {30, 12}, {1501, 1476}, {47, 20}, {0, -20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    stack_.SetDefaultMtu(c.given);
    // Leaves the AddInterface of this round at index 0, which makes Calls()[2] below
    // SetInterfaceSettings.
    stack_.ClearCalls();
    auto tunnel = MakeTunnel();
    EXPECT_EQ(tunnel->Mtu, c.set);
    EXPECT_EQ(stack_.Calls()[2].args,
              (std::vector<std::int64_t>{tunnel->InterfaceId, 0, -1, 0, c.set}));
    auto lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "mtu = " + std::to_string(c.set));
    tunnel.reset();
    Lines();
  }
}

// One scripted result and what the tunnel makes of it. In the table a negative result is a failure
// and a positive one is not, except for IPv6AddRoute, where 0 is the failure and -1 counts as
// success.
struct BuildFailure {
  Op op;
  std::vector<std::int32_t> once;  // scripted results, in call order
  const char* line;                // nullptr: no line expected
  bool failed;
};

TEST_F(TunnelTest, EveryBuildFailureIsLoggedAndTheNextStepStillRuns) {
  const BuildFailure cases[] = {
      {Op::SetInterfaceSettings, {-5}, "setinterfacesettings returned -5", true},
      {Op::SetInterfaceSettings, {3}, nullptr, false},
      {Op::SetInterfaceForwarding, {-4}, "setinterfaceforwarding returned -4", true},
      {Op::SetInterfaceForwarding, {0, -6}, "setinterfaceforwarding returned -6", true},
      {Op::SetInterfaceIp6, {-1}, "setinterfaceip6 returned -1", true},
      {Op::SetV4Tunnel, {-2}, "setv4tunnel returned -2", true},
      {Op::SetV4Tunnel, {0x7fffffff}, nullptr, false},
      {Op::IPv6AddRoute, {0}, "IPv6AddRoute returned 0", true},
      {Op::IPv6AddRoute, {-1}, nullptr, false},
      {Op::SetInterfaceState, {-3}, "setinterfacestate returned -3", true},
  };
  for (const BuildFailure& c : cases) {
    SCOPED_TRACE(std::string(StackOpName(c.op)) + " " + std::to_string(c.once.back()));
    stack_.ClearCalls();
    // Results are used up in call order: {0, -6} lets the forwarding call on interface 1 succeed
    // and fails the one on the tunnel interface.
    for (std::int32_t result : c.once) stack_.ScriptOnce(c.op, result);
    auto tunnel = MakeTunnel();
    EXPECT_EQ(Ops(), kBuildOps);
    Texts expected{"Tunnel = " + std::to_string(tunnel->InterfaceId), "mtu = 1476"};
    if (c.line) expected.push_back(c.line);
    EXPECT_EQ(Lines(), expected);
    EXPECT_EQ(tunnel->SetupFailed(), c.failed);
    EXPECT_EQ(TunnelCount(), 1u);
    tunnel.reset();
    Lines();
  }
}

TEST_F(TunnelTest, UncheckedResultsAreNotLoggedButMarkTheSetupFailed) {
  {
    // The failed AddInterface gets no "returned" line of its own, just the id -1 in the first
    // line, and the remaining steps still run.
    stack_.ScriptOnce(Op::AddInterface, -1);
    auto tunnel = MakeTunnel(false);
    EXPECT_TRUE(tunnel->SetupFailed());
    EXPECT_EQ(Ops(),
              (std::vector<Op>{Op::AddInterface, Op::GetInterfaceSettings, Op::SetInterfaceSettings,
                               Op::SetInterfaceForwarding, Op::SetInterfaceIp6, Op::SetV4Tunnel,
                               Op::SetInterfaceState, Op::SetInterfaceForwarding}));
    auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Tunnel = -1");
  }
  Lines();
  {
    // Unwritten by the stack, the MTU stays 0 and the rule makes it -20.
    stack_.ScriptOnce(Op::GetInterfaceSettings, -1);
    auto tunnel = MakeTunnel();
    EXPECT_TRUE(tunnel->SetupFailed());
    EXPECT_EQ(tunnel->Mtu, -20);
  }
  Lines();
}

TEST_F(TunnelTest, TeardownFailuresAreLoggedAndTheNextStepStillRuns) {
  // IPv6DelRoute succeeds with exactly 1, so 0, 2 and -1 are logged; SetInterfaceState is reported
  // when negative, so 4 passes in silence.
  const struct {
    Op op;
    std::int32_t result;
    const char* line;
  } cases[] = {
      {Op::IPv6DelRoute, 0, "IPv6DelRoute returned 0"},
      {Op::IPv6DelRoute, 1, nullptr},
      {Op::IPv6DelRoute, 2, "IPv6DelRoute returned 2"},
      {Op::IPv6DelRoute, -1, "IPv6DelRoute returned -1"},
      {Op::SetInterfaceState, -1, "setinterfacestate returned -1"},
      {Op::SetInterfaceState, 4, nullptr},
      {Op::RemoveInterface, -7, "RemoveInterface returned -7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(StackOpName(c.op)) + " " + std::to_string(c.result));
    auto tunnel = MakeTunnel();
    std::int32_t id = tunnel->InterfaceId;
    Lines();
    stack_.ClearCalls();
    // Scripted after the build because building also calls SetInterfaceState and would use the
    // result up.
    stack_.ScriptOnce(c.op, c.result);
    tunnel.reset();
    EXPECT_EQ(Ops(), kCloseOps);
    Texts expected{"closing tunnel " + std::to_string(id) + ", 0 pkts sent, 0 pkts received."};
    if (c.line) expected.push_back(c.line);
    expected.push_back("closing down tunnel server.");
    EXPECT_EQ(Lines(), expected);
  }
}

TEST_F(TunnelTest, ScriptedRouteHandleIsTheOneDeleted) {
  stack_.ScriptOnce(Op::IPv6AddRoute, 77);
  auto tunnel = MakeTunnel();
  EXPECT_EQ(tunnel->RouteHandle, 77u);
  stack_.ClearCalls();
  tunnel.reset();
  // The handle the stack returned is passed back unchanged; the =0 marks a failed delete, yet
  // teardown still reaches its last line.
  EXPECT_EQ(stack_.CallTexts().front(), "IPv6DelRoute(77)=0");
  EXPECT_EQ(Lines().back(), "closing down tunnel server.");
}

TEST_F(TunnelTest, OnlyTheLastTunnelClosesDownTheServer) {
  Reply r;
  auto first = MakeTunnel();
  auto second =
      std::make_unique<TIPv6Tunnel>(r.localV4, V4("127.0.0.2"), r.localV6, r.remoteV6, true, 0);
  EXPECT_EQ(TunnelTableSnapshot(), (std::vector<TIPv6Tunnel*>{first.get(), second.get()}));
  Lines();
  first.reset();
  EXPECT_EQ(Lines(), Texts{"closing tunnel 2, 0 pkts sent, 0 pkts received."});
  EXPECT_EQ(TunnelTableSnapshot(), std::vector<TIPv6Tunnel*>{second.get()});
  EXPECT_TRUE(stack_.Interface(3));
  second.reset();
  EXPECT_EQ(Lines(), (Texts{"closing tunnel 3, 0 pkts sent, 0 pkts received.",
                            "closing down tunnel server."}));
  EXPECT_EQ(stack_.InterfaceCount(), 1u);
}

TEST_F(TunnelTest, LoggingOffSendsNothingAndMakesTheSameCalls) {
  auto run = [](SimulatedStack& stack) {
    SelectStack(&stack);
    stack.ScriptOnce(Op::SetV4Tunnel, -1);
    MakeTunnel().reset();
    return stack.CallTexts();
  };
  // Two separate stacks, so both runs start from the same interface and route numbers and their
  // call texts can be compared directly.
  SimulatedStack on, off;
  Texts withLog = run(on);
  EXPECT_EQ(Lines().size(), 5u);
  SetTunnelLogging(false);
  Texts withoutLog = run(off);
  // Lines() sends its marker itself: anything before it would have come from the tunnel.
  EXPECT_EQ(Lines(), Texts{});
  EXPECT_EQ(withLog, withoutLog);
  SelectStack(&stack_);
}

TEST_F(TunnelTest, LifetimeSetsExpiryFromTheClock) {
  // Lifetime counts seconds and the tick milliseconds: 5000 + 30 * 1000 = 35000. Zero or a
  // negative lifetime leaves ExpiresAt at 0. The last case wraps in 32 bits: 0xFFFFFF00 + 1000
  // becomes 744.
  const struct {
    std::uint32_t tick;
    std::int32_t lifetime;
    std::uint32_t expires;
  } cases[] = {
      {5000, 30, 35000}, {5000, 0, 0}, {5000, -5, 0}, {0xFFFFFF00u, 1, 0xFFFFFF00u + 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime);
    clock_testing::SetTick(c.tick);
    auto tunnel = MakeTunnel(true, c.lifetime);
    EXPECT_EQ(tunnel->Lifetime, c.lifetime);
    EXPECT_EQ(tunnel->ExpiresAt, c.expires);
  }
  Lines();
}

TEST_F(TunnelTest, WithoutABackendEveryCallFailsAndTheTunnelSaysSo) {
  SelectStack(nullptr);
  auto tunnel = MakeTunnel();
  EXPECT_TRUE(tunnel->SetupFailed());
  EXPECT_EQ(tunnel->RouteHandle, 0u);
  EXPECT_EQ(TunnelCount(), 1u);
  EXPECT_EQ(Lines(),
            (Texts{"Tunnel = -1", "mtu = -20", "setinterfacesettings returned -1",
                   "setinterfaceforwarding returned -1", "setinterfaceip6 returned -1",
                   "setv4tunnel returned -1", "IPv6AddRoute returned 0",
                   "setinterfacestate returned -1", "setinterfaceforwarding returned -1"}));
  tunnel.reset();
  // No IPv6DelRoute line: the route handle is 0, so teardown skips that call, whose failure would
  // have been logged.
  EXPECT_EQ(Lines(), (Texts{"closing tunnel -1, 0 pkts sent, 0 pkts received.",
                            "setinterfacestate returned -1", "RemoveInterface returned -1",
                            "closing down tunnel server."}));
}

// Splits the recorded calls into construction and destruction runs; each run must be whole and
// about one interface, or the two threads' sequences interleaved.
TEST_F(TunnelTest, ConcurrentTunnelsNeverInterleaveTheirCalls) {
  SetTunnelLogging(false);
  // Slows the calls down, which widens the gap in which the other thread could slip into a
  // sequence.
  stack_.SetCallDelayMicroseconds(100);
  constexpr int kRounds = 25;
  // Each round builds a tunnel and destroys it at the end of the loop body; the yield lets the
  // other thread run while this tunnel is up.
  auto worker = [](const char* remote) {
    Reply r;
    for (int i = 0; i < kRounds; ++i) {
      TIPv6Tunnel tunnel(r.localV4, V4(remote), r.localV6, r.remoteV6, true, 0);
      std::this_thread::yield();
    }
  };
  std::thread a(worker, "127.0.0.2"), b(worker, "127.0.0.3");
  a.join();
  b.join();

  std::vector<StackCall> calls = stack_.Calls();
  ASSERT_EQ(calls.size(), 2u * kRounds * (kBuildOps.size() + kCloseOps.size()));
  std::map<std::int64_t, std::int64_t> routeOf;
  std::size_t i = 0;
  int builds = 0;
  while (i < calls.size()) {
    // AddInterface marks the start of a build; anything else is taken as a teardown, and the
    // per-call check below rejects a wrong guess.
    const std::vector<Op>& run = calls[i].op == Op::AddInterface ? kBuildOps : kCloseOps;
    ASSERT_LE(i + run.size(), calls.size());
    // A build learns its id from the result of AddInterface; a teardown opens with IPv6DelRoute,
    // which carries a route handle, so the id is read from the SetInterfaceState after it.
    std::int64_t iface = run == kBuildOps ? calls[i].result : calls[i + 1].args[0];
    for (std::size_t k = 0; k < run.size(); ++k) {
      const StackCall& c = calls[i + k];
      ASSERT_EQ(c.op, run[k]) << "call " << i + k << ": " << c.Text();
      if (c.op == Op::IPv6AddRoute) {
        EXPECT_EQ(c.args[1], iface) << c.Text();
        routeOf[iface] = c.result;
      } else if (c.op == Op::IPv6DelRoute) {
        EXPECT_EQ(c.args[0], routeOf[iface]) << c.Text();
      } else if (c.op != Op::AddInterface && c.op != Op::IPv6DelRoute &&
                 !(k == 3 && run == kBuildOps)) {
        // Index 3 of a build is the forwarding call on interface 1, so it is left out of the
        // comparison.
        EXPECT_EQ(c.args[0], iface) << c.Text();
      }
    }
    builds += run == kBuildOps;
    i += run.size();
  }
  EXPECT_EQ(builds, 2 * kRounds);
  EXPECT_EQ(stack_.InterfaceCount(), 1u);
  EXPECT_TRUE(stack_.Routes().empty());
  SetTunnelLogging(true);
  EXPECT_EQ(Lines(), Texts{});
}

}  // namespace
}  // namespace v6tunnel::testing
