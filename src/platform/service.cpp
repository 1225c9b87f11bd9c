/*
 * Wraps the process-level system calls of a daemon. The signal functions share one set:
 * BlockServiceSignals keeps those signals pending, and WaitServiceSignal later collects them
 * synchronously, so blocking has to come first.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace v6tunnel::platform {

std::string RuntimeBaseDirectory() {
  if (geteuid() == 0) return "/run";
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir && dir[0] == '/') return dir;
  return "/tmp";
}

bool MakeDirectories(std::string_view path, unsigned mode) {
  std::string p(path);
  if (p.find('\0') != std::string::npos || p.empty()) return false;
  // Creates one prefix at a time: "/run/a/b" tries "/run", "/run/a", then the whole path. Starting
  // at 1 avoids an empty prefix for the leading slash.
  for (std::size_t at = 1; at <= p.size(); ++at) {
    if (at != p.size() && p[at] != '/') continue;
    std::string part = p.substr(0, at);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // EEXIST is also what a plain file gives, so the final type is checked.
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int FileMode(std::string_view path, unsigned* mode) {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return -EINVAL;
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return -errno;
  *mode = st.st_mode & 07777;
  return 0;
}

bool ProcessExists(long pid) {
  // Signal 0 tests the target without delivering anything, and EPERM still proves that it exists.
  // Ids below 1 would address process groups.
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}
long ProcessId() { return static_cast<long>(getpid()); }

namespace {
sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void BlockServiceSignals() {
  sigset_t set = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitServiceSignal() {
  sigset_t set = ServiceSignals();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) == 0) return signo;
  }
}

void RaiseServiceSignal(int signo) { kill(getpid(), signo); }

WakeFd::WakeFd() { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
WakeFd::~WakeFd() {
  if (fd_ >= 0) close(fd_);
}
void WakeFd::Wake() {
  std::uint64_t one = 1;
  if (write(fd_, &one, sizeof one) < 0) {
    // a full counter is already readable
  }
}
void WakeFd::Drain() {
  std::uint64_t value;
  // The first read resets the counter to zero; the next fails with EAGAIN and ends the loop.
  while (read(fd_, &value, sizeof value) > 0) {
  }
}

int DuplicateDescriptor(int fd) {
  int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return d < 0 ? -errno : d;
}
void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

void ExitNow(int status) { _exit(status); }

}  // namespace v6tunnel::platform
