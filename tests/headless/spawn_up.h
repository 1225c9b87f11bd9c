// Starts the real v6tunnel-up with a profile inside a network namespace, its standard error
// appended to a log file. Header-only, for the namespace suites.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace v6tunnel::testing {

// The child's pid, or -1 when it could not be made.
inline pid_t StartUpInNetns(const std::string& netns, const std::string& profile,
                            const std::string& log) {
  const std::string ns = "/run/netns/" + netns;
  pid_t pid = fork();
  if (pid == 0) {
    int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0 || logfd < 0 || dup2(logfd, 2) < 0) _exit(126);
    execl(V6TUNNEL_UP_PATH, "v6tunnel-up", "-p", profile.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace v6tunnel::testing
