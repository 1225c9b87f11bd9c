// What v6tunneld tells an operator before it listens: files it cannot read or that every user
// may read, missing rights for tunnels, and an account switch that cannot be made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/privileges.h"
#include "server/startup_checks.h"
#include "tunnel/linux_netns.h"

namespace v6tunnel::testing {
namespace {

namespace fs = std::filesystem;

// Most tests set config_ and files_, call StartupChecks directly and look at the findings; the
// last one runs the real program. Each test has a directory of its own, and tunnels are off unless
// a test turns them on, so the file checks need no rights for tunnels.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable. The directory it
    // makes is open to its owner only.
    char tmpl[] = "/tmp/v6tunneld-start-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    files_.config = dir_ + "/plindor.ini";
    files_.access = dir_ + "/access.inf";
    files_.tunnels = false;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& path, mode_t mode) {
    // The temporary stream is closed at the end of this statement, before the mode is set. chmod
    // then gives the exact mode whatever the umask.
    std::ofstream(path) << "x\r\n";
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // Joins the texts for searching. `error` is only ever raised here, so the caller must set it to
  // false first.
  std::string Texts(const std::vector<TStartupFinding>& found, bool* error = nullptr) {
    std::string all;
    for (const auto& f : found) {
      all += f.text + "\n";
      if (error && f.error) *error = true;
    }
    return all;
  }
  std::string dir_;
  TStartupFiles files_;
  TServerConfig config_;
};

// The method decides whether a missing access.inf matters: it is a warning for Text and nothing
// for Radius. A plindor.ini that all may read is a warning only when it holds the secret.
TEST_F(StartupTest, FileWarnings) {
  struct Case {
    const char* what;
    bool access, secret;
    mode_t accessMode, configMode;
    TAuthMethod auth;
    std::vector<std::string> expect;  // parts of the warnings, in order; empty: none
  } cases[] = {
      {"private files", true, true, 0600, 0600, TAuthMethod::Text, {}},
      {"no access.inf", false, false, 0, 0600, TAuthMethod::Text, {"cannot be read"}},
      {"no access.inf, RADIUS", false, false, 0, 0600, TAuthMethod::Radius, {}},
      {"access.inf for all",
       true,
       false,
       0644,
       0600,
       TAuthMethod::Text,
       {"holds passwords but every user may read it"}},
      {"secret for all",
       true,
       true,
       0600,
       0644,
       TAuthMethod::Radius,
       {"holds the RADIUS secret but every user may read it"}},
      {"no secret, plindor.ini for all", true, false, 0600, 0644, TAuthMethod::Text, {}},
  };
  for (const auto& k : cases) {
    // The cases share the directory, and a case without access.inf must not find that of the case
    // before.
    fs::remove(files_.access);
    if (k.access) Write(files_.access, k.accessMode);
    Write(files_.config, k.configMode);
    files_.secretInConfig = k.secret;
    config_.auth = k.auth;
    bool error = false;
    auto found = StartupChecks(config_, files_);
    std::string texts = Texts(found, &error);
    EXPECT_FALSE(error) << k.what << ": files give warnings only\n" << texts;
    // The loop below uses one index for both lists, so a difference in length has to end the test
    // here.
    ASSERT_EQ(found.size(), k.expect.size()) << k.what << "\n" << texts;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_NE(found[i].text.find(k.expect[i]), std::string::npos) << k.what << ": " << texts;
    }
  }
}

// The RADIUS method reads plindor.ini at every sign-in: the account the server runs as must be
// able to read it.
TEST_F(StartupTest, RadiusSettingsTheAccountCannotReadAreAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to act as another account)";
  Write(files_.config, 0600);
  Write(files_.access, 0600);
  // The directory must let the other account through, or the refusal would come from it and not
  // from the file's mode.
  fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
  // The Text pass is the counterpart: the same unreadable plindor.ini must not be an error when
  // sign-ins do not read it.
  for (TAuthMethod auth : {TAuthMethod::Radius, TAuthMethod::Text}) {
    config_.auth = auth;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first: after setuid the process no longer has the right to change it.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      bool error = false;
      const std::string texts = Texts(StartupChecks(config_, files_), &error);
      const bool named = texts.find(files_.config + " cannot be read by user") != std::string::npos;
      // Only the exit status reaches the parent: 1 for an error that names the file, 0 for
      // neither, 2 for one without the other, and 3 above for a failed switch. _exit keeps the
      // child from running the parent's clean-up.
      _exit(error && named ? 1 : !error && !named ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), auth == TAuthMethod::Radius ? 1 : 0);
  }
}

TEST_F(StartupTest, TunnelRightsAreErrorsNamingTheCause) {
  Write(files_.access, 0600);
  files_.tunnels = true;
  // A path that does not exist fails for root too, so this error is expected whoever runs the
  // test.
  files_.tunDevice = dir_ + "/no-such-tun";
  bool error = false;
  std::string texts = Texts(StartupChecks(config_, files_), &error);
  EXPECT_TRUE(error);
  EXPECT_NE(texts.find("cannot open " + files_.tunDevice), std::string::npos) << texts;
  // The expectation follows the rights of the process running the test: with both capabilities
  // there must be no complaint, with either one lacking there must be.
  bool caps = platform::HasCapability(platform::Capability::NetAdmin) &&
              platform::HasCapability(platform::Capability::NetRaw);
  EXPECT_EQ(texts.find("missing capability") == std::string::npos, caps) << texts;
  if (!caps) {
    EXPECT_NE(texts.find("CAP_NET_ADMIN"), std::string::npos) << texts;
  }
}

// As root: the real program refuses to go on when it cannot become the unprivileged account
// or cannot open the TUN device as that account, and says why before it listens.
TEST_F(StartupTest, ProgramRefusesToRunOnWithoutItsRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (Sh("command -v unshare") != 0) GTEST_SKIP() << "needs unshare (util-linux)";
  fs::copy_file(V6TUNNELD_PATH, dir_ + "/v6tunneld");
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The node is open to its owner, root, alone: the program can open it only until it changes
  // account.
  ASSERT_EQ(Sh("mknod -m 0600 " + dir_ + "/tun c 10 200"), 0);
  struct Case {
    const char* what;
    std::string settings, expect;
  } cases[] = {
      {"no such account", "user=no-such-account-v6\r\n",
       "error: cannot switch to user \"no-such-account-v6\": no such account"},
      {"TUN device closed to the account", "",
       "error: cannot open /dev/net/tun for reading and writing (Permission denied): no tunnel "
       "could be built; the device must be usable by user "},
  };
  for (const auto& k : cases) {
    // The stream truncates the file, so a case keeps nothing of the settings before it.
    std::ofstream(dir_ + "/plindor.ini")
        << "[tunnel-server]\r\nlisten=127.0.0.1:0\r\nstatus=none\r\n"
        << k.settings;
    const std::string log = dir_ + "/server.log";
    // The mount namespace confines the bind mount to this shell, and the real /dev/net/tun stays
    // as it is for the rest of the system. A program that wrongly ran on would be ended after 20
    // seconds with status 124, which fails the check for 1.
    int rc = Sh("unshare -m sh -c 'mount --bind " + dir_ + "/tun /dev/net/tun && timeout 20 " +
                dir_ + "/v6tunneld 2>" + log + " </dev/null'");
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(rc, 1) << k.what << "\n" << text;
    EXPECT_NE(text.find(k.expect), std::string::npos) << k.what << "\n" << text;
    EXPECT_EQ(text.find("listening"), std::string::npos) << k.what << "\n" << text;
  }
}

}  // namespace
}  // namespace v6tunnel::testing
