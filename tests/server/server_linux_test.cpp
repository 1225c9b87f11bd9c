// As root: the server with the Linux stack inside a network namespace of its own, reached over
// that namespace's loopback.
#include "datapath/tunnel_path.h"
#include "server/server_fixture.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/linux_netns.h"

namespace v6tunnel::testing {
namespace {

TEST_F(ServerTest, AnEndThatGetsNoThreadFailsOnlyItsOwnSignIn) {
  std::string why = NetnsUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  NetnsPair net("v6sf");
  ASSERT_TRUE(net.ok());
  NetnsThread ns(net.a);
  ASSERT_TRUE(ns.ok());
  LinuxStack linux;
  SelectStack(&linux);
  // Started on the namespace's thread, the server and its sessions live in the namespace.
  ns.Run([&] { StartServer(); });
  auto client = [&] { return ns.Run([&] { return std::make_unique<LineClient>(port_); }); };
  auto tunnels = [&] {
    std::string links = ShOut(net.InA("ip -o link show"));
    std::size_t n = 0;
    for (std::size_t at = links.find(": v6t"); at != std::string::npos;
         at = links.find(": v6t", at + 1))
      ++n;
    return n;
  };

  auto alice = client();
  ASSERT_EQ(alice->SignIn("alice", "secret").rfind("+OK ", 0), 0u);
  datapath::TunnelPath::InjectFault(datapath::TunnelPath::Fault::kSecondThread);
  auto bob = client();
  EXPECT_EQ(bob->SignIn("bob", "hunter2"), "-ERR tunnel setup failed.");
  EXPECT_TRUE(WaitFor([&] { return tunnels() == 1; }));
  // The other session goes on, and the next sign-in gets its tunnel.
  alice->Send("PING");
  EXPECT_EQ(alice->Read(), "+OK");
  auto carol = client();
  EXPECT_EQ(carol->SignIn("carol", "carolpw").rfind("+OK ", 0), 0u);
  EXPECT_EQ(tunnels(), 2u);

  StopServer();
  EXPECT_EQ(tunnels(), 0u);
  SelectStack(&stack_);
}

}  // namespace
}  // namespace v6tunnel::testing
