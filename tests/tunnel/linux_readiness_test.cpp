// What the Linux stack says stands in the way of a tunnel: the process's own capabilities
// (dropped here in a child process) and /dev/net/tun.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tunnel/LinuxStack.h"

namespace v6tunnel {
namespace {

// Runs LinuxStack::Readiness in a child that first drops `drop` from its effective
// capabilities; its problems as "what | remedy" lines.
std::string ReadinessWithout(std::initializer_list<int> drop) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // Capabilities are dropped in a forked child, so the test process keeps its own for later tests.
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capget, &header, data);
    // Each data element holds 32 capability bits: CAP_NET_ADMIN is 12, so element 0 loses bit 12.
    // Only the effective set changes; permitted stays as it was.
    for (int cap : drop) data[cap / 32].effective &= ~(1u << (cap % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(2);
    LinuxStack stack;
    std::string out;
    for (const auto& p : stack.Readiness()) out += p.what + " | " + p.remedy + "\n";
    if (write(fds[1], out.data(), out.size()) < 0) _exit(3);
    // _exit ends the child here, without running the parent's exit handlers or returning into the
    // test.
    _exit(0);
  }
  // The parent's copy of the write end must go, or the read loop would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Drained before waitpid, since a child blocked on a full pipe could not exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A failed child yields text, so it cannot pass for an empty list of problems.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

TEST(LinuxStackReadiness, NamesTheMissingCapabilitiesWithTheRemedy) {
  const std::string noAdmin = ReadinessWithout({CAP_NET_ADMIN});
  EXPECT_NE(noAdmin.find("no CAP_NET_ADMIN | run `sudo setcap cap_net_admin,cap_net_raw+ep /"),
            std::string::npos)
      << noAdmin;
  EXPECT_NE(noAdmin.find("tunnel_tests`"), std::string::npos) << "names this program";
  const std::string neither = ReadinessWithout({CAP_NET_ADMIN, CAP_NET_RAW});
  // rfind with position 0 matches only at the start, so this must be the first problem listed.
  EXPECT_EQ(neither.rfind("no CAP_NET_ADMIN, CAP_NET_RAW | ", 0), 0u) << neither;
  const std::string noRaw = ReadinessWithout({CAP_NET_RAW});
  EXPECT_NE(noRaw.find("no CAP_NET_RAW | "), std::string::npos) << noRaw;
}

TEST(LinuxStackReadiness, NothingToSayWithBothCapabilitiesAndATunDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (both capabilities)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun";
  EXPECT_EQ(ReadinessWithout({}), "");
  LinuxStack stack;
  EXPECT_EQ(stack.ResultText(-EPERM), "Operation not permitted");
  EXPECT_EQ(stack.ResultText(0), "");
}

}  // namespace
}  // namespace v6tunnel
