// As root: v6tunneld in one network namespace, with each of its kernel stacks (the shared
// engine, the default; a kernel interface per tunnel), the client's session controller with the
// Linux stack in another, joined by veth; a real IPv6 ping crosses the tunnel, and every tunnel is
// gone again afterwards. The server gives up root after binding.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/tunnel_client1.h"
#include "tunnel/LinuxStack.h"
#include "tunnel/linux_netns.h"

namespace v6tunnel::testing {
namespace {

class DemoView : public TClientView {
 public:
  ShortString fields[3], bar1, bar2;
  ShortString FieldText(TField f) const override { return fields[static_cast<int>(f)]; }
  void SetFieldText(TField f, const ShortString& t) override { fields[static_cast<int>(f)] = t; }
  void SetButtonCaption(const ShortString&) override {}
  void SetButtonEnabled(bool) override {}
  void SetStatusText(TStatusBar bar, const ShortString& t) override {
    (bar == TStatusBar::StatusBar1 ? bar1 : bar2) = t;
  }
  void SetTimerEnabled(bool) override {}
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The server's "stack" setting ("" leaves the default).
class Demonstration : public ::testing::TestWithParam<std::string> {};

TEST_P(Demonstration, IPv6PingThroughTheTunnelBetweenNamespaces) {
  std::string why = NetnsUnavailable();
  if (why.empty() && Sh("command -v ping") != 0) why = "needs ping (iputils-ping)";
  if (!why.empty()) GTEST_SKIP() << why;
  NetnsPair net("v6sd");
  ASSERT_TRUE(net.ok());

  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/v6tunneld-demo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  fs::copy_file(V6TUNNELD_PATH, dir + "/v6tunneld");
  std::ofstream(dir + "/plindor.ini")
      << "[tunnel-server]\r\nlisten=" << NetnsPair::kV4A << ":20200\r\npool=fd00:6:7::/64\r\n"
      << (GetParam().empty() ? "" : "stack=" + GetParam() + "\r\n") << "status=" << dir
      << "/run/v6tunneld.sock\r\n";
  std::ofstream(dir + "/access.inf") << "demo demo-password\r\n";
  // Started as root, the server binds and then runs as "nobody" (or "v6tunnel" where that
  // account exists): its folder must let that account in, access.inf is its own (mode 0600),
  // and the TUN device must be open to it. The host's /dev/net/tun may be 0600, so the server
  // gets a node of mode 0666 mounted over it, inside its own mount namespace only.
  const std::string account = Sh("getent passwd v6tunnel") == 0 ? "v6tunnel" : "nobody";
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(Sh("chown " + account + " " + dir + "/access.inf && chmod 0600 " + dir +
               "/access.inf && mknod -m 0666 " + dir + "/tun c 10 200"),
            0);
  const std::string log = dir + "/server.log";
  std::string pidText =
      ShOut(net.InA("sh -c 'mount --bind " + dir + "/tun /dev/net/tun && exec " + dir +
                    "/v6tunneld' >/dev/null 2>" + log + " </dev/null & echo $!"));
  pid_t server = std::atoi(pidText.c_str());
  ASSERT_GT(server, 0);
  auto waitForLog = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (Read(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(waitForLog("listening")) << Read(log);
  // The unprivileged account, with exactly CAP_NET_ADMIN (12) and CAP_NET_RAW (13).
  const std::string status = Read("/proc/" + std::to_string(server) + "/status");
  const std::string uid = ShOut("id -u " + account);
  std::string expectUid = "Uid:\t" + uid.substr(0, uid.find('\n'));
  EXPECT_NE(status.find(expectUid + "\t"), std::string::npos) << status;
  EXPECT_EQ(status.find("Uid:\t0"), std::string::npos) << status;
  // The shared engine keeps CAP_BPF (39) too, for its kernel path.
  const std::string held = GetParam() == "per-session" ? "0000000000003000" : "0000008000003000";
  for (const std::string& caps : {"CapEff:\t" + held, "CapPrm:\t" + held,
                                  std::string("CapInh:\t0000000000000000"), "CapBnd:\t" + held})
    EXPECT_NE(status.find(caps), std::string::npos) << caps << "\n" << status;
  EXPECT_TRUE(waitForLog("running as user " + account)) << Read(log);

  NetnsThread client(net.b);
  ASSERT_TRUE(client.ok());
  std::string serverV6;
  bool up = false, pinged = false, down = false;
  std::string sessions;
  client.Run([&] {
    LinuxStack stack;
    SelectStack(&stack);
    DemoView view;
    TSessionOptions options;
    options.loadSettings = [](SettingsFields&) {};
    options.saveSettings = [](const SettingsFields&) {};
    {
      TSessionController c(view, options);
      c.FormCreate();
      view.fields[0] = NetnsPair::kV4A;
      view.fields[1] = "demo";
      view.fields[2] = "demo-password";
      c.ConnectButtonClick();
      up = c.SessionState() == ssTunnelUp;
      std::string bar2(view.bar2.view());
      serverV6 = bar2.substr(bar2.rfind(' ') + 1);
      if (up) {
        pinged = Sh(net.InB("ping -6 -c 2 -W 5 " + serverV6)) == 0;
        // The operator sees the session, with the packets of the ping.
        sessions = ShOut(dir + "/v6tunneld -c " + dir + " --status");
        c.Timer1Timer();
        c.ConnectButtonClick();
        down = c.SessionState() == ssIdle;
      }
    }
    SelectStack(nullptr);
  });
  EXPECT_TRUE(up) << Read(log);
  EXPECT_TRUE(pinged) << "no IPv6 ping through the tunnel to " << serverV6;
  EXPECT_TRUE(down);
  const std::string stackName = GetParam().empty() ? "linux" : GetParam();
  EXPECT_NE(sessions.find("1 session, stack " + stackName), std::string::npos) << sessions;
  // Only the engine has a device of its own.
  EXPECT_EQ(sessions.find("(device v6s") != std::string::npos, stackName != "per-session")
      << sessions;
  EXPECT_NE(sessions.find("demo "), std::string::npos) << sessions;
  std::string lower = sessions;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find(" fd00:6:7::"), std::string::npos) << sessions;
  EXPECT_NE(sessions.find(" 6in4 "), std::string::npos) << sessions;
  EXPECT_TRUE(waitForLog("tunnel of demo removed")) << Read(log);

  kill(server, SIGTERM);
  EXPECT_TRUE(waitForLog("stopped")) << Read(log);
  // The shared device goes when the process ends.
  for (int i = 0; i < 200 && kill(server, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ShOut(net.InA("ip -o link show")).find("v6t"), std::string::npos);
  EXPECT_EQ(ShOut(net.InA("ip -o link show")).find(": v6s"), std::string::npos);
  EXPECT_EQ(ShOut(net.InA("ip -6 route show")).find("fd00:6:7"), std::string::npos);
  EXPECT_EQ(ShOut(net.InB("ip -o link show")).find("v6t"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/run/v6tunneld.sock")) << "the status socket is left";
  fs::remove_all(dir);
}

// The default (the shared engine), its other name, and a kernel interface per tunnel.
INSTANTIATE_TEST_SUITE_P(Stacks, Demonstration, ::testing::Values("", "shared", "per-session"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.empty()       ? std::string("default")
                                  : info.param == "shared" ? std::string("shared")
                                                           : std::string("per_session");
                         });

}  // namespace
}  // namespace v6tunnel::testing
