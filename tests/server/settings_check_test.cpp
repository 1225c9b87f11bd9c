// What v6tunneld tells an operator of its files: every line of its sections it cannot use,
// pools it cannot route, files it or its account cannot read, a pool routed already.
#include "server/settings_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/temp_dir.h"
#include "tunnel/linux_netns.h"

namespace v6tunnel::testing {
namespace {

namespace fs = std::filesystem;

// The result is compared as a whole and in order, so a finding too many fails as surely as one too
// few. Several lines must stay silent: the key under the misspelt section, which is covered by the
// finding for its header, the good keepalive line, and [Radius], which is accepted in any case and
// reported as [radius].
TEST(SettingsCheck, NamesEveryMistakeWithFileAndLine) {
  const std::string text =
      "; plindor.ini\r\n"
      "[tunnel-sever]\r\n"
      "listen=127.0.0.1:20300\r\n"
      "[tunnel-server]\r\n"
      "listne = 127.0.0.1:20300\r\n"
      "listen 127.0.0.1:20300\r\n"
      "keepalive=10\r\n"
      "[Radius]\r\n"
      "secrte=x\r\n"
      "[syslog]\r\n"
      "host=127.0.0.1\r\n";
  const std::vector<std::string> want = {
      "/etc/p.ini:2: section [tunnel-sever] is not read: did you mean [tunnel-server]?",
      "/etc/p.ini:5: unknown key \"listne\" in [tunnel-server]: did you mean \"listen\"?",
      "/etc/p.ini:6: \"listen 127.0.0.1:20300\" in [tunnel-server] is not \"key = value\": it "
      "is ignored",
      "/etc/p.ini:9: unknown key \"secrte\" in [radius]: did you mean \"secret\"?",
  };
  EXPECT_EQ(ReviewSettingsText(text, "/etc/p.ini"), want);
}

// Every key the reader asks for is known to the review (and so listed in v6tunneld(8)).
TEST(SettingsCheck, EveryKeyTheReaderAsksForIsKnown) {
  // The lambda stands in for a settings file: it notes each key and answers with the fallback, so
  // the parse runs on defaults alone. A key that is asked for only after some other value would
  // not be noted here.
  std::set<std::string> asked;
  TServerConfig config;
  std::string error;
  // A parse that stopped early would leave the set of keys short and let the loop below pass
  // without proof, hence ASSERT.
  ASSERT_TRUE(ParseServerConfig(
      [&](const char* key, const char* fallback) {
        asked.insert(key);
        return std::string(fallback);
      },
      config, error))
      << error;
  // The two iterators come from separate calls, so TunnelServerKeys() must give the same lasting
  // sequence each time.
  std::set<std::string> known(TunnelServerKeys().begin(), TunnelServerKeys().end());
  for (const std::string& key : asked) EXPECT_TRUE(known.count(key)) << key;
  // These three are checked by name, so the test does not depend on ParseServerConfig asking for
  // them.
  for (const char* key : {"status", "stack", "datapath"}) EXPECT_TRUE(known.count(key)) << key;
}

// The pools sit at the edges of the refused ranges, and a pool is refused when it overlaps one,
// not just when it starts there. 8000::/1 begins outside multicast but contains ff00::/8. febf:1::
// is still within fe80::/10, while fec0:: is just past it. ::1/126 spans :: to ::3 and so holds
// both special addresses; ::2:0/112 spans ::2:0 to ::2:ffff and holds neither.
TEST(SettingsCheck, PoolsThatCannotBeRoutedAreRefused) {
  struct Case {
    const char* pool;
    const char* why;  // empty: accepted
  } cases[] = {
      {"ff02::/64", "multicast"},
      {"ff00::/8", "multicast"},
      {"8000::/1", "multicast"},
      {"fe80::/64", "link-local"},
      {"febf:1::/64", "link-local"},
      {"::/64", "unspecified and loopback"},
      {"::1/126", "unspecified and loopback"},
      {"fd00:6:7::/64", ""},
      {"2001:db8::/48", ""},
      {"fec0::/64", ""},
      {"::2:0/112", ""},
  };
  for (const auto& c : cases) {
    TServerConfig config;
    std::string error;
    const bool ok = ParseServerConfig(
        [&](const char* key, const char* fallback) {
          // Only the pool differs from the defaults, so a refusal can have no other cause.
          return std::string(key) == "pool" ? std::string(c.pool) : std::string(fallback);
        },
        config, error);
    EXPECT_EQ(ok, *c.why == '\0') << c.pool << ": " << error;
    if (!ok) {
      // The operator must see the pool as it was typed with the reason after it, such as
      // "ff02::/64 (multicast)".
      EXPECT_NE(error.find(std::string(c.pool) + " (" + c.why + ")"), std::string::npos) << error;
    }
  }
}

class SettingsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another account must be able to enter the directory, so that the mode of each file alone
    // decides what it can read.
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    dir_.Write("access.inf", "alice wonderland\r\n");
    // Sets the mode outright, since the umask could have taken the read right of others away.
    chmod((dir_ / "access.inf").c_str(), 0644);
  }
  // Runs the program (as `user` when given) and keeps its output, both streams.
  int Run(const std::string& args, std::string& out, const std::string& user = "") {
    // setpriv changes user, group and supplementary groups before the program starts; a root group
    // left over could open files that the account itself may not read.
    const std::string as =
        user.empty() ? ""
                     : "setpriv --reuid=" + user + " --regid=$(id -g " + user + ") --clear-groups ";
    const std::string log = dir_ / "out.log";
    // The shell opens the log before it starts setpriv, so the other account needs no right to
    // write in the directory. Each run truncates the log, and `out` holds that run alone.
    const int rc = Sh("(" + as + V6TUNNELD_PATH + std::string(" -c ") + dir_.path() + " " + args +
                      " >" + log + " 2>&1 </dev/null)");
    out = TempDir::Read(log);
    return rc;
  }
  TempDir dir_;
};

