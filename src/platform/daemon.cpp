/*
 * Turns signals into flags that a main loop polls, and answers questions about the process from
 * the kernel and the environment. The handlers do nothing but set a flag, so all real work happens
 * later in normal code. The stop flag stays set for good, while the reload flag is cleared by the
 * call that reports it.
 */
#include "platform/daemon.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace v6tunnel::platform {

namespace {
volatile std::sig_atomic_t stopSignalled = 0;
volatile std::sig_atomic_t reloadSignalled = 0;

extern "C" void OnStopSignal(int) { stopSignalled = 1; }
extern "C" void OnReloadSignal(int) { reloadSignalled = 1; }
}  // namespace

void InstallStopSignals() noexcept {
  // Zeroed flags mean no SA_RESTART: a blocking call may return EINTR, which lets its loop look at
  // the flags.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnReloadSignal;
  sigaction(SIGHUP, &sa, nullptr);
}

bool StopSignalled() noexcept { return stopSignalled != 0; }

bool TakeReloadSignal() noexcept {
  if (reloadSignalled == 0) return false;
  // Cleared before the caller reloads, so a SIGHUP arriving during the reload causes another one.
  // Several signals before one call merge into one.
  reloadSignalled = 0;
  return true;
}

long RaiseDescriptorLimit() noexcept {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Read back because setrlimit may have failed; the result is the limit really in force.
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

long long ResidentBytes() noexcept {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long long size = 0, resident = 0;
  // The first two fields count pages: 2560 resident pages of 4096 bytes give 10485760.
  int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

bool StderrIsJournal() noexcept {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  // The variable is inherited even when standard error has been redirected, so only matching
  // device and inode numbers prove the connection.
  return st.st_dev == dev && st.st_ino == ino;
}

std::string UtcTimestamp() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc {};
  gmtime_r(&now.tv_sec, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                now.tv_nsec / 1000000);
  return text;
}

}  // namespace v6tunnel::platform
