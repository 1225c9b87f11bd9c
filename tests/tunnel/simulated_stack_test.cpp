/*
 * Exercises the in-memory network stack and the always-failing one without touching the host's
 * networking. Calls go straight to a stack object; the tests then read back its interface and
 * route tables and its call log, whose order the indexed checks rely on. Scripted results take the
 * place of a call's normal work. The last test covers the process-wide selection, which outlives a
 * local stack and so has to be reset before that stack goes away.
 */
#include <gtest/gtest.h>

#include "tunnel/FailingStack.h"
#include "tunnel/SimulatedStack.h"

namespace v6tunnel {
namespace {

using Op = StackOp;

// Builds the counted form of a name: a length byte, then the characters, with no terminator. The
// byte after the name is deliberately junk, so a stack that reads past the count records a wrong
// name. The buffer leaves room for names of at most 254 characters.
std::int32_t AddNamed(WinsockExt& stack, const std::string& name) {
  std::uint8_t counted[256];
  counted[0] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), counted + 1);
  counted[1 + name.size()] = 'X';  // not part of the counted name
  return stack.AddInterface(counted, 16, 32);
}

TEST(SimulatedStackTest, KeepsInterfaceStateAndRoutes) {
  SimulatedStack stack;
  const std::uint8_t local[16] = {0x20, 0x01, 0x0d, 0xb8, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const std::uint8_t remote[16] = {0xfe, 0x80, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::uint8_t any[16] = {};
  std::int32_t id = AddNamed(stack, "Tunnel.127.0.0.2");
  // Id 1 is the stack's own interface, so the first one added gets 2.
  ASSERT_EQ(id, 2);
  std::int32_t scratch = 7, mtu = 0;
  EXPECT_EQ(stack.GetInterfaceSettings(id, &scratch, &scratch, &scratch, &mtu), 0);
  EXPECT_EQ(mtu, SimulatedStack::kDefaultMtu);
  // Only the MTU is written on success; the other three out-values keep what the caller had.
  EXPECT_EQ(scratch, 7);
  EXPECT_EQ(stack.SetInterfaceSettings(id, 0, -1, 0, 1476), 0);
  // Addresses are in network byte order held in a little-endian integer: 0x0200007f lies in memory
  // as 7f 00 00 02, which is 127.0.0.2.
  EXPECT_EQ(stack.SetV4Tunnel(id, 0x0100007f, 0x0200007f), 0);
  EXPECT_EQ(stack.SetInterfaceIp6(id, local, 126, remote, 0), 0);
  EXPECT_EQ(stack.SetInterfaceState(id, 1), 0);
  EXPECT_EQ(stack.SetInterfaceForwarding(id, 1), 0);
  std::int32_t route = stack.IPv6AddRoute(any, remote, 0, id);
  EXPECT_EQ(route, 1);

  auto iface = stack.Interface(id);
  ASSERT_TRUE(iface);
  EXPECT_EQ(iface->name, "Tunnel.127.0.0.2");
  EXPECT_EQ(iface->mtu, 1476);
  EXPECT_TRUE(iface->up);
  EXPECT_TRUE(iface->forwarding);
  EXPECT_EQ(iface->remoteV4, 0x0200007fu);
  EXPECT_EQ(iface->localV6[15], 2);
  EXPECT_EQ(iface->prefixLength, 126);
  ASSERT_EQ(stack.Routes().size(), 1u);
  EXPECT_EQ(stack.Routes()[0].iface, id);

  // The log counts from 0 and includes the settings read: add, get settings, set settings, V4
  // tunnel, then this call. Bytes 15, 0 print as the group f00, and zero runs are not shortened.
  EXPECT_EQ(stack.CallTexts()[4],
            "SetInterfaceIp6(2,2001:db8:f00:0:0:0:0:2,126,fe80:f00:0:0:0:0:0:1,0)=0");
  EXPECT_EQ(stack.CallTexts()[3], "SetV4Tunnel(2,127.0.0.1,127.0.0.2)=0");

  // Removing the interface takes its routes with it.
  EXPECT_EQ(stack.RemoveInterface(id), 0);
  EXPECT_TRUE(stack.Routes().empty());
  // The handle died with the interface, so deleting it reports 0, not 1.
  EXPECT_EQ(stack.IPv6DelRoute(route), 0);
  EXPECT_EQ(stack.InterfaceCount(), 1u);
}

TEST(SimulatedStackTest, UnknownInterfacesAndHandlesFail) {
  SimulatedStack stack;
  const std::uint8_t a[16] = {};
  std::int32_t mtu = 99;
  EXPECT_EQ(stack.GetInterfaceSettings(9, &mtu, &mtu, &mtu, &mtu), -1);
  EXPECT_EQ(mtu, 99);
  EXPECT_EQ(stack.SetInterfaceSettings(9, 0, -1, 0, 1280), -1);
  EXPECT_EQ(stack.SetInterfaceForwarding(9, 1), -1);
  EXPECT_EQ(stack.SetV4Tunnel(9, 1, 2), -1);
  EXPECT_EQ(stack.SetInterfaceIp6(9, a, 126, a, 0), -1);
  // A route handle is positive, so failure here is 0 rather than -1.
  EXPECT_EQ(stack.IPv6AddRoute(a, a, 0, 9), 0);
  EXPECT_EQ(stack.IPv6DelRoute(5), 0);
  EXPECT_EQ(stack.SetInterfaceState(9, 1), -1);
  EXPECT_EQ(stack.RemoveInterface(9), -1);
  EXPECT_EQ(stack.RemoveInterface(1), -1) << "the stack's own interface stays";
  EXPECT_EQ(stack.SetInterfaceForwarding(1, 1), 0);
  // Failed calls are logged as well as the one that succeeded.
  EXPECT_EQ(stack.Calls().size(), 11u);
}

TEST(SimulatedStackTest, ScriptedResultsComeFirstAndTouchNothing) {
  SimulatedStack stack;
  stack.SetDefaultMtu(1280);
  stack.ScriptOnce(Op::AddInterface, -3);
  stack.ScriptOnce(Op::AddInterface, 40);
  stack.Script(Op::AddInterface, 50);
  EXPECT_EQ(AddNamed(stack, "a"), -3);
  EXPECT_EQ(AddNamed(stack, "b"), 40);
  EXPECT_EQ(AddNamed(stack, "c"), 50);
  EXPECT_EQ(AddNamed(stack, "d"), 50);
  // Even the scripted ids 40 and 50 created nothing, and they used up no id: the next real add
  // still gets 2.
  EXPECT_EQ(stack.InterfaceCount(), 1u);
  stack.ClearScripts();
  std::int32_t id = AddNamed(stack, "e");
  EXPECT_EQ(id, 2);

  std::int32_t mtu = 0;
  stack.ScriptOnce(Op::GetInterfaceSettings, -1);
  EXPECT_EQ(stack.GetInterfaceSettings(id, &mtu, &mtu, &mtu, &mtu), -1);
  EXPECT_EQ(mtu, 0) << "a scripted call writes no out-value";
  EXPECT_EQ(stack.GetInterfaceSettings(id, &mtu, &mtu, &mtu, &mtu), 0);
  EXPECT_EQ(mtu, 1280);

  auto calls = stack.Calls();
  // Four scripted adds, one real add and two settings reads; setting or clearing scripts is not
  // logged and leaves the log intact.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].Text(), "AddInterface(\"a\",16,32)=-3");
  EXPECT_EQ(calls[4].name, "e");
}

TEST(FailingStackTest, EveryCallFailsAndWritesNothing) {
  FailingStack stack;
  const std::uint8_t name[] = {1, 'x'}, a[16] = {};
  std::int32_t v = 5;
  EXPECT_LT(stack.AddInterface(name, 16, 32), 0);
  EXPECT_LT(stack.GetInterfaceSettings(1, &v, &v, &v, &v), 0);
  EXPECT_EQ(v, 5);
  EXPECT_LT(stack.SetInterfaceSettings(1, 0, -1, 0, 1280), 0);
  EXPECT_LT(stack.SetInterfaceForwarding(1, 1), 0);
  EXPECT_LT(stack.SetV4Tunnel(1, 1, 2), 0);
  EXPECT_LT(stack.SetInterfaceIp6(1, a, 126, a, 0), 0);
  EXPECT_EQ(stack.IPv6AddRoute(a, a, 0, 1), 0);
  EXPECT_NE(stack.IPv6DelRoute(1), 1);
  EXPECT_LT(stack.SetInterfaceState(1, 1), 0);
  EXPECT_LT(stack.RemoveInterface(1), 0);
}

TEST(StackSelectionTest, FallsBackToTheFailingStack) {
  SimulatedStack stack;
  SelectStack(&stack);
  EXPECT_EQ(&Stack(), &stack);
  // Deselecting also keeps the global selection from pointing at the local stack after the test
  // returns.
  SelectStack(nullptr);
  EXPECT_NE(&Stack(), &stack);
  EXPECT_NE(dynamic_cast<FailingStack*>(&Stack()), nullptr);
}

}  // namespace
}  // namespace v6tunnel