TEST_F(SettingsProgramTest, CheckNamesTheMistakesAndFailsOnThem) {
  struct Case {
    const char* what;
    const char* settings;  // null: no plindor.ini
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {"sound",
       "[tunnel-server]\r\nlisten=127.0.0.1:20300\r\n",
       0,
       {"listen: 127.0.0.1:20300", "settings are sound"}},
      {"missing", nullptr, 0, {"(missing: every value is its default)", "settings are sound"}},
      {"misspelt",
       "[tunnel-sever]\r\nlistne = 127.0.0.1:20300\r\n[tunnel-server]\r\nkeepalve = 5\r\n",
       1,
       {"plindor.ini:1: section [tunnel-sever] is not read: did you mean [tunnel-server]?",
        "plindor.ini:4: unknown key \"keepalve\" in [tunnel-server]: did you mean \"keepalive\"?",
        "listen: 0.0.0.0:20200", "2 findings to mend"}},
      {"unroutable pool", "[tunnel-server]\r\npool = fe80::/64\r\n", 1, {"(link-local)"}},
  };
  for (const auto& c : cases) {
    // The cases share one directory; without this, "missing" would find the file of "sound".
    fs::remove(dir_ / "plindor.ini");
    if (c.settings) dir_.Write("plindor.ini", c.settings);
    std::string out;
    EXPECT_EQ(Run("--check", out), c.status) << c.what << "\n" << out;
    for (const std::string& s : c.says)
      EXPECT_NE(out.find(s), std::string::npos) << c.what << ": " << s << "\n" << out;
    // The verdict and the exit status must agree in every case, in both directions.
    EXPECT_EQ(out.find("settings are sound") != std::string::npos, c.status == 0) << out;
  }
}

TEST_F(SettingsProgramTest, AccessFindingsAreWarningsAndCountsCountUsers) {
  dir_.Write("access.inf", "alice a\r\ncarol\r\nalice b\r\n[lab\r\n");
  std::string out;
  EXPECT_EQ(Run("--check", out), 1) << out;
  for (const char* s : {"access.inf: 2 users, 0 realms",
                        "access.inf:2: user \"carol\" has no "
                        "password",
                        "access.inf:3: user \"alice\" again: line 1 wins",
                        "access.inf:4: \"[lab\" is no realm header"})
    EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
}

