// Profiles and password files the program cannot trust are refused at once, naming the file
// and why: a FIFO (which would hold the start-up), a directory, a file in a directory others
// may write to, a file of another user; the real program ends with status 78 instead of
// waiting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "headless/profile.h"
#include "headless/wait_for.h"
#include "platform/temp_dir.h"

namespace v6tunnel::testing {
namespace {

using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;

struct Files {
  TempDir dir;
  std::string conf, pw;
  // A profile with its password in the file "pw" beside it, both private.
  Files() {
    conf = dir.Write("p.conf", "[tunnel]\nserver=127.0.0.1\nusername=u\npassword-file=pw\n");
    pw = dir.Write("pw", "secret\n");
    chmod(conf.c_str(), 0600);
    chmod(pw.c_str(), 0600);
  }
  void Replace(const std::string& path, const std::function<void()>& make) const {
    unlink(path.c_str());
    make();
  }
};

TEST(HeadlessProfileFiles, UntrustedFilesAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<std::string(Files&)> spoil;  // the file the error must name
    const char* says;
    bool root = false;
  } cases[] = {
      {"PasswordFileIsAFifo",
       [](Files& f) {
         f.Replace(f.pw, [&] { mkfifo(f.pw.c_str(), 0600); });
         return f.pw;
       },
       "not a regular file"},
      {"ProfileIsAFifo",
       [](Files& f) {
         f.Replace(f.conf, [&] { mkfifo(f.conf.c_str(), 0600); });
         return f.conf;
       },
       "not a regular file"},
      {"PasswordFileIsADirectory",
       [](Files& f) {
         f.Replace(f.pw, [&] { mkdir(f.pw.c_str(), 0700); });
         return f.pw;
       },
       "not a regular file"},
      {"OpenDirectory",
       [](Files& f) {
         chmod(f.dir.path().c_str(), 0777);
         return f.conf;
       },
       "is writable by other users (mode 0777); chmod go-w"},
      {"PasswordOfAnotherUser",
       [](Files& f) {
         chown(f.pw.c_str(), kNobody, kNobody);
         return f.pw;
       },
       "owned by user 65534, not by root or the user running the program", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && geteuid() != 0) {
      std::printf("[ skipped  ] %s: needs root to give a file away\n", c.name);
      continue;
    }
    Files f;
    const std::string named = c.spoil(f);
    THeadlessProfile p;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(LoadProfile(f.conf, p, error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
    EXPECT_EQ(error.rfind(named + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_TRUE(p.password.empty());
  }
}

// The program itself: a password file that is a FIFO with no writer ends the start-up with
// the configuration status at once.
TEST(HeadlessProfileFiles, TheProgramRefusesAFifoInsteadOfWaiting) {
  Files f;
  f.Replace(f.pw, [&] { mkfifo(f.pw.c_str(), 0600); });
  const std::string log = f.dir / "client.log";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!freopen(log.c_str(), "w", stderr)) _exit(126);
    execl(V6TUNNEL_UP_PATH, "v6tunnel-up", "-p", f.conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  const bool ended =
      WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, milliseconds(3000));
  if (!ended) {
    kill(pid, SIGTERM);  // as a service manager would
    if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, milliseconds(3000))) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  EXPECT_TRUE(ended) << "the start-up waits on the FIFO";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 78) << status;
  EXPECT_NE(TempDir::Read(log).find(f.pw + ": not a regular file"), std::string::npos)
      << TempDir::Read(log);
}

}  // namespace
}  // namespace v6tunnel::testing