// Root judges the files as the account the server runs as; another user is told what it
// could not read; a server that cannot read its settings does not start on defaults.
TEST_F(SettingsProgramTest, UnreadableSettingsAreErrorsNamingTheAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (files of another account)";
  if (Sh("command -v setpriv") != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  const std::string ini = dir_.Write("plindor.ini", "[tunnel-server]\r\nuser=nobody\r\n");
  // With mode 0600 root can still read the file, so the first run finds the fault only if it
  // judges by the account named in the file.
  ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
  std::string out;
  EXPECT_EQ(Run("--check", out), 1) << out;
  EXPECT_NE(out.find("files judged as user nobody, the account the server runs as"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("user nobody cannot read " + ini + " (Permission denied)"), std::string::npos)
      << out;

  EXPECT_EQ(Run("--check", out, "nobody"), 1) << out;
  EXPECT_NE(out.find("cannot read " + ini +
                     " (Permission denied) as user nobody: run v6tunneld --check as root"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("listen:"), std::string::npos) << "no defaults shown as read\n" << out;
  // A start without --check ends with 2 here, apart from the 1 that --check gives for findings.
  EXPECT_EQ(Run("", out, "nobody"), 2) << out;
  EXPECT_NE(out.find("error: cannot read " + ini), std::string::npos) << out;

  // The same settings pass once others may read them, which shows that the mode was the only
  // cause.
  ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
  EXPECT_EQ(Run("--check", out), 0) << out;
}

// Start-up logs each finding as a warning and runs on.
TEST_F(SettingsProgramTest, StartUpWarnsOfEachFinding) {
  dir_.Write("plindor.ini",
             "[tunnel-server]\r\nlisten=127.0.0.1:0\r\nstack=simulated\r\nstatus=none\r\n"
             "udp=off\r\nlistne=1\r\n");
  const std::string log = dir_ / "server.log";
  // The server gets SIGTERM after one second. With --preserve-status the result is its own exit
  // status, so 0 means that it stopped in good order; timeout would otherwise return 124.
  EXPECT_EQ(Sh("(timeout --preserve-status -s TERM 1 " + std::string(V6TUNNELD_PATH) + " -c " +
               dir_.path() + " 2>" + log + " </dev/null)"),
            0);
  const std::string out = TempDir::Read(log);
  EXPECT_NE(out.find("warning: " + (dir_ / "plindor.ini") + ":6: unknown key \"listne\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("listening on 127.0.0.1:"), std::string::npos) << out;
}

// A second server with the pool of the first is told that the pool is routed already.
TEST_F(SettingsProgramTest, APoolRoutedAlreadyIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespace)";
  const std::string ns = "v6pool" + std::to_string(getpid());
  // Loopback is down in a new namespace and both servers listen on 127.0.0.1. The process id in
  // the name keeps runs side by side apart.
  ASSERT_EQ(Sh("ip netns add " + ns + " && ip -n " + ns + " link set lo up"), 0);
  TempDir second;
  // Both servers use these settings. Port 0 gives each a port of its own, which leaves the pool as
  // the thing they clash over.
  const std::string settings =
      "[tunnel-server]\r\nlisten=127.0.0.1:0\r\nstatus=none\r\nuser=root\r\nudp=off\r\n"
      "datapath=user\r\npool=fd00:99::/64\r\n";
  dir_.Write("plindor.ini", settings);
  second.Write("plindor.ini", settings);
  second.Write("access.inf", "alice wonderland\r\n");
  const std::string firstLog = dir_ / "first.log";
  // The first server runs in the background and its process id is kept for the kill below. The
  // limit of 30 seconds ends it even if this test dies first.
  Sh("(ip netns exec " + ns + " timeout 30 " + V6TUNNELD_PATH + " -c " + dir_.path() + " 2>" +
     firstLog + " </dev/null & echo $! >" + (dir_ / "first.pid") + ")");
  bool listening = false;
  // Waits up to 10 seconds (200 times 50 ms): the second server may start only when the first has
  // its route.
  for (int i = 0; i < 200 && !listening; ++i) {
    listening = TempDir::Read(firstLog).find("listening on") != std::string::npos;
    if (!listening) usleep(50000);
  }
  // EXPECT rather than ASSERT here, because leaving the test now would skip the kill and the
  // removal of the namespace.
  EXPECT_TRUE(listening) << TempDir::Read(firstLog);
  const std::string log = second / "out.log";
  const int rc = Sh("(ip netns exec " + ns + " " + V6TUNNELD_PATH + " -c " + second.path() + " 2>" +
                    log + " </dev/null)");
  const std::string out = TempDir::Read(log);
  Sh("kill -TERM $(cat " + (dir_ / "first.pid") + ")");
  // The first server gets time to log that it stopped before its namespace is deleted.
  for (int i = 0; i < 200 && TempDir::Read(firstLog).find("stopped") == std::string::npos; ++i)
    usleep(50000);
  Sh("ip netns del " + ns);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("cannot route the pool FD00:99::/64 into the tunnel device: it is routed "
                     "on this host already"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace v6tunnel::testing
